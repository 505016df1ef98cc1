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

// No carrier: an interface without one comes after every one with, whatever getifaddrs's
// order, so it is taken only when no interface with a carrier has an address but loopback.
TEST(OwnAddressTest, InterfacesWithoutCarrierComeLast) {
    const Ipv4Bytes lo{127, 0, 0, 1}, cable{10, 0, 0, 5}, wifi{172, 16, 0, 2},
        unplugged{192, 168, 9, 1};
    struct Case {
        const char* name;
        std::vector<InterfaceAddress> up;
        Addresses ordered;
        std::optional<Ipv4Bytes> chosen;  // with no lookup answer
    };
    const Case cases[] = {
        {"unplugged listed first",
         {{lo, true}, {unplugged, false}, {cable, true}},
         {lo, cable, unplugged},
         cable},
        {"running ones keep their order",
         {{unplugged, false}, {wifi, true}, {cable, true}},
         {wifi, cable, unplugged},
         wifi},
        {"only an unplugged one beside loopback",
         {{lo, true}, {unplugged, false}},
         {lo, unplugged},
         unplugged},
        {"two unplugged keep their order",
         {{unplugged, false}, {lo, true}, {cable, false}},
         {lo, unplugged, cable},
         unplugged},
        {"nothing", {}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fallbackOrder(c.up), c.ordered) << c.name;
        EXPECT_EQ(chooseOwnAddress({}, fallbackOrder(c.up)), c.chosen) << c.name;
        const std::optional<Ipv4Bytes> withPlaceholder =
            c.chosen ? c.chosen : Ipv4Bytes{127, 0, 1, 1};
        EXPECT_EQ(chooseOwnAddress({{127, 0, 1, 1}}, fallbackOrder(c.up)), withPlaceholder)
            << c.name << ", with the placeholder answer";
    }
}

}  // namespace
