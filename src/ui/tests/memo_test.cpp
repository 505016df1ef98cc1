/*
 * Drives a TMemo with simulated keys, wheel and menu events mixed with appendLine() calls, then
 * compares the stored lines or grabbed pictures of the box with what is expected. init() builds a
 * new box holding "Memo1" before a test or data row and cleanup() destroys it, so contents never
 * carry over, though the two line counters outlive a box. Scripts run through play(), which passes
 * characters it has no meaning for to type(). Picture tests drop the focus first, and those
 * comparing a view at rest also call settle(), since lines still waiting would spoil the
 * comparison.
 */
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QScrollBar>

#include "widget_test_support.h"

// The log box on its own, in a window of its own: what a user and the receive handler see.
class MemoTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<TMemo> m_memo;

    // A user's keys: "|" is Enter, "^" goes to the very end (Ctrl+End), the rest is typed.
    void type(const QString& keys) {
        // Keys go in one at a time and in order: "^|ab" moves to the end, breaks the line and
        // types "ab" on the new one. The two command characters themselves cannot be typed as
        // text.
        for (QChar c : keys) {
            if (c == QLatin1Char('|'))
                QTest::keyClick(m_memo.get(), Qt::Key_Return);
            else if (c == QLatin1Char('^'))
                QTest::keyClick(m_memo.get(), Qt::Key_End, Qt::ControlModifier);
            else
                QTest::keyClicks(m_memo.get(), QString(c));
        }
    }

    // Pictures of the box, to tell what it shows whatever box is underneath. Without the
    // focus no caret blinks in them.
    QImage shot() const { return m_memo->grab().toImage(); }
    void hideCaret() { m_memo->clearFocus(); }
    void settle() {
        m_memo->lineCount();  // whatever still waits goes into the view
        // Running the event loop gives pending repaints time to finish before a picture is taken.
        QTest::qWait(50);
    }
    void appendNumbered(int count) {
        // Counts on across calls and tests, so no two numbered lines have the same text. With
        // repeated texts, a view that did follow the log could look just as it did before.
        static int next = 0;
        for (int i = 0; i < count; ++i) m_memo->appendLine("line " + std::to_string(next++));
    }
    void scrollToTop() {
        const QPointF at = m_memo->viewport()->rect().center();
        // A single wheel event worth a thousand notches of 120 units, upwards because the value is
        // positive, goes far beyond the lines in the box. The wheel needs no keyboard focus, so
        // the caret stays hidden.
        QWheelEvent wheel(at, m_memo->viewport()->mapToGlobal(at), QPoint(), QPoint(0, 120 * 1000),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(m_memo->viewport(), &wheel);
    }

    // "<" is Ctrl+Z, ">" Ctrl+Shift+Z, "}" Ctrl+Y, "~" Backspace, "!" Delete, "*" Ctrl+A,
    // "#" pastes "P1\nP2", "@" appends a received line; the rest as in type().
    void play(const QString& script) {
        for (QChar c : script) {
            switch (c.unicode()) {
                case u'<':
                    QTest::keyClick(m_memo.get(), Qt::Key_Z, Qt::ControlModifier);
                    break;
                case u'>':
                    QTest::keyClick(m_memo.get(), Qt::Key_Z,
                                    Qt::ControlModifier | Qt::ShiftModifier);
                    break;
                case u'}':
                    QTest::keyClick(m_memo.get(), Qt::Key_Y, Qt::ControlModifier);
                    break;
                case u'~':
                    QTest::keyClick(m_memo.get(), Qt::Key_Backspace);
                    break;
                case u'!':
                    QTest::keyClick(m_memo.get(), Qt::Key_Delete);
                    break;
                case u'*':
                    QTest::keyClick(m_memo.get(), Qt::Key_A, Qt::ControlModifier);
                    break;
                case u'#':
                    QGuiApplication::clipboard()->setText(QStringLiteral("P1\nP2"));
                    QTest::keyClick(m_memo.get(), Qt::Key_V, Qt::ControlModifier);
                    break;
                case u'@':
                    m_memo->appendLine("log " + std::to_string(m_received++));
                    break;
                default:
                    type(QString(c));
            }
        }
    }
    // Number of the next "log" line. The test object outlives a data row, so a test that expects
    // "log 0" has to set this back to 0 before play().
    int m_received = 0;

  private slots:
    void init() {
        m_memo = std::make_unique<TMemo>();
        // 200 lines of text cannot fit into 200 pixels of height, which the scrolling tests rely
        // on.
        m_memo->resize(209, 200);
        m_memo->setLines({QStringLiteral("Memo1")});
        m_memo->show();
        m_memo->setFocus();
        // Focus and keys depend on an active window, so no test body starts before there is one.
        QVERIFY(QTest::qWaitForWindowActive(m_memo.get(), kPatienceMs));
    }
    void cleanup() { m_memo.reset(); }

    void newLinesGoAfterTheLastLine_data() {
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("after the stored line") << "" << QStringList{"Memo1", "one", "two"};
        QTest::newRow("after lines the user typed")
            << "^|typed" << QStringList{"Memo1", "typed", "one", "two"};
        // Enter leaves "Memo1" and an empty line. "one" fills that empty line and "two" gets a new
        // one, so there are three lines and no gap.
        QTest::newRow("into an empty last line left by Enter")
            << "^|" << QStringList{"Memo1", "one", "two"};
        // The caret of a new box stands at the very start, so the keys land before "Memo1".
        QTest::newRow("typing in the middle of a line does not split it")
            << "ab" << QStringList{"abMemo1", "one", "two"};
    }
    void newLinesGoAfterTheLastLine() {
        QFETCH(QString, keys);
        QFETCH(QStringList, expected);
        type(keys);
        m_memo->appendLine("one");
        m_memo->appendLine("two");
        QCOMPARE(m_memo->lines(), expected);
        QCOMPARE(m_memo->lineCount(), expected.size());
        QCOMPARE(m_memo->line(expected.size() - 1), QStringLiteral("two"));
    }

    void emptyBoxGetsTheLineAsItsFirst() {
        m_memo->setLines({});
        m_memo->appendLine("first");
        QCOMPARE(m_memo->lines(), QStringList{"first"});
        QCOMPARE(m_memo->text(), QStringLiteral("first"));
    }

    void showsWindows1251() {
        // One byte is one character: EF becomes п, B8 becomes ё and FF becomes я, while 22 is the
        // plain double quote.
        m_memo->appendLine("\xEF\xF0\xE8\xF8\xB8\xEB \xC0\xFF \x22q\x22");
        QCOMPARE(m_memo->line(1), QString::fromUtf8("пришёл Ая \"q\""));
    }

    void aLineBreakInsideALineKeepsItOneLine_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("CR LF") << QByteArray("a\r\nb");
        QTest::newRow("LF alone") << QByteArray("a\nb");
        QTest::newRow("CR alone") << QByteArray("a\rb");
    }
    void aLineBreakInsideALineKeepsItOneLine() {
        QFETCH(QByteArray, bytes);
        m_memo->appendLine(std::string_view(bytes.constData(), bytes.size()));
        m_memo->appendLine("next");
        // How the break shows is the box's; the two appended lines stay two lines.
        QCOMPARE(m_memo->lineCount(), 3);
        QVERIFY(m_memo->line(1).startsWith(QLatin1Char('a')));
        QVERIFY(m_memo->line(1).endsWith(QLatin1Char('b')));
        QCOMPARE(m_memo->line(2), QStringLiteral("next"));
    }

    void linesReachTheScreenWithoutBeingRead() {
        hideCaret();
        const QImage before = shot();
        // Nothing reads the lines after this call, because reading would itself push waiting lines
        // into the view. The picture has to change through the event loop alone.
        m_memo->appendLine("shown");
        QTRY_VERIFY_WITH_TIMEOUT(shot() != before, kPatienceMs);
    }

    void aKeyActsOnTheLinesAlreadyAppended() {
        m_memo->appendLine("waiting");
        // If the appended line were still waiting when this key is handled, the end would be that
        // of "Memo1" and the "!" would land there.
        QTest::keyClick(m_memo.get(), Qt::Key_End, Qt::ControlModifier);
        QTest::keyClicks(m_memo.get(), "!");
        QCOMPARE(m_memo->lines(), (QStringList{"Memo1", "waiting!"}));
    }

    void userCaretStaysWhereTheUserLeftIt() {
        type("^");
        m_memo->appendLine("log");
        // Reading the count brings "log" into the view before the next key. The caret was at the
        // end of the text and must now stay behind "Memo1", not move along to the new end.
        QCOMPARE(m_memo->lineCount(), 2);
        type("x");
        QCOMPARE(m_memo->lines(), (QStringList{"Memo1x", "log"}));
    }

    void undoTakesBackOnlyTheUsersEdits_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("typing is one step") << "^ typed<" << QStringList{"Memo1"};
        QTest::newRow("redo with Ctrl+Shift+Z") << "^ typed<>" << QStringList{"Memo1 typed"};
        QTest::newRow("redo with Ctrl+Y") << "^ ab<}" << QStringList{"Memo1 ab"};
        QTest::newRow("Enter ends a step") << "^|first|second<" << QStringList{"Memo1", "first"};
        QTest::newRow("paste is one step") << "^ x#<" << QStringList{"Memo1 x"};
        QTest::newRow("paste redone") << "^#<>" << QStringList{"Memo1P1", "P2"};
        // The second typing goes on at the caret, giving "Memo1 a b" above "log 0". The line
        // received in between splits the typing into two steps, so one undo takes back " b" alone.
        QTest::newRow("a datagram between two edits")
            << "^ a@ b<" << QStringList{"Memo1 a", "log 0"};
        QTest::newRow("both edits around a datagram")
            << "^ a@ b<<" << QStringList{"Memo1", "log 0"};
        // One undo removes "typed" but not the line break before it, so an empty line stays above
        // the received ones. The next row's second undo removes that break as well.
        QTest::newRow("typed before datagrams arrived")
            << "^|typed@@<" << QStringList{"Memo1", "", "log 0", "log 1"};
        QTest::newRow("typed before datagrams arrived, line break too")
            << "^|typed@@<<" << QStringList{"Memo1", "log 0", "log 1"};
        // The received line sits where the user's Enter put it, yet taking the Enter back must not
        // join it to "Memo1" or remove it.
        QTest::newRow("a datagram fills the line Enter left")
            << "^|@<<<" << QStringList{"Memo1", "log 0"};
        QTest::newRow("a run of Backspace is one step") << "^~~~<" << QStringList{"Memo1"};
        // The deletion is the user's edit even where it removes a received line, so undo brings
        // "log 0" back too.
        QTest::newRow("Delete of everything is undone") << "@*!<" << QStringList{"Memo1", "log 0"};
        QTest::newRow("a new edit drops what could be redone") << "^ a<b>" << QStringList{"Memo1b"};
        QTest::newRow("undo past the first edit does nothing more")
            << "x<<<<" << QStringList{"Memo1"};
    }
    void undoTakesBackOnlyTheUsersEdits() {
        QFETCH(QString, script);
        QFETCH(QStringList, expected);
        m_received = 0;
        play(script);
        QCOMPARE(m_memo->lines(), expected);
        // Whatever the undo did, new lines still go after the last line.
        m_memo->appendLine("last");
        QCOMPARE(m_memo->lines().last(), QStringLiteral("last"));
    }

    void contextMenuOffersUndoAndRedo() {
        type("^ x");
        QStringList seen;
        // Armed before the event is sent, because the menu holds up sendEvent() until it closes.
        // The timer fires inside the menu's own event loop, and "seen" is filled by the time it is
        // compared.
        QTimer::singleShot(0, this, [&seen] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            QVERIFY(menu);
            // The entries are noted before Undo is triggered, as the undo changes what can be
            // undone and redone.
            for (QAction* action : menu->actions())
                if (!action->isSeparator())
                    seen << action->text() + (action->isEnabled() ? "" : " (off)");
            for (QAction* action : menu->actions())
                if (action->text() == QStringLiteral("&Undo")) action->trigger();
            // Triggering an action from code does not close the menu, and the test would wait on
            // inside it.
            menu->close();
        });
        const QPoint at = m_memo->viewport()->rect().center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, m_memo->viewport()->mapToGlobal(at));
        QApplication::sendEvent(m_memo->viewport(), &event);
        QCOMPARE(seen.mid(0, 2), (QStringList{"&Undo", "&Redo (off)"}));
        QCOMPARE(m_memo->lines(), QStringList{"Memo1"});
    }

    void viewFollowsTheNewestLineUnlessScrolledAway() {
        hideCaret();
        appendNumbered(200);
        QCOMPARE(m_memo->lineCount(), 201);
        settle();
        const QImage atEnd = shot();
        appendNumbered(5);
        QTRY_VERIFY_WITH_TIMEOUT(shot() != atEnd, kPatienceMs);  // the new lines came into view

        scrollToTop();
        settle();
        const QImage atTop = shot();
        // Makes sure the wheel really moved the view. Otherwise the last comparison would say
        // nothing about a user who had scrolled away.
        QVERIFY(atTop != atEnd);
        appendNumbered(50);
        // The stored line and 200 + 5 + 50 appended ones make 256.
        QCOMPARE(m_memo->lineCount(), 256);
        settle();
        QCOMPARE(shot(), atTop);  // the user's place in the log is kept
    }

    void longLinesWrapAndNoScrollBarShows() {
        // The run of 2000 letters has no space to break at and is far wider than the box, so it
        // must wrap inside the word. Wrapped rows do not count as lines, hence 2.
        m_memo->appendLine(std::string(2000, 'w') + " " + std::string(50, 'v'));
        QCOMPARE(m_memo->lineCount(), 2);
        for (auto* bar : m_memo->findChildren<QScrollBar*>()) QVERIFY(!bar->isVisible());
    }

    void keysScrollTheViewWithoutScrollBars() {
        appendNumbered(200);
        QTest::keyClick(m_memo.get(), Qt::Key_End, Qt::ControlModifier);
        hideCaret();
        settle();
        const QImage atEnd = shot();
        // The focus was given up for the picture and is taken back for the key, then dropped again
        // before the next picture.
        m_memo->setFocus();
        QTest::keyClick(m_memo.get(), Qt::Key_Home, Qt::ControlModifier);
        hideCaret();
        settle();
        QVERIFY(shot() != atEnd);
        QCOMPARE(m_memo->lineCount(), 201);
    }
};

UDPCHAT_QTEST_MAIN(MemoTest)
#include "memo_test.moc"
