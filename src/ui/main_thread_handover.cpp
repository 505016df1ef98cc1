#include "main_thread_handover.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>

namespace {

using Clock = std::chrono::steady_clock;

// The most the main thread spends on requests before it lets the event loop run again, so
// that keys, clicks and repaints are never held up by a flood.
constexpr auto kSliceBudget = std::chrono::milliseconds(4);
// How long the main thread, once the queue is empty, sleeps on in the slice for the next
// request before it goes back to the event loop: a busy sender's next batch is usually there
// well within this, and catching it here saves a trip through the event loop and a repaint.
// A sleep, not a spin: while nothing comes it costs one wake-up at its end, so it is only
// taken while requests come closer together than it lasts; a steady trickle (a datagram a
// millisecond) would pay that wake-up for every request and catch nothing.
constexpr auto kLinger = std::chrono::microseconds(500);

const QEvent::Type kWakeEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

enum class State { kQueued, kRunning, kDone, kDropped };

}  // namespace

// Every field is guarded by the hand-over's mutex, except `error`, which the main thread
// writes while the state says running and the worker reads once it says done.
struct MainThreadHandover::Request {
    explicit Request(CallRef c) : call(c) {}
    CallRef call;
    Request* previous = nullptr;
    Request* next = nullptr;
    std::exception_ptr error;
    State state = State::kQueued;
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
    {
        // A worker let go by cancel() may still be on its way out of run(), touching us.
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_inside == 0; });
    }
    delete m_wakeNotifier;  // before its descriptor closes
}

bool MainThreadHandover::cancelled() const {
    const std::lock_guard lock(m_mutex);
    return m_cancelled;
}

bool MainThreadHandover::run(CallRef call, std::stop_token stop) {
    if (std::this_thread::get_id() == m_mainThread) {
        // Waiting for ourselves would never end.
        if (cancelled()) return false;
        call();
        return true;
    }

    Request request(call);
    std::unique_lock lock(m_mutex);
    if (m_cancelled || stop.stop_requested()) return false;
    request.previous = m_tail;
    if (m_tail)
        m_tail->next = &request;
    else
        m_head = &request;
    m_tail = &request;
    ++m_inside;
    const bool draining = m_draining;
    const bool mustWake = !m_draining && !m_wakePending;
    if (mustWake) m_wakePending = true;
    // Told outside the lock, so that the main thread does not wake only to wait for it. The
    // request is linked already, and the main thread looks at the queue under the lock
    // before it leaves a slice, so it is not missed.
    lock.unlock();
    if (draining)
        m_arrived.notify_one();
    else if (mustWake)
        signalWake();
    lock.lock();

    m_changed.wait(lock, stop, [&] { return request.state != State::kQueued; });
    if (request.state == State::kQueued) {
        // Stopped while waiting: the call is withdrawn and never runs.
        unlink(&request);
        request.state = State::kDropped;
    }
    // A call already running is the main thread's own work; it is always waited for.
    m_changed.wait(lock, [&] { return request.state != State::kRunning; });
    const bool ran = request.state == State::kDone;
    if (--m_inside == 0) m_changed.notify_all();
    lock.unlock();

    if (!ran) return false;
    if (request.error) std::rethrow_exception(request.error);
    return true;
}

void MainThreadHandover::cancel() {
    {
        const std::lock_guard lock(m_mutex);
        m_cancelled = true;
        for (Request* request = m_head; request; request = request->next)
            request->state = State::kDropped;
        m_head = m_tail = nullptr;
    }
    m_changed.notify_all();
    m_arrived.notify_all();
}

void MainThreadHandover::unlink(Request* request) {
    (request->previous ? request->previous->next : m_head) = request->next;
    (request->next ? request->next->previous : m_tail) = request->previous;
    request->previous = request->next = nullptr;
}

void MainThreadHandover::wake() {
    m_wakePending = true;
    signalWake();
}

void MainThreadHandover::signalWake() {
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

    const auto start = Clock::now();
    const auto budgetEnd = start + kSliceBudget;
    bool linger = m_lingerPays || start - m_lastServed < kLinger;
    while (!m_cancelled) {
        if (!m_head) {
            if (!linger) break;
            const auto lingerEnd = std::min(Clock::now() + kLinger, budgetEnd);
            m_arrived.wait_until(lock, lingerEnd, [this] { return m_head || m_cancelled; });
            if (!m_head || m_cancelled) {
                m_lingerPays = false;
                break;
            }
            linger = true;
        }
        Request* request = m_head;
        unlink(request);
        request->state = State::kRunning;
        lock.unlock();

        try {
            request->call();
        } catch (...) {
            request->error = std::current_exception();
        }

        lock.lock();
        // The last touch of the request: its worker may return and free it right after.
        request->state = State::kDone;
        // As in run(): the worker is told once the lock is free for it.
        lock.unlock();
        m_changed.notify_all();
        lock.lock();

        m_lastServed = Clock::now();
        if (m_lastServed >= budgetEnd) {
            // Let the event loop handle input first; the rest is served on the next wake,
            // which lingers again: the requests are still coming.
            m_lingerPays = true;
            if (m_head && !m_wakePending && !m_cancelled) wake();
            break;
        }
    }
    m_draining = false;
}
