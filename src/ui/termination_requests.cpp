#include "termination_requests.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>

namespace {

sigset_t requestSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void TerminationRequests::blockInThisThread() noexcept {
    const sigset_t set = requestSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TerminationRequests::TerminationRequests() {
    const sigset_t set = requestSignals();
    m_fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (m_fd < 0) {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] {
        take();
        // Every loop ends, an open error box's included, and the entry goes on to the
        // orderly shutdown.
        if (m_requested) QCoreApplication::exit(0);
    });
}

TerminationRequests::~TerminationRequests() {
    m_notifier.reset();
    if (m_fd >= 0) ::close(m_fd);
}

bool TerminationRequests::requested() {
    take();
    return m_requested;
}

void TerminationRequests::take() {
    if (m_fd < 0) return;
    signalfd_siginfo info;
    while (::read(m_fd, &info, sizeof info) == sizeof info) m_requested = true;
}
