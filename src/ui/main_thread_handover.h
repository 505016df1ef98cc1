#pragma once

#include <QObject>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "handover.h"
#include "unique_fd.h"

class QSocketNotifier;

// The main thread's end of every worker's call. A worker queues a request that lives on its
// own stack, wakes the main thread (only when it is not already serving requests) and sleeps
// until the call has run or its own stop is requested; the main thread runs the requests one
// at a time, in order, from its event loop. While requests keep coming the main thread keeps
// running them (sleeping a moment for the next one), but never so long that input waits.
// Nobody spins: an idle hand-over costs nothing.
//
// The wake-up is an eventfd watched by the main thread's event loop rather than a posted
// event: no allocation per wake-up, and ThreadSanitizer sees the hand-off through the
// descriptor, where Qt's own locking is invisible to it.
class MainThreadHandover final : public QObject, public Handover {
  public:
    // Lives on, and serves, the thread that creates it.
    MainThreadHandover();
    // Cancels, then waits until no worker is inside run() any more.
    ~MainThreadHandover() override;
    MainThreadHandover(const MainThreadHandover&) = delete;
    MainThreadHandover& operator=(const MainThreadHandover&) = delete;

    // Worker side. From the main thread itself the call runs at once.
    using Handover::run;
    bool run(CallRef call, std::stop_token stop) override;

    // Main thread, for shutdown only. From now on run() returns false at once, the requests
    // still queued are dropped (their workers get false) and no call runs any more.
    void cancel();
    bool cancelled() const;

  protected:
    bool event(QEvent* event) override;

  private:
    struct Request;

    void woken();
    void drain();
    void wake();                    // with m_mutex held
    void signalWake();              // with or without m_mutex held
    void unlink(Request* request);  // with m_mutex held

    const std::thread::id m_mainThread;
    UniqueFd m_wakeFd;  // without a descriptor to spare, a posted event wakes instead
    QSocketNotifier* m_wakeNotifier = nullptr;

    mutable std::mutex m_mutex;
    std::condition_variable_any m_changed;  // workers wait here
    std::condition_variable m_arrived;      // the main thread, between requests of a slice
    Request* m_head = nullptr;              // intrusive FIFO of waiting workers' requests
    Request* m_tail = nullptr;
    std::size_t m_inside = 0;  // workers inside run(): the destructor waits for them
    bool m_cancelled = false;
    bool m_wakePending = false;
    bool m_draining = false;  // the main thread is in drain(): no wake-up needed
    // Main thread only: when the last call returned, and whether the last slice ended with
    // requests still coming (its budget ran out) rather than with a linger that caught nothing.
    std::chrono::steady_clock::time_point m_lastServed{};
    bool m_lingerPays = false;
};
