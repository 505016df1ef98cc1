#include "log_document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lines_of.h"
#include "log_lines.h"

namespace {

LogPosition type(LogDocument& document, LogPosition at, std::string_view bytes) {
    const std::string_view pieces[1] = {bytes};
    return document.edit(at, at, pieces, LogDocument::EditKind::Typing, at, at);
}

void receive(LogDocument& document, std::size_t payload, int number) {
    document.appendReceived(senderLine("10.0.0.1", 7000, payload) + " " + std::to_string(number));
    document.appendReceived(textLine(std::vector<std::uint8_t>(payload, 'x')));
}

TEST(LogDocumentTest, PositionsFollowEveryChange) {
    LogDocument document;
    document.reset({"abc", "def"});
    LogPosition caret{1, 1};
    LogDocument::LiveRange range;
    range.from = LogPosition{1, 0};
    range.to = LogPosition{1, 3};
    document.track(&caret);
    document.track(&range);
    type(document, LogPosition{0, 0}, "xy");
    EXPECT_EQ(caret, (LogPosition{1, 1}));
    const std::string_view twoLines[2] = {"1", "2"};
    document.edit(LogPosition{0, 1}, LogPosition{0, 1}, twoLines, LogDocument::EditKind::Other,
                  caret, caret);
    EXPECT_EQ(linesOf(document), (Lines{"x1", "2yabc", "def"}));
    EXPECT_EQ(caret, (LogPosition{2, 1}));
    EXPECT_EQ(range.from, (LogPosition{2, 0}));
    EXPECT_EQ(range.to, (LogPosition{2, 3}));
    EXPECT_FALSE(range.gone);
    document.undo();
    EXPECT_EQ(caret, (LogPosition{1, 1}));
    EXPECT_EQ(range.from, (LogPosition{1, 0}));
    document.untrack(&caret);
    document.untrack(&range);
}

// A flood past a lowered budget with the user's edits before and in it: the steps whose
// text stays can all be undone; the history counts against the budget and its oldest steps go
// first when it alone outgrows its share.
TEST(LogDocumentTest, TrimsKeepTheStepsOfLinesThatStay) {
    LogDocument document;
    document.reset({"Memo1"});
    document.setBudget(std::size_t{1} << 20);
    LogPosition at = type(document, LogPosition{0, 5}, " a");
    document.closeStep();
    for (int i = 0; i < 4000; ++i) {
        receive(document, 400, i);
        if (i == 2000) {
            at = type(document, at, " b");
            document.closeStep();
        }
        ASSERT_LE(document.memoryBytes(), document.budget()) << "after datagram " << i;
    }
    EXPECT_GT(document.droppedLines(), 0u);
    EXPECT_EQ(document.droppedLines() % 2, 0u);
    EXPECT_EQ(document.undoSteps(), 2u);
    document.undo();
    EXPECT_EQ(document.line(0), "Memo1 a");
    document.undo();
    EXPECT_EQ(document.line(0), "Memo1");
}

// A drag's source taken by a trim while the drag runs: the range says so, and the drop can
// insert only; the user's steps before it are untouched.
TEST(LogDocumentTest, ARangeATrimTakesIsGone) {
    LogDocument document;
    document.reset({"Memo1"});
    type(document, LogPosition{0, 5}, "!");
    document.closeStep();
    receive(document, 10, 0);
    LogDocument::LiveRange source;
    source.from = LogPosition{1, 2};
    source.to = LogPosition{2, 4};
    document.track(&source);
    LogDocument::LiveRange kept;
    kept.from = LogPosition{0, 0};
    kept.to = LogPosition{0, 3};
    document.track(&kept);
    bool told = false;
    source.beforeChange = [&told] { told = true; };
    document.setBudget(std::size_t{64} << 10);
    for (int i = 1; i < 2000; ++i) receive(document, 10, i);
    EXPECT_TRUE(told);
    EXPECT_TRUE(source.gone);
    EXPECT_FALSE(kept.gone);
    EXPECT_EQ(document.undoSteps(), 1u);
    document.untrack(&source);
    document.untrack(&kept);
    document.undo();
    EXPECT_EQ(document.line(0), "Memo1");
}

TEST(LogDocumentTest, HistoryPastItsShareLosesItsOldestSteps) {
    LogDocument document;
    document.reset({""});
    document.setBudget(std::size_t{4} << 20);
    const std::string big(300'000, 'z');
    LogPosition at{};
    for (int i = 0; i < 10; ++i) {
        at = type(document, at, big);
        document.closeStep();
    }
    EXPECT_LE(document.historyBytes(), document.budget() / 4);
    EXPECT_LE(document.memoryBytes(), document.budget());
    EXPECT_GE(document.undoSteps(), 1u);
    EXPECT_LT(document.undoSteps(), 10u);
    // The newest steps are the ones kept.
    document.undo();
    EXPECT_EQ(document.line(0).size(), 9 * big.size());
}

}  // namespace
