#include <QApplication>
#include <QMessageBox>

#include "send_failures.h"
#include "widget_test_support.h"

// Failed sends from the real window: one error box each, and the window goes on working.
class SendFailureTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<TForm1> m_form;
    std::unique_ptr<PlainUdpSocket> m_peer;

    // A host given by name is looked up on a worker: its box comes once the answer is in.
    void expectOneBox(const BoxAnswerer& answerer, const QString& text) {
        QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), std::size_t(1), kPatienceMs);
        QTest::qWait(50);
        QCOMPARE(answerer.seen().size(), std::size_t(1));
        verifyErrorBox(answerer.seen().front(), text);
    }

    // Nothing reached the peer: a marker sent now is the first thing it gets.
    void expectNothingSent() {
        PlainUdpSocket marker;
        marker.sendTo("127.0.0.1", m_peer->port(), bytesOf("marker"));
        const auto first = m_peer->receive();
        QVERIFY(first);
        QCOMPARE(toByteArray(first->payload), QByteArray("marker"));
    }

    // After the box the window is usable: the next send from it arrives.
    void expectNextSendWorks() {
        QVERIFY(m_form->isVisible());
        retype(m_form->Edit1, QStringLiteral("next"));
        retype(m_form->Edit2, QStringLiteral("127.0.0.1"));
        retype(m_form->CSpinEdit2, QString::number(m_peer->port()));
        BoxAnswerer answerer;
        QTest::mouseClick(m_form->Button2, Qt::LeftButton);
        QVERIFY(answerer.seen().empty());
        const auto datagram = m_peer->receive();
        QVERIFY(datagram);
        QVERIFY(toByteArray(datagram->payload).startsWith("next" + kLabelBytes));
    }

  private slots:
    void init() {
        m_form = showTestForm();
        m_form->IdIPWatch1->CheckAddress();
        m_peer = std::make_unique<PlainUdpSocket>();
        retype(m_form->CSpinEdit2, QString::number(m_peer->port()));
    }
    void cleanup() {
        m_form.reset();
        m_peer.reset();
    }

    void hostNotFound_data() {
        QTest::addColumn<QString>("host");
        QTest::newRow("a name nobody knows") << "no.such.host";
        QTest::newRow("empty host text goes to the name service") << "";
        QTest::newRow("LOCALHOST with a space in front is a name") << " LOCALHOST";
        QTest::newRow("a literal with a space behind is a name") << "127.0.0.1 ";
        QTest::newRow("a field above 255 makes a name") << "256.0.0.1";
    }
    void hostNotFound() {
        QFETCH(QString, host);
        retype(m_form->Edit2, host);
        BoxAnswerer answerer;
        QTest::mouseClick(m_form->Button2, Qt::LeftButton);
        expectOneBox(answerer, QStringLiteral("Socket Error # 11001\r\n"));
        expectNothingSent();
        expectNextSendWorks();
    }

    void failedSend_data() { addSendFailureRows(); }
    void failedSend() {
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(int, messageLength);
        QFETCH(QString, boxText);
        retype(m_form->Edit2, host);
        if (port != kPeerPort) retype(m_form->CSpinEdit2, QString::number(port));
        m_form->Edit1->setText(QString(messageLength, QLatin1Char('a')));
        QCOMPARE(m_form->Edit1->text().size(), messageLength);  // no length limit of its own
        BoxAnswerer answerer;
        QTest::mouseClick(m_form->Button2, Qt::LeftButton);
        expectOneBox(answerer, boxText);
        expectNothingSent();
        expectNextSendWorks();
    }

    void portTextThatIsNoNumber_data() {
        QTest::addColumn<QString>("typed");
        QTest::newRow("minus alone") << "-";
        QTest::newRow("cleared") << "";
        QTest::newRow("decimal separator") << "1.5";
        QTest::newRow("more digits than 32 bits hold") << "99999999999";
    }
    void portTextThatIsNoNumber() {
        QFETCH(QString, typed);
        retype(m_form->Edit2, QStringLiteral("127.0.0.1"));
        retype(m_form->CSpinEdit2, typed);
        QCOMPARE(m_form->CSpinEdit2->text(), typed);
        // Pressed without leaving the box, so only the send reads the text: port 0, which
        // the stack refuses, and the box shows "0" from then on.
        BoxAnswerer answerer;
        m_form->Button2->click();
        expectOneBox(answerer, QStringLiteral("Socket Error # 10022\r\nInvalid argument."));
        QCOMPARE(m_form->CSpinEdit2->text(), QStringLiteral("0"));
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), m_form->CSpinEdit2, kPatienceMs);
        expectNothingSent();
        expectNextSendWorks();
    }
};

UDPCHAT_QTEST_MAIN(SendFailureTest)
#include "send_failure_test.moc"
