#include "pending_sends.h"

#include <QCoreApplication>
#include <QEvent>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "application.h"
#include "ipv4_literal.h"

// What the worker shares with its owner. The owner and its hand-over are reached through
// `link` alone, which the owner empties, under `linkMutex`, before it lets go; a lookup that
// never returns then holds nothing but this block.
struct PendingSends::Shared {
    explicit Shared(HostResolver r) : resolver(std::move(r)) {}

    struct Job {
        std::uint64_t id;
        std::string host;
    };

    const HostResolver resolver;

    std::mutex mutex;
    std::condition_variable_any changed;
    std::deque<Job> jobs;
    bool inLookup = false;

    std::mutex linkMutex;
    std::optional<std::pair<Handover*, PendingSends*>> link;
};

namespace {

const QEvent::Type kDrainEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

void lookUp(const std::shared_ptr<PendingSends::Shared>& shared, const std::stop_token& stop) {
    for (;;) {
        PendingSends::Shared::Job job;
        {
            std::unique_lock lock(shared->mutex);
            if (!shared->changed.wait(lock, stop, [&] { return !shared->jobs.empty(); })) return;
            job = std::move(shared->jobs.front());
            shared->jobs.pop_front();
            shared->inLookup = true;
        }
        std::optional<Ipv4Bytes> destination;
        std::exception_ptr failure;
        try {
            destination = shared->resolver(job.host);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            const std::lock_guard lock(shared->mutex);
            shared->inLookup = false;
        }
        const std::lock_guard lock(shared->linkMutex);
        if (!shared->link) return;
        Handover* const handover = shared->link->first;
        PendingSends* const owner = shared->link->second;
        auto deliver = [&] { owner->answer(job.id, destination, failure); };
        try {
            if (!handover->run(deliver, stop)) return;
        } catch (...) {
            // Storing an answer is all there is; nothing is worth ending the lookups for.
        }
    }
}

}  // namespace

PendingSends::PendingSends(Handover& handover, HostResolver resolver, Send send)
    : m_handover(handover),
      m_send(std::move(send)),
      m_shared(std::make_shared<Shared>(resolver ? std::move(resolver)
                                                 : HostResolver(resolveHostWithSystem))) {
    m_shared->link = std::make_pair(&m_handover, this);
}

PendingSends::~PendingSends() {
    m_worker.requestStop();
    {
        const std::lock_guard lock(m_shared->linkMutex);
        m_shared->link.reset();
    }
    bool blocked = false;
    {
        const std::lock_guard lock(m_shared->mutex);
        blocked = m_shared->inLookup;
    }
    if (blocked)
        m_worker.leave();
    else
        m_worker.stop();
}

bool PendingSends::mustWait(const std::string& host) const {
    return !m_presses.empty() || !addressWithoutLookup(host);
}

void PendingSends::press(const std::string& host, std::int32_t port,
                         std::vector<std::uint8_t> bytes) {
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
    if (!m_worker.running())
        m_worker.start([shared = m_shared](std::stop_token stop) { lookUp(shared, stop); });
    {
        const std::lock_guard lock(m_shared->mutex);
        m_shared->jobs.push_back({id, host});
    }
    m_shared->changed.notify_one();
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
