#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "integer_text.h"

namespace {

constexpr std::string_view kDecimalDigits = "0123456789";
constexpr std::string_view kHexDigits = "0123456789abcdefABCDEF";

// Written apart from the parser on purpose: it classifies the whole text first and leaves the
// arithmetic to strtoull, so the two only agree if both follow the rule.
std::optional<std::int32_t> referenceValue(std::string_view text) {
    const auto start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    text.remove_prefix(start);

    bool hex = false;
    bool negative = false;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        hex = true;
        text.remove_prefix(2);
    } else if (text.front() == '$' || text.front() == 'x' || text.front() == 'X') {
        hex = true;
        text.remove_prefix(1);
    } else if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    if (text.find_first_not_of(hex ? kHexDigits : kDecimalDigits) != std::string_view::npos)
        return std::nullopt;

    // Leading zeros carry no value; what is left must be short enough for 32 bits before
    // strtoull sees it, so its own overflow handling never comes into play.
    const auto significant = text.find_first_not_of('0');
    const std::string digits(significant == std::string_view::npos ? std::string_view{}
                                                                   : text.substr(significant));
    if (digits.size() > (hex ? 8u : 10u)) return std::nullopt;
    if (digits.empty()) return 0;

    errno = 0;
    char* end = nullptr;
    const unsigned long long magnitude = std::strtoull(digits.c_str(), &end, hex ? 16 : 10);
    check(errno == 0 && end == digits.c_str() + digits.size(), "strtoull took all digits");
    if (hex) return static_cast<std::int32_t>(static_cast<std::uint32_t>(magnitude));

    const long long value =
        negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto value = parseIntegerText(text);
    check(value == referenceValue(text), "parser and reference agree");
    if (!value) return 0;

    const std::string textWithSpace(text);
    check(parseIntegerText(" " + textWithSpace) == value, "a leading space changes nothing");
    check(!parseIntegerText(textWithSpace + " "), "a trailing space is refused");
    check(parseIntegerText(std::to_string(*value)) == value, "decimal form reads back");

    char hexForm[16];
    std::snprintf(hexForm, sizeof hexForm, "$%X", static_cast<unsigned>(*value));
    check(parseIntegerText(hexForm) == value, "hex form reads back");
    return 0;
}
