#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How much memory the log may hold: a quarter of the least this process can have. That is the
// machine's memory, unless a memory cgroup (a container, a systemd unit, a desktop session's
// slice) or a resource limit allows less: the cgroup's limit applies to the whole group, and
// a log sized by the machine alone gets the program killed by the cgroup's OOM killer.

// A memory limit file's text: a byte count, or "max" (cgroup v2) for none. Anything else
// (unreadable, empty, garbage) counts as no limit, as the kernel would not have written it.
std::optional<std::uint64_t> parseMemoryLimit(std::string_view text);

// One line of /proc/self/cgroup: "hierarchy-id:controllers:path".
struct CgroupMembership {
    int hierarchy = 0;
    std::vector<std::string> controllers;  // empty for cgroup v2
    std::string path;
};
std::vector<CgroupMembership> parseProcCgroup(std::string_view text);

// A cgroup file system from /proc/self/mountinfo: where it is mounted, which cgroup its root
// is (not "/" where a container sees only its own part of the tree), and its controllers.
struct CgroupMount {
    std::string mountPoint;
    std::string root;
    bool unified = false;                  // cgroup2
    std::vector<std::string> controllers;  // of a cgroup v1 mount, from its options
};
std::vector<CgroupMount> parseCgroupMounts(std::string_view mountinfo);

// The limit files that bound this process's memory, from its own cgroup up to the top of the
// tree it can see: memory.max on cgroup v2, memory.limit_in_bytes on the v1 memory controller.
std::vector<std::string> memoryLimitFiles(std::string_view procSelfCgroup,
                                          std::string_view mountinfo);

// A file's whole text, or nothing when it cannot be read.
using ReadText = std::function<std::optional<std::string>(const std::string& path)>;

// The smallest cgroup memory limit on the process's path, or nothing when none is set.
std::optional<std::uint64_t> cgroupMemoryLimit(const ReadText& read);

// What each source allows; nothing where the source sets no limit or cannot be read.
struct MemoryLimits {
    std::optional<std::uint64_t> physical;
    std::optional<std::uint64_t> cgroup;
    std::optional<std::uint64_t> addressSpace;  // RLIMIT_AS
    std::optional<std::uint64_t> data;          // RLIMIT_DATA
};
// A quarter of the smallest limit; 1 GiB when nothing at all is known.
std::size_t logBudgetFor(const MemoryLimits& limits);

// The limits of this process as the system reports them now.
MemoryLimits currentMemoryLimits();
// logBudgetFor(currentMemoryLimits()).
std::size_t logMemoryBudget();
