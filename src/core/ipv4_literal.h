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

// The address a host text names without asking the name service: "localhost" in any letter
// case is 127.0.0.1, then an IPv4 literal; nothing for a name that needs the service.
std::optional<Ipv4Bytes> addressWithoutLookup(std::string_view host);

// Dotted decimal without leading zeros.
std::string formatIpv4(const Ipv4Bytes& address);
