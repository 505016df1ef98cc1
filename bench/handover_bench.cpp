// The hand-over alone, without sockets or a window: how long one worker's call takes from its
// run() to its return while the main thread idles in its event loop, how many calls a second
// one or two workers get through back to back, and how often the process wakes while a worker
// has nothing to hand over. Prints absolute figures; bench/run.py sets them beside each other.
//   handover_bench [CALLS]
#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "main_thread_handover.h"

namespace {

using Clock = std::chrono::steady_clock;

// Context switches of every thread of this process so far: each one is a wake-up.
long contextSwitches() {
    long total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::atol(line.substr(line.find(':') + 1).c_str());
        }
    }
    return total;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const long calls = argc > 1 ? std::atol(argv[1]) : 200000;
    MainThreadHandover handover;
    std::atomic<long> served{0};
    auto call = [&] { served.fetch_add(1, std::memory_order_relaxed); };

    std::vector<double> trips;
    double oneRate = 0, twoRate = 0, idleWakes = 0;
    std::thread driver([&] {
        // Round trip from an idle main thread: a pause before every call lets it sleep.
        for (int i = 0; i < 1000; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const auto t0 = Clock::now();
            handover.run(call);
            trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        // Back to back from one worker, then from two at once.
        auto flood = [&](int workers) {
            const auto t0 = Clock::now();
            std::vector<std::thread> threads;
            threads.reserve(workers);
            for (int w = 0; w < workers; ++w)
                threads.emplace_back([&] {
                    for (long i = 0; i < calls / workers; ++i) handover.run(call);
                });
            for (auto& t : threads) t.join();
            return calls / std::chrono::duration<double>(Clock::now() - t0).count();
        };
        oneRate = flood(1);
        twoRate = flood(2);
        // Idle: nobody hands anything over for a second.
        const long before = contextSwitches();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        idleWakes = static_cast<double>(contextSwitches() - before);
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    QTimer::singleShot(120000, [] { QCoreApplication::quit(); });  // hard bound
    app.exec();
    driver.join();
    std::printf("round trip from idle us median %.2f\n", median(trips));
    std::printf("back to back calls per second 1 worker %.0f 2 workers %.0f\n", oneRate, twoRate);
    std::printf("idle wake-ups per second %.1f\n", idleWakes);
    return 0;
}
