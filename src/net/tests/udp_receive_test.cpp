#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "exceptions.h"
#include "net_test_support.h"
#include "test_handover.h"
#include "udp_server.h"

// Every test here runs in a network namespace of its own with only loopback up.

namespace {

constexpr std::uint16_t kChatPort = 7000;

class ReceiveTest : public ::testing::Test {
  protected:
    void openServer(TUDPReadEvent handler) {
        server = std::make_unique<TIdUDPServer>(handover);
        server->SetDefaultPort(kChatPort);
        server->SetBroadcastEnabled(true);
        server->SetOnUDPRead(std::move(handler));
        server->SetActive(true);
        server->Loaded();
    }

    TestHandover handover;
    Inbox inbox;
    std::unique_ptr<TIdUDPServer> server;
};

Bytes withNul(const std::string& text) {
    Bytes bytes = bytesOf(text);
    bytes.push_back(0);
    return bytes;
}

Bytes pattern(std::size_t length) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return bytes;
}

struct PayloadCase {
    const char* name;
    Bytes payload;
};

class PayloadTest : public ReceiveTest, public ::testing::WithParamInterface<PayloadCase> {};

TEST_P(PayloadTest, DeliveredExactlyWithSender) {
    openServer(inbox.handler());
    const PlainUdpSocket peer;
    peer.sendTo("127.0.0.1", kChatPort, GetParam().payload);

    ASSERT_TRUE(inbox.waitForCount(1));
    const auto got = inbox.snapshot();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, GetParam().payload);
    EXPECT_EQ(got[0].fromAddress, "127.0.0.1");
    EXPECT_EQ(got[0].fromPort, peer.port());
}

INSTANTIATE_TEST_SUITE_P(Payloads, PayloadTest,
                         ::testing::Values(PayloadCase{"HelloNul", withNul("hello")},
                                           PayloadCase{"SingleNul", {0}},
                                           PayloadCase{"NulInMiddle", {'a', 'b', 0, 'c', 'd'}},
                                           PayloadCase{"NoNul", bytesOf("no terminator")},
                                           PayloadCase{"QuotesLineBreaksHighBytes",
                                                       bytesOf("\"q\"\r\n\x80\xC0\xFF\xEF\xF0")},
                                           PayloadCase{"OneByte", bytesOf("x")},
                                           PayloadCase{"ExactlyTheBuffer", pattern(8192)}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SenderCase {
    const char* name;
    std::string address;
    std::uint16_t port;
};

class SenderTest : public ReceiveTest, public ::testing::WithParamInterface<SenderCase> {};

TEST_P(SenderTest, BindingNamesTheSender) {
    const auto& c = GetParam();
    openServer(inbox.handler());
    const PlainUdpSocket peer(c.address, c.port);
    peer.sendTo("127.0.0.1", kChatPort, bytesOf("who"));

    ASSERT_TRUE(inbox.waitForCount(1));
    const auto got = inbox.snapshot().front();
    EXPECT_EQ(got.fromAddress, c.address);
    EXPECT_EQ(got.fromPort, c.port);
}

INSTANTIATE_TEST_SUITE_P(Senders, SenderTest,
                         ::testing::Values(SenderCase{"Loopback", "127.0.0.1", 7001},
                                           SenderCase{"NoLeadingZeros", "127.1.2.3", 10000},
                                           SenderCase{"ZeroField", "127.0.100.10", 65535},
                                           SenderCase{"WideFields", "127.255.255.254", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

struct InvalidCase {
    const char* name;
    std::size_t length;
};

class InvalidDatagramTest : public ReceiveTest,
                            public ::testing::WithParamInterface<InvalidCase> {};

TEST_P(InvalidDatagramTest, NotDeliveredAndReceptionGoesOn) {
    openServer(inbox.handler());
    const PlainUdpSocket peer;
    peer.sendTo("127.0.0.1", kChatPort, pattern(GetParam().length));
    peer.sendTo("127.0.0.1", kChatPort, bytesOf("after"));
    peer.sendTo("127.0.0.1", kChatPort, pattern(GetParam().length));
    peer.sendTo("127.0.0.1", kChatPort, bytesOf("still on"));

    ASSERT_TRUE(inbox.waitForCount(2));
    handover.drain();
    const auto got = inbox.snapshot();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].payload, bytesOf("after"));
    EXPECT_EQ(got[1].payload, bytesOf("still on"));
}

INSTANTIATE_TEST_SUITE_P(Datagrams, InvalidDatagramTest,
                         ::testing::Values(InvalidCase{"Empty", 0},
                                           InvalidCase{"OneOverTheBuffer", 8193},
                                           InvalidCase{"LargestUdpPayload", 65507}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ThrowCase {
    const char* name;
    void (*raise)();
};

class ThrowingHandlerTest : public ReceiveTest, public ::testing::WithParamInterface<ThrowCase> {};

TEST_P(ThrowingHandlerTest, NextDatagramStillDelivered) {
    openServer([raise = GetParam().raise, record = inbox.handler()](
                   TIdUDPServer& sender, TIdBytesStream& data, TIdSocketHandle& binding) {
        if (data.Size() == 4 && data.bytes()[0] == 'f') raise();
        record(sender, data, binding);
    });
    const PlainUdpSocket peer;
    peer.sendTo("127.0.0.1", kChatPort, bytesOf("fail"));
    peer.sendTo("127.0.0.1", kChatPort, bytesOf("next"));

    ASSERT_TRUE(inbox.waitForCount(1));
    EXPECT_EQ(inbox.snapshot().front().payload, bytesOf("next"));
}

INSTANTIATE_TEST_SUITE_P(
    Throws, ThrowingHandlerTest,
    ::testing::Values(ThrowCase{"OurException", [] { throw EIdSocketError(10054); }},
                      ThrowCase{"StandardException", [] { throw std::runtime_error("boom"); }},
                      ThrowCase{"NotAnException", [] { throw 42; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceiveTest, BackToBackKeepOrder) {
    openServer(inbox.handler());
    const PlainUdpSocket peer;
    constexpr int kCount = 200;
    for (int i = 0; i < kCount; ++i)
        peer.sendTo("127.0.0.1", kChatPort, bytesOf("datagram " + std::to_string(i)));

    ASSERT_TRUE(inbox.waitForCount(kCount));
    const auto got = inbox.snapshot();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(got[i].payload, bytesOf("datagram " + std::to_string(i)));
}

// Whatever waits in the socket is taken together, many datagrams per hand-over, each
// delivered on its own, in arrival order, with its own sender; empty and over-long ones
// among them are left out.
TEST_F(ReceiveTest, WaitingDatagramsComeInBatchesInArrivalOrder) {
    openServer(inbox.handler());
    const PlainUdpSocket first, second;
    handover.hold();
    first.sendTo("127.0.0.1", kChatPort, bytesOf("first"));
    ASSERT_TRUE(handover.waitUntilQueued(1));  // the listener waits with it

    constexpr int kCount = 100;
    std::vector<std::pair<Bytes, std::uint16_t>> expected{{bytesOf("first"), first.port()}};
    for (int i = 0; i < kCount; ++i) {
        const PlainUdpSocket& peer = i % 3 ? first : second;
        if (i % 10 == 4) {
            peer.sendTo("127.0.0.1", kChatPort, i % 20 == 4 ? Bytes{} : pattern(8193));
            continue;
        }
        const Bytes payload = bytesOf("datagram " + std::to_string(i));
        peer.sendTo("127.0.0.1", kChatPort, payload);
        expected.emplace_back(payload, peer.port());
    }
    const std::size_t servedBefore = handover.served();
    handover.release();
    ASSERT_TRUE(inbox.waitForCount(expected.size()));
    handover.drain();

    const auto got = inbox.snapshot();
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].payload, expected[i].first) << i;
        EXPECT_EQ(got[i].fromPort, expected[i].second) << i;
    }
    // While "first" was held the listener read on, whatever had arrived each time, and the
    // rest is handed over in lots: a few hand-overs at most for the hundred and one.
    EXPECT_LE(handover.served() - servedBefore, 6u);
}

// Voluntary context switches so far of each thread of this process, by thread id: each is a
// thread that slept and was woken.
std::vector<std::pair<std::string, long>> wakeUpsByThread() {
    std::vector<std::pair<std::string, long>> counts;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                counts.emplace_back(task.path().filename().string(),
                                    std::atol(line.substr(line.find(':') + 1).c_str()));
    }
    return counts;
}

long wakeUpsOf(const std::vector<std::pair<std::string, long>>& counts, const std::string& id) {
    for (const auto& [thread, count] : counts)
        if (thread == id) return count;
    return 0;
}

// The payload of datagram `i` of stream `round`.
std::string payloadOf(int round, int i) {
    std::string payload = "r";
    payload += std::to_string(round);
    payload += 'd';
    payload += std::to_string(i);
    return payload;
}

// A steady stream too fast to sleep through for long (20,000 a second, a datagram every 50
// µs) is still gathered: the listener wakes for a few datagrams at a time, not for each, and
// every one is delivered in order. The sender paces itself by the clock, without sleeping.
TEST_F(ReceiveTest, SteadyStreamIsReadInGathers) {
    const auto before = wakeUpsByThread();
    server = std::make_unique<TIdUDPServer>(handover);
    server->SetDefaultPort(kChatPort);
    server->SetBatchWindow(std::chrono::milliseconds(16));
    server->SetOnUDPRead(inbox.handler());
    server->SetActive(true);
    server->Loaded();
    std::string listener;
    for (const auto& [thread, count] : wakeUpsByThread())
        if (wakeUpsOf(before, thread) == 0 && count >= 0 && thread != std::to_string(::gettid()))
            listener = thread;
    ASSERT_FALSE(listener.empty());

    constexpr int kCount = 10'000;
    const auto spacing = std::chrono::microseconds(50);
    // One stream of kCount: how often the listener woke for it.
    const auto stream = [&](int round) -> long {
        std::atomic<long> listenerWokenAtStart{-1};
        std::thread sender([&] {
            const PlainUdpSocket peer;
            listenerWokenAtStart = wakeUpsOf(wakeUpsByThread(), listener);
            // Never closer than the spacing, also after the machine held the sender up: a
            // sender that caught up would send a burst, which is no steady stream.
            auto next = std::chrono::steady_clock::now();
            for (int i = 0; i < kCount; ++i) {
                while (std::chrono::steady_clock::now() < next) {
                }
                peer.trySendTo("127.0.0.1", kChatPort, bytesOf(payloadOf(round, i)));
                next = std::chrono::steady_clock::now() + spacing;
            }
        });
        const bool all = inbox.waitForCount(static_cast<std::size_t>(kCount) * (round + 1));
        sender.join();
        EXPECT_TRUE(all) << inbox.count() << " of " << kCount * (round + 1);
        return all ? wakeUpsOf(wakeUpsByThread(), listener) - listenerWokenAtStart : kCount;
    };
    // Reading each as it comes wakes for about every datagram; gathering half a read's worth
    // wakes for one in 32 or so. A busy machine may cut naps short for a whole stream: the
    // stream is sent again, up to three times, and one of them must show the gathering.
    long fewest = kCount;
    for (int round = 0; round < 3 && fewest >= kCount / 8 && !HasFailure(); ++round) {
        const long woken = stream(round);
        std::printf("the listener woke %ld times for %d datagrams\n", woken, kCount);
        fewest = std::min(fewest, woken);
    }
    const auto got = inbox.snapshot();
    for (std::size_t at = 0; at < got.size(); ++at)
        ASSERT_EQ(got[at].payload,
                  bytesOf(payloadOf(static_cast<int>(at / kCount), static_cast<int>(at % kCount))));
    EXPECT_LT(fewest, kCount / 8);
}

struct SelfSwitchCase {
    const char* name;
    bool onAgain;  // the handler switches its endpoint on again at once
};

class SelfSwitchTest : public ReceiveTest, public ::testing::WithParamInterface<SelfSwitchCase> {};

// The handler switches its own endpoint off at the third datagram of a batch: the rest of
// that batch is not delivered, nothing waits for itself, and reception works again.
TEST_P(SelfSwitchTest, RestOfTheBatchIsNotDelivered) {
    int delivered = 0;  // main thread only
    const bool onAgain = GetParam().onAgain;
    auto record = inbox.handler();
    openServer([&](TIdUDPServer& sender, TIdBytesStream& data, TIdSocketHandle& binding) {
        record(sender, data, binding);
        if (++delivered != 3) return;
        sender.SetActive(false);
        EXPECT_FALSE(sender.Active());
        if (onAgain) sender.SetActive(true);
    });
    const PlainUdpSocket peer;
    handover.hold();
    peer.sendTo("127.0.0.1", kChatPort, bytesOf("0"));
    ASSERT_TRUE(handover.waitUntilQueued(1));
    for (int i = 1; i < 10; ++i) peer.sendTo("127.0.0.1", kChatPort, bytesOf(std::to_string(i)));
    handover.release();
    ASSERT_TRUE(inbox.waitForCount(3));
    handover.pumpUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(inbox.count(), 3u);
    EXPECT_EQ(server->Active(), onAgain);

    server->SetActive(true);
    peer.sendTo("127.0.0.1", kChatPort, bytesOf("again"));
    ASSERT_TRUE(inbox.waitForCount(4));
    EXPECT_EQ(inbox.snapshot().back().payload, bytesOf("again"));
}

INSTANTIATE_TEST_SUITE_P(Switches, SelfSwitchTest,
                         ::testing::Values(SelfSwitchCase{"Off", false},
                                           SelfSwitchCase{"OffAndOnAgain", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A figure of this process's /proc status ("VmSize", "VmRSS"), in KiB.
std::size_t statusKiB(const std::string& name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name + ":", 0) == 0) return std::stoul(line.substr(name.size() + 1));
    return 0;
}

// What a handler does to its own endpoint, once for every datagram.
struct SelfCallCase {
    const char* name;
    // Given the fixture and the handler to install next; returns whether the endpoint is
    // still there afterwards.
    bool (*act)(std::unique_ptr<TIdUDPServer>& self, TUDPReadEvent next);
    long handlersAlive;  // copies of the handler's state alive between rounds
};

class SelfCallTest : public ReceiveTest, public ::testing::WithParamInterface<SelfCallCase> {
  protected:
    // Each handler owns a block of memory, so that handlers which pile up show in the
    // figures, and touches it after its action, so that one destroyed under its own feet
    // is a use after free under AddressSanitizer.
    TUDPReadEvent makeHandler() {
        return [this, state = std::make_shared<std::vector<char>>(64 * 1024, 'x'), token = m_token](
                   TIdUDPServer&, TIdBytesStream&, TIdSocketHandle&) {
            ++m_calls;
            const bool remains = GetParam().act(server, makeHandler());
            (*state)[m_calls % state->size()] = 'y';
            if (!remains) {
                // Switched off already, the port free, before the handler has returned.
                EXPECT_TRUE(portIsFree(kChatPort));
            }
        };
    }

    std::shared_ptr<int> m_token = std::make_shared<int>(0);
    std::size_t m_calls = 0;  // main thread only
};

// 540 rounds, one datagram each: every datagram reaches the handler of the moment exactly
// once, nothing hangs, and the retired listeners, endpoints and handlers are all ended once
// their call has returned: memory and address space stay flat (they grew by about 18 MB a
// round when retired listeners were kept until the endpoint went).
TEST_P(SelfCallTest, NothingPilesUp) {
    constexpr std::size_t kRounds = 540;
    constexpr std::size_t kWarmUp = 20;
    const PlainUdpSocket peer;
    std::size_t sizeBefore = 0, rssBefore = 0;
    for (std::size_t round = 0; round < kRounds; ++round) {
        if (round == kWarmUp) {
            sizeBefore = statusKiB("VmSize");
            rssBefore = statusKiB("VmRSS");
        }
        if (!server) openServer(makeHandler());
        peer.sendTo("127.0.0.1", kChatPort, bytesOf("round"));
        ASSERT_TRUE(handover.pumpUntil([&] { return m_calls > round; })) << "round " << round;
        handover.drain();
        ASSERT_EQ(m_calls, round + 1);
        ASSERT_EQ(m_token.use_count(), 1 + (server ? GetParam().handlersAlive : 0))
            << "round " << round;
    }
    // Figures may also shrink: a sanitizer's allocator gives memory back now and then.
    const auto growth = [](std::size_t before, std::size_t after) {
        return static_cast<long long>(after) - static_cast<long long>(before);
    };
    const long long sizeGrowth = growth(sizeBefore, statusKiB("VmSize"));
    const long long rssGrowth = growth(rssBefore, statusKiB("VmRSS"));
    std::cout << "over " << kRounds - kWarmUp << " rounds: address space " << sizeGrowth / 1024
              << " MiB, resident " << rssGrowth / 1024 << " MiB more\n";
    // A sanitizer's quarantine keeps some freed memory for a while; a pile-up is gigabytes.
    EXPECT_LT(sizeGrowth, 1024 * 1024);
    EXPECT_LT(rssGrowth, 512 * 1024);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SelfCallTest,
    ::testing::Values(SelfCallCase{"SwitchesOffAndOn",
                                   // The handler to install is taken by value, as the
                                   // case that installs it moves it in.
                                   // NOLINTNEXTLINE(performance-unnecessary-value-param)
                                   [](std::unique_ptr<TIdUDPServer>& self, TUDPReadEvent) {
                                       self->SetActive(false);
                                       self->SetActive(true);
                                       return true;
                                   },
                                   1},
                      SelfCallCase{"DestroysItself",
                                   // The handler to install is taken by value, as the
                                   // case that installs it moves it in.
                                   // NOLINTNEXTLINE(performance-unnecessary-value-param)
                                   [](std::unique_ptr<TIdUDPServer>& self, TUDPReadEvent) {
                                       self.reset();
                                       return false;
                                   },
                                   1},
                      SelfCallCase{"ReplacesItsHandler",
                                   [](std::unique_ptr<TIdUDPServer>& self, TUDPReadEvent next) {
                                       self->SetOnUDPRead(std::move(next));
                                       return true;
                                   },
                                   1}),
    [](const auto& info) { return std::string(info.param.name); });

// A handler replaced from inside itself finishes its call; the next datagram of the same
// batch is the new handler's.
TEST_F(ReceiveTest, ReplacedHandlerTakesTheNextDatagramOfTheBatch) {
    std::vector<std::string> seen;  // main thread only
    auto text = [](TIdBytesStream& data) {
        return std::string(data.bytes().begin(), data.bytes().end());
    };
    openServer([&](TIdUDPServer& self, TIdBytesStream& data, TIdSocketHandle&) {
        seen.push_back("old " + text(data));
        self.SetOnUDPRead([&](TIdUDPServer&, TIdBytesStream& more, TIdSocketHandle&) {
            seen.push_back("new " + text(more));
        });
        seen.push_back("old returns");
    });
    const PlainUdpSocket peer;
    handover.hold();
    peer.sendTo("127.0.0.1", kChatPort, bytesOf("0"));
    ASSERT_TRUE(handover.waitUntilQueued(1));
    handover.release();
    ASSERT_TRUE(handover.pumpUntil([&] { return seen.size() >= 2; }));
    handover.hold();
    peer.sendTo("127.0.0.1", kChatPort, bytesOf("1"));
    ASSERT_TRUE(handover.waitUntilQueued(1));
    handover.release();
    ASSERT_TRUE(handover.pumpUntil([&] { return seen.size() >= 3; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"old 0", "old returns", "new 1"}));
}

// Switching off drops what the listener has read ahead and not delivered: a ring of
// batches' worth, none of it delivered later, and the endpoint receives anew once on.
TEST_F(ReceiveTest, SwitchOffDropsWhatWasReadAhead) {
    openServer(inbox.handler());
    const PlainUdpSocket peer;
    handover.hold();
    peer.sendTo("127.0.0.1", kChatPort, bytesOf("held"));
    ASSERT_TRUE(handover.waitUntilQueued(1));
    for (int i = 0; i < 300; ++i) peer.sendTo("127.0.0.1", kChatPort, bytesOf("ahead"));
    server->SetActive(false);
    handover.release();
    handover.pumpUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(inbox.count(), 0u);

    server->SetActive(true);
    peer.sendTo("127.0.0.1", kChatPort, bytesOf("anew"));
    ASSERT_TRUE(inbox.waitForCount(1));
    handover.pumpUntil([] { return false; }, std::chrono::milliseconds(50));
    ASSERT_EQ(inbox.count(), 1u);
    EXPECT_EQ(inbox.snapshot().front().payload, bytesOf("anew"));
}

TEST_F(ReceiveTest, HandlerCanAnswerOnTheSameSocket) {
    openServer([](TIdUDPServer& sender, TIdBytesStream& data, TIdSocketHandle& binding) {
        Bytes copy(static_cast<std::size_t>(data.Size()));
        data.ReadBuffer(copy.data(), copy.size());
        sender.SendDatagram(binding.PeerIP, binding.PeerPort, copy.data(),
                            static_cast<std::int32_t>(copy.size()));
    });
    const PlainUdpSocket peer;
    peer.sendTo("127.0.0.1", kChatPort, bytesOf("echo me"));
    std::optional<Received> answer;
    ASSERT_TRUE(handover.pumpUntil([&] {
        answer = peer.receive(std::chrono::milliseconds(0));
        return answer.has_value();
    }));
    EXPECT_EQ(answer->payload, bytesOf("echo me"));
    EXPECT_EQ(answer->fromPort, kChatPort);
}

TEST_F(ReceiveTest, CancelledHandOverDropsQueuedDelivery) {
    openServer(inbox.handler());
    handover.hold();
    const PlainUdpSocket peer;
    peer.sendTo("127.0.0.1", kChatPort, bytesOf("queued"));
    ASSERT_TRUE(handover.waitUntilQueued(1));

    handover.cancel();
    server.reset();
    handover.release();
    handover.drain();
    EXPECT_EQ(inbox.count(), 0u);
}

TEST_F(ReceiveTest, SwitchedOffAndOnAgainReceives) {
    openServer(inbox.handler());
    server->SetActive(false);
    EXPECT_FALSE(server->Active());
    server->SetActive(true);
    EXPECT_TRUE(server->Active());
    const PlainUdpSocket peer;
    peer.sendTo("127.0.0.1", kChatPort, bytesOf("again"));
    ASSERT_TRUE(inbox.waitForCount(1));
    EXPECT_EQ(inbox.snapshot().front().payload, bytesOf("again"));
}

// Sends at most 20000 datagrams within at most two seconds, until told to stop.
class Flood {
  public:
    Flood() : m_thread([this] { run(); }) {}
    ~Flood() { stop(); }
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }

  private:
    void run() {
        const PlainUdpSocket peer;
        const Bytes payload = bytesOf("flood");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (int i = 0; i < 20000 && !m_stop && std::chrono::steady_clock::now() < deadline; ++i)
            peer.trySendTo("127.0.0.1", kChatPort, payload);
    }

    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// The sanitizers' allocators keep what is freed (a quarantine, caches of their own): there
// only the path runs, and what the system gets back is not looked at.
constexpr bool kSystemAllocator =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    false;
#else
    true;
#endif
#else
    true;
#endif

// A block of `bytes` from the allocator, touched and freed. One this large that it gets from
// the system, freed, moves the allocator's threshold up (anywhere in the process: the
// toolkit's images do it): from then on it serves blocks up to that size from its arenas, and
// it keeps what is freed at the top of a thread's arena, which malloc_trim does not give
// back. A lot kept in such memory would stay resident.
void allocateAndFree(std::size_t bytes) {
    static void* volatile escaped;  // so that the pair is not optimised away
    escaped = std::malloc(bytes);
    if (escaped) std::memset(escaped, 1, bytes);
    std::free(escaped);
}

struct GiveBackCase {
    const char* name;
    std::size_t freedBefore;  // bytes; 0: nothing
};

class FloodMemoryTest : public ReceiveTest, public ::testing::WithParamInterface<GiveBackCase> {};

// A flood the main thread did not keep up with made the listener read far ahead; once
// reception has been quiet for a while, that memory is the system's again, without the
// endpoint being switched off, and reception goes on as before.
TEST_P(FloodMemoryTest, WhatAFloodGrewIsGivenBackOnceQuiet) {
    constexpr long kMiB = 1024L * 1024;
    if (GetParam().freedBefore) allocateAndFree(GetParam().freedBefore);
    std::size_t calls = 0;  // main thread only
    openServer([&](TIdUDPServer&, TIdBytesStream&, TIdSocketHandle&) { ++calls; });
    const PlainUdpSocket peer;
    handover.hold();
    peer.sendTo("127.0.0.1", kChatPort, bytesOf("first"));
    ASSERT_TRUE(handover.waitUntilQueued(1));
    const long before = residentBytes();
    // Largest datagrams, more than two lots of 4 MiB: while nothing is delivered the reader
    // fills one lot and the socket holds the rest, which fills the other once it is delivered.
    const Bytes large = pattern(8192);
    for (int i = 0; i < 1200; ++i) peer.trySendTo("127.0.0.1", kChatPort, large);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    handover.release();
    std::size_t seen = 0;
    for (auto quietSince = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - quietSince < std::chrono::milliseconds(300);) {
        handover.pumpUntil([] { return false; }, std::chrono::milliseconds(20));
        if (calls != seen) quietSince = std::chrono::steady_clock::now();
        seen = calls;
    }
    ASSERT_GT(calls, 100u);
    const long grown = residentBytes() - before;
    if (kSystemAllocator) {
        EXPECT_GT(grown, 4 * kMiB);
    }

    // Quiet: within a few seconds what the flood grew goes back, and nothing is lost by it.
    // The lots and the read buffer lie in pages of their own, all of which go, however the
    // reads came and whatever the allocator did before; what stays is the few small blocks
    // the flood's hand-overs left (tens of KiB).
    const bool givenBack = handover.pumpUntil([&] { return residentBytes() - before < kMiB; },
                                              std::chrono::seconds(5));
    if (kSystemAllocator) {
        EXPECT_TRUE(givenBack) << "grown by " << grown << ", now " << residentBytes() - before
                               << " bytes";
    }
    const std::size_t callsBefore = calls;
    peer.sendTo("127.0.0.1", kChatPort, large);
    ASSERT_TRUE(handover.pumpUntil([&] { return calls == callsBefore + 1; }));
}

INSTANTIATE_TEST_SUITE_P(Allocator, FloodMemoryTest,
                         ::testing::Values(GiveBackCase{"AsItStarts", 0},
                                           GiveBackCase{"AfterALargeFreeElsewhere",
                                                        std::size_t{16} << 20}),
                         [](const auto& info) { return std::string(info.param.name); });

// The handler writes into state that is released right after the endpoint goes, as the log
// is in the window: a call after that would be a use after free under AddressSanitizer.
TEST_F(ReceiveTest, ShutdownDuringFloodRunsNoHandlerAfterwards) {
    auto log = std::make_unique<std::vector<std::size_t>>();
    std::atomic<std::size_t> calls{0};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> calledAfterDestruction{false};
    openServer([&, sink = log.get()](TIdUDPServer&, TIdBytesStream& data, TIdSocketHandle&) {
        if (destroyed) calledAfterDestruction = true;
        sink->push_back(static_cast<std::size_t>(data.Size()));
        ++calls;
    });
    Flood flood;
    ASSERT_TRUE(handover.pumpUntil([&] { return calls >= 50; }));

    server.reset();
    destroyed = true;
    const std::size_t callsAtDestruction = calls;
    log.reset();
    flood.stop();
    handover.drain();

    EXPECT_FALSE(calledAfterDestruction);
    EXPECT_EQ(calls, callsAtDestruction);
}

// As the window does it: shutdown runs on the main thread, which cancels the hand-over first.
TEST_F(ReceiveTest, ShutdownOnMainThreadDuringFlood) {
    std::atomic<std::size_t> calls{0};
    bool shuttingDown = false;  // main thread only
    bool calledWhileShuttingDown = false;
    openServer([&](TIdUDPServer&, TIdBytesStream&, TIdSocketHandle&) {
        if (shuttingDown) calledWhileShuttingDown = true;
        ++calls;
    });
    Flood flood;
    ASSERT_TRUE(handover.pumpUntil([&] { return calls >= 50; }));

    // This thread is the one that serves the hand-over: no call can run while it is busy
    // here, only where it pumps. A delivery that cancel() left queued, or one the listener
    // handed over after it, would run in the pumps.
    shuttingDown = true;
    handover.cancel();
    handover.drain();
    server.reset();
    flood.stop();
    handover.pumpUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_FALSE(calledWhileShuttingDown);
}

// The thread that serves the hand-over switches the endpoint off and on while a flood goes
// on, with the listener's delivery either running or still queued in the hand-over.
TEST_F(ReceiveTest, SwitchedOffAndOnDuringFloodFromTheServingThread) {
    std::atomic<std::size_t> calls{0};
    openServer([&](TIdUDPServer&, TIdBytesStream&, TIdSocketHandle&) { ++calls; });
    const PlainUdpSocket peer;
    Flood flood;
    for (int round = 0; round < 30; ++round) {
        peer.sendTo("127.0.0.1", kChatPort, bytesOf("round"));
        if (round % 2) {
            handover.hold();
            ASSERT_TRUE(handover.waitUntilQueued(1)) << "round " << round;
        } else {
            const std::size_t before = calls;
            ASSERT_TRUE(handover.pumpUntil([&] { return calls > before; })) << "round " << round;
        }
        server->SetActive(false);
        EXPECT_FALSE(server->Active());
        const std::size_t atOff = calls;
        handover.release();
        handover.drain();
        EXPECT_EQ(calls, atOff) << "delivered after switching off";
        server->SetActive(true);
    }
    flood.stop();
    const std::size_t before = calls;
    peer.sendTo("127.0.0.1", kChatPort, bytesOf("last"));
    EXPECT_TRUE(handover.pumpUntil([&] { return calls > before; }));
}

}  // namespace
