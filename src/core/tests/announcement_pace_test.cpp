#include "announcement_pace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <random>
#include <vector>

namespace {

using Time = AnnouncementPace::Time;
using namespace std::chrono_literals;

// Drives the pace as the announcer does, with the timer played by the driver: what was said
// when, and how many messages each utterance covered.
struct Utterance {
    Time at;
    int messages;
    bool operator==(const Utterance&) const = default;
};

void PrintTo(const Utterance& said, std::ostream* out) {
    *out << said.messages << " at " << said.at.count() << " ms";
}

class Driver {
  public:
    void arrive(Time at) {
        runUntil(at);
        if (const auto wait = m_pace.arrived(at)) m_deadline = at + *wait;
    }
    void spoke(Time at) {
        runUntil(at);
        m_pace.spoke(at);
    }
    void forget(Time at) {
        runUntil(at);
        m_pace.forget();
        m_deadline.reset();
    }
    // Lets the timer fire as often as it is due before `until`: what happens at one time
    // (the datagrams of one hand-over) happens before a timer due then.
    void runUntil(Time until) {
        while (m_deadline && *m_deadline < until) {
            const Time at = *std::exchange(m_deadline, std::nullopt);
            const AnnouncementPace::Due due = m_pace.due(at);
            if (due.wait) {
                ASSERT_GT(*due.wait, 0ms);
                m_deadline = at + *due.wait;
            } else if (due.messages > 0) {
                m_said.push_back({at, due.messages});
            }
        }
    }
    const std::vector<Utterance>& said() const { return m_said; }

  private:
    AnnouncementPace m_pace;
    std::optional<Time> m_deadline;
    std::vector<Utterance> m_said;
};

struct PaceCase {
    const char* name;
    std::vector<Time> arrivals;
    std::vector<Utterance> said;
};

class AnnouncementPaceTest : public ::testing::TestWithParam<PaceCase> {};

TEST_P(AnnouncementPaceTest, SpeaksAtOnceThenAtMostEveryGap) {
    Driver driver;
    for (const Time at : GetParam().arrivals) driver.arrive(at);
    driver.runUntil(1h);
    EXPECT_EQ(driver.said(), GetParam().said);
}

std::vector<Time> every(Time from, Time step, int count) {
    std::vector<Time> times;
    times.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) times.push_back(from + i * step);
    return times;
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, AnnouncementPaceTest,
    ::testing::Values(
        PaceCase{"OneMessageAtOnce", {5000ms}, {{5000ms, 1}}},
        PaceCase{"TwoApartByMoreThanTheGapEachAtOnce", {0ms, 1500ms}, {{0ms, 1}, {1500ms, 1}}},
        PaceCase{"TheSecondWithinTheGapWaitsForIt", {0ms, 300ms}, {{0ms, 1}, {1000ms, 1}}},
        PaceCase{"ALotAtOnceIsOneUtterance", every(0ms, 0ms, 64), {{0ms, 64}}},
        PaceCase{"ThreeWithinTheGapAfterTheFirstAreCountedTogether",
                 {0ms, 100ms, 200ms, 900ms},
                 {{0ms, 1}, {1000ms, 3}}},
        // 2,000 a second for 5 seconds: the first, then one summary a second.
        PaceCase{"AStreamIsASummaryASecond",
                 every(0ms, 1ms, 5000),
                 {{0ms, 1},
                  {1000ms, 1000},
                  {2000ms, 1000},
                  {3000ms, 1000},
                  {4000ms, 1000},
                  {5000ms, 999}}}),
    [](const auto& info) { return info.param.name; });

TEST(AnnouncementPace, WhatTheUserAskedForIsNotCutShort) {
    Driver driver;
    driver.arrive(0ms);
    driver.arrive(200ms);  // due at 1000 ms
    driver.spoke(700ms);   // the user's own request, spoken then
    driver.runUntil(1h);
    EXPECT_EQ(driver.said(), (std::vector<Utterance>{{0ms, 1}, {1700ms, 1}}));
}

TEST(AnnouncementPace, ForgottenMessagesAreNotSpoken) {
    Driver driver;
    driver.arrive(0ms);
    driver.arrive(200ms);
    driver.forget(500ms);  // the window went inactive
    driver.arrive(3000ms);
    driver.runUntil(1h);
    EXPECT_EQ(driver.said(), (std::vector<Utterance>{{0ms, 1}, {3000ms, 1}}));
}

// Random arrivals, requests and forgetting against the rule itself: an utterance comes when the
// first message not yet spoken came, or a gap after the last thing spoken if that is later;
// it covers every message since; nothing is spoken closer than the gap.
TEST(AnnouncementPace, RandomStepsFollowTheRule) {
    std::mt19937 random(29);
    for (int round = 0; round < 200; ++round) {
        Driver driver;
        std::vector<Utterance> expected;
        std::optional<Time> lastSpoken;
        std::optional<Time> firstPending;
        int pending = 0;
        Time now = 0ms;
        // The model's utterance, if one is due before `until`.
        const auto modelUntil = [&](Time until) {
            if (!firstPending) return;
            const Time due =
                lastSpoken ? std::max(*firstPending, *lastSpoken + 1000ms) : *firstPending;
            if (due >= until) return;
            expected.push_back({due, pending});
            lastSpoken = due;
            firstPending.reset();
            pending = 0;
        };
        for (int step = 0; step < 300; ++step) {
            now += Time(std::uniform_int_distribution<int>(0, 1400)(random) *
                        std::uniform_int_distribution<int>(0, 1)(random));
            modelUntil(now);
            switch (std::uniform_int_distribution<int>(0, 19)(random)) {
                case 0:
                    driver.spoke(now);
                    lastSpoken = now;
                    break;
                case 1:
                    driver.forget(now);
                    firstPending.reset();
                    pending = 0;
                    break;
                default:
                    driver.arrive(now);
                    if (!firstPending) firstPending = now;
                    ++pending;
                    break;
            }
        }
        driver.runUntil(now + 1h);
        modelUntil(now + 1h);
        ASSERT_EQ(driver.said(), expected) << "round " << round;
        for (std::size_t i = 1; i < expected.size(); ++i)
            ASSERT_GE(expected[i].at - expected[i - 1].at, 1000ms);
    }
}

}  // namespace
