#pragma once

#include <QFont>
#include <QString>
#include <QTextLayout>
#include <QTextLine>
#include <compare>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "log_document.h"

class QPainter;
class QColor;
class QTextCharFormat;

// The log's lines wrapped into rows at a width, for the lines that are looked at.
//
// Only lines asked about are laid out, and only while they are: the cache forgets lines off
// screen. A long line is laid out in segments of whole rows, so a key at the end of a line of a
// million characters lays out the last segments again, not the whole line. Equal short lines
// (a peer's sender line comes back with every datagram) share one layout.
class LogLayout {
  public:
    // A wrapped row: which line, and which row of it.
    struct Row {
        int line = 0;
        int row = 0;
        friend auto operator<=>(const Row&, const Row&) = default;
    };
    // One row as laid out: the text line that draws it and where its segment starts.
    struct RowText {
        QTextLine text;
        int offset = 0;  // the segment's first column
        int index = 0;   // the row's number in its line
        int segmentRow = 0;
        bool isValid() const { return text.isValid(); }
        int start() const { return offset + text.textStart(); }
        int length() const { return text.textLength(); }
        qreal x(int column) const { return text.cursorToX(column - offset); }
        int column(qreal x) const { return offset + text.xToCursor(x); }
    };

    explicit LogLayout(const LogDocument& document) : m_document(document) {}

    void setFont(const QFont& font);
    const QFont& font() const { return m_font; }
    int rowHeight() const { return m_rowHeight; }
    void setWidth(int width);
    int width() const { return m_width; }
    // What an input method is composing shows at `at` until it is committed.
    void setPreedit(LogPosition at, const QString& text);
    const QString& preedit() const { return m_preedit; }

    int rowsOf(int line) const;
    RowText row(int line, int row) const;
    // The row that shows `position`: where the caret there is drawn.
    RowText rowAt(LogPosition position) const;
    int rowOf(LogPosition position) const { return rowAt(position).index; }
    // Moves `row` by up to `count` rows (negative: up), stopping at either end; returns by how
    // many it moved.
    int stepRows(Row& row, int count) const;
    bool withinRows(Row from, Row to, int count) const;

    // Draws a line, its selected columns [selectedFrom, selectedTo) in `selected`, each
    // control byte as its code in a box.
    void draw(QPainter& painter, int line, QPointF origin, int selectedFrom, int selectedTo,
              const QTextCharFormat& selected, const QRectF& clip, const QColor& text,
              const QColor& selectedText) const;
    void drawCursor(QPainter& painter, int line, QPointF origin, int column) const;

    // One line's columns [column, removedEnd) became text `delta` columns longer or shorter,
    // and no other line changed.
    void lineEdited(int line, int column, int removedEnd, int delta);
    // Lines from `line` on changed or moved.
    void forgetFrom(int line);
    // Only lines [first, end) are kept laid out.
    void keepOnly(int first, int end);

  private:
    struct Segment {
        int start = 0;
        int firstRow = 0;
        std::shared_ptr<const QTextLayout> layout;
    };
    struct LineLayout {
        std::vector<Segment> segments;
        int rows = 1;
    };

    const LineLayout& lineLayout(int line) const;
    // Lays out a line from its segment `segment` on. Old segments from `reuse` on, whose text
    // lies past an edit and moved by `delta`, are taken over as soon as a new segment ends
    // where one of them now starts: the rows from there on wrap as they did.
    void layFrom(LineLayout& layout, int line, std::size_t segment, std::vector<Segment> reuse = {},
                 int delta = 0) const;
    std::shared_ptr<QTextLayout> layText(std::string_view bytes, int preeditAt,
                                         const QString& preedit) const;
    const Segment& segmentFor(const LineLayout& layout, int column) const;
    const Segment& segmentOfRow(const LineLayout& layout, int row) const;
    void forgetAll();

    const LogDocument& m_document;
    QFont m_font;
    int m_rowHeight = 1;
    int m_width = 1;
    QString m_preedit;
    LogPosition m_preeditAt;

    mutable std::unordered_map<int, std::shared_ptr<LineLayout>> m_lines;
    static constexpr std::size_t kRecentLayouts = 16;
    mutable std::vector<std::pair<std::string, std::shared_ptr<LineLayout>>> m_recent;
    mutable std::size_t m_nextRecent = 0;
};
