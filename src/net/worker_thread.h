#pragma once

#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "exceptions.h"

// One worker thread that is always told to stop and joined before it goes away, so no
// worker ever outlives the object whose state it uses.
class WorkerThread {
  public:
    WorkerThread() = default;
    ~WorkerThread() { stop(); }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Runs body(std::stop_token) on a new thread. A refusal by the system is reported as
    // the user sees it: "Thread creation error: <the system's text>".
    template <typename Body>
    void start(Body&& body) {
        stop();
        try {
            m_thread = std::jthread(std::forward<Body>(body));
        } catch (const std::system_error& error) {
            throw EThread(error.code().message());
        }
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

    // Asks the body to end and does not wait: for a body that may block for long in a
    // system call and uses nothing but what it owns itself.
    void leave() noexcept {
        if (!m_thread.joinable()) return;
        m_thread.request_stop();
        m_thread.detach();
    }

    bool running() const noexcept { return m_thread.joinable(); }

  private:
    std::jthread m_thread;
};
