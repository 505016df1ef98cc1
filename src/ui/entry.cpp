#include "entry.h"

#include <QApplication>

#include "error_box.h"
#include "exceptions.h"
#include "form1.h"
#include "termination_requests.h"

int runEntry(TerminationRequests& termination,
             const std::function<std::unique_ptr<TForm1>()>& createForm) noexcept {
    std::unique_ptr<TForm1> window;
    try {
        // A request that came while the program was starting: nothing is shown, nothing is
        // left running.
        if (termination.requested()) return 0;
        try {
            window = createForm();
        } catch (...) {
            Form1 = nullptr;
            termination.accept();
            throw;
        }
        Form1 = window.get();
        // Both workers run by now, with the requests blocked for good.
        termination.accept();
        if (!termination.requested()) {
            window->show();
            QApplication::exec();
        }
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
