/*
 * Builds the log lines for a datagram by appending fixed fragments and the variable parts to the
 * caller's string, which is neither cleared first nor ended with a line break; the returning forms
 * run the appending ones on a fresh string.
 */
#include "log_lines.h"

#include <charconv>
#include <cstring>

namespace {

void appendDecimal(std::string& out, std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so the conversion can't run out of room. to_chars
    // writes no terminator, hence the append by pointer range.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

}  // namespace

std::string_view payloadText(std::span<const std::uint8_t> payload) {
    const auto* begin = reinterpret_cast<const char*>(payload.data());
    // An empty span may have a null data pointer, which memchr must not be given even for zero
    // bytes.
    const void* zero = payload.empty() ? nullptr : std::memchr(begin, 0, payload.size());
    const std::size_t length =
        zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - begin) : payload.size();
    // Points into the payload, so it must not outlive those bytes.
    return {begin, length};
}

void appendSenderLine(std::string& out, std::string_view senderAddress, std::uint16_t senderPort,
                      std::uint64_t length) {
    out += kSenderLinePrefix;
    out += senderAddress;
    out += ':';
    appendDecimal(out, senderPort);
    out += kSenderLineLength;
    appendDecimal(out, length);
    out += kSenderLineBytes;
}

void appendTextLine(std::string& out, std::span<const std::uint8_t> payload) {
    out += kTextLinePrefix;
    // Quotes and line feeds go in unescaped; bytes 'a', 'b', 0, 'c' add just ab.
    out += payloadText(payload);
    out += '"';
}

std::string senderLine(std::string_view senderAddress, std::uint16_t senderPort,
                       std::uint64_t length) {
    std::string line;
    appendSenderLine(line, senderAddress, senderPort, length);
    return line;
}

std::string textLine(std::span<const std::uint8_t> payload) {
    std::string line;
    appendTextLine(line, payload);
    return line;
}
