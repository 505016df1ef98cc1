#include "datagram_send.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "errno_map.h"
#include "exceptions.h"

namespace {

constexpr Ipv4Bytes kLimitedBroadcast{255, 255, 255, 255};

// How one attempt ended: the bytes went whole, or an errno, or a short count.
struct Outcome {
    bool whole = false;
    int error = 0;  // 0 with !whole: fewer bytes went than were asked
};

Outcome outcomeOf(ssize_t sent, std::size_t count) {
    if (sent < 0) return {false, errno};
    return {static_cast<std::size_t>(sent) == count, 0};
}

[[noreturn]] void throwFor(const Outcome& outcome) {
    if (outcome.error == 0) throw EIdNotAllBytesSent();
    if (outcome.error == EMSGSIZE) throw EIdPackageSizeTooBig();
    throw EIdSocketError(winsockErrorFromErrno(outcome.error));
}

// The same datagram, leaving by one interface whatever the routes say: with an interface
// given, the stack sends a limited broadcast there from one of that interface's addresses.
Outcome sendOn(int socket, const sockaddr_in& to, const std::uint8_t* bytes, std::size_t count,
               unsigned interfaceIndex) {
    iovec part{const_cast<std::uint8_t*>(bytes), count};
    alignas(cmsghdr) std::array<unsigned char, CMSG_SPACE(sizeof(in_pktinfo))> control{};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_in*>(&to);
    message.msg_namelen = sizeof to;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = static_cast<int>(interfaceIndex);
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    return outcomeOf(::sendmsg(socket, &message, 0), count);
}

struct IfaddrsDeleter {
    void operator()(ifaddrs* list) const noexcept { ::freeifaddrs(list); }
};

}  // namespace

std::vector<unsigned> broadcastInterfaces(std::span<const InterfaceEntry> entries) {
    // An interface is listed once per address; it qualifies when any of its entries does.
    // Those with a carrier go first: when no interface takes the datagram, the failure shown
    // is that of one that could have reached someone. One without a carrier is still tried,
    // as the cable may just have come back.
    std::vector<unsigned> chosen;
    for (const bool running : {true, false}) {
        for (const InterfaceEntry& entry : entries) {
            const bool usable = entry.index != 0 && entry.hasIpv4 && (entry.flags & IFF_UP) &&
                                !(entry.flags & IFF_LOOPBACK) && (entry.flags & IFF_BROADCAST) &&
                                ((entry.flags & IFF_RUNNING) != 0) == running;
            if (usable && std::find(chosen.begin(), chosen.end(), entry.index) == chosen.end())
                chosen.push_back(entry.index);
        }
    }
    return chosen;
}

std::vector<InterfaceEntry> systemInterfaces() {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) return {};
    const std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
    std::vector<InterfaceEntry> entries;
    for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
        if (!entry->ifa_name) continue;
        // An address with a label ("eth0:1") belongs to the interface before the colon.
        std::string name(entry->ifa_name);
        name = name.substr(0, name.find(':'));
        entries.push_back({::if_nametoindex(name.c_str()), entry->ifa_flags,
                           entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET});
    }
    return entries;
}

void sendOneDatagram(int socket, const Ipv4Bytes& destination, std::uint16_t port,
                     const std::uint8_t* bytes, std::size_t count, const InterfaceScan& scan) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    std::memcpy(&to.sin_addr, destination.data(), destination.size());
    const Outcome routed = outcomeOf(
        ::sendto(socket, bytes, count, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
        count);
    if (routed.whole) return;
    // Only the limited broadcast goes out without a route: it is meant for the segment the
    // machine sits on, and peers on a LAN without a gateway must still get it. With a
    // default route the routed datagram above is the only one.
    if (destination != kLimitedBroadcast || routed.error != ENETUNREACH) throwFor(routed);

    const std::vector<InterfaceEntry> entries = scan ? scan() : std::vector<InterfaceEntry>{};
    std::optional<Outcome> firstFailure;
    bool anyWhole = false;
    for (const unsigned index : broadcastInterfaces(entries)) {
        const Outcome outcome = sendOn(socket, to, bytes, count, index);
        if (outcome.whole)
            anyWhole = true;
        else if (!firstFailure)
            firstFailure = outcome;
    }
    // A user on one LAN expects the message to be sent when it reached that LAN; an interface
    // that could not take it (down a moment ago, no carrier) is no reason for an error box.
    if (anyWhole) return;
    throwFor(firstFailure ? *firstFailure : routed);
}
