/*
 * Feeds one payload to the log line formatters and compares each result with one put together here
 * by simpler means. The text line is checked against the bytes up to the first NUL, the sender
 * line against its pieces joined in order. The appending forms come last and are compared with the
 * two lines already checked, so a difference between the forms shows too.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "check.h"
#include "ipv4_literal.h"
#include "log_lines.h"

namespace {

// The largest payload a UDP datagram over IPv4 can carry.
constexpr std::size_t kMaxPayload = 65507;

// A default-made span has a null data pointer as well as size 0, a case the payload built from the
// input need not cover.
void checkEmptyPayloadWithoutStorage() {
    const std::span<const std::uint8_t> nothing;
    check(payloadText(nothing).empty(), "no payload, no text");
    check(textLine(nothing) == std::string(kTextLinePrefix) + '"', "empty text line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A static initializer runs on the first call alone; the comma expression gives it a value to
    // hold.
    static const bool once = (checkEmptyPayloadWithoutStorage(), true);
    (void)once;
    if (size > kMaxPayload) return 0;
    const std::span<const std::uint8_t> payload(data, size);

    const auto* bytes = reinterpret_cast<const char*>(data);
    // With no NUL in the input, find returns the end and the whole payload is expected.
    const std::string_view expectedText(bytes, std::find(bytes, bytes + size, '\0') - bytes);
    const std::string_view text = payloadText(payload);
    check(text == expectedText, "payload text stops at the first NUL");
    check(size == 0 || text.data() == bytes, "payload text is a view of the payload");

    const std::string line = textLine(payload);
    check(line == std::string(kTextLinePrefix) + std::string(expectedText) + '"',
          "text line is prefix, payload text, quote");
    // The 1 is the closing quote.
    check(line.size() >= kTextLinePrefix.size() + 1 &&
              line.size() <= kTextLinePrefix.size() + size + 1,
          "text line length is bounded by the payload");
    check(line.find('\0') == std::string::npos, "no NUL reaches the log");

    // The sender's address and port come from the payload's first bytes, so that one input
    // covers both lines.
    const auto byteAt = [&](std::size_t i) { return i < size ? data[i] : std::uint8_t{0}; };
    const Ipv4Bytes sender{byteAt(0), byteAt(1), byteAt(2), byteAt(3)};
    // The bytes are widened to int before the shift, so nothing is lost: 0x1F and 0x90 give 8080.
    const auto port = static_cast<std::uint16_t>(byteAt(4) << 8 | byteAt(5));
    const std::string address = formatIpv4(sender);
    const std::string header = senderLine(address, port, size);
    check(header == std::string(kSenderLinePrefix) + address + ':' + std::to_string(port) +
                        std::string(kSenderLineLength) + std::to_string(size) +
                        std::string(kSenderLineBytes),
          "sender line pieces in order");

    // The receive path appends both lines to one reused buffer; what was there must stay.
    std::string reused = "earlier";
    appendSenderLine(reused, address, port, size);
    appendTextLine(reused, payload);
    check(reused == "earlier" + header + line, "appending keeps what the buffer held");
    return 0;
}
