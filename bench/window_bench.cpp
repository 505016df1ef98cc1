// Drives the real window (listener, hand-over, handler, log) in this process while another
// process floods port 7000, and prints what the user would feel: how many datagrams were
// logged and how fast, how late a 10 ms timer and a key press were, and what the log costs in
// memory. Run it on a namespace test host of its own, under an X server.
//   window_bench flood COUNT SENDER [RATE] [SENDERS]   with a timer and key presses probing
//   window_bench cpu COUNT SENDER [RATE] [SENDERS]     nothing else: CPU per datagram
//   window_bench burst COUNT SENDER BUSY_MS
//   window_bench idle SECONDS                          nothing arrives: wake-ups per second
//   window_bench quiet COUNT SENDER [RATE] [SENDERS]   resident memory before a flood, right
//                                                      after it and after 2 quiet seconds
// UDPCHAT_BENCH_RCVBUF=BYTES gives the endpoint's socket that buffer as an ordinary user
// could ask for it, to see the program on a machine with a stock kernel limit.
// UDPCHAT_BENCH_BYTES=BYTES makes the senders' datagrams that long (see flood_sender).
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "application.h"
#include "edit.h"
#include "form1.h"
#include "memo.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Context switches of every thread of this process so far, by thread id: each one is a
// wake-up.
std::map<std::string, long> contextSwitchesByThread() {
    std::map<std::string, long> counts;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream status(task.path() / "status");
        std::string line;
        long& count = counts[task.path().filename().string()];
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                count += std::atol(line.substr(line.find(':') + 1).c_str());
        }
    }
    return counts;
}

// Nanoseconds on a CPU of every thread of this process so far, by thread id.
std::map<std::string, long long> cpuNanosByThread() {
    std::map<std::string, long long> nanos;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream schedstat(task.path() / "schedstat");
        long long onCpu = 0;
        schedstat >> onCpu;
        nanos[task.path().filename().string()] = onCpu;
    }
    return nanos;
}

std::string threadName(const std::string& id) {
    std::ifstream comm("/proc/self/task/" + id + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The endpoint's socket is the one of ours bound to port 7000.
void limitReceiveBuffer(int bytes) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
        if (local.sin_family != AF_INET || ntohs(local.sin_port) != 7000) continue;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
}

struct Percentiles {
    double p50 = 0, p99 = 0, max = 0;
};

Percentiles percentiles(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
    };
    return {at(0.5), at(0.99), v.back()};
}

pid_t spawnSender(const std::string& sender, long count, const std::string& rate) {
    const std::string countText = std::to_string(count);
    std::string bytesText = "29";
    if (const char* bytes = std::getenv("UDPCHAT_BENCH_BYTES")) bytesText = bytes;
    std::vector<char*> args{const_cast<char*>(sender.c_str()),
                            const_cast<char*>("127.0.0.1"),
                            const_cast<char*>("7000"),
                            const_cast<char*>(countText.c_str()),
                            const_cast<char*>(rate.c_str()),
                            const_cast<char*>("120"),
                            bytesText.data(),
                            nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, sender.c_str(), nullptr, nullptr, args.data(), environ) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    return pid;
}

// Posts key presses to the focused box from another thread and notes when each arrives.
class KeyProbe : public QObject {
  public:
    explicit KeyProbe(QWidget* target) : m_target(target) { target->installEventFilter(this); }
    ~KeyProbe() override { stop(); }

    void start() {
        m_thread = std::thread([this] {
            while (!m_stop.load()) {
                {
                    std::lock_guard lock(m_mutex);
                    m_posted.push_back(Clock::now());
                }
                QCoreApplication::postEvent(
                    m_target, new QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a"));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    std::vector<double> delays;

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            std::lock_guard lock(m_mutex);
            if (!m_posted.empty()) {
                delays.push_back(msSince(m_posted.front()));
                m_posted.pop_front();
            }
        }
        return false;
    }

  private:
    QWidget* m_target;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::deque<Clock::time_point> m_posted;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "idle") {
        Application app(argc, argv);
        TForm1 form;
        form.show();
        form.Edit1->setFocus();
        // Let start-up settle, then count while nothing arrives.
        const double seconds = std::atof(argv[2]);
        std::map<std::string, long> before, after;
        QTimer::singleShot(1000, [&] { before = contextSwitchesByThread(); });
        QTimer::singleShot(1000 + static_cast<int>(seconds * 1000), [&] {
            after = contextSwitchesByThread();
            QCoreApplication::quit();
        });
        app.exec();
        long total = 0;
        std::string each;
        for (const auto& [id, count] : after) {
            const long woken = count - before[id];
            total += woken;
            // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on the chained form.
            each.append(" ").append(threadName(id)).append("(").append(id).append(")=");
            each.append(std::to_string(woken));
        }
        std::printf("idle wake-ups per second %.1f\n", total / seconds);
        std::printf("idle wake-ups by thread over %.0f s:%s\n", seconds, each.c_str());
        return 0;
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s flood|burst COUNT SENDER [RATE|BUSY_MS]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const long count = std::atol(argv[2]);
    const std::string sender = argv[3];
    const std::string extra = argc > 4 ? argv[4] : "0";
    const int senders = argc > 5 ? std::max(1, std::atoi(argv[5])) : 1;

    Application app(argc, argv);
    TForm1 form;
    form.show();
    form.Edit1->setFocus();
    QCoreApplication::processEvents();
    if (const char* bytes = std::getenv("UDPCHAT_BENCH_RCVBUF"))
        limitReceiveBuffer(std::atoi(bytes));
    const long rssBefore = residentBytes();
    const int linesBefore = form.Memo1->lineCount();
    auto logged = [&] { return (form.Memo1->lineCount() - linesBefore) / 2; };

    std::vector<double> timerLate;
    KeyProbe keys(form.Edit1);
    Clock::time_point lastTick = Clock::now();
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        timerLate.push_back(std::max(0.0, msSince(lastTick) - 10.0));
        lastTick = Clock::now();
    });

    std::vector<pid_t> senderPids;
    double cpuAtStart = 0;
    std::map<std::string, long> switchesAtStart;
    std::map<std::string, long long> nanosAtStart;
    Clock::time_point firstSeen{}, lastSeen{};
    long lastCount = 0;
    QTimer watch;
    // A paced run measures what the program costs at that rate, and this probe runs on the
    // program's main thread: every 5 ms it would add 200 wake-ups a second of its own. There
    // the sender sets the rate, so a coarse look suffices; a flood's rate needs the fine one.
    const bool paced = mode == "cpu" && std::atol(extra.c_str()) > 0;
    // The quiet run: the flood is over once nothing has come for a moment; what the program
    // keeps is looked at then and after two quiet seconds.
    const bool quietRun = mode == "quiet";
    bool floodOver = false;
    long rssAfterFlood = 0;
    long rssAfterQuiet = 0;
    watch.setInterval(paced ? 100 : 5);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const long now = logged();
        if (now != lastCount) {
            if (lastCount == 0) firstSeen = Clock::now();
            lastSeen = Clock::now();
            lastCount = now;
        }
        std::erase_if(senderPids, [](pid_t pid) {
            int status = 0;
            return waitpid(pid, &status, WNOHANG) == pid;
        });
        const bool senderDone = senderPids.empty();
        if (quietRun) {
            if (floodOver || !senderDone || lastCount == 0 || msSince(lastSeen) < 200) return;
            floodOver = true;
            rssAfterFlood = residentBytes();
            QTimer::singleShot(2000, [&] {
                rssAfterQuiet = residentBytes();
                QCoreApplication::quit();
            });
            return;
        }
        const bool quiet = lastCount > 0 ? msSince(lastSeen) > 1000 : false;
        if ((senderDone && quiet) || lastCount >= count) QCoreApplication::quit();
    });

    QTimer::singleShot(100, [&] {
        cpuAtStart = cpuSeconds();
        switchesAtStart = contextSwitchesByThread();
        nanosAtStart = cpuNanosByThread();
        if (mode == "flood" || mode == "cpu" || quietRun) {
            if (mode == "flood") {
                lastTick = Clock::now();
                tick.start(10);
                keys.start();
            }
            for (int i = 0; i < senders; ++i)
                senderPids.push_back(spawnSender(sender, count / senders, extra));
        } else {
            senderPids.push_back(spawnSender(sender, count, "0"));
            const auto busyUntil =
                Clock::now() + std::chrono::milliseconds(std::atoi(extra.c_str()));
            while (Clock::now() < busyUntil) {
            }
        }
        watch.start();
    });
    QTimer::singleShot(180000, [] { QCoreApplication::quit(); });  // hard bound
    app.exec();
    const double cpu = cpuSeconds() - cpuAtStart;
    const auto switchesAtEnd = contextSwitchesByThread();
    const auto nanosAtEnd = cpuNanosByThread();
    keys.stop();
    tick.stop();
    watch.stop();
    for (const pid_t pid : senderPids) waitpid(pid, nullptr, 0);

    const long total = logged();
    const double seconds = std::chrono::duration<double>(lastSeen - firstSeen).count();
    const long rssGrowth = residentBytes() - rssBefore;
    const auto t = percentiles(timerLate);
    const auto k = percentiles(keys.delays);
    std::printf("logged %ld of %ld datagrams in %.3f s (%.0f/s), lost %ld\n", total, count, seconds,
                seconds > 0 ? total / seconds : 0.0, count - total);
    std::printf("rss growth %ld bytes, %.1f bytes per logged datagram\n", rssGrowth,
                total ? static_cast<double>(rssGrowth) / total : 0.0);
    // One Windows-1251 byte per character: the two lines' length is what they weigh.
    const long lineBytes =
        total ? form.Memo1->line(linesBefore).size() + form.Memo1->line(linesBefore + 1).size() : 0;
    std::printf("log bytes per datagram %ld\n", lineBytes);
    std::printf("cpu us per datagram %.2f\n", total ? cpu * 1e6 / total : 0.0);
    if (total) {
        // Where the CPU time and the wake-ups go, per datagram and thread.
        std::string each;
        for (const auto& [id, switches] : switchesAtEnd) {
            const auto nanos = nanosAtEnd.at(id) - (nanosAtStart.count(id) ? nanosAtStart[id] : 0);
            const auto woken = switches - (switchesAtStart.count(id) ? switchesAtStart[id] : 0);
            if (woken == 0 && nanos == 0) continue;
            char text[160];
            std::snprintf(text, sizeof text, " %s(%s)=%.2fus/%.2fw", threadName(id).c_str(),
                          id.c_str(), nanos / 1e3 / total, static_cast<double>(woken) / total);
            each += text;
        }
        std::printf("per datagram by thread, cpu us / wake-ups:%s\n", each.c_str());
    }
    if (quietRun) {
        std::printf("rss before %ld after flood %ld after quiet %ld log bytes %zu\n", rssBefore,
                    rssAfterFlood, rssAfterQuiet, form.Memo1->memoryBytes());
    }
    if (mode == "flood") {
        std::printf("timer late ms p50 %.2f p99 %.2f max %.2f\n", t.p50, t.p99, t.max);
        std::printf("key late ms p50 %.2f p99 %.2f max %.2f\n", k.p50, k.p99, k.max);
    }
    return 0;
}
