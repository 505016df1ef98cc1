#include "test_handover.h"

#include <thread>

namespace {

constexpr auto kQueueWait = std::chrono::seconds(10);
// How often a pump looks at its condition when no call comes: the condition may be changed
// by a worker directly.
constexpr auto kPumpLook = std::chrono::milliseconds(2);

thread_local TestHandover* t_pumpedHere = nullptr;

}  // namespace

TestHandover::TestHandover() {
    if (!t_pumpedHere) t_pumpedHere = this;
}

TestHandover::~TestHandover() {
    shutDown();
    if (t_pumpedHere == this) t_pumpedHere = nullptr;
}

TestHandover* TestHandover::ofThisThread() { return t_pumpedHere; }

bool TestHandover::waitUntilQueued(std::size_t count) {
    return HandoverQueue::waitUntilQueued(count, Clock::now() + kQueueWait);
}

bool TestHandover::pumpUntil(const std::function<bool()>& done,
                             std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    for (;;) {
        drain();
        if (done()) return true;
        if (Clock::now() >= deadline) return false;
        if (m_held)
            std::this_thread::sleep_for(kPumpLook);
        else
            HandoverQueue::waitUntilQueued(1, Clock::now() + kPumpLook);
    }
}

void TestHandover::drain() {
    serveDeferred();
    if (m_held || !beginSlice()) return;
    // Only those waiting now: under a flood the queue never runs empty.
    for (std::size_t waiting = queued(); waiting > 0 && serveOne(); --waiting) {
    }
    endSlice();
}
