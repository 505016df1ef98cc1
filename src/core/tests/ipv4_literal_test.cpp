/*
 * Checks reading an IPv4 address from text, recognising the word localhost, and writing an address
 * back as text. Reading accepts more forms than writing produces: spaces before a number, hex
 * marks and leading zeros are read, but the output is plain decimal.
 */
#include "ipv4_literal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct Case {
    std::string text;
    std::optional<Ipv4Bytes> address;
};

class Ipv4LiteralTest : public ::testing::TestWithParam<Case> {};

// With cuts at the first three dots, the fourth part of "1.2.3.4.5" is "4.5", which is no number,
// so the whole text is refused.
TEST_P(Ipv4LiteralTest, CutsAtTheFirstThreeDots) {
    EXPECT_EQ(parseIpv4Literal(GetParam().text), GetParam().address)
        << '"' << GetParam().text << '"';
}

// The parts follow the same rules as the integer texts: "010" is decimal 10, not octal 8, and a
// space may come before a number but not after it. Each part must also fit a byte, so "$100" (256)
// and "-1" fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ipv4LiteralTest,
    ::testing::Values(
        Case{"255.255.255.255", Ipv4Bytes{255, 255, 255, 255}},
        Case{"127.0.0.1", Ipv4Bytes{127, 0, 0, 1}}, Case{" 10.0.0.1", Ipv4Bytes{10, 0, 0, 1}},
        Case{"10. 0. 0. 1", Ipv4Bytes{10, 0, 0, 1}}, Case{"$7F.0.0.1", Ipv4Bytes{127, 0, 0, 1}},
        Case{"0x7f.0.0.1", Ipv4Bytes{127, 0, 0, 1}}, Case{"010.0.0.1", Ipv4Bytes{10, 0, 0, 1}},
        Case{"0.0.0.0", Ipv4Bytes{0, 0, 0, 0}}, Case{"10.0.0.1 ", std::nullopt},
        Case{"1.2.3", std::nullopt}, Case{"1.2.3.4.5", std::nullopt},
        Case{"256.1.1.1", std::nullopt}, Case{"1..2.3", std::nullopt},
        Case{"-1.0.0.1", std::nullopt}, Case{"", std::nullopt}, Case{"localhost", std::nullopt},
        Case{"1.2.3.$100", std::nullopt}));

TEST(LocalhostTextTest, WholeWordInAnyCase) {
    for (const char* yes : {"LOCALHOST", "localhost", "LocalHost", "lOcAlHoSt"})
        EXPECT_TRUE(isLocalhostText(yes)) << yes;
    for (const char* no : {" LOCALHOST", "LOCALHOST ", "localhost.", "LOCALHOS", "", "127.0.0.1"})
        EXPECT_FALSE(isLocalhostText(no)) << no;
}

TEST(FormatIpv4Test, DottedDecimalWithoutLeadingZeros) {
    EXPECT_EQ(formatIpv4({10, 0, 0, 7}), "10.0.0.7");
    EXPECT_EQ(formatIpv4({192, 168, 100, 200}), "192.168.100.200");
    EXPECT_EQ(formatIpv4({0, 0, 0, 0}), "0.0.0.0");
}

}  // namespace
