#include "ip_watch.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>

#include "host_lookup.h"
#include "own_address.h"
#include "worker_thread.h"

namespace {

constexpr unsigned kSliceMs = 500;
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
        std::vector<Ipv4Bytes> addresses;
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) return addresses;
        for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
            if (!(entry->ifa_flags & IFF_UP)) continue;
            sockaddr_in address;
            std::memcpy(&address, entry->ifa_addr, sizeof address);
            Ipv4Bytes bytes;
            std::memcpy(bytes.data(), &address.sin_addr, bytes.size());
            addresses.push_back(bytes);
        }
        ::freeifaddrs(list);
        return addresses;
    }
};

}  // namespace

std::unique_ptr<HostAddressSource> systemHostAddressSource() {
    return std::make_unique<SystemHostAddressSource>();
}

class TIdIPWatch::Impl {
  public:
    Impl(TIdIPWatch& owner, Handover& handover, std::unique_ptr<HostAddressSource> source)
        : m_owner(owner), m_handover(handover), m_source(std::move(source)) {}

    ~Impl() { stop(); }

    void start() {
        if (m_thread.running()) return;
        m_stopping = false;
        m_thread.start([this](std::stop_token stop) { run(stop); });
    }

    void stop() {
        {
            // Waits for a check in progress; none starts after this.
            const std::lock_guard gate(m_gate);
            m_stopping = true;
        }
        m_thread.stop();
    }

    void run(const std::stop_token& stop) {
        auto check = [this] {
            const std::lock_guard gate(m_gate);
            if (!m_stopping) m_owner.CheckAddress();
        };
        unsigned remaining = 0;
        while (!stop.stop_requested()) {
            if (remaining == 0) remaining = std::max(1u, m_watchInterval.load());
            const unsigned slice = std::min(kSliceMs, remaining);
            {
                std::unique_lock lock(m_sleepMutex);
                m_sleep.wait_for(lock, stop, std::chrono::milliseconds(slice),
                                 [] { return false; });
            }
            remaining -= slice;
            if (stop.stop_requested()) return;
            try {
                if (!m_handover.run(check)) return;
            } catch (...) {
                // The check swallows its own failures; nothing else is worth ending the watch.
            }
        }
    }

    TIdIPWatch& m_owner;
    Handover& m_handover;
    std::unique_ptr<HostAddressSource> m_source;
    std::string m_currentAddress;
    bool m_historyEnabled = true;
    std::string m_historyFilename = "iphist.dat";
    std::atomic<unsigned> m_watchInterval{1000};

    std::mutex m_gate;
    bool m_stopping = false;
    std::mutex m_sleepMutex;
    std::condition_variable_any m_sleep;
    WorkerThread m_thread;  // last: it is stopped before anything it uses goes
};

TIdIPWatch::TIdIPWatch(Handover& handover, std::unique_ptr<HostAddressSource> source)
    : m_impl(std::make_unique<Impl>(*this, handover, std::move(source))) {}

TIdIPWatch::~TIdIPWatch() { m_impl->stop(); }

void TIdIPWatch::SetActive(bool active) {
    if (active)
        m_impl->start();
    else
        m_impl->stop();
}

bool TIdIPWatch::Active() const { return m_impl->m_thread.running(); }

// The history file is never read or written, whatever these say: the tool keeps no state.
void TIdIPWatch::SetHistoryEnabled(bool enabled) { m_impl->m_historyEnabled = enabled; }
void TIdIPWatch::SetHistoryFilename(std::string name) {
    m_impl->m_historyFilename = std::move(name);
}

void TIdIPWatch::SetWatchInterval(unsigned milliseconds) { m_impl->m_watchInterval = milliseconds; }

const std::string& TIdIPWatch::CurrentAddress() const { return m_impl->m_currentAddress; }

void TIdIPWatch::CheckAddress() {
    if (!m_impl->m_source) return;
    try {
        HostAddressSource& source = *m_impl->m_source;
        const auto name = source.hostName();
        if (!name) return;
        const auto answer = source.lookup(*name);
        if (answer.empty()) return;
        const auto own = chooseOwnAddress(answer, source.upInterfaceAddresses());
        if (own) m_impl->m_currentAddress = formatIpv4(*own);
    } catch (...) {
        // A failed check is silent and keeps the address we had.
    }
}
