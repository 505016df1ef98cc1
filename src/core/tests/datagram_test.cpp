/*
 * Pins the bytes composeDatagram produces, first as whole datagrams from a table, then as a length
 * worked out for a text much longer than the table's.
 */
#include "datagram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// The first case spells its bytes out, so it also pins the label, while three others build on
// kAddressLabel and would follow a change to it. A zero byte in the text ends the datagram there,
// with neither label nor address after it.
TEST(DatagramTest, LayoutIsTextLabelAddressZero) {
    struct Case {
        const char* name;
        std::string text, address;
        std::vector<std::uint8_t> expected;
    } cases[] = {
        {"defaults", "Edit1", "192.168.1.10", {0x45, 0x64, 0x69, 0x74, 0x31, 0x20, 0xEC, 0xEE,
                                               0xE9, 0x20, 0xE0, 0xE4, 0xF0, 0xE5, 0xF1, 0x3D,
                                               0x31, 0x39, 0x32, 0x2E, 0x31, 0x36, 0x38, 0x2E,
                                               0x31, 0x2E, 0x31, 0x30, 0x00}},
        {"empty message", "", "10.0.0.7", bytesOf(std::string(kAddressLabel) + "10.0.0.7" + '\0')},
        {"before the first address check", "hi", "",
         bytesOf("hi" + std::string(kAddressLabel) + '\0')},
        {"Cyrillic bytes pass unchanged", "\xCF\xF0\xE8", "1.2.3.4",
         bytesOf("\xCF\xF0\xE8" + std::string(kAddressLabel) + "1.2.3.4" + '\0')},
        {"a zero byte in the text cuts it", std::string("ab\0cd", 5), "1.2.3.4",
         bytesOf(std::string("ab") + '\0')},
    };
    for (const auto& c : cases) EXPECT_EQ(composeDatagram(c.text, c.address), c.expected) << c.name;
}

TEST(DatagramTest, LengthIsTextPlusAddressPlusTwelve) {
    EXPECT_EQ(composeDatagram(std::string(70000, 'x'), "10.0.0.1").size(), 70000u + 8 + 12);
    EXPECT_EQ(kAddressLabel.size(), 11u);
}

}  // namespace
