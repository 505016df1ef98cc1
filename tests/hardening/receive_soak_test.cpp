// A stranger floods port 7000 with datagrams of every size from 0 to 9000 bytes and random
// contents, numbered ones among them. The window must log exactly the ones of 1 to 8192
// bytes, each once and in order, go on logging afterwards, and close cleanly.

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cstdlib>
#include <cstring>
#include <random>

#include "widget_test_support.h"

namespace {

constexpr int kDefaultCount = 200000;
constexpr int kLargestLogged = 8192;
// The sender's own limit; the test waits a little longer before it gives up on it.
constexpr int kSenderSeconds = 60;

struct Sent {
    std::uint32_t length = 0;
    std::string text;  // the bytes before the first NUL
};

int intFromEnvironment(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::atoi(text) : fallback;
}

std::vector<Sent> readManifest(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray all = file.readAll();
    std::vector<Sent> sent;
    qsizetype at = 0;
    while (at + 8 <= all.size()) {
        std::uint32_t header[2];
        std::memcpy(header, all.constData() + at, sizeof header);
        at += 8;
        sent.push_back({header[0], std::string(all.constData() + at, header[1])});
        at += header[1];
    }
    return sent;
}

QString senderLine(std::uint16_t port, std::uint32_t length) {
    return QStringLiteral(u"пришёл пакет от 127.0.0.1:%1 длиной в %2 байт").arg(port).arg(length);
}

QString textLine(const std::string& text) {
    return QStringLiteral(u" сообщение в текстовой форме выглядит как \"") + fromCp1251(text) +
           QLatin1Char('"');
}

// How a line break inside a payload shows is the log's own affair; the soak compares
// everything else.
QString withoutLineBreaks(QString line) {
    static const QRegularExpression breaks(QStringLiteral(u"[\r\n\u2028\u2029]"));
    return line.remove(breaks);
}

// The sender as a child process whose stdin and stdout are one end of a socket pair.
// Started with posix_spawn, not QProcess: after QProcess's clone-based start GCC 12's
// ThreadSanitizer loses the ordering between the window's threads and reports races in the
// hand-over that are not there.
class Child {
  public:
    explicit Child(const QStringList& command) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
        m_fd = ends[0];
        std::vector<QByteArray> texts;
        for (const QString& part : command) texts.push_back(part.toLocal8Bit());
        std::vector<char*> argv;
        argv.reserve(texts.size() + 1);
        for (QByteArray& text : texts) argv.push_back(text.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
        if (::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
    }
    ~Child() {
        if (running()) ::kill(m_pid, SIGKILL);
        if (m_pid > 0 && !m_status) ::waitpid(m_pid, nullptr, 0);
        if (m_fd >= 0) ::close(m_fd);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return m_pid > 0; }
    bool running() {
        if (m_pid <= 0 || m_status) return false;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) m_status = status;
        return !m_status;
    }
    // The exit code of a child that ended by itself, -1 for one that was killed.
    int exitCode() const { return m_status && WIFEXITED(*m_status) ? WEXITSTATUS(*m_status) : -1; }

    // Never blocks and never raises SIGPIPE: a child that reads slowly just misses a line.
    void writeLine(const QByteArray& line) {
        const QByteArray withEnd = line + '\n';
        [[maybe_unused]] auto sent =
            ::send(m_fd, withEnd.constData(), withEnd.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    // The next whole line the child has written, without its end.
    std::optional<QByteArray> readLine() {
        char chunk[4096];
        for (ssize_t got; (got = ::recv(m_fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;)
            m_output.append(chunk, got);
        const qsizetype end = m_output.indexOf('\n');
        if (end < 0) return std::nullopt;
        QByteArray line = m_output.left(end);
        m_output.remove(0, end + 1);
        return line;
    }

  private:
    pid_t m_pid = -1;
    int m_fd = -1;
    std::optional<int> m_status;
    QByteArray m_output;
};

// Waits, with the event loop running, for the child's next line.
std::optional<QByteArray> nextLine(Child& child, int patienceMs) {
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        if (auto line = child.readLine()) return line;
        if (waited.elapsed() > patienceMs) return std::nullopt;
        QTest::qWait(5);
    }
}

bool portIsFree(std::uint16_t port) {
    try {
        PlainUdpSocket probe("0.0.0.0", port);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

class ReceiveSoakTest : public QObject {
    Q_OBJECT

  private slots:
    void everyLoggableDatagramIsLoggedOnceInOrder();
};

void ReceiveSoakTest::everyLoggableDatagramIsLoggedOnceInOrder() {
    const int count = intFromEnvironment("UDPCHAT_SOAK_COUNT", kDefaultCount);
    const char* seedText = std::getenv("UDPCHAT_SOAK_SEED");
    const auto seed = seedText && *seedText ? std::uint32_t(std::strtoul(seedText, nullptr, 10))
                                            : std::uint32_t(std::random_device{}());
    qInfo("soak: %d datagrams, seed %u (UDPCHAT_SOAK_SEED=%u repeats this run)", count, seed, seed);

    auto form = showTestForm();
    TMemo& log = *form->Memo1;
    QCOMPARE(log.lines(), QStringList{QStringLiteral("Memo1")});

    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QString manifestPath = scratch.filePath(QStringLiteral("manifest"));

    QElapsedTimer soakTime;
    soakTime.start();
    Child sender({QStringLiteral(UDPCHAT_PYTHON), QStringLiteral(UDPCHAT_SOAK_SENDER),
                  QStringLiteral("--count"), QString::number(count), QStringLiteral("--seed"),
                  QString::number(seed), QStringLiteral("--seconds"),
                  QString::number(kSenderSeconds), QStringLiteral("--manifest"), manifestPath});
    QVERIFY(sender.started());
    const auto portLine = nextLine(sender, kPatienceMs);
    QVERIFY2(portLine && portLine->startsWith("port "), "the sender did not tell its port");
    const auto senderPort = static_cast<std::uint16_t>(portLine->mid(5).toUInt());

    // The sender paces itself by what the log shows: it never gets far enough ahead of the
    // window to overflow the socket.
    const auto loggedSoFar = [&log] { return (log.lineCount() - 1) / 2; };
    QElapsedTimer waited;
    waited.start();
    while (sender.running() && waited.elapsed() < qint64{kSenderSeconds + 30} * 1000) {
        sender.writeLine(QByteArray::number(loggedSoFar()));
        QTest::qWait(5);
    }
    QVERIFY2(!sender.running(), "the sender did not end in its time");
    QCOMPARE(sender.exitCode(), 0);
    const auto report = sender.readLine();
    QVERIFY2(report, "the sender did not report");
    const auto reported =
        QRegularExpression(QStringLiteral("^sent (\\d+) seconds ([0-9.]+) logged (\\d+) (\\w+)$"))
            .match(QString::fromLatin1(*report));
    QVERIFY2(reported.hasMatch(), report->constData());
    const QString end = reported.captured(4);
    QVERIFY2(end != QLatin1String("stalled"),
             qPrintable(QStringLiteral("the window stopped taking datagrams: %1")
                            .arg(QString::fromLatin1(*report))));
    // A machine too busy for the whole count in the sender's time is no fault of the window:
    // everything below holds for what was sent.
    if (end == QLatin1String("deadline"))
        qWarning("soak: the sender's time ran out: %s", report->constData());
    const int sentCount = reported.captured(1).toInt();

    const std::vector<Sent> sent = readManifest(manifestPath);
    QCOMPARE(int(sent.size()), sentCount);
    std::vector<const Sent*> loggable;
    int empty = 0, tooLong = 0;
    for (const Sent& datagram : sent) {
        if (datagram.length == 0)
            ++empty;
        else if (datagram.length > kLargestLogged)
            ++tooLong;
        else
            loggable.push_back(&datagram);
    }

    const int expectedLines = 1 + 2 * int(loggable.size());
    // The last datagram sent is a loggable one: once it shows, the listener has read all.
    QElapsedTimer settling;
    settling.start();
    while (log.lineCount() < expectedLines && settling.elapsed() < kPatienceMs) QTest::qWait(20);
    const qint64 loggedAfterMs = soakTime.elapsed();

    // The first difference tells more than the counts: compare line by line first.
    const QStringList lines = log.lines();
    QCOMPARE(lines.front(), QStringLiteral("Memo1"));
    for (std::size_t i = 0; i < loggable.size() && int(2 + 2 * i) < lines.size(); ++i) {
        const Sent& datagram = *loggable[i];
        const QString& senderText = lines[int(1 + 2 * i)];
        const QString& text = lines[int(2 + 2 * i)];
        const QString expectedSender = senderLine(senderPort, datagram.length);
        const QString expectedText = textLine(datagram.text);
        if (senderText != expectedSender ||
            withoutLineBreaks(text) != withoutLineBreaks(expectedText)) {
            qWarning("soak: first difference at loggable datagram %zu of %zu (%u bytes)", i,
                     loggable.size(), datagram.length);
            QCOMPARE(senderText, expectedSender);
            QCOMPARE(withoutLineBreaks(text), withoutLineBreaks(expectedText));
        }
    }
    QCOMPARE(lines.size(), expectedLines);

    const double seconds = reported.captured(2).toDouble();
    qInfo(
        "soak: %d sent in %.1f s (%.0f datagrams/s): %zu logged, %d empty and %d over %d "
        "bytes left out; all logged %.1f s after the start",
        sentCount, seconds, sentCount / seconds, loggable.size(), empty, tooLong, kLargestLogged,
        loggedAfterMs / 1000.0);

    // Still listening after all of that.
    PlainUdpSocket fresh;
    fresh.sendTo("127.0.0.1", 7000, bytesOf(std::string_view("fresh after the soak\0", 21)));
    QTRY_COMPARE_WITH_TIMEOUT(log.lineCount(), expectedLines + 2, kPatienceMs);
    QCOMPARE(log.line(expectedLines),
             QStringLiteral(u"пришёл пакет от 127.0.0.1:%1 длиной в 21 байт").arg(fresh.port()));
    QCOMPARE(log.line(expectedLines + 1), textLine("fresh after the soak"));

    // Closing: the worker threads (the listener's, the watcher and its stand-in) end and
    // the port is given back.
    const std::size_t threadsWithWindow = threadCount();
    QElapsedTimer closing;
    closing.start();
    form.reset();
    const qint64 closedMs = closing.elapsed();
    QTRY_COMPARE_WITH_TIMEOUT(threadCount(), threadsWithWindow - 3, kPatienceMs);
    QVERIFY(portIsFree(7000));
    qInfo("soak: destroying the window took %lld ms", closedMs);
}

UDPCHAT_QTEST_MAIN(ReceiveSoakTest)
#include "receive_soak_test.moc"
