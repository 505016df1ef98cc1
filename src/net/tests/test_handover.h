#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "handover.h"

// Plays the window's main thread for the network tests: one thread of its own runs the
// handed-over calls one at a time, in queue order, while each worker waits, and rethrows a
// call's exception in its worker, as the window's hand-over does.
class TestHandover : public Handover {
  public:
    TestHandover();
    ~TestHandover() override;
    TestHandover(const TestHandover&) = delete;
    TestHandover& operator=(const TestHandover&) = delete;

    bool run(CallRef call) override;

    // From now on every waiting and every later run() returns false without running.
    void cancel();

    // While held, handed-over calls wait in the queue.
    void hold();
    void release();
    // Waits (bounded) until at least `count` calls wait in the queue.
    bool waitUntilQueued(std::size_t count);

    // Runs `work` on the main thread and waits for it, also after cancel(): the tests read
    // and change main-thread state this way. Exceptions come back to the caller.
    void onMain(const std::function<void()>& work);

    // Returns once every call queued before it has run.
    void drain() {
        onMain([] {});
    }

  private:
    struct Entry {
        Entry(CallRef c, bool test) : call(c), fromTest(test) {}
        CallRef call;
        bool fromTest = false;
        bool started = false;
        bool done = false;
        std::exception_ptr error;
    };

    void mainLoop();
    Entry* nextRunnable();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Entry*> m_queue;
    bool m_cancelled = false;
    bool m_held = false;
    bool m_quit = false;
    std::thread m_main;
};
