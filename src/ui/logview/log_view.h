#pragma once

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QString>
#include <QStringList>
#include <compare>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "log_store.h"

class QTextLayout;

// The datagram log: an editable multi-line box that holds millions of lines as their
// Windows-1251 bytes and only decodes and lays out the lines on screen.
//
// Long lines wrap at the box's width. There are no scroll bars: the view keeps the line and
// wrapped row at its top and follows the caret, so it never needs the height of the whole
// text. Appending costs the same however long the log is and repaints at most once per pass
// of the event loop; an append leaves the caret and selection alone, and the view follows the
// newest line as long as it was showing the end.
//
// Tab is not typed; it moves the focus on. The text always has at least one line: an empty
// box is one empty line, which the first appended line then takes.
class LogView : public QAbstractScrollArea {
    Q_OBJECT

  public:
    struct Position {
        int line = 0;
        int column = 0;  // in bytes, which is also in characters: the code page is single-byte
        friend auto operator<=>(const Position&, const Position&) = default;
    };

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
    QString text() const;  // lines joined by "\n"

    Position caretPosition() const { return m_caret; }
    void setCaretPosition(Position position);
    bool hasSelection() const { return m_anchor != m_caret; }
    QString selectedText() const;
    // The first and last lines with a row fully in view.
    int firstVisibleLine() const;
    int lastVisibleLine() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

  public slots:
    void selectAll();
    void copy() const;
    void cut();
    void paste();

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
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

  private:
    // A wrapped row: which line, and which row of that line's layout.
    struct Row {
        int line = 0;
        int row = 0;
        friend auto operator<=>(const Row&, const Row&) = default;
    };

    QTextLayout& layoutOf(int line) const;
    int rowsOf(int line) const;
    int rowOf(Position position) const;
    int stepRows(Row& row, int count) const;
    bool withinRows(Row from, Row to, int count) const;
    int visibleRows() const;
    int wrapWidth() const;
    Position positionAt(Row row, qreal x) const;
    Position positionAt(QPoint point) const;
    qreal caretX() const;
    QRect caretRect() const;
    Position endPosition() const;
    std::pair<Position, Position> selection() const;
    QString textBetween(Position from, Position to) const;

    void settle() const;
    void followCaret();
    void repaintSoon();
    void restartBlink();
    void forgetLayouts(int fromLine);
    void updateMetrics();

    void moveCaret(Position position, bool extend);
    void moveVertically(int rows, bool extend);
    void page(int direction, bool extend);
    void moveWord(int direction, bool extend);
    void selectWordAt(Position position);

    void edited(int fromLine);
    bool deleteSelection();
    void insertText(const QString& text);
    void splitAtCaret();
    void backspace();
    void deleteForward();

    LogStore m_store;
    Position m_caret;
    Position m_anchor;        // the other end of the selection; equal to m_caret when there is none
    qreal m_preferredX = -1;  // kept while moving up and down through lines of other lengths

    mutable Row m_top;
    mutable bool m_followCaret = false;
    mutable bool m_followEnd = false;
    mutable bool m_pinnedToEnd = true;  // the last row is in view: appends keep it there
    bool m_repaintPending = false;
    bool m_caretShown = true;
    bool m_dragging = false;
    QBasicTimer m_blink;

    int m_rowHeight = 1;
    mutable int m_layoutWidth = -1;
    mutable std::unordered_map<int, std::unique_ptr<QTextLayout>> m_layouts;
};
