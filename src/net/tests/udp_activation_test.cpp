#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "exceptions.h"
#include "net_test_support.h"
#include "test_handover.h"
#include "udp_server.h"

// Every test here runs in a network namespace of its own with only loopback up.

namespace {

constexpr std::uint16_t kChatPort = 7000;

class ActivationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        descriptorsBefore = openDescriptorCount();
        threadsBefore = threadCount();
    }

    void expectNothingLeft() {
        EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
        EXPECT_EQ(settledThreadCount(threadsBefore), threadsBefore);
    }

    TestHandover handover;
    std::size_t descriptorsBefore = 0;
    std::size_t threadsBefore = 0;
};

TEST_F(ActivationTest, ActiveWhileLoadingIsOnlyRemembered) {
    TIdUDPServer server(handover);
    server.SetDefaultPort(kChatPort);
    server.SetActive(true);
    server.SetBroadcastEnabled(true);

    EXPECT_TRUE(server.Active());
    EXPECT_EQ(server.BoundPort(), 0);
    EXPECT_TRUE(portIsFree(kChatPort));
    EXPECT_EQ(threadCount(), threadsBefore);

    server.Loaded();
    EXPECT_TRUE(server.Active());
    EXPECT_EQ(server.BoundPort(), kChatPort);
    EXPECT_FALSE(portIsFree(kChatPort));

    server.Loaded();  // a second call changes nothing
    EXPECT_EQ(server.BoundPort(), kChatPort);
}

TEST_F(ActivationTest, InactiveWhenLoadedStaysOff) {
    TIdUDPServer server(handover);
    server.SetDefaultPort(kChatPort);
    server.SetActive(true);
    server.SetActive(false);
    server.Loaded();
    EXPECT_FALSE(server.Active());
    EXPECT_TRUE(portIsFree(kChatPort));
}

TEST_F(ActivationTest, AfterLoadingActiveActsAtOnce) {
    TIdUDPServer server(handover);
    server.SetDefaultPort(kChatPort);
    server.Loaded();
    EXPECT_FALSE(server.Active());

    server.SetActive(true);
    EXPECT_TRUE(server.Active());
    EXPECT_FALSE(portIsFree(kChatPort));
    EXPECT_EQ(threadCount(), threadsBefore + 1);  // the reader

    server.SetActive(false);
    EXPECT_FALSE(server.Active());
    EXPECT_TRUE(portIsFree(kChatPort));
    expectNothingLeft();
}

std::set<std::string> taskIds() {
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(entry.path().filename().string());
    return ids;
}

// The blocked signals of one thread of this process, as the kernel reports them.
std::uint64_t blockedSignalsOf(const std::string& task) {
    std::ifstream status("/proc/self/task/" + task + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

// Once the program takes termination requests its main thread has them unblocked; the
// listener's threads, started afterwards by every switch-on, must still have them blocked.
TEST_F(ActivationTest, ListenerThreadsBlockTerminationSignals) {
    const std::set<std::string> before = taskIds();
    sigset_t requests;
    sigemptyset(&requests);
    for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&requests, number);
    sigset_t saved;
    pthread_sigmask(SIG_UNBLOCK, &requests, &saved);

    Inbox inbox;
    TIdUDPServer server(handover);
    server.SetDefaultPort(kChatPort);
    server.SetOnUDPRead(inbox.handler());
    server.Loaded();
    server.SetActive(true);
    server.SetActive(false);
    server.SetActive(true);
    // A thread shows every signal blocked until it first runs: one datagram through it, and
    // it has set the mask it keeps.
    PlainUdpSocket().sendTo("127.0.0.1", kChatPort, bytesOf("masks"));
    ASSERT_TRUE(inbox.waitForCount(1));
    std::size_t listenerThreads = 0;
    for (const std::string& task : taskIds()) {
        if (before.count(task)) continue;
        ++listenerThreads;
        const std::uint64_t blocked = blockedSignalsOf(task);
        for (int number : {SIGTERM, SIGINT, SIGHUP})
            EXPECT_TRUE(blocked & (std::uint64_t{1} << (number - 1)))
                << "signal " << number << " open in thread " << task;
    }
    EXPECT_EQ(listenerThreads, 1u);  // the reader
    // The thread that switched the endpoint on keeps its own mask.
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    EXPECT_FALSE(sigismember(&now, SIGTERM));
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

TEST_F(ActivationTest, DestructionReleasesSocketAndThread) {
    {
        TIdUDPServer server(handover);
        server.SetDefaultPort(kChatPort);
        server.SetActive(true);
        server.Loaded();
        ASSERT_EQ(server.BoundPort(), kChatPort);
    }
    EXPECT_TRUE(portIsFree(kChatPort));
    expectNothingLeft();
}

TEST_F(ActivationTest, DefaultPortZeroTakesAnEphemeralPort) {
    TIdUDPServer server(handover);
    server.SetDefaultPort(0);
    server.Loaded();
    server.SetActive(true);
    EXPECT_NE(server.BoundPort(), 0);
}

// The thread that serves the hand-over switches the endpoint off while the listener waits
// there with a datagram: the delivery is withdrawn, nothing hangs, and switching on works.
TEST_F(ActivationTest, SwitchedOffWhileItsDeliveryWaitsInTheHandOver) {
    Inbox inbox;
    TIdUDPServer server(handover);
    server.SetDefaultPort(kChatPort);
    server.SetOnUDPRead(inbox.handler());
    server.Loaded();
    const PlainUdpSocket peer;
    descriptorsBefore = openDescriptorCount();
    for (int round = 0; round < 3; ++round) {
        server.SetActive(true);
        handover.hold();
        peer.sendTo("127.0.0.1", kChatPort, bytesOf("withdrawn"));
        ASSERT_TRUE(handover.waitUntilQueued(1));
        server.SetActive(false);
        EXPECT_FALSE(server.Active());
        handover.release();
        handover.drain();
        EXPECT_EQ(inbox.count(), 0u);
        expectNothingLeft();
    }
    server.SetActive(true);
    peer.sendTo("127.0.0.1", kChatPort, bytesOf("delivered"));
    ASSERT_TRUE(inbox.waitForCount(1));
    EXPECT_EQ(inbox.snapshot().front().payload, bytesOf("delivered"));
}

struct HolderCase {
    const char* name;
    const char* address;  // nullptr: a second endpoint holds the port
};

class PortTakenTest : public ActivationTest, public ::testing::WithParamInterface<HolderCase> {};

TEST_P(PortTakenTest, CouldNotBindAndNothingLeft) {
    std::optional<PlainUdpSocket> plainHolder;
    std::unique_ptr<TIdUDPServer> endpointHolder;
    if (GetParam().address) {
        plainHolder.emplace(GetParam().address, kChatPort);
    } else {
        endpointHolder = std::make_unique<TIdUDPServer>(handover);
        endpointHolder->SetDefaultPort(kChatPort);
        endpointHolder->Loaded();
        endpointHolder->SetActive(true);
    }
    // Read at the end of the block below; the analyzer follows FAIL()'s return and calls them
    // never read.
    // NOLINTBEGIN(clang-analyzer-deadcode.DeadStores)
    const std::size_t descriptors = openDescriptorCount();
    const std::size_t threads = threadCount();
    // NOLINTEND(clang-analyzer-deadcode.DeadStores)

    {
        TIdUDPServer server(handover);
        server.SetDefaultPort(kChatPort);
        server.SetBroadcastEnabled(true);
        server.SetActive(true);
        try {
            server.Loaded();
            FAIL() << "no exception";
        } catch (const EIdCouldNotBindSocket& error) {
            EXPECT_EQ(error.message(),
                      "Could not bind socket. Address and port are already in use.");
        }
        EXPECT_FALSE(server.Active());
        EXPECT_EQ(openDescriptorCount(), descriptors);
        EXPECT_EQ(settledThreadCount(threads), threads);
    }
    plainHolder.reset();
    endpointHolder.reset();
    expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Holders, PortTakenTest,
                         ::testing::Values(HolderCase{"AllAddresses", "0.0.0.0"},
                                           HolderCase{"Loopback", "127.0.0.1"},
                                           HolderCase{"SecondEndpoint", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// Lets the process open only `spare` more descriptors while it lives.
class DescriptorLimit {
  public:
    explicit DescriptorLimit(int spare) {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        // Descriptors are numbered lowest free first; the limit caps the number.
        const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowestFree);
        rlimit limited = m_saved;
        limited.rlim_cur = static_cast<rlim_t>(lowestFree + spare);
        ::setrlimit(RLIMIT_NOFILE, &limited);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }

  private:
    rlimit m_saved{};
};

struct ExhaustionCase {
    const char* name;
    int spare;
    std::string message;
};

class ExhaustionTest : public ActivationTest,
                       public ::testing::WithParamInterface<ExhaustionCase> {};

TEST_P(ExhaustionTest, FailsWithItsTextAndLeavesNothing) {
    TIdUDPServer server(handover);
    server.SetDefaultPort(kChatPort);
    server.SetBroadcastEnabled(true);
    server.SetActive(true);
    std::exception_ptr failure;
    {
        // Only the bare exception is kept while descriptors are short: the undefined
        // behaviour sanitizer needs a pipe to check a polymorphic call.
        const DescriptorLimit limit(GetParam().spare);
        try {
            server.Loaded();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    ASSERT_TRUE(failure) << "no exception";
    try {
        std::rethrow_exception(failure);
    } catch (const Exception& error) {
        EXPECT_EQ(error.message(), GetParam().message);
    }
    EXPECT_FALSE(server.Active());
    EXPECT_TRUE(portIsFree(kChatPort));
    expectNothingLeft();

    server.SetActive(true);  // with descriptors to spare again
    EXPECT_EQ(server.BoundPort(), kChatPort);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, ExhaustionTest,
    ::testing::Values(ExhaustionCase{"NoSocket", 0, "Cannot allocate socket."},
                      // The socket is bound, then the listener cannot get its wake descriptor.
                      ExhaustionCase{"NoListener", 1,
                                     "Thread creation error: Too many open files"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
