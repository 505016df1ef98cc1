#include <QApplication>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include "error_box.h"
#include "exceptions.h"
#include "main_thread_handover.h"
#include "widget_test_support.h"

namespace {

// A worker thread of the test's own, joined on every way out. A test cancels its hand-over
// before its workers are joined, so that a failing test cannot leave one waiting forever.
class Worker {
  public:
    template <typename Body>
    explicit Worker(Body body) : m_thread(std::move(body)) {}
    ~Worker() { m_thread.join(); }

  private:
    std::thread m_thread;
};

// Waits, with the event loop running, until `done` holds.
bool pump(const std::function<bool()>& done) {
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < kPatienceMs) QTest::qWait(1);
    return done();
}

}  // namespace

class HandoverTest : public QObject {
    Q_OBJECT

  private slots:
    void callsRunOnTheMainThreadOneAtATimeInOrder() {
        MainThreadHandover handover;
        constexpr int kWorkers = 3;
        constexpr int kCalls = 300;
        const auto mainThread = std::this_thread::get_id();
        std::vector<std::vector<int>> seen(kWorkers);
        std::atomic<int> finished{0};
        bool offMain = false;
        int running = 0;
        bool overlapped = false;
        {
            std::vector<std::unique_ptr<Worker>> workers;
            workers.reserve(kWorkers);
            const auto cancelFirst = qScopeGuard([&] { handover.cancel(); });
            for (int w = 0; w < kWorkers; ++w) {
                workers.push_back(std::make_unique<Worker>([&, w] {
                    for (int i = 0; i < kCalls; ++i) {
                        auto call = [&, w, i] {
                            overlapped |= ++running > 1;
                            offMain |= std::this_thread::get_id() != mainThread;
                            seen[w].push_back(i);
                            --running;
                        };
                        if (!handover.run(call)) return;
                    }
                    ++finished;
                }));
            }
            QVERIFY(pump([&] { return finished == kWorkers; }));
        }
        QVERIFY(!offMain);
        QVERIFY(!overlapped);
        for (const auto& calls : seen) {
            QCOMPARE(int(calls.size()), kCalls);
            QVERIFY(std::is_sorted(calls.begin(), calls.end()));
        }
    }

    // Work deferred from inside a call runs on the main thread after the call, once its
    // worker has been let go, so it may join that worker; from outside a call it runs soon,
    // from the event loop.
    void deferredWorkRunsOnceTheCallsWorkerIsLetGo() {
        MainThreadHandover handover;
        const auto mainThread = std::this_thread::get_id();
        std::atomic<bool> workerReturned{false};
        bool deferredRan = false;
        bool returnedBeforeDeferred = false;
        bool deferredOnMain = false;
        std::unique_ptr<std::thread> worker;
        auto call = [&] {
            handover.afterCall([&] {
                deferredOnMain = std::this_thread::get_id() == mainThread;
                worker->join();  // waits for nothing of ours: the worker has been let go
                returnedBeforeDeferred = workerReturned;
                deferredRan = true;
            });
        };
        worker = std::make_unique<std::thread>([&] {
            handover.run(call);
            workerReturned = true;
        });
        const auto joinOnFailure = qScopeGuard([&] {
            handover.cancel();
            if (worker->joinable()) worker->join();
        });
        QVERIFY(pump([&] { return deferredRan; }));
        QVERIFY(deferredOnMain);
        QVERIFY(returnedBeforeDeferred);

        bool outsideRan = false;
        handover.afterCall([&] { outsideRan = true; });
        QVERIFY(!outsideRan);
        QVERIFY(pump([&] { return outsideRan; }));
    }

    void anExceptionComesBackInTheWorker() {
        MainThreadHandover handover;
        std::string caught;
        bool laterCallRan = false;
        std::atomic<bool> done{false};
        Worker worker([&] {
            auto failing = [] { throw Exception("from the main thread"); };
            try {
                handover.run(failing);
            } catch (const Exception& error) {
                caught = error.message();
            }
            auto later = [&] { laterCallRan = true; };
            handover.run(later);
            done = true;
        });
        const auto cancelFirst = qScopeGuard([&] { handover.cancel(); });
        QVERIFY(pump([&] { return done.load(); }));
        QCOMPARE(caught, std::string("from the main thread"));
        QVERIFY(laterCallRan);
    }

    void callsRunWhileAnErrorBoxIsOpen() {
        MainThreadHandover handover;
        std::atomic<int> ran{0};
        std::unique_ptr<Worker> worker;
        bool ranInsideTheBox = false;
        BoxAnswerer answerer;
        answerer.setWhileOpen([&] {
            worker = std::make_unique<Worker>([&] {
                auto call = [&] { ++ran; };
                for (int i = 0; i < 5; ++i) handover.run(call);
            });
            ranInsideTheBox = pump([&] { return ran == 5; });
        });
        showErrorBox(Exception("open"));
        handover.cancel();
        worker.reset();
        QCOMPARE(answerer.seen().size(), std::size_t(1));
        QVERIFY(ranInsideTheBox);
    }

    void aCallFromTheMainThreadRunsAtOnce() {
        MainThreadHandover handover;
        bool ran = false;
        auto call = [&] { ran = true; };
        QVERIFY(handover.run(call));
        QVERIFY(ran);
    }

    void cancelLetsWaitingWorkersGoAndRunsNothingMore() {
        auto handover = std::make_unique<MainThreadHandover>();
        std::atomic<int> ran{0};
        std::atomic<int> refused{0};
        std::atomic<int> started{0};
        {
            std::vector<std::unique_ptr<Worker>> workers;
            workers.reserve(2);
            for (int w = 0; w < 2; ++w) {
                workers.push_back(std::make_unique<Worker>([&] {
                    auto call = [&] { ++ran; };
                    ++started;
                    // The main thread does not serve here: each run ends only by cancel().
                    if (!handover->run(call)) ++refused;
                }));
            }
            while (started < 2) std::this_thread::yield();
            handover->cancel();
        }
        QCOMPARE(refused.load(), 2);
        auto late = [&] { ++ran; };
        std::atomic<bool> lateResult{true};
        {
            Worker lateWorker([&] { lateResult = handover->run(late); });
        }
        QVERIFY(!lateResult);
        QTest::qWait(20);  // any wake-up already posted is delivered now and must run nothing
        QCOMPARE(ran.load(), 0);
        handover.reset();
    }

    // The main thread stops a worker whose call waits in the hand-over, as switching a
    // component off does: the call is withdrawn and the join returns; later calls still run.
    void aStopWithdrawsTheWaitingCall_data() {
        QTest::addColumn<bool>("stopFirst");
        QTest::newRow("while the call waits") << false;
        QTest::newRow("before the call is handed over") << true;
    }
    void aStopWithdrawsTheWaitingCall() {
        QFETCH(bool, stopFirst);
        MainThreadHandover handover;
        std::atomic<int> ran{0};
        std::atomic<int> result{-1};
        std::atomic<bool> handing{false};
        {
            std::jthread worker([&](std::stop_token stop) {
                auto call = [&] { ++ran; };
                while (stopFirst && !stop.stop_requested()) std::this_thread::yield();
                handing = true;
                result = handover.run(call, stop) ? 1 : 0;
            });
            if (!stopFirst)
                while (!handing) std::this_thread::yield();
            // No event loop runs here: only the stop can end the worker's wait.
        }
        QCOMPARE(result.load(), 0);
        QTest::qWait(20);  // a wake-up already sent must run nothing
        QCOMPARE(ran.load(), 0);

        std::atomic<bool> done{false};
        Worker later([&] {
            auto call = [&] { ++ran; };
            done = handover.run(call);
        });
        const auto cancelFirst = qScopeGuard([&] { handover.cancel(); });
        QVERIFY(pump([&] { return done.load(); }));
        QCOMPARE(ran.load(), 1);
    }

    // The call itself stops its worker, as a handler that switches its endpoint off does:
    // the worker still waits for the call to finish, and then learns that it ran.
    void aStopDuringTheRunningCallWaitsForIt() {
        MainThreadHandover handover;
        std::stop_source stopper;
        std::atomic<int> result{-1};
        bool finished = false;
        Worker worker([&] {
            auto call = [&] {
                stopper.request_stop();
                QTest::qWait(10);
                finished = true;
            };
            result = handover.run(call, stopper.get_token()) ? 1 : 0;
        });
        const auto cancelFirst = qScopeGuard([&] { handover.cancel(); });
        QVERIFY(pump([&] { return result >= 0; }));
        QCOMPARE(result.load(), 1);
        QVERIFY(finished);
    }

    // Workers let go by the destructor still have to leave run(), which touches the
    // hand-over; the destructor waits for that.
    void destructionWaitsForWorkersToLeave() {
        auto handover = std::make_unique<MainThreadHandover>();
        std::atomic<int> waiting{0};
        std::atomic<int> refused{0};
        std::vector<std::unique_ptr<Worker>> workers;
        workers.reserve(4);
        for (int w = 0; w < 4; ++w) {
            workers.push_back(std::make_unique<Worker>([&, h = handover.get()] {
                auto call = [] {};
                ++waiting;
                if (!h->run(call)) ++refused;
            }));
        }
        while (waiting < 4) std::this_thread::yield();
        // No event loop: long enough for most workers to be asleep in run().
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        handover.reset();
        workers.clear();
        QCOMPARE(refused.load(), 4);
    }

    void inputIsServedDuringAFlood() {
        MainThreadHandover handover;
        std::atomic<bool> stop{false};
        std::atomic<long> calls{0};
        std::atomic<bool> flooding{true};
        Worker flood([&] {
            const auto ended = qScopeGuard([&] { flooding = false; });
            auto call = [&] { ++calls; };
            // Bounded in count and time, whatever happens on the main thread.
            QElapsedTimer running;
            running.start();
            for (long i = 0; i < 5'000'000 && !stop && running.elapsed() < kPatienceMs; ++i)
                if (!handover.run(call)) break;
        });
        const auto cancelFirst = qScopeGuard([&] { handover.cancel(); });
        QVERIFY(pump([&] { return calls > 1000; }));
        int timerFired = 0;
        QTimer tick;
        tick.setInterval(10);
        connect(&tick, &QTimer::timeout, this, [&] { ++timerFired; });
        tick.start();
        const long before = calls;
        QTRY_VERIFY_WITH_TIMEOUT(timerFired >= 5, kPatienceMs);
        QVERIFY(calls > before);  // the flood went on while the timer was served
        stop = true;
        tick.stop();
        QVERIFY(pump([&] { return !flooding; }));
    }
};

UDPCHAT_QTEST_MAIN(HandoverTest)
#include "handover_test.moc"
