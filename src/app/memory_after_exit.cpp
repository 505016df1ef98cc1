#include "memory_after_exit.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UDPCHAT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define UDPCHAT_SANITIZED 1
#endif
#endif

namespace {

constexpr std::size_t kHelperStack = std::size_t{64} * 1024;
// The helper shares the address space, so it reads its end of the pipe from here.
int g_helperReadEnd = -1;
constexpr int kDescriptorsWithoutCloseRange = 65536;

// Runs in the helper, on its own small stack, beside the process's threads: only raw system
// calls, no library state (it shares the process's thread-local storage and errno).
int holdAddressSpace(void* readEnd) {
    const int fd = *static_cast<const int*>(readEnd);
    // Its copies of the process's descriptors would keep the socket, the display connection
    // and whoever reads our output waiting for it.
    const bool closedBelow = fd == 0 || syscall(SYS_close_range, 0U, fd - 1U, 0U) == 0;
    const bool closedAbove = syscall(SYS_close_range, fd + 1U, UINT_MAX, 0U) == 0;
    if (!closedBelow || !closedAbove)  // a kernel before close_range
        for (int other = 0; other < kDescriptorsWithoutCloseRange; ++other)
            if (other != fd) syscall(SYS_close, other);
    // The write end closes when the process has ended, the last of its threads gone.
    char byte;
    while (syscall(SYS_read, fd, &byte, 1) > 0) {
    }
    syscall(SYS_exit, 0);
    return 0;
}

}  // namespace

void releaseMemoryAfterExit() noexcept {
#ifndef UDPCHAT_SANITIZED
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return;
    void* stack = mmap(nullptr, kHelperStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        return;
    }
    // The helper takes no signal: one meant for the program must not run a handler there.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    // No SIGCHLD and no wait: whoever adopts the helper when the process ends reaps it.
    g_helperReadEnd = pipeEnds[0];
    clone(holdAddressSpace, static_cast<char*>(stack) + kHelperStack, CLONE_VM, &g_helperReadEnd);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // Without a helper the process ends as it would have; with one, the write end stays open
    // until then.
    close(pipeEnds[0]);
#endif
}
