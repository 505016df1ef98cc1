// The yardstick for start-up and shutdown: the least a Qt Widgets program does to show one
// empty window. With --text the window also shows one line of text, which is what brings the
// font machinery up: any window with text pays that, an empty one does not.
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>
#include <cstring>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("Minimal");
    window.resize(336, 480);
    if (argc > 1 && std::strcmp(argv[1], "--text") == 0)
        (new QVBoxLayout(&window))->addWidget(new QLabel("Memo1", &window));
    window.show();
    return app.exec();
}
