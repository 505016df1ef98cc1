#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>

#include "announcement_pace.h"
#include "log_lines.h"
#include "widget_test_support.h"

// What the real window hands a screen reader of new messages: the utterances themselves, caught
// where the toolkit hands them to the accessibility bus.
namespace {

struct Said {
    qint64 atMs;
    QString text;
};

std::vector<Said> g_said;
QElapsedTimer g_clock;

void recordUtterance(QAccessibleEvent* event) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    if (event->type() == QAccessible::Announcement) {
        g_said.push_back(
            {g_clock.elapsed(), static_cast<QAccessibleAnnouncementEvent*>(event)->message()});
    }
#else
    if (event->type() == QAccessible::ObjectShow &&
        event->object()->objectName() == QLatin1String("Announcer")) {
        g_said.push_back(
            {g_clock.elapsed(), event->accessibleInterface()->text(QAccessible::Name)});
    }
#endif
}

QStringList texts() {
    QStringList found;
    for (const Said& said : g_said) found << said.text;
    return found;
}

QString spokenSenderLine(std::string_view address, std::uint16_t port, std::uint64_t length) {
    return fromCp1251(senderLine(address, port, length));
}

}  // namespace

class MessageAnnouncerTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<TForm1> m_form;
    QAccessible::UpdateHandler m_previous = nullptr;
    TIdBytesStream m_stream;
    TIdSocketHandle m_binding;

    // A datagram as the listener hands it to the window's handler.
    void deliver(const QByteArray& payload, const char* address = "10.0.0.1",
                 std::uint16_t port = 7000) {
        m_binding.PeerIP = address;
        m_binding.PeerPort = port;
        m_stream.reset({reinterpret_cast<const std::uint8_t*>(payload.constData()),
                        std::size_t(payload.size())});
        m_form->IdUDPServer1UDPRead(*m_form->IdUDPServer1, m_stream, m_binding);
    }

  private slots:
    void initTestCase() {
        // A screen reader's bus is there (see with_xvfb.py): Qt's bridge switches itself on.
        QTRY_VERIFY2_WITH_TIMEOUT(QAccessible::isActive(), "no accessibility bus", kPatienceMs);
        g_clock.start();
    }
    void init() {
        m_previous = QAccessible::installUpdateHandler(recordUtterance);
        m_form = showTestForm();
        g_said.clear();
    }
    void cleanup() {
        m_form.reset();
        QAccessible::installUpdateHandler(m_previous);
    }

    void aMessageIsSaidOnceByItsText_data() {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("said");
        QTest::newRow("a message of this program's: its text with the label")
            << QByteArray("hello \xEC\xEE\xE9 \xE0\xE4\xF0\xE5\xF1=10.0.0.1\0", 25)
            << QString::fromUtf8("hello мой адрес=10.0.0.1");
        QTest::newRow("what follows the first zero byte is not said")
            << QByteArray("ab\0cd", 5) << "ab";
        QTest::newRow("control bytes are said as pauses")
            << QByteArray("one\r\ntwo\tthree\x1b") << "one  two three";
        QTest::newRow("nothing before the zero byte") << QByteArray(1, '\0') << "empty message";
    }
    void aMessageIsSaidOnceByItsText() {
        QFETCH(QByteArray, payload);
        QFETCH(QString, said);
        // Through the real socket and listener, as every datagram comes.
        PlainUdpSocket sender;
        sender.sendTo("127.0.0.1", 7000, Bytes(payload.begin(), payload.end()));
        QTRY_COMPARE_WITH_TIMEOUT(texts().size(), 1, kPatienceMs);
        QCOMPARE(texts().front(), said);
        QTest::qWait(int(AnnouncementPace::kGap.count()) + 200);
        QCOMPARE(texts().size(), 1);
    }

    void aLotIsSaidAsHowManyAndTheNewest() {
        deliver("first");
        deliver("second");
        deliver("third");
        QTRY_COMPARE_WITH_TIMEOUT(texts(), QStringList{"3 new messages. The last one: third"},
                                  kPatienceMs);
    }

    void aStreamIsSaidAtMostOnceASecond() {
        // 200 a second for 2.5 seconds, from the event loop as the listener's hand-overs come.
        int sent = 0;
        QElapsedTimer took;
        took.start();
        QTimer stream;
        connect(&stream, &QTimer::timeout, this, [&] {
            deliver(QByteArray::number(sent++));
            if (sent == 500) stream.stop();
        });
        stream.start(5);
        QTRY_VERIFY_WITH_TIMEOUT(!stream.isActive(), kPatienceMs);
        const qint64 streamMs = took.elapsed();
        QTRY_VERIFY_WITH_TIMEOUT(!g_said.empty() && g_said.back().text.endsWith("499"),
                                 kPatienceMs);
        // The first alone, then one a second, and one for the stream's last second.
        QVERIFY2(qint64(g_said.size()) <= streamMs / AnnouncementPace::kGap.count() + 2,
                 qPrintable(texts().join(" | ")));
        for (std::size_t i = 1; i < g_said.size(); ++i)
            QVERIFY2(g_said[i].atMs - g_said[i - 1].atMs >= AnnouncementPace::kGap.count() - 20,
                     qPrintable(texts().join(" | ")));
        // Each utterance counts what came since the one before: every message is in one.
        qsizetype counted = 0;
        for (const Said& said : g_said) {
            const bool summary = said.text.contains(QLatin1String(" new messages. "));
            counted += summary ? said.text.section(QLatin1Char(' '), 0, 0).toInt() : 1;
        }
        QCOMPARE(counted, 500);
    }

    void nothingIsSaidWhileAnotherWindowIsActive() {
        QWidget other;
        other.resize(200, 100);
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other, kPatienceMs));
        deliver("while away");
        QTest::qWait(int(AnnouncementPace::kGap.count()) + 200);
        // Back in the window: what came meanwhile is not said either; the newest is there to
        // be asked for.
        m_form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_form.get(), kPatienceMs));
        QTest::qWait(200);
        QCOMPARE(texts(), QStringList{});
        QTest::keyClick(m_form->Memo1, Qt::Key_1, Qt::AltModifier);
        QTRY_COMPARE_WITH_TIMEOUT(texts().size(), 1, kPatienceMs);
        QVERIFY2(texts().front().endsWith(QLatin1String(": while away")),
                 qPrintable(texts().front()));
    }

    void nothingIsSaidOverTheErrorBox() {
        // The box is the active window while it is open: the reader is reading it.
        BoxAnswerer answerer;
        bool boxActive = false;
        answerer.setWhileOpen([this, &boxActive] {
            // Shown is not yet active: the window manager hands the focus over a moment later.
            boxActive = QTest::qWaitFor(
                [] { return qobject_cast<QMessageBox*>(QApplication::activeWindow()) != nullptr; },
                kPatienceMs);
            deliver("over the box");
            QTest::qWait(int(AnnouncementPace::kGap.count()) + 200);
        });
        QTest::mouseClick(m_form->Button2, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), std::size_t{1}, kPatienceMs);
        QVERIFY(boxActive);
        QTRY_VERIFY_WITH_TIMEOUT(m_form->isActiveWindow(), kPatienceMs);
        QTest::qWait(200);
        QCOMPARE(texts(), QStringList{});
        QCOMPARE(m_form->Memo1->lineCount(), 3);
    }

    void leavingTheWindowDropsWhatWasStillToBeSaid() {
        deliver("first");
        QTRY_COMPARE_WITH_TIMEOUT(texts().size(), 1, kPatienceMs);
        deliver("second");  // due a second after the first
        // The window manager's word that the user went elsewhere, at once: a real other
        // window may take longer than the gap to become active on a busy machine.
        QEvent deactivated(QEvent::WindowDeactivate);
        QCoreApplication::sendEvent(m_form.get(), &deactivated);
        QTest::qWait(int(AnnouncementPace::kGap.count()) + 200);
        QCOMPARE(texts(), QStringList{"first"});
    }

    void altDigitSaysARecentMessageWithItsSender_data() {
        QTest::addColumn<int>("digit");
        QTest::addColumn<QString>("said");
        QTest::newRow("Alt+1: the newest")
            << 1 << spokenSenderLine("10.0.0.3", 7003, 5) + QStringLiteral(": third");
        QTest::newRow("Alt+3: two before it")
            << 3 << spokenSenderLine("10.0.0.1", 7001, 5) + QStringLiteral(": first");
        QTest::newRow("Alt+4: there is none") << 4 << "No message 4";
    }
    void altDigitSaysARecentMessageWithItsSender() {
        QFETCH(int, digit);
        QFETCH(QString, said);
        deliver("first", "10.0.0.1", 7001);
        deliver("secnd", "10.0.0.2", 7002);
        deliver("third", "10.0.0.3", 7003);
        QTRY_COMPARE_WITH_TIMEOUT(texts().size(), 1, kPatienceMs);
        // In any of the window's controls; the log and the boxes type nothing for it.
        for (QWidget* control :
             std::initializer_list<QWidget*>{m_form->Memo1, textPartOf(m_form->Edit1)}) {
            const QString before = m_form->Edit1->text();
            g_said.clear();
            control->setFocus();
            QTest::keyClick(control, Qt::Key(Qt::Key_0 + digit), Qt::AltModifier);
            QCOMPARE(texts(), QStringList{said});
            QCOMPARE(m_form->Edit1->text(), before);
            QCOMPARE(m_form->Memo1->lineCount(), 7);
        }
    }

#if QT_VERSION < QT_VERSION_CHECK(6, 8, 0)
    void theAnnouncerIsANotificationOfTheWindow() {
        auto* announcer = m_form->findChild<QObject*>(QStringLiteral("Announcer"));
        QVERIFY(announcer);
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(announcer);
        QVERIFY(iface);
        QCOMPARE(iface->role(), QAccessible::Notification);
        QCOMPARE(iface->parent()->object(), m_form.get());
        deliver("named");
        QTRY_COMPARE_WITH_TIMEOUT(iface->text(QAccessible::Name), QStringLiteral("named"),
                                  kPatienceMs);
    }
#endif
};

UDPCHAT_QTEST_MAIN(MessageAnnouncerTest)
#include "message_announcer_test.moc"
