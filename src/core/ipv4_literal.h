#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

using Ipv4Bytes = std::array<std::uint8_t, 4>;

// A host text is a literal when, cut at its first three dots (the fourth field keeps any
// further dots), every field is an integer text from 0 to 255.
std::optional<Ipv4Bytes> parseIpv4Literal(std::string_view text);

// "LOCALHOST" in any letter case, the whole text and nothing trimmed.
bool isLocalhostText(std::string_view text);

// Dotted decimal without leading zeros.
std::string formatIpv4(const Ipv4Bytes& address);
