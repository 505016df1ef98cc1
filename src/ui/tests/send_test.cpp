#include <QApplication>
#include <QElapsedTimer>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "exceptions.h"
#include "widget_test_support.h"

// A name service whose every lookup blocks until the test answers that name, as a name server
// that does not answer would hold it (no real one is asked).
class BlockingNameService : public std::enable_shared_from_this<BlockingNameService> {
  public:
    // Holds the service: a lookup left running by a closed window may outlive the test.
    HostResolver resolver() {
        return [self = shared_from_this()](const std::string& host) { return self->lookUp(host); };
    }
    Ipv4Bytes lookUp(const std::string& host) {
        std::unique_lock lock(m_mutex);
        m_asked.push_back(host);
        m_changed.notify_all();
        m_changed.wait_for(lock, std::chrono::seconds(30),
                           [&] { return m_answers.count(host) != 0; });
        const auto found = m_answers.find(host);
        if (found == m_answers.end() || !found->second) throw EIdSocketError(11001);
        return *found->second;
    }
    // nullopt: the name is not found.
    void answer(const std::string& host, std::optional<Ipv4Bytes> address) {
        const std::lock_guard lock(m_mutex);
        m_answers[host] = address;
        m_changed.notify_all();
    }
    std::size_t asked() {
        const std::lock_guard lock(m_mutex);
        return m_asked.size();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_asked;
    std::map<std::string, std::optional<Ipv4Bytes>> m_answers;
};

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
    // A window whose name lookups hang until the test answers them.
    std::shared_ptr<BlockingNameService> blockingWindow() {
        auto names = std::make_shared<BlockingNameService>();
        auto services = testServices();
        services.resolver = names->resolver();
        m_form.reset();
        m_form = showTestForm(std::move(services));
        m_form->IdIPWatch1->CheckAddress();
        retype(m_form->CSpinEdit2, QString::number(m_peer->port()));
        return names;
    }

    bool waitAsked(BlockingNameService& names, std::size_t count) {
        QElapsedTimer waited;
        waited.start();
        while (names.asked() < count && waited.elapsed() < kPatienceMs) QTest::qWait(10);
        return names.asked() >= count;
    }

    // The press returns at once; meanwhile the window takes keys and logs what arrives, and
    // the datagram, composed at the press, goes once the answer is in.
    void aLookupThatHangsHoldsNoWindow() {
        auto names = blockingWindow();
        retype(m_form->Edit2, QStringLiteral("slow.test"));
        QTest::mouseClick(m_form->Button2, Qt::LeftButton);
        QVERIFY(waitAsked(*names, 1));

        retype(m_form->Edit1, QStringLiteral("typed meanwhile"));
        QCOMPARE(m_form->Edit1->text(), QStringLiteral("typed meanwhile"));
        PlainUdpSocket sender;
        sender.sendTo("127.0.0.1", 7000, bytesOf("arrived meanwhile"));
        QTRY_COMPARE_WITH_TIMEOUT(m_form->Memo1->lines().size(), 3, kPatienceMs);
        QVERIFY2(!m_peer->receive(100), "sent before the answer");

        names->answer("slow.test", Ipv4Bytes{127, 0, 0, 1});
        expectOnly(*m_peer, composed("Edit1", "192.168.1.10"));
    }

    // A later press to a literal waits for an earlier one's lookup; each failure shows its
    // box once its own answer is in, and the presses after it go after the box.
    void pressesKeepTheirOrder() {
        auto names = blockingWindow();
        BoxAnswerer answerer;
        const std::pair<const char*, const char*> presses[] = {{"first", "slow.test"},
                                                               {"second", "127.0.0.1"},
                                                               {"third", "missing.test"},
                                                               {"fourth", "localhost"},
                                                               {"fifth", "other.test"}};
        for (const auto& [message, host] : presses) {
            retype(m_form->Edit1, QString::fromLatin1(message));
            retype(m_form->Edit2, QString::fromLatin1(host));
            QTest::mouseClick(m_form->Button2, Qt::LeftButton);
        }
        QVERIFY2(!m_peer->receive(300), "a press overtook the one waiting for its lookup");
        QVERIFY(waitAsked(*names, 1));

        names->answer("other.test", Ipv4Bytes{127, 0, 0, 1});
        names->answer("missing.test", std::nullopt);
        QVERIFY2(!m_peer->receive(300), "later answers went before the first");
        QVERIFY(answerer.seen().empty());

        names->answer("slow.test", Ipv4Bytes{127, 0, 0, 1});
        for (const char* message : {"first", "second"}) {
            const auto datagram = m_peer->receive();
            QVERIFY(datagram);
            QCOMPARE(toByteArray(datagram->payload), composed(message, "192.168.1.10"));
        }
        QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), std::size_t(1), kPatienceMs);
        verifyErrorBox(answerer.seen().front(), QStringLiteral("Socket Error # 11001\r\n"));
        for (const char* message : {"fourth", "fifth"}) {
            const auto datagram = m_peer->receive();
            QVERIFY(datagram);
            QCOMPARE(toByteArray(datagram->payload), composed(message, "192.168.1.10"));
        }
        expectNothingMore(*m_peer);
        QCOMPARE(answerer.seen().size(), std::size_t(1));
    }

    // The presses waiting for lookups belong to the main thread: another thread's call fails
    // loudly instead of racing with it.
    void pendingSendsRefuseOtherThreads() {
        MainThreadHandover handover;
        PendingSends sends(handover, nullptr,
                           [](const Ipv4Bytes&, std::int32_t, const std::vector<std::uint8_t>&) {});
        bool refused[2] = {false, false};
        std::thread([&] {
            try {
                (void)sends.mustWait("peer.test");
            } catch (const std::logic_error&) {
                refused[0] = true;
            }
            try {
                sends.press("127.0.0.1", 9, {});
            } catch (const std::logic_error&) {
                refused[1] = true;
            }
        }).join();
        QVERIFY2(refused[0], "mustWait");
        QVERIFY2(refused[1], "press");
    }

    // Closing while a lookup hangs: the window goes at once and the press is never sent, even
    // when its answer comes afterwards.
    void closedWhileALookupHangs() {
        auto names = blockingWindow();
        retype(m_form->Edit2, QStringLiteral("slow.test"));
        QTest::mouseClick(m_form->Button2, Qt::LeftButton);
        QVERIFY(waitAsked(*names, 1));
        QElapsedTimer closing;
        closing.start();
        m_form.reset();
        QVERIFY2(closing.elapsed() < 3000, "the window waited for the lookup");
        names->answer("slow.test", Ipv4Bytes{127, 0, 0, 1});
        QTest::qWait(200);
        expectNothingMore(*m_peer);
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
        [[maybe_unused]] const int removed = std::system("ip link del ua1");
        QVERIFY(answerer.seen().empty());
        QVERIFY(datagram);
        QCOMPARE(toByteArray(datagram->payload), composed("Edit1", "192.168.1.10"));
        QCOMPARE(datagram->fromAddress, std::string("10.8.1.1"));
        QCOMPARE(datagram->fromPort, std::uint16_t(7000));
    }
};

UDPCHAT_QTEST_MAIN(SendTest)
#include "send_test.moc"
