// The floor to measure against: a plain receive loop on port 7000 with the socket options the
// program itself uses, counting datagrams until the sender has been quiet for a while.
//   bare_receiver [PORT] [MAX_SECONDS] [poll|mmsg] [RCVBUF_BYTES]
// poll: poll and one recvmsg per datagram; mmsg: poll and recvmmsg of up to 64 at a time.
// RCVBUF_BYTES asks for that buffer as an ordinary user would (the kernel doubles it).
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// User and system time of the whole process are added, so the kernel's work inside the socket
// calls counts too. Only the difference between two readings is used.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 7000;
    const double maxSeconds = argc > 2 ? std::atof(argv[2]) : 60.0;
    const bool batched = argc > 3 && std::strcmp(argv[3], "mmsg") == 0;
    const int requested = argc > 4 ? std::atoi(argv[4]) : 0;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::perror("socket");
        return 1;
    }
    if (requested > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &requested, sizeof requested);
    } else {
        // 4 MiB. SO_RCVBUFFORCE may exceed the system's rmem_max but needs CAP_NET_ADMIN; without
        // it the plain request is made, which the kernel caps at that limit.
        int size = 4 << 20;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    // Zeroed, so the address stays INADDR_ANY and datagrams arriving on any local interface are
    // taken.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::perror("bind");
        return 1;
    }
    // Printed only once the port is bound, and flushed because stdout into a pipe is
    // block-buffered: whoever waits for this line would otherwise not see it in time.
    std::printf("ready\n");
    std::fflush(stdout);

    constexpr int kBatch = 64;
    // Static, as 64 buffers of 8192 bytes make 512 KiB, a lot for the stack.
    static unsigned char buffers[kBatch][8192];
    sockaddr_in from[kBatch]{};
    iovec parts[kBatch];
    mmsghdr messages[kBatch]{};
    for (int i = 0; i < kBatch; ++i) {
        parts[i] = {buffers[i], sizeof buffers[i]};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &from[i];
    }

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration<double>(maxSeconds);
    long received = 0;
    Clock::time_point first, last;
    double cpuAtFirst = 0;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Before the first datagram a timeout only leads back to the deadline check; after it, 500
        // ms of silence ends the run.
        if (poll(&p, 1, received ? 500 : 1000) <= 0) {
            if (received) break;
            continue;
        }
        int count = 0;
        if (batched) {
            // The kernel overwrites each name length with the size it stored, so it is set again
            // before every call.
            for (auto& m : messages) m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
            count = recvmmsg(fd, messages, kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
            if (count <= 0) continue;
        } else {
            iovec iov{buffers[0], sizeof buffers[0]};
            msghdr msg{};
            msg.msg_name = &from[0];
            msg.msg_namelen = sizeof from[0];
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            const ssize_t n = recvmsg(fd, &msg, MSG_TRUNC);
            // With MSG_TRUNC the result is the datagram's real length, so one of 9000 bytes gives
            // 9000, exceeds the 8192-byte buffer and is not counted.
            if (n <= 0 || n > static_cast<ssize_t>(sizeof buffers[0])) continue;
            count = 1;
        }
        if (!received) {
            first = Clock::now();
            cpuAtFirst = cpuSeconds();
        }
        // Taken at each receive, so the closing silence stays out of the measured time.
        last = Clock::now();
        received += count;
    }
    const double cpu = received ? cpuSeconds() - cpuAtFirst : 0;
    const double seconds = received > 1 ? std::chrono::duration<double>(last - first).count() : 0;
    std::printf("received %ld datagrams in %.3f s (%.0f/s)\n", received, seconds,
                seconds > 0 ? received / seconds : 0.0);
    // For example, 0.5 s of CPU over 100000 datagrams prints 5.00.
    std::printf("cpu us per datagram %.2f\n", received ? cpu * 1e6 / received : 0.0);
    close(fd);
    return 0;
}
