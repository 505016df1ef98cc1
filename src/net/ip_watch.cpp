#include "ip_watch.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "lookup_worker.h"
#include "own_address.h"
#include "unique_fd.h"
#include "wake_event.h"
#include "worker_thread.h"

namespace {

// The source's calls, each of whose failures is a check without that part: the check is
// silent, and keeps what it had.
std::optional<std::string> ownNameOf(HostAddressSource& source) {
    try {
        return source.hostName();
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::vector<Ipv4Bytes>> knownAnswerOf(HostAddressSource& source,
                                                    const std::string& name) {
    try {
        return source.knownAnswer(name);
    } catch (...) {
        return std::nullopt;
    }
}

// A name that cannot be resolved at all is a lookup without an answer.
std::vector<Ipv4Bytes> lookedUp(HostAddressSource& source, const std::string& name) {
    try {
        return source.lookup(name);
    } catch (...) {
        return {};
    }
}

// The rest of a check: the address as messages carry it, or nothing when no address is known
// at all (the old one is then kept). The interfaces only matter when the answer has no
// address but loopback.
std::optional<std::string> ownAddressFrom(HostAddressSource& source,
                                          const std::vector<Ipv4Bytes>& answer) {
    try {
        const bool answered = std::any_of(answer.begin(), answer.end(),
                                          [](const Ipv4Bytes& a) { return !isLoopback(a); });
        const auto own = chooseOwnAddress(
            answer, answered ? std::vector<Ipv4Bytes>{} : source.upInterfaceAddresses());
        if (!own) return std::nullopt;
        return formatIpv4(*own);
    } catch (...) {
        return std::nullopt;
    }
}

std::string hostsVersionOf(HostAddressSource& source) {
    try {
        return source.hostsFileVersion();
    } catch (...) {
        return {};
    }
}

// The longest the watcher sleeps between two checks: an interval is slept in slices of at
// most this, with a check after each, so a changed address shows within half a second.
constexpr unsigned kSliceMs = 500;

}  // namespace

// What the watcher's threads share. The watcher runs as a lookup worker's job, so when the
// owner goes while it is blocked in a lookup, it is left to end by itself with this block.
//
// While a lookup has not answered within one slice, a stand-in thread checks in its place
// every slice, with the last answer as long as the hosts file has not changed since that
// lookup began, else with the interfaces alone. It sleeps on a timer that the watcher arms
// for each lookup and disarms when the lookup returns, so while lookups answer it never wakes.
struct TIdIPWatch::Shared {
    Shared(std::shared_ptr<HostAddressSource> s, unsigned interval, std::string* address)
        : source(std::move(s)),
          currentAddress(address),
          watchInterval(interval),
          overdue(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {}

    const std::shared_ptr<HostAddressSource> source;
    std::string* const currentAddress;  // main thread only: through a hand-over

    std::mutex stateMutex;
    unsigned watchInterval;  // under stateMutex
    // The interval's, ended early by a new interval or the stop. A plain one: the kind that
    // takes a stop token costs each check a system call more.
    std::condition_variable sleep;
    // Under stateMutex: the watcher waits for a lookup; the last lookup's answer and the hosts
    // file's version when it began.
    bool inLookup = false;
    std::optional<std::vector<Ipv4Bytes>> lastAnswer;
    std::string lastAnswerHosts;

    // Whoever hands a result over holds this from working it out to the end of the hand-over,
    // so a stand-in's result never lands after a newer one of the watcher's.
    std::mutex checkMutex;
    std::optional<std::string> handedOver;

    UniqueFd overdue;  // fires one slice into a lookup, then every slice until it returns
    WakeEvent standInStop;

    void armOverdue(bool arm) {
        if (!overdue) return;
        itimerspec when{};
        if (arm) {
            when.it_value.tv_nsec = long{kSliceMs} * 1'000'000;
            when.it_interval = when.it_value;
        }
        ::timerfd_settime(overdue.get(), 0, &when, nullptr);
    }

    // Hands `address` to the main thread through `run` (a hand-over that ends with the
    // thread's stop) unless it is what it holds already. false: the thread is to end.
    template <typename Run>
    bool handOver(const std::optional<std::string>& address, Run&& run) {
        if (!address || address == handedOver) return true;
        auto apply = [&] { *currentAddress = *address; };
        try {
            if (!run(CallRef(apply))) return false;
        } catch (...) {
            // Assigning a string is all there is; nothing is worth ending the watch for.
        }
        handedOver = address;
        return true;
    }
};

namespace {

void watch(const std::shared_ptr<TIdIPWatch::Shared>& shared, LookupWorker::Context& context) {
    const std::stop_token& stop = context.stop();
    // However the watch ends, its stand-in has nothing left to stand in for.
    struct EndStandIn {
        TIdIPWatch::Shared& shared;
        ~EndStandIn() { shared.standInStop.signal(); }
    } const endStandIn{*shared};
    const auto toMain = [&](CallRef call) { return context.handOver(call); };
    const std::stop_callback wake(stop, [&] {
        const std::lock_guard lock(shared->stateMutex);
        shared->sleep.notify_all();
    });
    unsigned left = 0;  // of the current interval
    unsigned interval = 0;
    while (!stop.stop_requested()) {
        {
            // Idle, the watcher wakes only to check. A new interval starts over at once.
            std::unique_lock lock(shared->stateMutex);
            if (left == 0 || shared->watchInterval != interval) {
                interval = shared->watchInterval;
                left = std::max(1u, interval);
            }
            const unsigned slice = std::min(left, kSliceMs);
            if (shared->sleep.wait_for(lock, std::chrono::milliseconds(slice), [&] {
                    return stop.stop_requested() || shared->watchInterval != interval;
                })) {
                if (stop.stop_requested()) return;
                continue;
            }
            left -= slice;
        }
        if (!shared->source) continue;
        HostAddressSource& source = *shared->source;
        const auto name = ownNameOf(source);
        if (!name) continue;  // no host name at all: the check ends without an address
        std::vector<Ipv4Bytes> answer;
        if (auto known = knownAnswerOf(source, *name)) {
            // Nothing it rests on has changed: as the last lookup of the name gave it.
            answer = std::move(*known);
        } else {
            // Taken before the lookup: the answer is at least as new as this version.
            const std::string hostsBefore = hostsVersionOf(source);
            {
                const std::lock_guard lock(shared->stateMutex);
                shared->inLookup = true;
            }
            shared->armOverdue(true);
            auto looked = context.lookUp([&] { return lookedUp(source, *name); });
            shared->armOverdue(false);
            if (!looked) return;
            // An answer given while the hosts file changed may hold what the file no longer
            // says.
            const bool fresh = hostsVersionOf(source) == hostsBefore;
            {
                const std::lock_guard lock(shared->stateMutex);
                shared->inLookup = false;
                shared->lastAnswer = *looked;
                shared->lastAnswerHosts = hostsBefore;
            }
            if (fresh) answer = std::move(*looked);
        }
        const std::lock_guard check(shared->checkMutex);
        if (!shared->handOver(ownAddressFrom(source, answer), toMain)) return;
    }
}

// Checks in the watcher's place while its lookup hangs; ends with the watcher. Always joined
// by the owner, so its hand-overs go straight to the owner's.
void standIn(const std::shared_ptr<TIdIPWatch::Shared>& shared, Handover& handover,
             const std::stop_token& stop) {
    const std::stop_callback wake(stop, [&] { shared->standInStop.signal(); });
    const auto toMain = [&](CallRef call) { return handover.run(call, stop); };
    std::array<pollfd, 2> waits{
        {{shared->overdue.get(), POLLIN, 0}, {shared->standInStop.fd(), POLLIN, 0}}};
    while (!stop.stop_requested()) {
        if (::poll(waits.data(), waits.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (stop.stop_requested() || waits[1].revents != 0) return;
        std::uint64_t expirations = 0;
        if (::read(shared->overdue.get(), &expirations, sizeof expirations) <= 0) continue;

        HostAddressSource& source = *shared->source;
        const std::string hostsNow = hostsVersionOf(source);
        const std::lock_guard check(shared->checkMutex);
        std::vector<Ipv4Bytes> answer;
        {
            const std::lock_guard lock(shared->stateMutex);
            // The lookup came back meanwhile: the watcher hands its own result over.
            if (!shared->inLookup) continue;
            if (shared->lastAnswer && shared->lastAnswerHosts == hostsNow)
                answer = *shared->lastAnswer;
        }
        if (!shared->handOver(ownAddressFrom(source, answer), toMain)) return;
    }
}

}  // namespace

class TIdIPWatch::Impl {
  public:
    Impl(Handover& handover, std::unique_ptr<HostAddressSource> source)
        : m_handover(handover), m_source(std::move(source)) {}

    ~Impl() { stop(); }

    bool running() const { return m_watcher != nullptr; }

    void start() {
        if (running()) return;
        m_shared = std::make_shared<Shared>(m_source, m_watchInterval, &m_currentAddress);
        // Without a timer or a wake-up descriptor to spare, a hanging lookup holds the address
        // as it was until it returns.
        if (m_source && m_shared->overdue && m_shared->standInStop.valid()) {
            m_standIn.start([shared = m_shared, &handover = m_handover](std::stop_token stop) {
                standIn(shared, handover, stop);
            });
        }
        auto watcher = std::make_unique<LookupWorker>(m_handover);
        watcher->post(
            [shared = m_shared](LookupWorker::Context& context) { watch(shared, context); });
        m_watcher = std::move(watcher);
    }

    void stop() {
        if (!running()) return;
        // First: the watcher may wait for the stand-in's hand-over to end.
        m_standIn.requestStop();
        m_watcher.reset();
        m_standIn.stop();
        m_shared.reset();
    }

    Handover& m_handover;
    const std::shared_ptr<HostAddressSource> m_source;
    std::string m_currentAddress;
    unsigned m_watchInterval = 1000;

    std::shared_ptr<Shared> m_shared;  // while the threads run
    WorkerThread m_standIn;
    std::unique_ptr<LookupWorker> m_watcher;  // last: it is stopped before anything it uses goes
};

TIdIPWatch::TIdIPWatch(Handover& handover, std::unique_ptr<HostAddressSource> source)
    : m_impl(std::make_unique<Impl>(handover, std::move(source))) {}

TIdIPWatch::~TIdIPWatch() {
    m_ownerThread.requireOrAbort();
    m_impl->stop();
}

void TIdIPWatch::SetActive(bool active) {
    m_ownerThread.require();
    if (active)
        m_impl->start();
    else
        m_impl->stop();
}

bool TIdIPWatch::Active() const {
    m_ownerThread.require();
    return m_impl->running();
}

// The tool keeps no state between runs: with the history off, as the window sets it, no file
// is read or written, and nothing else reads the history. So there is nothing to keep.
void TIdIPWatch::SetHistoryEnabled(bool /*enabled*/) { m_ownerThread.require(); }
void TIdIPWatch::SetHistoryFilename(const std::string& /*name*/) { m_ownerThread.require(); }

void TIdIPWatch::SetWatchInterval(unsigned milliseconds) {
    m_ownerThread.require();
    m_impl->m_watchInterval = milliseconds;
    if (const auto& shared = m_impl->m_shared) {
        {
            const std::lock_guard lock(shared->stateMutex);
            shared->watchInterval = milliseconds;
        }
        shared->sleep.notify_all();
    }
}

const std::string& TIdIPWatch::CurrentAddress() const {
    m_ownerThread.require();
    return m_impl->m_currentAddress;
}

void TIdIPWatch::CheckAddress() {
    m_ownerThread.require();
    if (!m_impl->m_source) return;
    HostAddressSource& source = *m_impl->m_source;
    // A failed check is silent and keeps the address we had.
    const auto name = ownNameOf(source);
    if (!name) return;
    auto answer = knownAnswerOf(source, *name);
    if (!answer) answer = lookedUp(source, *name);
    if (auto address = ownAddressFrom(source, *answer))
        m_impl->m_currentAddress = std::move(*address);
}
