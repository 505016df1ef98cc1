#include "ip_watch.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stop_token>

#include "host_lookup.h"
#include "own_address.h"
#include "unique_fd.h"
#include "wake_event.h"
#include "worker_thread.h"

namespace {

constexpr std::size_t kHostNameBuffer = 250;

class SystemHostAddressSource : public HostAddressSource {
  public:
    std::optional<std::string> hostName() override {
        std::array<char, kHostNameBuffer> name{};
        if (::gethostname(name.data(), name.size()) != 0) return std::nullopt;
        name.back() = '\0';
        return std::string(name.data());
    }

    std::vector<Ipv4Bytes> lookup(const std::string& hostName) override {
        std::vector<Ipv4Bytes> addresses;
        int errnoAfter = 0;
        if (lookupIpv4(hostName, addresses, errnoAfter) != 0) addresses.clear();
        return addresses;
    }

    std::vector<Ipv4Bytes> upInterfaceAddresses() override {
        std::vector<InterfaceAddress> up;
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) return {};
        for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
            if (!(entry->ifa_flags & IFF_UP)) continue;
            sockaddr_in address;
            std::memcpy(&address, entry->ifa_addr, sizeof address);
            Ipv4Bytes bytes;
            std::memcpy(bytes.data(), &address.sin_addr, bytes.size());
            up.push_back({bytes, (entry->ifa_flags & IFF_RUNNING) != 0});
        }
        ::freeifaddrs(list);
        return fallbackOrder(up);
    }

    std::string hostsFileVersion() override {
        struct stat file = {};
        if (::stat("/etc/hosts", &file) != 0) return "none";
        // The change time too: a file copied in with its old modification time still counts.
        return std::to_string(file.st_dev) + ':' + std::to_string(file.st_ino) + ':' +
               std::to_string(file.st_size) + ':' + std::to_string(file.st_mtim.tv_sec) + '.' +
               std::to_string(file.st_mtim.tv_nsec) + ':' + std::to_string(file.st_ctim.tv_sec) +
               '.' + std::to_string(file.st_ctim.tv_nsec);
    }
};

}  // namespace

std::unique_ptr<HostAddressSource> systemHostAddressSource() {
    return std::make_unique<SystemHostAddressSource>();
}

namespace {

// The lookup's part of a check: the host name's answer, empty when it has none. nullopt when
// the machine has no host name at all, so that the check ends without an address.
std::optional<std::vector<Ipv4Bytes>> lookUpOwnName(HostAddressSource& source) {
    try {
        const auto name = source.hostName();
        if (!name) return std::nullopt;
        try {
            return source.lookup(*name);
        } catch (...) {
            // A name that cannot be resolved at all is a lookup without an answer.
            return std::vector<Ipv4Bytes>{};
        }
    } catch (...) {
        return std::nullopt;
    }
}

// The rest of a check: the address as messages carry it, or nothing when no address is known
// at all (the old one is then kept).
std::optional<std::string> ownAddressFrom(HostAddressSource& source,
                                          const std::vector<Ipv4Bytes>& answer) {
    try {
        const auto own = chooseOwnAddress(answer, source.upInterfaceAddresses());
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

// What the watcher's threads share with their owner. A lookup can block for many seconds
// (a name server that never answers); the owner does not wait for that when it stops, but
// leaves the thread to end by itself, holding only this block. The owner and its hand-over
// are reached through `link` alone, which the owner empties, under `linkMutex`, before it
// lets go.
//
// While a lookup has not answered within one slice, a stand-in thread checks in its place
// every slice, with the last answer as long as the hosts file has not changed since that
// lookup began, else with the interfaces alone. It sleeps on a timer that the watcher arms
// for each lookup and disarms when the lookup returns, so while lookups answer it never wakes.
struct TIdIPWatch::Shared {
    explicit Shared(std::shared_ptr<HostAddressSource> s, unsigned interval)
        : source(std::move(s)),
          watchInterval(interval),
          overdue(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {}

    struct Link {
        Handover* handover;
        std::string* currentAddress;  // main thread only, through the hand-over
    };

    const std::shared_ptr<HostAddressSource> source;
    unsigned watchInterval;  // under stateMutex

    std::mutex linkMutex;
    std::optional<Link> link;

    std::mutex stateMutex;
    bool inLookup = false;
    std::condition_variable_any sleep;  // the interval's, ended early by a new interval
    // The last lookup's answer and the hosts file's version when it began; under stateMutex.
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

    // Hands `address` to the main thread unless it is what it holds already. false: the thread
    // is to end (stopped, or the owner is gone).
    bool handOver(const std::optional<std::string>& address, const std::stop_token& stop) {
        if (!address || address == handedOver) return true;
        const std::lock_guard lock(linkMutex);
        if (!link) return false;
        const Link target = *link;
        auto apply = [&] { *target.currentAddress = *address; };
        try {
            if (!target.handover->run(apply, stop)) return false;
        } catch (...) {
            // Assigning a string is all there is; nothing is worth ending the watch for.
        }
        handedOver = address;
        return true;
    }
};

namespace {

void watch(const std::shared_ptr<TIdIPWatch::Shared>& shared, const std::stop_token& stop) {
    // However the watch ends, its stand-in has nothing left to stand in for.
    struct EndStandIn {
        TIdIPWatch::Shared& shared;
        ~EndStandIn() { shared.standInStop.signal(); }
    } const endStandIn{*shared};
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
            if (shared->sleep.wait_for(lock, stop, std::chrono::milliseconds(slice),
                                       [&] { return shared->watchInterval != interval; }))
                continue;
            left -= slice;
            if (stop.stop_requested()) return;
            if (!shared->source) continue;
            // Under the lock with the stop check: whoever stops us knows whether we may be
            // blocked in the lookup.
            shared->inLookup = true;
        }
        HostAddressSource& source = *shared->source;
        // Taken before the lookup: the answer is at least as new as this version of the file.
        const std::string hostsBefore = hostsVersionOf(source);
        shared->armOverdue(true);
        const auto answer = lookUpOwnName(source);
        shared->armOverdue(false);
        // An answer given while the hosts file changed may hold what the file no longer says.
        const bool fresh = hostsVersionOf(source) == hostsBefore;
        {
            const std::lock_guard lock(shared->stateMutex);
            shared->inLookup = false;
            shared->lastAnswer = answer;
            shared->lastAnswerHosts = hostsBefore;
        }
        if (!answer) continue;
        const std::lock_guard check(shared->checkMutex);
        if (!shared->handOver(ownAddressFrom(source, fresh ? *answer : std::vector<Ipv4Bytes>{}),
                              stop))
            return;
    }
}

// Checks in the watcher's place while its lookup hangs; ends with the watcher.
void standIn(const std::shared_ptr<TIdIPWatch::Shared>& shared, const std::stop_token& stop) {
    const std::stop_callback wake(stop, [&] { shared->standInStop.signal(); });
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
        if (!shared->handOver(ownAddressFrom(source, answer), stop)) return;
    }
}

}  // namespace

class TIdIPWatch::Impl {
  public:
    Impl(Handover& handover, std::unique_ptr<HostAddressSource> source)
        : m_handover(handover), m_source(std::move(source)) {}

    ~Impl() { stop(); }

    void start() {
        if (m_thread.running()) return;
        m_shared = std::make_shared<Shared>(m_source, m_watchInterval);
        m_shared->link = Shared::Link{&m_handover, &m_currentAddress};
        // Without a timer or a wake-up descriptor to spare, a hanging lookup holds the address
        // as it was until it returns.
        if (m_source && m_shared->overdue && m_shared->standInStop.valid())
            m_standIn.start([shared = m_shared](std::stop_token stop) { standIn(shared, stop); });
        m_thread.start([shared = m_shared](std::stop_token stop) { watch(shared, stop); });
    }

    void stop() {
        if (!m_thread.running() && !m_standIn.running()) return;
        m_thread.requestStop();
        m_standIn.requestStop();
        {
            // The threads' hand-overs end with the stop; after this they reach nothing of ours.
            const std::lock_guard lock(m_shared->linkMutex);
            m_shared->link.reset();
        }
        m_standIn.stop();
        bool blocked = false;
        {
            const std::lock_guard lock(m_shared->stateMutex);
            blocked = m_shared->inLookup;
        }
        // Not blocked: it is on its way out and is joined. Blocked in a lookup: it ends by
        // itself when the lookup returns, and nobody waits for that.
        if (blocked)
            m_thread.leave();
        else
            m_thread.stop();
        m_shared.reset();
    }

    Handover& m_handover;
    const std::shared_ptr<HostAddressSource> m_source;
    std::string m_currentAddress;
    unsigned m_watchInterval = 1000;

    std::shared_ptr<Shared> m_shared;  // while the threads run
    WorkerThread m_standIn;
    WorkerThread m_thread;  // last: it is stopped before anything it uses goes
};

TIdIPWatch::TIdIPWatch(Handover& handover, std::unique_ptr<HostAddressSource> source)
    : m_impl(std::make_unique<Impl>(handover, std::move(source))) {}

TIdIPWatch::~TIdIPWatch() { m_impl->stop(); }

void TIdIPWatch::SetActive(bool active) {
    if (active)
        m_impl->start();
    else
        m_impl->stop();
}

bool TIdIPWatch::Active() const { return m_impl->m_thread.running(); }

// The tool keeps no state between runs: with the history off, as the window sets it, no file
// is read or written, and nothing else reads the history. So there is nothing to keep.
void TIdIPWatch::SetHistoryEnabled(bool /*enabled*/) {}
void TIdIPWatch::SetHistoryFilename(const std::string& /*name*/) {}

void TIdIPWatch::SetWatchInterval(unsigned milliseconds) {
    m_impl->m_watchInterval = milliseconds;
    if (const auto& shared = m_impl->m_shared) {
        {
            const std::lock_guard lock(shared->stateMutex);
            shared->watchInterval = milliseconds;
        }
        shared->sleep.notify_all();
    }
}

const std::string& TIdIPWatch::CurrentAddress() const { return m_impl->m_currentAddress; }

void TIdIPWatch::CheckAddress() {
    if (!m_impl->m_source) return;
    // A failed check is silent and keeps the address we had.
    const auto answer = lookUpOwnName(*m_impl->m_source);
    if (!answer) return;
    if (auto address = ownAddressFrom(*m_impl->m_source, *answer))
        m_impl->m_currentAddress = std::move(*address);
}
