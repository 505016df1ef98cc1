#include "host_lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Room for a few dozen addresses and aliases at first; a longer answer grows it.
constexpr std::size_t kFirstBufferBytes = 1024;
constexpr std::size_t kLargestBufferBytes = std::size_t{1024} * 1024;

int eaiFromHerrno(int herror, int error) {
    switch (herror) {
        case HOST_NOT_FOUND:
            return EAI_NONAME;
        case TRY_AGAIN:
            return EAI_AGAIN;
        case NO_DATA:
            return EAI_NODATA;
        case NETDB_INTERNAL:
            return error != 0 ? EAI_SYSTEM : EAI_FAIL;
        default:
            return EAI_FAIL;
    }
}

// Numbers in the forms the C library reads ("0x7f.1", "1.2.3"), without asking anyone; the
// name service would only take plain decimal ones.
bool numericAddress(const std::string& host, Ipv4Bytes& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return false;
    const bool found = list && list->ai_addr && list->ai_addrlen >= sizeof(sockaddr_in);
    if (found) {
        sockaddr_in entry;
        std::memcpy(&entry, list->ai_addr, sizeof entry);
        std::memcpy(address.data(), &entry.sin_addr, address.size());
    }
    ::freeaddrinfo(list);
    return found;
}

}  // namespace

int lookupIpv4(const std::string& host, std::vector<Ipv4Bytes>& addresses, int& errnoAfter) {
    addresses.clear();
    errnoAfter = 0;
    // The service calls an empty name a failure of its own; to the user it is a name that
    // no host has.
    if (host.empty()) return EAI_NONAME;
    if (Ipv4Bytes numeric; numericAddress(host, numeric)) {
        addresses.push_back(numeric);
        return 0;
    }
    std::vector<char> buffer(kFirstBufferBytes);
    hostent entry{};
    hostent* found = nullptr;
    int herror = 0;
    for (;;) {
        errno = 0;
        const int result = ::gethostbyname2_r(host.c_str(), AF_INET, &entry, buffer.data(),
                                              buffer.size(), &found, &herror);
        if (result == ERANGE && buffer.size() < kLargestBufferBytes) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (result != 0 || !found) {
            errnoAfter = result != 0 ? result : errno;
            return eaiFromHerrno(herror, errnoAfter);
        }
        break;
    }
    if (found->h_addrtype != AF_INET || found->h_length != 4) return EAI_NODATA;
    for (char** address = found->h_addr_list; address && *address; ++address) {
        Ipv4Bytes bytes;
        std::memcpy(bytes.data(), *address, bytes.size());
        addresses.push_back(bytes);
    }
    return 0;
}
