/*
 * Runs each input through the Windows-1251 codec in both directions and aborts at the first broken
 * property. The input is taken first as code page bytes, decoded and encoded back, then as UTF-16
 * units, encoded and compared with an inverse table. That table is built once from the decoding
 * table, which is itself checked on the way, and later inputs reuse it.
 */
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "codepage.h"

namespace {

constexpr unsigned char kUndefinedByte = 0x98;
constexpr char16_t kReplacement = 0xFFFD;

// Byte for each UTF-16 unit that the code page can hold, -1 for the rest. Built from the
// decoding table by brute force rather than from the encoder's own map.
struct Inverse {
    std::array<int, 0x10000> byteFor;

    Inverse() {
        byteFor.fill(-1);
        const auto& table = cp1251DecodeTable();
        check(table[kUndefinedByte] == kReplacement, "0x98 decodes to U+FFFD");
        for (int b = 0; b < 256; ++b) {
            // Skipping it leaves U+FFFD at -1, so that character is expected to encode as '?', not
            // as 0x98.
            if (b == kUndefinedByte) continue;
            check(table[b] != kReplacement, "only 0x98 is undefined");
            check(table[b] < 0xD800 || table[b] > 0xDFFF, "no byte decodes to a surrogate");
            check(byteFor[table[b]] == -1, "no two bytes decode to the same character");
            byteFor[table[b]] = b;
        }
        for (int b = 0; b < 0x80; ++b) check(table[b] == b, "ASCII decodes to itself");
    }
};

const Inverse& inverse() {
    static const Inverse instance;
    return instance;
}

bool isHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void checkBytesWayRound(std::string_view bytes) {
    const std::u16string text = cp1251ToUtf16(bytes);
    check(text.size() == bytes.size(), "one character per byte");
    const auto& table = cp1251DecodeTable();
    for (std::size_t i = 0; i < bytes.size(); ++i)
        check(text[i] == table[static_cast<unsigned char>(bytes[i])], "decodes by the table");

    std::string expected(bytes);
    for (char& c : expected)
        if (static_cast<unsigned char>(c) == kUndefinedByte) c = '?';
    check(utf16ToCp1251(text) == expected, "bytes come back, 0x98 as '?'");
}

void checkTextWayRound(std::u16string_view text) {
    const std::string bytes = utf16ToCp1251(text);
    const auto& byteFor = inverse().byteFor;
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size(); ++i, ++out) {
        check(out < bytes.size(), "no character is dropped");
        const unsigned char got = static_cast<unsigned char>(bytes[out]);
        // A pair takes two units but yields one byte: D83D DE00 0041 must give "?A". A lone
        // surrogate falls through to the table, where it is -1 and so '?' as well.
        if (isHigh(text[i]) && i + 1 < text.size() && isLow(text[i + 1])) {
            ++i;
            check(got == '?', "a surrogate pair becomes one '?'");
            continue;
        }
        const int want = byteFor[text[i]];
        check(got == (want < 0 ? '?' : want), "encodes by the table, '?' outside it");
    }
    check(out == bytes.size(), "one byte per character");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Checks the decoding table before the codec runs, so a bad table is reported under its own
    // message.
    inverse();
    checkBytesWayRound({reinterpret_cast<const char*>(data), size});

    // The same bytes read as little-endian UTF-16 units; an odd last byte is left out.
    std::u16string text(size / 2, u'\0');
    // Bytes 10 04 make the unit 0x0410, whatever the host's byte order.
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    checkTextWayRound(text);
    return 0;
}
