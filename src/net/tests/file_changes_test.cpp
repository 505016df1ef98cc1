/*
 * Runs one scenario per directory layout against a real inotify watch. The layout is built first,
 * then the watch is opened on etc/hosts, and the steps change the tree one after another while the
 * same watch stays open. After each step the test asks what was heard and compares it with the
 * step's expectation. Steps build on what earlier ones left behind, so their order within a case
 * matters. A separate test covers a watch that cannot be set up at all.
 */
#include "file_changes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "net_test_support.h"

// What a watch of "<folder>/etc/hosts" hears of the ways a file is changed, put in place or
// reached, in a folder of the test's own.

namespace {

namespace fs = std::filesystem;
using Heard = SourceChanges::Heard;

struct Step {
    // Printed when the expectation fails, to tell the steps of one case apart.
    const char* what;
    std::function<void(const fs::path&)> change;  // given the folder that holds etc/
    // What the first take() after the change must return; the second must always return nothing.
    Heard heard;
};

struct LayoutCase {
    const char* name;
    // Runs before the watch is opened, so nothing it does may be heard.
    std::function<void(const fs::path&)> layout;
    std::vector<Step> steps;
};

// No link on the way: the watched path is the file itself.
const auto plainFile = [](const fs::path& root) { writeFile(root / "etc/hosts", "10.0.0.1 a\n"); };
// etc/hosts -> net/hosts, a file in another folder.
const auto linkedFile = [](const fs::path& root) {
    fs::create_directory(root / "net");
    writeFile(root / "net/hosts", "10.0.0.1 a\n");
    // The relative target is resolved from the folder of the link, etc/, hence the "../".
    fs::create_symlink("../net/hosts", root / "etc/hosts");
};
// etc/hosts -> etc/static/hosts, and etc/static -> one generation's folder.
const auto linkedFolder = [](const fs::path& root) {
    fs::create_directories(root / "gen1");
    writeFile(root / "gen1/hosts", "10.0.0.1 a\n");
    // An absolute target, so that etc/static can later be pointed at another folder while
    // etc/hosts stays as it is.
    fs::create_symlink(root / "gen1", root / "etc/static");
    fs::create_symlink("static/hosts", root / "etc/hosts");
};

class FileChangesTest : public ::testing::TestWithParam<LayoutCase> {
  protected:
    void SetUp() override {
        // mkdtemp writes the name it chose over the X's, so it needs a writable buffer and not the
        // literal.
        std::array<char, 64> pattern{};
        std::snprintf(pattern.data(), pattern.size(), "%s", "/tmp/udpchat-files-XXXXXX");
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern.data();
        fs::create_directory(m_root / "etc");
        // Made before the watch, so that kOtherFiles first writes to a file that already exists.
        writeFile(m_root / "etc/other", "");
    }
    // remove_all deletes a symbolic link itself and does not follow it, so the linked layouts need
    // no special care.
    void TearDown() override { fs::remove_all(m_root); }

    fs::path m_root;
};

TEST_P(FileChangesTest, HearsWhatChangesThePathAndNothingElse) {
    GetParam().layout(m_root);
    FileChanges changes({(m_root / "etc/hosts").string()});
    ASSERT_TRUE(changes.valid());
    // A fresh watch starts with nothing pending; otherwise the first step could pass on a leftover
    // event.
    EXPECT_EQ(changes.take(), Heard::nothing);
    for (const auto& step : GetParam().steps) {
        step.change(m_root);
        EXPECT_EQ(changes.take(), step.heard) << step.what;
        // One file operation may raise several events; a single take() has to use them all up, or
        // the next step would be credited with this one's.
        EXPECT_EQ(changes.take(), Heard::nothing) << "once taken, " << step.what;
    }
}

// Shared by several cases, at different moments: with the file in place, after it was replaced,
// after it was removed and before it was ever made. In each state the neighbours in etc/ must stay
// unheard.
const Step kOtherFiles{"another file of the folder written, made and renamed",
                       [](const fs::path& root) {
                           writeFile(root / "etc/other", "1");
                           replaceFile(root / "etc/other", "2");
                           // A name that begins with "hosts" shows that the whole name is compared
                           // and not just its start.
                           writeFile(root / "etc/hostsx", "");
                       },
                       Heard::nothing};

// Most cases end with a write after the path has come to lead to a new file. That last step is the
// telling one: a watch still tied to the old file would hear the replacement but miss the write.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FileChangesTest,
    ::testing::Values(
        LayoutCase{
            "WrittenInPlace",
            plainFile,
            {{"written", [](const fs::path& r) { writeFile(r / "etc/hosts", "10.0.0.2 a\n"); },
              Heard::change},
             kOtherFiles,
             {"made unreadable",
              [](const fs::path& r) { fs::permissions(r / "etc/hosts", fs::perms::owner_write); },
              Heard::change}}},
        LayoutCase{"ReplacedByRename",
                   plainFile,
                   {{"replaced", [](const fs::path& r) { replaceFile(r / "etc/hosts", "2\n"); },
                     Heard::change},
                    {"the new one written",
                     [](const fs::path& r) { writeFile(r / "etc/hosts", "3\n"); }, Heard::change},
                    kOtherFiles}},
        LayoutCase{
            "RemovedAndMadeAgain",
            plainFile,
            {{"removed", [](const fs::path& r) { fs::remove(r / "etc/hosts"); }, Heard::change},
             kOtherFiles,
             {"made", [](const fs::path& r) { writeFile(r / "etc/hosts", "1\n"); }, Heard::change},
             {"written", [](const fs::path& r) { writeFile(r / "etc/hosts", "2\n"); },
              Heard::change}}},
        LayoutCase{"LinkedFileWrittenOrReplaced",
                   linkedFile,
                   {{"written through the link",
                     [](const fs::path& r) { writeFile(r / "net/hosts", "2\n"); }, Heard::change},
                    {"replaced in its own folder",
                     [](const fs::path& r) { replaceFile(r / "net/hosts", "3\n"); }, Heard::change},
                    {"the new one written",
                     [](const fs::path& r) { writeFile(r / "net/hosts", "4\n"); }, Heard::change},
                    {"another file of its folder",
                     [](const fs::path& r) { writeFile(r / "net/other", "x"); }, Heard::nothing}}},
        LayoutCase{
            "LinkPointedElsewhere",
            linkedFile,
            {{"pointed at another file",
              [](const fs::path& r) {
                  // Still an unrelated file at this point; it counts only once the link below
                  // leads to it.
                  writeFile(r / "net/hosts.b", "2\n");
                  // Moves the watch's target from net/hosts to net/hosts.b, so the next two steps
                  // expect silence from the first and a change from the second.
                  relink(r / "etc/hosts", "../net/hosts.b");
              },
              Heard::change},
             {"the old target written",
              [](const fs::path& r) { writeFile(r / "net/hosts", "x\n"); }, Heard::nothing},
             {"the new target written",
              [](const fs::path& r) { writeFile(r / "net/hosts.b", "3\n"); }, Heard::change}}},
        LayoutCase{
            "FolderLinkOnTheWaySwapped",
            linkedFolder,
            {{"written", [](const fs::path& r) { writeFile(r / "gen1/hosts", "2\n"); },
              Heard::change},
             {"the next generation put in place",
              [](const fs::path& r) {
                  fs::create_directories(r / "gen2");
                  writeFile(r / "gen2/hosts", "3\n");
                  // Only the link in the middle of the path changes, and etc/hosts is not touched.
                  // Hearing this takes a watch on every link passed on the way, not just on the
                  // last name.
                  relink(r / "etc/static", r / "gen2");
              },
              Heard::change},
             {"the old generation written",
              [](const fs::path& r) { writeFile(r / "gen1/hosts", "x\n"); }, Heard::nothing},
             {"the new generation written",
              [](const fs::path& r) { writeFile(r / "gen2/hosts", "4\n"); }, Heard::change}}},
        LayoutCase{"MissingUntilMade",
                   [](const fs::path&) {},
                   {kOtherFiles,
                    {"made by rename",
                     [](const fs::path& r) { replaceFile(r / "etc/hosts", "1\n"); }, Heard::change},
                    {"written", [](const fs::path& r) { writeFile(r / "etc/hosts", "2\n"); },
                     Heard::change}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of MissingUntilMade: a missing file can be waited for through its folder, but
// without the folder there is nothing to watch. MachineChanges::make() gives no object when
// valid() is false.
TEST(FileChangesSetupTest, AFolderThatIsMissingCannotBeWatched) {
    EXPECT_FALSE(FileChanges({"/nonexistent-udpchat-folder/hosts"}).valid());
}

}  // namespace
