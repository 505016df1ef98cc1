#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// How a typed number is read: leading spaces, then an optional sign and decimal digits,
// or a hex mark ("$", "x", "X", "0x", "0X") and hex digits; nothing may follow.
// Decimal must fit in int32; hex goes up to FFFFFFFF and wraps as two's complement.
std::optional<std::int32_t> parseIntegerText(std::string_view text);
