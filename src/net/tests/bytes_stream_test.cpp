/*
 * Runs tables of reads against TIdBytesStream and checks the bytes, the position and the size
 * after each step. The steps of a case share one stream, so the expected position is the sum of
 * the counts that succeeded before. A separate test refills a stream that was partly read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "exceptions.h"
#include "udp_server.h"

namespace {

struct ReadStep {
    std::size_t count;
    bool succeeds;
};

struct ReadCase {
    const char* name;
    std::size_t size;
    std::vector<ReadStep> steps;
};

class ReadBufferTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadBufferTest, ReadsExactlyOrThrowsAndStays) {
    const auto& c = GetParam();
    std::vector<std::uint8_t> data(c.size);
    // The pattern is 1, 2, 3 and so on, cut to a byte, so in the 8192-byte case it repeats every
    // 256 bytes.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i + 1);
    TIdBytesStream stream;
    stream.reset(data);
    EXPECT_EQ(stream.Size(), static_cast<std::int64_t>(c.size));

    std::size_t position = 0;
    for (const auto& step : c.steps) {
        // Room for what may be read plus a guard byte; a refused read writes nothing.
        const std::size_t room = std::min(step.count, c.size);
        // HugeCount asks for SIZE_MAX / 2 bytes of a 3-byte stream; the minimum keeps this buffer
        // at 3 + 1 bytes.
        std::vector<std::uint8_t> out(room + 1, 0xEE);
        if (step.succeeds) {
            stream.ReadBuffer(out.data(), step.count);
            for (std::size_t i = 0; i < step.count; ++i) EXPECT_EQ(out[i], data[position + i]);
            position += step.count;
        } else {
            EXPECT_THROW(stream.ReadBuffer(out.data(), step.count), Exception);
            EXPECT_EQ(out[0], 0xEE);
        }
        EXPECT_EQ(out[room], 0xEE) << "wrote past the count";
        // A refused read must not move the position: in TooMuchFirst the read of 6 fails and the
        // next one still gets all 5 bytes.
        EXPECT_EQ(stream.Position(), static_cast<std::int64_t>(position));
        EXPECT_EQ(stream.Size(), static_cast<std::int64_t>(c.size));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reads, ReadBufferTest,
    ::testing::Values(ReadCase{"WholeAtOnce", 5, {{5, true}, {1, false}, {0, true}}},
                      ReadCase{"InPieces", 5, {{2, true}, {3, true}, {1, false}}},
                      ReadCase{"TooMuchFirst", 5, {{6, false}, {5, true}}},
                      ReadCase{"FullBuffer", 8192, {{8192, true}}},
                      ReadCase{"Empty", 0, {{0, true}, {1, false}}},
                      ReadCase{"HugeCount", 3, {{SIZE_MAX / 2, false}, {3, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BytesStreamTest, ResetStartsOver) {
    const std::vector<std::uint8_t> first{1, 2, 3};
    const std::vector<std::uint8_t> second{9};
    TIdBytesStream stream;
    stream.reset(first);
    std::uint8_t sink[3];
    stream.ReadBuffer(sink, 2);
    // The position is 2 here, beyond the end of the 1-byte replacement, so a reset that kept it
    // would fail below.
    stream.reset(second);
    EXPECT_EQ(stream.Position(), 0);
    EXPECT_EQ(stream.Size(), 1);
    stream.ReadBuffer(sink, 1);
    EXPECT_EQ(sink[0], 9);
}

}  // namespace
