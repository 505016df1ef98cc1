/*
 * Gives the network tests a peer to talk to, a place to collect what the endpoint hands over, and
 * ways to look at or change the system around them. Datagrams reach the inbox through its handler,
 * under a mutex, and a test waits for a number of them before it reads a copy. Kernel and process
 * states that settle late are polled up to a deadline, and the caller gets the last state seen
 * instead of an exception.
 */
#include "net_test_support.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "test_handover.h"

namespace {

// Takes numeric addresses only: a host name throws std::invalid_argument, which portIsFree does
// not mistake for a taken port.
sockaddr_in makeAddress(const std::string& address, std::uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &result.sin_addr) != 1)
        throw std::invalid_argument("not an IPv4 address: " + address);
    return result;
}

// Reads errno, so it must directly follow the call that failed.
[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

PlainUdpSocket::PlainUdpSocket(const std::string& address, std::uint16_t port)
    : m_socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    // m_socket is already built when this body throws, so its destructor still runs although that
    // of PlainUdpSocket does not.
    if (!m_socket) fail("socket");
    const sockaddr_in local = makeAddress(address, port);
    if (::bind(m_socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        fail("bind");
}

std::uint16_t PlainUdpSocket::port() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(m_socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        fail("getsockname");
    return ntohs(local.sin_port);
}

void PlainUdpSocket::sendTo(const std::string& address, std::uint16_t port,
                            const Bytes& payload) const {
    if (!trySendTo(address, port, payload)) fail("sendto");
}

bool PlainUdpSocket::trySendTo(const std::string& address, std::uint16_t port,
                               const Bytes& payload) const {
    const sockaddr_in to = makeAddress(address, port);
    const ssize_t sent = ::sendto(m_socket.get(), payload.data(), payload.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // A failed send gives -1, which equals no payload size; an empty payload succeeds with 0 == 0.
    return sent == static_cast<ssize_t>(payload.size());
}

std::optional<Received> PlainUdpSocket::receive(std::chrono::milliseconds patience) const {
    pollfd wait{m_socket.get(), POLLIN, 0};
    // Both a timeout (0) and a failed poll (-1) give nothing; only a failed read after it throws.
    if (::poll(&wait, 1, static_cast<int>(patience.count())) <= 0) return std::nullopt;
    auto received = readPeerDatagram(m_socket.get());
    if (!received) fail("recvfrom");
    return received;
}

// The handler keeps a pointer to this Inbox, which must outlive its last call.
TUDPReadEvent Inbox::handler() {
    return [this](TIdUDPServer&, TIdBytesStream& data, TIdSocketHandle& binding) {
        Received received;
        // The handler's own way: size first, then one exact read from the start.
        received.payload.resize(static_cast<std::size_t>(data.Size()));
        if (data.Position() != 0) throw std::logic_error("stream not at its start");
        data.ReadBuffer(received.payload.data(), received.payload.size());
        received.fromAddress = binding.PeerIP;
        received.fromPort = binding.PeerPort;
        const std::lock_guard lock(m_mutex);
        m_received.push_back(std::move(received));
        m_arrived.notify_all();
    };
}

// The mutex must not be held while pumping: the handler that the pump runs locks it too, as does
// count().
bool Inbox::waitForCount(std::size_t count) {
    // The handler runs on the main thread: when that is this thread, it has to pump.
    if (TestHandover* handover = TestHandover::ofThisThread())
        return handover->pumpUntil([&] { return this->count() >= count; });
    std::unique_lock lock(m_mutex);
    return m_arrived.wait_for(lock, kPatience, [&] { return m_received.size() >= count; });
}

std::vector<Received> Inbox::snapshot() {
    const std::lock_guard lock(m_mutex);
    return m_received;
}

std::size_t Inbox::count() {
    const std::lock_guard lock(m_mutex);
    return m_received.size();
}

// The listing itself holds a descriptor open and counts it, so compare two results of this
// function rather than expect an exact number.
std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

std::size_t settledThreadCount(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::size_t now = threadCount();
    while (now != count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = threadCount();
    }
    return now;
}

bool portIsFree(std::uint16_t port) {
    try {
        const PlainUdpSocket probe("0.0.0.0", port);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

bool runningBecomes(const char* interface, bool running) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    const UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    bool reached = false;
    while (probe && !reached && std::chrono::steady_clock::now() < deadline) {
        // Filled anew on each try, because the ioctl writes the flags into the same structure. A
        // failed ioctl, as for an unknown interface, counts as not reached, whichever state is
        // awaited.
        ifreq request{};
        std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", interface);
        reached = ::ioctl(probe.get(), SIOCGIFFLAGS, &request) == 0 &&
                  ((request.ifr_flags & IFF_RUNNING) != 0) == running;
        if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return reached;
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    // The text may still sit in the stream's buffer, so the flush brings out a failed write; a
    // failed open shows here as well.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// The new file lies in the same folder because a rename cannot cross file systems. Readers see the
// old text or the whole new one, and a link at `path` is itself replaced.
void replaceFile(const std::filesystem::path& path, const std::string& text) {
    writeFile(path.string() + ".new", text);
    std::filesystem::rename(path.string() + ".new", path);
}

// The target is stored as given and read from the link's own folder: "gen2" for /etc/static means
// /etc/gen2.
void relink(const std::filesystem::path& link, const std::filesystem::path& target) {
    std::filesystem::create_symlink(target, link.string() + ".new");
    std::filesystem::rename(link.string() + ".new", link);
}
