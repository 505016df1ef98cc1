#include "main_thread_handover.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>
#include <chrono>
#include <cstdint>
#include <exception>

namespace {

using Clock = std::chrono::steady_clock;

// How long the main thread goes on waiting for the next request once the queue is empty: a
// busy sender's next datagram is usually there well within this, and catching it here saves
// a full trip through the event loop.
constexpr auto kIdleSpin = std::chrono::microseconds(300);
// The most the main thread spends on requests before it lets the event loop run again, so
// that keys, clicks and repaints are never held up by a flood.
constexpr auto kSliceBudget = std::chrono::milliseconds(4);
// A worker first watches its request for a moment before it sleeps: when the main thread is
// already draining, the answer comes within microseconds.
constexpr auto kWorkerSpin = std::chrono::microseconds(50);

const QEvent::Type kWakeEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

enum State : int { kQueued, kDone, kDropped };

}  // namespace

struct MainThreadHandover::Request {
    explicit Request(CallRef c) : call(c) {}
    CallRef call;
    Request* next = nullptr;
    std::exception_ptr error;
    std::atomic<int> state{kQueued};
};

MainThreadHandover::MainThreadHandover()
    : m_mainThread(std::this_thread::get_id()), m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (m_wakeFd) {
        m_wakeNotifier = new QSocketNotifier(m_wakeFd.get(), QSocketNotifier::Read, this);
        connect(m_wakeNotifier, &QSocketNotifier::activated, this, [this] { woken(); });
    }
}

MainThreadHandover::~MainThreadHandover() {
    cancel();
    delete m_wakeNotifier;  // before its descriptor closes
}

bool MainThreadHandover::run(CallRef call) {
    if (std::this_thread::get_id() == m_mainThread) {
        // Waiting for ourselves would never end.
        if (cancelled()) return false;
        call();
        return true;
    }

    Request request(call);
    {
        const std::lock_guard lock(m_mutex);
        if (cancelled()) return false;
        if (m_tail)
            m_tail->next = &request;
        else
            m_head = &request;
        m_tail = &request;
        m_queued.fetch_add(1, std::memory_order_release);
        if (!m_draining && !m_wakePending) wake();
    }

    const auto spinEnd = Clock::now() + kWorkerSpin;
    while (request.state.load(std::memory_order_acquire) == kQueued && Clock::now() < spinEnd)
        std::this_thread::yield();
    if (request.state.load(std::memory_order_acquire) == kQueued) {
        std::unique_lock lock(m_mutex);
        m_finished.wait(lock,
                        [&] { return request.state.load(std::memory_order_relaxed) != kQueued; });
    }

    if (request.state.load(std::memory_order_acquire) == kDropped) return false;
    if (request.error) std::rethrow_exception(request.error);
    return true;
}

void MainThreadHandover::cancel() {
    {
        const std::lock_guard lock(m_mutex);
        m_cancelled.store(true, std::memory_order_release);
        for (Request* request = m_head; request;) {
            Request* next = request->next;  // read before the worker may leave
            request->state.store(kDropped, std::memory_order_release);
            request = next;
        }
        m_head = m_tail = nullptr;
        m_queued.store(0, std::memory_order_relaxed);
    }
    m_finished.notify_all();
}

void MainThreadHandover::wake() {
    m_wakePending = true;
    // Under the lock: once cancel() has run, no worker touches an object that may be about
    // to go.
    if (m_wakeFd) {
        const std::uint64_t one = 1;
        // Fails only when the counter is full, and then a wake-up is pending anyway.
        [[maybe_unused]] const auto written = ::write(m_wakeFd.get(), &one, sizeof one);
    } else {
        QCoreApplication::postEvent(this, new QEvent(kWakeEvent));
    }
}

void MainThreadHandover::woken() {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(m_wakeFd.get(), &count, sizeof count);
    drain();
}

bool MainThreadHandover::event(QEvent* event) {
    if (event->type() != kWakeEvent) return QObject::event(event);
    drain();
    return true;
}

void MainThreadHandover::drain() {
    std::unique_lock lock(m_mutex);
    m_wakePending = false;
    // A call that ran a nested event loop could bring us back here; the outer drain goes on
    // with the queue when the call returns.
    if (m_draining) return;
    m_draining = true;

    const auto budgetEnd = Clock::now() + kSliceBudget;
    while (!cancelled()) {
        Request* request = m_head;
        if (!request) {
            lock.unlock();
            const bool more = waitForMore(budgetEnd);
            lock.lock();
            if (!more && !m_head) break;
            continue;
        }
        m_head = request->next;
        if (!m_head) m_tail = nullptr;
        m_queued.fetch_sub(1, std::memory_order_relaxed);
        lock.unlock();

        try {
            request->call();
        } catch (...) {
            request->error = std::current_exception();
        }

        lock.lock();
        // The last touch of the request: its worker may return and free it right after.
        request->state.store(kDone, std::memory_order_release);
        m_finished.notify_all();

        if (Clock::now() >= budgetEnd) {
            // Let the event loop handle input first; the rest is served on the next wake.
            if (m_head && !m_wakePending && !cancelled()) wake();
            break;
        }
    }
    m_draining = false;
}

bool MainThreadHandover::waitForMore(Clock::time_point budgetEnd) {
    const auto idleEnd = std::min(Clock::now() + kIdleSpin, budgetEnd);
    while (m_queued.load(std::memory_order_acquire) == 0) {
        if (cancelled() || Clock::now() >= idleEnd) return false;
        std::this_thread::yield();
    }
    return true;
}
