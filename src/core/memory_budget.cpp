/*
 * Works out how much memory the log may take: a quarter of the smallest limit that can be found.
 * The limits come from physical memory, the process's resource limits and its cgroups. For the
 * cgroups, the membership list is matched with the mounted trees to get the limit files, which are
 * then read and compared. Parsing works on text passed in, and cgroupMemoryLimit() reads through a
 * function it is given, so system access stays in a few places. A limit that is absent or
 * unreadable is an empty optional and drops out of the comparison.
 */
#include "memory_budget.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

namespace {

// Used when not one limit is known: 1 GiB.
constexpr std::size_t kBudgetWhenUnknown = std::size_t{1} << 30;

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Empty pieces are kept: "a,,b" gives three, and an empty text gives one empty piece, so callers
// filter where that matters. The pieces are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return pieces;
        start = end + 1;
    }
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> result;
    for (const std::string_view line : split(text, '\n'))
        if (!trimmed(line).empty()) result.push_back(line);
    return result;
}

// mountinfo writes space, tab, newline and backslash in paths as three octal digits.
std::string unescaped(std::string_view field) {
    // A backslash without three octal digits after it is kept as it stands. For \040 the sum is 0
    // * 64 + 4 * 8 + 0 = 32, a space.
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const auto isOctal = [&](std::size_t at) {
            return at < field.size() && field[at] >= '0' && field[at] <= '7';
        };
        if (field[i] == '\\' && isOctal(i + 1) && isOctal(i + 2) && isOctal(i + 3)) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The cgroup's directory below the mount, or nothing when the cgroup lies outside what the
// mount shows (a process moved out of a container's part of the tree).
std::optional<std::string> relativeTo(const std::string& root, const std::string& path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    for (const std::string_view piece : split(path, '/'))
        if (piece == "..") return std::nullopt;
    // The result is empty at the mount's top and otherwise starts with a slash, which the upward
    // walk in memoryLimitFiles() needs in order to end.
    if (root == "/") return path == "/" ? std::string() : path;
    if (path == root) return std::string();
    // The slash test keeps siblings out: with root /a/b, the path /a/b/c gives /c, while /a/bc is
    // not below the root.
    if (path.compare(0, root.size(), root) == 0 && path[root.size()] == '/')
        return path.substr(root.size());
    return std::nullopt;
}

// Where distributions mount the trees, for a system whose mountinfo cannot be read.
std::vector<CgroupMount> usualMounts() {
    return {{"/sys/fs/cgroup", "/", true, {}}, {"/sys/fs/cgroup/memory", "/", false, {"memory"}}};
}

std::optional<std::uint64_t> limitOf(rlim_t value) {
    if (value == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

std::optional<std::uint64_t> resourceLimit(int resource) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0) return std::nullopt;
    // The soft limit is the one the kernel enforces.
    return limitOf(limit.rlim_cur);
}

// Plain reads: the budget is taken while the window is built, and a file stream's first use
// costs more than the few small files it reads.
std::optional<std::string> readFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char chunk[4096];
    for (;;) {
        // Reads until the end instead of asking for a size, which files under /proc do not report.
        // A read interrupted by a signal is repeated; another error drops what was gathered, so
        // the caller gets the whole text or nothing.
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got > 0) {
            text.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            ::close(fd);
            if (got < 0) return std::nullopt;
            return text;
        }
    }
}

}  // namespace

// An empty result means no limit: for "max", an empty text, trailing characters or a number beyond
// 64 bits. "4096\n" gives 4096. A huge number is still returned as a limit and simply loses to
// smaller ones when the minimum is taken.
std::optional<std::uint64_t> parseMemoryLimit(std::string_view text) {
    const std::string_view value = trimmed(text);
    if (value.empty() || value == "max") return std::nullopt;
    std::uint64_t bytes = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), bytes);
    if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return bytes;
}

std::vector<CgroupMembership> parseProcCgroup(std::string_view text) {
    std::vector<CgroupMembership> memberships;
    for (const std::string_view line : lines(text)) {
        // The path may itself hold colons: only the first two separate fields.
        const auto first = line.find(':');
        const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
        // A line such as 5:cpu,memory:/a:b gives hierarchy 5, two controllers and the path /a:b.
        // Lines with fewer than two colons are skipped, as are those without a leading number.
        if (second == std::string_view::npos) continue;
        CgroupMembership membership;
        const std::string_view id = line.substr(0, first);
        if (std::from_chars(id.data(), id.data() + id.size(), membership.hierarchy).ec !=
            std::errc())
            continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        // split() would turn an empty field into one empty name, and memoryLimitFiles() knows the
        // unified hierarchy by its empty list.
        if (!controllers.empty())
            for (const std::string_view name : split(controllers, ','))
                membership.controllers.emplace_back(name);
        membership.path = std::string(trimmed(line.substr(second + 1)));
        memberships.push_back(std::move(membership));
    }
    return memberships;
}

std::vector<CgroupMount> parseCgroupMounts(std::string_view mountinfo) {
    std::vector<CgroupMount> mounts;
    for (const std::string_view line : lines(mountinfo)) {
        std::vector<std::string_view> fields;
        for (const std::string_view field : split(trimmed(line), ' '))
            if (!field.empty()) fields.push_back(field);
        // id, parent, device, root, mount point, options, optional fields..., "-", type,
        // source, super options
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        // The number of optional fields varies, so the type and what follows it are counted from
        // the dash. The six fields before it have fixed places.
        if (fields.size() < 6 || dash == fields.end() || fields.end() - dash < 2) continue;
        const std::string_view type = dash[1];
        if (type != "cgroup" && type != "cgroup2") continue;
        CgroupMount mount;
        mount.root = unescaped(fields[3]);
        mount.mountPoint = unescaped(fields[4]);
        mount.unified = type == "cgroup2";
        // A version 1 mount names its controllers among the super options; other options land in
        // the list too, which does no harm to a lookup of "memory".
        if (!mount.unified && fields.end() - dash >= 4)
            for (const std::string_view option : split(dash[3], ','))
                mount.controllers.emplace_back(option);
        mounts.push_back(std::move(mount));
    }
    return mounts;
}

std::vector<std::string> memoryLimitFiles(std::string_view procSelfCgroup,
                                          std::string_view mountinfo) {
    std::vector<CgroupMount> mounts = parseCgroupMounts(mountinfo);
    if (mounts.empty()) mounts = usualMounts();
    std::vector<std::string> files;
    for (const CgroupMembership& membership : parseProcCgroup(procSelfCgroup)) {
        // Version 2 is listed as hierarchy 0 without controllers. Other hierarchies count here
        // only if they carry the memory controller, and each kind is matched with mounts of its
        // own kind.
        const bool unified = membership.hierarchy == 0 && membership.controllers.empty();
        if (!unified && !contains(membership.controllers, "memory")) continue;
        const char* name = unified ? "/memory.max" : "/memory.limit_in_bytes";
        for (const CgroupMount& mount : mounts) {
            if (mount.unified != unified) continue;
            if (!unified && !contains(mount.controllers, "memory")) continue;
            std::optional<std::string> below = relativeTo(mount.root, membership.path);
            if (!below) continue;
            // From the process's own group up to the mount's top: a parent's limit holds for
            // every group under it.
            for (;;) {
                // With mount point /sys/fs/cgroup and group /a/b this gives the files in /a/b,
                // then /a, then the top. The same tree mounted twice at one place, or listed
                // twice, adds no duplicates.
                std::string file = mount.mountPoint + *below + name;
                if (!contains(files, file)) files.push_back(std::move(file));
                if (below->empty()) break;
                below->erase(below->rfind('/'));
            }
        }
    }
    return files;
}

// Without the membership list there is nothing to look up. A missing mountinfo is passed on as
// empty text, which makes memoryLimitFiles() fall back to the usual mounts. Limit files that
// cannot be read are skipped, as the top group of version 2 has none.
std::optional<std::uint64_t> cgroupMemoryLimit(const ReadText& read) {
    const std::optional<std::string> cgroup = read("/proc/self/cgroup");
    if (!cgroup) return std::nullopt;
    const std::optional<std::string> mountinfo = read("/proc/self/mountinfo");
    std::optional<std::uint64_t> smallest;
    for (const std::string& file : memoryLimitFiles(*cgroup, mountinfo.value_or(""))) {
        const std::optional<std::string> text = read(file);
        if (!text) continue;
        const std::optional<std::uint64_t> limit = parseMemoryLimit(*text);
        if (limit && (!smallest || *limit < *smallest)) smallest = limit;
    }
    return smallest;
}

// With 16 GiB of physical memory and a 2 GiB cgroup limit, the budget is 2 GiB / 4 = 512 MiB. A
// limit of 0 counts as known and gives a budget of 0.
std::size_t logBudgetFor(const MemoryLimits& limits) {
    std::optional<std::uint64_t> smallest;
    for (const std::optional<std::uint64_t>& limit :
         {limits.physical, limits.cgroup, limits.addressSpace, limits.data})
        if (limit && (!smallest || *limit < *smallest)) smallest = limit;
    if (!smallest) return kBudgetWhenUnknown;
    // The cap matters where size_t is 32 bits wide and a quarter of the limit may not fit.
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(*smallest / 4, std::numeric_limits<std::size_t>::max()));
}

MemoryLimits currentMemoryLimits() {
    MemoryLimits limits;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // sysconf() gives -1 for a value it cannot tell. Both factors are widened first, since
    // 1,048,576 pages of 4096 bytes already overflow 32 bits.
    if (pages > 0 && pageSize > 0)
        limits.physical = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
    limits.cgroup = cgroupMemoryLimit(readFile);
    limits.addressSpace = resourceLimit(RLIMIT_AS);
    limits.data = resourceLimit(RLIMIT_DATA);
    return limits;
}

// Nothing is cached: each call reads the limits anew.
std::size_t logMemoryBudget() { return logBudgetFor(currentMemoryLimits()); }
