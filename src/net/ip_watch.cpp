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

using Clock = std::chrono::steady_clock;

// When the watcher checks: after every slice of its interval, the first one starting with
// the interval and each next one when a check has ended.
class CheckSchedule {
  public:
    // A new interval, from `now`.
    void restart(unsigned interval, Clock::time_point now) {
        m_interval = std::max(1u, interval);
        m_left = 0;
        m_due = now + takeSlice();
    }
    Clock::time_point due() const { return m_due; }
    // A check has ended at `now`: the next slice starts.
    void checked(Clock::time_point now) { m_due = now + takeSlice(); }
    // The checks due before `now` were left out, as nothing they read had changed: the next is
    // at the end of the slice that `now` falls in, as if they had been made.
    void skipTo(Clock::time_point now) {
        if (m_due >= now) return;
        // Whole intervals at once: each takes every slice once.
        const std::chrono::milliseconds interval(m_interval);
        m_due += interval * ((now - m_due) / interval);
        while (m_due < now) m_due += takeSlice();
    }

  private:
    std::chrono::milliseconds takeSlice() {
        if (m_left == 0) m_left = m_interval;
        const unsigned slice = std::min(m_left, kSliceMs);
        m_left -= slice;
        return std::chrono::milliseconds(slice);
    }

    unsigned m_interval = 1;
    unsigned m_left = 0;  // of the current interval
    Clock::time_point m_due;
};

std::unique_ptr<SourceChanges> changesOf(HostAddressSource& source) {
    try {
        return source.changes();
    } catch (...) {
        return nullptr;
    }
}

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
    // Signalled as `sleep` is, for the watcher's wait on the source's changes.
    WakeEvent wake;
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

// One check on the watcher's thread; a new result is handed over. Nothing when the thread is
// to end, else whether the answer lasts until the source's changes() tell otherwise: the name
// was answered without asking a name server.
template <typename Run>
std::optional<bool> checkOnce(TIdIPWatch::Shared& shared, LookupWorker::Context& context,
                              Run&& toMain) {
    if (!shared.source) return false;
    HostAddressSource& source = *shared.source;
    const auto name = ownNameOf(source);
    if (!name) return false;  // no host name at all: the check ends without an address
    std::vector<Ipv4Bytes> answer;
    bool lasts = false;
    if (auto known = knownAnswerOf(source, *name)) {
        // Nothing it rests on has changed: as the last lookup of the name gave it.
        answer = std::move(*known);
        lasts = true;
    } else {
        // Taken before the lookup: the answer is at least as new as this version.
        const std::string hostsBefore = hostsVersionOf(source);
        {
            const std::lock_guard lock(shared.stateMutex);
            shared.inLookup = true;
        }
        shared.armOverdue(true);
        auto looked = context.lookUp([&] { return lookedUp(source, *name); });
        shared.armOverdue(false);
        if (!looked) return std::nullopt;
        // An answer given while the hosts file changed may hold what the file no longer
        // says.
        const bool fresh = hostsVersionOf(source) == hostsBefore;
        {
            const std::lock_guard lock(shared.stateMutex);
            shared.inLookup = false;
            shared.lastAnswer = *looked;
            shared.lastAnswerHosts = hostsBefore;
        }
        if (fresh) {
            answer = std::move(*looked);
            lasts = knownAnswerOf(source, *name).has_value();
        }
    }
    const std::lock_guard check(shared.checkMutex);
    if (!shared.handOver(ownAddressFrom(source, answer), toMain)) return std::nullopt;
    return lasts;
}

// Checks after every slice, as long as the answer may change unheard. While it lasts until
// the source's changes() say otherwise, the watcher sleeps until they do, and then checks at
// the end of the slice it is in: the check and the moment a periodic watcher would have made
// it, without the checks that would have found nothing changed.
void watch(const std::shared_ptr<TIdIPWatch::Shared>& shared, LookupWorker::Context& context) {
    using Heard = SourceChanges::Heard;
    const std::stop_token& stop = context.stop();
    // However the watch ends, its stand-in has nothing left to stand in for.
    struct EndStandIn {
        TIdIPWatch::Shared& shared;
        ~EndStandIn() { shared.standInStop.signal(); }
    } const endStandIn{*shared};
    const auto toMain = [&](CallRef call) { return context.handOver(call); };
    const std::stop_callback wake(stop, [&] {
        {
            const std::lock_guard lock(shared->stateMutex);
            shared->sleep.notify_all();
        }
        shared->wake.signal();
    });
    // Listening from before the first check: no change after it goes unheard.
    std::unique_ptr<SourceChanges> changes;
    if (shared->source && shared->wake.valid()) changes = changesOf(*shared->source);
    CheckSchedule schedule;
    unsigned interval = 0;
    {
        const std::lock_guard lock(shared->stateMutex);
        interval = shared->watchInterval;
    }
    schedule.restart(interval, Clock::now());
    bool due = true;  // a check is: else the last one's answer lasts until a change is heard
    while (!stop.stop_requested()) {
        if (!due) {
            const Heard heard = changes->wait(shared->wake.fd());
            if (heard == Heard::nothing) {
                // Woken: to end, or for a new interval, which needs no check of its own.
                shared->wake.clear();
                const std::lock_guard lock(shared->stateMutex);
                if (shared->watchInterval != interval) {
                    interval = shared->watchInterval;
                    schedule.restart(interval, Clock::now());
                }
                continue;
            }
            if (heard == Heard::deaf) changes.reset();
            due = true;
            schedule.skipTo(Clock::now());
        }
        {
            // Idle, the watcher wakes only to check. A new interval starts over at once.
            std::unique_lock lock(shared->stateMutex);
            if (shared->sleep.wait_until(lock, schedule.due(), [&] {
                    return stop.stop_requested() || shared->watchInterval != interval;
                })) {
                if (stop.stop_requested()) return;
                interval = shared->watchInterval;
                schedule.restart(interval, Clock::now());
                continue;
            }
        }
        if (changes && changes->take() == Heard::deaf) changes.reset();
        const auto lasts = checkOnce(*shared, context, toMain);
        if (!lasts) return;
        due = !(*lasts && changes);
        schedule.checked(Clock::now());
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
        shared->wake.signal();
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
