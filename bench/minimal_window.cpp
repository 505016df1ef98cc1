// The yardstick for start-up and shutdown: the least a Qt Widgets program does to show one
// empty window. With --text the window also shows one line of text, which is what brings the
// font machinery up: any window with text pays that, an empty one does not. With --tick a
// thread beside it wakes twice a second and does nothing else: the least a copy whose name
// goes to a name server pays for asking it twice a second, whatever the asking costs.
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("Minimal");
    window.resize(336, 480);
    const bool text = argc > 1 && std::strcmp(argv[1], "--text") == 0;
    const bool tick = argc > 1 && std::strcmp(argv[1], "--tick") == 0;
    if (text) (new QVBoxLayout(&window))->addWidget(new QLabel("Memo1", &window));
    std::jthread ticker;
    if (tick) {
        ticker = std::jthread([](std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable wake;
            const std::stop_callback ended(stop, [&] {
                const std::lock_guard lock(mutex);
                wake.notify_all();
            });
            std::unique_lock lock(mutex);
            while (!wake.wait_for(lock, std::chrono::milliseconds(500),
                                  [&] { return stop.stop_requested(); })) {
            }
        });
    }
    window.show();
    return app.exec();
}
