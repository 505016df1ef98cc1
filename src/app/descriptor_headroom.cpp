#include "descriptor_headroom.h"

#include <dirent.h>
#include <sys/resource.h>

#include <QByteArray>
#include <QString>
#include <cstdio>

#include "application.h"

namespace {

// A full run (window, both workers, an error box, the clipboard) holds 11 beyond the three
// standard ones; twice that leaves room for input methods, the accessibility bus and fonts.
constexpr rlim_t kNeeded = 24;

rlim_t openDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 3;
    rlim_t count = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count > 0 ? count - 1 : 0;  // without the one that reads the folder
}

}  // namespace

bool ensureDescriptorHeadroom(const char* programPath) noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
    const rlim_t open = openDescriptors();
    if (limit.rlim_cur >= open + kNeeded) return true;
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= open + kNeeded) {
        limit.rlim_cur = open + kNeeded;
        if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) return true;
    }
    const rlim_t free = limit.rlim_cur > open ? limit.rlim_cur - open : 0;
    QByteArray title;
    try {
        title = Application::titleFor(programPath ? programPath : "").toUtf8();
    } catch (...) {
    }
    std::fprintf(stderr,
                 "%s: too few file descriptors left to start: %llu free, %llu needed "
                 "(see ulimit -n)\n",
                 title.constData(), static_cast<unsigned long long>(free),
                 static_cast<unsigned long long>(kNeeded));
    return false;
}
