#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exceptions.h"
#include "host_lookup.h"
#include "ip_watch.h"
#include "net_test_support.h"
#include "test_handover.h"
#include "udp_server.h"
#include "unique_fd.h"

// Runs under resolver-netns-run.sh: the name service is that script's hosts file, then the
// name server on 127.0.0.1:53 that this test plays. Real lookups, and not one of them leaves
// the namespace.

namespace {

// How the stub answers one name.
struct StubAnswer {
    int rcode = 0;                     // 0 no error, 2 server failure, 3 no such name
    std::vector<Ipv4Bytes> addresses;  // the A records
    // The question is still noted in m_asked, so a test can tell an unanswered query from one that
    // was never sent.
    bool silent = false;               // never answers
};

// A name server that knows a few names and nothing else ("no such name").
class StubNameServer {
  public:
    // The keys have to be lower case and without a final dot, because answer() searches with the
    // name in that form.
    explicit StubNameServer(std::map<std::string, StubAnswer> names)
        : m_names(std::move(names)), m_socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(53);
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
            throw std::runtime_error("cannot bind the stub name server");
        // Started last, when the socket is bound and the other members exist. A query that arrives
        // before serve() runs waits in the socket's buffer.
        m_thread = std::thread([this] { serve(); });
    }
    // The thread uses the members, so it has to be joined before they go. It sees m_stop after one
    // poll timeout at the latest, unless it is busy with a query.
    ~StubNameServer() {
        m_stop = true;
        m_thread.join();
    }

    std::vector<std::string> askedNames() {
        const std::lock_guard lock(m_mutex);
        return m_asked;
    }

  private:
    void serve() {
        std::vector<std::uint8_t> query(1500);
        while (!m_stop) {
            pollfd wait{m_socket.get(), POLLIN, 0};
            // The 50 ms limit is what lets the loop notice m_stop when no query comes.
            if (::poll(&wait, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t length = ::recvfrom(m_socket.get(), query.data(), query.size(), 0,
                                              reinterpret_cast<sockaddr*>(&from), &fromLength);
            // A DNS header is 12 bytes long; this also drops the -1 of a failed recvfrom.
            if (length < 12) continue;
            // Copies just the bytes received, so that query.size() in answer() is the true length
            // its bounds checks need.
            answer(std::vector<std::uint8_t>(query.begin(), query.begin() + length), from);
        }
    }

    void answer(const std::vector<std::uint8_t>& query, const sockaddr_in& to) {
        // The question: labels up to the root label, then type and class.
        std::size_t at = 12;
        std::string name;
        while (at < query.size() && query[at] != 0) {
            const std::size_t label = query[at++];
            // A label that claims more bytes than are left makes the query malformed, and it is
            // dropped without being noted.
            if (at + label > query.size()) return;
            if (!name.empty()) name += '.';
            // Lower-cased so that a question for PEER.Test finds peer.test. The bytes are
            // unsigned, so tolower gets a value in its permitted range.
            for (std::size_t i = 0; i < label; ++i)
                name += static_cast<char>(std::tolower(query[at + i]));
            at += label;
        }
        // For peer.test the labels fill bytes 12 to 21 and the root label is byte 22, so at
        // becomes 27, the length of header and question together. A name without a root label ends
        // the loop at query.size() and fails the check that follows.
        at += 5;  // root label, type, class
        if (at > query.size()) return;
        {
            // Noted before the reply goes out: once a client has its answer, askedNames() already
            // holds the name.
            const std::lock_guard lock(m_mutex);
            m_asked.push_back(name);
        }

        // The default for a name not in the table is rcode 3 with no addresses, and it is sent
        // rather than kept silent.
        StubAnswer found{3, {}, false};
        if (const auto known = m_names.find(name); known != m_names.end()) found = known->second;
        if (found.silent) return;

        // Starts from the query's own header and question, because the resolver matches a reply by
        // its ID and question. Whatever followed the question is cut off here.
        std::vector<std::uint8_t> reply(query.begin(), query.begin() + at);
        reply[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x01));  // response, RD kept
        reply[3] = static_cast<std::uint8_t>(0x80 | found.rcode);        // RA, rcode
        reply[4] = 0, reply[5] = 1;                                      // one question
        // Just the low byte of the count is filled in, so one name can have at most 255 addresses.
        reply[6] = 0, reply[7] = static_cast<std::uint8_t>(found.addresses.size());
        // The authority and additional counts go to zero, since any such records of the query were
        // cut off above.
        reply[8] = reply[9] = reply[10] = reply[11] = 0;
        for (const auto& address : found.addresses) {
            // The first two bytes point back to offset 12, where the question's name starts, so
            // the name is not repeated. The last two give the length of the four address bytes
            // appended next.
            const std::uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
            reply.insert(reply.end(), std::begin(record), std::end(record));
            reply.insert(reply.end(), address.begin(), address.end());
        }
        ::sendto(m_socket.get(), reply.data(), reply.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    std::map<std::string, StubAnswer> m_names;
    UniqueFd m_socket;
    // Guards m_asked, which the serving thread fills while tests read it. m_names needs no lock
    // because nothing changes it after construction.
    std::mutex m_mutex;
    std::vector<std::string> m_asked;
    // Atomic because the destructor sets it on one thread while serve() reads it on another.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A function-local static is built once, even if several threads call first. If the bind throws,
// nothing is kept and the next call tries again.
StubNameServer& nameServer() {
    static StubNameServer server({
        {"peer.test", {0, {{127, 0, 0, 7}}, false}},
        {"many.test", {0, {{127, 0, 0, 8}, {127, 0, 0, 9}}, false}},
        {"noaddress.test", {0, {}, false}},
        {"broken.test", {2, {}, false}},
        {"mute.test", {0, {}, true}},
        // An order that getaddrinfo would change: the address without a route goes last there.
        {"order.test", {0, {{10, 1, 1, 1}, {127, 0, 0, 9}, {127, 0, 0, 8}}, false}},
    });
    return server;
}

// With an address the lookup must return it and errorCode is not looked at; with nullopt the
// lookup must throw that code.
struct LookupCase {
    const char* name;
    std::string host;
    std::optional<Ipv4Bytes> address;
    int errorCode;
};

class SystemResolverTest : public ::testing::TestWithParam<LookupCase> {};

// The handler takes EIdSocketError alone, so an exception of another type fails the test. The
// message must end right after the number and line break, with no explaining text.
TEST_P(SystemResolverTest, AnswerOrLookupError) {
    const auto& c = GetParam();
    nameServer();
    if (c.address) {
        EXPECT_EQ(resolveHostWithSystem(c.host), *c.address);
        return;
    }
    try {
        resolveHostWithSystem(c.host);
        FAIL() << "no exception";
    } catch (const EIdSocketError& error) {
        EXPECT_EQ(error.lastError(), c.errorCode);
        EXPECT_EQ(error.message(), "Socket Error # " + std::to_string(c.errorCode) + "\r\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lookups, SystemResolverTest,
    ::testing::Values(
        LookupCase{"Found", "peer.test", Ipv4Bytes{127, 0, 0, 7}, 0},
        LookupCase{"LetterCaseIgnored", "PEER.Test", Ipv4Bytes{127, 0, 0, 7}, 0},
        LookupCase{"FirstOfMany", "many.test", Ipv4Bytes{127, 0, 0, 8}, 0},
        LookupCase{"FromHostsFile", "localhost", Ipv4Bytes{127, 0, 0, 1}, 0},
        LookupCase{"FirstLineOfHostsFile", "twohost", Ipv4Bytes{10, 202, 0, 2}, 0},
        LookupCase{"FirstRecordEvenWithoutRoute", "order.test", Ipv4Bytes{10, 1, 1, 1}, 0},
        LookupCase{"HexNumberAsTheLibraryReadsIt", "0x7f.1", Ipv4Bytes{127, 0, 0, 1}, 0},
        LookupCase{"ThreeNumbers", "1.2.3", Ipv4Bytes{1, 2, 0, 3}, 0},
        LookupCase{"TrailingSpaceIsAName", "10.0.0.1 ", std::nullopt, 11001},
        LookupCase{"NoSuchName", "missing.test", std::nullopt, 11001},
        LookupCase{"EmptyText", "", std::nullopt, 11001},
        LookupCase{"NameWithoutAddress", "noaddress.test", std::nullopt, 11004},
        LookupCase{"ServerFailure", "broken.test", std::nullopt, 11002},
        LookupCase{"NoAnswerAtAll", "mute.test", std::nullopt, 11002}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SystemResolverSendTest, SendDatagramLooksTheNameUp) {
    nameServer();
    TestHandover handover;
    TIdUDPServer server(handover);
    server.SetDefaultPort(7000);
    server.SetActive(true);
    server.Loaded();
    // Bound to the address the stub gives for peer.test, and before the send, so a datagram that
    // arrives here proves the name was looked up.
    const PlainUdpSocket peer("127.0.0.7", 7001);
    const Bytes payload = bytesOf("by name");

    server.SendDatagram("peer.test", 7001, payload.data(),
                        static_cast<std::int32_t>(payload.size()));

    const auto received = peer.receive();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->payload, payload);
    // The datagram has to leave from the server's own port, not from one the system picked.
    EXPECT_EQ(received->fromPort, 7000);
}

// The server is never switched on here, yet the lookup's error must still come out of SendDatagram
// unchanged.
TEST(SystemResolverSendTest, FailedLookupSendsNothing) {
    nameServer();
    TestHandover handover;
    TIdUDPServer server(handover);
    server.SetDefaultPort(7000);
    server.Loaded();
    const Bytes payload = bytesOf("lost");
    try {
        server.SendDatagram("missing.test", 7001, payload.data(),
                            static_cast<std::int32_t>(payload.size()));
        FAIL() << "no exception";
    } catch (const Exception& error) {
        EXPECT_EQ(error.message(), "Socket Error # 11001\r\n");
    }
}

TEST(SystemResolverSendTest, LiteralsAndLocalhostAskNoOne) {
    auto& stub = nameServer();
    TestHandover handover;
    TIdUDPServer server(handover);
    // Compared with a count taken now instead of zero, because the stub is shared and may have
    // been asked by earlier tests in the same process.
    const auto before = stub.askedNames().size();
    for (const char* host : {"LOCALHOST", "127.0.0.1", "$7F.0.0.1", " 10.0.0.1"})
        server.ResolveHost(host);
    EXPECT_EQ(stub.askedNames().size(), before);
}

// The addresses are the whole expected answer in order; a missing, extra or swapped one fails the
// case.
struct OrderCase {
    const char* name;
    std::string host;
    std::vector<Ipv4Bytes> addresses;
};

class AnswerOrderTest : public ::testing::TestWithParam<OrderCase> {};

// Goes below resolveHostWithSystem to lookupIpv4, which hands over the full list instead of one
// address; 0 is its success value.
TEST_P(AnswerOrderTest, AddressesInTheOrderTheServiceGaveThem) {
    nameServer();
    std::vector<Ipv4Bytes> addresses;
    int errnoAfter = 0;
    ASSERT_EQ(lookupIpv4(GetParam().host, addresses, errnoAfter), 0);
    EXPECT_EQ(addresses, GetParam().addresses);
}

std::vector<Ipv4Bytes> crowd() {
    std::vector<Ipv4Bytes> addresses;
    for (int i = 1; i <= 200; ++i) addresses.push_back({127, 0, 2, static_cast<std::uint8_t>(i)});
    return addresses;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerOrderTest,
    ::testing::Values(OrderCase{"HostsFileLines", "twohost", {{10, 202, 0, 2}, {127, 0, 0, 5}}},
                      OrderCase{"NameServerRecords",
                                "order.test",
                                {{10, 1, 1, 1}, {127, 0, 0, 9}, {127, 0, 0, 8}}},
                      OrderCase{"MoreThanAFirstBufferHolds", "crowd", crowd()}),
    [](const auto& info) { return std::string(info.param.name); });

// The address watcher looks its name up on a thread of its own while the window's thread
// may look up a destination.
TEST(SystemResolverThreadTest, LookupsFromSeveralThreadsAtOnce) {
    nameServer();
    const std::vector<std::pair<std::string, Ipv4Bytes>> names{
        {"twohost", {10, 202, 0, 2}}, {"many.test", {127, 0, 0, 8}}, {"crowd", {127, 0, 2, 1}}};
    // The workers count mistakes here and the main thread makes the one check after the joins.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // The thread number shifts the start: in the first round threads 0 to 3 take names
                // 0, 1, 2 and 0, so different names are looked up side by side. Together the
                // threads do 100 lookups.
                const auto& [host, first] = names[static_cast<std::size_t>(t + i) % names.size()];
                std::vector<Ipv4Bytes> addresses;
                int errnoAfter = 0;
                if (lookupIpv4(host, addresses, errnoAfter) != 0 || addresses.empty() ||
                    addresses.front() != first)
                    ++wrong;
            }
        });
    }
    // The workers hold references to names and wrong, so they must end before these locals do.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(SystemResolverSendTest, NoRouteToTheFirstAddressIsUnreachable) {
    nameServer();
    TestHandover handover;
    TIdUDPServer server(handover);
    server.SetDefaultPort(7000);
    server.Loaded();
    // The second address, 127.0.0.5, could be reached; the user asked for the first.
    const PlainUdpSocket second("127.0.0.5", 7001);
    const Bytes payload = bytesOf("to the LAN");
    try {
        server.SendDatagram("twohost", 7001, payload.data(),
                            static_cast<std::int32_t>(payload.size()));
        FAIL() << "no exception";
    } catch (const Exception& error) {
        EXPECT_EQ(error.message(), "Socket Error # 10051\r\nNetwork is unreachable.");
    }
    // Waits 200 ms for a datagram that must not come; one here would mean the send fell back to
    // the second address.
    EXPECT_FALSE(second.receive(std::chrono::milliseconds(200)));
}

// The machine's own name goes to a name server that never answers, with the C library's
// default timeouts (five seconds a try, two tries): the watcher must not wait for that. An
// interface with a carrier gives the interface rule an address of its own.
class UnansweredOwnNameTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::array<char, 256> name{};
        ASSERT_EQ(::gethostname(name.data(), name.size() - 1), 0);
        m_hostName = name.data();
        std::string lower = m_hostName;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        m_server = std::make_unique<StubNameServer>(
            std::map<std::string, StubAnswer>{{lower, {0, {}, true}}});
        m_lowerName = lower;
        for (const char* file : kNameServiceFiles) m_files[file] = readFile(file);
        m_hosts = m_files["/etc/hosts"];
        writeFile("/etc/resolv.conf", "nameserver 127.0.0.1\n");
        ASSERT_EQ(std::system("ip link add uo-cable type veth peer name uo-far && "
                              "ip addr add 10.6.0.1/24 dev uo-cable && "
                              "ip link set uo-cable up && ip link set uo-far up"),
                  0);
        // Its carrier comes a moment later, and the kernel says so: before any test starts.
        ASSERT_TRUE(runningBecomes("uo-cable", true));
    }
    void TearDown() override {
        for (const auto& [file, text] : m_files) writeFile(file, text);
        // The namespace's own name, where a test changed it: a change tells every watcher on
        // the machine.
        std::array<char, 256> name{};
        if (::gethostname(name.data(), name.size() - 1) == 0 && m_hostName != name.data()) {
            EXPECT_EQ(::sethostname(m_hostName.data(), m_hostName.size()), 0);
        }
        [[maybe_unused]] const int removed = std::system("ip link del uo-cable 2>/dev/null");
    }

    // The wrapper's own, each a bind mount: written in place.
    static constexpr std::array kNameServiceFiles{"/etc/resolv.conf", "/etc/hosts",
                                                  "/etc/nsswitch.conf", "/etc/host.conf"};

    static std::string readFile(const char* path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // How often the name server was asked for the machine's own name so far.
    long ownNameAsked() {
        const auto asked = m_server->askedNames();
        return std::count(asked.begin(), asked.end(), m_lowerName);
    }
    bool serverAskedForOwnName() { return ownNameAsked() > 0; }

    // Well inside the first try's five seconds, so the lookup is still waiting.
    bool waitForAddress(TestHandover& handover, const TIdIPWatch& watch,
                        const std::string& expected) {
        // The condition is read between drains on the test's own thread, the one that serves the
        // watcher's handed-over calls.
        return handover.pumpUntil([&] { return watch.CurrentAddress() == expected; },
                                  std::chrono::milliseconds(3500));
    }

    std::string m_hostName;
    std::string m_lowerName;
    std::unique_ptr<StubNameServer> m_server;
    std::map<std::string, std::string> m_files;  // as they were
    std::string m_hosts;
};

TEST_F(UnansweredOwnNameTest, InterfaceAddressFromTheFirstSecond) {
    TestHandover handover;
    auto watch = std::make_unique<TIdIPWatch>(handover);
    // Taken before SetActive, so the five-second check also covers time spent inside that call,
    // which the limit on pumping does not see.
    const auto start = std::chrono::steady_clock::now();
    watch->SetActive(true);
    EXPECT_TRUE(waitForAddress(handover, *watch, "10.6.0.1"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
        << "waited for the name server's timeout";
    // Shows that the lookup was really under way and unanswered; without this, the address could
    // have come early just because no one was asked.
    EXPECT_TRUE(serverAskedForOwnName()) << "the name did not reach the silent name server";
    watch.reset();  // does not wait for the lookup either
}

TEST_F(UnansweredOwnNameTest, RemovedHostsEntryIsNotSentOn) {
    // Added to the saved text, so the other entries stay. The name now resolves from the file,
    // which must win over both the silent server and the interface's 10.6.0.1.
    writeFile("/etc/hosts", m_hosts + "10.77.0.9 " + m_hostName + "\n");
    TestHandover handover;
    auto watch = std::make_unique<TIdIPWatch>(handover);
    watch->SetActive(true);
    ASSERT_TRUE(waitForAddress(handover, *watch, "10.77.0.9"));
    // Has to be checked before the entry is removed: the stub's list only grows, and the next
    // lookup is expected to add the name.
    EXPECT_FALSE(serverAskedForOwnName()) << "the hosts file answers";

    writeFile("/etc/hosts", m_hosts);
    EXPECT_TRUE(waitForAddress(handover, *watch, "10.6.0.1"))
        << "the removed entry outlived the hosts file";
    EXPECT_TRUE(serverAskedForOwnName());
    watch.reset();
}

// The real watcher and the real source, in this test's namespaces: a check that finds
// nothing changed asks nobody, yet every change the user can make shows within the watcher's
// slice of half a second. Each case notes how long the change took to show.
class SystemWatchTest : public UnansweredOwnNameTest {
  protected:
    // Within two slices: the slice, plus room for a busy machine.
    static constexpr auto kFollowed = std::chrono::milliseconds(1000);

    // How long after now the watcher's address became `expected`, or nothing after 3 s.
    std::optional<std::chrono::milliseconds> followed(const std::string& expected) {
        const auto start = std::chrono::steady_clock::now();
        if (!handover.pumpUntil([&] { return watch->CurrentAddress() == expected; },
                                std::chrono::milliseconds(3000)))
            return std::nullopt;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        std::printf("%s followed in %lld ms\n", expected.c_str(),
                    static_cast<long long>(took.count()));
        return took;
    }

    void start() {
        watch = std::make_unique<TIdIPWatch>(handover);
        watch->SetActive(true);
    }

    // A few checks pass with nothing changed: what they keep must not hide the next change.
    void letChecksPass() {
        handover.pumpUntil([] { return false; }, std::chrono::milliseconds(1200));
    }

    TestHandover handover;
    std::unique_ptr<TIdIPWatch> watch;
};

TEST_F(SystemWatchTest, AChangedHostsFileShows) {
    // The same length each time: only the file's times tell the second change.
    writeFile("/etc/hosts", m_hosts + "10.61.0.1 " + m_hostName + "\n");
    start();
    ASSERT_TRUE(followed("10.61.0.1"));
    letChecksPass();
    EXPECT_FALSE(serverAskedForOwnName()) << "the hosts file answers";
    for (const char* next : {"10.61.0.2", "10.61.0.3"}) {
        writeFile("/etc/hosts", m_hosts + next + " " + m_hostName + "\n");
        const auto took = followed(next);
        ASSERT_TRUE(took) << next;
        EXPECT_LE(*took, kFollowed) << next;
        letChecksPass();
    }
    EXPECT_FALSE(serverAskedForOwnName());
}

// Only the placeholder in the hosts file: the interfaces give the address.
TEST_F(SystemWatchTest, AChangedInterfaceAddressShows) {
    writeFile("/etc/hosts", m_hosts + "127.0.1.1 " + m_hostName + "\n");
    start();
    ASSERT_TRUE(followed("10.6.0.1"));
    letChecksPass();
    ASSERT_EQ(std::system("ip addr del 10.6.0.1/24 dev uo-cable && "
                          "ip addr add 10.6.0.7/24 dev uo-cable"),
              0);
    const auto took = followed("10.6.0.7");
    ASSERT_TRUE(took);
    EXPECT_LE(*took, kFollowed);
}

// The cable of the interface in use is pulled (its far end goes down): another one with a
// carrier takes over.
TEST_F(SystemWatchTest, ALostCarrierShows) {
    writeFile("/etc/hosts", m_hosts + "127.0.1.1 " + m_hostName + "\n");
    ASSERT_EQ(std::system("ip link add uo-second type veth peer name uo-second-far && "
                          "ip addr add 10.7.0.1/24 dev uo-second && "
                          "ip link set uo-second up && ip link set uo-second-far up"),
              0);
    start();
    ASSERT_TRUE(followed("10.6.0.1"));
    letChecksPass();
    ASSERT_EQ(std::system("ip link set uo-far down"), 0);
    // From when the kernel has marked it: it does so a moment after the far end went.
    ASSERT_TRUE(runningBecomes("uo-cable", false));
    const auto took = followed("10.7.0.1");
    [[maybe_unused]] const int removed = std::system("ip link del uo-second");
    ASSERT_TRUE(took);
    EXPECT_LE(*took, kFollowed);
}

// The machine is renamed (in this test's own UTS namespace): the new name's line of the hosts
// file gives the address.
TEST_F(SystemWatchTest, ANewHostNameShows) {
    const std::string renamed = "udpchat-renamed";
    writeFile("/etc/hosts", m_hosts + "10.64.0.1 " + m_hostName + "\n10.64.0.2 " + renamed + "\n");
    start();
    ASSERT_TRUE(followed("10.64.0.1"));
    letChecksPass();
    ASSERT_EQ(::sethostname(renamed.data(), renamed.size()), 0) << std::strerror(errno);
    const auto took = followed("10.64.0.2");
    ASSERT_TRUE(took);
    EXPECT_LE(*took, kFollowed);
    EXPECT_FALSE(serverAskedForOwnName()) << "the hosts file answers";
}

// The hosts file answers until nsswitch.conf asks a name server first: from then on the name
// server's answer, asked after every slice.
TEST_F(SystemWatchTest, ANameServerAskedFirstTakesOver) {
    m_server.reset();  // port 53 is the new one's
    m_server = std::make_unique<StubNameServer>(
        std::map<std::string, StubAnswer>{{m_lowerName, {0, {{10, 65, 0, 2}}, false}}});
    writeFile("/etc/hosts", m_hosts + "10.65.0.1 " + m_hostName + "\n");
    start();
    ASSERT_TRUE(followed("10.65.0.1"));
    letChecksPass();
    EXPECT_FALSE(serverAskedForOwnName());

    writeFile("/etc/nsswitch.conf", "hosts: dns files\n");
    const auto took = followed("10.65.0.2");
    ASSERT_TRUE(took);
    EXPECT_LE(*took, kFollowed);
    const long before = ownNameAsked();
    letChecksPass();
    letChecksPass();
    EXPECT_GE(ownNameAsked() - before, 3) << "in 2.4 s, with a check every 0.5 s";
}

// An /etc of the test's own (a tmpfs over it, holding the name service's files as they were),
// where files are replaced and linked as on a user's machine: the wrapper's bind mounts cannot
// be renamed over.
struct EtcCase {
    const char* name;
    std::function<void(const std::string& hosts)> layout;  // puts `hosts` in place
    std::function<void(const std::string& hosts)> change;  // puts `hosts` in its place
};

class OwnEtcWatchTest : public SystemWatchTest, public ::testing::WithParamInterface<EtcCase> {
  protected:
    void SetUp() override {
        SystemWatchTest::SetUp();
        if (HasFatalFailure()) return;
        const auto files = m_files;
        ASSERT_EQ(::mount("udpchat-etc", "/etc", "tmpfs", 0, "mode=0755"), 0)
            << std::strerror(errno);
        m_mounted = true;
        writeFile("/etc/resolv.conf", "nameserver 127.0.0.1\n");
        writeFile("/etc/nsswitch.conf", files.at("/etc/nsswitch.conf"));
        writeFile("/etc/host.conf", files.at("/etc/host.conf"));
    }
    void TearDown() override {
        watch.reset();
        if (m_mounted) ::umount2("/etc", MNT_DETACH);
        SystemWatchTest::TearDown();
    }

    bool m_mounted = false;
};

TEST_P(OwnEtcWatchTest, AHostsFilePutInPlaceShows) {
    GetParam().layout("10.66.0.1 " + m_hostName + "\n");
    start();
    ASSERT_TRUE(followed("10.66.0.1"));
    letChecksPass();
    GetParam().change("10.66.0.2 " + m_hostName + "\n");
    const auto took = followed("10.66.0.2");
    ASSERT_TRUE(took);
    EXPECT_LE(*took, kFollowed);
    EXPECT_FALSE(serverAskedForOwnName());
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, OwnEtcWatchTest,
    ::testing::Values(EtcCase{"ReplacedByRename",
                              [](const std::string& h) { writeFile("/etc/hosts", h); },
                              [](const std::string& h) { replaceFile("/etc/hosts", h); }},
                      // A link to a file that its own folder's tool replaces.
                      EtcCase{"LinkedFileReplacedInItsFolder",
                              [](const std::string& h) {
                                  std::filesystem::create_directory("/etc/net");
                                  writeFile("/etc/net/hosts", h);
                                  std::filesystem::create_symlink("net/hosts", "/etc/hosts");
                              },
                              [](const std::string& h) { replaceFile("/etc/net/hosts", h); }},
                      // A link through a folder link that each new generation of the system swaps.
                      EtcCase{"FolderLinkSwapped",
                              [](const std::string& h) {
                                  std::filesystem::create_directory("/etc/gen1");
                                  writeFile("/etc/gen1/hosts", h);
                                  std::filesystem::create_symlink("gen1", "/etc/static");
                                  std::filesystem::create_symlink("static/hosts", "/etc/hosts");
                              },
                              [](const std::string& h) {
                                  std::filesystem::create_directory("/etc/gen2");
                                  writeFile("/etc/gen2/hosts", h);
                                  relink("/etc/static", "gen2");
                              }}),
    [](const auto& info) { return std::string(info.param.name); });

// The threads of this process.
std::set<std::string> threadIds() {
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(entry.path().filename().string());
    return ids;
}

// The voluntary context switches of `threads` so far: each time one slept and was woken.
long wakeUpsOf(const std::set<std::string>& threads) {
    long total = 0;
    for (const auto& id : threads) {
        std::ifstream status("/proc/self/task/" + id + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                total += std::stol(line.substr(line.find(':') + 1));
    }
    return total;
}

// Whether, since it was made, the host name changed in any UTS namespace of the machine, or an
// entry of /etc came, went or was renamed: the kernel tells the watcher of both, and neither
// is this test's doing (a test running beside this one, or the machine itself).
class ChangeElsewhere {
  public:
    bool seen() {
        std::array<pollfd, 2> waits{{{m_hostName.get(), POLLPRI, 0}, {m_etc.get(), POLLIN, 0}}};
        return ::poll(waits.data(), waits.size(), 0) > 0;
    }

  private:
    static int watchOf(const char* folder) {
        constexpr std::uint32_t kEntries = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
        constexpr std::uint32_t kItself = IN_DELETE_SELF | IN_MOVE_SELF;
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch >= 0) ::inotify_add_watch(watch, folder, kEntries | kItself);
        return watch;
    }

    UniqueFd m_hostName{::open("/proc/sys/kernel/hostname", O_RDONLY | O_CLOEXEC)};
    UniqueFd m_etc{watchOf("/etc")};
};

struct IdleCase {
    const char* name;
    bool inHostsFile;  // else the name server answers
};

class IdleWatchTest : public SystemWatchTest, public ::testing::WithParamInterface<IdleCase> {};

// Idle, with nothing changing: where the hosts file answers (with the placeholder, so the
// interfaces decide) the watcher's threads sleep through it all; where a name server answers
// it is asked after every slice, and the watcher wakes for each. A span in which the host name
// changed elsewhere, or in which an entry of /etc came or went (a test running beside this
// one), is measured again.
TEST_P(IdleWatchTest, WakesOnlyToAskANameServer) {
    constexpr auto kSpan = std::chrono::seconds(3);
    if (GetParam().inHostsFile) {
        writeFile("/etc/hosts", m_hosts + "127.0.1.1 " + m_hostName + "\n");
    } else {
        m_server.reset();
        m_server = std::make_unique<StubNameServer>(
            std::map<std::string, StubAnswer>{{m_lowerName, {0, {{10, 62, 0, 1}}, false}}});
    }
    const auto before = threadIds();
    start();
    ASSERT_TRUE(followed(GetParam().inHostsFile ? "10.6.0.1" : "10.62.0.1"));
    std::set<std::string> watcher;
    std::ranges::set_difference(threadIds(), before, std::inserter(watcher, watcher.end()));
    ASSERT_FALSE(watcher.empty());
    letChecksPass();
    // Where the hosts file answers, a watcher that checked on a timer would wake six times or
    // more in every span; one quiet span of three shows it sleeps (a stray wake-up of the
    // machine's or a sanitizer's own may fall into one).
    long quietest = -1;
    for (int span = 0; span < 3; ++span) {
        ChangeElsewhere elsewhere;
        const long woken = wakeUpsOf(watcher);
        const long asked = ownNameAsked();
        handover.pumpUntil([] { return false; }, kSpan);
        const long wakeUps = wakeUpsOf(watcher) - woken;
        if (elsewhere.seen()) continue;
        std::printf("%ld wake-ups of the watcher's threads and %ld questions in 3 s\n", wakeUps,
                    ownNameAsked() - asked);
        if (GetParam().inHostsFile) {
            EXPECT_EQ(ownNameAsked(), 0);
            quietest = quietest < 0 ? wakeUps : std::min(quietest, wakeUps);
            if (wakeUps == 0) return;
            continue;
        }
        // Six slices: at least five whole ones, on a busy machine.
        EXPECT_GE(ownNameAsked() - asked, 5);
        EXPECT_GE(wakeUps, ownNameAsked() - asked);
        return;
    }
    if (quietest >= 0) {
        EXPECT_EQ(quietest, 0) << "no span of 3 s without a wake-up of the watcher";
        return;
    }
    GTEST_SKIP() << "the host name or /etc kept changing elsewhere";
}

INSTANTIATE_TEST_SUITE_P(Answers, IdleWatchTest,
                         ::testing::Values(IdleCase{"HostsFile", true},
                                           IdleCase{"NameServer", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
