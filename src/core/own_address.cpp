/*
 * Picks one IPv4 address out of candidate lists with plain passes over vectors and no system
 * calls. The list fallbackOrder builds has the type and order that fit chooseOwnAddress's second
 * argument.
 */
#include "own_address.h"

#include <algorithm>

std::optional<Ipv4Bytes> chooseOwnAddress(const std::vector<Ipv4Bytes>& lookupAnswer,
                                          const std::vector<Ipv4Bytes>& upInterfaceAddresses) {
    for (const auto* list : {&lookupAnswer, &upInterfaceAddresses}) {
        const auto usable = std::find_if_not(list->begin(), list->end(), isLoopback);
        if (usable != list->end()) return *usable;
    }
    if (!lookupAnswer.empty()) return lookupAnswer.front();
    if (!upInterfaceAddresses.empty()) return upInterfaceAddresses.front();
    return std::nullopt;
}

std::vector<Ipv4Bytes> fallbackOrder(const std::vector<InterfaceAddress>& upInterfaces) {
    std::vector<Ipv4Bytes> ordered;
    ordered.reserve(upInterfaces.size());
    // Two passes keep the given order within each group: a (not running), b and c (both running)
    // come out as b, c, a.
    for (const bool running : {true, false})
        for (const InterfaceAddress& entry : upInterfaces)
            if (entry.running == running) ordered.push_back(entry.address);
    return ordered;
}
