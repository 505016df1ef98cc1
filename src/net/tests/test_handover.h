#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "handover.h"

// Plays the window's main thread for the network tests: the thread that creates it is the
// main thread, and only while that thread pumps (pumpUntil, drain, or a wait of Inbox) are
// the handed-over calls run, one at a time, in queue order, while each worker waits. So a
// test meets the program's own situation: the thread that serves hand-overs is the one that
// switches components off and on. Rethrows a call's exception in its worker, and withdraws a
// waiting call whose worker is told to stop, as the window's hand-over does.
class TestHandover : public Handover {
  public:
    TestHandover();
    // Cancels and waits until no worker is inside run() any more.
    ~TestHandover() override;
    TestHandover(const TestHandover&) = delete;
    TestHandover& operator=(const TestHandover&) = delete;

    using Handover::run;
    bool run(CallRef call, std::stop_token stop) override;

    // From now on every waiting and every later run() returns false without running.
    void cancel();

    // While held, pumping leaves handed-over calls in the queue.
    void hold();
    void release();
    // Waits (bounded), without pumping, until at least `count` calls wait in the queue.
    bool waitUntilQueued(std::size_t count);

    // Main thread: runs handed-over calls as they come until `done` holds or `patience` is
    // over; returns the last answer of `done`.
    bool pumpUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds patience = std::chrono::seconds(10));
    // Main thread: runs every call that waits right now.
    void drain();
    // Main thread: kept for the tests that say so explicitly.
    void onMain(const std::function<void()>& work) { work(); }

    // Workers' calls run so far.
    std::size_t served();

    // The hand-over whose main thread is the calling thread, if any.
    static TestHandover* ofThisThread();

  private:
    struct Entry;

    bool runOne(std::unique_lock<std::mutex>& lock);  // false when nothing is runnable

    const std::thread::id m_mainThread;
    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    Entry* m_head = nullptr;
    Entry* m_tail = nullptr;
    std::size_t m_queued = 0;
    std::size_t m_inside = 0;
    std::size_t m_served = 0;
    bool m_cancelled = false;
    bool m_held = false;
};
