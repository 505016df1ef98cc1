#include "udp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stop_token>
#include <utility>
#include <vector>

#include "errno_map.h"
#include "exceptions.h"
#include "host_lookup.h"
#include "unique_fd.h"
#include "wake_event.h"
#include "worker_thread.h"

namespace {

constexpr std::size_t kBufferSize = 8192;
// What one read takes at most: enough that a flood costs one hand-over per batch rather than
// per datagram, small enough that the main thread's share stays short.
constexpr std::size_t kBatch = 64;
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

// Waits on the socket, takes everything already waiting (up to a batch) in one call and hands
// the batch to the main thread in one go; reads again only once that hand-over has returned,
// so nothing queues up beyond the socket's own buffer. Owns everything the handler is shown,
// so a datagram costs no allocation.
class Listener {
  public:
    // `delivering` counts, on the main thread, the handler calls in progress, so that the
    // endpoint knows when it is being switched off from inside its own handler.
    Listener(TIdUDPServer& owner, Handover& handover, const TUDPReadEvent& handler, int socket,
             int& delivering)
        : m_owner(owner),
          m_handover(handover),
          m_handler(handler),
          m_socket(socket),
          m_delivering(delivering),
          m_buffers(std::make_unique<std::uint8_t[]>(kBatch * kBufferSize)) {
        for (std::size_t i = 0; i < kBatch; ++i) {
            m_parts[i] = {m_buffers.get() + i * kBufferSize, kBufferSize};
            m_messages[i].msg_hdr.msg_iov = &m_parts[i];
            m_messages[i].msg_hdr.msg_iovlen = 1;
            m_messages[i].msg_hdr.msg_name = &m_senders[i];
        }
        // Without its wake descriptor the listener could not be stopped at once: the
        // listener is not started, as when the thread itself is refused.
        if (!m_wake.valid()) throw EThread(errnoText(errno));
        m_thread.start([this](std::stop_token stop) { run(stop); });
    }

    // Stops and joins the thread. A delivery waiting in the hand-over is withdrawn by the
    // stop, so this is safe on the thread that serves hand-overs too.
    ~Listener() = default;

    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // For a switch-off from inside the handler: the batch in progress delivers nothing more
    // and the thread ends as soon as its hand-over returns; joining it is left for later.
    void requestStop() noexcept { m_thread.requestStop(); }

  private:
    void run(const std::stop_token& stop) {
        const std::stop_callback wakeOnStop(stop, [this] { m_wake.signal(); });
        auto deliver = [this, &stop] { deliverBatch(stop); };

        while (!stop.stop_requested()) {
            const int count = receiveBatch();
            if (count < 0) {
                if (socketIsGone(errno)) return;
                // Nothing waiting, or an error that concerned one datagram at most.
                if (!waitReadable(stop)) return;
                continue;
            }
            m_count = static_cast<std::size_t>(count);
            try {
                if (!m_handover.run(deliver, stop)) return;
            } catch (...) {
                // Nothing in the batch is worth ending reception for.
            }
        }
    }

    // False when the thread is to end.
    bool waitReadable(const std::stop_token& stop) {
        std::array<pollfd, 2> waits{{{m_socket, POLLIN, 0}, {m_wake.fd(), POLLIN, 0}}};
        for (;;) {
            const int ready = ::poll(waits.data(), waits.size(), kNoTimeout);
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

    // The number of datagrams taken (at least one), or -1 with errno.
    int receiveBatch() {
        for (std::size_t i = 0; i < kBatch; ++i) {
            m_messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            m_messages[i].msg_hdr.msg_flags = 0;
            m_messages[i].msg_len = 0;
        }
        // Non-blocking: the wait is the poll's. MSG_TRUNC makes each length the datagram's
        // real one, so an over-long datagram is known as such.
        return ::recvmmsg(m_socket, m_messages.data(), kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    }

    // Runs on the main thread while the listener waits in the hand-over: the handler once
    // per datagram, in arrival order.
    void deliverBatch(const std::stop_token& stop) {
        ++m_delivering;
        for (std::size_t i = 0; i < m_count && !stop.stop_requested(); ++i) {
            const mmsghdr& message = m_messages[i];
            const std::size_t length = message.msg_len;
            // Empty and over-long datagrams are not delivered; reception goes on, so one
            // stray packet cannot silence the endpoint.
            if (length == 0 || length > kBufferSize || (message.msg_hdr.msg_flags & MSG_TRUNC))
                continue;
            if (!m_handler) continue;
            m_stream.reset(
                std::span<const std::uint8_t>(m_buffers.get() + i * kBufferSize, length));
            assignIpv4(m_binding.PeerIP, m_senders[i].sin_addr);
            m_binding.PeerPort = ntohs(m_senders[i].sin_port);
            try {
                m_handler(m_owner, m_stream, m_binding);
            } catch (...) {
                // A handler that fails on one datagram does not end reception for the rest.
            }
        }
        --m_delivering;
    }

    TIdUDPServer& m_owner;
    Handover& m_handover;
    const TUDPReadEvent& m_handler;
    const int m_socket;
    int& m_delivering;

    std::unique_ptr<std::uint8_t[]> m_buffers;
    std::array<iovec, kBatch> m_parts{};
    std::array<sockaddr_in, kBatch> m_senders{};
    std::array<mmsghdr, kBatch> m_messages{};
    std::size_t m_count = 0;  // written by the listener before each hand-over
    TIdBytesStream m_stream;
    TIdSocketHandle m_binding;

    WakeEvent m_wake;
    WorkerThread m_thread;  // last: it is stopped before anything it uses goes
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
        reapRetired();
        UniqueFd socket = openBoundSocket(m_defaultPort);
        auto listener =
            std::make_unique<Listener>(m_owner, m_handover, m_onRead, socket.get(), m_delivering);
        // On a throw the listener is stopped and joined before the socket closes.
        if (m_broadcastEnabled) setBroadcast(socket.get(), true);
        m_socket = std::move(socket);
        m_listener = std::move(listener);
    }

    void close() {
        if (m_delivering > 0 && m_listener) {
            // Switched off from inside the handler: the listener waits for this very call, so
            // it cannot be joined here. It delivers nothing more and ends once the call has
            // returned; it no longer touches the socket, which can close at once and so free
            // the port for switching on again.
            m_listener->requestStop();
            m_retired.push_back(std::move(m_listener));
        }
        m_listener.reset();
        m_socket.reset();
        reapRetired();
    }

    void reapRetired() {
        if (m_delivering == 0) m_retired.clear();
    }

    TIdUDPServer& m_owner;
    Handover& m_handover;
    std::uint16_t m_defaultPort = 0;
    bool m_broadcastEnabled = false;
    TUDPReadEvent m_onRead;
    HostResolver m_resolver = resolveHostWithSystem;
    bool m_loaded = false;
    bool m_activeWhenLoaded = false;

    int m_delivering = 0;  // main thread: handler calls in progress
    UniqueFd m_socket;
    std::unique_ptr<Listener> m_listener;              // after the socket: it goes first
    std::vector<std::unique_ptr<Listener>> m_retired;  // stopped from inside their handler
};

TIdUDPServer::TIdUDPServer(Handover& handover) : m_impl(std::make_unique<Impl>(*this, handover)) {}

TIdUDPServer::~TIdUDPServer() { m_impl->close(); }

void TIdUDPServer::SetDefaultPort(int port) {
    m_impl->m_defaultPort = static_cast<std::uint16_t>(port);
}

void TIdUDPServer::SetBroadcastEnabled(bool enabled) {
    if (m_impl->isOpen() && enabled != m_impl->m_broadcastEnabled)
        setBroadcast(m_impl->m_socket.get(), enabled);
    m_impl->m_broadcastEnabled = enabled;
}

void TIdUDPServer::SetOnUDPRead(TUDPReadEvent handler) { m_impl->m_onRead = std::move(handler); }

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

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&to.sin_addr, destination.data(), destination.size());
    const ssize_t sent = ::sendto(m_impl->m_socket.get(), bytes, static_cast<std::size_t>(count), 0,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent < 0) {
        if (errno == EMSGSIZE) throw EIdPackageSizeTooBig();
        throwSocketError(errno);
    }
    if (sent != count) throw EIdNotAllBytesSent();
}
