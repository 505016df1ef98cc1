#include "udp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "datagram_send.h"
#include "errno_map.h"
#include "exceptions.h"
#include "host_lookup.h"
#include "unique_fd.h"
#include "wake_event.h"
#include "worker_thread.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBufferSize = 8192;
// What one read takes at most: enough that a flood costs one hand-over per batch rather than
// per datagram, small enough that the main thread's share stays short.
constexpr std::size_t kBatch = 64;
// Batches read ahead while the main thread is busy logging or painting: a few milliseconds of
// a flood, which a stock receive buffer could not hold.
constexpr std::size_t kRing = 4;
// The listener's wait has no period: a stop ends it through the wake event, so idle the
// listener never wakes.
constexpr int kNoTimeout = -1;
// Bursts from many copies on a segment must not overflow the socket while the main thread
// is busy with the log.
constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;
constexpr int kHostNotFoundNoData = 11004;

// Errors after which the descriptor is no longer a usable socket. Everything else a read
// can report (a refused earlier send, memory pressure, a signal, a dropped datagram with
// a bad checksum) concerns one datagram at most, and the next one is read as usual.
bool socketIsGone(int error) {
    return error == EBADF || error == ENOTSOCK || error == EINVAL || error == EFAULT;
}

// Writes the dotted form into a string that keeps its storage from one datagram to the next.
void assignIpv4(std::string& out, const in_addr& address) {
    std::array<std::uint8_t, 4> bytes;
    std::memcpy(bytes.data(), &address, bytes.size());
    out.clear();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += '.';
        const unsigned value = bytes[i];
        if (value >= 100) out += static_cast<char>('0' + value / 100);
        if (value >= 10) out += static_cast<char>('0' + value / 10 % 10);
        out += static_cast<char>('0' + value % 10);
    }
}

// The system's description of an errno value. Not strerror: this runs on several threads.
std::string errnoText(int error) {
    if (const char* text = ::strerrordesc_np(error)) return text;
    return "Unknown error " + std::to_string(error);
}

[[noreturn]] void throwSocketError(int error) {
    throw EIdSocketError(winsockErrorFromErrno(error));
}

UniqueFd openBoundSocket(std::uint16_t port) {
    UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket) throw EIdCanNotCreateSocket();

    // Best effort: the force variant needs privilege, the plain one is capped by the system.
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBufferBytes,
                     sizeof kReceiveBufferBytes) != 0) {
        ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes,
                     sizeof kReceiveBufferBytes);
    }

    // No SO_REUSEADDR / SO_REUSEPORT: a second copy on the same port has to fail here.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        if (errno == EADDRINUSE) throw EIdCouldNotBindSocket();
        throwSocketError(errno);
    }
    return socket;
}

void setBroadcast(int socket, bool enabled) {
    const int value = enabled ? 1 : 0;
    if (::setsockopt(socket, SOL_SOCKET, SO_BROADCAST, &value, sizeof value) != 0)
        throwSocketError(errno);
}

// What one read takes: up to a batch of datagrams with their real lengths and senders.
struct Batch {
    Batch() : buffers(std::make_unique_for_overwrite<std::uint8_t[]>(kBatch * kBufferSize)) {
        for (std::size_t i = 0; i < kBatch; ++i) {
            parts[i] = {buffers.get() + i * kBufferSize, kBufferSize};
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = &senders[i];
        }
    }

    bool full() const { return count == kBatch; }

    // Adds what is waiting behind what the batch holds already. The number of datagrams
    // taken (at least one), or -1 with errno.
    int receiveMore(int socket) {
        for (std::size_t i = count; i < kBatch; ++i) {
            messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            messages[i].msg_hdr.msg_flags = 0;
            messages[i].msg_len = 0;
        }
        // Non-blocking: the wait is the poll's. MSG_TRUNC makes each length the datagram's
        // real one, so an over-long datagram is known as such.
        const int taken =
            ::recvmmsg(socket, messages.data() + count, static_cast<unsigned>(kBatch - count),
                       MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (taken > 0) count += static_cast<std::size_t>(taken);
        return taken;
    }

    std::unique_ptr<std::uint8_t[]> buffers;
    std::array<iovec, kBatch> parts{};
    std::array<sockaddr_in, kBatch> senders{};
    std::array<mmsghdr, kBatch> messages{};
    std::size_t count = 0;
};

// What the handler calls of one endpoint share, on the main thread only.
struct Delivery {
    TUDPReadEvent handler;
    // Set while a handler call is in progress: the handler in progress must not be destroyed
    // under its own feet, so the new one takes over as soon as it has returned.
    std::optional<TUDPReadEvent> next;
    int inside = 0;  // handler calls in progress

    void set(TUDPReadEvent replacement) {
        if (inside > 0)
            next = std::move(replacement);
        else
            handler = std::move(replacement);
    }

    void takeOver() {
        if (!next || inside > 1) return;
        handler = std::move(*next);
        next.reset();
    }
};

// Reception on two threads: the reader takes everything already waiting in the socket, a
// batch at a time, into a small ring; the deliverer hands each filled batch to the main
// thread in one go and waits until it is logged. So reading goes on while the main thread
// logs or paints, but never more than the ring ahead: nothing queues up without bound.
// Owns everything the handler is shown, so a datagram costs no allocation.
class Listener {
  public:
    Listener(TIdUDPServer& owner, Handover& handover, Delivery& delivery, int socket,
             std::chrono::microseconds batchWindow)
        : m_owner(owner),
          m_handover(handover),
          m_delivery(delivery),
          m_socket(socket),
          m_batchWindow(batchWindow),
          m_wake(validWakeEvent()) {
        m_deliverer.start([this](std::stop_token stop) { deliver(stop); });
        m_reader.start([this](std::stop_token stop) { read(stop); });
    }

    // Stops and joins both threads. A delivery waiting in the hand-over is withdrawn by the
    // stop, so this is safe on the thread that serves hand-overs too.
    ~Listener() {
        requestStop();
        m_reader.stop();
        m_deliverer.stop();
    }

    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Main thread: whether one of this listener's batches is being delivered right now.
    // Its deliverer waits for that very call, so it cannot be joined until it has returned.
    bool inCall() const noexcept { return m_inCall; }

    // For a switch-off from inside the handler: the batch in progress delivers nothing more.
    // The reader never waits for the main thread, so it is joined here, and the socket is
    // free to close; the deliverer ends as soon as the hand-over returns, and joining it is
    // left for later. Touches nothing of the endpoint's any more.
    void stopFromHandler() noexcept {
        requestStop();
        m_reader.stop();
    }

  private:
    void requestStop() noexcept {
        m_reader.requestStop();
        m_deliverer.requestStop();
    }

    // Without its wake descriptor the listener could not be stopped at once: the listener
    // is not started, as when the thread itself is refused. Checked before anything else
    // is built, when descriptors are short.
    static WakeEvent validWakeEvent() {
        WakeEvent wake;
        if (!wake.valid()) throw EThread(errnoText(errno));
        return wake;
    }

    void read(const std::stop_token& stop) {
        const std::stop_callback wakeOnStop(stop, [this] { m_wake.signal(); });
        // Long ago: the first datagram is passed on at once.
        Clock::time_point holdUntil{};
        while (!stop.stop_requested()) {
            {
                std::unique_lock lock(m_ringMutex);
                if (!m_ringChanged.wait(lock, stop, [this] { return m_filled < kRing; })) return;
            }
            // A free slot is the reader's alone until it is counted as filled.
            Batch& batch = m_ring[m_readSlot];
            batch.count = 0;
            for (;;) {
                if (batch.receiveMore(m_socket) < 0 && socketIsGone(errno)) return;
                if (batch.full()) break;
                const bool held = batch.count > 0;
                if (held && Clock::now() >= holdUntil) break;
                // Nothing is waiting now: a read short of a full batch took everything there
                // was, so reading again at once would only be told so, one call more for every
                // datagram of a trickle. Or the read failed for one datagram at most.
                if (!waitReadable(stop, held ? &holdUntil : nullptr)) return;
            }
            // After a full batch a flood is on: what follows goes on at once, so that the
            // main thread never waits while datagrams are read.
            holdUntil = batch.full() ? Clock::time_point{} : Clock::now() + m_batchWindow;
            {
                const std::lock_guard lock(m_ringMutex);
                m_readSlot = (m_readSlot + 1) % kRing;
                ++m_filled;
            }
            m_ringChanged.notify_all();
        }
    }

    void deliver(const std::stop_token& stop) {
        auto call = [this, &stop] { deliverBatch(stop); };
        while (!stop.stop_requested()) {
            {
                std::unique_lock lock(m_ringMutex);
                if (!m_ringChanged.wait(lock, stop, [this] { return m_filled > 0; })) return;
            }
            // A filled slot is the deliverer's (and, during the call, the main thread's)
            // until it is counted as free again.
            m_current = &m_ring[m_deliverSlot];
            try {
                if (!m_handover.run(call, stop)) return;
            } catch (...) {
                // Nothing in the batch is worth ending reception for.
            }
            {
                const std::lock_guard lock(m_ringMutex);
                m_deliverSlot = (m_deliverSlot + 1) % kRing;
                --m_filled;
            }
            m_ringChanged.notify_all();
        }
    }

    // False when the thread is to end. With a deadline, true at the latest when it has come.
    bool waitReadable(const std::stop_token& stop, const Clock::time_point* deadline) {
        std::array<pollfd, 2> waits{{{m_socket, POLLIN, 0}, {m_wake.fd(), POLLIN, 0}}};
        for (;;) {
            int timeout = kNoTimeout;
            if (deadline) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
                timeout =
                    static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
            }
            const int ready = ::poll(waits.data(), waits.size(), timeout);
            if (stop.stop_requested()) return false;
            if (ready < 0) {
                if (errno == EINTR || errno == ENOMEM || errno == EAGAIN) continue;
                return false;
            }
            if (ready == 0) return true;
            if (waits[0].revents & POLLNVAL) return false;
            if (waits[0].revents & (POLLIN | POLLERR | POLLHUP)) return true;
        }
    }

    // Runs on the main thread while the deliverer waits in the hand-over: the handler once
    // per datagram, in arrival order.
    void deliverBatch(const std::stop_token& stop) {
        const Batch& batch = *m_current;
        ++m_delivery.inside;
        m_inCall = true;
        for (std::size_t i = 0; i < batch.count && !stop.stop_requested(); ++i) {
            const mmsghdr& message = batch.messages[i];
            const std::size_t length = message.msg_len;
            // Empty and over-long datagrams are not delivered; reception goes on, so one
            // stray packet cannot silence the endpoint.
            if (length == 0 || length > kBufferSize || (message.msg_hdr.msg_flags & MSG_TRUNC))
                continue;
            if (!m_delivery.handler) continue;
            m_stream.reset(
                std::span<const std::uint8_t>(batch.buffers.get() + i * kBufferSize, length));
            assignIpv4(m_binding.PeerIP, batch.senders[i].sin_addr);
            m_binding.PeerPort = ntohs(batch.senders[i].sin_port);
            try {
                m_delivery.handler(m_owner, m_stream, m_binding);
            } catch (...) {
                // A handler that fails on one datagram does not end reception for the rest.
            }
            // A handler that replaced itself has returned: the next datagram is the new one's.
            m_delivery.takeOver();
        }
        m_inCall = false;
        --m_delivery.inside;
        m_delivery.takeOver();
    }

    TIdUDPServer& m_owner;
    Handover& m_handover;
    Delivery& m_delivery;
    const int m_socket;
    const std::chrono::microseconds m_batchWindow;
    WakeEvent m_wake;  // first of what is built: see validWakeEvent

    std::array<Batch, kRing> m_ring;
    std::mutex m_ringMutex;
    std::condition_variable_any m_ringChanged;
    std::size_t m_filled = 0;  // under m_ringMutex, as are the two slot numbers' changes
    std::size_t m_readSlot = 0;
    std::size_t m_deliverSlot = 0;
    const Batch* m_current = nullptr;  // the deliverer's, shown to the main thread's call
    TIdBytesStream m_stream;
    TIdSocketHandle m_binding;
    bool m_inCall = false;  // main thread

    WorkerThread m_deliverer;
    WorkerThread m_reader;  // last: both are stopped before anything they use goes
};

}  // namespace

void TIdBytesStream::ReadBuffer(void* buffer, std::size_t count) {
    if (count > m_data.size() - m_position) throw Exception("Stream read error");
    if (count == 0) return;
    std::memcpy(buffer, m_data.data() + m_position, count);
    m_position += count;
}

Ipv4Bytes resolveHostWithSystem(const std::string& host) {
    std::vector<Ipv4Bytes> addresses;
    int errnoAfter = 0;
    const int result = lookupIpv4(host, addresses, errnoAfter);
    if (result != 0) throw EIdSocketError(winsockErrorFromLookup(result, errnoAfter));
    if (addresses.empty()) throw EIdSocketError(kHostNotFoundNoData);
    return addresses.front();
}

class TIdUDPServer::Impl {
  public:
    Impl(TIdUDPServer& owner, Handover& handover) : m_owner(owner), m_handover(handover) {}

    bool isOpen() const { return m_socket.valid(); }

    void open() {
        if (isOpen()) return;
        UniqueFd socket = openBoundSocket(m_defaultPort);
        auto listener = std::make_unique<Listener>(m_owner, m_handover, m_delivery, socket.get(),
                                                   m_batchWindow);
        // On a throw the listener is stopped and joined before the socket closes.
        if (m_broadcastEnabled) setBroadcast(socket.get(), true);
        m_socket = std::move(socket);
        m_listener = std::move(listener);
    }

    void close() {
        if (m_listener && m_listener->inCall()) {
            // Switched off from inside the handler: the deliverer waits for this very call, so
            // it cannot be joined here. It delivers nothing more and ends once the call has
            // returned, and the main thread's loop ends it then; the reader is gone already,
            // so the socket can close at once and free the port for switching on again.
            m_listener->stopFromHandler();
            m_handover.afterCall([retired = std::shared_ptr<Listener>(std::move(m_listener))] {});
        }
        m_listener.reset();
        m_socket.reset();
    }

    TIdUDPServer& m_owner;
    Handover& m_handover;
    std::uint16_t m_defaultPort = 0;
    bool m_broadcastEnabled = false;
    std::chrono::microseconds m_batchWindow{0};
    Delivery m_delivery;
    HostResolver m_resolver = resolveHostWithSystem;
    bool m_loaded = false;
    bool m_activeWhenLoaded = false;

    UniqueFd m_socket;
    std::unique_ptr<Listener> m_listener;  // after the socket: it goes first
};

TIdUDPServer::TIdUDPServer(Handover& handover) : m_impl(std::make_unique<Impl>(*this, handover)) {}

TIdUDPServer::~TIdUDPServer() {
    m_impl->close();
    if (m_impl->m_delivery.inside == 0) return;
    // Destroyed from inside its own handler: the call in progress still holds the handler
    // and the delivery state, so they go once it has returned, as a deferred delete does.
    // Switched off already: nothing more is delivered, and the port is free.
    Handover& handover = m_impl->m_handover;
    handover.afterCall([impl = std::shared_ptr<Impl>(std::move(m_impl))] {});
}

void TIdUDPServer::SetDefaultPort(int port) {
    m_impl->m_defaultPort = static_cast<std::uint16_t>(port);
}

void TIdUDPServer::SetBroadcastEnabled(bool enabled) {
    if (m_impl->isOpen() && enabled != m_impl->m_broadcastEnabled)
        setBroadcast(m_impl->m_socket.get(), enabled);
    m_impl->m_broadcastEnabled = enabled;
}

void TIdUDPServer::SetBatchWindow(std::chrono::microseconds window) {
    m_impl->m_batchWindow = std::max(window, std::chrono::microseconds(0));
}

void TIdUDPServer::SetOnUDPRead(TUDPReadEvent handler) {
    m_impl->m_delivery.set(std::move(handler));
}

void TIdUDPServer::SetResolver(HostResolver resolver) {
    m_impl->m_resolver = resolver ? std::move(resolver) : HostResolver(resolveHostWithSystem);
}

void TIdUDPServer::SetActive(bool active) {
    if (!m_impl->m_loaded) {
        m_impl->m_activeWhenLoaded = active;
        return;
    }
    if (active)
        m_impl->open();
    else
        m_impl->close();
}

bool TIdUDPServer::Active() const {
    return m_impl->isOpen() || (!m_impl->m_loaded && m_impl->m_activeWhenLoaded);
}

void TIdUDPServer::Loaded() {
    if (m_impl->m_loaded) return;
    m_impl->m_loaded = true;
    if (m_impl->m_activeWhenLoaded) m_impl->open();
}

Ipv4Bytes TIdUDPServer::ResolveHost(const std::string& host) const {
    if (isLocalhostText(host)) return Ipv4Bytes{127, 0, 0, 1};
    if (const auto literal = parseIpv4Literal(host)) return *literal;
    return m_impl->m_resolver(host);
}

std::uint16_t TIdUDPServer::BoundPort() const {
    if (!m_impl->isOpen()) return 0;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(m_impl->m_socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return 0;
    return ntohs(local.sin_port);
}

void TIdUDPServer::SendDatagram(const std::string& host, std::int32_t port,
                                const std::uint8_t* bytes, std::int32_t count) {
    // A switched-off endpoint is opened exactly as switching it on would.
    m_impl->open();
    const Ipv4Bytes destination = ResolveHost(host);
    if (count < 0) throwSocketError(EINVAL);
    sendOneDatagram(m_impl->m_socket.get(), destination, static_cast<std::uint16_t>(port), bytes,
                    static_cast<std::size_t>(count));
}
