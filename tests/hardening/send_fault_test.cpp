// Sends that fail, and an error box that stays open while datagrams arrive. A failed send
// shows one box and leaves the window as it was: the next send goes out, typing works, and
// the log kept logging all along.

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>

#include "send_failures.h"
#include "widget_test_support.h"

namespace {

// What IPv4 on loopback carries at most in one datagram.
constexpr int kLargestDatagram = 65507;
const int kLongestMessage = kLargestDatagram - kDatagramOverhead;

Bytes datagramOf(std::string_view message) {
    Bytes bytes = bytesOf(message);
    bytes.insert(bytes.end(), kLabelBytes.begin(), kLabelBytes.end());
    bytes.insert(bytes.end(), kTestOwnAddress.begin(), kTestOwnAddress.end());
    bytes.push_back(0);
    return bytes;
}

}  // namespace

class SendFaultTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<TForm1> m_form;

    void send(const QString& message, const QString& host, int port) {
        m_form->Edit1->setText(message);
        m_form->Edit2->setText(host);
        m_form->CSpinEdit2->SetValue(port);
        QTest::mouseClick(m_form->Button2, Qt::LeftButton);
    }

    // The window is back in the user's hands: not blocked by a box, and typing into the
    // message box changes it.
    void verifyTypingWorks() {
        QVERIFY(!QApplication::activeModalWidget());
        QVERIFY(QTest::qWaitForWindowActive(m_form.get(), kPatienceMs));
        QTest::mouseClick(m_form->Edit1, Qt::LeftButton);
        QTRY_COMPARE(QApplication::focusWidget(), m_form->Edit1);
        m_form->Edit1->selectAll();
        QTest::keyClicks(m_form->Edit1, QStringLiteral("typed afterwards"));
        QCOMPARE(m_form->Edit1->text(), QStringLiteral("typed afterwards"));
    }

    // The next send to loopback goes out whole, from port 7000, and is the first thing the
    // peer gets: the failed one left nothing behind.
    void verifyNextSendWorks(const PlainUdpSocket& peer, const BoxAnswerer& answerer) {
        const std::size_t boxes = answerer.seen().size();
        send(QStringLiteral("after the fault"), QStringLiteral("127.0.0.1"), peer.port());
        const auto received = peer.receive();
        QVERIFY(received);
        QCOMPARE(received->payload, datagramOf("after the fault"));
        QCOMPARE(received->fromPort, 7000);
        QCOMPARE(answerer.seen().size(), boxes);
    }

  private slots:
    void init() {
        m_form = showTestForm();
        QVERIFY(waitForOwnAddress(*m_form));
    }
    void cleanup() { m_form.reset(); }

    void failedSendShowsOneBox_data() { addSendFailureRows(); }
    void failedSendShowsOneBox() {
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(int, messageLength);
        QFETCH(QString, boxText);

        PlainUdpSocket peer;
        BoxAnswerer answerer;
        send(QString(messageLength, QLatin1Char('x')), host,
             port == kPeerPort ? peer.port() : port);

        QTRY_COMPARE(answerer.seen().size(), std::size_t(1));
        verifyErrorBox(answerer.seen().front(), boxText);
        // Nothing of the failed send is undone or redone.
        QCOMPARE(m_form->Edit1->text().size(), messageLength);
        QCOMPARE(m_form->Edit2->text(), host);

        verifyNextSendWorks(peer, answerer);
        verifyTypingWorks();
        QCOMPARE(answerer.seen().size(), std::size_t(1));
    }

    // The stack's limit is the only one: the largest datagram it takes goes out whole.
    void largestDatagramIsSentWhole() {
        PlainUdpSocket peer;
        BoxAnswerer answerer;
        const std::string message(kLongestMessage, 'x');
        send(QString::fromStdString(message), QStringLiteral("127.0.0.1"), peer.port());
        const auto received = peer.receive();
        QVERIFY(received);
        QCOMPARE(int(received->payload.size()), kLargestDatagram);
        QVERIFY(received->payload == datagramOf(message));
        QVERIFY(answerer.seen().empty());
    }

    void datagramsAreLoggedWhileABoxIsOpen() {
        TMemo& log = *m_form->Memo1;
        const int linesBefore = log.lineCount();
        PlainUdpSocket stranger;
        const std::vector<Bytes> arriving{
            bytesOf("first"), bytesOf(std::string_view("second\0", 7)), bytesOf("third")};

        // Runs in the box's own event loop: no loop of the test's is nested inside it, so
        // whatever gets logged meanwhile was delivered by the box's loop.
        bool sent = false;
        bool loggedWhileOpen = false;
        QString boxText;
        QElapsedTimer open;
        QTimer inTheBox;
        inTheBox.setInterval(10);
        connect(&inTheBox, &QTimer::timeout, this, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible()) return;
            if (!sent) {
                for (const Bytes& payload : arriving) stranger.sendTo("127.0.0.1", 7000, payload);
                sent = true;
                open.start();
                return;
            }
            const bool allLogged = log.lineCount() >= linesBefore + 2 * int(arriving.size());
            if (!allLogged && open.elapsed() < kPatienceMs) return;
            loggedWhileOpen = allLogged;
            boxText = box->text();
            inTheBox.stop();
            QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
        });
        inTheBox.start();

        send(QStringLiteral("to nowhere"), QStringLiteral("10.1.2.3"), 7000);
        QTRY_VERIFY(!inTheBox.isActive());
        QCOMPARE(boxText, QStringLiteral("Socket Error # 10051\r\nNetwork is unreachable."));
        QVERIFY2(loggedWhileOpen, "the datagrams were not logged while the box was open");

        const QString from =
            QStringLiteral(u"пришёл пакет от 127.0.0.1:%1 длиной в ").arg(stranger.port());
        const QString text = QStringLiteral(u" сообщение в текстовой форме выглядит как ");
        QCOMPARE(
            log.lines().mid(linesBefore),
            (QStringList{from + QStringLiteral(u"5 байт"), text + QStringLiteral("\"first\""),
                         from + QStringLiteral(u"7 байт"), text + QStringLiteral("\"second\""),
                         from + QStringLiteral(u"5 байт"), text + QStringLiteral("\"third\"")}));

        BoxAnswerer answerer;
        PlainUdpSocket peer;
        verifyNextSendWorks(peer, answerer);
        verifyTypingWorks();
        QVERIFY(answerer.seen().empty());
    }
};

UDPCHAT_QTEST_MAIN(SendFaultTest)
#include "send_fault_test.moc"
