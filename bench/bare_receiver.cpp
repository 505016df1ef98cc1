// The floor to measure against: a plain receive loop on port 7000 with the socket options the
// program itself uses, counting datagrams until the sender has been quiet for a while.
//   bare_receiver [PORT] [MAX_SECONDS]
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 7000;
    const double maxSeconds = argc > 2 ? std::atof(argv[2]) : 60.0;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 4 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::perror("bind");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration<double>(maxSeconds);
    long received = 0;
    Clock::time_point first, last;
    unsigned char buffer[8192];
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, received ? 500 : 1000) <= 0) {
            if (received) break;
            continue;
        }
        sockaddr_in from{};
        iovec iov{buffer, sizeof buffer};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        const ssize_t n = recvmsg(fd, &msg, MSG_TRUNC);
        if (n <= 0 || n > static_cast<ssize_t>(sizeof buffer)) continue;
        if (!received) first = Clock::now();
        last = Clock::now();
        ++received;
    }
    const double seconds = received > 1 ? std::chrono::duration<double>(last - first).count() : 0;
    std::printf("received %ld datagrams in %.3f s (%.0f/s)\n", received, seconds,
                seconds > 0 ? received / seconds : 0.0);
    close(fd);
    return 0;
}
