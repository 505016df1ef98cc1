#pragma once

#include <QObject>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "handover.h"
#include "lookup_worker.h"
#include "owner_thread.h"
#include "udp_server.h"

// The presses of the send button that wait for a name lookup, and those pressed after them.
// A host given by name is looked up on a worker thread, one at a time in press order, so a
// name server that is slow or never answers holds no window; each press's outcome (its one
// datagram, or its error box) comes on the main thread once its answer is in and every earlier
// press has had its own. A press to an IPv4 literal or "localhost" with nothing waiting
// before it needs none of this and goes at once. Main thread only (the one that serves the
// hand-over): a call from another thread fails with std::logic_error.
class PendingSends {
  public:
    using Send = std::function<void(const Ipv4Bytes& destination, std::int32_t port,
                                    const std::vector<std::uint8_t>& bytes)>;

    // `resolver` runs on the worker; `send` on the main thread, and what it throws is shown
    // in the error box.
    PendingSends(Handover& handover, HostResolver resolver, Send send);
    // Nothing queued is sent any more. A lookup in progress is not waited for (see
    // LookupWorker).
    ~PendingSends();
    PendingSends(const PendingSends&) = delete;
    PendingSends& operator=(const PendingSends&) = delete;

    // Whether a press to `host` now would have to wait: its host needs the name service, or
    // an earlier press still waits.
    bool mustWait(const std::string& host) const;
    void press(const std::string& host, std::int32_t port, std::vector<std::uint8_t> bytes);

  private:
    struct Press {
        std::uint64_t id = 0;
        std::int32_t port = 0;
        std::vector<std::uint8_t> bytes;
        std::optional<Ipv4Bytes> destination;
        std::exception_ptr failure;
        bool answered() const { return destination || failure; }
    };

    // The worker's answer for one press, run on the main thread through the hand-over.
    void answer(std::uint64_t id, std::optional<Ipv4Bytes> destination, std::exception_ptr failure);
    void scheduleDrain();
    void drain();

    OwnerThread m_ownerThread{"PendingSends is called on the main thread only"};
    const std::shared_ptr<const HostResolver> m_resolver;
    const Send m_send;
    std::deque<Press> m_presses;
    std::uint64_t m_nextId = 1;
    bool m_draining = false;
    // Posted drains go to it, and go with it.
    class Receiver : public QObject {
      public:
        explicit Receiver(PendingSends& owner) : m_owner(owner) {}

      protected:
        bool event(QEvent* event) override;

      private:
        PendingSends& m_owner;
    };
    Receiver m_receiver{*this};
    LookupWorker m_lookups;  // last: it is stopped before anything it uses goes
};
