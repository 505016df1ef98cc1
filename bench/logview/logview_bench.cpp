// How fast the log takes lines and what each costs in resident memory: LogView against a
// QPlainTextEdit fed in edit blocks with undo off, the best that widget does. Each figure comes
// from a fresh child process, so one run's heap does not colour the next.
//   logview_bench [LINES...]        default 100000 1000000
// The lines are what a flood of our own datagrams logs: a sender line and a text line each.
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTextBlock>
#include <QTextCursor>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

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
    Figures figures = feed(
        view, lines, [&view](const std::string& line) { view.appendLine(line); }, [] {});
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

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--child") return child(argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

    std::vector<long> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
    if (sizes.empty()) sizes = {100'000, 1'000'000};

    std::printf("log of our own datagrams, two lines each, event loop every %d lines, %s\n",
                kBatchLines, qgetenv("QT_QPA_PLATFORM").constData());
    std::printf("%-15s %9s %12s %10s %8s %10s\n", "widget", "lines", "lines/s", "RSS B/line",
                "RSS/log", "copy all s");
    int status = 0;
    for (const long lines : sizes) {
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
    std::printf(
        "RSS/log: resident growth over the Windows-1251 bytes of the lines logged.\n"
        "ratio: LogView's speed over QPlainTextEdit's, its memory and copy time over "
        "QPlainTextEdit's.\n");
    return status;
}
