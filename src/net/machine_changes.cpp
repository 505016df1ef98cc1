/*
 * Folds the signals of four sources into one answer: the watched files, the host name, the mount
 * table and the interfaces each bring a descriptor, and a single poll covers them. An object is
 * given out only once all four are open. When the poll returns, the sources that fired are drained
 * or set anew as they need, and their words are merged into one Heard.
 */
#include "machine_changes.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>

MachineChanges::MachineChanges(std::vector<std::string> files,
                               std::shared_ptr<InterfaceList> interfaces)
    : m_files(std::move(files)),
      // The kernel tells each open file of these of a change once, as POLLPRI.
      m_hostName(::open("/proc/sys/kernel/hostname", O_RDONLY | O_CLOEXEC)),
      m_mounts(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)),
      m_interfaces(std::move(interfaces)) {}

std::unique_ptr<MachineChanges> MachineChanges::make(std::vector<std::string> files,
                                                     std::shared_ptr<InterfaceList> interfaces) {
    // Tested before `interfaces` is moved from below, which leaves it empty.
    if (!interfaces || interfaces->changesFd() < 0) return nullptr;
    std::unique_ptr<MachineChanges> changes(
        new MachineChanges(std::move(files), std::move(interfaces)));
    if (!changes->m_files.valid() || !changes->m_hostName || !changes->m_mounts) return nullptr;
    return changes;
}

SourceChanges::Heard MachineChanges::poll(int wakeFd, int timeoutMs) {
    enum { kFiles, kHostName, kMounts, kInterfaces, kWake };
    // A negative descriptor (no wake descriptor) is passed over by the poll.
    std::array<pollfd, 5> waits{{{m_files.fd(), POLLIN, 0},
                                 {m_hostName.get(), POLLPRI, 0},
                                 {m_mounts.get(), POLLPRI, 0},
                                 {m_interfaces->changesFd(), POLLIN, 0},
                                 {wakeFd, POLLIN, 0}}};
    // A signal restarts the poll with the full timeout, which costs nothing as the callers pass
    // only -1 or 0.
    while (::poll(waits.data(), waits.size(), timeoutMs) < 0) {
        if (errno != EINTR) return Heard::deaf;
    }
    Heard heard = Heard::nothing;
    // std::max goes by the declared order of Heard's values, so the result does not depend on
    // which source is asked first.
    const auto hear = [&](Heard what) { heard = std::max(heard, what); };
    for (const auto& wait : waits)
        if (wait.revents & POLLNVAL) return Heard::deaf;
    if (waits[kFiles].revents) hear(m_files.take());
    if (waits[kHostName].revents) hear(Heard::change);
    // A mount can put another file behind a watched path, so the file watches are set anew; if
    // that fails, later changes would go unheard.
    if (waits[kMounts].revents) hear(m_files.rearm() ? Heard::change : Heard::deaf);
    if (waits[kInterfaces].revents) hear(m_interfaces->takeChanges() ? Heard::change : Heard::deaf);
    // The wake entry is neither looked at nor read: a wake alone gives Heard::nothing, and
    // emptying that descriptor is left to the caller.
    return heard;
}
