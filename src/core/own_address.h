#pragma once

#include <optional>
#include <vector>

#include "ipv4_literal.h"

// The machine's own address to put into messages: the first address of the host name's
// answer that is not loopback, in the answer's own order. On Linux the answer is often only a
// loopback placeholder from /etc/hosts (127.0.1.1), or there is no answer at all when the name
// service is broken; no peer can use either, so then the first address of an interface that
// is up and not loopback wins, and a loopback address (the answer's first, else an
// interface's) only when the machine has nothing else. Empty only when nothing at all is known.
std::optional<Ipv4Bytes> chooseOwnAddress(const std::vector<Ipv4Bytes>& lookupAnswer,
                                          const std::vector<Ipv4Bytes>& upInterfaceAddresses);

// An interface's address with whether the interface has a carrier (IFF_RUNNING): an address
// on an interface without one (no cable, a peer that is down) reaches nobody for now.
struct InterfaceAddress {
    Ipv4Bytes address;
    bool running = true;
};

// The addresses of the interfaces that are up, in the order the fallback above tries them:
// those with a carrier first, then those without, each group in the order given.
std::vector<Ipv4Bytes> fallbackOrder(const std::vector<InterfaceAddress>& upInterfaces);

inline bool isLoopback(const Ipv4Bytes& address) { return address[0] == 127; }
