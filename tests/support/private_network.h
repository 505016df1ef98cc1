#pragma once

#include <ifaddrs.h>
#include <net/if.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

// The tests that send do so where only loopback is up (tests/netns-run.sh, which CTest goes
// through): there the limited broadcast and the routes they try lead nowhere. Started by hand
// on a machine's own network, the same sends would reach its LAN.

// Whether no interface but loopback is up in this process's network namespace.
inline bool onlyLoopbackIsUp() {
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0) return false;
    bool onlyLoopback = true;
    for (const ifaddrs* i = interfaces; i; i = i->ifa_next)
        if ((i->ifa_flags & IFF_UP) && !(i->ifa_flags & IFF_LOOPBACK)) onlyLoopback = false;
    ::freeifaddrs(interfaces);
    return onlyLoopback;
}

// Ends the test program as skipped (77) unless it runs where only loopback is up. Listing the
// tests sends nothing, so that is always allowed.
inline void requireLoopbackOnlyNetwork(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--gtest_list_tests" || arg == "-functions") return;
    }
    if (onlyLoopbackIsUp()) return;
    std::fprintf(stderr,
                 "SKIP: this test sends where a real network would carry it; run it through "
                 "tests/netns-run.sh, as CTest does\n");
    std::exit(77);
}
