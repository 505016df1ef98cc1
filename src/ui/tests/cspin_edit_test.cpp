/*
 * Drives the remote-port box of a live TForm1 with keys, clicks, the clipboard and the
 * accessibility interface, and checks how its text turns into a number and back. A fresh form is
 * built before every test or data row, so the box starts at 7000 each time. Reading Value() is not
 * passive: text that is no number gives 0 and is rewritten to "0" on the spot. The order of the
 * checks therefore matters, and a test that cares about the raw text looks at text() before it
 * asks for Value().
 */
#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QLineEdit>
#include <QToolButton>
#include <climits>

#include "widget_test_support.h"

// The remote-port box of the real window, driven by keys and clicks.
class CSpinEditTest : public QObject {
    Q_OBJECT

  private:
    // Owns the window for one test; the pointer that box() returns into it is good only until
    // cleanup() resets it.
    std::unique_ptr<TForm1> m_form;
    TCSpinEdit* box() const { return m_form->CSpinEdit2; }
    QWidget* focused() const { return QApplication::focusWidget(); }

    // Enters the box from the message box with Tab, as a user would, which selects its text.
    void enterByTab() {
        // Tab from Edit1 lands on CSpinEdit2 because the local port box between them is disabled
        // and is passed over.
        m_form->Edit1->setFocus();
        QTest::keyClick(focused(), Qt::Key_Tab);
        QCOMPARE(focused(), box());
    }

  private slots:
    void init() { m_form = showTestForm(); }
    void cleanup() { m_form.reset(); }

    // Two outcomes are listed. Text that is a number keeps its spelling, so "$10" gives 16 and
    // still reads "$10"; text that is none gives 0 and becomes "0".
    void readingValue_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("textAfter");
        QTest::newRow("stored value") << "7000" << 7000 << "7000";
        QTest::newRow("dollar hex mark") << "$10" << 16 << "$10";
        QTest::newRow("leading space") << " 70" << 70 << " 70";
        QTest::newRow("trailing space is not a number") << "70 " << 0 << "0";
        QTest::newRow("empty") << "" << 0 << "0";
        QTest::newRow("minus alone") << "-" << 0 << "0";
        QTest::newRow("plus alone") << "+" << 0 << "0";
        QTest::newRow("decimal separator") << "1.5" << 0 << "0";
        QTest::newRow("too many digits for 32 bits") << "99999999999" << 0 << "0";
        // One more than INT_MAX. Decimal text has to fit a signed 32-bit number, while hex text
        // may use all 32 bits and is taken as a bit pattern, which is why $FFFFFFFF is accepted
        // below and gives -1.
        QTest::newRow("just past the top") << "2147483648" << 0 << "0";
        QTest::newRow("0x mark") << "0x7F" << 127 << "0x7F";
        QTest::newRow("x mark") << "xFF" << 255 << "xFF";
        QTest::newRow("hex FFFFFFFF wraps to -1") << "$FFFFFFFF" << -1 << "$FFFFFFFF";
        QTest::newRow("hex mark alone") << "$" << 0 << "0";
        QTest::newRow("sign before a hex mark") << "-$10" << 0 << "0";
        // The sign counts while the range is judged: the same digits without the minus are refused
        // above.
        QTest::newRow("lowest 32-bit number") << "-2147483648" << INT_MIN << "-2147483648";
        QTest::newRow("plus sign") << "+65535" << 65535 << "+65535";
        // U+0663 is a digit in Unicode's eyes, so a Unicode-aware digit test would let it through;
        // only a parser that keeps to ASCII digits gives 0 here.
        QTest::newRow("digits of another script") << QString::fromUtf8("\u0663") << 0 << "0";
    }
    void readingValue() {
        QFETCH(QString, text);
        QFETCH(int, value);
        QFETCH(QString, textAfter);
        box()->setText(text);
        // Value() has to come before the check of the text, since it is this read that rewrites
        // text which is no number.
        QCOMPARE(box()->Value(), value);
        QCOMPARE(box()->text(), textAfter);
    }

    // A step starts from the number the text stands for and writes the result in decimal: "$10" is
    // 16, so Up gives "17", and "abc" counts as 0, so Up gives "1".
    void stepping_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("textAfter");
        QTest::newRow("Up from 7000") << "7000" << int(Qt::Key_Up) << "7001";
        QTest::newRow("Down from 7000") << "7000" << int(Qt::Key_Down) << "6999";
        QTest::newRow("Up past 65535: no limit") << "65535" << int(Qt::Key_Up) << "65536";
        QTest::newRow("Down from 0: no limit") << "0" << int(Qt::Key_Down) << "-1";
        QTest::newRow("Up from a hex text") << "$10" << int(Qt::Key_Up) << "17";
        QTest::newRow("Up from a text that is no number") << "abc" << int(Qt::Key_Up) << "1";
        // INT_MAX plus one goes round to INT_MIN, so stepping must neither stop at the top nor
        // overflow in signed arithmetic.
        QTest::newRow("Up at the top wraps") << "2147483647" << int(Qt::Key_Up) << "-2147483648";
    }
    void stepping() {
        QFETCH(QString, text);
        QFETCH(int, key);
        QFETCH(QString, textAfter);
        box()->setText(text);
        box()->setFocus();
        QTest::keyClick(focused(), Qt::Key(key));
        QCOMPARE(box()->text(), textAfter);
    }

    void arrowClickStepsOnce_data() {
        QTest::addColumn<bool>("up");
        QTest::addColumn<QString>("textAfter");
        QTest::newRow("up arrow") << true << "7001";
        QTest::newRow("down arrow") << false << "6999";
    }
    void arrowClickStepsOnce() {
        QFETCH(bool, up);
        QFETCH(QString, textAfter);
        // Press and release come with no wait between them, so the press steps once from 7000 and
        // the repeat has no time to start.
        QTest::mouseClick(up ? box()->upButton() : box()->downButton(), Qt::LeftButton);
        QCOMPARE(box()->text(), textAfter);
    }

    void holdingAnArrowRepeats() {
        QToolButton* arrow = box()->upButton();
        QTest::mousePress(arrow, Qt::LeftButton);
        // One step may come from the press itself, so reaching 7003 from 7000 needs at least two
        // more from repeating. The bound is "at least" because several steps may pass between two
        // looks.
        QTRY_VERIFY_WITH_TIMEOUT(box()->Value() >= 7003, kPatienceMs);
        QTest::mouseRelease(arrow, Qt::LeftButton);
        const int released = box()->Value();
        // The wait keeps the event loop running, so a repeat that outlived the release would raise
        // the value here.
        QTest::qWait(200);
        QCOMPARE(box()->Value(), released);
    }

    void leavingTheBox_data() {
        QTest::addColumn<QString>("typed");  // replaces the selected text; "" clears it
        QTest::addColumn<QString>("textAfter");
        QTest::newRow("cleared becomes 0") << ""
                                           << "0";
        QTest::newRow("minus alone becomes 0") << "-"
                                               << "0";
        QTest::newRow("trailing space becomes 0") << "70 "
                                                  << "0";
        QTest::newRow("leading space stays") << " 70"
                                             << " 70";
        // Leaving the box replaces only text that is no number; "+12" is one, so it is not tidied
        // to "12".
        QTest::newRow("a number stays as typed") << "+12"
                                                 << "+12";
    }
    void leavingTheBox() {
        QFETCH(QString, typed);
        QFETCH(QString, textAfter);
        enterByTab();
        // The rows rely on this selection: without it the typed text would be added to 7000
        // instead of replacing it.
        QCOMPARE(box()->selectedText(), QStringLiteral("7000"));
        // An empty string would send no key at all, so clearing takes a Backspace, which deletes
        // the selected text.
        if (typed.isEmpty())
            QTest::keyClick(focused(), Qt::Key_Backspace);
        else
            QTest::keyClicks(focused(), typed);
        QTest::keyClick(focused(), Qt::Key_Tab);
        QCOMPARE(focused(), m_form->Edit2);
        QCOMPARE(box()->text(), textAfter);
    }

    void refusesCharactersNoNumberHolds() {
        enterByTab();
        // End drops the selection, so a character that got through would show up after 7000.
        QTest::keyClick(focused(), Qt::Key_End);
        QTest::keyClicks(focused(), "g;z#");
        QCOMPARE(box()->text(), QStringLiteral("7000"));
        // The filter looks at single characters, not at the whole text: x is let in because it can
        // mark a hex number, even though "7000x" is none.
        QTest::keyClicks(focused(), "x");
        QCOMPARE(box()->text(), QStringLiteral("7000x"));
    }

    // What a screen reader finds: a spin button whose value is the number in the box, over the
    // whole 32-bit range (there are no limits), stepping by one.
    void screenReadersFindASpinButtonWithAValue() {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(box());
        QVERIFY(face && face->isValid());
        QCOMPARE(face->role(), QAccessible::SpinBox);
        QAccessibleValueInterface* value = face->valueInterface();
        QVERIFY(value);
        QCOMPARE(value->currentValue().toInt(), 7000);
        QCOMPARE(value->minimumValue().toInt(), INT_MIN);
        QCOMPARE(value->maximumValue().toInt(), INT_MAX);
        QCOMPARE(value->minimumStepSize().toInt(), 1);
        // The interface fetched earlier is kept, so this also shows that it reads the box anew at
        // each call.
        box()->setText(QStringLiteral("$10"));
        QCOMPARE(value->currentValue().toInt(), 16);
        // Asking is not reading Value: a half-typed text stays as it is.
        box()->setText(QStringLiteral("-"));
        QCOMPARE(value->currentValue().toInt(), 0);
        QCOMPARE(box()->text(), QStringLiteral("-"));
        // Set by a screen reader: written as the box writes any value.
        value->setCurrentValue(65536);
        // Checked before Value() is read, so the text seen is what the interface wrote and not the
        // outcome of that read.
        QCOMPARE(box()->text(), QStringLiteral("65536"));
        QCOMPARE(box()->Value(), 65536);
    }

    // The box looks as it did as a text box with two arrows laid over its right end: a text
    // box of the same size, text margins and text, with two arrow buttons at the same places.
    void drawnLikeATextBoxWithTwoArrows_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("remote port box") << "CSpinEdit2";
        QTest::newRow("disabled local port box") << "CSpinEdit1";
    }
    void drawnLikeATextBoxWithTwoArrows() {
        QFETCH(QString, name);
        auto* spin = m_form->findChild<TCSpinEdit*>(name);
        QVERIFY(spin);
        QLineEdit reference(spin->parentWidget());
        // The same parent gives the reference the same inherited font and palette, and the shift
        // of 200 pixels keeps it from covering the box it is compared with.
        reference.setGeometry(spin->geometry().translated(0, 200));
        reference.setText(spin->text());
        reference.setTextMargins(spin->editor()->textMargins());
        reference.setEnabled(spin->isEnabled());
        for (QToolButton* arrow : {spin->upButton(), spin->downButton()}) {
            // Owned by the reference box, so it goes with it at the end of the test, and it is
            // drawn as part of the reference's grab.
            auto* copy = new QToolButton(&reference);
            copy->setArrowType(arrow->arrowType());
            copy->setGeometry(arrow->geometry());
            copy->setFocusPolicy(Qt::NoFocus);
        }
        reference.show();
        QCoreApplication::processEvents();
        const QImage drawn = spin->grab().toImage();
        const QImage expected = reference.grab().toImage();
        // The variable's value is put straight in front of the file name, so "/tmp/a-" gives
        // "/tmp/a-CSpinEdit2-drawn.png". Saving comes before the comparisons because a failed one
        // leaves the test at once.
        if (qEnvironmentVariableIsSet("UDPCHAT_SAVE_GRABS")) {
            drawn.save(qEnvironmentVariable("UDPCHAT_SAVE_GRABS") + name + "-drawn.png");
            expected.save(qEnvironmentVariable("UDPCHAT_SAVE_GRABS") + name + "-expected.png");
        }
        QCOMPARE(drawn.size(), expected.size());
        QCOMPARE(drawn, expected);
    }

    void pasteIsNotChecked() {
        QApplication::clipboard()->setText(QStringLiteral("12 ab"));
        enterByTab();
        QTest::keyClick(focused(), Qt::Key_V, Qt::ControlModifier);
        // Pasted text goes in whole although it is no number; the change to "0" comes only with
        // the read of Value() that follows.
        QCOMPARE(box()->text(), QStringLiteral("12 ab"));
        QCOMPARE(box()->Value(), 0);
        QCOMPARE(box()->text(), QStringLiteral("0"));
    }
};

UDPCHAT_QTEST_MAIN(CSpinEditTest)
#include "cspin_edit_test.moc"
