#pragma once

#include <QObject>
#include <memory>

class QSocketNotifier;

// SIGTERM, SIGINT and SIGHUP (logging out, Ctrl+C in the terminal, kill) ask the program to
// end, and it ends as when its window is closed: the loop stops, the window and both
// workers are taken down in order, the exit status is 0. A second request while the first
// has not been taken by the main thread (a program that hangs) ends the process at once, as
// without this; once taken, later ones change nothing (logging out sends more than one).
//
// The handler only notes the request and writes one byte into a pipe that the event loop
// watches, so a request taken on any thread ends up on the main thread (docs/threads.md says
// which threads take none).
class TerminationRequests : public QObject {
  public:
    // Must run in main before any thread exists (the toolkit's included): threads inherit
    // the block.
    static void blockInThisThread() noexcept;

    // Where no pipe can be had (no file descriptor left), the signals keep their default
    // action and end the process as they would without this.
    TerminationRequests();
    ~TerminationRequests() override;
    TerminationRequests(const TerminationRequests&) = delete;
    TerminationRequests& operator=(const TerminationRequests&) = delete;

    // Lets the requests through to the calling thread from now on. Threads that exist by
    // then keep their block, and the program's own ones started later block them too.
    // Requests that came before are taken.
    void accept() noexcept;

    // Whether a request has come, also one still held by the block.
    bool requested() noexcept;

  private:
    void take() noexcept;

    int m_readEnd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
