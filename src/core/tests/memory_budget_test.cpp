/*
 * Checks how a memory budget is worked out, from the text of one limit file up to the final number
 * of bytes. The first three tests run tables of cases: limit texts go through parseMemoryLimit,
 * small in-memory file sets go through cgroupMemoryLimit by way of reader(), and ready-made limits
 * go through logBudgetFor. The last test leaves the tables and compares currentMemoryLimits with
 * what the running process's own files give. Throughout, std::nullopt stands for "no limit known",
 * whether a file says so, is missing or makes no sense.
 */
#include "memory_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

struct LimitTextCase {
    const char* text;
    // Empty both for "max" and for text that is no number: the caller is not told which of the two
    // it met.
    std::optional<std::uint64_t> limit;
};

TEST(MemoryBudgetTest, LimitFileTexts) {
    // Blanks and a newline around the digits are accepted, but the rest must be a number as a
    // whole: "12abc" gives nothing rather than 12. The "-1" case matters because strtoull would
    // accept the sign and wrap it to the largest 64-bit value. The row of 23 nines does not fit in
    // 64 bits and must give nothing, not a clamped maximum.
    const LimitTextCase cases[] = {
        {"629145600\n", 629145600},
        {"max\n", std::nullopt},                          // cgroup v2: no limit
        {"9223372036854771712\n", 9223372036854771712u},  // cgroup v1's "none" is a number
        {" 42 ", 42},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"-1\n", std::nullopt},
        {"12abc\n", std::nullopt},
        {"99999999999999999999999\n", std::nullopt},
    };
    // The text is printed in quotes so that a failing empty or blank case can still be recognised.
    for (const auto& c : cases)
        EXPECT_EQ(parseMemoryLimit(c.text), c.limit) << '"' << c.text << '"';
}

// A file system of a few files, as the process would find it.
using Files = std::map<std::string, std::string>;

// The returned function holds a reference to `files`, so the map must outlive it; the tests pass
// maps that live in their case tables. A path that is not in the map gives std::nullopt, as a file
// that cannot be opened would, while a file with empty text gives an empty string.
ReadText reader(const Files& files) {
    return [&files](const std::string& path) -> std::optional<std::string> {
        const auto found = files.find(path);
        if (found == files.end()) return std::nullopt;
        return found->second;
    };
}

// One line in the mountinfo format: the fourth field is the root of the mount within its file
// system, the fifth the mount point, and the file system type follows the lone "-".
const char* const kUnifiedMount =
    "24 30 0:22 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
// The number of fields before the "-" varies: the systemd line has no "shared:" field, so the type
// cannot be found by counting from the left. Both cgroup versions are mounted here, and only the
// line with "memory" among its last options leads to the v1 limit files.
const char* const kHybridMounts =
    "36 27 0:32 / /sys/fs/cgroup ro,nosuid - tmpfs tmpfs ro,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:10 - cgroup cgroup "
    "rw,cpu,cpuacct\n"
    "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime shared:13 - cgroup cgroup rw,memory\n"
    "45 36 0:41 / /sys/fs/cgroup/systemd rw,relatime - cgroup cgroup rw,xattr,name=systemd\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

struct CgroupCase {
    const char* name;
    // Keyed by full path and matched exactly, so a case also fails when the code under test builds
    // a slightly different path.
    Files files;
    std::optional<std::uint64_t> limit;
};

// The expected value is the smallest limit met from the process's own group up to the mount point.
// In the second case the group says "max", its parent 2147483648 and the grandparent 1073741824,
// so the result is 1 GiB. Levels without a file are passed over.
TEST(MemoryBudgetTest, CgroupLimitAlongOwnPath) {
    // The path in /proc/self/cgroup is taken relative to the mount's root: with both at
    // /docker/0a1b nothing is left, and the limit file lies directly in the mount point. A path
    // that climbs out with ".." gives no limit, even though a readable file with a number sits at
    // the top. In mountinfo a space is written as \040 and has to be decoded before the path is
    // used.
    const CgroupCase cases[] = {
        {"v2: a limit on the process's own group",
         {{"/proc/self/cgroup", "0::/user.slice/app.scope\n"},
          {"/proc/self/mountinfo", kUnifiedMount},
          {"/sys/fs/cgroup/user.slice/app.scope/memory.max", "629145600\n"},
          {"/sys/fs/cgroup/user.slice/memory.max", "max\n"}},
         629145600},
        {"v2: a parent's limit is smaller than the group's own",
         {{"/proc/self/cgroup", "0::/user.slice/user-1000.slice/app.scope\n"},
          {"/proc/self/mountinfo", kUnifiedMount},
          {"/sys/fs/cgroup/user.slice/user-1000.slice/app.scope/memory.max", "max\n"},
          {"/sys/fs/cgroup/user.slice/user-1000.slice/memory.max", "2147483648\n"},
          {"/sys/fs/cgroup/user.slice/memory.max", "1073741824\n"}},
         kGiB},
        {"v2: max all the way up",
         {{"/proc/self/cgroup", "0::/user.slice/app.scope\n"},
          {"/proc/self/mountinfo", kUnifiedMount},
          {"/sys/fs/cgroup/user.slice/app.scope/memory.max", "max\n"},
          {"/sys/fs/cgroup/user.slice/memory.max", "max\n"}},
         std::nullopt},
        {"v2: a container with its own cgroup namespace sees its limit at the top",
         {{"/proc/self/cgroup", "0::/\n"},
          {"/proc/self/mountinfo", kUnifiedMount},
          {"/sys/fs/cgroup/memory.max", "629145600\n"}},
         629145600},
        {"v2: a group outside what the namespace shows is not guessed at",
         {{"/proc/self/cgroup", "0::/../elsewhere\n"},
          {"/proc/self/mountinfo", kUnifiedMount},
          {"/sys/fs/cgroup/memory.max", "629145600\n"}},
         std::nullopt},
        {"v1 beside v2 (hybrid): the memory controller's tree has the limit",
         {{"/proc/self/cgroup",
           "9:name=systemd:/\n4:memory:/process_api/51f1\n1:cpu,cpuacct:/\n0::/\n"},
          {"/proc/self/mountinfo", kHybridMounts},
          {"/sys/fs/cgroup/memory/process_api/51f1/memory.limit_in_bytes", "629145600\n"},
          {"/sys/fs/cgroup/memory/process_api/memory.limit_in_bytes", "9223372036854771712\n"},
          {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
         629145600},
        {"v1: the limit of a parent group",
         {{"/proc/self/cgroup", "4:memory:/process_api/51f1\n0::/\n"},
          {"/proc/self/mountinfo", kHybridMounts},
          {"/sys/fs/cgroup/memory/process_api/51f1/memory.limit_in_bytes", "9223372036854771712\n"},
          {"/sys/fs/cgroup/memory/process_api/memory.limit_in_bytes", "314572800\n"}},
         300 * kMiB},
        {"v1: a container's mount whose root is the container's own group",
         {{"/proc/self/cgroup", "5:memory:/docker/0a1b\n"},
          {"/proc/self/mountinfo",
           "700 690 0:36 /docker/0a1b /sys/fs/cgroup/memory ro,nosuid - cgroup cgroup "
           "rw,memory\n"},
          {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "629145600\n"}},
         629145600},
        {"v1: a controller mounted together with others",
         {{"/proc/self/cgroup", "3:cpu,memory:/job\n"},
          {"/proc/self/mountinfo",
           "40 36 0:36 / /sys/fs/cgroup/cpu,memory rw - cgroup cgroup rw,cpu,memory\n"},
          {"/sys/fs/cgroup/cpu,memory/job/memory.limit_in_bytes", "104857600\n"}},
         100 * kMiB},
        {"a mount point with a space in it",
         {{"/proc/self/cgroup", "0::/job\n"},
          {"/proc/self/mountinfo", "24 30 0:22 / /run/my\\040cgroups rw - cgroup2 cgroup2 rw\n"},
          {"/run/my cgroups/job/memory.max", "104857600\n"}},
         100 * kMiB},
        {"no mountinfo: the usual places",
         {{"/proc/self/cgroup", "0::/user.slice\n"},
          {"/sys/fs/cgroup/user.slice/memory.max", "629145600\n"}},
         629145600},
        {"v1 limit only in a tree the process is not in",
         {{"/proc/self/cgroup", "4:memory:/a\n0::/\n"},
          {"/proc/self/mountinfo", kHybridMounts},
          {"/sys/fs/cgroup/memory/b/memory.limit_in_bytes", "104857600\n"}},
         std::nullopt},
        {"no /proc/self/cgroup (no cgroups at all)",
         {{"/sys/fs/cgroup/memory.max", "629145600\n"}},
         std::nullopt},
        {"an unreadable or garbled limit file is no limit",
         {{"/proc/self/cgroup", "0::/a/b\n"},
          {"/proc/self/mountinfo", kUnifiedMount},
          {"/sys/fs/cgroup/a/b/memory.max", "\n"},
          {"/sys/fs/cgroup/a/memory.max", "lots\n"}},
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cgroupMemoryLimit(reader(c.files)), c.limit) << c.name;
}

struct BudgetCase {
    const char* name;
    // Filled by position in the table below: the machine's memory, the cgroup limit, the address
    // space limit, the data limit. An empty brace means that value is unknown.
    MemoryLimits limits;
    std::size_t budget;
};

// The budget is a quarter of the smallest known value, whichever kind it is. With 16 GiB of
// memory, an 8 GiB cgroup and a 2 GiB address space, the last one decides: 2 GiB / 4 = 512 MiB.
// With nothing known there is nothing to divide, and a fixed 1 GiB is expected.
TEST(MemoryBudgetTest, QuarterOfTheSmallestLimit) {
    const BudgetCase cases[] = {
        {"the machine alone", {16 * kGiB, {}, {}, {}}, 4 * kGiB},
        {"a 600 MB memory cgroup", {16 * kGiB, 600 * kMiB, {}, {}}, 150 * kMiB},
        {"an address space limit", {16 * kGiB, 8 * kGiB, 2 * kGiB, {}}, 512 * kMiB},
        {"a data limit", {16 * kGiB, {}, 4 * kGiB, kGiB}, 256 * kMiB},
        {"a cgroup larger than the machine", {2 * kGiB, 64 * kGiB, {}, {}}, 512 * kMiB},
        {"only a limit, the machine's size unknown", {{}, 600 * kMiB, {}, {}}, 150 * kMiB},
        {"nothing known", {}, kGiB},
    };
    for (const auto& c : cases) EXPECT_EQ(logBudgetFor(c.limits), c.budget) << c.name;
}

}  // namespace

// The process's own files, read as a file stream reads them: the limit taken at start is the
// one the files give, whatever their length (mountinfo runs past one read on many hosts).
TEST(MemoryBudgetTest, OwnLimitIsWhatTheFilesSay) {
    const ReadText streamed = [](const std::string& path) -> std::optional<std::string> {
        std::ifstream file(path);
        if (!file) return std::nullopt;
        std::ostringstream text;
        // For an empty file this sets the fail bit on `text`, which does no harm: str() still
        // returns an empty string, so an empty file stays distinct from one that cannot be opened.
        text << file.rdbuf();
        return std::move(text).str();
    };
    // Stops the test when mountinfo cannot be read, since the comparison below would then say
    // nothing about reading a long one.
    ASSERT_TRUE(streamed("/proc/self/mountinfo").has_value());
    // The value depends on the host, so none is written here; on a host without a limit both sides
    // are empty and equal.
    EXPECT_EQ(currentMemoryLimits().cgroup, cgroupMemoryLimit(streamed));
}
