#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>

#include "widget_test_support.h"

namespace {

const QString kWithZero = QStringLiteral("ab") + QChar(u'\0') + QStringLiteral("cd");

enum class Way { Paste, InputMethod, Keys, SetText };

}  // namespace

Q_DECLARE_METATYPE(Way)

// No box of the real window ever holds a zero character: the message is sent as a
// zero-terminated text, and a zero inside would cut the datagram short.
class ZeroCharacterTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<TForm1> m_form;

    // Empties the box as a user does and leaves the focus in it.
    static void empty(QLineEdit* box) {
        box->setFocus();
        QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(box, Qt::Key_Delete);
        QCOMPARE(box->text(), QString());
    }

    static void put(QLineEdit* box, Way way, const QString& text) {
        switch (way) {
            case Way::Paste:
                QApplication::clipboard()->setText(text);
                QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
                break;
            case Way::InputMethod: {
                QInputMethodEvent commit;
                commit.setCommitString(text);
                QApplication::sendEvent(box, &commit);
                break;
            }
            case Way::Keys:
                // The zero character as the key text some keyboards give for Ctrl+@.
                for (QChar c : text)
                    QTest::sendKeyEvent(QTest::Click, box,
                                        c.isNull() ? Qt::Key_At : Qt::Key_unknown, QString(c),
                                        c.isNull() ? Qt::ControlModifier : Qt::NoModifier);
                break;
            case Way::SetText:
                box->setText(text);
                break;
        }
    }

  private slots:
    void init() {
        m_form = showTestForm();
        m_form->IdIPWatch1->CheckAddress();
    }
    void cleanup() { m_form.reset(); }

    void zeroIsDropped_data() {
        QTest::addColumn<QString>("box");
        QTest::addColumn<Way>("way");
        for (const char* box : {"Edit1", "Edit2", "CSpinEdit2"}) {
            QTest::addRow("%s, pasted", box) << box << Way::Paste;
            QTest::addRow("%s, committed by an input method", box) << box << Way::InputMethod;
            QTest::addRow("%s, typed", box) << box << Way::Keys;
            QTest::addRow("%s, set by code", box) << box << Way::SetText;
        }
    }
    void zeroIsDropped() {
        QFETCH(QString, box);
        QFETCH(Way, way);
        QLineEdit* edit = textPartOf(m_form->findChild<QWidget*>(box));
        QVERIFY(edit);
        empty(edit);
        put(edit, way, kWithZero);
        QCOMPARE(edit->text(), QStringLiteral("abcd"));
        if (way != Way::SetText) QCOMPARE(edit->cursorPosition(), 4);
    }

    void pasteInTheMiddleKeepsTheCursorAfterIt() {
        QLineEdit* edit = m_form->Edit1;
        empty(edit);
        QTest::keyClicks(edit, "xy");
        QTest::keyClick(edit, Qt::Key_Left);
        put(edit, Way::Paste, QChar(u'\0') + QStringLiteral("12") + QChar(u'\0'));
        QCOMPARE(edit->text(), QStringLiteral("x12y"));
        QCOMPARE(edit->cursorPosition(), 3);
    }

    // The filter leaves ordinary editing alone: typing, undo and redo go as in a plain box.
    void editingGoesAsInAPlainBox() {
        QLineEdit plain(QStringLiteral("Edit1"));
        plain.show();
        QVERIFY(QTest::qWaitForWindowExposed(&plain));
        const auto steps = [](QLineEdit* edit) {
            QStringList seen;
            edit->activateWindow();
            edit->setFocus();
            QTest::keyClick(edit, Qt::Key_End);
            QTest::keyClicks(edit, " hello");
            seen << edit->text();
            QTest::keyClick(edit, Qt::Key_Backspace);
            seen << edit->text();
            QTest::keyClick(edit, Qt::Key_Z, Qt::ControlModifier);
            seen << edit->text();
            QTest::keyClick(edit, Qt::Key_Z, Qt::ControlModifier);
            seen << edit->text();
            QTest::keyClick(edit, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
            seen << edit->text();
            return seen;
        };
        const QStringList expected = steps(&plain);
        plain.hide();
        m_form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_form.get()));
        QCOMPARE(steps(m_form->Edit1), expected);
        QCOMPARE(expected.first(), QStringLiteral("Edit1 hello"));
    }

    // The datagram keeps its layout: message, label, own address, one zero byte; and a zero
    // pasted into the host box does not change where it goes.
    void pastedZeroNeverReachesTheWire() {
        PlainUdpSocket peer;
        empty(m_form->Edit2);
        put(m_form->Edit2, Way::Paste, QStringLiteral("127.0.") + QChar(u'\0') + "0.1");
        retype(m_form->CSpinEdit2, QString::number(peer.port()));
        empty(m_form->Edit1);
        put(m_form->Edit1, Way::Paste, kWithZero);
        QTest::mouseClick(m_form->Button2, Qt::LeftButton);
        const auto datagram = peer.receive();
        QVERIFY(datagram);
        QCOMPARE(
            toByteArray(datagram->payload),
            QByteArray("abcd") + kLabelBytes + QByteArray("192.168.1.10") + QByteArray(1, '\0'));
    }
};

UDPCHAT_QTEST_MAIN(ZeroCharacterTest)
#include "zero_character_test.moc"
