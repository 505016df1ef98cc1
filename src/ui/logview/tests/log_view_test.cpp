/*
 * Drives a LogView with made-up key, mouse, wheel, drag-and-drop and input-method events mixed
 * with received lines, and checks its text, caret, selection, clipboard, scrolling, memory use and
 * painting. Before a test runs, a fresh window is built with the log, holding one line "Memo1",
 * next to a plain edit box; afterwards the window is destroyed. Most tests feed short scripts
 * through play(), or through playWithArrivals() when datagrams have to land between keystrokes,
 * and then compare the resulting lines and caret. The table-driven ones take their rows from the
 * slot of the same name ending in _data. The clipboard belongs to the application, so it is the
 * one piece of state that carries over from test to test.
 */
#include "log_view.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QTimer>
#include <QtTest>
#include <cmath>
#include <string>

#include "log_lines.h"

using Position = LogView::Position;
// Lets a Position travel inside a QVariant, which is how addColumn<Position>() and QFETCH pass it
// from a data slot to its test.
Q_DECLARE_METATYPE(Position)

namespace {

// Keys in braces are key sequences ("{Shift+Left}"); everything else is typed as it is.
void play(QWidget* widget, const QString& script) {
    // Walks the script once, and a braced key moves the index to its closing brace. In "{Ctrl+A}z"
    // the brace closes at index 7, so the next round starts at 8 and types the z.
    for (qsizetype i = 0; i < script.size(); ++i) {
        if (script[i] == u'{') {
            // An opening brace needs a closing one: with none, close is -1 and the walk would
            // begin again at the first character. For the same reason a script cannot type a
            // literal opening brace.
            const qsizetype close = script.indexOf(u'}', i);
            const QKeySequence keys = QKeySequence::fromString(script.mid(i + 1, close - i - 1));
            // The event carries a key code and modifiers but no text, so the view has to act on
            // the key itself. Just the first chord of the sequence is sent; a sequence of several
            // chords needs several pairs of braces.
            QTest::sendKeyEvent(QTest::Click, widget, keys[0].key(), QString(),
                                keys[0].keyboardModifiers());
            i = close;
        } else if (script[i].unicode() < 0x80) {
            QTest::keyClick(widget, script[i].toLatin1());
        } else {
            // What a keyboard with another layout sends: its own key code and the character.
            const auto key = static_cast<Qt::Key>(script[i].toUpper().unicode());
            QTest::sendKeyEvent(QTest::Click, widget, key, QString(script[i]), Qt::NoModifier);
        }
    }
}

// The length given here, 6, has to agree with the payload of the next constant: five letters and a
// closing zero byte. The two strings further down are these lines decoded, and the zero does not
// show in them.
const std::string kSender = senderLine("192.0.2.10", 7000, 6);
const std::string kText = textLine(std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o', 0});
const QString kSenderText = QStringLiteral("пришёл пакет от 192.0.2.10:7000 длиной в 6 байт");
const QString kTextText = QStringLiteral(" сообщение в текстовой форме выглядит как \"hello\"");

// Counts the events of one type an object gets while it lives.
class EventCounter : public QObject {
  public:
    // Both pointers are borrowed. The object must still exist when the counter is destroyed,
    // because the destructor takes the filter off it, and the int must live as long as events can
    // arrive; that is why tests declare the int before the counter.
    EventCounter(QObject* object, QEvent::Type type, int* count)
        : m_object(object), m_type(type), m_count(count) {
        object->installEventFilter(this);
    }
    ~EventCounter() override { m_object->removeEventFilter(this); }
    // Returning false passes the event on, so the watched object behaves as if nobody were
    // counting. The count goes up before the object handles the event.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == m_type) ++*m_count;
        return false;
    }

  private:
    QObject* m_object;
    QEvent::Type m_type;
    int* m_count;
};

// A script of keys and arrivals: "<P>" is a datagram arriving (its sender line and its text
// line), anything else is keys as play() takes them.
void playWithArrivals(LogView* view, const QString& script) {
    // For "{Ctrl+End}<P>b" the marker is found at 10, the first ten characters are played, the two
    // lines are appended, and start becomes 13, where the b is. Two markers in a row give an empty
    // piece between them, which plays nothing.
    qsizetype start = 0;
    for (;;) {
        const qsizetype arrival = script.indexOf(QStringLiteral("<P>"), start);
        // A length of -1 makes mid() take the rest of the script. Playing comes before the return
        // so that keys after the last marker are still sent.
        play(view, script.mid(start, arrival < 0 ? -1 : arrival - start));
        if (arrival < 0) return;
        view->appendLine(kSender);
        view->appendLine(kText);
        start = arrival + 3;
    }
}

}  // namespace

// Qt Test runs the private slots as tests, with init() before and cleanup() after every test and
// every row of a table. Lines, undo steps and a lowered memory budget therefore never leak from
// one row into the next.
class LogViewTest : public QObject {
    Q_OBJECT

  private slots:
    void init() {
        m_window = std::make_unique<QWidget>();
        auto* layout = new QHBoxLayout(m_window.get());
        m_view = new LogView;
        m_edit = new QLineEdit;
        // Adding the widgets to the layout makes them children of the window, which then owns and
        // deletes them. The order matters too: Tab goes from the log to the edit box because the
        // log was added first.
        layout->addWidget(m_view);
        layout->addWidget(m_edit);
        // The width decides where lines wrap and the height how many rows make a page, so both are
        // fixed to keep the wrapping, paging and scrolling tests independent of the layout.
        m_view->setFixedSize(209, 446);
        m_view->setLines({"Memo1"});
        m_window->show();
        m_window->activateWindow();
        // A widget has the keyboard focus only while its window is active, so the window must be
        // active before setFocus() for hasFocus() to hold in the tests. If the wait fails, the
        // check returns from here and reports a failure.
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
        m_view->setFocus();
    }
    // Destroying the window deletes the log and the edit box with it. The two raw pointers dangle
    // from here until init() sets them again.
    void cleanup() { m_window.reset(); }

    void appendedLinesFollowTheFirstLine() {
        QCOMPARE(m_view->lines(), QStringList{"Memo1"});
        m_view->appendLine(kSender);
        m_view->appendLine(kText);
        QCOMPARE(m_view->lines(), (QStringList{"Memo1", kSenderText, kTextText}));
        QCOMPARE(m_view->lineBytes(1), kSender);
        QCOMPARE(m_view->caretPosition(), (Position{0, 0}));  // appends leave the caret alone
    }

    void appendGoesAfterWhatTheUserTyped() {
        // The last line holds text here, so the appended line goes below it. An empty last line
        // with the caret waiting on it is treated differently, see editsMeetReceivedLines_data().
        play(m_view, "{Ctrl+End}{Return}typed{Ctrl+Home}x");
        m_view->appendLine("after");
        QCOMPARE(m_view->lines(), (QStringList{"xMemo1", "typed", "after"}));
    }

    void emptiedLogTakesTheAppendedLineAsItsFirst() {
        // A log with everything deleted still has one empty line. The next append fills that line
        // instead of leaving a blank row above the received text.
        play(m_view, "{Ctrl+A}{Delete}");
        QCOMPARE(m_view->lines(), QStringList{""});
        m_view->appendLine("first");
        QCOMPARE(m_view->lines(), QStringList{"first"});
    }

    void lineBreakBytesStayInsideTheirLine() {
        // One append makes one line whatever bytes it holds, so the count is 2 and the CR and LF
        // are stored as they came. The last byte, E9, is й in Windows-1251.
        m_view->appendLine("a\r\nb\"\xE9");
        QCOMPARE(m_view->lineCount(), 2);
        QCOMPARE(m_view->lineBytes(1), std::string_view("a\r\nb\"\xE9"));
        QCOMPARE(m_view->line(1), QStringLiteral("a\r\nb\"й"));
        play(m_view, "{Ctrl+Home}{Down}");
        QCOMPARE(m_view->caretPosition().line, 1);  // one row on screen, not three
    }

    // Positions are line and column, both counted from zero, and a column lies between characters:
    // {0, 3} in "abc" is the end of the line.
    void editing_data() {
        QTest::addColumn<QStringList>("initial");
        QTest::addColumn<Position>("caret");
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<Position>("caretAfter");

        const QStringList two{"abc", "def"};
        QTest::newRow("Enter splits the line")
            << QStringList{"Memo1"} << Position{0, 2} << "{Return}" << QStringList{"Me", "mo1"}
            << Position{1, 0};
        QTest::newRow("Enter at the end adds an empty line")
            << two << Position{1, 3} << "{Enter}" << QStringList{"abc", "def", ""}
            << Position{2, 0};
        // The caret ends at column 3, the old length of the line above, which is the seam between
        // the joined texts. Delete from the other side, in the next row, ends at the same place.
        QTest::newRow("Backspace at a line start joins")
            << two << Position{1, 0} << "{Backspace}" << QStringList{"abcdef"} << Position{0, 3};
        QTest::newRow("Delete at a line end joins")
            << two << Position{0, 3} << "{Delete}" << QStringList{"abcdef"} << Position{0, 3};
        QTest::newRow("Backspace and Delete remove one character")
            << two << Position{0, 1} << "{Backspace}{Delete}" << QStringList{"c", "def"}
            << Position{0, 0};
        QTest::newRow("Backspace at the very start does nothing")
            << two << Position{0, 0} << "{Backspace}" << two << Position{0, 0};
        QTest::newRow("typing goes in at the caret")
            << two << Position{1, 1} << "XY" << QStringList{"abc", "dXYef"} << Position{1, 3};
        QTest::newRow("Cyrillic typed is stored as Windows-1251")
            << QStringList{""} << Position{} << "Привет" << QStringList{"Привет"} << Position{0, 6};
        // The character between a and b has no place in Windows-1251. It is replaced by one
        // question mark rather than dropped, so the caret still counts three columns.
        QTest::newRow("what the code page lacks becomes a question mark")
            << QStringList{""} << Position{} << "a日b" << QStringList{"a?b"} << Position{0, 3};
        // From {0,3} the caret goes to {1,0}, {1,1}, back to {1,0}, {0,3} and {0,2}, where the Z
        // goes in. Crossing a line end costs one step in either direction.
        QTest::newRow("arrows cross line ends")
            << two << Position{0, 3} << "{Right}{Right}{Left}{Left}{Left}Z"
            << QStringList{"abZc", "def"} << Position{0, 3};
        // The middle line has one character, so the caret cannot stand at column 4 there, yet the
        // place is remembered and used again on the third line. The outer lines are equal, so the
        // result is the same whether a column or a horizontal position is kept.
        QTest::newRow("Up and Down keep the column")
            << QStringList{"abcdef", "x", "abcdef"} << Position{0, 4} << "{Down}{Down}Z"
            << QStringList{"abcdef", "x", "abcdZef"} << Position{2, 5};
        QTest::newRow("Home and End") << two << Position{0, 1} << "{End}1{Home}0"
                                      << QStringList{"0abc1", "def"} << Position{0, 1};
        QTest::newRow("Ctrl+Home and Ctrl+End")
            << two << Position{0, 1} << "{Ctrl+End}E{Ctrl+Home}H" << QStringList{"Habc", "defE"}
            << Position{0, 1};
        QTest::newRow("Shift+Left selects and typing replaces")
            << two << Position{0, 3} << "{Shift+Left}{Shift+Left}Q" << QStringList{"aQ", "def"}
            << Position{0, 2};
        // Two steps down from {0,1} stretch the selection to {2,1}. Deleting it takes "bc", the
        // whole of "def" and the g, and what is left joins into "ahi".
        QTest::newRow("a selection over lines is deleted as one")
            << QStringList{"abc", "def", "ghi"} << Position{0, 1}
            << "{Shift+Down}{Shift+Down}{Delete}" << QStringList{"ahi"} << Position{0, 1};
        // The selected "bc" goes first and leaves "a"; the split then happens at its end, which
        // gives the empty line the caret stands on.
        QTest::newRow("Enter replaces the selection")
            << two << Position{0, 1} << "{Shift+End}{Return}" << QStringList{"a", "", "def"}
            << Position{1, 0};
        // The selection runs from column 1 to 3 with the caret at 3. Left goes to the start of the
        // selection, not one step back to 2, so the Z lands right after the a.
        QTest::newRow("Left collapses a selection to its start")
            << two << Position{0, 1} << "{Shift+Right}{Shift+Right}{Left}Z"
            << QStringList{"aZbc", "def"} << Position{0, 2};
        // The stops are the starts of words: from 0 to 4 and then to 8. The bar typed there leaves
        // the caret at 9.
        QTest::newRow("Ctrl+Right goes by words")
            << QStringList{"one two three"} << Position{} << "{Ctrl+Right}{Ctrl+Right}|"
            << QStringList{"one two |three"} << Position{0, 9};
        QTest::newRow("Ctrl+Tab types nothing")
            << two << Position{0, 1} << "{Ctrl+Tab}" << two << Position{0, 1};
        QTest::newRow("Ctrl+A then typing replaces everything")
            << QStringList{"abc", "def", "ghi"} << Position{1, 1} << "{Ctrl+A}z" << QStringList{"z"}
            << Position{0, 1};
        // Cutting the a leaves "bc", End goes to column 2, and the paste there gives "bca" with
        // the caret behind it. The text makes the trip through the real clipboard.
        QTest::newRow("Ctrl+X and Ctrl+V move text")
            << two << Position{0, 0} << "{Shift+Right}{Ctrl+X}{End}{Ctrl+V}"
            << QStringList{"bca", "def"} << Position{0, 3};
    }

    void editing() {
        QFETCH(QStringList, initial);
        QFETCH(Position, caret);
        QFETCH(QString, keys);
        // The lines go in before the caret, because the caret's position has to exist in the new
        // text.
        m_view->setLines(initial);
        m_view->setCaretPosition(caret);
        play(m_view, keys);
        QTEST(m_view->lines(), "expected");
        QTEST(m_view->caretPosition(), "caretAfter");
        QVERIFY(m_view->hasFocus());
        // The view followed the caret: it is on screen where the next key would go.
        const QRect caretBox = m_view->inputMethodQuery(Qt::ImCursorRectangle).toRect();
        // Touching the viewport is enough: a caret box that sticks out a little over an edge still
        // counts as visible.
        QVERIFY(m_view->viewport()->rect().intersects(caretBox));
    }

    // The user's edits meeting received lines: typed text stays on lines of the user's, a
    // received pair never gets text glued to it, undo and redo put back what was there.
    void editsMeetReceivedLines_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QStringList>("expected");
        const QString S = kSenderText;
        const QString T = kTextText;
        // Enter leaves an empty last line with the caret on it. The received pair goes in above
        // that line, so what is typed next still has a line of its own under the pair.
        QTest::newRow("Enter at the end, a datagram, typing")
            << "{Ctrl+End}{Return}<P>hello" << QStringList{"Memo1", S, T, "hello"};
        QTest::newRow("Enter at the end, two datagrams, typing")
            << "{Ctrl+End}{Return}<P><P>hi" << QStringList{"Memo1", S, T, S, T, "hi"};
        // Undoing the Enter removes the user's empty line, although the pair has come in between,
        // and leaves the pair alone. With a redo, as in the next row, the empty line returns below
        // the pair.
        QTest::newRow("Enter at the end, a datagram, undo")
            << "{Ctrl+End}{Return}<P>{Ctrl+Z}" << QStringList{"Memo1", S, T};
        QTest::newRow("Enter at the end, a datagram, undo, redo")
            << "{Ctrl+End}{Return}<P>{Ctrl+Z}{Ctrl+Y}" << QStringList{"Memo1", S, T, ""};
        // Deleting everything leaves one empty line and the pair fills it. Undo must not overwrite
        // the pair: "Memo1" comes back as a line above it, and the redo in the next row takes just
        // that line away again.
        QTest::newRow("Select All, Delete, a datagram fills the box, undo")
            << "{Ctrl+A}{Delete}<P>{Ctrl+Z}" << QStringList{"Memo1", S, T};
        QTest::newRow("Select All, Delete, a datagram, undo, redo")
            << "{Ctrl+A}{Delete}<P>{Ctrl+Z}{Ctrl+Shift+Z}" << QStringList{S, T};
        // The caret stays at the end of "Memo1 a" while the pair arrives below, so the b continues
        // that line even though it is no longer the last.
        QTest::newRow("typing at the end goes on across a datagram")
            << "{Ctrl+End} a<P>b" << QStringList{"Memo1 ab", S, T};
        // An arrival is not an undo step. Two undos are enough to take back both pieces of typing,
        // and neither of them removes a received line.
        QTest::newRow("undo after a datagram takes back only the user's typing")
            << "{Ctrl+End} a<P>b{Ctrl+Z}{Ctrl+Z}" << QStringList{"Memo1", S, T};
        QTest::newRow("a received line edited, then undone")
            << "<P>{Ctrl+End}!{Ctrl+Z}" << QStringList{"Memo1", S, T};
        QTest::newRow("Enter at the end of a received line, a datagram, typing")
            << "<P>{Ctrl+End}{Return}<P>x" << QStringList{"Memo1", S, T, S, T, "x"};
        QTest::newRow("Backspace joins across received lines, undone")
            << "<P>{Ctrl+End}{Home}{Backspace}{Ctrl+Z}" << QStringList{"Memo1", S, T};
    }

    void editsMeetReceivedLines() {
        QFETCH(QString, script);
        playWithArrivals(m_view, script);
        QTEST(m_view->lines(), "expected");
    }

    // The trim with a lowered budget: the oldest received pairs go whole, the user's lines
    // and every undo step in lines that stay outlive it.
    void trimKeepsWhatStays_data() {
        QTest::addColumn<QString>("before");  // keys before the flood
        QTest::addColumn<QString>("after");   // keys after it
        QTest::addColumn<QString>("firstLine");
        QTest::newRow("typing in the first line, undone after") << "{Ctrl+Home}{End} mine"
                                                                << "{Ctrl+Z}"
                                                                << "Memo1";
        // Left and Right bring the caret back to where it was, but they stand between the two
        // pieces of typing, so that each is taken back by a Ctrl+Z of its own.
        QTest::newRow("two steps in the first line, both undone")
            << "{Ctrl+Home}{End} a{Left}{Right} b"
            << "{Ctrl+Z}{Ctrl+Z}"
            << "Memo1";
        // No keys follow the flood here. What counts in this row is the search for edited lines in
        // the test: the sender line with the added mark must outlive the trim.
        QTest::newRow("an edited sender line keeps its pair") << "<P>{Ctrl+Home}{Down}{End}!"
                                                              << ""
                                                              << "Memo1";
        // The M is cut and pasted at the end, giving "emo1M". The first undo takes the pasted M
        // away, the second puts the cut one back at the front.
        QTest::newRow("a drop-like move made of two edits, undone")
            << "{Ctrl+Home}{Shift+Right}{Ctrl+X}{End}{Ctrl+V}"
            << "{Ctrl+Z}{Ctrl+Z}"
            << "Memo1";
    }

    void trimKeepsWhatStays() {
        QFETCH(QString, before);
        QFETCH(QString, after);
        // The budget is 2 MiB, that is 2,097,152 bytes. The flood below carries 3000 payloads of
        // 2000 bytes, about 6,000,000 bytes, so a trim has to happen.
        m_view->setMemoryBudgetForTesting(std::size_t{2} << 20);
        playWithArrivals(m_view, before);
        const QStringList edited = m_view->lines();
        const std::vector<std::uint8_t> payload(2000, 'p');
        const std::string text = textLine(payload);
        for (int i = 0; i < 3000; ++i) {
            m_view->appendLine(senderLine("10.0.0.1", 7000, i));
            m_view->appendLine(text);
        }
        QVERIFY(m_view->droppedLines() > 0);
        // A datagram is two lines, a sender and a text. An odd count would mean that half a pair
        // had been dropped.
        QCOMPARE(m_view->droppedLines() % 2, std::size_t{0});
        QVERIFY(m_view->memoryBytes() <= std::size_t{2} << 20);
        // The first line is left out of the search below because the keys played at the end may
        // still change it, and it is checked after them. Unedited received lines are left out too,
        // since the trim may take them.
        const QStringList lines = m_view->lines();
        // What the user typed and edited is all still there, in order, ahead of the flood.
        for (const QString& line : edited.mid(1))
            if (line != kTextText && line != kSenderText)
                QVERIFY2(lines.contains(line), qPrintable(line));
        // Wherever a sender line of the flood was kept, its text must be the very next line. The
        // first ten characters, the space and the word after it, are enough to recognise a text
        // line.
        for (int i = 2; i + 1 < lines.size(); ++i)
            if (lines[i].startsWith(QStringLiteral("пришёл пакет от 10.0.0.1")))
                QVERIFY(lines[i + 1].startsWith(kTextText.left(10)));
        // The undo steps were recorded before the flood, so they have to find their text again
        // after lines have been dropped from the log.
        playWithArrivals(m_view, after);
        QTEST(m_view->line(0), "firstLine");
    }

    // What leaves the box shows control bytes as their pictures; the box keeps the bytes.
    void copiesShowControlBytesAsPictures() {
        m_view->setLines({"Memo1"});
        // The length is given because the text contains a zero byte, which would end a plain C
        // string; it counts 14 bytes. The literal is broken before the d, since a hexadecimal
        // escape would otherwise swallow it as another digit.
        m_view->appendLine(
            std::string("a\r\nb\x1b[2J\x07\x7f\tc\x00"
                        "d",
                        14));
        play(m_view, "{Ctrl+A}{Ctrl+C}");
        // The picture of a control code is U+2400 plus the code, so CR, 13, becomes U+240D; DEL
        // has U+2421. Tabs stay tabs. The LF inside the line turns into a picture while the one
        // between lines stays real, so a paste has as many lines as the log had.
        const QString expected =
            QStringLiteral("Memo1\na\u240D\u240Ab\u241B[2J\u2407\u2421\tc\u2400d");
        QCOMPARE(QGuiApplication::clipboard()->text(), expected);
        QCOMPARE(m_view->lineBytes(1), std::string_view("a\r\nb\x1b[2J\x07\x7f\tc\x00"
                                                        "d",
                                                        14));
        // A paste puts in what was copied, even when the log changed in between.
        play(m_view, "{Ctrl+End}{Shift+Home}{Delete}");
        QCOMPARE(QGuiApplication::clipboard()->text(), expected);
    }

    // Select All costs nothing until someone asks for the text, and a paste gives what was
    // selected when it was copied.
    void selectAllOffersTheTextLazily() {
        for (int i = 0; i < 1000; ++i) m_view->appendLine(kSender);
        play(m_view, "{Ctrl+A}{Ctrl+C}");
        // Formats are looked at before any text is requested, because asking which formats exist
        // must work while the text has not been built yet.
        const QMimeData* offered = QGuiApplication::clipboard()->mimeData();
        QVERIFY(offered);
        QVERIFY(offered->hasText());
        QVERIFY(offered->formats().contains("text/plain"));
        // Both changes come after the copy and before the text is first asked for. The paste must
        // still start with "Memo1", not "xMemo1", and must not contain the later line.
        play(m_view, "{Ctrl+Home}x");
        m_view->appendLine("later");
        const QString pasted = QGuiApplication::clipboard()->text();
        QVERIFY(pasted.startsWith(QStringLiteral("Memo1\n")));
        QVERIFY(!pasted.contains(QStringLiteral("later")));
        // The copy covers 1001 lines, the first one and a thousand appended, which are joined by
        // 1000 line feeds with none after the last.
        QCOMPARE(pasted.count(u'\n'), 1000);
        // Replacing the whole log must not pull the text from under the clipboard: a second read
        // gives the same as the first.
        m_view->setLines({"all new"});
        QCOMPARE(QGuiApplication::clipboard()->text(), pasted);
    }

    // The log's menu names each item's shortcut and uses the desktop's menu font.
    void contextMenuShowsShortcuts() {
        bool shown = false;
        QFont font;
        QStringList shortcuts;
        // The menu runs a loop of its own; a timer looks at it from inside that loop.
        QTimer look;
        look.setSingleShot(true);
        connect(&look, &QTimer::timeout, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu) return;
            shown = true;
            // Font and shortcuts are copied out while the menu is open, since it may no longer
            // exist once sendEvent() has returned.
            font = menu->font();
            for (QAction* action : menu->actions())
                if (!action->isSeparator()) shortcuts << action->shortcut().toString();
            // Closing the menu ends its loop. Without this sendEvent() below would not return and
            // the test would hang.
            menu->close();
        });
        // The timer has to be running before the event is sent, because sendEvent() blocks for as
        // long as the menu is open.
        look.start(0);
        QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(5, 5),
                                m_view->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(m_view, &event);
        QVERIFY(shown);
        QCOMPARE(font, QApplication::font("QMenu"));
        QVERIFY(shortcuts.contains(QKeySequence(QKeySequence::Undo).toString()));
        QVERIFY(shortcuts.contains(QKeySequence(QKeySequence::SelectAll).toString()));
        // Separators were skipped while collecting, so an empty string here would be a real menu
        // item that names no shortcut.
        QVERIFY(std::all_of(shortcuts.begin(), shortcuts.end(),
                            [](const QString& s) { return !s.isEmpty(); }));
    }

    // A drop is an undo step of its own: the user's steps before it stay theirs.
    void aDropKeepsTheStepsBeforeIt() {
        m_view->setLines({"abcdef", "ghijkl"});
        play(m_view, "{Ctrl+End}!");
        const int rowHeight = QFontMetrics(m_view->font()).lineSpacing();
        QMimeData mime;
        mime.setText(QStringLiteral("XY"));
        // Two pixels from the left and in the middle of the first row: the nearest place between
        // characters is column 0, so the text goes in before "abcdef".
        const QPointF at(2, rowHeight / 2.0 + 1);
        QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, {});
        QApplication::sendEvent(m_view->viewport(), &enter);
        QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, {});
        QApplication::sendEvent(m_view->viewport(), &drop);
        QCOMPARE(m_view->lines(), (QStringList{"XYabcdef", "ghijkl!"}));
        // This undo takes back the drop and must leave the typed mark. The next one takes back the
        // mark, which shows that the two were not merged into one step.
        play(m_view, "{Ctrl+Z}");
        QCOMPARE(m_view->lines(), (QStringList{"abcdef", "ghijkl!"}));
        play(m_view, "{Ctrl+Z}");
        QCOMPARE(m_view->lines(), (QStringList{"abcdef", "ghijkl"}));
    }

    // A long line is laid out in pieces, and again only in part after an edit: it still
    // wraps exactly as the same text laid out afresh, row for row.
    void anEditedLongLineWrapsAsAFreshOne_data() {
        QTest::addColumn<QString>("keys");
        QTest::newRow("typing near the start") << "{Ctrl+Home}{Down}{Right}{Right}x yz";
        QTest::newRow("Backspace near the start") << "{Ctrl+Home}{Down}{Right}{Right}{Backspace}";
        // Going up by pages from the end puts the caret inside the long line, far from both of its
        // ends, whatever the exact number of rows on a page.
        QTest::newRow("typing in the middle") << "{Ctrl+End}{PgUp}{PgUp}{PgUp}{PgUp}abc d";
        QTest::newRow("typing at the end") << "{Ctrl+End}{Left} more words";
        QTest::newRow("a word joined in the middle") << "{Ctrl+End}{PgUp}{PgUp}{End}{Delete}";
    }

    void anEditedLongLineWrapsAsAFreshOne() {
        QFETCH(QString, keys);
        QString words;
        // Gives words of one to three digits, "0 919 838 757 " and so on, the same on every run.
        // Their widths vary, so a row that breaks in a wrong place shows up as a different start
        // column.
        for (int i = 0; words.size() < 30000; ++i) words += QString::number(i * 7919 % 1000) + u' ';
        m_view->setLines({"Memo1", words, "end"});
        play(m_view, "{Ctrl+End}{Ctrl+Home}");  // lays the long line out, as it shows
        // Painting makes sure the long line has a layout before the keys arrive. Otherwise the
        // edit would meet a line not laid out yet and the partial renewal would go untested.
        m_view->grab();
        play(m_view, keys);
        m_view->grab();
        const QString edited = m_view->line(1);
        LogView fresh;
        fresh.setFixedSize(m_view->size());
        fresh.show();
        QVERIFY(QTest::qWaitForWindowExposed(&fresh));
        // Rows can only be compared at equal widths, and a scroll bar in just one of the views
        // would change where its lines break.
        QCOMPARE(fresh.viewport()->width(), m_view->viewport()->width());
        fresh.setLines({"Memo1", edited, "end"});
        // Walk both row by row: every row starts at the same column.
        const auto rowStarts = [](LogView* view) {
            QList<int> starts;
            view->setCaretPosition({1, 0});
            for (int guard = 0; view->caretPosition().line == 1 && guard < 5000; ++guard) {
                QTest::keyClick(view, Qt::Key_Home);
                starts << view->caretPosition().column;
                QTest::keyClick(view, Qt::Key_Down);
            }
            return starts;
        };
        const QList<int> mine = rowStarts(m_view);
        const QList<int> theirs = rowStarts(&fresh);
        // Shows that the line really wrapped into many rows, so the comparison below cannot pass
        // on two short lists.
        QVERIFY(mine.size() > 100);
        QCOMPARE(mine, theirs);
    }

    void typedCyrillicBytes() {
        m_view->setLines({""});
        play(m_view, "Ёж");
        // Windows-1251 keeps one byte per letter, A8 for Ё and E6 for ж. The same text in UTF-8
        // would take four bytes.
        QCOMPARE(m_view->lineBytes(0), std::string_view("\xA8\xE6"));
    }

    void tabMovesTheFocusOnAndBack() {
        QVERIFY(m_view->hasFocus());
        QTest::keyClick(m_view, Qt::Key_Tab);
        QVERIFY(m_edit->hasFocus());
        QTest::keyClick(m_edit, Qt::Key_Tab, Qt::ShiftModifier);
        QVERIFY(m_view->hasFocus());
        // Tab moved the focus and must not have typed anything on the way.
        QCOMPARE(m_view->lines(), QStringList{"Memo1"});
    }

    void copyGivesTheDecodedTextAsUtf8() {
        m_view->appendLine(kSender);
        m_view->appendLine(kText);
        play(m_view, "{Ctrl+A}{Ctrl+C}");
        const QString expected = "Memo1\n" + kSenderText + "\n" + kTextText;
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        QVERIFY(data);
        // The clipboard gets UTF-8, although the log itself keeps Windows-1251 bytes.
        QCOMPARE(data->data("text/plain"), expected.toUtf8());
        QCOMPARE(m_view->text(), expected);
    }

    void paste_data() {
        QTest::addColumn<QString>("clipboard");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<Position>("caretAfter");
        // Pasting at column 2 splits "Memo1" into "Me" and "mo1": the first pasted line is glued
        // to the head, the last to the tail, and the caret stands between the pasted text and the
        // tail. CR LF, in the next row, counts as one break and leaves no CR behind.
        QTest::newRow("LF") << "one\ntwo" << QStringList{"Meone", "twomo1"} << Position{1, 3};
        QTest::newRow("CR LF") << "one\r\ntwo" << QStringList{"Meone", "twomo1"} << Position{1, 3};
        // The text ends in a line break, so nothing is glued to the tail: "mo1" becomes a line of
        // its own with the caret at its start.
        QTest::newRow("three lines, Cyrillic")
            << "ё\nжук\n"
            << QStringList{"Meё", "жук", "mo1"} << Position{2, 0};
        QTest::newRow("one line") << "xyz" << QStringList{"Mexyzmo1"} << Position{0, 5};
    }

    void paste() {
        QFETCH(QString, clipboard);
        QGuiApplication::clipboard()->setText(clipboard);
        m_view->setCaretPosition({0, 2});
        QTest::keyClick(m_view, Qt::Key_V, Qt::ControlModifier);
        QTEST(m_view->lines(), "expected");
        QTEST(m_view->caretPosition(), "caretAfter");
    }

    void longLinesWrapAtTheWidth() {
        QString words;
        for (int i = 0; i < 60; ++i) words += QStringLiteral("word%1 ").arg(i);
        m_view->setLines({words, "next"});
        // Down walks the wrapped rows of the first line before it reaches the second.
        const auto rowsOfFirstLine = [this] {
            // Counts the row it starts on and one more for every Down that stays in the line. Each
            // step has to move the caret further along the text; a caret that stands still or goes
            // back gives -1, which fails the checks on the result.
            m_view->setCaretPosition({0, 0});
            int rows = 1;
            for (int column = 0; rows < 1000; ++rows) {
                QTest::keyClick(m_view, Qt::Key_Down);
                if (m_view->caretPosition().line != 0) return rows;
                if (m_view->caretPosition().column <= column) return -1;
                column = m_view->caretPosition().column;
            }
            return -1;
        };
        const int narrow = rowsOfFirstLine();
        QVERIFY(narrow > 5);
        m_view->setFixedWidth(418);
        // Lets the resize reach the view before the rows are counted again at twice the width.
        QApplication::processEvents();
        const int wide = rowsOfFirstLine();
        // The line still has to wrap at the new width. This also rules out the -1 of a failed
        // walk, which would pass the comparison below.
        QVERIFY(wide > 1);
        QVERIFY(wide < narrow);
    }

    void mouseClickPlacesTheCaretAndDragSelects() {
        m_view->setLines({"abcdef", "ghijkl"});
        QWidget* viewport = m_view->viewport();
        const int rowHeight = QFontMetrics(m_view->font()).lineSpacing();
        // A row and a half down, plus a pixel, is the middle of the second row; two pixels in is
        // nearest to column 0.
        const QPoint secondLine(2, rowHeight + rowHeight / 2 + 1);
        QTest::mouseClick(viewport, Qt::LeftButton, {}, secondLine);
        QCOMPARE(m_view->caretPosition(), (Position{1, 0}));
        // The drag ends far to the right of the text, so the selection runs to the end of the row.
        // It takes no line break with it, because the pointer stays on the first row.
        QTest::mousePress(viewport, Qt::LeftButton, {}, QPoint(1, rowHeight / 2 + 1));
        QTest::mouseMove(viewport, QPoint(viewport->width() - 2, rowHeight / 2 + 1));
        QTest::mouseRelease(viewport, Qt::LeftButton, {},
                            QPoint(viewport->width() - 2, rowHeight / 2 + 1));
        QCOMPARE(m_view->selectedText(), QStringLiteral("abcdef"));
        QTest::mouseDClick(viewport, Qt::LeftButton, {}, secondLine + QPoint(2, 0));
        QCOMPARE(m_view->selectedText(), QStringLiteral("ghijkl"));
    }

    void manyAppendedLinesThenCtrlEndShowsTheLast() {
        for (int i = 0; i < 50'000; ++i) {
            m_view->appendLine(kSender);
            m_view->appendLine(kText);
        }
        // Fifty thousand pairs and the first line make 100,001 lines, so the last index is
        // 100,000.
        QCOMPARE(m_view->lineCount(), 100'001);
        QCOMPARE(m_view->lastVisibleLine(), 100'000);  // appends follow the end
        play(m_view, "{Ctrl+Home}");
        QCOMPARE(m_view->firstVisibleLine(), 0);
        QApplication::processEvents();
        play(m_view, "{Ctrl+End}");
        QCOMPARE(m_view->lastVisibleLine(), 100'000);
        // The expected column is a count of bytes. It can be used as a column because a character
        // takes one byte in Windows-1251.
        QCOMPARE(m_view->caretPosition(), (Position{100'000, static_cast<int>(kText.size())}));
        m_view->grab();  // paints the last page

        play(m_view, "{PgUp}");
        QVERIFY(m_view->lastVisibleLine() < 100'000);
        QVERIFY(m_view->caretPosition().line < 100'000);
        // One page down makes up for the page up, and the second must stop at the end instead of
        // running past it.
        play(m_view, "{PgDown}{PgDown}");
        QCOMPARE(m_view->lastVisibleLine(), 100'000);

        play(m_view, "{Ctrl+A}{Ctrl+C}");
        const QString copied = QGuiApplication::clipboard()->text();
        QCOMPARE(copied.count(u'\n'), 100'000);
        QVERIFY(copied.endsWith("\n" + kTextText));
    }

    void wheelDeltasOfAnySizeAddUp_data() {
        QTest::addColumn<int>("angle");  // per event, eighths of a degree; 0: pixel deltas
        QTest::addColumn<int>("events");
        // With wheelScrollLines() at 3, eight steps of 15 make 120 and so 3 rows. Seven steps make
        // 105, which is 315 / 120 and rounds down to 2 rows, and a single 15 gives none.
        QTest::newRow("fine wheel, 15 a step") << 15 << 8;
        QTest::newRow("half notches, 60 a step") << 60 << 2;
        QTest::newRow("one notch, 120") << 120 << 1;
        QTest::newRow("15 a step, less than a notch in all") << 15 << 7;
        QTest::newRow("a single 15") << 15 << 1;
        QTest::newRow("touchpad pixels, a quarter row a step") << 0 << 8;
    }
    void wheelDeltasOfAnySizeAddUp() {
        QFETCH(int, angle);
        QFETCH(int, events);
        for (int i = 0; i < 100; ++i) m_view->appendLine("line " + std::to_string(i));
        play(m_view, "{Ctrl+Home}");
        QCOMPARE(m_view->firstVisibleLine(), 0);
        const int rowHeight =
            std::max(1, int(std::ceil(QFontMetricsF(m_view->font()).lineSpacing())));
        const QPointF at = m_view->viewport()->rect().center();
        for (int i = 0; i < events; ++i) {
            // Negative: towards the end of the log, as turning a wheel towards oneself.
            const QPoint pixels = angle == 0 ? QPoint(0, -std::max(1, rowHeight / 4)) : QPoint();
            // The touchpad case carries an angle as well, and the pixels have to win. With rows of
            // 16 pixels, eight steps of 4 make 2 rows, while eight times 30 would make 6 if the
            // angle were used.
            const QPoint degrees = angle == 0 ? QPoint(0, -30) : QPoint(0, -angle);
            QWheelEvent wheel(at, m_view->viewport()->mapToGlobal(at), pixels, degrees,
                              Qt::NoButton, Qt::NoModifier, Qt::ScrollUpdate, false);
            QApplication::sendEvent(m_view->viewport(), &wheel);
        }
        // Rows as the deltas add up: a notch of 120 is wheelScrollLines() rows.
        const int expected = angle == 0 ? events * std::max(1, rowHeight / 4) / rowHeight
                                        : events * angle * QApplication::wheelScrollLines() / 120;
        // The match is exact, so the parts of a row left over from one event have to be carried
        // into the next rather than rounded away.
        QCOMPARE(m_view->firstVisibleLine(), expected);
        // And back the same way.
        for (int i = 0; i < events; ++i) {
            const QPoint pixels = angle == 0 ? QPoint(0, std::max(1, rowHeight / 4)) : QPoint();
            const QPoint degrees = angle == 0 ? QPoint(0, 30) : QPoint(0, angle);
            QWheelEvent wheel(at, m_view->viewport()->mapToGlobal(at), pixels, degrees,
                              Qt::NoButton, Qt::NoModifier, Qt::ScrollUpdate, false);
            QApplication::sendEvent(m_view->viewport(), &wheel);
        }
        QCOMPARE(m_view->firstVisibleLine(), 0);
    }

    // 8 KB datagrams far past a lowered budget: the log stays within it, keeps the newest in
    // order, says how many went, and the user's keys still get through between bursts.
    void floodPastTheBudget() {
        constexpr std::size_t kBudget = std::size_t{8} << 20;
        m_view->setMemoryBudgetForTesting(kBudget);
        play(m_view, "{Ctrl+End} mine");
        const std::vector<std::uint8_t> payload(8192, 'p');
        const std::string text = textLine(payload);
        constexpr int kDatagrams = 6000;  // about six times the budget
        int paints = 0;
        EventCounter counter(m_view->viewport(), QEvent::Paint, &paints);
        std::size_t most = 0;
        for (int i = 0; i < kDatagrams; ++i) {
            m_view->appendLine(senderLine("10.0.0.1", 7000, i));
            m_view->appendLine(text);
            // Measured after every pair, so a rise over the budget between two trims would be
            // caught, not just the state at the end.
            most = std::max(most, m_view->memoryBytes());
            if (i % 64 == 63) {
                QApplication::processEvents();  // a hand-over's burst, then the event loop
                // 3007 is 47 times 64 plus 63, so it is one of the passes that reach this line,
                // about halfway through the flood. The caret has stayed behind " mine", and the
                // mark goes in there.
                if (i == 3007) QTest::keyClicks(m_view, "!");
            }
        }
        QVERIFY2(most <= kBudget, qPrintable(QString::number(most)));
        const QStringList lines = m_view->lines();
        QCOMPARE(lines[0], QStringLiteral("Memo1 mine!"));
        QVERIFY(lines[1].startsWith(QStringLiteral("отброшено старых принятых строк: ")));
        QCOMPARE(lines[1].mid(lines[1].lastIndexOf(u' ') + 1).toULongLong(),
                 quint64(m_view->droppedLines()));
        // The user's line and the notice do not come from datagrams. What remains is pairs, and
        // together with the dropped ones they must add up to every datagram sent; the notice
        // itself is not counted as dropped.
        const int kept = int(lines.size() - 2) / 2;
        QCOMPARE(int(m_view->droppedLines()), 2 * (kDatagrams - kept));
        for (int k = 0; k < kept; ++k) {
            const int number = kDatagrams - kept + k;
            QCOMPARE(m_view->lineBytes(2 + 2 * k), senderLine("10.0.0.1", 7000, number));
            QCOMPARE(m_view->lineBytes(3 + 2 * k), text);
        }
        // What the user typed before and during the flood is still theirs to undo.
        play(m_view, "{Ctrl+Z}");
        QCOMPARE(m_view->line(0), QStringLiteral("Memo1 mine"));
        play(m_view, "{Ctrl+Z}");
        QCOMPARE(m_view->line(0), QStringLiteral("Memo1"));
        // Undoing the user's typing changes neither the notice nor the number of lines.
        QCOMPARE(m_view->line(1), lines[1]);
        QCOMPARE(m_view->lineCount(), lines.size());
        // Painting keeps to frames, not to bursts: far fewer paints than event-loop passes.
        QVERIFY2(paints < kDatagrams / 64 / 2, qPrintable(QString::number(paints)));
    }

    // Hand-overs a frame apart, each with more lines than the screen has rows: no line stays
    // on screen from one frame to the next, so about ten frames a second, each painted in the
    // pass of a hand-over rather than on a timer of its own; the last lines show once the
    // stream stops.
    void aStreamPaintsTenFramesASecondInItsHandOvers() {
        m_edit->setFocus();  // no caret blinking in the log
        // Gives the paints left over from showing the window time to pass before the counters are
        // set up.
        QTest::qWait(50);
        int paints = 0;
        int timers = 0;
        EventCounter paintCounter(m_view->viewport(), QEvent::Paint, &paints);
        // Counts timer events sent to the view itself. The feed below is a QTimer object of its
        // own, so its ticks do not appear here.
        EventCounter timerCounter(m_view, QEvent::Timer, &timers);
        constexpr int kHandOvers = 60;
        constexpr int kDatagramsEach = 20;
        int handed = 0;
        QElapsedTimer streaming;
        QTimer feed;
        feed.setTimerType(Qt::PreciseTimer);
        connect(&feed, &QTimer::timeout, this, [&] {
            for (int i = 0; i < kDatagramsEach; ++i) {
                // The number runs on from one hand-over to the next, from 0 to 1199, so no two
                // sender lines are the same.
                m_view->appendLine(senderLine("10.0.0.1", 7000, handed * kDatagramsEach + i));
                m_view->appendLine(kText);
            }
            if (++handed == kHandOvers) feed.stop();
        });
        streaming.start();
        feed.start(LogView::kFrameInterval);
        QTRY_VERIFY_WITH_TIMEOUT(handed == kHandOvers, 20000);
        const double seconds = double(streaming.elapsed()) / 1000;
        // Both counts are taken as soon as the last hand-over is in, before the closing paint that
        // the check further down waits for.
        const int streamPaints = paints;
        const int streamTimers = timers;
        // Ten paints a second with some room for uneven timing: a stream of two seconds may paint
        // 28 times.
        QVERIFY2(streamPaints <= 13 * seconds + 2,
                 qPrintable(QStringLiteral("%1 paints in %2 s").arg(streamPaints).arg(seconds)));
        // Timer events must number less than a quarter of the paints. This also fails if there
        // were no paints at all, since zero is not less than zero.
        QVERIFY2(streamTimers * 4 < streamPaints,
                 qPrintable(QStringLiteral("%1 of %2 by timer").arg(streamTimers).arg(paints)));
        QTRY_VERIFY_WITH_TIMEOUT(paints > streamPaints, 1000);
        QCOMPARE(m_view->lastVisibleLine(), m_view->lineCount() - 1);
    }

    void aSingleAppendShowsAtOnce() {
        int paints = 0;
        EventCounter counter(m_view->viewport(), QEvent::Paint, &paints);
        QTest::qWait(50);
        // Forgets the paints of the window's first showing, so that the one waited for below comes
        // from the append.
        paints = 0;
        m_view->appendLine("one");
        QTRY_VERIFY_WITH_TIMEOUT(paints > 0, 1000);
    }

    void controlBytesShowAsTheirCodes() {
        m_view->setLines({"a\rb", "a\nb", "a\033b", "a\177b", "a b"});
        // Without the focus there is no blinking caret that could make one of the rows differ from
        // the others.
        m_view->clearFocus();
        QImage rows[5];
        const int rowHeight = QFontMetrics(m_view->font()).lineSpacing();
        const QImage shot = m_view->viewport()->grab().toImage();
        // Cuts the same 60-pixel strip out of each row, starting a pixel down. The five lines
        // differ just in their middle character, so two equal strips would mean that two codes
        // look alike.
        for (int i = 0; i < 5; ++i) rows[i] = shot.copy(0, 1 + i * rowHeight, 60, rowHeight);
        for (int i = 0; i < 5; ++i)
            for (int j = i + 1; j < 5; ++j)
                QVERIFY2(rows[i] != rows[j], qPrintable(QString("%1 %2").arg(i).arg(j)));
        QCOMPARE(m_view->lineBytes(0), std::string_view("a\rb"));  // the bytes stay
        QCOMPARE(m_view->lineCount(), 5);
    }

    void tripleClickSelectsTheLine() {
        m_view->setLines({"one two", "three"});
        QWidget* viewport = m_view->viewport();
        const int rowHeight = QFontMetrics(m_view->font()).lineSpacing();
        const QPoint at(8, rowHeight / 2 + 1);
        QTest::mouseDClick(viewport, Qt::LeftButton, {}, at);
        QCOMPARE(m_view->selectedText(), QStringLiteral("one"));
        // A press at the same point straight after a double click counts as the third click, so it
        // must widen the selection from the word to the line.
        QTest::mousePress(viewport, Qt::LeftButton, {}, at);
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, at);
        // The line break belongs to the selected line here, unlike in a drag that stays on one
        // row.
        QCOMPARE(m_view->selectedText(), QStringLiteral("one two\n"));
    }

    // Equal lines may share what is laid out for them; each still shows as its own.
    void equalLinesRewrapAfterAFontChange() {
        QString words;
        for (int i = 0; i < 12; ++i) words += QStringLiteral("word ");
        m_view->setLines({words, words, words, "end"});
        // Rows from the top to the last line, walked with Down as a user would.
        const auto rowsToLastLine = [this] {
            m_view->setCaretPosition({0, 0});
            int rows = 0;
            while (m_view->caretPosition().line != 3 && rows < 1000) {
                QTest::keyClick(m_view, Qt::Key_Down);
                ++rows;
            }
            return rows;
        };
        const int before = rowsToLastLine();
        QFont large = m_view->font();
        // The size is read through QFontInfo because QFont::pixelSize() gives -1 for a font that
        // was set in points.
        large.setPixelSize(QFontInfo(large).pixelSize() * 3);
        m_view->setFont(large);
        QApplication::processEvents();
        const int after = rowsToLastLine();
        QVERIFY(after > before);
        // A walk that gave up at its limit of 1000 steps fails here as well, since 1000 leaves a
        // remainder of 1.
        QCOMPARE(after % 3, 0);  // the three equal lines wrap alike
    }

    void equalLinesKeepTheirOwnPreedit() {
        m_view->setLines({"same", "same"});
        QApplication::processEvents();
        play(m_view, "{Ctrl+Home}{End}");
        const int rowHeight =
            static_cast<int>(std::ceil(QFontMetricsF(m_view->font()).lineSpacing()));
        // Leaves out the pixels at the edges of the row, so that anything drawn in the first line
        // that reaches slightly over does not count as a change in the second.
        const QRect secondRow(0, 2 + rowHeight, m_view->viewport()->width(), rowHeight - 2);
        const QImage before = m_view->viewport()->grab().toImage();
        QInputMethodEvent composing(QStringLiteral("xyz"), {});
        QApplication::sendEvent(m_view, &composing);
        const QImage during = m_view->viewport()->grab().toImage();
        QVERIFY(during != before);                                 // the first line shows it
        QCOMPARE(during.copy(secondRow), before.copy(secondRow));  // the second does not
    }

    void preeditShowsAtTheCaretUntilCommitted() {
        m_view->setLines({"ab"});
        play(m_view, "{End}");
        const QImage before = m_view->viewport()->grab().toImage();
        QInputMethodEvent composing(QStringLiteral("xyz"), {});
        QApplication::sendEvent(m_view, &composing);
        QVERIFY(m_view->viewport()->grab().toImage() != before);
        QCOMPARE(m_view->lines(), QStringList{"ab"});  // not text yet
        // An event with a commit string and no preedit text ends the composition: "xyz" goes away
        // and the committed letter becomes part of the line.
        QInputMethodEvent commit;
        commit.setCommitString(QStringLiteral("\u0436"));
        QApplication::sendEvent(m_view, &commit);
        QCOMPARE(m_view->lines(), QStringList{QStringLiteral("ab\u0436")});
        QVERIFY(m_view->inputMethodQuery(Qt::ImCursorRectangle).toRect().isValid());
    }

    void textDroppedFromElsewhereGoesInAtTheDropPoint() {
        m_view->setLines({"abcdef", "ghijkl"});
        const int rowHeight = QFontMetrics(m_view->font()).lineSpacing();
        QMimeData mime;
        mime.setText(QStringLiteral("XY"));
        // NOLINTNEXTLINE(bugprone-integer-division): a whole pixel inside the second line
        const QPointF at(2, rowHeight + rowHeight / 2 + 1);  // the second line's start
        QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, {});
        QApplication::sendEvent(m_view->viewport(), &enter);
        // A real drag can drop only where its enter event was accepted, so this is checked before
        // the drop is sent.
        QVERIFY(enter.isAccepted());
        QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, {});
        QApplication::sendEvent(m_view->viewport(), &drop);
        QCOMPARE(m_view->lines(), (QStringList{"abcdef", "XYghijkl"}));
        QCOMPARE(m_view->selectedText(), QStringLiteral("XY"));  // as other boxes leave it
        // One undo removes the whole dropped text.
        play(m_view, "{Ctrl+Z}");
        QCOMPARE(m_view->lines(), (QStringList{"abcdef", "ghijkl"}));
    }

  private:
    // Owns the window and, through it, the two widgets below, which must not be deleted
    // separately.
    std::unique_ptr<QWidget> m_window;
    LogView* m_view = nullptr;
    QLineEdit* m_edit = nullptr;
};

// Provides main() with the QApplication that widgets need. The moc output is included after it
// because the class with Q_OBJECT is defined in a source file rather than in a header.
QTEST_MAIN(LogViewTest)
#include "log_view_test.moc"
