#pragma once

#include <QApplication>
#include <exception>
#include <string>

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

    // "udpchat" for the installed program: the error box's caption.
    const std::string& title() const noexcept { return m_title; }

    // What happens to an exception that left a handler.
    static void routeException(std::exception_ptr error);

  private:
    std::string m_title;
};

// Runs a handler as the handling of the event being delivered, so that what it throws goes
// through the application's error routing and never unwinds through the toolkit's own
// frames (Qt Widgets is built without exception support).
void runHandler(CallRef handler);
