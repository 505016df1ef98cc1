#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "handover.h"
#include "ipv4_literal.h"

// Where the watcher learns the machine's addresses; replaceable so tests need no real
// name server or interfaces. Called on the watcher's threads, several at once (the stand-in's
// while a lookup hangs, and after a switch-off during a lookup that does not return).
class HostAddressSource {
  public:
    virtual ~HostAddressSource() = default;
    virtual std::optional<std::string> hostName() = 0;                       // gethostname
    virtual std::vector<Ipv4Bytes> lookup(const std::string& hostName) = 0;  // IPv4, in order
    // getifaddrs: the interfaces that are up, those with a carrier first.
    virtual std::vector<Ipv4Bytes> upInterfaceAddresses() = 0;
    // Changes whenever the hosts file does (its size, times, identity): an answer from before
    // a change may hold an entry that is gone. Empty by default: a source without one.
    virtual std::string hostsFileVersion() { return {}; }
};
std::unique_ptr<HostAddressSource> systemHostAddressSource();

// Watches the machine's own IPv4 address from a thread of its own. The name lookup and the
// interface scan run there, one check at a time, so a name server that never answers holds
// up nothing else; only a changed result is handed to the main thread, so CurrentAddress is
// only touched there. A lookup that has not answered within one check period is not waited
// for: meanwhile a second thread checks every period with the last answer (unless the hosts
// file has changed since it was given) or, without one, by the interface rule; once the
// lookup answers, its answer counts again.
class TIdIPWatch {
  public:
    explicit TIdIPWatch(Handover& handover,
                        std::unique_ptr<HostAddressSource> source = systemHostAddressSource());
    // Tells the thread to end and joins it, at once, also on the thread that serves the
    // hand-over. A thread blocked in a lookup is not waited for: it ends by itself later and
    // touches nothing of this object's.
    ~TIdIPWatch();
    TIdIPWatch(const TIdIPWatch&) = delete;
    TIdIPWatch& operator=(const TIdIPWatch&) = delete;

    void SetActive(bool active);  // takes effect at once, also while the window is built
    bool Active() const;
    // The window's stored settings. No history file is ever read or written, and nothing
    // reads an address history, so these keep nothing.
    void SetHistoryEnabled(bool enabled);
    void SetHistoryFilename(const std::string& name);
    // Sleeps the interval in slices of at most 500 ms and checks after each slice: with the
    // default 1000 ms, a check every 500 ms. A new interval starts over at once.
    void SetWatchInterval(unsigned milliseconds);

    // Dotted decimal, empty until the first good check. Main thread only.
    const std::string& CurrentAddress() const;

    // One whole check on the calling thread (main thread only); public so tests can drive
    // the rule directly.
    void CheckAddress();

    struct Shared;  // the watcher thread's state

  private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};
