#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Sends that fail, and the exact text the user is shown, for every layer that sends: the
// endpoint alone, the window's button, the window under bad input. Each runs in a network
// namespace of its own with only loopback up and a name service that knows no name, so no
// route leads anywhere but loopback and no interface can broadcast.
struct SendFailureCase {
    const char* name;  // says what the row proves; also a test name, so letters and digits
    const char* host;
    std::int32_t port;           // kPeerPort: the test's own peer, which must get nothing
    std::size_t datagramLength;  // every byte, the final zero included
    const char* message;
};

inline constexpr std::int32_t kPeerPort = -1;

inline constexpr std::array<SendFailureCase, 8> kSendFailures{{
    {"NameNobodyKnows", "no-such-host.invalid", kPeerPort, 30, "Socket Error # 11001\r\n"},
    // Linux refuses port 0 as an invalid argument; 65536 is port 0 too.
    {"PortZero", "127.0.0.1", 0, 30, "Socket Error # 10022\r\nInvalid argument."},
    {"Port65536IsPortZero", "127.0.0.1", 65536, 30, "Socket Error # 10022\r\nInvalid argument."},
    {"UnicastWithoutRoute", "10.1.2.3", 7000, 30,
     "Socket Error # 10051\r\nNetwork is unreachable."},
    // Without a route the limited broadcast would go out on each interface that can
    // broadcast; loopback cannot, so there is nowhere for it to go.
    {"LimitedBroadcastWithoutBroadcastInterface", "255.255.255.255", kPeerPort, 30,
     "Socket Error # 10051\r\nNetwork is unreachable."},
    // IPv4 on loopback carries at most 65507 bytes in one datagram.
    {"OneByteMoreThanUdpCarries", "127.0.0.1", kPeerPort, 65508, "Package Size Too Big."},
    {"LongerThanAnyDatagram", "127.0.0.1", kPeerPort, 70000, "Package Size Too Big."},
    {"TooLongForAnyDatagramToTheBroadcast", "255.255.255.255", kPeerPort, 70000,
     "Package Size Too Big."},
}};
