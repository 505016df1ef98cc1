#pragma once

#include <pthread.h>
#include <signal.h>

#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "exceptions.h"

// The signals that ask the program to end (logging out, Ctrl+C, kill). They are the main
// thread's alone: every thread of the program starts with them blocked.
inline sigset_t terminationSignals() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

// Every thread of the program is made here: it runs body(std::stop_token) and starts with the
// termination signals blocked, whatever the mask of the thread that starts it, so a request
// to end is never taken by a worker and no wait of a worker's is cut short by one. A refusal
// by the system is reported as the user sees it: "Thread creation error: <the system's text>".
template <typename Body>
std::jthread startThread(Body&& body) {
    // A new thread inherits the mask of the one that makes it: blocked for the moment of the
    // creation only, then as before.
    const sigset_t blocked = terminationSignals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    try {
        std::jthread thread(std::forward<Body>(body));
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return thread;
    } catch (const std::system_error& error) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw EThread(error.code().message());
    }
}

// One worker thread that is always told to stop and joined before it goes away, so it never
// outlives the object whose state it uses. (The one kind of thread that may outlive its
// owner is a lookup's: see LookupWorker.)
class WorkerThread {
  public:
    WorkerThread() = default;
    ~WorkerThread() { stop(); }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Runs body(std::stop_token) on a new thread (see startThread).
    template <typename Body>
    void start(Body&& body) {
        stop();
        m_thread = startThread(std::forward<Body>(body));
    }

    // Asks the body to end (its stop token fires, with every callback registered on it)
    // and waits until it has. The body's wait in a hand-over ends with the stop, so this may
    // run on the thread that serves hand-overs.
    void stop() noexcept {
        if (!m_thread.joinable()) return;
        m_thread.request_stop();
        m_thread.join();
    }

    // Only asks; stop() or the destructor still joins.
    void requestStop() noexcept { m_thread.request_stop(); }

    bool running() const noexcept { return m_thread.joinable(); }

  private:
    std::jthread m_thread;
};
