#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ipv4_literal.h"

// The machine's own address to put into messages. The host name's answer comes first, but on
// Linux that is often only a loopback placeholder from /etc/hosts (127.0.1.1), which no peer
// can use: then the first non-loopback address of an interface that is up wins, and loopback
// only when the machine has nothing else.
std::optional<Ipv4Bytes> chooseOwnAddress(const std::vector<Ipv4Bytes>& lookupAnswer,
                                          const std::vector<Ipv4Bytes>& upInterfaceAddresses);

inline bool isLoopback(const Ipv4Bytes& address) { return address[0] == 127; }
