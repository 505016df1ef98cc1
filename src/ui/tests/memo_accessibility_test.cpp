/*
 * Runs the form's log field against Qt's accessibility interfaces: each test acts by key, datagram
 * or interface call, then compares what the interface answers with the expected text. Events take
 * a second path: init() installs recordEvent as the update handler, it copies the watched widget's
 * text events into g_events, and the tests read them back through eventsOf(). A test that counts
 * events first empties that list, so that only its own actions are counted. The form and both
 * interface pointers are fetched anew for each test.
 */
#include <QAccessible>
#include <QApplication>

#include "widget_test_support.h"

// What a screen reader gets from the log of the real window: its text by offsets, its caret
// and selection, its lines on a large log, and the events that keep a reader up to date.
namespace {

// A copy of what a test needs, since the event object is only good during the handler's call.
// Fields the event's type doesn't carry stay at -1 or empty. For an insertion or removal, position
// is the offset of the change; for caret and selection events it is the caret.
struct SeenEvent {
    QAccessible::Event type;
    int position = -1;
    QString text;
    int selectionStart = -1;
    int selectionEnd = -1;
};

// Globals, because Qt takes the update handler as a plain function pointer that can carry no state
// of its own.
std::vector<SeenEvent> g_events;
// Only compared, never dereferenced, so cleanup() may destroy the form before setting it back to
// null.
QObject* g_watched = nullptr;

// The event's type tells its class, which is what makes each static_cast below valid. Other types,
// such as focus changes, are dropped.
void recordEvent(QAccessibleEvent* event) {
    if (event->object() != g_watched) return;
    SeenEvent seen;
    seen.type = event->type();
    switch (event->type()) {
        case QAccessible::TextInserted: {
            const auto* inserted = static_cast<QAccessibleTextInsertEvent*>(event);
            seen.position = inserted->changePosition();
            seen.text = inserted->textInserted();
            break;
        }
        case QAccessible::TextRemoved: {
            const auto* removed = static_cast<QAccessibleTextRemoveEvent*>(event);
            seen.position = removed->changePosition();
            seen.text = removed->textRemoved();
            break;
        }
        case QAccessible::TextCaretMoved:
            seen.position = static_cast<QAccessibleTextCursorEvent*>(event)->cursorPosition();
            break;
        case QAccessible::TextSelectionChanged: {
            const auto* selection = static_cast<QAccessibleTextSelectionEvent*>(event);
            seen.selectionStart = selection->selectionStart();
            seen.selectionEnd = selection->selectionEnd();
            seen.position = selection->cursorPosition();
            break;
        }
        default:
            return;
    }
    // A flood of appends must not make the test hoard its events.
    if (g_events.size() > 4096) g_events.clear();
    // The list holds at most 4097 events: a push at 4096 is still allowed, and the next one starts
    // again from empty.
    g_events.push_back(std::move(seen));
}

// Returns copies in order of arrival, so back() is the latest and a later g_events.clear() leaves
// the result intact.
std::vector<SeenEvent> eventsOf(QAccessible::Event type) {
    std::vector<SeenEvent> found;
    for (const SeenEvent& e : g_events)
        if (e.type == type) found.push_back(e);
    return found;
}

// Must give the same characters as the bytes appended in boundariesOnALargeLog(), whose offsets
// are computed from these lengths.
QString lineText(int i) { return QStringLiteral("line %1").arg(i); }

}  // namespace

class MemoAccessibilityTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<TForm1> m_form;
    // Both pointers belong to Qt and are valid only while Memo1 lives; init() sets them again for
    // each new form.
    QAccessibleInterface* m_iface = nullptr;
    QAccessibleTextInterface* m_text = nullptr;
    QAccessible::UpdateHandler m_previous = nullptr;

    QString all() const { return m_text->text(0, m_text->characterCount()); }

  private slots:
    void init() {
        // A screen reader's bus is there (see with_xvfb.py): Qt's bridge switches itself on.
        QTRY_VERIFY2_WITH_TIMEOUT(QAccessible::isActive(), "no accessibility bus", kPatienceMs);
        // Installed before the form exists; what the form reports while being built is filtered
        // out, as g_watched is still null then.
        m_previous = QAccessible::installUpdateHandler(recordEvent);
        m_form = showTestForm();
        g_watched = m_form->Memo1;
        // cleanup() leaves the list filled, so the events of the test before are dropped here.
        g_events.clear();
        m_iface = QAccessible::queryAccessibleInterface(m_form->Memo1);
        QVERIFY(m_iface);
        m_text = m_iface->textInterface();
        QVERIFY(m_text);
    }
    void cleanup() {
        m_form.reset();
        g_watched = nullptr;
        // Put back last, so recordEvent is still in place while the form is torn down.
        QAccessible::installUpdateHandler(m_previous);
    }

    void isAnEditableMultiLineText() {
        QCOMPARE(m_iface->role(), QAccessible::EditableText);
        const QAccessible::State state = m_iface->state();
        QVERIFY(state.multiLine);
        QVERIFY(state.editable);
        QVERIFY(state.focusable);
        QVERIFY(state.focused);
        QVERIFY(!state.readOnly);
        QVERIFY(m_iface->editableTextInterface());
        QVERIFY(!m_iface->text(QAccessible::Name).isEmpty());
        // The offsets in the other tests build on this starting text of five characters.
        QCOMPARE(all(), QStringLiteral("Memo1"));
        QCOMPARE(m_text->characterCount(), 5);
    }

    void caretAndSelectionFollowTheKeys() {
        // Brings the caret to offset 0; the clear after it keeps this move out of the count of two
        // below.
        QTest::keyClick(m_form->Memo1, Qt::Key_Home, Qt::ControlModifier);
        g_events.clear();
        QTest::keyClick(m_form->Memo1, Qt::Key_Right);
        QTest::keyClick(m_form->Memo1, Qt::Key_Right);
        QCOMPARE(m_text->cursorPosition(), 2);
        auto moved = eventsOf(QAccessible::TextCaretMoved);
        QCOMPARE(moved.size(), std::size_t{2});
        QCOMPARE(moved.back().position, 2);

        // The anchor stays at 2 while the caret goes to 4, hence the selection from 2 to 4, its
        // end exclusive.
        QTest::keyClick(m_form->Memo1, Qt::Key_Right, Qt::ShiftModifier);
        QTest::keyClick(m_form->Memo1, Qt::Key_Right, Qt::ShiftModifier);
        QCOMPARE(m_text->selectionCount(), 1);
        int start = -1, end = -1;
        m_text->selection(0, &start, &end);
        QCOMPARE(start, 2);
        QCOMPARE(end, 4);
        const auto selected = eventsOf(QAccessible::TextSelectionChanged);
        QVERIFY(!selected.empty());
        QCOMPARE(selected.back().selectionStart, 2);
        QCOMPARE(selected.back().selectionEnd, 4);

        // And the other way: the reader moves the caret and the selection.
        m_text->setCursorPosition(1);
        // Placing the caret also drops the selection; otherwise the "x" would replace "em" instead
        // of going in after "M".
        QCOMPARE(m_text->selectionCount(), 0);
        QTest::keyClicks(m_form->Memo1, "x");
        QCOMPARE(all(), QStringLiteral("Mxemo1"));
        m_text->setSelection(0, 0, 2);
        // The selection covers "Mx", which the typed letter replaces, leaving "yemo1".
        QTest::keyClicks(m_form->Memo1, "y");
        QCOMPARE(all(), QStringLiteral("yemo1"));
    }

    // A datagram's lines reach a reader as one insertion in the frame that shows them: under
    // a flood one event a frame covers the batch, so listening costs the receive path nothing.
    void appendedLinesAreOneInsertionAFrame() {
        QTest::keyClicks(m_form->Memo1, "ab");  // the user's text stays where it is
        g_events.clear();
        PlainUdpSocket sender;
        const Bytes payload{'h', 'i', 0};
        sender.sendTo("127.0.0.1", 7000, payload);
        QTRY_VERIFY_WITH_TIMEOUT(!eventsOf(QAccessible::TextInserted).empty(), kPatienceMs);
        QTest::qWait(100);  // no second event trails the first
        const auto inserted = eventsOf(QAccessible::TextInserted);
        QCOMPARE(inserted.size(), std::size_t{1});
        // Both lines are read back from the memo, so the test need not know the rest of the header
        // or how the payload's final zero is shown.
        const QString sent = m_form->Memo1->line(1);
        const QString text = m_form->Memo1->line(2);
        QVERIFY(sent.startsWith(QStringLiteral("пришёл пакет от 127.0.0.1:")));
        QCOMPARE(inserted[0].position, 7);  // right after "abMemo1"
        // The inserted text begins with the break that ends the old last line and has none at its
        // own end.
        QCOMPARE(inserted[0].text, u'\n' + sent + u'\n' + text);
        QCOMPARE(all(), QStringLiteral("abMemo1\n") + sent + u'\n' + text);
        // The caret did not move: a reader is not pulled away from where it reads.
        QVERIFY(eventsOf(QAccessible::TextCaretMoved).empty());
        QCOMPARE(m_text->cursorPosition(), 2);

        // Many datagrams at once: still one event a frame, together all the new text.
        g_events.clear();
        const int before = m_form->Memo1->characterCount();
        constexpr int kDatagrams = 200;
        for (int i = 0; i < kDatagrams; ++i) sender.sendTo("127.0.0.1", 7000, payload);
        // Three lines are there already and each datagram adds two: 3 + 2 * 200 = 403.
        QTRY_COMPARE_WITH_TIMEOUT(m_form->Memo1->lineCount(), 3 + 2 * kDatagrams, kPatienceMs);
        // The last lines' event comes with the frame that shows them, which a busy machine
        // may paint well after they arrived.
        const auto covered = [] {
            qsizetype characters = 0;
            for (const auto& event : eventsOf(QAccessible::TextInserted))
                characters += event.text.size();
            return characters;
        };
        // Compares the summed length of all insertions with the memo's growth, line breaks
        // included, so text left out or reported twice would show.
        QTRY_COMPARE_WITH_TIMEOUT(covered(), qsizetype(m_form->Memo1->characterCount() - before),
                                  kPatienceMs);
        const auto flood = eventsOf(QAccessible::TextInserted);
        // One event per datagram would give 200; fewer proves that insertions were batched.
        QVERIFY2(flood.size() < std::size_t{kDatagrams}, qPrintable(QString::number(flood.size())));
    }

    void editsByTheReaderAreTheUsersAndCanBeUndone() {
        QAccessibleEditableTextInterface* edit = m_iface->editableTextInterface();
        edit->insertText(5, QStringLiteral(" and more"));
        QCOMPARE(all(), QStringLiteral("Memo1 and more"));
        // Replaces the range 0 to 5, "Memo1"; the deletion below then takes 3 to 7, which is "
        // and".
        edit->replaceText(0, 5, QStringLiteral("Log"));
        QCOMPARE(all(), QStringLiteral("Log and more"));
        edit->deleteText(3, 7);
        QCOMPARE(all(), QStringLiteral("Log more"));
        const auto removed = eventsOf(QAccessible::TextRemoved);
        QVERIFY(!removed.empty());
        // Only the last removal is checked, since the replacement before it may report one too.
        QCOMPARE(removed.back().position, 3);
        QCOMPARE(removed.back().text, QStringLiteral(" and"));
        // A single undo brings back the deletion alone; the replacement stays.
        QTest::keyClick(m_form->Memo1, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(all(), QStringLiteral("Log and more"));
    }

    void boundariesOnALargeLog() {
        constexpr int kLines = 1'000'000;
        std::vector<int> starts{0};
        starts.reserve(kLines + 2);
        std::string bytes;
        for (int i = 1; i <= kLines; ++i) {
            bytes = "line " + std::to_string(i);
            m_form->Memo1->appendLine(bytes);
            starts.push_back(starts.back() + (i == 1 ? 5 : int(lineText(i - 1).size())) + 1);
        }
        const auto textOf = [](int i) { return i == 0 ? QStringLiteral("Memo1") : lineText(i); };
        // The last line has no break after it, so the total is its start plus its length.
        QCOMPARE(m_text->characterCount(), starts.back() + int(lineText(kLines).size()));

        struct Row {
            const char* name;
            int line;
            int column;  // -1: the line break at the line's end
        };
        const Row rows[] = {{"first line", 0, 2},
                            {"just after the first line break", 1, 0},
                            {"middle of the log", 500'000, 6},
                            {"line break at a line's end", 777'777, -1},
                            {"last line", kLines, 3}};
        for (const Row& row : rows) {
            const int line = row.line;
            const int column = row.column < 0 ? int(textOf(line).size()) : row.column;
            const int offset = starts[line] + column;
            // A break belongs to the line it ends, so each line but the last is expected with one.
            const QString expectedLine = textOf(line) + (line < kLines ? "\n" : "");
            const QByteArray where = row.name;

            int start = -1, end = -1;
            QCOMPARE(m_text->textAtOffset(offset, QAccessible::LineBoundary, &start, &end),
                     expectedLine);
            QVERIFY2(start == starts[line], where);
            QVERIFY2(end == starts[line] + int(expectedLine.size()), where);
            QCOMPARE(m_text->text(start, end), expectedLine);
            if (line > 0) {
                QCOMPARE(m_text->textBeforeOffset(offset, QAccessible::LineBoundary, &start, &end),
                         textOf(line - 1) + "\n");
                QVERIFY2(start == starts[line - 1], where);
            }
            if (line < kLines) {
                QCOMPARE(m_text->textAfterOffset(offset, QAccessible::LineBoundary, &start, &end),
                         textOf(line + 1) + (line + 1 < kLines ? "\n" : ""));
                QVERIFY2(start == starts[line + 1], where);
            }
            const QString character =
                column < textOf(line).size() ? textOf(line).mid(column, 1) : QStringLiteral("\n");
            QCOMPARE(m_text->textAtOffset(offset, QAccessible::CharBoundary, &start, &end),
                     character);
            QVERIFY2(start == offset, where);
            if (line > 0 && column < 4) {
                QCOMPARE(m_text->textAtOffset(offset, QAccessible::WordBoundary, &start, &end),
                         QStringLiteral("line"));
                QVERIFY2(start == starts[line], where);
            }
            QCOMPARE(m_text->text(starts[line], offset), textOf(line).left(column));
            // The caret put there by the reader is where the keys then act.
            m_text->setCursorPosition(offset);
            QVERIFY2(m_text->cursorPosition() == offset, where);
        }
    }

    void characterBoxesAndPointsAgree() {
        m_form->Memo1->setFocus();
        // The first, middle and last characters of "Memo1"; the centre of each box must lead back
        // to the same offset.
        for (int offset : {0, 2, 4}) {
            const QRect box = m_text->characterRect(offset);
            QVERIFY2(!box.isEmpty(), qPrintable(QString::number(offset)));
            QCOMPARE(m_text->offsetAtPoint(box.center()), offset);
        }
        // A point far outside the text gives -1, not the nearest character.
        QCOMPARE(m_text->offsetAtPoint(QPoint(-10000, -10000)), -1);
    }
};

UDPCHAT_QTEST_MAIN(MemoAccessibilityTest)
#include "memo_accessibility_test.moc"
