/*
 * Checks how LogRetention keeps a LogStore within its budget by dropping received lines. The flood
 * tests append datagrams as a sender line and a text line, call trim after each pair, then read
 * the store back to see what survived. The plan tests ask for the ranges that would go and compare
 * them line by line with an expected pattern. Both rest on the line kinds: received lines may go,
 * the user's may not.
 */
#include "log_retention.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lines_of.h"
#include "log_lines.h"

namespace {

// A flood of received datagrams past the budget: the oldest go in whole pairs, the first line
// and the user's lines stay, one notice line after the first says how many went.
struct BudgetCase {
    const char* name;
    std::size_t budget;
    std::size_t payload;  // bytes of each text line's payload
    std::size_t datagrams;
    std::size_t typedEvery;  // a line of the user's after every so many datagrams; 0: none
};

class LogRetentionFloodTest : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(LogRetentionFloodTest, DropsTheOldestReceivedPairs) {
    const auto& param = GetParam();
    LogStore store;
    LogRetention retention;
    retention.setBudget(param.budget);
    store.appendLine("Memo1");
    Lines typed;
    std::size_t trims = 0;
    for (std::size_t i = 0; i < param.datagrams; ++i) {
        if (param.typedEvery != 0 && i % param.typedEvery == 0) {
            typed.push_back("typed " + std::to_string(i));
            store.appendLine(typed.back());
        }
        const std::string number = std::to_string(i);
        // The number after the last space lets the check below tell which datagrams survived.
        store.appendLine(senderLine("10.0.0.1", 7000, param.payload) + " " + number,
                         LogStore::Kind::Received);
        std::vector<std::uint8_t> payload(param.payload, 'x');
        // Writes the datagram's number over the first x's. The payload must be at least as long as
        // the number; the smallest here, 40 bytes, has to hold at most the six digits of 199999.
        std::copy(number.begin(), number.end(), payload.begin());
        store.appendLine(textLine(payload), LogStore::Kind::Received);
        // Runs after both lines of a pair are in, so trim does not meet a sender line still
        // waiting for its text line.
        if (retention.trim(store)) ++trims;
        // The budget must hold after every datagram, not just at the end of the flood.
        ASSERT_LE(store.memoryBytes(), param.budget) << "after datagram " << i;
    }
    EXPECT_GT(trims, 0u);
    // With 8000 datagrams fewer than 2000 trims are allowed, so a trim has to free more than the
    // room for the next pair.
    EXPECT_LT(trims, param.datagrams / 4) << "a trim should make room for many datagrams";

    const Lines lines = linesOf(store);
    EXPECT_EQ(lines[0], "Memo1");
    EXPECT_EQ(lines[1], LogRetention::noticeLine(retention.droppedLines()));
    EXPECT_EQ(store.kind(1), LogStore::Kind::Notice);
    EXPECT_EQ(retention.droppedLines() % 2, 0u);
    Lines keptTyped;
    std::vector<std::size_t> numbers;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        if (store.kind(i) == LogStore::Kind::Typed) {
            keptTyped.push_back(lines[i]);
            continue;
        }
        ASSERT_EQ(store.kind(i), LogStore::Kind::Received);
        ASSERT_TRUE(lines[i].starts_with(kSenderLinePrefix)) << "line " << i;
        // Must come before lines[i + 1] is read: a sender line at the very end would have lost its
        // text line.
        ASSERT_LT(i + 1, lines.size());
        ASSERT_TRUE(lines[i + 1].starts_with(kTextLinePrefix)) << "line " << i + 1;
        numbers.push_back(std::stoul(lines[i].substr(lines[i].rfind(' ') + 1)));
        ++i;
    }
    EXPECT_EQ(keptTyped, typed);
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), param.datagrams - 1);
    // The survivors are one unbroken run up to the newest datagram, so nothing was taken from the
    // middle.
    for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
    // Two lines per datagram: if 1500 of 8000 survived, the count would be 2 * 6500 = 13000. The
    // notice and the user's lines are not part of it.
    EXPECT_EQ(retention.droppedLines(), 2 * (param.datagrams - numbers.size()));
}

// The large payloads alone come to 8000 * 8192 bytes, 62.5 MiB against a budget of 16 MiB. The
// small ones would fit into 8 MiB by themselves (8,000,000 bytes), but each text line takes 43 +
// 40 + 1 = 84 bytes, 16.8 million in total. With 97 the user's lines come after datagrams 0, 97,
// 194 and so on, 83 of them.
INSTANTIATE_TEST_SUITE_P(
    Floods, LogRetentionFloodTest,
    ::testing::Values(BudgetCase{"FullSizeDatagrams", 16u << 20, 8192, 8000, 0},
                      BudgetCase{"SmallDatagrams", 8u << 20, 40, 200'000, 0},
                      BudgetCase{"UserLinesInBetween", 16u << 20, 8192, 8000, 97}),
    [](const auto& info) { return std::string(info.param.name); });

// The count of 101 also shows that no notice line was added.
TEST(LogRetentionTest, WithinBudgetNothingIsDropped) {
    LogStore store;
    LogRetention retention;
    retention.setBudget(1u << 20);
    store.appendLine("Memo1");
    for (int i = 0; i < 100; ++i) store.appendLine("line", LogStore::Kind::Received);
    EXPECT_FALSE(retention.trim(store));
    EXPECT_EQ(store.lineCount(), 101u);
    EXPECT_EQ(retention.droppedLines(), 0u);
}

}  // namespace

namespace {

// Which lines a trim takes, line by line: R a received line, T the user's, and whether each
// goes. A pair goes whole or stays whole.
struct PlanCase {
    const char* name;
    std::vector<std::pair<std::string, LogStore::Kind>> lines;
    std::vector<bool> goes;
};

class LogRetentionPlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(LogRetentionPlanTest, TakesWholePairsOnly) {
    const auto& param = GetParam();
    LogStore store;
    for (const auto& [bytes, kind] : param.lines) store.appendLine(bytes, kind);
    LogRetention retention;
    retention.setBudget(1);  // everything that may go, goes
    std::vector<bool> goes(param.lines.size(), false);
    // A range is a first index and a count in the store's numbering; spreading it over one flag
    // per line lets a case state its result as a row of booleans.
    for (const auto& range : retention.plan(store, store.memoryBytes()))
        for (std::size_t i = 0; i < range.count; ++i) goes[range.first + i] = true;
    EXPECT_EQ(goes, param.goes);
}

const std::string kSender = senderLine("10.0.0.1", 7000, 2);
const std::string kText = textLine(std::vector<std::uint8_t>{'h', 0});
constexpr auto R = LogStore::Kind::Received;
constexpr auto T = LogStore::Kind::Typed;

INSTANTIATE_TEST_SUITE_P(
    Pairs, LogRetentionPlanTest,
    ::testing::Values(
        PlanCase{"OldestPairsGoTheNewestStays",
                 {{"Memo1", T}, {kSender, R}, {kText, R}, {kSender, R}, {kText, R}},
                 {false, true, true, false, false}},
        PlanCase{"AnEditedSenderLineKeepsItsTextLine",
                 {{"Memo1", T},
                  {kSender + "!", T},
                  {kText, R},
                  {kSender, R},
                  {kText, R},
                  {kSender, R},
                  {kText, R}},
                 {false, false, false, true, true, false, false}},
        PlanCase{"AnEditedTextLineKeepsItsSenderLine",
                 {{"Memo1", T},
                  {kSender, R},
                  {kText + "!", T},
                  {kSender, R},
                  {kText, R},
                  {kSender, R},
                  {kText, R}},
                 {false, false, false, true, true, false, false}},
        PlanCase{"UserLinesBetweenStay",
                 {{"Memo1", T},
                  {kSender, R},
                  {kText, R},
                  {"mine", T},
                  {kSender, R},
                  {kText, R},
                  {kSender, R},
                  {kText, R}},
                 {false, true, true, false, true, true, false, false}},
        PlanCase{"ATextLineWhoseSenderIsTheFirstLineStays",
                 {{kSender, R}, {kText, R}, {kSender, R}, {kText, R}, {kSender, R}, {kText, R}},
                 {false, false, true, true, false, false}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
