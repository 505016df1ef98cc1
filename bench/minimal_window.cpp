// The yardstick for start-up and shutdown: the least a Qt Widgets program does to show one
// empty window.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("Minimal");
    window.resize(336, 480);
    window.show();
    return app.exec();
}
