#include "own_address.h"

#include <algorithm>

std::optional<Ipv4Bytes> chooseOwnAddress(const std::vector<Ipv4Bytes>& lookupAnswer,
                                          const std::vector<Ipv4Bytes>& upInterfaceAddresses) {
    if (lookupAnswer.empty()) return std::nullopt;
    if (!std::all_of(lookupAnswer.begin(), lookupAnswer.end(), isLoopback))
        return lookupAnswer.front();
    const auto usable =
        std::find_if_not(upInterfaceAddresses.begin(), upInterfaceAddresses.end(), isLoopback);
    return usable != upInterfaceAddresses.end() ? *usable : lookupAnswer.front();
}
