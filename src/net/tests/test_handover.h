#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>

#include "handover_queue.h"

// Plays the window's main thread for the network tests: the program's own hand-over queue,
// served only while the thread that creates it pumps (pumpUntil, drain, or a wait of Inbox).
// So a test meets the program's own situation: the thread that serves hand-overs is the one
// that switches components off and on.
class TestHandover : public HandoverQueue {
  public:
    TestHandover();
    ~TestHandover() override;
    TestHandover(const TestHandover&) = delete;
    TestHandover& operator=(const TestHandover&) = delete;

    // While held, pumping leaves handed-over calls in the queue.
    void hold() { m_held = true; }
    void release() { m_held = false; }
    // Waits (bounded), without pumping, until at least `count` calls wait in the queue.
    bool waitUntilQueued(std::size_t count);

    // Main thread: runs handed-over calls as they come until `done` holds or `patience` is
    // over; returns the last answer of `done`.
    bool pumpUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds patience = std::chrono::seconds(10));
    // Main thread: runs every call that waits right now, and the work deferred.
    void drain();

    // The hand-over whose main thread is the calling thread, if any.
    static TestHandover* ofThisThread();

  private:
    std::atomic<bool> m_held{false};
};
