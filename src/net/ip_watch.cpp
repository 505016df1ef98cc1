#include "ip_watch.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>

#include "host_lookup.h"
#include "own_address.h"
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
};

}  // namespace

std::unique_ptr<HostAddressSource> systemHostAddressSource() {
    return std::make_unique<SystemHostAddressSource>();
}

namespace {

// One check's result, gathered wherever the check runs: the address as messages carry it, or
// nothing when no address is known at all (the old one is then kept).
std::optional<std::string> gatherOwnAddress(HostAddressSource& source) {
    try {
        const auto name = source.hostName();
        if (!name) return std::nullopt;
        std::vector<Ipv4Bytes> answer;
        try {
            answer = source.lookup(*name);
        } catch (...) {
            // A name that cannot be resolved at all is a lookup without an answer.
        }
        const auto own = chooseOwnAddress(answer, source.upInterfaceAddresses());
        if (!own) return std::nullopt;
        return formatIpv4(*own);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

// What the watcher's thread shares with its owner. A lookup can block for many seconds
// (a name server that never answers); the owner does not wait for that when it stops, but
// leaves the thread to end by itself, holding only this block. The owner and its hand-over
// are reached through `link` alone, which the owner empties, under `linkMutex`, before it
// lets go.
struct TIdIPWatch::Shared {
    explicit Shared(std::shared_ptr<HostAddressSource> s, unsigned interval)
        : source(std::move(s)), watchInterval(interval) {}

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
};

namespace {

// The longest the watcher sleeps between two checks: an interval is slept in slices of at
// most this, with a check after each, so a changed address shows within half a second.
constexpr unsigned kSliceMs = 500;

void watch(const std::shared_ptr<TIdIPWatch::Shared>& shared, const std::stop_token& stop) {
    std::optional<std::string> handedOver;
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
        std::optional<std::string> address = gatherOwnAddress(*shared->source);
        {
            const std::lock_guard lock(shared->stateMutex);
            shared->inLookup = false;
        }
        // Only a changed address is worth waking the main thread for.
        if (!address || address == handedOver) continue;

        const std::lock_guard lock(shared->linkMutex);
        if (!shared->link) return;
        const TIdIPWatch::Shared::Link link = *shared->link;
        auto apply = [&] { *link.currentAddress = *address; };
        try {
            if (!link.handover->run(apply, stop)) return;
        } catch (...) {
            // Assigning a string is all there is; nothing is worth ending the watch for.
        }
        handedOver = std::move(address);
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
        m_thread.start([shared = m_shared](std::stop_token stop) { watch(shared, stop); });
    }

    void stop() {
        if (!m_thread.running()) return;
        m_thread.requestStop();
        {
            // The thread's hand-over ends with the stop; after this it reaches nothing of ours.
            const std::lock_guard lock(m_shared->linkMutex);
            m_shared->link.reset();
        }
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

    std::shared_ptr<Shared> m_shared;  // while the thread runs
    WorkerThread m_thread;             // last: it is stopped before anything it uses goes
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
    if (auto address = gatherOwnAddress(*m_impl->m_source))
        m_impl->m_currentAddress = std::move(*address);
}
