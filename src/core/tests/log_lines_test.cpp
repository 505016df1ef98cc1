/*
 * Pins the two log lines written for a received datagram: one with the sender's address, port and
 * length, one with the payload in quotes. Both are compared byte for byte with constants kept in
 * this test.
 */
#include "log_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// Spelled out here instead of taken from log_lines.h, so that a changed byte there makes these
// tests fail.
const std::string kSender = "\xEF\xF0\xE8\xF8\xB8\xEB\x20\xEF\xE0\xEA\xE5\xF2\x20\xEE\xF2\x20";
const std::string kLength = "\x20\xE4\xEB\xE8\xED\xEE\xE9\x20\xE2\x20";
const std::string kBytes = "\x20\xE1\xE0\xE9\xF2";
const std::string kText =
    "\x20\xF1\xEE\xEE\xE1\xF9\xE5\xED\xE8\xE5\x20\xE2\x20\xF2\xE5\xEA\xF1\xF2\xEE\xE2\xEE\xE9\x20"
    "\xF4\xEE\xF0\xEC\xE5\x20\xE2\xFB\xE3\xEB\xFF\xE4\xE8\xF2\x20\xEA\xE0\xEA\x20";

TEST(SenderLineTest, AddressPortAndLength) {
    EXPECT_EQ(senderLine("192.0.2.10", 7000, 6),
              kSender + "192.0.2.10:7000" + kLength + "6" + kBytes);
    EXPECT_EQ(senderLine("10.0.0.1", 0, 8192), kSender + "10.0.0.1:0" + kLength + "8192" + kBytes);
    EXPECT_EQ(senderLine("1.2.3.4", 65535, 1), kSender + "1.2.3.4:65535" + kLength + "1" + kBytes);
}

// Payloads with a zero byte are built with an explicit length; a plain literal would stop at the
// zero and test nothing.
TEST(TextLineTest, PayloadUpToFirstZeroBetweenQuotes) {
    struct Case {
        const char* name;
        std::string payload, shown;
    } cases[] = {
        {"worked example", std::string("hello\0", 6), "hello"},
        {"single zero", std::string("\0", 1), ""},
        {"zero in the middle", std::string("ab\0cd", 5), "ab"},
        {"no zero", "abc", "abc"},
        {"quotes and line breaks unchanged", "a\"b\r\nc", "a\"b\r\nc"},
        {"high bytes unchanged", "\x80\xFF\x98", "\x80\xFF\x98"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(textLine(bytesOf(c.payload)), kText + '"' + c.shown + '"') << c.name;
    // The 42 bytes of kText and the opening quote.
    EXPECT_EQ(kTextLinePrefix.size(), 43u);
}

// After clear() the same string must hold just the new line, with nothing left of the longer
// sender line.
TEST(TextLineTest, AppendingReusesTheBuffer) {
    std::string line;
    appendSenderLine(line, "1.2.3.4", 7000, 3);
    line.clear();
    appendTextLine(line, bytesOf("xyz"));
    EXPECT_EQ(line, kText + "\"xyz\"");
}

}  // namespace
