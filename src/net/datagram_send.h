#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "ipv4_literal.h"

// An interface as the broadcast fallback sees it: its index, its flags (IFF_*) and whether it
// holds an IPv4 address.
struct InterfaceEntry {
    unsigned index = 0;
    unsigned flags = 0;
    bool hasIpv4 = false;
};

// The interfaces a limited broadcast goes out on when no route takes it: up, not loopback,
// able to broadcast and holding an IPv4 address (a datagram needs a source address of the
// interface it leaves by); each once, those with a carrier (IFF_RUNNING) first, each group in
// the order given.
std::vector<unsigned> broadcastInterfaces(std::span<const InterfaceEntry> entries);

// The machine's interfaces, from getifaddrs; empty when they cannot be read.
std::vector<InterfaceEntry> systemInterfaces();

// Replaceable so that tests can offer interfaces the machine does not have.
using InterfaceScan = std::function<std::vector<InterfaceEntry>()>;

// Sends count bytes as one datagram from `socket` to destination:port. A limited broadcast
// that has no route (a LAN without a gateway) goes out once on each broadcast interface
// instead, and counts as sent when at least one interface took it whole; otherwise the first
// interface's failure is reported. Throws EIdPackageSizeTooBig, EIdNotAllBytesSent or
// EIdSocketError (10051 when no interface can carry the broadcast).
void sendOneDatagram(int socket, const Ipv4Bytes& destination, std::uint16_t port,
                     const std::uint8_t* bytes, std::size_t count,
                     const InterfaceScan& scan = systemInterfaces);
