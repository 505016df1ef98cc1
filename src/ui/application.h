#pragma once

#include <QApplication>
#include <QString>
#include <exception>
#include <string_view>

#include "handover.h"

// The application object. Its notify() is the error routing for everything the event loop
// runs: an Exception that leaves the handling of one event is shown in the error box and the
// program goes on; EAbort is dropped silently.
class Application : public QApplication {
  public:
    // The title comes from argv[0] by the executable-name rule; nothing else of the command
    // line is read.
    Application(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    // The icon of every window of the program. Given once the main window has shown its
    // first frame, or before an error box that comes first: a window manager takes it up when
    // it comes, and decoding it and reading it in need not hold up the first frame.
    static void ensureWindowIcon() noexcept;

    // The executable-name rule: the file name without its folder and without everything from
    // its first full stop on, every character after the first in lower case. File names are
    // read as UTF-8, as the desktop shows them; a byte that is no UTF-8 shows as U+FFFD.
    static QString titleFor(std::string_view executablePath);

    // What happens to an exception that left a handler. Never throws: a failure on the way
    // to the box still ends in a box, or at worst in a line on standard error.
    static void routeException(const std::exception_ptr& error) noexcept;
};

// Runs a handler as the handling of the event being delivered, so that what it throws goes
// through the application's error routing and never unwinds through the toolkit's own
// frames (Qt Widgets is built without exception support).
void runHandler(CallRef handler);
