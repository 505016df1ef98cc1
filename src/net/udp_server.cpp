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
// What one read takes at most.
constexpr std::size_t kBatch = 64;
// What the reader may have read ahead of the main thread, twice over (one lot being
// delivered, one filling): some 25 ms of a flood of small datagrams at 600 k/s, so that a
// repaint or a busy moment of the main thread costs nothing, yet bounded.
constexpr std::size_t kAheadDatagrams = 16384;
constexpr std::size_t kAheadBytes = std::size_t{4} * 1024 * 1024;
// The most one hand-over call delivers before the main thread sees its event loop again:
// input and repaints never wait longer than a few of these.
constexpr auto kCallBudget = std::chrono::milliseconds(2);
// What a small datagram may weigh in the socket's buffer, on the heavy side (a network
// card's page per frame): how many of them a buffer surely holds.
constexpr int kAssumedDatagramWeight = 4096;
// Datagrams closer together than this are read as they come, never slept through: that is
// where the wake-ups saved are few next to the datagrams, and a reader that gives its CPU
// away every moment gets it back late on a busy machine, with the socket's buffer full.
constexpr auto kClosestSleptSpacing = std::chrono::microseconds(100);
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

    // What is waiting, up to a batch. The number of datagrams taken (at least one), or -1
    // with errno.
    int receive(int socket) {
        for (auto& message : messages) {
            message.msg_hdr.msg_namelen = sizeof(sockaddr_in);
            message.msg_hdr.msg_flags = 0;
            message.msg_len = 0;
        }
        // Non-blocking: the wait is the poll's. MSG_TRUNC makes each length the datagram's
        // real one, so an over-long datagram is known as such.
        return ::recvmmsg(socket, messages.data(), kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    }

    std::unique_ptr<std::uint8_t[]> buffers;
    std::array<iovec, kBatch> parts{};
    std::array<sockaddr_in, kBatch> senders{};
    std::array<mmsghdr, kBatch> messages{};
};

// Datagrams read and not yet delivered, packed tight: a small datagram takes its own length
// here, not a whole read buffer, so that a flood of them can be read far ahead cheaply.
struct Parcel {
    struct Entry {
        std::uint32_t offset;
        std::uint32_t length;
        sockaddr_in sender;
    };

    std::size_t size() const { return entries.size(); }
    bool full() const { return entries.size() >= kAheadDatagrams || bytes.size() >= kAheadBytes; }
    void clear() {
        entries.clear();
        bytes.clear();
    }

    // Empty and over-long datagrams are left out: reception goes on, so one stray packet
    // cannot silence the endpoint.
    void append(const Batch& batch, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const mmsghdr& message = batch.messages[i];
            const std::size_t length = message.msg_len;
            if (length == 0 || length > kBufferSize || (message.msg_hdr.msg_flags & MSG_TRUNC))
                continue;
            const std::uint8_t* data = batch.buffers.get() + i * kBufferSize;
            entries.push_back({static_cast<std::uint32_t>(bytes.size()),
                               static_cast<std::uint32_t>(length), batch.senders[i]});
            bytes.insert(bytes.end(), data, data + length);
        }
    }

    std::vector<Entry> entries;
    std::vector<std::uint8_t> bytes;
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

// Reception on two threads. The reader takes everything waiting in the socket, a batch at a
// time, and packs it into the lot that fills; the deliverer takes that whole lot in one swap
// and hands it to the main thread, a few milliseconds' worth per call, while the reader
// fills the other. So reading goes on while the main thread logs or paints, and neither
// waits for the other but when the main thread is a whole lot behind: nothing queues up
// without bound. A datagram costs no allocation once the lots have grown.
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

    // Main thread: whether a delivery of this listener's is running right now. Its
    // deliverer waits for that very call, so it cannot be joined until it has returned.
    bool inCall() const noexcept { return m_inCall; }

    // For a switch-off from inside the handler: the delivery in progress delivers nothing
    // more. The reader never waits for the main thread, so it is joined here, and the socket
    // is free to close; the deliverer ends as soon as the hand-over returns, and joining it
    // is left for later. Touches nothing of the endpoint's any more.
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
        Clock::time_point lastRead = Clock::now();
        // The closest spacing of datagrams seen in this window and in the one before: one
        // gap in a flood (a sender that was not scheduled for a moment, and catches up
        // after) must not make it look like a trickle.
        Clock::duration closest = Clock::duration::zero();
        Clock::duration closestBefore = Clock::duration::zero();
        bool held = false;  // read, and not yet let go to the deliverer
        while (!stop.stop_requested()) {
            const int taken = m_batch.receive(m_socket);
            if (taken < 0 && socketIsGone(errno)) return;
            const auto now = Clock::now();
            const bool full = taken == static_cast<int>(kBatch);
            if (taken > 0) {
                // A read after a quiet spell says nothing about the pace: taken as fast.
                const auto spacing = now - lastRead < 2 * m_batchWindow ? (now - lastRead) / taken
                                                                        : Clock::duration::zero();
                closest = std::min(closest, spacing);
                lastRead = now;
                if (!store(stop, static_cast<std::size_t>(taken))) return;
                held = true;
            }
            bool letGoNow = false;
            if (held && (full || now >= holdUntil)) {
                letGoNow = true;
                letGo();
                held = false;
                closestBefore = closest;
                closest = Clock::duration::max();
                // After a full read a flood is on: what follows goes on at once, so that the
                // main thread never waits while datagrams are read.
                holdUntil = full ? Clock::time_point{} : now + m_batchWindow;
            }
            // More is likely waiting behind a full read.
            if (full) continue;
            // Within the window, a trickle is not woken for datagram by datagram: the reader
            // sleeps as long as the socket's buffer surely holds what comes at the pace seen,
            // up to the window's end, and then takes it all in one read. So too right after a
            // trickle's lot has gone: what comes in the new window waits for its end anyway.
            const auto spacing = std::min(closest, closestBefore);
            const bool slow = spacing >= kClosestSleptSpacing;
            const auto blindUntil =
                (held || letGoNow) && slow
                    ? std::min(holdUntil, now + spacing * datagramsTheBufferHolds())
                    : now;
            if (!held && blindUntil <= now) {
                // A read short of a full batch took everything there was (or failed for one
                // datagram at most): wait for the next.
                if (!waitReadable(stop, nullptr)) return;
                continue;
            }
            if (blindUntil > now) {
                if (!sleepUntil(stop, blindUntil)) return;
            } else if (!waitReadable(stop, &holdUntil)) {
                return;
            }
        }
    }

    // Packs what the last read took into the filling lot. False when the thread is to end.
    bool store(const std::stop_token& stop, std::size_t taken) {
        std::unique_lock lock(m_lotsMutex);
        if (m_filling.full()) {
            // The main thread is a whole lot behind: what is waiting stays in the socket
            // until it has caught up.
            m_go = true;
            m_lotsChanged.notify_all();
            if (!m_lotsChanged.wait(lock, stop, [this] { return !m_filling.full(); })) return false;
        }
        m_filling.append(m_batch, taken);
        return true;
    }

    void letGo() {
        {
            const std::lock_guard lock(m_lotsMutex);
            if (m_go) return;
            m_go = true;
        }
        m_lotsChanged.notify_all();
    }

    void deliver(const std::stop_token& stop) {
        auto call = [this, &stop] { deliverSome(stop); };
        while (!stop.stop_requested()) {
            {
                std::unique_lock lock(m_lotsMutex);
                if (!m_lotsChanged.wait(lock, stop, [this] { return m_go; })) return;
                // The delivered lot, emptied, is the next to fill.
                std::swap(m_filling, m_delivering);
                m_go = false;
            }
            m_lotsChanged.notify_all();
            // The lot is the deliverer's (and, during a call, the main thread's) until it
            // is swapped again.
            m_position = 0;
            while (m_position < m_delivering.size() && !stop.stop_requested()) {
                try {
                    if (!m_handover.run(call, stop)) return;
                } catch (...) {
                    // Nothing in the lot is worth ending reception for.
                }
            }
            m_delivering.clear();
        }
    }

    // How many datagrams the socket's buffer surely holds; at least one.
    long datagramsTheBufferHolds() const {
        int bytes = 0;
        socklen_t length = sizeof bytes;
        if (::getsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &bytes, &length) != 0) return 1;
        // A quarter of it: the pace may pick up while the reader sleeps.
        return std::max(1, bytes / kAssumedDatagramWeight / 4);
    }

    // Waits on the wake event only, until `until`. False when the thread is to end.
    bool sleepUntil(const std::stop_token& stop, Clock::time_point until) {
        pollfd wake{m_wake.fd(), POLLIN, 0};
        for (;;) {
            const auto left = until - Clock::now();
            if (left <= Clock::duration::zero()) return !stop.stop_requested();
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            const timespec timeout{static_cast<time_t>(ns / 1'000'000'000),
                                   static_cast<long>(ns % 1'000'000'000)};
            ::ppoll(&wake, 1, &timeout, nullptr);
            if (stop.stop_requested()) return false;
        }
    }

    // False when the thread is to end. With a deadline, true at the latest when it has
    // come. Without one the wait has no period: a stop ends it through the wake event, so
    // idle the listener never wakes.
    bool waitReadable(const std::stop_token& stop, const Clock::time_point* deadline) {
        std::array<pollfd, 2> waits{{{m_socket, POLLIN, 0}, {m_wake.fd(), POLLIN, 0}}};
        for (;;) {
            timespec timeout{};
            const timespec* limit = nullptr;
            if (deadline) {
                const auto left = std::max(Clock::duration::zero(), *deadline - Clock::now());
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
                timeout = {static_cast<time_t>(ns / 1'000'000'000),
                           static_cast<long>(ns % 1'000'000'000)};
                limit = &timeout;
            }
            const int ready = ::ppoll(waits.data(), waits.size(), limit, nullptr);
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
    // per datagram, in arrival order, for as long as one call may take.
    void deliverSome(const std::stop_token& stop) {
        const Parcel& lot = m_delivering;
        const auto until = Clock::now() + kCallBudget;
        ++m_delivery.inside;
        m_inCall = true;
        while (m_position < lot.size() && !stop.stop_requested()) {
            const Parcel::Entry& entry = lot.entries[m_position++];
            if (m_delivery.handler) {
                m_stream.reset(
                    std::span<const std::uint8_t>(lot.bytes.data() + entry.offset, entry.length));
                assignIpv4(m_binding.PeerIP, entry.sender.sin_addr);
                m_binding.PeerPort = ntohs(entry.sender.sin_port);
                try {
                    m_delivery.handler(m_owner, m_stream, m_binding);
                } catch (...) {
                    // A handler that fails on one datagram does not end reception for the
                    // rest.
                }
                // A handler that replaced itself has returned: the next datagram is the new
                // one's.
                m_delivery.takeOver();
            }
            if (m_position % 16 == 0 && Clock::now() >= until) break;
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

    Batch m_batch;  // the reader's
    std::mutex m_lotsMutex;
    std::condition_variable_any m_lotsChanged;
    Parcel m_filling;   // under m_lotsMutex
    bool m_go = false;  // under m_lotsMutex: the filling lot is to be delivered
    Parcel m_delivering;
    std::size_t m_position = 0;  // the next of m_delivering to deliver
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
    if (const auto address = addressWithoutLookup(host)) return *address;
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
