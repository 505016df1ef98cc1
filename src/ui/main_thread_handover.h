#pragma once

#include <QObject>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "handover.h"
#include "unique_fd.h"

class QSocketNotifier;

// The main thread's end of every worker's call. A worker queues a request that lives on its
// own stack, wakes the main thread (only when it is not already serving requests) and waits;
// the main thread runs the requests one at a time, in order, from its event loop, and from any
// nested loop such as an open error box. While requests keep coming the main thread keeps
// running them for a short while instead of going back to the event loop for each one, but
// never so long that input waits.
//
// The wake-up is an eventfd watched by the main thread's event loop rather than a posted
// event: no allocation per wake-up, and ThreadSanitizer sees the hand-off through the
// descriptor, where Qt's own locking is invisible to it.
class MainThreadHandover final : public QObject, public Handover {
  public:
    // Lives on, and serves, the thread that creates it.
    MainThreadHandover();
    ~MainThreadHandover() override;  // cancels
    MainThreadHandover(const MainThreadHandover&) = delete;
    MainThreadHandover& operator=(const MainThreadHandover&) = delete;

    // Worker side. From the main thread itself the call runs at once.
    bool run(CallRef call) override;

    // Main thread. From now on run() returns false at once, the requests still queued are
    // dropped (their workers get false) and no call runs any more. Call it before anything
    // the calls use goes away.
    void cancel();
    bool cancelled() const noexcept { return m_cancelled.load(std::memory_order_acquire); }

  protected:
    bool event(QEvent* event) override;

  private:
    struct Request;

    void woken();
    void drain();
    bool waitForMore(std::chrono::steady_clock::time_point budgetEnd);
    void wake();  // with m_mutex held

    const std::thread::id m_mainThread;
    UniqueFd m_wakeFd;  // without a descriptor to spare, a posted event wakes instead
    QSocketNotifier* m_wakeNotifier = nullptr;
    std::atomic<bool> m_cancelled{false};
    std::atomic<std::size_t> m_queued{0};

    std::mutex m_mutex;
    std::condition_variable m_finished;
    Request* m_head = nullptr;  // intrusive FIFO of waiting workers' requests
    Request* m_tail = nullptr;
    bool m_wakePending = false;
    bool m_draining = false;  // the main thread is in drain(): no wake-up needed
};
