#include "main_thread_handover.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <new>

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

}  // namespace

MainThreadHandover::MainThreadHandover() : m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (m_wakeFd) {
        m_wakeNotifier = new QSocketNotifier(m_wakeFd.get(), QSocketNotifier::Read, this);
        connect(m_wakeNotifier, &QSocketNotifier::activated, this, [this] { woken(); });
    }
}

MainThreadHandover::~MainThreadHandover() {
    // No worker may call wake() once the descriptor is gone.
    shutDown();
    delete m_wakeNotifier;  // before its descriptor closes
}

void MainThreadHandover::wake() noexcept {
    if (m_wakeFd) {
        const std::uint64_t one = 1;
        // Fails only when the counter is full, and then a wake-up is pending anyway.
        [[maybe_unused]] const auto written = ::write(m_wakeFd.get(), &one, sizeof one);
    } else {
        try {
            QCoreApplication::postEvent(this, new QEvent(kWakeEvent));
        } catch (const std::bad_alloc&) {
            // Neither a descriptor nor memory to spare: the worker waits until the main
            // thread serves for another reason (its stop still ends the wait).
        }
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
    // A call that ran a nested event loop could bring us back here; the outer slice goes on
    // with the queue when the call returns.
    if (!beginSlice()) return;
    serveDeferred();

    const auto start = Clock::now();
    const auto budgetEnd = start + kSliceBudget;
    bool linger = m_lingerPays || start - m_lastServed < kLinger;
    for (;;) {
        if (!serveOne()) {
            if (!linger) break;
            const auto lingerEnd = std::min(Clock::now() + kLinger, budgetEnd);
            if (!waitUntilQueued(1, lingerEnd)) {
                m_lingerPays = false;
                break;
            }
            linger = true;
            continue;
        }
        m_lastServed = Clock::now();
        if (m_lastServed >= budgetEnd) {
            // Let the event loop handle input first; the rest is served on the next wake,
            // which lingers again: the requests are still coming.
            m_lingerPays = true;
            break;
        }
    }
    endSlice();
}
