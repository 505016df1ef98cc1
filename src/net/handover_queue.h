#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "handover.h"

// The queue behind every hand-over. A worker links a request that lives on its own stack and
// sleeps until the serving thread (the one that creates the queue) has run it, or until its
// own stop is requested; the serving thread runs the requests one at a time, in order,
// whenever it serves. How the serving thread learns that there is work is its owner's
// affair (wake()): the window's event loop, a test's pump. Nobody spins: an idle queue costs
// nothing.
class HandoverQueue : public Handover {
  public:
    using Clock = std::chrono::steady_clock;

    HandoverQueue();
    // Cancels, then waits until no worker is inside run() any more. Work still deferred is
    // dropped, its state destroyed here.
    ~HandoverQueue() override;
    HandoverQueue(const HandoverQueue&) = delete;
    HandoverQueue& operator=(const HandoverQueue&) = delete;

    // Worker side. From the serving thread itself the call runs at once.
    using Handover::run;
    bool run(CallRef call, std::stop_token stop) override;
    void afterCall(std::function<void()> work) override;
    bool post(PostedCall& call) override;
    void withdraw(PostedCall& call) override;

    // For shutdown only. From now on run() and post() return false at once, the requests
    // still queued are dropped (their workers get false) and no call runs any more.
    void cancel();
    bool cancelled() const;

    // Serving thread. A slice is a stretch of serving: while one is open, a new request
    // needs no wake-up (the serving thread looks at the queue before it ends the slice). False
    // when a slice is open already, as when a call runs a nested event loop: the open slice
    // goes on once the call has returned.
    bool beginSlice();
    // Asks for a wake-up when requests are still waiting.
    void endSlice();
    // Runs the first waiting request, then the work it deferred; false when none waits.
    bool serveOne();
    // Runs the work deferred with afterCall() so far.
    void serveDeferred();

    // Any thread: waits until at least `count` requests wait (a posted call counts as one
    // while it waits), the queue is cancelled, or `deadline` has come. Whether they wait.
    bool waitUntilQueued(std::size_t count, Clock::time_point deadline);
    std::size_t queued() const;
    // Workers' calls run so far.
    std::size_t served() const;

  protected:
    // A request has come while no slice is open and no wake-up is pending: the serving
    // thread should serve soon. Runs on the worker, or in afterCall(), without the lock.
    virtual void wake() noexcept {}

    // For the destructor of an owner whose wake() uses its own members: after this no
    // worker is in run() and none calls wake() again.
    void shutDown();

  private:
    struct Request;

    void requireServingThread() const;
    // With m_mutex held.
    void link(HandoverLink* entry);
    void unlink(HandoverLink* entry);
    // A request has been linked: whether the serving thread is to be woken for it.
    bool takeWake();
    void runPosted(PostedCall& call, std::unique_lock<std::mutex>& lock);

    const std::thread::id m_servingThread;
    mutable std::mutex m_mutex;
    std::condition_variable_any m_changed;  // workers wait here for their request
    std::condition_variable m_arrived;      // the serving thread, for requests
    // Intrusive FIFO of what waits: workers' requests and posted calls.
    HandoverLink* m_head = nullptr;
    HandoverLink* m_tail = nullptr;
    std::size_t m_queued = 0;
    std::size_t m_inside = 0;  // workers inside run(): the destructor waits for them
    std::size_t m_served = 0;
    bool m_cancelled = false;
    bool m_wakePending = false;
    bool m_inSlice = false;

    // Serving thread only.
    int m_callDepth = 0;
    std::vector<std::function<void()>> m_deferred;
};
