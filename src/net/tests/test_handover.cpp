#include "test_handover.h"

#include <stdexcept>

namespace {

constexpr auto kQueueWait = std::chrono::seconds(10);
// How often a pump looks at its condition when no call comes: the condition may be changed
// by a worker directly.
constexpr auto kPumpLook = std::chrono::milliseconds(2);

enum class State { kQueued, kRunning, kDone, kDropped };

thread_local TestHandover* t_pumpedHere = nullptr;

}  // namespace

struct TestHandover::Entry {
    explicit Entry(CallRef c) : call(c) {}
    CallRef call;
    Entry* previous = nullptr;
    Entry* next = nullptr;
    std::exception_ptr error;
    State state = State::kQueued;
};

TestHandover::TestHandover() : m_mainThread(std::this_thread::get_id()) {
    if (!t_pumpedHere) t_pumpedHere = this;
}

TestHandover::~TestHandover() {
    cancel();
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_inside == 0; });
    lock.unlock();
    if (t_pumpedHere == this) t_pumpedHere = nullptr;
}

TestHandover* TestHandover::ofThisThread() { return t_pumpedHere; }

std::size_t TestHandover::served() {
    const std::lock_guard lock(m_mutex);
    return m_served;
}

bool TestHandover::run(CallRef call, std::stop_token stop) {
    if (std::this_thread::get_id() == m_mainThread) {
        {
            const std::lock_guard lock(m_mutex);
            if (m_cancelled) return false;
        }
        call();
        return true;
    }
    Entry entry(call);
    std::unique_lock lock(m_mutex);
    if (m_cancelled || stop.stop_requested()) return false;
    entry.previous = m_tail;
    (m_tail ? m_tail->next : m_head) = &entry;
    m_tail = &entry;
    ++m_queued;
    ++m_inside;
    m_changed.notify_all();

    m_changed.wait(lock, stop, [&] { return entry.state != State::kQueued; });
    if (entry.state == State::kQueued) {
        (entry.previous ? entry.previous->next : m_head) = entry.next;
        (entry.next ? entry.next->previous : m_tail) = entry.previous;
        --m_queued;
        entry.state = State::kDropped;
    }
    m_changed.wait(lock, [&] { return entry.state != State::kRunning; });
    const bool ran = entry.state == State::kDone;
    if (--m_inside == 0) m_changed.notify_all();
    lock.unlock();
    if (!ran) return false;
    if (entry.error) std::rethrow_exception(entry.error);
    return true;
}

void TestHandover::cancel() {
    {
        const std::lock_guard lock(m_mutex);
        m_cancelled = true;
        for (Entry* entry = m_head; entry; entry = entry->next) entry->state = State::kDropped;
        m_head = m_tail = nullptr;
        m_queued = 0;
    }
    m_changed.notify_all();
}

void TestHandover::hold() {
    const std::lock_guard lock(m_mutex);
    m_held = true;
}

void TestHandover::release() {
    {
        const std::lock_guard lock(m_mutex);
        m_held = false;
    }
    m_changed.notify_all();
}

bool TestHandover::waitUntilQueued(std::size_t count) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, kQueueWait, [&] { return m_queued >= count; });
}

bool TestHandover::runOne(std::unique_lock<std::mutex>& lock) {
    if (std::this_thread::get_id() != m_mainThread)
        throw std::logic_error("the test hand-over is pumped by its own thread only");
    Entry* entry = m_head;
    if (!entry || m_held || m_cancelled) return false;
    m_head = entry->next;
    (m_head ? m_head->previous : m_tail) = nullptr;
    --m_queued;
    entry->state = State::kRunning;
    lock.unlock();
    try {
        entry->call();
    } catch (...) {
        entry->error = std::current_exception();
    }
    lock.lock();
    entry->state = State::kDone;
    ++m_served;
    m_changed.notify_all();
    return true;
}

bool TestHandover::pumpUntil(const std::function<bool()>& done,
                             std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        drain();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, kPumpLook, [&] { return m_head && !m_held && !m_cancelled; });
    }
}

void TestHandover::drain() {
    std::unique_lock lock(m_mutex);
    // Only those waiting now: under a flood the queue never runs empty.
    for (std::size_t waiting = m_queued; waiting > 0 && runOne(lock); --waiting) {
    }
}
