#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peer_datagram.h"
#include "thread_count.h"
#include "udp_server.h"
#include "unique_fd.h"

using Bytes = std::vector<std::uint8_t>;

// Long enough for a sanitizer build on a busy machine; only a failing test waits this long.
inline constexpr auto kPatience = std::chrono::seconds(10);

Bytes bytesOf(const std::string& text);

// A datagram as a plain socket or the endpoint's handler saw it.
using Received = PeerDatagram;

// A plain UDP socket, not our code, as the peer of the endpoint under test.
class PlainUdpSocket {
  public:
    // Binds to address:port (port 0: the system picks one).
    explicit PlainUdpSocket(const std::string& address = "127.0.0.1", std::uint16_t port = 0);

    std::uint16_t port() const;
    void sendTo(const std::string& address, std::uint16_t port, const Bytes& payload) const;
    // For load loops that must go on when the stack drops one.
    bool trySendTo(const std::string& address, std::uint16_t port, const Bytes& payload) const;
    // Waits at most `patience` for one datagram.
    std::optional<Received> receive(
        std::chrono::milliseconds patience =
            std::chrono::duration_cast<std::chrono::milliseconds>(kPatience)) const;

  private:
    UniqueFd m_socket;
};

// Collects what the endpoint's handler is given. The handler runs on the hand-over's main
// thread; waitForCount pumps the test thread's own hand-over while it waits, or else waits
// for another thread that serves it.
class Inbox {
  public:
    TUDPReadEvent handler();

    bool waitForCount(std::size_t count);
    std::vector<Received> snapshot();
    std::size_t count();

  private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<Received> m_received;
};

// Descriptors open in this process right now.
std::size_t openDescriptorCount();

// True when a plain socket could take 0.0.0.0:port right now.
bool portIsFree(std::uint16_t port);

// Waits (bounded) until the process has `count` threads; a joined thread can stay listed
// for a moment after the join returns. Returns the last count seen.
std::size_t settledThreadCount(std::size_t count);

// Waits (2 s at most) until the kernel marks the interface running (a carrier) or not: it does
// so a moment after a veth's far end goes up or down, so a read right after `ip link set` can
// still see the old state. Whether it did.
bool runningBecomes(const char* interface, bool running);

// Files as users and their tools change them: written in place (also through a link or a
// bind mount), written beside and renamed over, as editors save, and a link pointed
// elsewhere by renaming a new one over it.
void writeFile(const std::filesystem::path& path, const std::string& text);
void replaceFile(const std::filesystem::path& path, const std::string& text);
void relink(const std::filesystem::path& link, const std::filesystem::path& target);
