#include <memory>

#include "application.h"
#include "error_box.h"
#include "exceptions.h"
#include "form1.h"

int main(int argc, char* argv[]) {
    // The program reads no command line: the toolkit is shown the program's name only, so
    // that none of its own options changes what the window does.
    int toolkitArgc = argc > 0 ? 1 : 0;
    char* toolkitArgv[] = {argc > 0 ? argv[0] : nullptr, nullptr};
    Application application(toolkitArgc, toolkitArgv);
    std::unique_ptr<TForm1> window;
    try {
        try {
            window = std::make_unique<TForm1>();
        } catch (...) {
            Form1 = nullptr;
            throw;
        }
        Form1 = window.get();
        window->show();
        QApplication::exec();
    } catch (const Exception& error) {
        showErrorBox(error);
    } catch (...) {
        showEmptyErrorBox();
    }
    // Exit processing: the window goes before the application object.
    window.reset();
    Form1 = nullptr;
    return 0;
}
