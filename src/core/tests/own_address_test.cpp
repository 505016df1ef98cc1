#include "own_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

TEST(OwnAddressTest, LoopbackPlaceholderGivesWayToAnInterface) {
    struct Case {
        const char* name;
        std::vector<Ipv4Bytes> answer, interfaces;
        std::optional<Ipv4Bytes> chosen;
    } cases[] = {
        {"a real answer is taken first",
         {{192, 168, 1, 10}},
         {{10, 0, 0, 5}},
         Ipv4Bytes{192, 168, 1, 10}},
        {"placeholder 127.0.1.1",
         {{127, 0, 1, 1}},
         {{127, 0, 0, 1}, {10, 0, 0, 5}},
         Ipv4Bytes{10, 0, 0, 5}},
        {"only loopback answers",
         {{127, 0, 0, 1}, {127, 0, 1, 1}},
         {{10, 1, 2, 3}, {10, 9, 9, 9}},
         Ipv4Bytes{10, 1, 2, 3}},
        {"loopback-only machine", {{127, 0, 0, 1}}, {{127, 0, 0, 1}}, Ipv4Bytes{127, 0, 0, 1}},
        {"no interfaces known", {{127, 0, 1, 1}}, {}, Ipv4Bytes{127, 0, 1, 1}},
        {"answer order kept",
         {{10, 0, 0, 2}, {127, 0, 0, 1}},
         {{10, 0, 0, 9}},
         Ipv4Bytes{10, 0, 0, 2}},
        {"no answer keeps the old value", {}, {{10, 0, 0, 5}}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chooseOwnAddress(c.answer, c.interfaces), c.chosen) << c.name;
}

}  // namespace
