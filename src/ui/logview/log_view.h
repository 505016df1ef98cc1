#pragma once

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QElapsedTimer>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <chrono>
#include <compare>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "log_document.h"
#include "log_input.h"
#include "log_layout.h"

class QPainter;
class QTextLayout;

// The datagram log: an editable multi-line box that holds millions of lines as their
// Windows-1251 bytes and only decodes and lays out the lines on screen.
//
// Long lines wrap at the box's width. There are no scroll bars: the view keeps the line and
// wrapped row at its top and follows the caret, so it never needs the height of the whole
// text. Appending costs the same however long the log is; a flood of appends repaints once a
// frame (20 times a second while the lines stream past faster than anyone reads, 10 while no
// line stays on screen from one frame to the next), a lone append at once. An append leaves the
// caret and selection alone, and the view follows the newest line as long as it was showing the
// end.
//
// Tab is not typed; it moves the focus on. The text always has at least one line: an empty
// box is one empty line, which the first appended line then takes.
//
// The user's own edits can be undone and redone; appended lines are never part of that. The
// appended lines and the undo history count against a memory budget (a quarter of the
// memory the process may have); past it the oldest of them go, and a line after the first says how
// many.
//
// What is copied, selected or dragged out shows each control byte as its control picture.
//
// What a screen reader sees of it (LogAccessible) is built on its public members only and
// installed by whoever puts the box in a window: installLogAccessibility().
class LogView : public QAbstractScrollArea, private LogDocument::Listener {
    Q_OBJECT

  public:
    using Position = LogPosition;

    // The shortest time between two repaints while lines arrive: whoever feeds the log may
    // gather what comes within one interval, as it shows no sooner.
    static constexpr std::chrono::milliseconds kFrameInterval{16};

    explicit LogView(QWidget* parent = nullptr);
    ~LogView() override;

    void appendLine(std::string_view cp1251);
    void setLines(const QStringList& lines);
    void setText(const QString& text);

    int lineCount() const;
    // Valid until the next change other than appendLine().
    std::string_view lineBytes(int index) const;
    QString line(int index) const;
    QStringList lines() const;
    QString text() const;        // lines joined by "\n"
    int characterCount() const;  // of text(), without building it
    // Offsets into text(), found from the line index rather than the text.
    int offsetOf(Position position) const;
    Position positionOf(int offset) const;
    QString textBetween(Position from, Position to) const;
    QString textBetween(int from, int to) const;

    // What is given out for [from, to): control bytes as their pictures.
    QString shownTextBetween(Position from, Position to) const;

    bool isUndoAvailable() const { return m_doc.canUndo(); }
    bool isRedoAvailable() const { return m_doc.canRedo(); }

    // For tests only: lowers the memory budget of the appended lines, in bytes.
    void setMemoryBudgetForTesting(std::size_t bytes);
    std::size_t memoryBytes() const { return m_doc.memoryBytes(); }
    std::size_t droppedLines() const { return m_doc.droppedLines(); }
    const LogDocument& document() const { return m_doc; }

    Position caretPosition() const { return m_caret; }
    Position anchorPosition() const { return m_anchor; }
    void setCaretPosition(Position position);
    // Selects from `anchor` to `caret`, as the user would.
    void setSelection(Position anchor, Position caret);
    bool hasSelection() const { return m_anchor != m_caret; }
    // The selection's start and end, in order.
    std::pair<Position, Position> selection() const;
    QString selectedText() const;
    // [from, to) becomes `text` as one undo step of its own, as a screen reader's edit does.
    void replaceText(Position from, Position to, const QString& text);
    // Where a point of the viewport falls in the text, and the box of a character in the
    // viewport (a null rectangle when it is not on screen).
    Position positionAtPoint(QPoint point) const;
    QRect characterRect(Position position) const;
    // The wrapped row of the screen that holds `position`, as [from, to).
    std::pair<Position, Position> rowAround(Position position) const;
    void scrollToPosition(Position position);
    // The first and last lines with a row fully in view.
    int firstVisibleLine() const;
    int lastVisibleLine() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

    // Editing and moving as the keys and the mouse do it, for the box's input (LogInput).
    using EditKind = LogDocument::EditKind;
    // Every change goes through the document, and the box follows what it is told of them:
    // its input edits through here too.
    LogDocument& editDocument() { return m_doc; }
    const LogLayout& layout() const { return m_layout; }
    int rowHeight() const { return m_layout.rowHeight(); }
    int rowsOf(int line) const { return m_layout.rowsOf(line); }
    int rowOf(Position position) const { return m_layout.rowOf(position); }
    // Brings the view's top row and layout up to date with the size and the last changes.
    void settle() const;
    void moveCaret(Position position, bool extend);
    void moveVertically(int rows, bool extend);
    void page(int direction, bool extend);
    void moveWord(int direction, bool extend);
    void selectWordAt(Position position);
    void selectLineAt(Position position);
    // A mouse drag's end of the selection: the anchor stays, the view does not jump.
    void dragCaretTo(Position position);
    void scrollByRows(int rows);
    void setDropCaret(Position position);
    const QString& preedit() const { return m_preedit; }
    void setPreedit(const QString& text);
    // [from, to) becomes `text` (normalised to what the code page holds), through the
    // document, which records it for undo.
    Position replaceRange(Position from, Position to, const QString& text, EditKind kind);
    bool deleteSelection(EditKind kind = EditKind::Other);
    void insertText(const QString& text, EditKind kind = EditKind::Other);
    void splitAtCaret();
    void backspace();
    void deleteForward();
    void caretChanged(bool offerPrimary);
    void restartBlink();
    void followCaret();
    void repaintSoon();

  public slots:
    void selectAll();
    void copy() const;
    void cut();
    void paste();
    void undo();
    void redo();

  protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

  private:
    using Row = LogLayout::Row;

    int stepRows(Row& row, int count) const { return m_layout.stepRows(row, count); }
    bool withinRows(Row from, Row to, int count) const {
        return m_layout.withinRows(from, to, count);
    }
    int visibleRows() const;
    int wrapWidth() const;
    Position positionAt(Row row, qreal x) const;
    Position positionAt(QPoint point) const;
    qreal caretX() const;
    QRect caretRect() const;
    Position endPosition() const;

    void repaintForAppend();
    void aboutToChange(LogDocument::Origin origin) override;
    void changed(const LogDocument::Change& change) override;
    void flushAccessibleInsert();
    void forgetLayouts(int fromLine);
    void updateMetrics();

    void edited(int fromLine);

    LogDocument m_doc;
    LogLayout m_layout{m_doc};
    LogInput m_input{*this};
    Position m_caret;
    Position m_anchor;        // the other end of the selection; equal to m_caret when there is none
    qreal m_preferredX = -1;  // kept while moving up and down through lines of other lengths

    mutable Row m_top;
    mutable bool m_followCaret = false;
    mutable bool m_followEnd = false;
    mutable bool m_pinnedToEnd = true;  // the last row is in view: appends keep it there
    bool m_repaintPending = false;
    int m_appendedSincePaint = 0;
    // How often appends repaint: more seldom while the last frame brought more than half a
    // screen of new lines, and again while it brought more than a screen.
    int m_appendFrameMs = static_cast<int>(kFrameInterval.count());
    bool m_caretShown = true;
    Position m_dropCaret{-1, -1};
    QBasicTimer m_blink;
    QBasicTimer m_repaintTimer;
    QElapsedTimer m_sinceRepaint;

    QString m_preedit;

    Position m_reportedCaret;
    Position m_reportedAnchor;
    // Received lines not yet told to a screen reader: one event a frame covers them all.
    qsizetype m_pendingInsertFrom = -1;
    qsizetype m_pendingInsertLength = 0;
};
