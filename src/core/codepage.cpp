/*
 * Converts between Windows-1251 bytes and UTF-16 with two tables worked out at compile time. The
 * decoding table is indexed by the byte; the encoding table is derived from it and sorted by
 * character, so the two directions cannot disagree. Decoding costs one lookup per byte, encoding
 * one binary search per character, and static assertions stop the build if the tables break the
 * rules the search relies on.
 */
#include "codepage.h"

#include <algorithm>
#include <utility>

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// The upper half of Windows-1251; the lower half is ASCII.
// clang-format off
constexpr std::array<char16_t, 128> kUpperHalf{
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 0x88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    kReplacement, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 0x98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // 0xA0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // 0xA8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // 0xB0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // 0xB8
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,  // 0xC0
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,  // 0xC8
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,  // 0xD0
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,  // 0xD8
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,  // 0xE0
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,  // 0xE8
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,  // 0xF0
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,  // 0xF8
};
// clang-format on

constexpr std::array<char16_t, 256> kDecode = [] {
    std::array<char16_t, 256> table{};
    // ASCII maps to itself; entry b of the upper half lands at 128 + b, so entry 0x38 (0x0451)
    // becomes byte 0xB8.
    for (int b = 0; b < 128; ++b) table[b] = static_cast<char16_t>(b);
    for (int b = 0; b < 128; ++b) table[128 + b] = kUpperHalf[b];
    return table;
}();

struct EncodeEntry {
    char16_t character;
    char byte;
};

// Every defined byte, sorted by its character, for a binary search when encoding.
constexpr std::size_t kDefinedBytes = 255;
// Byte 0x98 is skipped, which leaves 255 entries. With fewer defined bytes a leftover zero entry
// would repeat the character of byte 0 and fail the uniqueness assertion below; with more, the
// write past the array would not compile.
constexpr std::array<EncodeEntry, kDefinedBytes> kEncode = [] {
    std::array<EncodeEntry, kDefinedBytes> entries{};
    std::size_t n = 0;
    for (int b = 0; b < 256; ++b)
        if (kDecode[b] != kReplacement) entries[n++] = {kDecode[b], static_cast<char>(b)};
    // The binary search in utf16ToCp1251 depends on this order.
    std::sort(entries.begin(), entries.end(),
              [](const EncodeEntry& a, const EncodeEntry& b) { return a.character < b.character; });
    return entries;
}();

static_assert(kDecode[0xB8] == u'ё' && kDecode[0xC0] == u'А' && kDecode[0xFF] == u'я');
static_assert(std::adjacent_find(kEncode.begin(), kEncode.end(),
                                 [](const EncodeEntry& a, const EncodeEntry& b) {
                                     return a.character == b.character;
                                 }) == kEncode.end(),
              "no character has two bytes");

}  // namespace

const std::array<char16_t, 256>& cp1251DecodeTable() noexcept { return kDecode; }

std::u16string cp1251ToUtf16(std::string_view bytes) {
    std::u16string text(bytes.size(), u'\0');
    // The cast matters where char is signed: byte 0xC0 would otherwise be a negative index.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        text[i] = kDecode[static_cast<unsigned char>(bytes[i])];
    return text;
}

// The result is at most as long as the text. U+FFFD has no entry, so byte 0x98 decoded and encoded
// again comes back as '?'.
std::string utf16ToCp1251(std::u16string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        // A surrogate pair is one character outside the code page: one '?'.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF)
            ++i;
        // For a pair, c is still the first surrogate. No surrogate is in the table, so a pair and
        // a lone half both end as '?'.
        const auto it = std::lower_bound(
            kEncode.begin(), kEncode.end(), c,
            [](const EncodeEntry& entry, char16_t wanted) { return entry.character < wanted; });
        // lower_bound stops at the first character not below c, which may be a different one, so
        // equality is tested too.
        bytes += it != kEncode.end() && it->character == c ? it->byte : '?';
    }
    return bytes;
}
