#include "file_changes.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

namespace {

// As many links as the kernel follows in one path.
constexpr int kMostLinks = 40;
// Where the paths lead can change while the watches are set; then they are set again, as
// often as this.
constexpr int kMostArmings = 4;

// In a folder, the names that come and go: not what is written to the files in it, which
// may be busy ones, and of which only the watched files' writes matter.
constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;
constexpr std::uint32_t kFileEvents =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_MASK_ADD;

// A name in a folder whose change would make a path lead elsewhere.
struct Place {
    std::string folder;
    std::string name;
    bool operator==(const Place&) const = default;
};

// Where a path leads now, and where a change would make it lead elsewhere.
struct Route {
    std::vector<Place> places;
    std::string file;  // what it leads to at last, which may not exist
    bool operator==(const Route&) const = default;
};

// The names of `path` onto a stack, its first name on top.
void pushNames(std::vector<std::string>& stack, const std::string& path) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < path.size()) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        if (end > at) names.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    stack.insert(stack.end(), names.rbegin(), names.rend());
}

std::optional<std::string> linkTarget(const std::string& path) {
    std::array<char, 4096> target;
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
    return std::string(target.data(), static_cast<std::size_t>(length));
}

// Follows `path` name by name, as the kernel resolves it.
Route routeOf(const std::string& path) {
    Route route;
    std::vector<std::string> names;
    pushNames(names, path);
    std::string at;  // what is resolved so far; empty: the root
    int links = 0;
    while (!names.empty()) {
        const std::string name = std::move(names.back());
        names.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            at.erase(std::min(at.size(), at.rfind('/')));
            continue;
        }
        const std::string folder = at.empty() ? "/" : at;
        std::string next = at;
        next += '/';
        next += name;
        struct stat entry = {};
        if (links < kMostLinks && ::lstat(next.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
            if (auto target = linkTarget(next)) {
                ++links;
                route.places.push_back({folder, name});
                if (target->front() == '/') at.clear();
                pushNames(names, *target);
                continue;
            }
        }
        if (names.empty()) route.places.push_back({folder, name});
        at = next;
    }
    route.file = at.empty() ? "/" : at;
    return route;
}

}  // namespace

FileChanges::FileChanges(std::vector<std::string> paths)
    : m_paths(std::move(paths)), m_inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    rearm();
}

SourceChanges::Heard FileChanges::take() {
    using Heard = SourceChanges::Heard;
    if (!m_inotify) return Heard::deaf;
    bool changed = false;
    alignas(inotify_event) std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t got = ::read(m_inotify.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (got <= 0) {
            m_inotify.reset();
            return Heard::deaf;
        }
        for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
            inotify_event event;
            std::memcpy(&event, buffer.data() + at, sizeof event);
            const char* name = buffer.data() + at + sizeof event;
            at += sizeof event + event.len;
            // Events were lost: any of them may have been one of ours.
            if (event.mask & IN_Q_OVERFLOW) {
                changed = true;
                continue;
            }
            const auto watch = m_watches.find(event.wd);
            if (watch == m_watches.end()) continue;  // a watch let go of: its last events
            // A watched file, or the watched folder itself going away, is ours whatever the
            // event; in a folder only the entries we follow are.
            constexpr std::uint32_t kGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
            const bool whole = watch->second.file || (event.mask & kGone) != 0;
            const std::size_t length = event.len > 0 ? ::strnlen(name, event.len) : 0;
            if (whole || (length > 0 && watch->second.names.contains(std::string(name, length)))) {
                changed = true;
            }
        }
    }
    if (!changed) return Heard::nothing;
    return rearm() ? Heard::change : Heard::deaf;
}

bool FileChanges::rearm() {
    if (!m_inotify) return false;
    std::map<int, Watch> watches;
    const auto fail = [&] {
        m_inotify.reset();
        m_watches.clear();
        return false;
    };
    for (const auto& path : m_paths) {
        for (int armed = 0;; ++armed) {
            if (armed == kMostArmings) return fail();
            const Route route = routeOf(path);
            for (const Place& place : route.places) {
                const int watch =
                    ::inotify_add_watch(m_inotify.get(), place.folder.c_str(), kFolderEvents);
                if (watch < 0) return fail();
                watches[watch].names.insert(place.name);
            }
            const int watch = ::inotify_add_watch(m_inotify.get(), route.file.c_str(), kFileEvents);
            if (watch >= 0) {
                watches[watch].file = true;
            } else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
                // Missing, the path's last folder hears it come; anything else (too many
                // watches, a file that may not be read) cannot be watched.
                return fail();
            }
            // A link on the way that changed before its folder was watched would go unheard.
            if (routeOf(path) == route) break;
        }
    }
    for (const auto& [watch, what] : m_watches)
        if (!watches.contains(watch)) ::inotify_rm_watch(m_inotify.get(), watch);
    m_watches = std::move(watches);
    return true;
}
