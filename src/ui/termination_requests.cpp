#include "termination_requests.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>

#include "worker_thread.h"

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};  // those of terminationSignals()

volatile sig_atomic_t g_requested = 0;
// Whether the main thread has seen the request: from then on the program is ending.
volatile sig_atomic_t g_taken = 0;
volatile sig_atomic_t g_writeEnd = -1;

sigset_t requestSignals() { return terminationSignals(); }

// Async-signal-safe only: a flag, a write, and for a second request that finds the first
// still not taken (the main thread hangs) the default action.
void onRequest(int number) {
    const int savedErrno = errno;
    if (g_requested && !g_taken) {
        ::signal(number, SIG_DFL);
        ::raise(number);
    }
    g_requested = 1;
    const char byte = 1;
    if (g_writeEnd >= 0) [[maybe_unused]]
        auto written = ::write(g_writeEnd, &byte, 1);
    errno = savedErrno;
}

void setHandler(void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Interrupted calls on the main thread go on as if nothing had happened.
    action.sa_flags = SA_RESTART;
    for (int number : kSignals) ::sigaction(number, &action, nullptr);
}

}  // namespace

void TerminationRequests::blockInThisThread() noexcept {
    const sigset_t set = requestSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TerminationRequests::TerminationRequests() {
    g_requested = 0;
    g_taken = 0;
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
        setHandler(SIG_DFL);
        const sigset_t set = requestSignals();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    m_readEnd = ends[0];
    g_writeEnd = ends[1];
    setHandler(onRequest);
    m_notifier = std::make_unique<QSocketNotifier>(m_readEnd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] {
        take();
        // Every loop ends, an open error box's included, and the entry goes on to the
        // orderly shutdown.
        if (g_requested) QCoreApplication::exit(0);
    });
}

TerminationRequests::~TerminationRequests() {
    m_notifier.reset();
    if (m_readEnd < 0) return;
    // Requests during the rest of the exit are dropped: the program is ending anyway.
    setHandler(SIG_IGN);
    const int writeEnd = g_writeEnd;
    g_writeEnd = -1;
    ::close(writeEnd);
    ::close(m_readEnd);
}

void TerminationRequests::accept() noexcept {
    take();
    const sigset_t set = requestSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool TerminationRequests::requested() noexcept {
    take();
    return g_requested;
}

void TerminationRequests::take() noexcept {
    // Held by the block: taken here, so the handler never counts them as a second request.
    const sigset_t set = requestSignals();
    const timespec now{0, 0};
    while (::sigtimedwait(&set, nullptr, &now) > 0) g_requested = 1;
    char bytes[16];
    if (m_readEnd >= 0)
        while (::read(m_readEnd, bytes, sizeof bytes) > 0) {
        }
    if (g_requested) g_taken = 1;
}
