// Sends datagrams shaped like ours ("<seq> мой адрес=127.0.0.1\0") as fast as it can, or at a
// given rate, to one IPv4 address and port. Bounded by a count and by a time limit. BYTES
// (29 to 64, default 29) lengthens the message text so that each datagram has that size.
//   flood_sender ADDRESS PORT COUNT [RATE_PER_SECOND] [MAX_SECONDS] [BYTES]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s ADDRESS PORT COUNT [RATE] [MAX_SECONDS]\n", argv[0]);
        return 2;
    }
    const long count = std::atol(argv[3]);
    const double rate = argc > 4 ? std::atof(argv[4]) : 0.0;
    const double maxSeconds = argc > 5 ? std::atof(argv[5]) : 60.0;
    constexpr int kShortest = 29;  // "m0000000" and the address part with its NUL
    constexpr int kLongest = 64;
    const int bytes = std::clamp(argc > 6 ? std::atoi(argv[6]) : kShortest, kShortest, kLongest);
    const std::string padding(static_cast<std::size_t>(bytes - kShortest), 'x');

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) return 2;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return 1;

    const std::string label =
        "\x20\xEC\xEE\xE9\x20\xE0\xE4\xF0\xE5\xF1\x3D"
        "127.0.0.1";
    char payload[kLongest + 1];
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration<double>(maxSeconds);
    long sent = 0;
    for (long i = 0; i < count; ++i) {
        if ((i & 1023) == 0 && Clock::now() > deadline) break;
        if (rate > 0) {
            const auto due = start + std::chrono::duration<double>(i / rate);
            while (Clock::now() < due) {
            }
        }
        const int n =
            std::snprintf(payload, sizeof payload, "m%07ld%s%s", i, padding.c_str(), label.c_str());
        if (sendto(fd, payload, n + 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == n + 1)
            ++sent;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("sent %ld datagrams in %.3f s (%.0f/s)\n", sent, seconds, sent / seconds);
    close(fd);
    return 0;
}
