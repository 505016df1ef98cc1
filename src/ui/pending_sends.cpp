#include "pending_sends.h"

#include <QCoreApplication>
#include <QEvent>
#include <utility>

#include "application.h"
#include "ipv4_literal.h"

namespace {

const QEvent::Type kDrainEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

}  // namespace

PendingSends::PendingSends(Handover& handover, HostResolver resolver, Send send)
    : m_resolver(std::make_shared<const HostResolver>(
          resolver ? std::move(resolver) : HostResolver(resolveHostWithSystem))),
      m_send(std::move(send)),
      m_lookups(handover) {}

PendingSends::~PendingSends() { m_ownerThread.requireOrAbort(); }

bool PendingSends::mustWait(const std::string& host) const {
    m_ownerThread.require();
    return !m_presses.empty() || !addressWithoutLookup(host);
}

void PendingSends::press(const std::string& host, std::int32_t port,
                         std::vector<std::uint8_t> bytes) {
    m_ownerThread.require();
    Press entry;
    entry.id = m_nextId++;
    entry.port = port;
    entry.bytes = std::move(bytes);
    // The endpoint's rule: only a name that needs the name service goes to the worker.
    entry.destination = addressWithoutLookup(host);
    const bool lookup = !entry.destination;
    const std::uint64_t id = entry.id;
    m_presses.push_back(std::move(entry));
    if (!lookup) {
        scheduleDrain();
        return;
    }
    // The job holds the resolver and the host; it reaches this object only through the
    // hand-over, which runs its answer here while this object is there.
    m_lookups.post([resolver = m_resolver, host, id, owner = this](LookupWorker::Context& context) {
        std::optional<Ipv4Bytes> destination;
        std::exception_ptr failure;
        try {
            const auto found = context.lookUp([&] { return (*resolver)(host); });
            if (!found) return;
            destination = *found;
        } catch (...) {
            failure = std::current_exception();
        }
        auto deliver = [&] { owner->answer(id, destination, failure); };
        try {
            context.handOver(deliver);
        } catch (...) {
            // Storing an answer is all there is; nothing is worth ending the lookups for.
        }
    });
}

void PendingSends::answer(std::uint64_t id, std::optional<Ipv4Bytes> destination,
                          std::exception_ptr failure) {
    for (Press& entry : m_presses) {
        if (entry.id != id) continue;
        entry.destination = destination;
        entry.failure = std::move(failure);
        break;
    }
    scheduleDrain();
}

// Posted rather than run here: an error box must not open inside a worker's call, and once
// the window is closing the event loop takes no more of these, so nothing more is sent.
void PendingSends::scheduleDrain() {
    QCoreApplication::postEvent(&m_receiver, new QEvent(kDrainEvent));
}

bool PendingSends::Receiver::event(QEvent* event) {
    if (event->type() != kDrainEvent) return QObject::event(event);
    m_owner.drain();
    return true;
}

void PendingSends::drain() {
    // An error box is open: the presses after its own wait until it is closed.
    if (m_draining) return;
    m_draining = true;
    std::exception_ptr failed;
    try {
        while (!m_presses.empty() && m_presses.front().answered()) {
            const Press entry = std::move(m_presses.front());
            m_presses.pop_front();
            try {
                if (entry.failure) std::rethrow_exception(entry.failure);
                m_send(*entry.destination, entry.port, entry.bytes);
            } catch (...) {
                failed = std::current_exception();
                break;
            }
        }
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        Application::routeException(failed);
        // The rest, if any, after the box and only while the event loop still runs.
        if (!m_presses.empty()) scheduleDrain();
    }
    m_draining = false;
}
