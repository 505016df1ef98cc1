#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A datagram as the tests' own plain peers receive it: the bytes and who sent them.
struct PeerDatagram {
    std::vector<std::uint8_t> payload;
    std::string fromAddress;
    std::uint16_t fromPort = 0;
};

// Reads the datagram waiting on a plain socket; nullopt when recvfrom fails (errno tells).
// Room for anything UDP can carry, so a peer never sees a datagram cut short.
inline std::optional<PeerDatagram> readPeerDatagram(int socket) {
    PeerDatagram datagram;
    datagram.payload.resize(70000);
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t length = ::recvfrom(socket, datagram.payload.data(), datagram.payload.size(), 0,
                                      reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (length < 0) return std::nullopt;
    datagram.payload.resize(static_cast<std::size_t>(length));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    datagram.fromAddress = text;
    datagram.fromPort = ntohs(from.sin_port);
    return datagram;
}
