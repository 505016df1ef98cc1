#pragma once

#include <QObject>
#include <memory>

class QSocketNotifier;

// SIGTERM, SIGINT and SIGHUP (logging out, Ctrl+C in the terminal, kill) ask the program to
// end, and it ends as when its window is closed: the loop stops, the window and both
// workers are taken down in order, the exit status is 0.
//
// The signals are blocked in every thread and read from a signalfd that the event loop
// watches, so nothing runs inside a signal handler and no worker's wait is interrupted.
class TerminationRequests : public QObject {
  public:
    // Must run in main before any thread exists (the toolkit's included): threads inherit
    // the block, so a request can only be taken by the event loop.
    static void blockInThisThread() noexcept;

    // Where no signalfd can be had (no file descriptor left), the signals are let through
    // and end the process as they would without this.
    TerminationRequests();
    ~TerminationRequests() override;
    TerminationRequests(const TerminationRequests&) = delete;
    TerminationRequests& operator=(const TerminationRequests&) = delete;

    // Whether a request has come, also one that came while no event loop ran.
    bool requested();

  private:
    void take();

    int m_fd = -1;
    bool m_requested = false;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
