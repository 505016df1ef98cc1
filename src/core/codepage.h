#pragma once

#include <array>
#include <string>
#include <string_view>

// Windows-1251 is the code page on the wire and in the log, whatever the local locale is.
// The tables are constants of the program, so no conversion can fail at run time.

// Windows-1251 bytes to UTF-16. Bytes the code page leaves undefined (0x98) map to U+FFFD.
std::u16string cp1251ToUtf16(std::string_view bytes);
// UTF-16 to Windows-1251; a character the code page cannot hold becomes '?'.
std::string utf16ToCp1251(std::u16string_view text);

// The 256-entry decoding table, for callers that decode on the hot path.
const std::array<char16_t, 256>& cp1251DecodeTable() noexcept;
