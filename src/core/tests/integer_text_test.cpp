#include "integer_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct Case {
    std::string text;
    std::optional<std::int32_t> value;
};

class IntegerTextTest : public ::testing::TestWithParam<Case> {};

TEST_P(IntegerTextTest, ReadsAsTheRuleSays) {
    EXPECT_EQ(parseIntegerText(GetParam().text), GetParam().value) << '"' << GetParam().text << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntegerTextTest,
    ::testing::Values(
        // plain decimal, signs, leading spaces
        Case{"7000", 7000}, Case{"0", 0}, Case{"+5", 5}, Case{"-1", -1}, Case{" 70", 70},
        Case{"   -12", -12}, Case{"00012", 12},
        // the 32-bit range
        Case{"2147483647", 2147483647}, Case{"-2147483648", INT32_MIN},
        Case{"2147483648", std::nullopt}, Case{"-2147483649", std::nullopt},
        Case{"99999999999", std::nullopt},
        // hex marks, either case of digits, two's complement
        Case{"$10", 16}, Case{"$7F", 127}, Case{"0x7f", 127}, Case{"0X7F", 127}, Case{"x10", 16},
        Case{"XfF", 255}, Case{" $10", 16}, Case{"$FFFFFFFF", -1}, Case{"$80000000", INT32_MIN},
        Case{"$100000000", std::nullopt}, Case{"$000000001", 1},
        // a sign before a mark, a mark alone, a sign alone
        Case{"-$10", std::nullopt}, Case{"+0x10", std::nullopt}, Case{"$", std::nullopt},
        Case{"0x", std::nullopt}, Case{"-", std::nullopt}, Case{"+", std::nullopt},
        // nothing may follow, nothing else may precede
        Case{"", std::nullopt}, Case{"   ", std::nullopt}, Case{"70 ", std::nullopt},
        Case{"1.5", std::nullopt}, Case{"1,5", std::nullopt}, Case{"\t1", std::nullopt},
        Case{"12a", std::nullopt}, Case{"$1G", std::nullopt}, Case{"- 1", std::nullopt},
        Case{"0x-1", std::nullopt}, Case{std::string("1\0", 2), std::nullopt}));

}  // namespace
