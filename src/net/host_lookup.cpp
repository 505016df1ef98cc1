#include "host_lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

struct AddrinfoDeleter {
    void operator()(addrinfo* list) const noexcept { ::freeaddrinfo(list); }
};

}  // namespace

int lookupIpv4(const std::string& host, std::vector<Ipv4Bytes>& addresses, int& errnoAfter) {
    addresses.clear();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // One socket type, or every address comes back once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* raw = nullptr;
    errno = 0;
    const int result = ::getaddrinfo(host.c_str(), nullptr, &hints, &raw);
    errnoAfter = errno;
    const std::unique_ptr<addrinfo, AddrinfoDeleter> list(raw);
    if (result != 0) return result;
    for (const addrinfo* entry = list.get(); entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || !entry->ai_addr ||
            entry->ai_addrlen < sizeof(sockaddr_in))
            continue;
        sockaddr_in address;
        std::memcpy(&address, entry->ai_addr, sizeof address);
        Ipv4Bytes bytes;
        std::memcpy(bytes.data(), &address.sin_addr, bytes.size());
        addresses.push_back(bytes);
    }
    return 0;
}
