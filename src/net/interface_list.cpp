#include "interface_list.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "own_address.h"

namespace {

std::vector<Ipv4Bytes> readUpInterfaces() {
    std::vector<InterfaceAddress> up;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        if (!(entry->ifa_flags & IFF_UP)) continue;
        sockaddr_in address;
        std::memcpy(&address, entry->ifa_addr, sizeof address);
        Ipv4Bytes bytes;
        std::memcpy(bytes.data(), &address.sin_addr, bytes.size());
        up.push_back({bytes, (entry->ifa_flags & IFF_RUNNING) != 0});
    }
    ::freeifaddrs(list);
    return fallbackOrder(up);
}

UniqueFd routeSocket() {
    UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!socket) return socket;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        socket.reset();
    return socket;
}

}  // namespace

InterfaceList::InterfaceList() : m_socket(routeSocket()), m_deaf(!m_socket) {}

std::vector<Ipv4Bytes> InterfaceList::up() {
    const std::lock_guard lock(m_mutex);
    drain();
    if (m_changed || m_deaf || !m_addresses) {
        m_changed = false;
        m_addresses = readUpInterfaces();
    }
    return *m_addresses;
}

bool InterfaceList::takeChanges() {
    const std::lock_guard lock(m_mutex);
    drain();
    return !m_deaf;
}

void InterfaceList::drain() {
    if (m_deaf) return;
    std::array<char, 4096> message;
    for (;;) {
        const ssize_t got = ::recv(m_socket.get(), message.data(), message.size(), 0);
        // A message, or word that some were lost: either way the interfaces are read afresh.
        if (got > 0 || (got < 0 && errno == ENOBUFS)) {
            m_changed = true;
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            m_deaf = true;
            return;
        }
    }
}
