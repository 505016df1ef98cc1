#pragma once

#include <memory>
#include <string>

#include "handover.h"
#include "host_address_source.h"
#include "owner_thread.h"

// Watches the machine's own IPv4 address from a thread of its own. The name lookup and the
// interface scan run there, one check at a time, so a name server that never answers holds
// up nothing else; only a changed result is handed to the main thread, so CurrentAddress is
// only touched there. A check is due after every slice of the interval (every 500 ms); while
// the name is answered without a name server and the source can tell every change of what
// the answer rests on (HostAddressSource::changes), the checks that would find nothing
// changed are left out: the thread sleeps until a change is heard, and checks at the end of
// that slice. A lookup that has not answered within one check period is not waited for:
// meanwhile a second thread checks every period with the last answer (unless the hosts file
// has changed since it was given) or, without one, by the interface rule; once the lookup
// answers, its answer counts again.
//
// Main thread only (the one that serves the hand-over): a call from another thread fails
// with std::logic_error.
class TIdIPWatch {
  public:
    explicit TIdIPWatch(Handover& handover,
                        std::unique_ptr<HostAddressSource> source = systemHostAddressSource());
    // Tells the threads to end and joins them, at once, also on the thread that serves the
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

    // Dotted decimal, empty until the first good check.
    const std::string& CurrentAddress() const;

    // One whole check on the calling thread; public so tests can drive the rule directly.
    void CheckAddress();

    struct Shared;  // the watcher's threads' state

  private:
    class Impl;
    OwnerThread m_ownerThread{"TIdIPWatch is called on the main thread only"};
    std::unique_ptr<Impl> m_impl;
};
