// Posted calls in the hand-over queue: a worker that does not wait for the main thread. The
// test's thread is the serving thread and serves by hand, so every step is seen in order.
#include "handover_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The queue with its wake-ups counted; served only when the test says so.
class Queue : public HandoverQueue {
  public:
    ~Queue() override { shutDown(); }
    std::atomic<int> wakes{0};

    // Serves everything that waits, as one slice; the number of calls run.
    int serveAll() {
        int ran = 0;
        beginSlice();
        while (serveOne()) ++ran;
        endSlice();
        return ran;
    }

  protected:
    void wake() noexcept override { ++wakes; }
};

// A posted call that counts its runs and may do something inside each.
struct Counted {
    int runs = 0;
    std::function<void()> inside;
    void operator()() {
        ++runs;
        if (inside) inside();
    }
};

struct PostCase {
    const char* name;
    int postsWhileQueued;  // before the serving thread comes round
    int postsFromInside;   // by the run itself, each run
    int expectedRuns;
};

class PostTest : public ::testing::TestWithParam<PostCase> {};

// Posts before a run are one run; a post while it runs (its own too) is one run more.
TEST_P(PostTest, RunsOnceForEveryPostBeforeItsRun) {
    const PostCase& c = GetParam();
    Queue queue;
    Counted counted;
    PostedCall call(counted);
    int postedInside = 0;
    counted.inside = [&] {
        if (postedInside == c.postsFromInside) return;
        ++postedInside;
        EXPECT_TRUE(queue.post(call));
        EXPECT_TRUE(queue.post(call));  // a second post in the same run adds nothing
    };
    std::thread worker([&] {
        for (int i = 0; i < c.postsWhileQueued; ++i) EXPECT_TRUE(queue.post(call));
    });
    worker.join();
    EXPECT_EQ(queue.queued(), 1u);
    EXPECT_EQ(queue.wakes, 1);  // the first post only
    EXPECT_EQ(queue.serveAll(), c.expectedRuns);
    EXPECT_EQ(counted.runs, c.expectedRuns);
    EXPECT_EQ(queue.queued(), 0u);
    queue.withdraw(call);
}

INSTANTIATE_TEST_SUITE_P(Posts, PostTest,
                         ::testing::Values(PostCase{"One", 1, 0, 1}, PostCase{"Five", 5, 0, 1},
                                           PostCase{"AgainFromInside", 1, 1, 2},
                                           PostCase{"ThreeTimesFromInside", 3, 3, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// A worker's post while the call runs on the main thread brings one run more, after it.
TEST(PostedCallTest, PostFromAWorkerWhileItRunsRunsItOnceMore) {
    Queue queue;
    Counted counted;
    PostedCall call(counted);
    std::atomic<bool> posted{false};
    std::thread worker;
    counted.inside = [&] {
        if (counted.runs > 1) return;
        worker = std::thread([&] {
            EXPECT_TRUE(queue.post(call));
            posted = true;
        });
        while (!posted) std::this_thread::yield();
    };
    ASSERT_TRUE(queue.post(call));
    EXPECT_EQ(queue.serveAll(), 2);
    worker.join();
    EXPECT_EQ(counted.runs, 2);
    queue.withdraw(call);
}

// Workers' waiting calls and posted calls are served in the order they came.
TEST(PostedCallTest, ServedInOrderWithWaitingWorkers) {
    Queue queue;
    std::vector<int> order;
    auto posted = [&] { order.push_back(2); };
    PostedCall call(posted);
    auto waitingCall = [&](int mark) {
        return std::thread([&, mark] {
            auto run = [&] { order.push_back(mark); };
            EXPECT_TRUE(queue.run(run));
        });
    };
    std::thread first = waitingCall(1);
    ASSERT_TRUE(queue.waitUntilQueued(1, HandoverQueue::Clock::now() + 10s));
    ASSERT_TRUE(queue.post(call));
    std::thread third = waitingCall(3);
    ASSERT_TRUE(queue.waitUntilQueued(3, HandoverQueue::Clock::now() + 10s));
    EXPECT_EQ(queue.serveAll(), 3);
    first.join();
    third.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    queue.withdraw(call);
}

TEST(PostedCallTest, WithdrawnWhileQueuedNeverRunsAndTakesNoPost) {
    Queue queue;
    Counted counted;
    PostedCall call(counted);
    ASSERT_TRUE(queue.post(call));
    queue.withdraw(call);
    EXPECT_EQ(queue.queued(), 0u);
    EXPECT_FALSE(queue.post(call));
    EXPECT_EQ(queue.serveAll(), 0);
    EXPECT_EQ(counted.runs, 0);
}

// Its owner on another thread waits for the run in progress before it lets the call go.
TEST(PostedCallTest, WithdrawFromAnotherThreadWaitsForTheRunInProgress) {
    Queue queue;
    std::atomic<bool> finished{false};
    std::atomic<bool> ownerStarted{false};
    bool finishedWhenWithdrawn = false;
    PostedCall* self = nullptr;
    std::thread owner;
    auto slow = [&] {
        owner = std::thread([&] {
            ownerStarted = true;
            queue.withdraw(*self);
            finishedWhenWithdrawn = finished;
        });
        while (!ownerStarted) std::this_thread::yield();
        // Time for the owner to reach its wait; one that does not wait is back long before.
        std::this_thread::sleep_for(50ms);
        finished = true;
    };
    PostedCall call(slow);
    self = &call;
    ASSERT_TRUE(queue.post(call));
    EXPECT_EQ(queue.serveAll(), 1);
    owner.join();
    EXPECT_TRUE(finishedWhenWithdrawn);
}

// From inside its own run the withdrawal cannot wait for itself: it returns at once, and the
// call runs no more, whatever was posted.
TEST(PostedCallTest, WithdrawnFromInsideItsRunRunsNoMore) {
    Queue queue;
    Counted counted;
    PostedCall call(counted);
    counted.inside = [&] {
        EXPECT_TRUE(queue.post(call));
        queue.withdraw(call);
        EXPECT_FALSE(queue.post(call));
    };
    ASSERT_TRUE(queue.post(call));
    EXPECT_EQ(queue.serveAll(), 1);
    EXPECT_EQ(counted.runs, 1);
    EXPECT_EQ(queue.queued(), 0u);
}

// Shutdown drops a call that waits and refuses new posts; its owner's withdrawal after that
// finds nothing to do.
TEST(PostedCallTest, CancelDropsAWaitingCallAndRefusesPosts) {
    Queue queue;
    Counted counted;
    PostedCall call(counted);
    ASSERT_TRUE(queue.post(call));
    queue.cancel();
    EXPECT_EQ(queue.queued(), 0u);
    EXPECT_FALSE(queue.post(call));
    EXPECT_EQ(queue.serveAll(), 0);
    queue.withdraw(call);
    EXPECT_EQ(counted.runs, 0);
}

// A post needs no wake-up while the serving thread is serving: it looks at the queue before
// it stops, and asks for one itself if it stops with the call still waiting.
TEST(PostedCallTest, NoWakeUpForAPostDuringASlice) {
    Queue queue;
    Counted counted;
    PostedCall call(counted);
    ASSERT_TRUE(queue.beginSlice());
    ASSERT_TRUE(queue.post(call));
    EXPECT_EQ(queue.wakes, 0);
    queue.endSlice();
    EXPECT_EQ(queue.wakes, 1);
    EXPECT_EQ(queue.serveAll(), 1);
    queue.withdraw(call);
}

}  // namespace
