#include "udp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "datagram_send.h"
#include "errno_map.h"
#include "exceptions.h"
#include "host_lookup.h"
#include "udp_listener.h"
#include "unique_fd.h"

namespace {

// Bursts from many copies on a segment must not overflow the socket while the main thread
// is busy with the log.
constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;
constexpr int kHostNotFoundNoData = 11004;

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
        auto listener = std::make_unique<UdpListener>(m_owner, m_handover, m_delivery, socket.get(),
                                                      m_batchWindow);
        // On a throw the listener is stopped and joined before the socket closes.
        if (m_broadcastEnabled) setBroadcast(socket.get(), true);
        m_socket = std::move(socket);
        m_listener = std::move(listener);
    }

    void close() {
        if (m_listener && m_listener->inCall()) {
            // Switched off from inside the handler: the hand-over still holds this very call,
            // so the listener goes once it has returned, from the main thread's loop. It
            // delivers nothing more, and its reader is gone already, so the socket can close
            // at once and free the port for switching on again.
            m_listener->stopFromHandler();
            m_handover.afterCall(
                [retired = std::shared_ptr<UdpListener>(std::move(m_listener))] {});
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
    std::unique_ptr<UdpListener> m_listener;  // after the socket: it goes first
};

TIdUDPServer::TIdUDPServer(Handover& handover) : m_impl(std::make_unique<Impl>(*this, handover)) {}

TIdUDPServer::~TIdUDPServer() {
    m_ownerThread.requireOrAbort();
    m_impl->close();
    if (m_impl->m_delivery.inside == 0) return;
    // Destroyed from inside its own handler: the call in progress still holds the handler
    // and the delivery state, so they go once it has returned, as a deferred delete does.
    // Switched off already: nothing more is delivered, and the port is free.
    Handover& handover = m_impl->m_handover;
    handover.afterCall([impl = std::shared_ptr<Impl>(std::move(m_impl))] {});
}

void TIdUDPServer::SetDefaultPort(int port) {
    m_ownerThread.require();
    m_impl->m_defaultPort = static_cast<std::uint16_t>(port);
}

void TIdUDPServer::SetBroadcastEnabled(bool enabled) {
    m_ownerThread.require();
    if (m_impl->isOpen() && enabled != m_impl->m_broadcastEnabled)
        setBroadcast(m_impl->m_socket.get(), enabled);
    m_impl->m_broadcastEnabled = enabled;
}

void TIdUDPServer::SetBatchWindow(std::chrono::microseconds window) {
    m_ownerThread.require();
    m_impl->m_batchWindow = std::max(window, std::chrono::microseconds(0));
}

void TIdUDPServer::SetOnUDPRead(TUDPReadEvent handler) {
    m_ownerThread.require();
    m_impl->m_delivery.set(std::move(handler));
}

void TIdUDPServer::SetResolver(HostResolver resolver) {
    m_ownerThread.require();
    m_impl->m_resolver = resolver ? std::move(resolver) : HostResolver(resolveHostWithSystem);
}

void TIdUDPServer::SetActive(bool active) {
    m_ownerThread.require();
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
    m_ownerThread.require();
    return m_impl->isOpen() || (!m_impl->m_loaded && m_impl->m_activeWhenLoaded);
}

void TIdUDPServer::Loaded() {
    m_ownerThread.require();
    if (m_impl->m_loaded) return;
    m_impl->m_loaded = true;
    if (m_impl->m_activeWhenLoaded) m_impl->open();
}

Ipv4Bytes TIdUDPServer::ResolveHost(const std::string& host) const {
    m_ownerThread.require();
    if (const auto address = addressWithoutLookup(host)) return *address;
    return m_impl->m_resolver(host);
}

std::uint16_t TIdUDPServer::BoundPort() const {
    m_ownerThread.require();
    if (!m_impl->isOpen()) return 0;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(m_impl->m_socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return 0;
    return ntohs(local.sin_port);
}

void TIdUDPServer::SendDatagram(const std::string& host, std::int32_t port,
                                const std::uint8_t* bytes, std::int32_t count) {
    m_ownerThread.require();
    // A switched-off endpoint is opened exactly as switching it on would.
    m_impl->open();
    const Ipv4Bytes destination = ResolveHost(host);
    if (count < 0) throwSocketError(EINVAL);
    sendOneDatagram(m_impl->m_socket.get(), destination, static_cast<std::uint16_t>(port), bytes,
                    static_cast<std::size_t>(count));
}
