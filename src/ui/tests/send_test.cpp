#include <QApplication>
#include <cstdlib>

#include "widget_test_support.h"

// Button2 of the real window sends to a plain socket on 127.0.0.1 in the test's namespace.
class SendTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<TForm1> m_form;
    std::unique_ptr<PlainUdpSocket> m_peer;

    void aimAt(const PlainUdpSocket& peer) {
        retype(m_form->Edit2, QStringLiteral("127.0.0.1"));
        retype(m_form->CSpinEdit2, QString::number(peer.port()));
    }

    // What the peer gets next must be this datagram from the window's port 7000; a marker
    // sent afterwards from elsewhere must come right after it, so nothing else was sent.
    void expectOnly(const PlainUdpSocket& peer, const QByteArray& expected) {
        const auto datagram = peer.receive();
        QVERIFY(datagram);
        QCOMPARE(toByteArray(datagram->payload), expected);
        QCOMPARE(datagram->fromPort, std::uint16_t(7000));
        expectNothingMore(peer);
    }

    void expectNothingMore(const PlainUdpSocket& peer) {
        PlainUdpSocket marker;
        marker.sendTo("127.0.0.1", peer.port(), bytesOf("marker"));
        const auto next = peer.receive();
        QVERIFY(next);
        QCOMPARE(toByteArray(next->payload), QByteArray("marker"));
    }

    static QByteArray composed(const QByteArray& message, const QByteArray& address) {
        return message + kLabelBytes + address + QByteArray(1, '\0');
    }

  private slots:
    void init() {
        m_form = showTestForm();
        // The check the watcher's thread would hand over within half a second.
        m_form->IdIPWatch1->CheckAddress();
        m_peer = std::make_unique<PlainUdpSocket>();
        aimAt(*m_peer);
    }
    void cleanup() {
        m_form.reset();
        m_peer.reset();
    }

    void datagram_data() {
        QTest::addColumn<bool>("retyped");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QByteArray>("messageBytes");
        QTest::newRow("stored message: the worked example's 29 bytes")
            << false << QString() << QByteArray("Edit1");
        QTest::newRow("empty message starts with the label") << true << "" << QByteArray();
        QTest::newRow("Cyrillic travels as Windows-1251")
            << true << QString::fromUtf8("Привет") << QByteArray("\xCF\xF0\xE8\xE2\xE5\xF2");
        QTest::newRow("a character Windows-1251 lacks becomes ?")
            << true << QString::fromUtf8("a\u65E5b") << QByteArray("a?b");
        QTest::newRow("a character beyond 16 bits is one ?")
            << true << QString::fromUtf8("\U0001F600") << QByteArray("?");
        QTest::newRow("quotes, spaces and the euro sign as typed")
            << true << QString::fromUtf8(" \"x\" \u20AC") << QByteArray(" \"x\" \x88");
    }
    void datagram() {
        QFETCH(bool, retyped);
        QFETCH(QString, message);
        QFETCH(QByteArray, messageBytes);
        if (retyped) retype(m_form->Edit1, message);
        QTest::mouseClick(m_form->Button2, Qt::LeftButton);
        const QByteArray expected = composed(messageBytes, "192.168.1.10");
        if (!retyped) QCOMPARE(expected.size(), 29);
        expectOnly(*m_peer, expected);
    }

    void clickBeforeTheFirstAddressCheck() {
        m_form.reset();
        m_form = showTestForm(testServices(std::nullopt));
        QVERIFY(m_form->IdIPWatch1->CurrentAddress().empty());
        aimAt(*m_peer);
        QTest::mouseClick(m_form->Button2, Qt::LeftButton);
        expectOnly(*m_peer, composed("Edit1", ""));
    }

    void theWatcherThreadBringsTheAddress() {
        m_form.reset();
        m_form = showTestForm();
        QVERIFY(waitForOwnAddress(*m_form));
        aimAt(*m_peer);
        QTest::mouseClick(m_form->Button2, Qt::LeftButton);
        expectOnly(*m_peer, composed("Edit1", "192.168.1.10"));
    }

    void oneDatagramPerClickEachFromTheBoxesAsTheyAre() {
        for (const char* message : {"one", "two", "three"}) {
            retype(m_form->Edit1, QString::fromLatin1(message));
            QTest::mouseClick(m_form->Button2, Qt::LeftButton);
        }
        for (const char* message : {"one", "two", "three"}) {
            const auto datagram = m_peer->receive();
            QVERIFY(datagram);
            QCOMPARE(toByteArray(datagram->payload), composed(message, "192.168.1.10"));
        }
        expectNothingMore(*m_peer);
    }

    void enterOnTheFocusedButtonSends() {
        m_form->Button2->setFocus();
        QTest::keyClick(m_form->Button2, Qt::Key_Return);
        expectOnly(*m_peer, composed("Edit1", "192.168.1.10"));
    }

    void hostText_data() {
        QTest::addColumn<QString>("host");
        QTest::newRow("IPv4 literal") << "127.0.0.1";
        QTest::newRow("LOCALHOST in capitals") << "LOCALHOST";
        QTest::newRow("localhost in mixed case") << "LocalHost";
        QTest::newRow("spaces in front of a literal are kept and allowed") << "  127.0.0.1";
        QTest::newRow("hex fields") << "$7F.0.0.1";
    }
    void hostText() {
        QFETCH(QString, host);
        retype(m_form->Edit2, host);
        QTest::mouseClick(m_form->Button2, Qt::LeftButton);
        expectOnly(*m_peer, composed("Edit1", "192.168.1.10"));
    }

    void portText_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("port");
        QTest::newRow("70000 is sent to 4464") << "70000" << 4464;
        QTest::newRow("-1 is sent to 65535") << "-1" << 65535;
        QTest::newRow("hex port") << "$1F41" << 8001;
    }
    void portText() {
        QFETCH(QString, typed);
        QFETCH(int, port);
        PlainUdpSocket peer("127.0.0.1", std::uint16_t(port));
        retype(m_form->CSpinEdit2, typed);
        QTest::mouseClick(m_form->Button2, Qt::LeftButton);
        expectOnly(peer, composed("Edit1", "192.168.1.10"));
        QCOMPARE(m_form->CSpinEdit2->text(), typed);
    }
    // A LAN without a gateway: one interface that can broadcast (its far end stays down, so
    // the stack's own loop for broadcasts brings the datagram back here), no default route.
    // The stored host, 255.255.255.255, reaches the LAN without an error box.
    void defaultPressOnALanWithoutAGateway() {
        for (const char* command : {"ip link add ua1 type veth peer name ub1",
                                    "ip addr add 10.8.1.1/24 dev ua1", "ip link set ua1 up"})
            QCOMPARE(std::system(command), 0);
        m_form.reset();
        m_form = showTestForm();
        m_form->IdIPWatch1->CheckAddress();
        PlainUdpSocket lan("0.0.0.0", 7001);
        retype(m_form->CSpinEdit2, QStringLiteral("7001"));  // 7000 is the window's own
        QCOMPARE(m_form->Edit2->text(), QStringLiteral("255.255.255.255"));
        BoxAnswerer answerer;
        QTest::mouseClick(m_form->Button2, Qt::LeftButton);
        const auto datagram = lan.receive();
        std::system("ip link del ua1");
        QVERIFY(answerer.seen().empty());
        QVERIFY(datagram);
        QCOMPARE(toByteArray(datagram->payload), composed("Edit1", "192.168.1.10"));
        QCOMPARE(datagram->fromAddress, std::string("10.8.1.1"));
        QCOMPARE(datagram->fromPort, std::uint16_t(7000));
    }
};

UDPCHAT_QTEST_MAIN(SendTest)
#include "send_test.moc"
