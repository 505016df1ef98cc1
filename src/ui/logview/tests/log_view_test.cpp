#include "log_view.h"

#include <QApplication>
#include <QClipboard>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMimeData>
#include <QtTest>
#include <cmath>
#include <string>

#include "log_lines.h"

using Position = LogView::Position;
Q_DECLARE_METATYPE(Position)

namespace {

// Keys in braces are key sequences ("{Shift+Left}"); everything else is typed as it is.
void play(QWidget* widget, const QString& script) {
    for (qsizetype i = 0; i < script.size(); ++i) {
        if (script[i] == u'{') {
            const qsizetype close = script.indexOf(u'}', i);
            const QKeySequence keys = QKeySequence::fromString(script.mid(i + 1, close - i - 1));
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

const std::string kSender = senderLine("192.0.2.10", 7000, 6);
const std::string kText = textLine(std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o', 0});
const QString kSenderText = QStringLiteral("пришёл пакет от 192.0.2.10:7000 длиной в 6 байт");
const QString kTextText = QStringLiteral(" сообщение в текстовой форме выглядит как \"hello\"");

// Counts the paints of a widget while it lives.
class PaintCounter : public QObject {
  public:
    PaintCounter(QWidget* widget, int* count) : m_widget(widget), m_count(count) {
        widget->installEventFilter(this);
    }
    ~PaintCounter() override { m_widget->removeEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++*m_count;
        return false;
    }

  private:
    QWidget* m_widget;
    int* m_count;
};

}  // namespace

class LogViewTest : public QObject {
    Q_OBJECT

  private slots:
    void init() {
        m_window = std::make_unique<QWidget>();
        auto* layout = new QHBoxLayout(m_window.get());
        m_view = new LogView;
        m_edit = new QLineEdit;
        layout->addWidget(m_view);
        layout->addWidget(m_edit);
        m_view->setFixedSize(209, 446);
        m_view->setLines({"Memo1"});
        m_window->show();
        m_window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
        m_view->setFocus();
    }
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
        play(m_view, "{Ctrl+End}{Return}typed{Ctrl+Home}x");
        m_view->appendLine("after");
        QCOMPARE(m_view->lines(), (QStringList{"xMemo1", "typed", "after"}));
    }

    void emptiedLogTakesTheAppendedLineAsItsFirst() {
        play(m_view, "{Ctrl+A}{Delete}");
        QCOMPARE(m_view->lines(), QStringList{""});
        m_view->appendLine("first");
        QCOMPARE(m_view->lines(), QStringList{"first"});
    }

    void lineBreakBytesStayInsideTheirLine() {
        m_view->appendLine("a\r\nb\"\xE9");
        QCOMPARE(m_view->lineCount(), 2);
        QCOMPARE(m_view->lineBytes(1), std::string_view("a\r\nb\"\xE9"));
        QCOMPARE(m_view->line(1), QStringLiteral("a\r\nb\"й"));
        play(m_view, "{Ctrl+Home}{Down}");
        QCOMPARE(m_view->caretPosition().line, 1);  // one row on screen, not three
    }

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
        QTest::newRow("what the code page lacks becomes a question mark")
            << QStringList{""} << Position{} << "a日b" << QStringList{"a?b"} << Position{0, 3};
        QTest::newRow("arrows cross line ends")
            << two << Position{0, 3} << "{Right}{Right}{Left}{Left}{Left}Z"
            << QStringList{"abZc", "def"} << Position{0, 3};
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
        QTest::newRow("a selection over lines is deleted as one")
            << QStringList{"abc", "def", "ghi"} << Position{0, 1}
            << "{Shift+Down}{Shift+Down}{Delete}" << QStringList{"ahi"} << Position{0, 1};
        QTest::newRow("Enter replaces the selection")
            << two << Position{0, 1} << "{Shift+End}{Return}" << QStringList{"a", "", "def"}
            << Position{1, 0};
        QTest::newRow("Left collapses a selection to its start")
            << two << Position{0, 1} << "{Shift+Right}{Shift+Right}{Left}Z"
            << QStringList{"aZbc", "def"} << Position{0, 2};
        QTest::newRow("Ctrl+Right goes by words")
            << QStringList{"one two three"} << Position{} << "{Ctrl+Right}{Ctrl+Right}|"
            << QStringList{"one two |three"} << Position{0, 9};
        QTest::newRow("Ctrl+Tab types nothing")
            << two << Position{0, 1} << "{Ctrl+Tab}" << two << Position{0, 1};
        QTest::newRow("Ctrl+A then typing replaces everything")
            << QStringList{"abc", "def", "ghi"} << Position{1, 1} << "{Ctrl+A}z" << QStringList{"z"}
            << Position{0, 1};
        QTest::newRow("Ctrl+X and Ctrl+V move text")
            << two << Position{0, 0} << "{Shift+Right}{Ctrl+X}{End}{Ctrl+V}"
            << QStringList{"bca", "def"} << Position{0, 3};
    }

    void editing() {
        QFETCH(QStringList, initial);
        QFETCH(Position, caret);
        QFETCH(QString, keys);
        m_view->setLines(initial);
        m_view->setCaretPosition(caret);
        play(m_view, keys);
        QTEST(m_view->lines(), "expected");
        QTEST(m_view->caretPosition(), "caretAfter");
        QVERIFY(m_view->hasFocus());
        QVERIFY(!m_view->grab().isNull());  // paints the caret and any selection left
    }

    void typedCyrillicBytes() {
        m_view->setLines({""});
        play(m_view, "Ёж");
        QCOMPARE(m_view->lineBytes(0), std::string_view("\xA8\xE6"));
    }

    void tabMovesTheFocusOnAndBack() {
        QVERIFY(m_view->hasFocus());
        QTest::keyClick(m_view, Qt::Key_Tab);
        QVERIFY(m_edit->hasFocus());
        QTest::keyClick(m_edit, Qt::Key_Tab, Qt::ShiftModifier);
        QVERIFY(m_view->hasFocus());
        QCOMPARE(m_view->lines(), QStringList{"Memo1"});
    }

    void copyGivesTheDecodedTextAsUtf8() {
        m_view->appendLine(kSender);
        m_view->appendLine(kText);
        play(m_view, "{Ctrl+A}{Ctrl+C}");
        const QString expected = "Memo1\n" + kSenderText + "\n" + kTextText;
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        QVERIFY(data);
        QCOMPARE(data->data("text/plain"), expected.toUtf8());
        QCOMPARE(m_view->text(), expected);
    }

    void paste_data() {
        QTest::addColumn<QString>("clipboard");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<Position>("caretAfter");
        QTest::newRow("LF") << "one\ntwo" << QStringList{"Meone", "twomo1"} << Position{1, 3};
        QTest::newRow("CR LF") << "one\r\ntwo" << QStringList{"Meone", "twomo1"} << Position{1, 3};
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
        QApplication::processEvents();
        const int wide = rowsOfFirstLine();
        QVERIFY(wide > 1);
        QVERIFY(wide < narrow);
    }

    void mouseClickPlacesTheCaretAndDragSelects() {
        m_view->setLines({"abcdef", "ghijkl"});
        QWidget* viewport = m_view->viewport();
        const int rowHeight = QFontMetrics(m_view->font()).lineSpacing();
        const QPoint secondLine(2, rowHeight + rowHeight / 2 + 1);
        QTest::mouseClick(viewport, Qt::LeftButton, {}, secondLine);
        QCOMPARE(m_view->caretPosition(), (Position{1, 0}));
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
        QCOMPARE(m_view->lineCount(), 100'001);
        QCOMPARE(m_view->lastVisibleLine(), 100'000);  // appends follow the end
        play(m_view, "{Ctrl+Home}");
        QCOMPARE(m_view->firstVisibleLine(), 0);
        QApplication::processEvents();
        play(m_view, "{Ctrl+End}");
        QCOMPARE(m_view->lastVisibleLine(), 100'000);
        QCOMPARE(m_view->caretPosition(), (Position{100'000, static_cast<int>(kText.size())}));
        m_view->grab();  // paints the last page

        play(m_view, "{PgUp}");
        QVERIFY(m_view->lastVisibleLine() < 100'000);
        QVERIFY(m_view->caretPosition().line < 100'000);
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
            const QPoint degrees = angle == 0 ? QPoint(0, -30) : QPoint(0, -angle);
            QWheelEvent wheel(at, m_view->viewport()->mapToGlobal(at), pixels, degrees,
                              Qt::NoButton, Qt::NoModifier, Qt::ScrollUpdate, false);
            QApplication::sendEvent(m_view->viewport(), &wheel);
        }
        // Rows as the deltas add up: a notch of 120 is wheelScrollLines() rows.
        const int expected = angle == 0 ? events * std::max(1, rowHeight / 4) / rowHeight
                                        : events * angle * QApplication::wheelScrollLines() / 120;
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
        PaintCounter counter(m_view->viewport(), &paints);
        std::size_t most = 0;
        for (int i = 0; i < kDatagrams; ++i) {
            m_view->appendLine(senderLine("10.0.0.1", 7000, i));
            m_view->appendLine(text);
            most = std::max(most, m_view->memoryBytes());
            if (i % 64 == 63) {
                QApplication::processEvents();  // a hand-over's burst, then the event loop
                if (i == 3007) QTest::keyClicks(m_view, "!");
            }
        }
        QVERIFY2(most <= kBudget, qPrintable(QString::number(most)));
        const QStringList lines = m_view->lines();
        QCOMPARE(lines[0], QStringLiteral("Memo1 mine!"));
        QVERIFY(lines[1].startsWith(QStringLiteral("отброшено старых принятых строк: ")));
        QCOMPARE(lines[1].mid(lines[1].lastIndexOf(u' ') + 1).toULongLong(),
                 quint64(m_view->droppedLines()));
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
        QCOMPARE(m_view->line(1), lines[1]);
        QCOMPARE(m_view->lineCount(), lines.size());
        // Painting keeps to frames, not to bursts: far fewer paints than event-loop passes.
        QVERIFY2(paints < kDatagrams / 64 / 2, qPrintable(QString::number(paints)));
    }

    void aSingleAppendShowsAtOnce() {
        int paints = 0;
        PaintCounter counter(m_view->viewport(), &paints);
        QTest::qWait(50);
        paints = 0;
        m_view->appendLine("one");
        QTRY_VERIFY_WITH_TIMEOUT(paints > 0, 1000);
    }

    void controlBytesShowAsTheirCodes() {
        m_view->setLines({"a\rb", "a\nb", "a\033b", "a\177b", "a b"});
        m_view->clearFocus();
        QImage rows[5];
        const int rowHeight = QFontMetrics(m_view->font()).lineSpacing();
        const QImage shot = m_view->viewport()->grab().toImage();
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
        QTest::mousePress(viewport, Qt::LeftButton, {}, at);
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, at);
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
        large.setPixelSize(QFontInfo(large).pixelSize() * 3);
        m_view->setFont(large);
        QApplication::processEvents();
        const int after = rowsToLastLine();
        QVERIFY(after > before);
        QCOMPARE(after % 3, 0);  // the three equal lines wrap alike
    }

    void equalLinesKeepTheirOwnPreedit() {
        m_view->setLines({"same", "same"});
        QApplication::processEvents();
        play(m_view, "{Ctrl+Home}{End}");
        const int rowHeight =
            static_cast<int>(std::ceil(QFontMetricsF(m_view->font()).lineSpacing()));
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
        QVERIFY(enter.isAccepted());
        QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, {});
        QApplication::sendEvent(m_view->viewport(), &drop);
        QCOMPARE(m_view->lines(), (QStringList{"abcdef", "XYghijkl"}));
        QCOMPARE(m_view->selectedText(), QStringLiteral("XY"));  // as other boxes leave it
        play(m_view, "{Ctrl+Z}");
        QCOMPARE(m_view->lines(), (QStringList{"abcdef", "ghijkl"}));
    }

  private:
    std::unique_ptr<QWidget> m_window;
    LogView* m_view = nullptr;
    QLineEdit* m_edit = nullptr;
};

QTEST_MAIN(LogViewTest)
#include "log_view_test.moc"
