/*
 * Joins message, label and address into one zero-terminated buffer.
 */
#include "datagram.h"

std::vector<std::uint8_t> composeDatagram(std::string_view messageText,
                                          std::string_view ownAddress) {
    std::string composed(messageText);
    composed += kAddressLabel;
    composed += ownAddress;
    // A zero byte inside the message cuts off the label and the address as well.
    composed.resize(composed.find('\0') == std::string::npos ? composed.size()
                                                             : composed.find('\0'));
    std::vector<std::uint8_t> buffer(composed.size() + 1, 0);
    std::copy(composed.begin(), composed.end(), buffer.begin());
    return buffer;
}
