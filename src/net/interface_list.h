#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "ipv4_literal.h"
#include "unique_fd.h"

// The machine's interfaces that are up, as getifaddrs gives them, read again only once the
// kernel has said that an interface's IPv4 address or a link (its flags, its carrier) changed:
// a routing socket that hears of every such change, opened before the first read so that no
// change between the two goes unheard. Asking costs one read that finds nothing while nothing
// changes. Safe to call from any thread.
class InterfaceList {
  public:
    InterfaceList();
    InterfaceList(const InterfaceList&) = delete;
    InterfaceList& operator=(const InterfaceList&) = delete;

    // The addresses of the interfaces that are up, those with a carrier first.
    std::vector<Ipv4Bytes> up();

    // The routing socket, to be waited on for POLLIN beside other descriptors; -1 without one
    // (then every up() reads afresh, and nothing can be waited on).
    int changesFd() const noexcept { return m_socket.get(); }
    // Takes in what the socket holds, so that it polls quiet until the next change; the next
    // up() reads afresh if it held anything. False once the socket no longer tells changes
    // (then every up() reads afresh).
    bool takeChanges();

  private:
    // With m_mutex held.
    void drain();

    UniqueFd m_socket;  // fixed once made (another thread may be polling it): read under m_mutex
    std::mutex m_mutex;
    bool m_changed = false;  // under m_mutex: heard of a change since the last read
    bool m_deaf = false;     // under m_mutex: the socket failed, and tells nothing any more
    std::optional<std::vector<Ipv4Bytes>> m_addresses;  // under m_mutex
};
