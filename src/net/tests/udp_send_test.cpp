/*
 * Exercises the UDP endpoint's send path end to end: turning host text into an address, narrowing
 * the port, putting one datagram on the wire, and raising the expected error text. The socket
 * tests share one pattern: open the endpoint, bind a plain peer, send, then compare payload and
 * sender address with what the peer got. The peer has to be bound before the send, since a
 * datagram to a port nobody holds is lost. Limited broadcasts run over veth pairs built per test.
 * The interface failure and interface choice tests skip the endpoint and call sendOneDatagram and
 * broadcastInterfaces directly with invented interface lists.
 */
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "datagram_send.h"
#include "exceptions.h"
#include "net_test_support.h"
#include "send_failures.h"
#include "test_handover.h"
#include "udp_server.h"
#include "unique_fd.h"

// Every test here runs in a network namespace of its own with only loopback up, so binding
// port 7000 collides with nothing and nothing leaves the machine.

namespace {

constexpr std::uint16_t kChatPort = 7000;
const Ipv4Bytes kResolverAnswer{127, 0, 0, 9};

class SendTest : public ::testing::Test {
  protected:
    // Broadcast is switched on here, so a test that wants a refusal has to switch it off itself.
    // The fixed port matters because the tests compare the sender's port with it.
    void openServer(std::uint16_t port = kChatPort) {
        server.SetDefaultPort(port);
        server.SetBroadcastEnabled(true);
        server.SetActive(true);
        server.Loaded();
    }

    // Passes the length explicitly, so payloads with zero bytes go through whole.
    void send(const std::string& host, std::int32_t port, const Bytes& payload) {
        server.SendDatagram(host, port, payload.data(), static_cast<std::int32_t>(payload.size()));
    }

    // Declared first because the server is built on it. Members are destroyed in reverse order, so
    // the handover outlives both the server and the inbox.
    TestHandover handover;
    Inbox inbox;  // before the server: a delivery may still be running until it goes
    TIdUDPServer server{handover};
};

struct ResolutionCase {
    const char* name;
    std::string host;
    Ipv4Bytes destination;
    // True when the resolver must be called exactly once with the host text unchanged; false when
    // it must not be called at all.
    bool asksResolver;
};

class ResolutionTest : public ::testing::TestWithParam<ResolutionCase> {};

// The stub records each host it is asked for. Checking the record as well as the address catches a
// literal that gets the right address but still costs a lookup.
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

// A numeric field may have a leading space or a $ or 0x prefix, and a leading zero does not mean
// octal: 010 is 10, not 8. A trailing space, a wrong number of fields, an empty field or a value
// above 255 makes the whole text a name for the resolver. LOCALHOST matches in any letter case,
// but not with a space in front.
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
    // The given value modulo 65536.
    std::uint16_t sentTo;
};

class PortTest : public SendTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortTest, LowSixteenBitsArePortSentTo) {
    const auto& c = GetParam();
    // Differs from each target port in the table. With the chat port, the Default case would have
    // endpoint and peer competing for 7000.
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

// 70000 - 65536 = 4464. -1 has all low sixteen bits set, giving 65535, and -65536 + 7000 = -58536
// wraps back to 7000.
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
    // Bytes above 0x7F and a closing zero show that the payload is sent as raw bytes: a text
    // conversion or a stop at the first zero would change what the peer gets.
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
    // All three are sent before the first is read, so datagrams that were merged, dropped or
    // reordered would show up in the comparisons below.
    for (const char* text : {"first", "second", "third"}) send("LOCALHOST", 7001, bytesOf(text));
    for (const char* text : {"first", "second", "third"}) {
        const auto received = peer.receive();
        ASSERT_TRUE(received);
        EXPECT_EQ(received->payload, bytesOf(text));
    }
    // A short silence after the third shows that no send produced an extra datagram.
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
    // Installed before the endpoint opens, so no datagram can arrive while there is no handler.
    server.SetOnUDPRead(inbox.handler());
    openServer();
    send("127.0.0.1", kChatPort, bytesOf("round trip"));
    // Delivery is not tied to the return of send, so the test waits. The assertion also guards
    // front() below against an empty snapshot.
    ASSERT_TRUE(inbox.waitForCount(1));
    const auto got = inbox.snapshot().front();
    EXPECT_EQ(got.payload, bytesOf("round trip"));
    EXPECT_EQ(got.fromAddress, "127.0.0.1");
    EXPECT_EQ(got.fromPort, kChatPort);
}

TEST_F(SendTest, SwitchedOffEndpointOpensItselfToSend) {
    server.SetDefaultPort(kChatPort);
    server.Loaded();
    // Shows that loading alone leaves the endpoint closed; without this check, the later Active()
    // test would prove nothing about the send.
    ASSERT_FALSE(server.Active());
    const PlainUdpSocket peer("127.0.0.1", 7001);
    send("127.0.0.1", 7001, bytesOf("opened by the send"));
    EXPECT_TRUE(server.Active());
    const auto received = peer.receive();
    ASSERT_TRUE(received);
    // The implicit open has to bind the default port too, not a port picked by the system.
    EXPECT_EQ(received->fromPort, kChatPort);
}

class SendFailureTest : public SendTest, public ::testing::WithParamInterface<SendFailureCase> {};

TEST_P(SendFailureTest, ShowsExactTextSendsNothingAndNextSendWorks) {
    const auto& c = GetParam();
    openServer();
    // Makes lookups fail for the cases whose host is a name.
    server.SetResolver([](const std::string&) -> Ipv4Bytes { throw EIdSocketError(11001); });
    const PlainUdpSocket peer;
    // kPeerPort in a case is a marker, replaced here by the port the peer really has, so a
    // datagram sent in spite of the error would be noticed.
    const std::int32_t port = c.port == kPeerPort ? peer.port() : c.port;

    try {
        send(c.host, port, Bytes(c.datagramLength, 'x'));
        FAIL() << "no exception";
    } catch (const Exception& error) {
        EXPECT_EQ(error.message(), c.message);
    }
    // The error must come instead of the datagram, not in addition to it.
    EXPECT_FALSE(peer.receive(std::chrono::milliseconds(200)));

    // The same endpoint is used again without reopening it, which shows that a failed send leaves
    // it usable.
    const PlainUdpSocket next("127.0.0.1", 7001);
    send("127.0.0.1", 7001, bytesOf("next"));
    const auto received = next.receive();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->payload, bytesOf("next"));
}

INSTANTIATE_TEST_SUITE_P(Failures, SendFailureTest, ::testing::ValuesIn(kSendFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SendTest, LargestUdpPayloadGoesThrough) {
    openServer();
    const PlainUdpSocket peer("127.0.0.1", 7001);
    // 65535 is the largest IPv4 packet; less 20 bytes of IP header and 8 of UDP header leaves
    // 65507.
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
    // Bound to the wildcard address, because a socket bound to one unicast address does not
    // receive datagrams addressed to 10.9.0.255.
    const PlainUdpSocket peer("0.0.0.0", 7001);
    openServer();

    send("10.9.0.255", 7001, bytesOf("to all"));
    const auto received = peer.receive();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->payload, bytesOf("to all"));
    EXPECT_EQ(received->fromPort, kChatPort);

    // Changed while the endpoint is open, so the new setting has to reach the next send without a
    // reopen.
    server.SetBroadcastEnabled(false);
    try {
        send("10.9.0.255", 7001, bytesOf("refused"));
        FAIL() << "no exception";
    } catch (const EIdSocketError& error) {
        // Linux reports EACCES here; the expected text carries the Winsock number for it.
        EXPECT_EQ(error.message(), "Socket Error # 10013\r\nAccess denied.");
    }
}

// A LAN without a gateway: two interfaces that can broadcast (ua1, ua2), routes only to their
// own subnets, no default route. Their far ends (ub1, ub2) stay down, so each datagram sent
// out on ua1 or ua2 comes back to this namespace once, by the stack's own loop for
// broadcasts, from that interface's address.
class NoGatewayTest : public SendTest {
  protected:
    void SetUp() override {
        // The order matters: a link must exist before it can get an address or be brought up. A
        // failed command ends the set-up, and googletest then skips the test body but still runs
        // TearDown.
        for (const char* command : {
                 "ip link add ua1 type veth peer name ub1",
                 "ip link add ua2 type veth peer name ub2",
                 "ip addr add 10.8.1.1/24 dev ua1",
                 "ip addr add 10.8.2.1/24 dev ua2",
                 "ip addr add 10.8.3.1/24 dev ub1",  // down: never used
                 "ip link set ua1 up",
                 "ip link set ua2 up",
             })
            ASSERT_EQ(std::system(command), 0) << command;
    }
    void TearDown() override {
        // Either may be gone already (a set-up that failed half-way): the status says nothing.
        [[maybe_unused]] const int first = std::system("ip link del ua1 2>/dev/null");
        [[maybe_unused]] const int second = std::system("ip link del ua2 2>/dev/null");
    }

    // Every datagram that arrives within a moment, by sender.
    static std::multiset<std::string> sendersSeen(const PlainUdpSocket& peer,
                                                  const Bytes& payload) {
        // A multiset keeps duplicates, so a broadcast sent twice from one interface appears as two
        // entries instead of vanishing into one.
        std::multiset<std::string> senders;
        // Ends after 300 ms without a datagram, so each call takes at least that long, even when
        // nothing is expected.
        while (const auto received = peer.receive(std::chrono::milliseconds(300))) {
            EXPECT_EQ(received->payload, payload);
            senders.insert(received->fromAddress + ":" + std::to_string(received->fromPort));
        }
        return senders;
    }

    // Returns 0 when no interface has that name.
    static unsigned indexOf(const char* name) { return ::if_nametoindex(name); }

    // A socket as the endpoint opens it, for driving the send path with a scan of the test's.
    static UniqueFd broadcastSocketOnChatPort() {
        UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const int on = 1;
        // The address stays zero, the wildcard, so the stack fills in the source address of the
        // outgoing interface. The tests tell interfaces apart by that address.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(kChatPort);
        // Returns an empty UniqueFd if any step fails, which the caller has to check. The bind
        // needs port 7000 free, so a test using this must not open the server as well.
        if (!socket || ::setsockopt(socket.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
            ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
            return UniqueFd();
        return socket;
    }
};

TEST_F(NoGatewayTest, LimitedBroadcastGoesOutOnceOnEachBroadcastInterface) {
    const PlainUdpSocket peer("0.0.0.0", 7001);
    openServer();
    const Bytes payload = bytesOf("Edit1 \xEC\xEE\xE9 \xE0\xE4\xF0\xE5\xF1=10.8.1.1");

    send("255.255.255.255", 7001, payload);

    // One entry per interface proves both that each was served and that neither was served twice.
    EXPECT_EQ(sendersSeen(peer, payload),
              (std::multiset<std::string>{"10.8.1.1:7000", "10.8.2.1:7000"}));
}

TEST_F(NoGatewayTest, WithARouteTheBroadcastGoesOutOnceAsRouted) {
    // The first pass uses a default route, the second a host route for the broadcast address
    // itself. In both, the routing table decides and the datagram must not be spread over the
    // other interface.
    for (const char* route : {"default dev ua1", "255.255.255.255/32 dev ua2"}) {
        ASSERT_EQ(std::system((std::string("ip route add ") + route).c_str()), 0) << route;
        const PlainUdpSocket peer("0.0.0.0", 7001);
        openServer();
        const Bytes payload = bytesOf(route);
        send("255.255.255.255", 7001, payload);
        // Only the text "default dev ua1" starts with 'd', so the first letter tells which
        // interface is expected.
        const std::string expected = route[0] == 'd' ? "10.8.1.1:7000" : "10.8.2.1:7000";
        EXPECT_EQ(sendersSeen(peer, payload), std::multiset<std::string>{expected}) << route;
        ASSERT_EQ(std::system((std::string("ip route del ") + route).c_str()), 0) << route;
        // Closes the endpoint so that openServer can open it afresh in the next pass.
        server.SetActive(false);
    }
}

TEST_F(NoGatewayTest, UnicastWithoutRouteIsStillUnreachable) {
    openServer();
    try {
        send("10.1.2.3", 7001, bytesOf("x"));
        FAIL() << "no exception";
    } catch (const EIdSocketError& error) {
        EXPECT_EQ(error.message(), "Socket Error # 10051\r\nNetwork is unreachable.");
    }
}

// When some interfaces take the broadcast and others fail, the user's LAN got it: no box. Only
// when every one fails is the first failure shown.
struct InterfaceFailureCase {
    const char* name;
    // Names rather than indexes, because the kernel assigns the indexes when SetUp creates the
    // links, after this table is built.
    std::vector<const char*> interfaces;  // offered by the scan as up and broadcast-capable
    std::size_t length;
    std::vector<std::string> senders;
    const char* message;  // nullptr: sent
};

class InterfaceFailureTest : public NoGatewayTest,
                             public ::testing::WithParamInterface<InterfaceFailureCase> {};

TEST_P(InterfaceFailureTest, SentWhenAnyInterfaceTookIt) {
    const auto& c = GetParam();
    const PlainUdpSocket peer("0.0.0.0", 7001);
    std::vector<InterfaceEntry> offered;
    offered.reserve(c.interfaces.size());
    // Each one is offered as up even if it is really down, like ub1 and ub2. That gets it past the
    // selection, so the failure happens in the send itself.
    for (const char* name : c.interfaces)
        offered.push_back({indexOf(name), IFF_UP | IFF_BROADCAST | IFF_RUNNING, true});
    const Bytes payload(c.length, 'b');
    const UniqueFd socket = broadcastSocketOnChatPort();
    ASSERT_TRUE(socket.valid());

    try {
        sendOneDatagram(socket.get(), {255, 255, 255, 255}, 7001, payload.data(), payload.size(),
                        [&] { return offered; });
        // Reached only when nothing was thrown. The text after << is evaluated only on failure,
        // when message is not null.
        EXPECT_EQ(c.message, nullptr) << "sent although " << c.message << " was expected";
    } catch (const Exception& error) {
        // Must stay ahead of the comparison below, which would otherwise compare a string with a
        // null pointer.
        ASSERT_NE(c.message, nullptr) << error.message();
        EXPECT_EQ(error.message(), c.message);
    }
    // Checked after success and failure alike: a case that expects an error also expects no
    // sender.
    const auto senders = sendersSeen(peer, payload);
    EXPECT_EQ(senders, std::multiset<std::string>(c.senders.begin(), c.senders.end()));
}

// In OneOfTwoDown, ub1 fails but ua2 takes the 5 bytes, so one sender is seen and nothing is
// thrown. An empty scan gives the same error as two dead interfaces. 65508 is one byte over the
// UDP limit of 65507, so both interfaces refuse it.
INSTANTIATE_TEST_SUITE_P(
    Interfaces, InterfaceFailureTest,
    ::testing::Values(
        InterfaceFailureCase{"OneOfTwoDown", {"ub1", "ua2"}, 5, {"10.8.2.1:7000"}, nullptr},
        InterfaceFailureCase{
            "AllDown", {"ub1", "ub2"}, 5, {}, "Socket Error # 10051\r\nNetwork is unreachable."},
        InterfaceFailureCase{
            "NoInterfaceAtAll", {}, 5, {}, "Socket Error # 10051\r\nNetwork is unreachable."},
        InterfaceFailureCase{
            "TooLongForEveryInterface", {"ua1", "ua2"}, 65508, {}, "Package Size Too Big."}),
    [](const auto& info) { return std::string(info.param.name); });

struct ChoiceCase {
    const char* name;
    // Each entry holds an interface index, its IFF_ flags and whether it has an IPv4 address. One
    // interface may appear several times.
    std::vector<InterfaceEntry> entries;
    // Compared as a vector, so the order counts as well as the contents.
    std::vector<unsigned> chosen;
};

class InterfaceChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(InterfaceChoiceTest, UpBroadcastCapableNotLoopbackWithIpv4EachOnce) {
    EXPECT_EQ(broadcastInterfaces(GetParam().entries), GetParam().chosen);
}

// An ordinary interface that is up with a carrier. IFF_RUNNING is the flag that sets it apart from
// the no-carrier cases below.
constexpr unsigned kLan = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;

// Scan order is kept, not sorted: 3 before 2 stays that way. Interfaces without IFF_RUNNING move
// behind those that have it, so in CarrierFirst 2, 3, 5 becomes 3, 5, 2. Repeated entries for
// index 2 yield it once, as long as one of them has IPv4. Index 0 is skipped because it names no
// interface.
INSTANTIATE_TEST_SUITE_P(
    Choices, InterfaceChoiceTest,
    ::testing::Values(
        ChoiceCase{"TwoLansInTheirOrder", {{3, kLan, true}, {2, kLan, true}}, {3, 2}},
        ChoiceCase{
            "OnceForSeveralAddresses", {{2, kLan, false}, {2, kLan, true}, {2, kLan, true}}, {2}},
        ChoiceCase{"NotLoopback", {{1, IFF_UP | IFF_LOOPBACK | IFF_RUNNING, true}}, {}},
        ChoiceCase{"NotDown", {{2, kLan & ~unsigned(IFF_UP), true}}, {}},
        ChoiceCase{"NotPointToPoint", {{4, IFF_UP | IFF_POINTOPOINT | IFF_RUNNING, true}}, {}},
        ChoiceCase{"NotWithoutIpv4", {{2, kLan, false}}, {}},
        // Up without a carrier: the stack takes the datagram and the cable decides.
        ChoiceCase{"NoCarrierStillTried", {{2, IFF_UP | IFF_BROADCAST, true}}, {2}},
        ChoiceCase{"CarrierFirst",
                   {{2, IFF_UP | IFF_BROADCAST, true}, {3, kLan, true}, {5, kLan, true}},
                   {3, 5, 2}},
        ChoiceCase{"UnknownIndexSkipped", {{0, kLan, true}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
