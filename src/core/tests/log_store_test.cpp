/*
 * Checks the line store against plain vectors of strings, which serve as the model of what it
 * should hold. Short scripts of named steps cover single edits and their edge cases; long random
 * scripts make the same edit on store and model and compare line counts after each edit, then
 * contents, byte count and character offsets at the end. Splitting and joining are built here from
 * the store's own insert, replace and erase, so they test those in combination. The last tests
 * cover views, reclaimed bytes, clearing, bad indexes and line kinds.
 */
#include "log_store.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "lines_of.h"
#include "log_lines.h"

namespace {

// Enter and Backspace at a line's edge as the document does them, through the public edits.
void splitLine(LogStore& store, std::size_t index, std::size_t at) {
    // A copy, because the head is still cut from it after insertLine has changed the store.
    const std::string line(store.line(index));
    // A position past the end splits off an empty line; without the clamp substr would throw.
    at = std::min(at, line.size());
    // The tail goes in below first, then the line itself is cut: "abc" split at 1 inserts "bc" at
    // index + 1 and leaves "a" at index.
    store.insertLine(index + 1, line.substr(at));
    store.replaceLine(index, line.substr(0, at));
}

void joinWithNext(LogStore& store, std::size_t index) {
    // The last line has nothing to join with, and in an empty store no line has.
    if (index + 1 >= store.lineCount()) throw std::out_of_range("log line index");
    std::string joined(store.line(index));
    joined += store.line(index + 1);
    store.replaceLine(index, joined);
    // Erased last: replacing a line moves no index, so index + 1 is still the line whose bytes
    // were just taken over.
    store.eraseLines(index + 1, 1);
}

// Counts line bytes only, with no separators, which is what byteCount() is compared with.
std::size_t bytesIn(const Lines& lines) {
    std::size_t total = 0;
    for (const auto& line : lines) total += line.size();
    return total;
}

enum class Op { Append, Replace, Insert, Erase, Split, Join };

// Which fields matter depends on the operation: Append ignores index, and Split and Erase read at
// instead of bytes.
struct Step {
    Op op;
    std::size_t index = 0;
    std::string bytes = {};
    std::size_t at = 0;  // split position, or erase count
};

struct EditCase {
    const char* name;
    Lines initial;
    std::vector<Step> steps;
    Lines expected;
};

void apply(LogStore& store, const Step& step) {
    switch (step.op) {
        case Op::Append:
            store.appendLine(step.bytes);
            break;
        case Op::Replace:
            store.replaceLine(step.index, step.bytes);
            break;
        case Op::Insert:
            store.insertLine(step.index, step.bytes);
            break;
        case Op::Erase:
            store.eraseLines(step.index, step.at);
            break;
        case Op::Split:
            splitLine(store, step.index, step.at);
            break;
        case Op::Join:
            joinWithNext(store, step.index);
            break;
    }
}

class LogStoreEditTest : public ::testing::TestWithParam<EditCase> {};

// The byte count is checked besides the lines, since bytes of replaced or erased text that were
// still counted would not show in the lines.
TEST_P(LogStoreEditTest, EndsWithTheExpectedLines) {
    LogStore store;
    for (const auto& line : GetParam().initial) store.appendLine(line);
    for (const auto& step : GetParam().steps) apply(store, step);
    EXPECT_EQ(linesOf(store), GetParam().expected);
    EXPECT_EQ(store.byteCount(), bytesIn(GetParam().expected));
}

// Built by appending characters, as a string literal would end at its zero byte when turned into a
// std::string.
const std::string kAllBytes = [] {
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    return bytes;
}();

// In EraseRangeAndClampPastTheEnd, erasing 2 lines at 1 leaves a, d, e; 99 at 2 takes only e; an
// erase starting at 7 is past the end and changes nothing. SplitAtEveryPlace cuts "abc" at 3, then
// at 1, then at 0, which gives an empty line, "a", "bc" and another empty line.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogStoreEditTest,
    ::testing::Values(
        EditCase{"AppendKeepsOrder", {}, {{Op::Append, 0, "a"}, {Op::Append, 0, "b"}}, {"a", "b"}},
        EditCase{"EmptyLinesAreLines", {"", ""}, {{Op::Append, 0, ""}}, {"", "", ""}},
        EditCase{"EveryByteValueSurvives", {kAllBytes}, {}, {kAllBytes}},
        EditCase{"LineBreakBytesStayInsideTheLine",
                 {"one\r\ntwo\rthree\nfour"},
                 {},
                 {"one\r\ntwo\rthree\nfour"}},
        EditCase{"CyrillicBytesSurviveAnEdit",
                 {"Memo1"},
                 {{Op::Replace, 0, "\xEF\xF0\xE8\xF8\xB8\xEB"}},
                 {"\xEF\xF0\xE8\xF8\xB8\xEB"}},
        EditCase{"ReplaceShorterLonger",
                 {"aaaa", "bbbb", "cccc"},
                 {{Op::Replace, 0, "x"}, {Op::Replace, 1, "yyyyyyyy"}},
                 {"x", "yyyyyyyy", "cccc"}},
        EditCase{"ReplaceLastLineRepeatedlyAsWhenTyping",
                 {"Memo1", "ab"},
                 {{Op::Replace, 1, "abc"},
                  {Op::Replace, 1, "abcd"},
                  {Op::Replace, 1, "ab"},
                  {Op::Append, 0, "next"},
                  {Op::Replace, 1, "abXYZ"}},
                 {"Memo1", "abXYZ", "next"}},
        EditCase{"InsertAtStartMiddleEnd",
                 {"b", "d"},
                 {{Op::Insert, 0, "a"}, {Op::Insert, 2, "c"}, {Op::Insert, 4, "e"}},
                 {"a", "b", "c", "d", "e"}},
        EditCase{"EraseRangeAndClampPastTheEnd",
                 {"a", "b", "c", "d", "e"},
                 {{Op::Erase, 1, "", 2}, {Op::Erase, 2, "", 99}, {Op::Erase, 7, "", 1}},
                 {"a", "d"}},
        EditCase{"SplitAtEveryPlace",
                 {"abc"},
                 {{Op::Split, 0, "", 3}, {Op::Split, 0, "", 1}, {Op::Split, 0, "", 0}},
                 {"", "a", "bc", ""}},
        EditCase{"SplitThenTypeIntoBothHalves",
                 {"hello world"},
                 {{Op::Split, 0, "", 5}, {Op::Replace, 0, "hello!"}, {Op::Replace, 1, "_world"}},
                 {"hello!", "_world"}},
        EditCase{"JoinUndoesSplit",
                 {"first", "second line"},
                 {{Op::Split, 1, "", 3}, {Op::Join, 1}},
                 {"first", "second line"}},
        EditCase{"JoinNeighboursAndEdited",
                 {"a", "b", "c", ""},
                 {{Op::Replace, 0, "AAAA"}, {Op::Join, 0}, {Op::Join, 0}, {Op::Join, 0}},
                 {"AAAAbc"}},
        EditCase{"JoinIntoEmptyLine", {"", "x", "y"}, {{Op::Join, 0}, {Op::Join, 0}}, {"xy"}},
        EditCase{"JoinReplacedLastLineWithAppendedLine",
                 {"p", "q"},
                 {{Op::Replace, 0, "pp"}, {Op::Join, 0}, {Op::Append, 0, "r"}},
                 {"ppq", "r"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Many lines, edited all over: block splits, emptied blocks and stale block starts must all
// agree with a plain vector of strings.
struct ScriptCase {
    const char* name;
    std::size_t initialLines;
    std::size_t edits;
    std::size_t lineLength;  // up to; a few lines are made long enough for a chunk of their own
};

class LogStoreScriptTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(LogStoreScriptTest, AgreesWithAVectorOfStrings) {
    const auto& param = GetParam();
    // The fixed seed repeats the same script on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(12345);
    // Gives 0 to n - 1. n must not be 0, as n - 1 would wrap around; hence the checks for an empty
    // model and the + 1 where the end is a valid choice too.
    const auto pick = [&random](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    const auto someBytes = [&](std::size_t serial) {
        std::string bytes = std::to_string(serial) + ":";
        // About one line in 2,000 gets 300,000 bytes; the others get 0 to lineLength after their
        // serial number.
        const std::size_t length = pick(2000) == 0 ? 300'000 : pick(param.lineLength + 1);
        for (std::size_t i = 0; i < length; ++i) bytes += static_cast<char>(pick(256));
        return bytes;
    };

    LogStore store;
    Lines model;
    for (std::size_t i = 0; i < param.initialLines; ++i) {
        model.push_back(someBytes(i));
        store.appendLine(model.back());
    }
    for (std::size_t i = 0; i < param.edits; ++i) {
        const std::size_t n = model.size();
        const std::size_t index = n == 0 ? 0 : pick(n);
        // An empty model can only be appended to; the other edits need a line to work on.
        switch (n == 0 ? 0 : pick(6)) {
            case 0:
                model.push_back(someBytes(i));
                store.appendLine(model.back());
                break;
            case 1:
                model[index] = someBytes(i);
                store.replaceLine(index, model[index]);
                break;
            case 2: {
                const std::size_t before = pick(n + 1);
                model.insert(model.begin() + before, someBytes(i));
                store.insertLine(before, model[before]);
                break;
            }
            case 3: {
                // About one erase in 400 takes up to 5,999 lines, enough to empty whole blocks,
                // and may reach past the end.
                const std::size_t count = pick(400) == 0 ? pick(6000) : 1;
                model.erase(model.begin() + index, model.begin() + std::min(n, index + count));
                store.eraseLines(index, count);
                break;
            }
            case 4: {
                const std::size_t at = pick(model[index].size() + 1);
                // The tail is copied out before resize cuts it off.
                model.insert(model.begin() + index + 1, model[index].substr(at));
                model[index].resize(at);
                splitLine(store, index, at);
                break;
            }
            case 5:
                if (index + 1 < n) {
                    model[index] += model[index + 1];
                    model.erase(model.begin() + index + 1);
                    joinWithNext(store, index);
                }
                break;
        }
        // Checked after each edit to name the first one that goes wrong; comparing all contents
        // each time would be far too slow with 50,000 lines.
        ASSERT_EQ(store.lineCount(), model.size()) << "after edit " << i;
    }
    EXPECT_EQ(linesOf(store), model);
    EXPECT_EQ(store.byteCount(), bytesIn(model));

    Lines visited;
    store.forEachLine(0, store.lineCount(),
                      [&](std::string_view line) { visited.emplace_back(line); });
    EXPECT_EQ(visited, model);

    // Character offsets into the lines joined by one separator each.
    std::vector<std::size_t> starts;
    // For the lines "ab" and "c" the starts are 0 and 3 and offset ends at 5, one more than the
    // character count of 4, because no separator follows the last line.
    std::size_t offset = 0;
    for (const auto& line : model) {
        starts.push_back(offset);
        offset += line.size() + 1;
    }
    // With no lines, offset - 1 would wrap around and pick would be called with 0.
    if (model.empty()) return;
    EXPECT_EQ(store.characterCount(), offset - 1);
    for (int i = 0; i < 300; ++i) {
        const std::size_t index = pick(model.size());
        ASSERT_EQ(store.offsetOf(index), starts[index]) << "line " << index;
        const std::size_t within = pick(model[index].size() + 1);
        const auto found = store.lineAt(starts[index] + within);
        ASSERT_EQ(found.line, index) << "offset " << starts[index] + within;
        ASSERT_EQ(found.start, starts[index]);
    }
    // An offset past the end finds the last line.
    EXPECT_EQ(store.lineAt(offset + 100).line, model.size() - 1);
}

INSTANTIATE_TEST_SUITE_P(Scripts, LogStoreScriptTest,
                         ::testing::Values(ScriptCase{"FewLinesManyEdits", 10, 20'000, 20},
                                           ScriptCase{"ManyBlocks", 50'000, 20'000, 60},
                                           ScriptCase{"FromEmpty", 0, 30'000, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// Compares the data pointers, not just the text: a view taken before about 12 MB of appends must
// still point at the same bytes. Appending alone must leave no garbage either.
TEST(LogStoreTest, ViewsStayPutWhileLinesAreAppended) {
    LogStore store;
    store.appendLine("Memo1");
    const std::string_view first = store.line(0);
    const std::string datagramLine(120, '\xE9');
    for (int i = 0; i < 100'000; ++i) store.appendLine(datagramLine);  // several chunks
    EXPECT_EQ(store.line(0).data(), first.data());
    EXPECT_EQ(first, "Memo1");
    EXPECT_EQ(store.line(100'000), datagramLine);
    EXPECT_EQ(store.garbageBytes(), 0u);
}

TEST(LogStoreTest, ErasingMostOfALargeLogReclaimsItsBytes) {
    LogStore store;
    const std::string line(100, 'x');
    for (int i = 0; i < 100'000; ++i) store.appendLine(line + std::to_string(i));
    // Leaves the first and the last line. The log held about 10 MB, so the bound below is met only
    // if the chunks between those two lines were given back.
    store.eraseLines(1, 99'998);
    EXPECT_EQ(linesOf(store), (Lines{line + "0", line + "99999"}));
    // Only the two chunks that still hold a line are left, each at most 2 MiB.
    EXPECT_LE(store.garbageBytes(), std::size_t{4} << 20);
}

TEST(LogStoreTest, ClearLeavesAnEmptyStoreThatWorks) {
    LogStore store;
    for (int i = 0; i < 10'000; ++i) store.appendLine("line");
    store.clear();
    EXPECT_TRUE(store.empty());
    EXPECT_EQ(store.byteCount(), 0u);
    store.appendLine("again");
    EXPECT_EQ(linesOf(store), Lines{"again"});
}

// Inserting at the line count is allowed and adds at the end, so with one line it takes index 2 to
// throw, while reading and replacing already throw at 1.
TEST(LogStoreTest, IndexOutOfRangeThrows) {
    LogStore store;
    store.appendLine("only");
    EXPECT_THROW(store.line(1), std::out_of_range);
    EXPECT_THROW(store.insertLine(2, "x"), std::out_of_range);
    EXPECT_THROW(store.replaceLine(1, "x"), std::out_of_range);
}

TEST(LogStoreTest, EditedLinesAreTheUsers) {
    LogStore store;
    store.appendLine("a", LogStore::Kind::Received);
    store.appendLine("b", LogStore::Kind::Received);
    store.appendLine("c", LogStore::Kind::Received);
    store.replaceLine(0, "A");
    splitLine(store, 2, 0);
    EXPECT_EQ(store.kind(0), LogStore::Kind::Typed);
    EXPECT_EQ(store.kind(1), LogStore::Kind::Received);
    EXPECT_EQ(store.kind(2), LogStore::Kind::Typed);
    EXPECT_EQ(store.kind(3), LogStore::Kind::Typed);
}

}  // namespace
