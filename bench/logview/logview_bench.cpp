// How fast the log takes lines and what each costs in resident memory: LogView against a
// QPlainTextEdit fed in edit blocks with undo off, the best that widget does. Then what the
// user's big moves cost on a full log, each beside its yardstick: Select All and Shift+Down,
// a copy and a paste of the whole log, a key at the end of a very long line, a stream that a
// screen reader listens to, and the close. Each figure comes from a fresh child process, so
// one run's heap does not colour the next. Nothing here passes or fails on time.
//   logview_bench [--short | --heavy] [--only CASE] [LINES...]
// LINES are the sizes of the append table (default 100000 1000000). --short keeps every case
// to a few seconds (what CI can afford); --heavy takes the user's sizes: a log of 8 M lines,
// a copy of 10 M lines, a 5 GB log to close.
// The lines are what a flood of our own datagrams logs: a sender line and a text line each.
#include <unistd.h>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTextBlock>
#include <QTextCursor>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "codepage.h"
#include "datagram.h"
#include "log_lines.h"
#include "log_view.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatchLines = 1000;  // lines between two passes of the event loop

long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The two log lines of datagram i, formatted into reused buffers as the receive path does.
class Datagrams {
  public:
    void make(long i) {
        // What composeDatagram() gives for the text "m<seq>", without its allocation.
        char text[24];
        const int length = std::snprintf(text, sizeof text, "m%07ld", i);
        m_payload.assign(text, text + length);
        m_payload.insert(m_payload.end(), kAddressLabel.begin(), kAddressLabel.end());
        const std::string_view address = "127.0.0.1";
        m_payload.insert(m_payload.end(), address.begin(), address.end());
        m_payload.push_back(0);
        m_sender.clear();
        appendSenderLine(m_sender, "127.0.0.1", 7000, m_payload.size());
        m_text.clear();
        appendTextLine(m_text, m_payload);
    }
    const std::string& sender() const { return m_sender; }
    const std::string& text() const { return m_text; }

  private:
    std::vector<std::uint8_t> m_payload;
    std::string m_sender;
    std::string m_text;
};

QString decoded(const std::string& bytes) {
    const std::u16string text = cp1251ToUtf16(bytes);
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

struct Figures {
    double seconds = 0;
    long rssGrowth = 0;
    long lineBytes = 0;
    double copySeconds = 0;
};

template <class Widget, class Append, class Flush>
Figures feed(Widget& widget, long lines, Append append, Flush flush) {
    widget.resize(209, 446);
    widget.show();
    QApplication::processEvents();
    // One datagram ahead of the clock, so that loading the fonts for Cyrillic is not timed.
    Datagrams datagrams;
    datagrams.make(0);
    append(datagrams.sender());
    append(datagrams.text());
    flush();
    QApplication::processEvents();
    const long before = residentBytes();
    Figures figures;
    const auto start = Clock::now();
    for (long i = 0; i < lines / 2; ++i) {
        datagrams.make(i);
        append(datagrams.sender());
        append(datagrams.text());
        figures.lineBytes += static_cast<long>(datagrams.sender().size() + datagrams.text().size());
        if ((2 * (i + 1)) % kBatchLines == 0) {
            flush();
            QApplication::processEvents();
        }
    }
    flush();
    QApplication::processEvents();
    figures.seconds = secondsSince(start);
    figures.rssGrowth = residentBytes() - before;
    return figures;
}

Figures runLogView(long lines) {
    LogView view;
    view.setLines({"Memo1"});
    const auto append = [&view](const std::string& line) { view.appendLine(line); };
    Figures figures = feed(view, lines, append, [] {});
    const auto start = Clock::now();
    view.selectAll();
    view.copy();
    figures.copySeconds = secondsSince(start);
    return figures;
}

Figures runPlainTextEdit(long lines) {
    QPlainTextEdit edit;
    edit.setUndoRedoEnabled(false);
    edit.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    edit.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    edit.setPlainText("Memo1");
    QTextCursor cursor(edit.document());
    bool inBlock = false;
    const auto append = [&](const std::string& line) {
        if (!inBlock) {
            cursor.movePosition(QTextCursor::End);
            cursor.beginEditBlock();
            inBlock = true;
        }
        cursor.insertBlock();
        cursor.insertText(decoded(line));
    };
    const auto flush = [&] {
        if (!inBlock) return;
        cursor.endEditBlock();
        inBlock = false;
        edit.moveCursor(QTextCursor::End);  // the log follows its end
    };
    Figures figures = feed(edit, lines, append, flush);
    const auto start = Clock::now();
    edit.selectAll();
    edit.copy();
    figures.copySeconds = secondsSince(start);
    return figures;
}

int child(int argc, char** argv) {
    QApplication app(argc, argv);
    const std::string widget = argv[2];
    const long lines = std::atol(argv[3]);
    const Figures f = widget == "logview" ? runLogView(lines) : runPlainTextEdit(lines);
    std::printf("%.6f %ld %ld %.6f\n", f.seconds, f.rssGrowth, f.lineBytes, f.copySeconds);
    return 0;
}

bool measure(const char* self, const char* widget, long lines, Figures& figures) {
    QProcess process;
    process.start(self, {"--child", widget, QString::number(lines)});
    if (!process.waitForFinished(-1) || process.exitCode() != 0) {
        std::fprintf(stderr, "%s with %ld lines failed: %s\n", widget, lines,
                     process.readAllStandardError().constData());
        return false;
    }
    const QByteArray out = process.readAllStandardOutput();
    return std::sscanf(out.constData(), "%lf %ld %ld %lf", &figures.seconds, &figures.rssGrowth,
                       &figures.lineBytes, &figures.copySeconds) == 4;
}

void print(const char* name, long lines, const Figures& f) {
    std::printf("%-15s %9ld %12.0f %10.1f %8.2f %10.3f\n", name, lines, lines / f.seconds,
                double(f.rssGrowth) / lines, double(f.rssGrowth) / f.lineBytes, f.copySeconds);
}

// ---- The user's big moves on a full log -------------------------------------------------
// Each case runs in a child of its own: "--case NAME ARGS...". It prints its figures as
// numbers on one line; the parent puts them beside their yardsticks.

long statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::atol(line.c_str() + prefix.size());
    return 0;
}

// The peak resident size from here on (the kernel's high-water mark, reset).
void resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}
long peakBytes() { return statusKiB("VmHWM") * 1024; }

template <class F>
double timed(F&& f) {
    const auto start = Clock::now();
    f();
    return secondsSince(start);
}

// The log's own lines, fed as the receive path feeds them. Returns their bytes.
long fillLogView(LogView& view, long lines) {
    Datagrams datagrams;
    long bytes = 0;
    for (long i = 0; i < lines / 2; ++i) {
        datagrams.make(i);
        view.appendLine(datagrams.sender());
        view.appendLine(datagrams.text());
        bytes += static_cast<long>(datagrams.sender().size() + datagrams.text().size());
        if (i % 10'000 == 0) QApplication::processEvents();
    }
    QApplication::processEvents();
    return bytes;
}

void fillPlainTextEdit(QPlainTextEdit& edit, long lines) {
    edit.setUndoRedoEnabled(false);
    QTextCursor cursor(edit.document());
    cursor.movePosition(QTextCursor::End);
    Datagrams datagrams;
    cursor.beginEditBlock();
    for (long i = 0; i < lines / 2; ++i) {
        datagrams.make(i);
        cursor.insertBlock();
        cursor.insertText(decoded(datagrams.sender()));
        cursor.insertBlock();
        cursor.insertText(decoded(datagrams.text()));
    }
    cursor.endEditBlock();
    QApplication::processEvents();
}

// A key pressed and let go in `target`, then the frame it shows, drawn at once.
void pressKey(QWidget& target, QWidget& viewport, int key, Qt::KeyboardModifiers modifiers,
              const QString& text = {}) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(&target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(&target, &release);
    viewport.repaint();
    QApplication::processEvents();
}

template <class Widget>
void showBox(Widget& widget) {
    widget.resize(209, 446);
    widget.show();
    widget.setFocus();
    QApplication::processEvents();
}

// Ctrl+A, then Shift+Up five times and Shift+Down five times, on a log of `lines` lines:
// seconds and peak resident growth of Ctrl+A, mean seconds of the ten keys after it and the
// peak growth over them, resident growth after it all, and the log's bytes.
template <class Widget>
void selectCase(Widget& widget, QWidget& viewport, long lines, long bytes) {
    const long before = residentBytes();
    resetPeak();
    const double selectAll =
        timed([&] { pressKey(widget, viewport, Qt::Key_A, Qt::ControlModifier); });
    const long selectPeak = peakBytes() - before;
    resetPeak();
    const double keys = timed([&] {
        for (int i = 0; i < 5; ++i) pressKey(widget, viewport, Qt::Key_Up, Qt::ShiftModifier);
        for (int i = 0; i < 5; ++i) pressKey(widget, viewport, Qt::Key_Down, Qt::ShiftModifier);
    });
    const long keysPeak = peakBytes() - before;
    std::printf("%ld %.6f %ld %.6f %ld %ld %ld\n", lines, selectAll, selectPeak, keys / 10,
                keysPeak, residentBytes() - before, bytes);
}

int caseSelect(const std::string& widget, long lines) {
    if (widget == "logview") {
        LogView view;
        view.setLines({"Memo1"});
        showBox(view);
        const long bytes = fillLogView(view, lines);
        selectCase(view, *view.viewport(), lines, bytes);
    } else {
        QPlainTextEdit edit;
        edit.setPlainText("Memo1");
        showBox(edit);
        fillPlainTextEdit(edit, lines);
        selectCase(edit, *edit.viewport(), lines, 0);
    }
    return 0;
}

// Select All, copy, then paste it all at the end: seconds of each and resident growth after
// each, over the log's bytes.
int caseCopyPaste(long lines) {
    LogView view;
    view.setLines({"Memo1"});
    showBox(view);
    const long bytes = fillLogView(view, lines);
    const long before = residentBytes();
    view.selectAll();
    const double copy = timed([&] { view.copy(); });
    QApplication::processEvents();
    const long afterCopy = residentBytes() - before;
    const int last = view.lineCount() - 1;
    view.setCaretPosition({last, static_cast<int>(view.lineBytes(last).size())});
    const double paste = timed([&] { view.paste(); });
    QApplication::processEvents();
    QGuiApplication::clipboard()->clear();
    QApplication::processEvents();
    std::printf("%ld %.6f %ld %.6f %ld %ld\n", lines, copy, afterCopy, paste,
                residentBytes() - before, bytes);
    return 0;
}

// A line of `chars` characters in words, the caret at its end: milliseconds per typed key,
// the median of seven, each with the frame it shows.
QString longLine(long chars) {
    QString line;
    line.reserve(chars);
    while (line.size() < chars) line += QStringLiteral("abcdefg ");
    line.truncate(chars);
    return line;
}

template <class Widget>
double medianKeyMs(Widget& widget, QWidget& viewport) {
    pressKey(widget, viewport, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));  // warm up
    std::vector<double> ms;
    ms.reserve(7);
    for (int i = 0; i < 7; ++i)
        ms.push_back(1000 * timed([&] {
                         pressKey(widget, viewport, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
                     }));
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

int caseLongLine(const std::string& widget, long chars) {
    const QString line = longLine(chars);
    double ms = 0;
    if (widget == "logview") {
        LogView view;
        view.setLines({"Memo1", line});
        showBox(view);
        view.setCaretPosition({1, static_cast<int>(chars)});
        ms = medianKeyMs(view, *view.viewport());
    } else {
        QPlainTextEdit edit;
        edit.setPlainText("Memo1\n" + line);
        showBox(edit);
        edit.moveCursor(QTextCursor::End);
        ms = medianKeyMs(edit, *edit.viewport());
    }
    std::printf("%ld %.3f\n", chars, ms);
    return 0;
}

// A stream of `rate` datagrams a second for `seconds`, offered as a socket offers them: what
// the log has not taken waits, up to what a receive buffer of 8 MiB holds of our datagrams;
// beyond that they are lost. With `listen`, an accessibility client is there and counts the
// events the log sends.
long g_accessibleEvents = 0;
void countEvent(QAccessibleEvent* event) {
    if (event->type() == QAccessible::TextInserted) ++g_accessibleEvents;
}

// "handler": a client in this process counts the events; "bridge": the platform's bridge
// sends them to a screen reader's listener in another process (which counts them).
int caseAccessibleStream(const std::string& mode, double rate, double seconds) {
    constexpr long kSocketHolds = 8 * 1024 * 1024 / 1152;  // our datagram's buffer cost
    const bool listen = mode != "alone";
    if (listen) {
        if (mode == "handler") QAccessible::installUpdateHandler(countEvent);
        // The platform's bridge comes up once its accessibility bus answers; the offscreen
        // platform has none at all, and nothing would listen.
        QElapsedTimer waited;
        waited.start();
        while (!QAccessible::isActive() && waited.elapsed() < 3000) {
            QApplication::processEvents();
            QThread::msleep(10);
        }
        if (!QAccessible::isActive()) {
            std::printf("0 0 0 -1 0\n");
            return 0;
        }
    }
    LogView view;
    view.setLines({"Memo1"});
    showBox(view);
    Datagrams datagrams;
    long offered = 0, taken = 0, lost = 0, waiting = 0;
    const auto start = Clock::now();
    for (;;) {
        const double now = secondsSince(start);
        const long due = static_cast<long>(std::min(now, seconds) * rate);
        waiting += due - offered;
        offered = due;
        if (waiting > kSocketHolds) {
            lost += waiting - kSocketHolds;
            waiting = kSocketHolds;
        }
        // What the listener hands over in one go, as the program's does.
        for (long n = std::min<long>(waiting, 64L * 4); n > 0; --n, --waiting, ++taken) {
            datagrams.make(taken);
            view.appendLine(datagrams.sender());
            view.appendLine(datagrams.text());
        }
        QApplication::processEvents();
        if (now >= seconds && waiting == 0) break;
        if (now >= seconds + 10) break;  // bounded even when the log never catches up
    }
    std::printf("%ld %ld %ld %ld %.3f\n", offered, taken, lost + waiting, g_accessibleEvents,
                secondsSince(start));
    return 0;
}

// A log of `bytes` in 8 KB datagrams, then on a line on standard input the process ends:
// "teardown" deletes the log as the program does, "program" leaves it to the kernel's end of
// the process alone; the parent times the request to the process's end.
int caseClose(const std::string& mode, long bytes) {
    auto* view = new LogView;
    view->setLines({"Memo1"});
    showBox(*view);
    std::vector<std::uint8_t> payload(8192, 'x');
    std::string sender;
    std::string text;
    for (long i = 0, held = 0; held < bytes; ++i) {
        const std::string tag = std::to_string(i);
        std::copy(tag.begin(), tag.end(), payload.begin());
        sender.clear();
        appendSenderLine(sender, "127.0.0.1", 7000, payload.size());
        text.clear();
        appendTextLine(text, payload);
        view->appendLine(sender);
        view->appendLine(text);
        held += static_cast<long>(sender.size() + text.size());
        if (i % 1000 == 0) QApplication::processEvents();
    }
    QApplication::processEvents();
    std::printf("ready %ld\n", residentBytes());
    std::fflush(stdout);
    char request[8];
    if (!std::fgets(request, sizeof request, stdin)) return 1;
    view->hide();
    if (mode == "program") return 0;
    delete view;
    return 0;
}

int runCase(int argc, char** argv) {
    QApplication app(argc, argv);
    const std::string name = argv[2];
    const auto arg = [&](int i) { return i < argc ? std::string(argv[i]) : std::string(); };
    if (name == "select") return caseSelect(arg(3), std::atol(argv[4]));
    if (name == "copypaste") return caseCopyPaste(std::atol(argv[3]));
    if (name == "longline") return caseLongLine(arg(3), std::atol(argv[4]));
    if (name == "a11y") return caseAccessibleStream(arg(3), std::atof(argv[4]), std::atof(argv[5]));
    if (name == "close") return caseClose(arg(3), std::atol(argv[4]));
    return 2;
}

// The case's one line of figures, or an empty text when it failed.
QByteArray runChild(const char* self, const QStringList& args) {
    QProcess process;
    process.start(self, QStringList{"--case"} + args);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        std::fprintf(stderr, "case %s failed: %s\n", args.join(' ').toLocal8Bit().constData(),
                     process.readAllStandardError().constData());
        return {};
    }
    return process.readAllStandardOutput();
}

constexpr double kMiB = 1024.0 * 1024.0;

bool reportSelect(const char* self, long lines, bool withPlain) {
    std::printf(
        "\nSelect All (Ctrl+A), then Shift+Up x5 and Shift+Down x5, on a log of %ld lines; "
        "primary selection %s\n",
        lines,
        QGuiApplication::clipboard()->supportsSelection() ? "offered" : "not on this platform");
    std::printf("%-15s %9s %10s %12s %11s %12s %12s\n", "widget", "lines", "Ctrl+A s",
                "Ctrl+A +MiB", "per key s", "keys +MiB", "after +MiB");
    bool ok = true;
    for (const char* widget : {"logview", "plaintextedit"}) {
        if (std::string(widget) == "plaintextedit" && !withPlain) continue;
        const QByteArray out = runChild(self, {"select", widget, QString::number(lines)});
        long n = 0, selectPeak = 0, keysPeak = 0, after = 0, bytes = 0;
        double selectAll = 0, perKey = 0;
        if (std::sscanf(out.constData(), "%ld %lf %ld %lf %ld %ld %ld", &n, &selectAll, &selectPeak,
                        &perKey, &keysPeak, &after, &bytes) != 7) {
            ok = false;
            continue;
        }
        std::printf("%-15s %9ld %10.3f %12.1f %11.3f %12.1f %12.1f\n",
                    std::string(widget) == "logview" ? "LogView" : "QPlainTextEdit", n, selectAll,
                    selectPeak / kMiB, perKey, keysPeak / kMiB, after / kMiB);
        if (bytes > 0) std::printf("%-15s %9s log bytes %.1f MiB\n", "", "", bytes / kMiB);
    }
    return ok;
}

bool reportCopyPaste(const char* self, long lines) {
    std::printf(
        "\nCopy all, then paste it all at the end, %ld lines: resident growth over the "
        "log's bytes\n",
        lines);
    const QByteArray out = runChild(self, {"copypaste", QString::number(lines)});
    long n = 0, afterCopy = 0, afterPaste = 0, bytes = 0;
    double copy = 0, paste = 0;
    if (std::sscanf(out.constData(), "%ld %lf %ld %lf %ld %ld", &n, &copy, &afterCopy, &paste,
                    &afterPaste, &bytes) != 6)
        return false;
    std::printf("%-15s %9s %9s %13s %9s %14s %11s\n", "widget", "lines", "copy s", "after copy",
                "paste s", "after paste", "log MiB");
    std::printf("%-15s %9ld %9.3f %8.1f MiB %9.3f %9.1f MiB %11.1f\n", "LogView", n, copy,
                afterCopy / kMiB, paste, afterPaste / kMiB, bytes / kMiB);
    std::printf("%-15s %9s %9s %12.2fx %9s %13.2fx\n", "over log bytes", "", "",
                double(afterCopy) / bytes, "", double(afterPaste) / bytes);
    return true;
}

bool reportLongLine(const char* self, long chars) {
    std::printf(
        "\nA key typed at the end of a line of %ld characters (median of 7, with its frame)\n",
        chars);
    double ms[2] = {0, 0};
    const char* widgets[] = {"logview", "plaintextedit"};
    for (int i = 0; i < 2; ++i) {
        const QByteArray out = runChild(self, {"longline", widgets[i], QString::number(chars)});
        long n = 0;
        if (std::sscanf(out.constData(), "%ld %lf", &n, &ms[i]) != 2) return false;
    }
    std::printf("%-15s %10.1f ms\n%-15s %10.1f ms\n%-15s %10.2fx\n", "LogView", ms[0],
                "QPlainTextEdit", ms[1], "ratio", ms[0] / ms[1]);
    return true;
}

// A screen reader's side of the accessibility bus: counts the text-inserted events it hears
// until SIGTERM, then prints the count.
constexpr const char* kListener = R"(
import signal
import pyatspi
from gi.repository import GLib
count = 0
def heard(event):
    global count
    count += 1
pyatspi.Registry.registerEventListener(heard, "object:text-changed:insert")
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: pyatspi.Registry.stop())
GLib.timeout_add(200, lambda: print("listening", flush=True))
pyatspi.Registry.start()
print(count, flush=True)
)";

struct StreamFigures {
    long offered = 0;
    long taken = 0;
    long lost = 0;
    long events = 0;
};

bool runStream(const char* self, const char* mode, double rate, double seconds, StreamFigures& f) {
    const QByteArray out =
        runChild(self, {"a11y", mode, QString::number(rate), QString::number(seconds)});
    double took = 0;
    return std::sscanf(out.constData(), "%ld %ld %ld %ld %lf", &f.offered, &f.taken, &f.lost,
                       &f.events, &took) == 5;
}

// The bridge's stream with a listener of its own running; false when no bus or no bindings.
bool runBridgeStream(const char* self, double rate, double seconds, StreamFigures& f) {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return false;
    QProcess listener;
    listener.start("/usr/bin/python3", {"-c", kListener});
    while (!listener.canReadLine() && listener.waitForReadyRead(10'000)) {
    }
    if (!listener.readLine().startsWith("listening")) {
        std::fprintf(stderr, "the AT-SPI listener did not start: %s\n",
                     listener.readAllStandardError().constData());
        listener.kill();
        listener.waitForFinished(-1);
        return false;
    }
    const bool ran = runStream(self, "bridge", rate, seconds, f);
    // What is still on its way to the listener counts: a reader hears it late, not never.
    QThread::msleep(2000);
    listener.terminate();
    listener.waitForFinished(30'000);
    const QByteArray heard = listener.readAllStandardOutput().trimmed();
    if (!ran || heard.isEmpty()) {
        std::fprintf(stderr, "the stream through the bridge failed (listener said \"%s\")\n",
                     heard.constData());
        return false;
    }
    f.events = std::atol(heard.constData());
    return true;
}

bool reportAccessibleStream(const char* self, double rate, double seconds) {
    std::printf(
        "\nA stream of %.0f datagrams/s for %.1f s: without a screen reader, with an "
        "in-process client counting the log's text events, and through the AT-SPI bridge "
        "to a listener\n",
        rate, seconds);
    std::printf("%-22s %9s %9s %8s %8s %12s\n", "", "offered", "taken", "lost", "lost %",
                "events/dgram");
    const auto row = [](const char* name, const StreamFigures& f) {
        std::printf("%-22s %9ld %9ld %8ld %7.1f%% %12.2f\n", name, f.offered, f.taken, f.lost,
                    100.0 * f.lost / std::max(1L, f.offered),
                    double(f.events) / std::max(1L, f.taken));
    };
    StreamFigures alone, handler, bridge;
    if (!runStream(self, "alone", rate, seconds, alone)) return false;
    row("no listener", alone);
    if (!runStream(self, "handler", rate, seconds, handler)) return false;
    if (handler.events < 0) {
        std::printf("%-22s (no accessibility here: run it with_xvfb.py --screen-reader)\n",
                    "listeners");
        return true;
    }
    row("in-process client", handler);
    if (runBridgeStream(self, rate, seconds, bridge)) {
        row("AT-SPI listener", bridge);
        std::printf("%-22s %9s %8.2fx\n", "intake ratio", "",
                    double(bridge.taken) / std::max(1L, alone.taken));
    } else {
        std::printf(
            "%-22s (no listener: no session bus, no python3-pyatspi or no accessibility bus)\n",
            "AT-SPI listener");
    }
    return true;
}

// Seconds from the close request to the process's end, and its resident size before.
bool timeClose(const char* self, const char* mode, long bytes, double& seconds, long& resident) {
    QProcess process;
    process.start(self, {"--case", "close", mode, QString::number(bytes)});
    if (!process.waitForStarted(-1)) return false;
    while (!process.canReadLine())
        if (!process.waitForReadyRead(-1)) return false;
    const QByteArray ready = process.readLine();
    if (std::sscanf(ready.constData(), "ready %ld", &resident) != 1) return false;
    QThread::msleep(200);
    QElapsedTimer timer;
    timer.start();
    process.write("close\n");
    process.waitForBytesWritten(-1);
    if (!process.waitForFinished(-1) || process.exitCode() != 0) return false;
    seconds = timer.nsecsElapsed() / 1e9;
    return true;
}

bool reportClose(const char* self, const std::vector<long>& sizes) {
    std::printf("\nClose with a large log: request to the process's end (s)\n");
    std::printf("%-12s %12s %14s %14s %12s\n", "log", "resident MiB", "taken apart", "left to end",
                "empty log");
    double empty = 0;
    long emptyResident = 0;
    if (!timeClose(self, "teardown", 0, empty, emptyResident)) return false;
    for (const long bytes : sizes) {
        double teardown = 0, program = 0;
        long resident = 0;
        if (!timeClose(self, "teardown", bytes, teardown, resident) ||
            !timeClose(self, "program", bytes, program, resident))
            return false;
        std::printf("%8.0f MiB %12.0f %14.3f %14.3f %12.3f\n", bytes / kMiB, resident / kMiB,
                    teardown, program, empty);
    }
    std::printf(
        "taken apart: the log deleted before the end, as the program does; left to end: "
        "the kernel's end of the process alone.\n");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--child") return child(argc, argv);
    if (argc >= 3 && std::string(argv[1]) == "--case") return runCase(argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

    bool shortRun = false;
    bool heavy = false;
    std::string only;  // one case alone: append, select, copypaste, longline, stream, close
    std::vector<long> sizes;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--short")
            shortRun = true;
        else if (arg == "--heavy")
            heavy = true;
        else if (arg == "--only" && i + 1 < argc)
            only = argv[++i];
        else
            sizes.push_back(std::atol(argv[i]));
    }
    if (sizes.empty())
        sizes = shortRun ? std::vector<long>{100'000} : std::vector<long>{100'000, 1'000'000};

    const auto wanted = [&only](const char* name) { return only.empty() || only == name; };
    std::printf("log of our own datagrams, two lines each, event loop every %d lines, %s\n",
                kBatchLines, qgetenv("QT_QPA_PLATFORM").constData());
    if (wanted("append"))
        std::printf("%-15s %9s %12s %10s %8s %10s\n", "widget", "lines", "lines/s", "RSS B/line",
                    "RSS/log", "copy all s");
    int status = 0;
    for (const long lines : sizes) {
        if (!wanted("append")) break;
        Figures view, plain;
        if (!measure(argv[0], "logview", lines, view) ||
            !measure(argv[0], "plaintextedit", lines, plain)) {
            status = 1;
            continue;
        }
        print("LogView", lines, view);
        print("QPlainTextEdit", lines, plain);
        std::printf("%-15s %9ld %11.2fx %9.2fx %8s %9.2fx\n", "ratio", lines,
                    plain.seconds / view.seconds, double(view.rssGrowth) / plain.rssGrowth, "",
                    view.copySeconds / plain.copySeconds);
    }
    if (wanted("append"))
        std::printf(
            "RSS/log: resident growth over the Windows-1251 bytes of the lines logged.\n"
            "ratio: LogView's speed over QPlainTextEdit's, its memory and copy time over "
            "QPlainTextEdit's.\n");

    // The clipboard's abilities are the platform's: ask it once here.
    QGuiApplication app(argc, argv);
    constexpr long kGiB = 1L << 30;
    const long selectLines = shortRun ? 100'000 : heavy ? 8'000'000 : 1'000'000;
    const long copyLines = shortRun ? 100'000 : heavy ? 10'000'000 : 1'000'000;
    const long lineChars = shortRun ? 100'000 : 1'000'000;
    const double streamSeconds = shortRun ? 0.5 : heavy ? 5.0 : 2.0;
    const std::vector<long> closeSizes = shortRun ? std::vector<long>{64L << 20}
                                         : heavy  ? std::vector<long>{kGiB, 5 * kGiB}
                                                  : std::vector<long>{kGiB};
    // QPlainTextEdit takes minutes to fill with millions of lines: beside the heavy log it is
    // measured at the normal size.
    if (wanted("select") && !reportSelect(argv[0], selectLines, !heavy)) status = 1;
    if (wanted("select") && heavy && !reportSelect(argv[0], 1'000'000, true)) status = 1;
    if (wanted("copypaste") && !reportCopyPaste(argv[0], copyLines)) status = 1;
    if (wanted("longline") && !reportLongLine(argv[0], lineChars)) status = 1;
    if (wanted("stream") && !reportAccessibleStream(argv[0], 50'000, streamSeconds)) status = 1;
    if (wanted("close") && !reportClose(argv[0], closeSizes)) status = 1;
    return status;
}
