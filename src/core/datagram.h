#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// " мой адрес=" in Windows-1251, whatever the local code page.
inline constexpr std::string_view kAddressLabel = "\x20\xEC\xEE\xE9\x20\xE0\xE4\xF0\xE5\xF1\x3D";

// message text + label + own address + one zero byte. The text is taken up to its first
// zero byte, so no byte before the final one is zero.
std::vector<std::uint8_t> composeDatagram(std::string_view messageText,
                                          std::string_view ownAddress);
