#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "handover.h"
#include "ipv4_literal.h"

// Where the watcher learns the machine's addresses; replaceable so tests need no real
// name server or interfaces.
class HostAddressSource {
  public:
    virtual ~HostAddressSource() = default;
    virtual std::optional<std::string> hostName() = 0;                       // gethostname
    virtual std::vector<Ipv4Bytes> lookup(const std::string& hostName) = 0;  // IPv4, in order
    virtual std::vector<Ipv4Bytes> upInterfaceAddresses() = 0;               // getifaddrs
};
std::unique_ptr<HostAddressSource> systemHostAddressSource();

// Watches the machine's own IPv4 address from a thread of its own; every check runs on the
// main thread through the hand-over, so CurrentAddress is only touched there.
class TIdIPWatch {
  public:
    explicit TIdIPWatch(Handover& handover,
                        std::unique_ptr<HostAddressSource> source = systemHostAddressSource());
    // Tells the thread to end and joins it at once. The thread may be waiting in the
    // hand-over, so on the thread that runs hand-overs cancel it first.
    ~TIdIPWatch();
    TIdIPWatch(const TIdIPWatch&) = delete;
    TIdIPWatch& operator=(const TIdIPWatch&) = delete;

    void SetActive(bool active);  // takes effect at once, also while the window is built
    bool Active() const;
    void SetHistoryEnabled(bool enabled);  // history is never written; kept for the record
    void SetHistoryFilename(std::string name);
    void SetWatchInterval(unsigned milliseconds);

    // Dotted decimal, empty until the first good check. Main thread only.
    const std::string& CurrentAddress() const;

    // One check as the thread hands it over; public so tests can drive it directly.
    void CheckAddress();

  private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};
