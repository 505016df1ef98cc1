/*
 * Sends real UDP datagrams to the window's port 7000 and compares the lines that appear in Memo1.
 * A logged datagram adds two lines, the sender with the length and then the text, so one datagram
 * on top of the stored "Memo1" makes three. Tests send first, then call waitForLines(), which
 * keeps the event loop running while the window receives, and then compare the whole list or
 * chosen lines.
 */
#include <QApplication>

#include "widget_test_support.h"

namespace {

// The length is that of the whole payload in bytes, counting a NUL and what follows it, so it can
// be larger than the text shown.
QString senderLine(std::uint16_t port, int length) {
    return QString::fromUtf8("пришёл пакет от 127.0.0.1:%1 длиной в %2 байт").arg(port).arg(length);
}

QString textLine(const QString& payloadText) {
    return QString::fromUtf8(" сообщение в текстовой форме выглядит как \"") + payloadText +
           QLatin1Char('"');
}

}  // namespace

// A plain socket sends to 127.0.0.1:7000 of the test's namespace, where the real window
// listens and logs.
class ReceiveTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<TForm1> m_form;
    std::unique_ptr<PlainUdpSocket> m_sender;

    void send(const QByteArray& payload) {
        m_sender->sendTo("127.0.0.1", 7000, Bytes(payload.begin(), payload.end()));
    }
    // Waits until there are at least this many lines or the time is up, but succeeds on the exact
    // number, so a surplus line fails the test too.
    bool waitForLines(int count) {
        QElapsedTimer waited;
        waited.start();
        while (m_form->Memo1->lineCount() < count && waited.elapsed() < kPatienceMs)
            QTest::qWait(5);
        return m_form->Memo1->lineCount() == count;
    }

  private slots:
    void init() {
        m_form = showTestForm();
        // Sets the window's own address at once, which ownMessageComesBack() needs in the text it
        // sends.
        m_form->IdIPWatch1->CheckAddress();
        m_sender = std::make_unique<PlainUdpSocket>();
    }
    void cleanup() {
        m_form.reset();
        m_sender.reset();
    }

    void payload_data() {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("shown");
        // The size is given because a QByteArray made from a plain literal would end at the NUL
        // and lose it.
        QTest::newRow("worked example: hello and a NUL, 6 bytes")
            << QByteArray("hello\0", 6) << "hello";
        QTest::newRow("a NUL alone: length 1, nothing between the quotes")
            << QByteArray(1, '\0') << "";
        QTest::newRow("a NUL in the middle: the text stops, the length does not")
            << QByteArray("ab\0cd", 5) << "ab";
        QTest::newRow("no NUL: the whole payload and nothing beyond")
            << QByteArray("no zero") << "no zero";
        QTest::newRow("quotes, a line break and high bytes go in unchanged")
            << QByteArray("\"q\"\r\n\xC0\xFF\x88") << QString::fromUtf8("\"q\"\r\nАя€");
        // The largest payload that is logged; one byte more is dropped, as
        // notLoggedAndReceptionGoesOn() checks.
        QTest::newRow("exactly 8192 bytes") << QByteArray(8192, 'x') << QString(8192, 'x');
    }
    void payload() {
        QFETCH(QByteArray, payload);
        QFETCH(QString, shown);
        send(payload);
        QVERIFY(waitForLines(3));
        QCOMPARE(m_form->Memo1->lines(),
                 (QStringList{"Memo1", senderLine(m_sender->port(), int(payload.size())),
                              textLine(shown)}));
    }

    void notLoggedAndReceptionGoesOn_data() {
        QTest::addColumn<QByteArray>("payload");
        QTest::newRow("8193 bytes, one more than the buffer") << QByteArray(8193, 'y');
        QTest::newRow("empty datagram") << QByteArray();
    }
    void notLoggedAndReceptionGoesOn() {
        QFETCH(QByteArray, payload);
        send(payload);
        // Sent second as a marker. If the first datagram had been logged, its lines would stand
        // before these, and if reception had stopped, these would be missing.
        send(QByteArray("next\0", 5));
        QVERIFY(waitForLines(3));
        QCOMPARE(m_form->Memo1->lines(),
                 (QStringList{"Memo1", senderLine(m_sender->port(), 5), textLine("next")}));
    }

    void backToBackKeepOrderAndPairs() {
        constexpr int kCount = 200;
        for (int i = 0; i < kCount; ++i) send(QByteArray::number(i));
        QVERIFY(waitForLines(1 + 2 * kCount));
        const QStringList lines = m_form->Memo1->lines();
        for (int i = 0; i < kCount; ++i) {
            const QByteArray text = QByteArray::number(i);
            QCOMPARE(lines[1 + 2 * i], senderLine(m_sender->port(), int(text.size())));
            QCOMPARE(lines[2 + 2 * i], textLine(QString::fromLatin1(text)));
        }
    }

    void ownMessageComesBack() {
        retype(m_form->Edit1, QStringLiteral("hi there"));
        retype(m_form->Edit2, QStringLiteral("127.0.0.1"));
        QTest::mouseClick(m_form->Button2, Qt::LeftButton);
        QVERIFY(waitForLines(3));
        const QString message = QString::fromUtf8("hi there мой адрес=192.168.1.10");
        // The window sends from the port it listens on, so the sender is 7000. The message has 31
        // characters, each a single byte in Windows-1251, and the closing NUL makes the length 32.
        QCOMPARE(
            m_form->Memo1->lines(),
            (QStringList{"Memo1", senderLine(7000, int(message.size()) + 1), textLine(message)}));
    }

    void loggedWhileAnErrorBoxIsOpen() {
        retype(m_form->Edit2, QStringLiteral("no.such.host"));
        bool loggedInsideTheBox = false;
        BoxAnswerer answerer;
        // Runs while the box is open. The flag tells lines logged during that time from lines that
        // turn up after the box has closed.
        answerer.setWhileOpen([&] {
            send(QByteArray("during"));
            loggedInsideTheBox = waitForLines(3);
        });
        QTest::mouseClick(m_form->Button2, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), std::size_t(1), kPatienceMs);
        QVERIFY(loggedInsideTheBox);
        QCOMPARE(m_form->Memo1->line(2), textLine("during"));
    }

    void afterLinesTheUserTyped() {
        m_form->Memo1->setFocus();
        // The caret starts in front of "Memo1", so without this key the typed line would not be
        // the last one.
        QTest::keyClick(m_form->Memo1, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClick(m_form->Memo1, Qt::Key_Return);
        QTest::keyClicks(m_form->Memo1, "mine");
        send(QByteArray("theirs"));
        QVERIFY(waitForLines(4));
        QCOMPARE(
            m_form->Memo1->lines(),
            (QStringList{"Memo1", "mine", senderLine(m_sender->port(), 6), textLine("theirs")}));
    }
};

UDPCHAT_QTEST_MAIN(ReceiveTest)
#include "receive_test.moc"
