#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "exceptions.h"
#include "net_test_support.h"
#include "test_handover.h"
#include "udp_server.h"

// Every test here runs in a network namespace of its own with only loopback up, so binding
// port 7000 collides with nothing and nothing leaves the machine.

namespace {

constexpr std::uint16_t kChatPort = 7000;
const Ipv4Bytes kResolverAnswer{127, 0, 0, 9};

class SendTest : public ::testing::Test {
  protected:
    void openServer(std::uint16_t port = kChatPort) {
        server.SetDefaultPort(port);
        server.SetBroadcastEnabled(true);
        server.SetActive(true);
        server.Loaded();
    }

    void send(const std::string& host, std::int32_t port, const Bytes& payload) {
        server.SendDatagram(host, port, payload.data(), static_cast<std::int32_t>(payload.size()));
    }

    TestHandover handover;
    Inbox inbox;  // before the server: a delivery may still be running until it goes
    TIdUDPServer server{handover};
};

struct ResolutionCase {
    const char* name;
    std::string host;
    Ipv4Bytes destination;
    bool asksResolver;
};

class ResolutionTest : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(ResolutionTest, HostTextGoesToItsDestination) {
    const auto& c = GetParam();
    TestHandover handover;
    TIdUDPServer server(handover);
    std::vector<std::string> asked;
    server.SetResolver([&](const std::string& host) {
        asked.push_back(host);
        return kResolverAnswer;
    });

    EXPECT_EQ(server.ResolveHost(c.host), c.destination);
    if (c.asksResolver)
        EXPECT_EQ(asked, std::vector<std::string>{c.host});
    else
        EXPECT_TRUE(asked.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, ResolutionTest,
    ::testing::Values(ResolutionCase{"LocalhostUpper", "LOCALHOST", {127, 0, 0, 1}, false},
                      ResolutionCase{"LocalhostLower", "localhost", {127, 0, 0, 1}, false},
                      ResolutionCase{"LocalhostMixed", "LocalHost", {127, 0, 0, 1}, false},
                      ResolutionCase{"LeadingSpaceInField", " 10.0.0.1", {10, 0, 0, 1}, false},
                      ResolutionCase{"DollarHexField", "$7F.0.0.1", {127, 0, 0, 1}, false},
                      ResolutionCase{"ZeroXHexField", "0x7f.0.0.1", {127, 0, 0, 1}, false},
                      ResolutionCase{"LeadingZeroIsDecimal", "010.0.0.1", {10, 0, 0, 1}, false},
                      ResolutionCase{
                          "LimitedBroadcast", "255.255.255.255", {255, 255, 255, 255}, false},
                      ResolutionCase{"TrailingSpace", "10.0.0.1 ", kResolverAnswer, true},
                      ResolutionCase{"ThreeFields", "1.2.3", kResolverAnswer, true},
                      ResolutionCase{"FiveFields", "1.2.3.4.5", kResolverAnswer, true},
                      ResolutionCase{"FieldAbove255", "256.1.1.1", kResolverAnswer, true},
                      ResolutionCase{"EmptyField", "1..2.3", kResolverAnswer, true},
                      ResolutionCase{"LocalhostWithSpace", " LOCALHOST", kResolverAnswer, true},
                      ResolutionCase{"Empty", "", kResolverAnswer, true},
                      ResolutionCase{"Name", "peer.example", kResolverAnswer, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct PortCase {
    const char* name;
    std::int32_t given;
    std::uint16_t sentTo;
};

class PortTest : public SendTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortTest, LowSixteenBitsArePortSentTo) {
    const auto& c = GetParam();
    constexpr std::uint16_t kOwnPort = 40000;
    openServer(kOwnPort);
    const PlainUdpSocket peer("127.0.0.1", c.sentTo);
    const Bytes payload = bytesOf(std::string("to port ") + c.name);

    send("127.0.0.1", c.given, payload);

    const auto received = peer.receive();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->payload, payload);
    EXPECT_EQ(received->fromPort, kOwnPort);
}

INSTANTIATE_TEST_SUITE_P(Ports, PortTest,
                         ::testing::Values(PortCase{"Default", 7000, 7000},
                                           PortCase{"Highest", 65535, 65535},
                                           PortCase{"Wraps70000", 70000, 4464},
                                           PortCase{"MinusOne", -1, 65535},
                                           PortCase{"WrapsNegative", -65536 + 7000, 7000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SendTest, PeerGetsExactBytesFromDefaultPort) {
    openServer();
    const PlainUdpSocket peer("127.0.0.1", 7001);
    Bytes payload = bytesOf("Edit1 \xEC\xEE\xE9 \xE0\xE4\xF0\xE5\xF1=127.0.0.1");
    payload.push_back(0);

    send("127.0.0.1", 7001, payload);

    const auto received = peer.receive();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->payload, payload);
    EXPECT_EQ(received->fromPort, kChatPort);
    EXPECT_EQ(server.BoundPort(), kChatPort);
}

TEST_F(SendTest, OneDatagramPerSend) {
    openServer();
    const PlainUdpSocket peer("127.0.0.1", 7001);
    for (const char* text : {"first", "second", "third"}) send("LOCALHOST", 7001, bytesOf(text));
    for (const char* text : {"first", "second", "third"}) {
        const auto received = peer.receive();
        ASSERT_TRUE(received);
        EXPECT_EQ(received->payload, bytesOf(text));
    }
    EXPECT_FALSE(peer.receive(std::chrono::milliseconds(100)));
}

TEST_F(SendTest, ResolvedNameIsTheDestination) {
    openServer();
    const PlainUdpSocket peer("127.0.0.9", 7001);
    server.SetResolver([](const std::string&) { return kResolverAnswer; });
    send("peer.example", 7001, bytesOf("via name"));
    const auto received = peer.receive();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->payload, bytesOf("via name"));
}

TEST_F(SendTest, SendingToOwnPortReachesOwnHandler) {
    server.SetOnUDPRead(inbox.handler());
    openServer();
    send("127.0.0.1", kChatPort, bytesOf("round trip"));
    ASSERT_TRUE(inbox.waitForCount(1));
    const auto got = inbox.snapshot().front();
    EXPECT_EQ(got.payload, bytesOf("round trip"));
    EXPECT_EQ(got.fromAddress, "127.0.0.1");
    EXPECT_EQ(got.fromPort, kChatPort);
}

TEST_F(SendTest, SwitchedOffEndpointOpensItselfToSend) {
    server.SetDefaultPort(kChatPort);
    server.Loaded();
    ASSERT_FALSE(server.Active());
    const PlainUdpSocket peer("127.0.0.1", 7001);
    send("127.0.0.1", 7001, bytesOf("opened by the send"));
    EXPECT_TRUE(server.Active());
    const auto received = peer.receive();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->fromPort, kChatPort);
}

struct FailureCase {
    const char* name;
    std::string host;
    std::int32_t port;
    std::size_t length;
    std::string message;
};

class SendFailureTest : public SendTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SendFailureTest, ShowsExactTextSendsNothingAndNextSendWorks) {
    const auto& c = GetParam();
    openServer();
    server.SetResolver([](const std::string&) -> Ipv4Bytes { throw EIdSocketError(11001); });
    const PlainUdpSocket peer("127.0.0.1", static_cast<std::uint16_t>(c.port));

    try {
        send(c.host, c.port, Bytes(c.length, 'x'));
        FAIL() << "no exception";
    } catch (const Exception& error) {
        EXPECT_EQ(error.message(), c.message);
    }
    if (c.port != 0) {
        EXPECT_FALSE(peer.receive(std::chrono::milliseconds(200)));
    }

    const PlainUdpSocket next("127.0.0.1", 7001);
    send("127.0.0.1", 7001, bytesOf("next"));
    const auto received = next.receive();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->payload, bytesOf("next"));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SendFailureTest,
    ::testing::Values(
        FailureCase{"NameNotFound", "no-such-host", 7002, 5, "Socket Error # 11001\r\n"},
        FailureCase{"TooLongForTheStack", "127.0.0.1", 7002, 70000, "Package Size Too Big."},
        FailureCase{"LargestUdpPayloadPlusOne", "127.0.0.1", 7002, 65508, "Package Size Too Big."},
        // Linux refuses port 0 as an invalid argument.
        FailureCase{"PortZero", "127.0.0.1", 0, 5, "Socket Error # 10022\r\nInvalid argument."},
        FailureCase{"Port65536IsZero", "127.0.0.1", 65536, 5,
                    "Socket Error # 10022\r\nInvalid argument."},
        // Only loopback is up in the test's namespace, so there is no route.
        FailureCase{"NoRoute", "10.1.2.3", 7002, 5,
                    "Socket Error # 10051\r\nNetwork is unreachable."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SendTest, LookupFailureCarriesItsNumber) {
    openServer();
    for (const int code : {11001, 11002, 11003, 11004}) {
        server.SetResolver([code](const std::string&) -> Ipv4Bytes { throw EIdSocketError(code); });
        try {
            send("somewhere", 7001, bytesOf("x"));
            ADD_FAILURE() << "no exception for " << code;
        } catch (const EIdSocketError& error) {
            EXPECT_EQ(error.lastError(), code);
            EXPECT_EQ(error.message(), "Socket Error # " + std::to_string(code) + "\r\n");
        }
    }
}

TEST_F(SendTest, LargestUdpPayloadGoesThrough) {
    openServer();
    const PlainUdpSocket peer("127.0.0.1", 7001);
    const Bytes payload(65507, 'z');
    send("127.0.0.1", 7001, payload);
    const auto received = peer.receive();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->payload.size(), payload.size());
}

// A subnet broadcast on the namespace's own loopback, so the test can see both answers of the
// stack: refused without SO_BROADCAST, delivered with it.
TEST_F(SendTest, BroadcastNeedsBroadcastEnabled) {
    ASSERT_EQ(std::system("ip addr add 10.9.0.1/24 brd 10.9.0.255 dev lo"), 0);
    const PlainUdpSocket peer("0.0.0.0", 7001);
    openServer();

    send("10.9.0.255", 7001, bytesOf("to all"));
    const auto received = peer.receive();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->payload, bytesOf("to all"));
    EXPECT_EQ(received->fromPort, kChatPort);

    server.SetBroadcastEnabled(false);
    try {
        send("10.9.0.255", 7001, bytesOf("refused"));
        FAIL() << "no exception";
    } catch (const EIdSocketError& error) {
        EXPECT_EQ(error.message(), "Socket Error # 10013\r\nAccess denied.");
    }
}

}  // namespace
