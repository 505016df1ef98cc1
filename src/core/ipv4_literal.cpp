/*
 * Turns host texts into four address bytes and back without asking a name service. The localhost
 * word is tried first, then the literal parser; whatever neither accepts yields nothing.
 */
#include "ipv4_literal.h"

#include "integer_text.h"

std::optional<Ipv4Bytes> parseIpv4Literal(std::string_view text) {
    Ipv4Bytes bytes{};
    for (int field = 0; field < 4; ++field) {
        // The fourth field is all that is left: in "1.2.3.4.5" it is "4.5", handed whole to the
        // integer parser.
        std::string_view part = text;
        if (field < 3) {
            const auto dot = text.find('.');
            if (dot == std::string_view::npos) return std::nullopt;
            part = text.substr(0, dot);
            text.remove_prefix(dot + 1);
        }
        const auto value = parseIntegerText(part);
        if (!value || *value < 0 || *value > 255) return std::nullopt;
        bytes[field] = static_cast<std::uint8_t>(*value);
    }
    return bytes;
}

bool isLocalhostText(std::string_view text) {
    constexpr std::string_view kWord = "LOCALHOST";
    if (text.size() != kWord.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Folds ASCII letters by hand, so the result does not depend on the locale.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != kWord[i]) return false;
    }
    return true;
}

std::optional<Ipv4Bytes> addressWithoutLookup(std::string_view host) {
    if (isLocalhostText(host)) return Ipv4Bytes{127, 0, 0, 1};
    return parseIpv4Literal(host);
}

std::string formatIpv4(const Ipv4Bytes& address) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        if (i) text += '.';
        text += std::to_string(address[i]);
    }
    return text;
}
