#include "ip_watch.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net_test_support.h"
#include "own_address.h"
#include "stalled_name_server.h"
#include "test_handover.h"
#include "unique_fd.h"

namespace {

struct MachineAnswers {
    std::optional<std::string> hostName = "chat-host";
    std::vector<Ipv4Bytes> lookup;
    std::vector<Ipv4Bytes> interfaces;
    bool lookupThrows = false;
    bool fromHostsFile = false;  // the lookup's answer is known without asking (HeardSource)
};

// The machine as the watcher's source sees it; the test changes it while the watcher runs.
class FakeMachine {
  public:
    void set(MachineAnswers answers) {
        const std::lock_guard lock(m_mutex);
        m_answers = std::move(answers);
    }
    // Returns a copy, so the caller can go on using the answers after the lock is released.
    MachineAnswers get() {
        const std::lock_guard lock(m_mutex);
        return m_answers;
    }
    // Called when a check asks for the host name, thus before its lookup and its hand-over. A
    // count of n means that n checks have begun, not that the result of the last one has arrived.
    void noteCheck() {
        const std::lock_guard lock(m_mutex);
        ++m_checks;
        m_lastCheckThread = std::this_thread::get_id();
        m_checkTimes.push_back(std::chrono::steady_clock::now());
    }
    std::vector<std::chrono::steady_clock::time_point> checkTimes() {
        const std::lock_guard lock(m_mutex);
        return m_checkTimes;
    }
    int checks() {
        const std::lock_guard lock(m_mutex);
        return m_checks;
    }
    std::thread::id lastCheckThread() {
        const std::lock_guard lock(m_mutex);
        return m_lastCheckThread;
    }

  private:
    std::mutex m_mutex;
    MachineAnswers m_answers;
    int m_checks = 0;
    std::thread::id m_lastCheckThread;
    std::vector<std::chrono::steady_clock::time_point> m_checkTimes;
};

class FakeSource : public HostAddressSource {
  public:
    explicit FakeSource(std::shared_ptr<FakeMachine> machine) : m_machine(std::move(machine)) {}

    std::optional<std::string> hostName() override {
        m_machine->noteCheck();
        return m_machine->get().hostName;
    }
    std::vector<Ipv4Bytes> lookup(const std::string& name) override {
        const auto answers = m_machine->get();
        // Tested before the name is compared, so a throwing case gives up its addresses even when
        // it lists some.
        if (answers.lookupThrows) throw std::runtime_error("no name service");
        // Only the name given by hostName() resolves. A check that looked up some other name would
        // get an empty answer and fall to the interface rule.
        if (!answers.hostName || name != *answers.hostName) return {};
        return answers.lookup;
    }
    std::vector<Ipv4Bytes> upInterfaceAddresses() override { return m_machine->get().interfaces; }

  protected:
    std::shared_ptr<FakeMachine> m_machine;
};

// Word of the machine's changes, as the system's source tells them: the test tells one with
// each change it makes to what a known answer rests on, or makes the source deaf.
class ChangeChannel {
  public:
    void tell() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(m_fd.get(), &one, sizeof one);
    }
    void deafen() {
        m_deaf = true;
        tell();
    }
    bool deaf() const { return m_deaf; }
    int fd() const { return m_fd.get(); }

  private:
    UniqueFd m_fd{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
    std::atomic<bool> m_deaf{false};
};

class FakeChanges : public SourceChanges {
  public:
    explicit FakeChanges(std::shared_ptr<ChangeChannel> channel) : m_channel(std::move(channel)) {}
    Heard wait(int wakeFd) override { return poll(wakeFd, -1); }
    Heard take() override { return poll(-1, 0); }

  private:
    Heard poll(int wakeFd, int timeoutMs) {
        std::array<pollfd, 2> waits{{{m_channel->fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}}};
        if (::poll(waits.data(), waits.size(), timeoutMs) <= 0 || !(waits[0].revents & POLLIN))
            return Heard::nothing;
        std::uint64_t told = 0;
        [[maybe_unused]] const auto read = ::read(m_channel->fd(), &told, sizeof told);
        return m_channel->deaf() ? Heard::deaf : Heard::change;
    }

    std::shared_ptr<ChangeChannel> m_channel;
};

// A source that knows the hosts file's answer without a lookup and tells its changes.
class HeardSource : public FakeSource {
  public:
    HeardSource(std::shared_ptr<FakeMachine> machine, std::shared_ptr<ChangeChannel> channel)
        : FakeSource(std::move(machine)), m_channel(std::move(channel)) {}
    std::optional<std::vector<Ipv4Bytes>> knownAnswer(const std::string& name) override {
        const auto answers = m_machine->get();
        if (!answers.fromHostsFile || answers.lookupThrows || name != answers.hostName)
            return std::nullopt;
        return answers.lookup;
    }
    std::unique_ptr<SourceChanges> changes() override {
        return std::make_unique<FakeChanges>(m_channel);
    }

  private:
    std::shared_ptr<ChangeChannel> m_channel;
};

class WatchTest : public ::testing::Test {
  protected:
    // Each call makes a new source on the same machine, so the check count runs on from one
    // watcher to the next within a test.
    std::unique_ptr<TIdIPWatch> makeWatch() {
        return std::make_unique<TIdIPWatch>(handover, std::make_unique<FakeSource>(machine));
    }

    // The test thread is the main thread: it reads the address directly, and it pumps the
    // hand-over while it waits.
    bool waitForAddress(const TIdIPWatch& watch, const std::string& expected) {
        return handover.pumpUntil([&] { return watch.CurrentAddress() == expected; });
    }

    // Pumps while it waits, because a check with a changed result needs the hand-over served
    // before the watcher's work can go on.
    bool waitForChecks(int count) {
        return handover.pumpUntil([&] { return machine->checks() >= count; });
    }

    // The watcher takes this by reference. The tests hold their watchers in local variables, which
    // are gone before the fixture's members are.
    TestHandover handover;
    std::shared_ptr<FakeMachine> machine = std::make_shared<FakeMachine>();
};

struct RuleCase {
    const char* name;
    std::vector<Ipv4Bytes> lookup;
    std::vector<Ipv4Bytes> interfaces;
    std::string expected;
    bool lookupThrows = false;
};

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the one from WatchTest.
class OwnAddressRuleTest : public WatchTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(OwnAddressRuleTest, CheckSetsCurrentAddress) {
    const auto& c = GetParam();
    machine->set({"chat-host", c.lookup, c.interfaces, c.lookupThrows});
    const auto watch = makeWatch();
    EXPECT_EQ(watch->CurrentAddress(), "");
    // The check runs whole on this thread, so its result can be read on the next line without
    // pumping.
    watch->CheckAddress();
    EXPECT_EQ(watch->CurrentAddress(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, OwnAddressRuleTest,
    ::testing::Values(
        RuleCase{"PlaceholderGivesInterface",
                 {{127, 0, 1, 1}},
                 {{127, 0, 0, 1}, {10, 0, 0, 5}},
                 "10.0.0.5"},
        RuleCase{"OnlyLoopbackMachine", {{127, 0, 0, 1}}, {{127, 0, 0, 1}}, "127.0.0.1"},
        RuleCase{
            "PlaceholderWithNoOtherInterface", {{127, 0, 1, 1}}, {{127, 0, 0, 1}}, "127.0.1.1"},
        RuleCase{"PlaceholderWithNoInterfaceAtAll", {{127, 0, 1, 1}}, {}, "127.0.1.1"},
        RuleCase{
            "RealAnswer", {{192, 168, 1, 10}}, {{127, 0, 0, 1}, {10, 0, 0, 5}}, "192.168.1.10"},
        RuleCase{"FirstOfTheAnswer", {{10, 0, 0, 7}, {192, 168, 1, 10}}, {}, "10.0.0.7"},
        RuleCase{"LoopbackListedBeforeRealIsPassedOver",
                 {{127, 0, 1, 1}, {192, 168, 1, 10}},
                 {{10, 0, 0, 5}},
                 "192.168.1.10"},
        RuleCase{"NoAnswerGivesInterface", {}, {{127, 0, 0, 1}, {10, 0, 0, 5}}, "10.0.0.5"},
        RuleCase{"UnresolvableNameGivesInterface",
                 {{192, 168, 1, 10}},
                 {{127, 0, 0, 1}, {10, 0, 0, 5}},
                 "10.0.0.5",
                 true},
        RuleCase{"FirstNonLoopbackInterface",
                 {{127, 0, 1, 1}, {127, 0, 0, 1}},
                 {{127, 0, 0, 1}, {127, 0, 1, 1}, {172, 16, 0, 2}, {10, 0, 0, 5}},
                 "172.16.0.2"},
        RuleCase{"NoLeadingZeros", {{10, 0, 100, 200}}, {}, "10.0.100.200"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    MachineAnswers answers;
};

class FailedCheckTest : public WatchTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedCheckTest, SilentAndKeepsTheOldValue) {
    const auto watch = makeWatch();
    machine->set(GetParam().answers);
    EXPECT_NO_THROW(watch->CheckAddress());
    EXPECT_EQ(watch->CurrentAddress(), "") << "empty until the first good check";

    machine->set({"chat-host", {{192, 168, 1, 10}}, {}, false});
    watch->CheckAddress();
    ASSERT_EQ(watch->CurrentAddress(), "192.168.1.10");

    machine->set(GetParam().answers);
    EXPECT_NO_THROW(watch->CheckAddress());
    EXPECT_EQ(watch->CurrentAddress(), "192.168.1.10");
}

// The last two cases need the empty interface list to fail at all: with a non-loopback interface,
// a lookup that throws or finds nothing still gives an address, as the rule cases above show.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailedCheckTest,
    ::testing::Values(FailureCase{"NoHostName", {std::nullopt, {{10, 0, 0, 1}}, {}, false}},
                      FailureCase{"NoAnswerNoInterface", {"chat-host", {}, {}, false}},
                      FailureCase{"LookupThrowsNoInterface",
                                  {"chat-host", {{10, 0, 0, 1}}, {}, true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WatchTest, ChecksOnItsOwnThreadHandOverTheResultAndFollowChanges) {
    machine->set({"chat-host", {{192, 168, 1, 10}}, {}, false});
    auto watch = makeWatch();
    watch->SetHistoryEnabled(false);
    watch->SetActive(true);
    EXPECT_TRUE(watch->Active());

    ASSERT_TRUE(waitForAddress(*watch, "192.168.1.10"));
    // The wait above has seen an address, so at least one check has run and the stored id is that
    // of a real thread.
    EXPECT_NE(machine->lastCheckThread(), std::this_thread::get_id())
        << "the lookup ran on the main thread";

    machine->set({"chat-host", {{127, 0, 1, 1}}, {{127, 0, 0, 1}, {10, 0, 0, 5}}, false});
    EXPECT_TRUE(waitForAddress(*watch, "10.0.0.5"));
    const int before = machine->checks();
    // The address stays the same from here, so nothing new is handed over; the count is what shows
    // that the thread is still checking.
    EXPECT_TRUE(waitForChecks(before + 2)) << "checks go on";

    watch.reset();
    // Read after the destructor has joined the thread, so no check in progress can still raise it.
    const int atDestruction = machine->checks();
    // Longer than the 500 ms slice of the default interval, so a thread that lived on would have
    // made at least one more check.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // Gives a call left in the hand-over its chance to run now that the watcher is gone.
    handover.drain();
    EXPECT_EQ(machine->checks(), atDestruction) << "a check after destruction";
}

struct PeriodCase {
    const char* name;
    unsigned interval;                // 0: the watcher's own default
    std::vector<int> expectedGapsMs;  // between checks, repeating
};

class WatchPeriodTest : public WatchTest, public ::testing::WithParamInterface<PeriodCase> {};

// The interval is slept in slices of at most 500 ms with a check after each: the default
// 1000 ms checks every 500 ms, 700 ms after 500 and then 200 ms.
TEST_P(WatchPeriodTest, ChecksAfterEverySlice) {
    const auto& c = GetParam();
    machine->set({"chat-host", {{10, 0, 0, 1}}, {}, false});
    const auto watch = makeWatch();
    if (c.interval != 0) watch->SetWatchInterval(c.interval);
    watch->SetActive(true);
    const int gaps = 4;
    // Four gaps need five checks. The slowest case takes about 2.5 seconds for them.
    ASSERT_TRUE(handover.pumpUntil([&] { return machine->checks() >= gaps + 1; },
                                   std::chrono::seconds(10)));
    const auto times = machine->checkTimes();
    for (int i = 0; i < gaps; ++i) {
        const auto gap =
            std::chrono::duration_cast<std::chrono::milliseconds>(times[i + 1] - times[i]);
        // The first check comes after the first slice, not at the start. With 700 ms the checks
        // fall at about 500, 700, 1200, 1400 and 1900 ms, so the gaps are 200, 500, 200, 500,
        // which is why the table starts with 200.
        const int expected = c.expectedGapsMs[i % c.expectedGapsMs.size()];
        // The margin is wider upwards because a sleep can overrun on a busy machine. It still
        // tells the cases apart: a 500 ms gap must stay under 650, far from a full 1000 ms
        // interval, and a 200 ms gap under 350.
        EXPECT_GE(gap.count(), expected - 20) << "gap " << i;
        EXPECT_LT(gap.count(), expected + 150) << "gap " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Slices, WatchPeriodTest,
                         ::testing::Values(PeriodCase{"Default", 0, {500}},
                                           PeriodCase{"Uneven", 700, {200, 500}},
                                           PeriodCase{"ShorterThanASlice", 300, {300}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WatchTest, SwitchedOffStopsChecking) {
    machine->set({"chat-host", {{10, 0, 0, 1}}, {}, false});
    const auto watch = makeWatch();
    watch->SetWatchInterval(20);
    watch->SetActive(true);
    ASSERT_TRUE(waitForChecks(3));
    watch->SetActive(false);
    EXPECT_FALSE(watch->Active());
    const int stopped = machine->checks();
    // Ten intervals of 20 ms, so a thread that kept checking would be seen in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(machine->checks(), stopped);

    watch->SetActive(true);
    EXPECT_TRUE(waitForChecks(stopped + 1)) << "switched on again";
}

TEST_F(WatchTest, NewIntervalTakesEffectAtOnce) {
    machine->set({"chat-host", {{10, 0, 0, 1}}, {}, false});
    const auto watch = makeWatch();
    watch->SetWatchInterval(3'600'000);
    watch->SetActive(true);
    watch->SetWatchInterval(1);
    EXPECT_TRUE(waitForChecks(3)) << "still asleep for the old interval";
}

TEST_F(WatchTest, CancelledHandOverEndsTheThread) {
    // Taken before the watcher is built, as the number the process has to come back to.
    const std::size_t threads = threadCount();
    machine->set({"chat-host", {{10, 0, 0, 1}}, {}, false});
    auto watch = makeWatch();
    watch->SetWatchInterval(20);
    watch->SetActive(true);
    ASSERT_TRUE(waitForAddress(*watch, "10.0.0.1"));
    handover.cancel();
    // The next change is refused by the hand-over.
    machine->set({"chat-host", {{10, 0, 0, 2}}, {}, false});
    EXPECT_EQ(settledThreadCount(threads), threads) << "the thread ended by itself";
    const int atCancel = machine->checks();
    watch.reset();
    EXPECT_EQ(machine->checks(), atCancel);
}

// The watcher is built on the test thread here and destroyed on the main thread, as the
// window does at shutdown after cancelling the hand-over.
TEST_F(WatchTest, DestroyedOnMainThreadAfterCancel) {
    machine->set({"chat-host", {{10, 0, 0, 1}}, {}, false});
    const std::size_t threadsBefore = threadCount();
    auto watch = makeWatch();
    watch->SetWatchInterval(1);
    watch->SetActive(true);
    // Makes sure the thread is in the middle of its work, with checks following each other every
    // millisecond, when the hand-over is cancelled.
    ASSERT_TRUE(waitForChecks(5));
    handover.cancel();
    watch.reset();  // returns: the stopped check waits for nothing
    // ... and its threads are gone, not left behind blocked in the cancelled hand-over.
    EXPECT_EQ(settledThreadCount(threadsBefore), threadsBefore);
}

// Every round switches the watcher on, lets a check reach the hand-over (run, or still
// queued there), and switches it off again from the thread that serves the hand-over.
TEST_F(WatchTest, SwitchedOffAndOnWhileChecksAreInFlight) {
    const auto watch = makeWatch();
    watch->SetWatchInterval(1);
    for (int round = 0; round < 40; ++round) {
        const auto last = static_cast<std::uint8_t>(round + 1);
        machine->set({"chat-host", {{10, 0, 0, last}}, {}, false});
        watch->SetActive(true);
        const bool queued = round % 2 == 1;
        if (queued) {
            handover.hold();
            // Stops with the check's call waiting in the queue and not yet run, so that switching
            // off has something to withdraw.
            ASSERT_TRUE(handover.waitUntilQueued(1)) << "round " << round;
        } else {
            ASSERT_TRUE(waitForAddress(*watch, "10.0.0." + std::to_string(last)));
        }
        // This thread is the one that serves the hand-over, so a switch-off that waited for the
        // queued call to run would never return.
        watch->SetActive(false);
        EXPECT_FALSE(watch->Active());
        handover.release();
    }
    handover.drain();
    EXPECT_EQ(watch->CurrentAddress(), "10.0.0.39") << "a withdrawn check was applied";
    watch->SetActive(true);
    EXPECT_TRUE(waitForAddress(*watch, "10.0.0.40")) << "switched on again";
}

// The source tells every change of what a known answer rests on.
class HeardWatchTest : public WatchTest {
  protected:
    std::unique_ptr<TIdIPWatch> makeHeardWatch() {
        auto watch =
            std::make_unique<TIdIPWatch>(handover, std::make_unique<HeardSource>(machine, channel));
        watch->SetActive(true);  // the window's own interval
        return watch;
    }

    // The checks made while the test pumps for `time`.
    int checksOver(std::chrono::milliseconds time) {
        const int before = machine->checks();
        handover.pumpUntil([] { return false; }, time);
        return machine->checks() - before;
    }

    std::shared_ptr<ChangeChannel> channel = std::make_shared<ChangeChannel>();
};

// Random steps against a model of the machine: whatever changes, the address is what a check
// of the machine as it is now gives, within a slice or two; while the name is answered
// without a name server and the source can hear its changes, nothing is checked until one is
// heard; every check comes at the end of a slice, as a periodic watcher's would.
TEST_F(HeardWatchTest, FollowsEveryChangeAndChecksOnlyWhenOneMayHaveCome) {
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    MachineAnswers now{"chat-host", {{10, 0, 0, 1}}, {{127, 0, 0, 1}, {10, 9, 0, 1}}, false, true};
    machine->set(now);
    const auto watch = makeHeardWatch();
    ASSERT_TRUE(waitForAddress(*watch, "10.0.0.1"));
    bool deaf = false;
    for (int step = 0; step < 10; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const auto last = static_cast<std::uint8_t>(step + 2);
        bool told = true;
        switch (random() % 5) {
            case 0:  // the hosts file names another address
                now.lookup = {{10, 0, 0, last}};
                now.fromHostsFile = true;
                break;
            case 1:  // only the placeholder: the interfaces decide, and one of them changes
                now.lookup = {{127, 0, 1, 1}};
                now.interfaces = {{127, 0, 0, 1}, {10, 9, 0, last}};
                now.fromHostsFile = true;
                break;
            case 2:  // the name goes to a name server now
                now.lookup = {{192, 168, 0, last}};
                now.fromHostsFile = false;
                break;
            case 3:  // the name server answers otherwise, of which nothing tells
                if (now.fromHostsFile) continue;
                now.lookup = {{192, 168, 1, last}};
                told = false;
                break;
            default:  // a change that the source can no longer hear
                if (deaf) continue;
                deaf = true;
                now.lookup = {{10, 1, 0, last}};
                break;
        }
        machine->set(now);
        if (told) deaf ? channel->deafen() : channel->tell();
        const auto expected = chooseOwnAddress(now.lookup, now.interfaces);
        ASSERT_TRUE(expected);
        EXPECT_TRUE(
            handover.pumpUntil([&] { return watch->CurrentAddress() == formatIpv4(*expected); },
                               std::chrono::seconds(2)));
        const int checks = checksOver(std::chrono::milliseconds(700));
        if (now.fromHostsFile && !deaf)
            EXPECT_EQ(checks, 0) << "an answer that lasts was checked again";
        else
            EXPECT_GE(checks, 1) << "a name server is asked after every slice";
    }
    const auto times = machine->checkTimes();
    for (std::size_t i = 1; i < times.size(); ++i) {
        const auto gap =
            std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]);
        EXPECT_GE(gap.count(), 480) << "check " << i;
        EXPECT_LT(gap.count() % 500, 150) << "check " << i << " came " << gap.count()
                                          << " ms after the last, not at the end of a slice";
    }
}

TEST_F(HeardWatchTest, EndsAtOnceWhileItWaitsForAChange) {
    const std::size_t threads = threadCount();
    machine->set({"chat-host", {{10, 0, 0, 1}}, {}, false, true});
    auto watch = makeHeardWatch();
    ASSERT_TRUE(waitForAddress(*watch, "10.0.0.1"));
    ASSERT_EQ(checksOver(std::chrono::milliseconds(600)), 0);

    auto start = std::chrono::steady_clock::now();
    watch->SetActive(false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    watch->SetActive(true);
    ASSERT_TRUE(waitForChecks(machine->checks() + 1)) << "switched on again";
    ASSERT_EQ(checksOver(std::chrono::milliseconds(600)), 0);
    start = std::chrono::steady_clock::now();
    watch.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_EQ(settledThreadCount(threads), threads);
}

// A new interval while nothing has changed needs no check; the next change is checked at the
// end of the new interval's slice.
TEST_F(HeardWatchTest, ANewIntervalWhileItWaitsTimesTheNextCheck) {
    machine->set({"chat-host", {{10, 0, 0, 1}}, {}, false, true});
    const auto watch = makeHeardWatch();
    ASSERT_TRUE(waitForAddress(*watch, "10.0.0.1"));
    watch->SetWatchInterval(200);
    EXPECT_EQ(checksOver(std::chrono::milliseconds(700)), 0);

    machine->set({"chat-host", {{10, 0, 0, 2}}, {}, false, true});
    const auto told = std::chrono::steady_clock::now();
    channel->tell();
    ASSERT_TRUE(waitForAddress(*watch, "10.0.0.2"));
    EXPECT_LT(machine->checkTimes().back() - told, std::chrono::milliseconds(200 + 100));
}

class StalledLookupTest : public WatchTest {
  protected:
    std::unique_ptr<TIdIPWatch> makeStalledWatch() {
        auto watch = std::make_unique<TIdIPWatch>(
            handover, std::make_unique<StalledSource>(
                          server, std::vector<Ipv4Bytes>{{127, 0, 0, 1}, {10, 0, 0, 5}}));
        // Many checks fall due while the lookup hangs, so a watcher that started a lookup for each
        // would soon show it in the server's count.
        watch->SetWatchInterval(1);
        watch->SetActive(true);
        return watch;
    }

    // Another worker's calls, as the listener's would be.
    bool otherCallsServed() {
        std::atomic<int> served{0};
        // The jthread asks for a stop and joins when this function returns, and the token goes
        // into each run, so a worker still waiting for service after a timeout is let go. It is
        // declared after the counter, which therefore outlives it.
        std::jthread worker([&](std::stop_token stop) {
            auto call = [&] { ++served; };
            for (int i = 0; i < 100; ++i)
                if (!handover.run(call, stop)) return;
        });
        // Two seconds is less than the lookup is held, so calls stuck behind the lookup would miss
        // this limit.
        return handover.pumpUntil([&] { return served == 100; }, std::chrono::seconds(2));
    }

    std::shared_ptr<StalledNameServer> server = std::make_shared<StalledNameServer>();
};

TEST_F(StalledLookupTest, HoldsUpNoOtherCallAndIsNotAskedTwice) {
    const auto watch = makeStalledWatch();
    ASSERT_TRUE(server->waitAsked());
    EXPECT_TRUE(otherCallsServed());
    // Meanwhile the interface rule stands in for the answer, well before the five seconds
    // the stalled server holds the lookup.
    EXPECT_TRUE(handover.pumpUntil([&] { return watch->CurrentAddress() == "10.0.0.5"; },
                                   std::chrono::seconds(3)));
    EXPECT_EQ(server->asked(), 1) << "a lookup was started while one was still running";

    server->answer();
    EXPECT_TRUE(waitForAddress(*watch, "10.0.0.5")) << "no answer: the interface rule";
}

// A machine whose lookups hang until the test lets them through, and whose hosts file the
// test changes.
class GatedMachine {
  public:
    std::vector<Ipv4Bytes> lookup() {
        std::unique_lock lock(m_mutex);
        // Counted before the wait, so waitLookups can see a lookup that hangs. Both sides use the
        // one condition variable, the lookup for the gate and the test for the count, hence
        // notify_all.
        ++m_lookups;
        m_changed.notify_all();
        // The limit lets the thread end even when no test opens the gate. The answer is read after
        // the wait, so a lookup returns what was set last, not what stood when it was asked.
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_open; });
        return m_answer;
    }
    // Gate and answer change under one lock, so a lookup let through by this call cannot return
    // the answer from before it.
    void setGate(bool open, std::vector<Ipv4Bytes> answer) {
        const std::lock_guard lock(m_mutex);
        m_open = open;
        m_answer = std::move(answer);
        m_changed.notify_all();
    }
    // Blocks without pumping the hand-over, so no new address arrives in CurrentAddress during
    // this wait.
    bool waitLookups(int count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return m_lookups >= count; });
    }
    int lookups() {
        const std::lock_guard lock(m_mutex);
        return m_lookups;
    }
    void touchHosts() {
        const std::lock_guard lock(m_mutex);
        ++m_hostsVersion;
    }
    // The watcher needs only a text that differs after a change, so a counter is enough: "0" at
    // first, "1" after one touchHosts.
    std::string hostsVersion() {
        const std::lock_guard lock(m_mutex);
        return std::to_string(m_hostsVersion);
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    std::vector<Ipv4Bytes> m_answer;
    int m_lookups = 0;
    int m_hostsVersion = 0;
};

class GatedSource : public HostAddressSource {
  public:
    explicit GatedSource(std::shared_ptr<GatedMachine> machine) : m_machine(std::move(machine)) {}
    std::optional<std::string> hostName() override { return "chat-host"; }
    std::vector<Ipv4Bytes> lookup(const std::string&) override { return m_machine->lookup(); }
    std::vector<Ipv4Bytes> upInterfaceAddresses() override {
        return {{127, 0, 0, 1}, {10, 0, 0, 5}};
    }
    std::string hostsFileVersion() override { return m_machine->hostsVersion(); }

  private:
    std::shared_ptr<GatedMachine> m_machine;
};

class HangingLookupTest : public WatchTest {
  protected:
    std::unique_ptr<TIdIPWatch> makeGatedWatch() {
        auto watch = std::make_unique<TIdIPWatch>(handover, std::make_unique<GatedSource>(gated));
        watch->SetActive(true);  // the window's own interval
        return watch;
    }
    // Lets a lookup that is still hanging return now instead of at its ten-second limit. The
    // test's watcher is already destroyed, and the source keeps the machine alive for as long as
    // the lookup needs it.
    ~HangingLookupTest() override { gated->setGate(true, {}); }

    // Well inside the ten seconds a gated lookup waits at most: the lookup still hangs.
    bool waitWhileItHangs(const TIdIPWatch& watch, const std::string& expected) {
        return handover.pumpUntil([&] { return watch.CurrentAddress() == expected; },
                                  std::chrono::seconds(3));
    }

    std::shared_ptr<GatedMachine> gated = std::make_shared<GatedMachine>();
};

// The first lookup hangs: within a check period of it the interface rule gives the address,
// and when the answer comes its own first address takes over.
TEST_F(HangingLookupTest, InterfaceRuleUntilTheAnswerComes) {
    const auto watch = makeGatedWatch();
    ASSERT_TRUE(gated->waitLookups(1));
    EXPECT_TRUE(waitWhileItHangs(*watch, "10.0.0.5"));
    EXPECT_EQ(gated->lookups(), 1) << "the hanging lookup was not waited for";

    gated->setGate(true, {{127, 0, 1, 1}, {192, 168, 1, 10}});
    EXPECT_TRUE(waitForAddress(*watch, "192.168.1.10")) << "the answer's order once it came";
}

// A lookup that answered keeps counting while the next one hangs, until the hosts file
// changes: then its answer may name an entry that is gone, and the interface rule takes over.
TEST_F(HangingLookupTest, AnAnswerDoesNotOutliveTheHostsFile) {
    // Opened before the watcher exists, so its first lookup returns at once and leaves an answer
    // to fall back on.
    gated->setGate(true, {{192, 168, 1, 10}});
    const auto watch = makeGatedWatch();
    ASSERT_TRUE(waitForAddress(*watch, "192.168.1.10"));
    gated->setGate(false, {});
    const int before = gated->lookups();
    // Wakes when a further lookup has begun; with the gate shut, that one hangs.
    ASSERT_TRUE(gated->waitLookups(before + 1));
    // Two check periods with the lookup hanging and the hosts file as it was.
    handover.pumpUntil([] { return false; }, std::chrono::milliseconds(1100));
    // The condition above is never true, so the pump ran its full 1100 ms: two slices of 500 ms
    // and some room. An interface-rule result would have arrived by now as 10.0.0.5.
    EXPECT_EQ(watch->CurrentAddress(), "192.168.1.10");

    gated->touchHosts();
    EXPECT_TRUE(waitWhileItHangs(*watch, "10.0.0.5"));
    EXPECT_EQ(gated->lookups(), before + 1) << "still the one hanging lookup";

    // Its answer when it comes was asked for before the change: the next lookup decides.
    gated->setGate(true, {{192, 168, 1, 20}});
    EXPECT_TRUE(waitForAddress(*watch, "192.168.1.20"));
}

TEST_F(StalledLookupTest, SwitchingOffAndDestroyingDoNotWaitForIt) {
    const std::size_t threads = threadCount();
    auto watch = makeStalledWatch();
    ASSERT_TRUE(server->waitAsked());

    const auto start = std::chrono::steady_clock::now();
    // The first thread cannot be joined while it sits in its lookup, so this has to leave it
    // behind and return.
    watch->SetActive(false);
    watch->SetActive(true);  // a second thread; the first is still in its lookup
    watch.reset();
    // Generous beside the blocked lookup's five seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(otherCallsServed());

    // Releases the lookups left behind. Their threads end by themselves after the watcher is gone,
    // so the count is given time to settle.
    server->answer();
    EXPECT_EQ(settledThreadCount(threads), threads) << "the watcher's threads end after the lookup";
}

TEST_F(WatchTest, NeverWritesHistoryFile) {
    namespace fs = std::filesystem;
    // The working directory belongs to the whole process, so it is kept here and put back at the
    // end.
    const fs::path previous = fs::current_path();
    std::array<char, 64> pattern{};
    std::snprintf(pattern.data(), pattern.size(), "%s", "/tmp/udpchat-watch-XXXXXX");
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer and not
    // a string literal.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path folder = pattern.data();
    // The history name given below is relative, so a file written under it would land in this
    // empty folder. From here to the way back the checks are EXPECT, which go on after a failure;
    // an ASSERT would leave the process in this folder.
    fs::current_path(folder);

    machine->set({"chat-host", {{10, 0, 0, 1}}, {}, false});
    for (const bool history : {false, true}) {
        auto watch = makeWatch();
        watch->SetHistoryFilename("iphist.dat");
        watch->SetHistoryEnabled(history);
        watch->SetWatchInterval(1);
        watch->SetActive(true);
        EXPECT_TRUE(waitForChecks(machine->checks() + 3));
        watch.reset();
    }
    EXPECT_TRUE(fs::is_empty(folder)) << "the watcher wrote a file";
    EXPECT_FALSE(fs::exists(folder / "iphist.dat"));

    // Comes before the removal, so that the process does not stay in a deleted directory.
    fs::current_path(previous);
    fs::remove_all(folder);
}

// The real source, inside the test's own namespace where only loopback is up.
TEST(SystemHostAddressSourceTest, SeesOnlyTheNamespacesLoopback) {
    const auto source = systemHostAddressSource();
    EXPECT_EQ(source->upInterfaceAddresses(), (std::vector<Ipv4Bytes>{{127, 0, 0, 1}}));

    std::array<char, 256> expected{};
    // One byte less than the buffer, which is filled with zeros, so the name is terminated even if
    // it is cut.
    ASSERT_EQ(::gethostname(expected.data(), expected.size() - 1), 0);
    const auto name = source->hostName();
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, expected.data());
}

TEST(SystemHostAddressSourceTest, InterfaceThatIsDownIsLeftOut) {
    // The commands are joined with &&, so the result is 0 only if every step worked. Both bridges
    // get an address and only one is set up, which leaves the up state as the difference. They are
    // not deleted here: the exact lists in these tests count on each test starting in a namespace
    // of its own.
    ASSERT_EQ(std::system("ip link add udpchat-down type bridge && "
                          "ip addr add 10.7.0.1/24 dev udpchat-down && "
                          "ip link add udpchat-up type bridge && "
                          "ip addr add 10.8.0.1/24 dev udpchat-up && ip link set udpchat-up up"),
              0);
    const auto addresses = systemHostAddressSource()->upInterfaceAddresses();
    EXPECT_EQ(addresses, (std::vector<Ipv4Bytes>{{127, 0, 0, 1}, {10, 8, 0, 1}}));
}

// An unplugged cable, as a veth whose far end is down, listed before one with a carrier (a
// veth pair with both ends up): the one with a carrier comes first, the unplugged one after it.
TEST(SystemHostAddressSourceTest, InterfaceWithoutCarrierComesLast) {
    ASSERT_EQ(std::system("ip link add uw-nocarrier type veth peer name uw-far && "
                          "ip addr add 10.5.0.1/24 dev uw-nocarrier && "
                          "ip link set uw-nocarrier up && "
                          "ip link add uw-cable type veth peer name uw-cable-far && "
                          "ip addr add 10.6.0.1/24 dev uw-cable && "
                          "ip link set uw-cable up && ip link set uw-cable-far up"),
              0);
    ASSERT_TRUE(runningBecomes("uw-cable", true));
    const auto addresses = systemHostAddressSource()->upInterfaceAddresses();
    EXPECT_EQ(addresses, (std::vector<Ipv4Bytes>{{127, 0, 0, 1}, {10, 6, 0, 1}, {10, 5, 0, 1}}));
    EXPECT_EQ(chooseOwnAddress({{127, 0, 1, 1}}, addresses), (Ipv4Bytes{10, 6, 0, 1}));

    ASSERT_EQ(std::system("ip link set uw-cable-far down"), 0);
    ASSERT_TRUE(runningBecomes("uw-cable", false));
    EXPECT_EQ(systemHostAddressSource()->upInterfaceAddresses(),
              (std::vector<Ipv4Bytes>{{127, 0, 0, 1}, {10, 5, 0, 1}, {10, 6, 0, 1}}))
        << "both without a carrier: in the system's order";
    [[maybe_unused]] const int removed =
        std::system("ip link del uw-nocarrier; ip link del uw-cable");
}

}  // namespace
