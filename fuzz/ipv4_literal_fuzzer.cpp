#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "integer_text.h"
#include "ipv4_literal.h"

namespace {

// Compares letters by folding bit 5, which only maps a letter onto its other case, so it
// agrees with an upper-casing compare without sharing its code.
bool referenceIsLocalhost(std::string_view text) {
    constexpr std::string_view kLower = "localhost";
    if (text.size() != kLower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) | 0x20) != static_cast<unsigned char>(kLower[i]))
            return false;
    return true;
}

std::vector<std::string_view> splitAtEveryDot(std::string_view text) {
    std::vector<std::string_view> fields;
    for (;;) {
        const auto dot = text.find('.');
        fields.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) return fields;
        text.remove_prefix(dot + 1);
    }
}

// A fourth field that keeps further dots can never read as a number, so a literal is exactly
// four dot-separated integer texts from 0 to 255; this says so without the three-cut walk.
std::optional<Ipv4Bytes> referenceLiteral(std::string_view text) {
    const auto fields = splitAtEveryDot(text);
    if (fields.size() != 4) return std::nullopt;
    Ipv4Bytes bytes{};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto value = parseIntegerText(fields[i]);
        if (!value || *value < 0 || *value > 255) return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(*value);
    }
    return bytes;
}

// Spells one address byte in one of the ways a user may type it.
std::string spellField(std::uint8_t value, std::uint8_t style) {
    static constexpr const char* kFormats[] = {"%u", "000%u", "$%X", "0x%x", "X%02X", "+%u"};
    constexpr unsigned kCount = sizeof kFormats / sizeof kFormats[0];
    char text[16];
    std::snprintf(text, sizeof text, kFormats[style % kCount], value);
    return std::string(style / kCount % 3, ' ') + text;
}

void checkFormatted(const Ipv4Bytes& bytes) {
    const std::string formatted = formatIpv4(bytes);
    char expected[16];
    std::snprintf(expected, sizeof expected, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    check(formatted == expected, "dotted decimal without leading zeros");
    check(parseIpv4Literal(formatted) == bytes, "formatted address reads back as the same bytes");
    check(!isLocalhostText(formatted), "an address is not the localhost word");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto parsed = parseIpv4Literal(text);
    check(parsed == referenceLiteral(text), "literal rule and reference agree");
    check(isLocalhostText(text) == referenceIsLocalhost(text),
          "localhost word and reference agree");
    if (parsed) {
        check(!isLocalhostText(text), "a literal is never the localhost word");
        checkFormatted(*parsed);
    }

    // The same input read as four bytes and spelling choices: every typed spelling of an address
    // must give its bytes back, whatever the parse of the raw text above found.
    if (size >= 4) {
        const Ipv4Bytes bytes{data[0], data[1], data[2], data[3]};
        checkFormatted(bytes);
        std::string spelled;
        for (std::size_t i = 0; i < 4; ++i) {
            if (i) spelled += '.';
            spelled += spellField(bytes[i], 4 + i < size ? data[4 + i] : 0);
        }
        check(parseIpv4Literal(spelled) == bytes, "typed spelling reads as its bytes");
        check(!parseIpv4Literal(spelled + " "), "a trailing space is not a literal");
        check(!parseIpv4Literal(spelled + ".0"), "a fifth field is not a literal");
    }
    return 0;
}
