#include "own_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using Addresses = std::vector<Ipv4Bytes>;

// Interface lists as getifaddrs gives them (loopback first), each tried with every answer.
const Addresses kLoopbackOnly{{127, 0, 0, 1}};
const Addresses kOneLan{{127, 0, 0, 1}, {10, 0, 0, 5}};
const Addresses kTwoLans{{127, 0, 0, 1}, {172, 16, 0, 2}, {10, 0, 0, 5}};
const Addresses kNone{};

struct AnswerCase {
    const char* name;
    Addresses answer;  // empty: the lookup failed or gave nothing
    // What each interface list above gives, in the order kLoopbackOnly, kOneLan, kTwoLans,
    // kNone.
    std::optional<Ipv4Bytes> chosen[4];
};

TEST(OwnAddressTest, AnswersTimesInterfaces) {
    const Ipv4Bytes lan{10, 0, 0, 5}, second{172, 16, 0, 2}, real{192, 168, 1, 10};
    const AnswerCase cases[] = {
        {"a real answer is taken first", {real}, {real, real, real, real}},
        {"first of several real ones",
         {{10, 0, 0, 7}, real},
         {Ipv4Bytes{10, 0, 0, 7}, Ipv4Bytes{10, 0, 0, 7}, Ipv4Bytes{10, 0, 0, 7},
          Ipv4Bytes{10, 0, 0, 7}}},
        {"the placeholder listed before the LAN address",
         {{127, 0, 1, 1}, real},
         {real, real, real, real}},
        {"loopback listed before the LAN address",
         {{127, 0, 0, 1}, real},
         {real, real, real, real}},
        {"the placeholder alone",
         {{127, 0, 1, 1}},
         {Ipv4Bytes{127, 0, 1, 1}, lan, second, Ipv4Bytes{127, 0, 1, 1}}},
        {"only loopback answers",
         {{127, 0, 0, 1}, {127, 0, 1, 1}},
         {Ipv4Bytes{127, 0, 0, 1}, lan, second, Ipv4Bytes{127, 0, 0, 1}}},
        {"no answer at all", {}, {Ipv4Bytes{127, 0, 0, 1}, lan, second, std::nullopt}},
    };
    const Addresses* interfaceLists[] = {&kLoopbackOnly, &kOneLan, &kTwoLans, &kNone};
    for (const auto& c : cases) {
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_EQ(chooseOwnAddress(c.answer, *interfaceLists[i]), c.chosen[i])
                << c.name << ", interface list " << i;
    }
}

}  // namespace
