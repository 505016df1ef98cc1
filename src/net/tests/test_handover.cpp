#include "test_handover.h"

#include <algorithm>
#include <chrono>

namespace {
constexpr auto kQueueWait = std::chrono::seconds(10);
}

TestHandover::TestHandover() : m_main([this] { mainLoop(); }) {}

TestHandover::~TestHandover() {
    {
        const std::lock_guard lock(m_mutex);
        m_cancelled = true;
        m_quit = true;
    }
    m_changed.notify_all();
    m_main.join();
}

bool TestHandover::run(CallRef call) {
    Entry entry(call, false);
    std::unique_lock lock(m_mutex);
    if (m_cancelled) return false;
    m_queue.push_back(&entry);
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return entry.done || (m_cancelled && !entry.started); });
    if (!entry.done) {
        m_queue.erase(std::find(m_queue.begin(), m_queue.end(), &entry));
        return false;
    }
    if (entry.error) std::rethrow_exception(entry.error);
    return true;
}

void TestHandover::cancel() {
    {
        const std::lock_guard lock(m_mutex);
        m_cancelled = true;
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
    return m_changed.wait_for(lock, kQueueWait, [&] { return m_queue.size() >= count; });
}

void TestHandover::onMain(const std::function<void()>& work) {
    auto call = [&work] { work(); };
    Entry entry(call, true);
    std::unique_lock lock(m_mutex);
    m_queue.push_back(&entry);
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return entry.done; });
    if (entry.error) std::rethrow_exception(entry.error);
}

TestHandover::Entry* TestHandover::nextRunnable() {
    // The tests' own calls may pass a held queue; the workers' calls keep their order.
    for (Entry* entry : m_queue) {
        if (entry->fromTest || (!m_held && !m_cancelled)) return entry;
    }
    return nullptr;
}

void TestHandover::mainLoop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        Entry* entry = nullptr;
        m_changed.wait(lock, [&] { return (entry = nextRunnable()) != nullptr || m_quit; });
        if (!entry) return;
        m_queue.erase(std::find(m_queue.begin(), m_queue.end(), entry));
        entry->started = true;
        lock.unlock();
        try {
            entry->call();
        } catch (...) {
            entry->error = std::current_exception();
        }
        lock.lock();
        entry->done = true;
        m_changed.notify_all();
    }
}
