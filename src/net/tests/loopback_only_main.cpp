#include <gtest/gtest.h>

#include "private_network.h"

// The main of the tests that bind port 7000 and send: they run only where loopback is all
// there is, as in the namespace CTest gives each of them.
int main(int argc, char** argv) {
    requireLoopbackOnlyNetwork(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
