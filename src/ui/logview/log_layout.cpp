/*
 * Wraps log lines into rows with QTextLayout on demand and answers row, column and drawing queries
 * from the cached result. A query goes through lineLayout, which takes the line's entry from
 * m_lines, borrows an equal line's from m_recent, or has layFrom build segments out of layText.
 * Segments are then picked by column or by row, and positions inside one count from its own start
 * and first row. After the document changes, lineEdited or forgetFrom must run before the next
 * query, or the rows describe the old text.
 */
#include "log_layout.h"

#include <QFontInfo>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextOption>
#include <algorithm>
#include <cmath>

#include "codepage.h"

namespace {

// Lines longer than this are laid out in segments of about this many characters.
constexpr int kSegmentChars = 4096;
// Lines up to this long may share a layout with an equal line.
constexpr std::size_t kShareUpTo = 512;

bool isControlByte(char byte) {
    // Where char is signed, a Cyrillic byte such as 0xE0 is -32 and would pass the test for being
    // below 0x20; the cast makes it 224.
    const auto u = static_cast<unsigned char>(byte);
    return (u < 0x20 && u != '\t') || u == 0x7F;
}

// Payloads carry line breaks and other control bytes inside one log line. No font at hand
// draws them, so each keeps a blank of its own, which draw() fills with the byte's code in a
// small box: a line stays one line on screen, and CR, LF and ESC look different. Tab keeps
// its tab stop. Decoding stays one UTF-16 unit per byte, so byte columns are character
// columns.
QString displayText(std::string_view bytes, bool* hasControls) {
    const auto& table = cp1251DecodeTable();
    // The buffer can start uninitialized because the loop writes exactly one unit for each byte.
    QString text(static_cast<qsizetype>(bytes.size()), Qt::Uninitialized);
    QChar* out = text.data();
    *hasControls = false;
    for (const char byte : bytes) {
        if (isControlByte(byte)) {
            *out++ = QChar(0x00A0);
            *hasControls = true;
        } else {
            *out++ = QChar(table[static_cast<unsigned char>(byte)]);
        }
    }
    return text;
}

// QFontInfo gives a pixel size even for a font set in points, where QFont::pixelSize() is -1. A 15
// pixel font gives 10; an 8 pixel one gives 5, which is raised to 6.
QFont controlFont(const QFont& font) {
    QFont small = font;
    small.setPixelSize(std::max(6, QFontInfo(font).pixelSize() * 2 / 3));
    return small;
}

QString controlLabel(char byte) {
    return QStringLiteral("%1").arg(static_cast<unsigned char>(byte), 2, 16, QChar(u'0')).toUpper();
}

}  // namespace

// The line spacing is rounded up, so 17.2 becomes 18 and rows placed at whole multiples do not
// overlap. It is at least 1 because the view divides by it.
void LogLayout::setFont(const QFont& font) {
    m_font = font;
    m_rowHeight = std::max(1, static_cast<int>(std::ceil(QFontMetricsF(font).lineSpacing())));
    forgetAll();
}

void LogLayout::setWidth(int width) {
    // Clamping comes before the comparison, so repeated widths of 0 or less all count as 1 and do
    // not empty the cache again.
    width = std::max(1, width);
    if (width == m_width) return;
    m_width = width;
    forgetAll();
}

void LogLayout::setPreedit(LogPosition at, const QString& text) {
    // The line that showed the old text is dropped before m_preeditAt is overwritten, the line
    // that shows the new text after. m_recent needs no cleaning: a line with preedit text never
    // enters it.
    if (!m_preedit.isEmpty()) m_lines.erase(m_preeditAt.line);
    m_preedit = text;
    m_preeditAt = at;
    m_lines.erase(at.line);
}

// Layouts in both caches carry the font and the width, so both must go. m_nextRecent can keep its
// value: it serves as an index only once m_recent has filled up again.
void LogLayout::forgetAll() {
    m_lines.clear();
    m_recent.clear();
}

// m_recent stays, since it finds layouts by a line's bytes and not by its number.
void LogLayout::forgetFrom(int line) {
    std::erase_if(m_lines, [line](const auto& entry) { return entry.first >= line; });
}

void LogLayout::keepOnly(int first, int end) {
    std::erase_if(m_lines, [first, end](const auto& entry) {
        return entry.first < first || entry.first >= end;
    });
}

// Runs after the document has changed, because layFrom reads the new text. A line of one segment,
// or one showing preedit text, is just dropped and laid out whole when next asked for.
void LogLayout::lineEdited(int line, int column, int removedEnd, int delta) {
    const auto found = m_lines.find(line);
    if (found == m_lines.end()) return;
    const LineLayout& old = *found->second;
    const bool preeditLine = !m_preedit.isEmpty() && line == m_preeditAt.line;
    if (old.segments.size() < 2 || preeditLine) {
        m_lines.erase(found);
        return;
    }
    // Rows before the segment ahead of the edit keep their wrapping: a word can at most move
    // back into the row before the one it is in. Only the rest is laid out again.
    std::size_t keep = 0;
    while (keep + 1 < old.segments.size() && old.segments[keep + 1].start <= column) ++keep;
    // With segments starting at 0, 4000 and 8000 and an edit at column 8200, the loop stops at 2
    // and this steps back to 1: only the segment at 0 is kept.
    keep = keep > 0 ? keep - 1 : 0;
    // These starts are still old columns, as removedEnd is; layFrom adds delta. A segment starting
    // exactly at removedEnd is left out, because the text right before it changed.
    std::vector<Segment> reuse;
    for (const Segment& segment : old.segments)
        if (segment.start > removedEnd) reuse.push_back(segment);
    auto edited = std::make_shared<LineLayout>(old);  // the old one may be shared
    layFrom(*edited, line, keep, std::move(reuse), delta);
    found->second = std::move(edited);
}

std::shared_ptr<QTextLayout> LogLayout::layText(std::string_view bytes, int preeditAt,
                                                const QString& preedit) const {
    bool hasControls = false;
    auto layout = std::make_shared<QTextLayout>(displayText(bytes, &hasControls), m_font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout->setTextOption(option);
    // Keeps the shaped text after endLayout, so that drawing does not have to shape it again.
    layout->setCacheEnabled(true);
    QList<QTextLayout::FormatRange> formats;
    if (hasControls) {
        // Each control byte's blank is made as wide as the box drawn into it.
        const QFontMetricsF small(controlFont(m_font));
        // Room for two hex digits and 4 pixels more. If DD is 14 wide, the blank must be 18; a
        // blank of 5 then gets 13 of extra spacing, and draw() insets the box to 16.
        const qreal wanted = small.horizontalAdvance(QStringLiteral("DD")) + 4;
        const qreal blank = QFontMetricsF(m_font).horizontalAdvance(QChar(0x00A0));
        QTextCharFormat wide;
        wide.setFontLetterSpacingType(QFont::AbsoluteSpacing);
        wide.setFontLetterSpacing(std::max<qreal>(0, wanted - blank));
        // A byte's index serves as its position in the text because displayText makes one unit of
        // each byte.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            if (isControlByte(bytes[i])) formats.append({static_cast<int>(i), 1, wide});
    }
    if (!preedit.isEmpty()) {
        layout->setPreeditArea(preeditAt, preedit);
        QTextCharFormat underlined;
        underlined.setFontUnderline(true);
        formats.append({preeditAt, static_cast<int>(preedit.size()), underlined});
    }
    // The formats must be in place before the rows are made, since the extra spacing changes where
    // a row is full.
    if (!formats.isEmpty()) layout->setFormats(formats);
    layout->beginLayout();
    // Rows sit at multiples of m_rowHeight, not at heights of their own, so that row numbers
    // convert straight to pixels: at 18 a row, the third starts at 36.
    for (int row = 0;; ++row) {
        QTextLine textLine = layout->createLine();
        if (!textLine.isValid()) break;
        textLine.setLineWidth(m_width);
        textLine.setPosition(QPointF(0, qreal(row) * m_rowHeight));
    }
    layout->endLayout();
    return layout;
}

// Segments before `segment` stay as they are; its start and first row are read before the resize
// drops it. A new layout has no segments and begins at zero.
void LogLayout::layFrom(LineLayout& layout, int line, std::size_t segment,
                        std::vector<Segment> reuse, int delta) const {
    const std::string_view bytes = m_document.line(line);
    const auto length = static_cast<int>(bytes.size());
    int start = segment < layout.segments.size() ? layout.segments[segment].start : 0;
    int firstRow = segment < layout.segments.size() ? layout.segments[segment].firstRow : 0;
    layout.segments.resize(segment);
    const bool preeditLine = !m_preedit.isEmpty() && line == m_preeditAt.line;
    // The body runs at least once, so an empty line also has a segment and a row; the segment
    // lookups rely on there being a first one.
    do {
        int end = length;
        // A line with preedit text stays in one piece, because the preedit column is handed to
        // layText as it is and that fits only a piece starting at 0.
        if (!preeditLine && length - start > kSegmentChars) {
            // Lay out a stretch, then keep its whole rows: the last may be cut short.
            const auto trial = layText(bytes.substr(static_cast<std::size_t>(start),
                                                    static_cast<std::size_t>(kSegmentChars)),
                                       0, QString());
            const int rows = trial->lineCount();
            // If rows hold 100 characters, the trial's last row starts at 4000 and the segment
            // ends there, leaving the cut row to the next. A trial of a single row is taken whole,
            // so the loop still moves on.
            const int lastStart = rows > 1 ? trial->lineAt(rows - 1).textStart() : kSegmentChars;
            end = start + lastStart;
        }
        Segment piece;
        piece.start = start;
        piece.firstRow = firstRow;
        piece.layout = layText(
            bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)),
            preeditLine ? m_preeditAt.column : 0, preeditLine ? m_preedit : QString());
        firstRow += std::max(1, piece.layout->lineCount());
        layout.segments.push_back(std::move(piece));
        start = end;
        // Wrapping from a row's start depends only on the text after it. With one character
        // inserted, an old segment at 8000 now starts at 8001; once a new segment ends at 8001,
        // that one and those after it fit unchanged. Without such a meeting the loop lays out the
        // rest of the line.
        const auto same = std::find_if(reuse.begin(), reuse.end(), [&](const Segment& old) {
            return old.start + delta == start;
        });
        if (same != reuse.end()) {
            // If the text ahead now takes 83 rows instead of 82, the segments taken over move down
            // by one. Their layouts are shared untouched, as these count rows from their own
            // start.
            const int shift = firstRow - same->firstRow;
            for (auto old = same; old != reuse.end(); ++old) {
                Segment moved = *old;
                moved.start += delta;
                moved.firstRow += shift;
                layout.segments.push_back(std::move(moved));
            }
            const Segment& last = layout.segments.back();
            layout.rows = last.firstRow + std::max(1, last.layout->lineCount());
            return;
        }
    } while (start < length);
    layout.rows = firstRow;
}

// Fills the mutable caches although it is const, so even queries must not run at the same time on
// two threads. Asking for other lines leaves the returned reference valid; forgetting or editing
// this line may not.
const LogLayout::LineLayout& LogLayout::lineLayout(int line) const {
    auto& slot = m_lines[line];
    if (slot) return *slot;
    const std::string_view bytes = m_document.line(line);
    // A peer's sender line comes back with every datagram it sends: a line like one laid out
    // a moment ago shares that layout. A line showing preedit text has a layout of its own.
    const bool shareable =
        bytes.size() <= kShareUpTo && (m_preedit.isEmpty() || line != m_preeditAt.line);
    if (shareable) {
        // Equal bytes are enough for a match, because a new font or width empties m_recent.
        const auto recent =
            std::find_if(m_recent.begin(), m_recent.end(),
                         [bytes](const auto& entry) { return entry.first == bytes; });
        if (recent != m_recent.end()) {
            slot = recent->second;
            return *slot;
        }
    }
    slot = std::make_shared<LineLayout>();
    layFrom(*slot, line, 0);
    if (shareable) {
        if (m_recent.size() < kRecentLayouts)
            m_recent.emplace_back(std::string(bytes), slot);
        else
            m_recent[m_nextRecent] = {std::string(bytes), slot};
        // Advances on additions and replacements alike, going from 15 back to 0. Replacement goes
        // round in turn, whether or not an entry was used lately.
        m_nextRecent = (m_nextRecent + 1) % kRecentLayouts;
    }
    return *slot;
}

// Finds the last segment starting at or before the column. With starts 0 and 4000, column 3999 is
// in the first and 4000 in the second, so a caret on the boundary shows at the start of the later
// row.
const LogLayout::Segment& LogLayout::segmentFor(const LineLayout& layout, int column) const {
    const auto after =
        std::upper_bound(layout.segments.begin(), layout.segments.end(), column,
                         [](int wanted, const Segment& segment) { return wanted < segment.start; });
    return after == layout.segments.begin() ? layout.segments.front() : *(after - 1);
}

// Each segment counts for at least one row, so first rows strictly increase and a row belongs to
// one segment.
const LogLayout::Segment& LogLayout::segmentOfRow(const LineLayout& layout, int row) const {
    const auto after = std::upper_bound(
        layout.segments.begin(), layout.segments.end(), row,
        [](int wanted, const Segment& segment) { return wanted < segment.firstRow; });
    return after == layout.segments.begin() ? layout.segments.front() : *(after - 1);
}

// Lays the line out if it is not cached, so a walk over many lines pays for each of them.
int LogLayout::rowsOf(int line) const { return lineLayout(line).rows; }

LogLayout::RowText LogLayout::row(int line, int row) const {
    const LineLayout& layout = lineLayout(line);
    const Segment& segment = segmentOfRow(layout, row);
    RowText text;
    text.text = segment.layout->lineAt(row - segment.firstRow);
    text.offset = segment.start;
    text.index = row;
    text.segmentRow = segment.firstRow;
    return text;
}

LogLayout::RowText LogLayout::rowAt(LogPosition position) const {
    const LineLayout& layout = lineLayout(position.line);
    const Segment& segment = segmentFor(layout, position.column);
    RowText text;
    text.text = segment.layout->lineForTextPosition(position.column - segment.start);
    text.offset = segment.start;
    text.segmentRow = segment.firstRow;
    text.index = segment.firstRow + (text.text.isValid() ? text.text.lineNumber() : 0);
    return text;
}

int LogLayout::stepRows(Row& row, int count) const {
    int moved = 0;
    const int lines = m_document.lineCount();
    while (count > 0) {
        const int rows = rowsOf(row.line);
        if (row.row + count < rows) {
            row.row += count;
            return moved + count;
        }
        if (row.line + 1 >= lines) {
            moved += rows - 1 - row.row;
            row.row = rows - 1;
            return moved;
        }
        count -= rows - row.row;
        moved += rows - row.row;
        row = Row{row.line + 1, 0};
    }
    while (count < 0) {
        if (row.row + count >= 0) {
            row.row += count;
            return moved - count;
        }
        if (row.line == 0) {
            moved += row.row;
            row.row = 0;
            return moved;
        }
        // The extra one is the step from this line's row 0 to the last row of the line above.
        count += row.row + 1;
        moved += row.row + 1;
        row.line -= 1;
        row.row = rowsOf(row.line) - 1;
    }
    return moved;
}

// The distance may start negative: from row 5 of a 6-row line to row 0 of the next it is -5, then
// 1. Every line adds at least one row, so passing count is final, and a far target does not get
// all lines between laid out.
bool LogLayout::withinRows(Row from, Row to, int count) const {
    if (to < from) return false;
    int distance = to.row - from.row;
    for (int line = from.line; line < to.line; ++line) {
        distance += rowsOf(line);
        if (distance > count) return false;
    }
    return distance <= count;
}

void LogLayout::draw(QPainter& painter, int line, QPointF origin, int selectedFrom, int selectedTo,
                     const QTextCharFormat& selected, const QRectF& clip, const QColor& text,
                     const QColor& selectedText) const {
    const LineLayout& layout = lineLayout(line);
    for (const Segment& segment : layout.segments) {
        const QPointF at(origin.x(), origin.y() + qreal(segment.firstRow) * m_rowHeight);
        const qreal height = qreal(std::max(1, segment.layout->lineCount())) * m_rowHeight;
        // Of a long line, only the segments that touch the clip are drawn.
        if (at.y() > clip.bottom() || at.y() + height < clip.top()) continue;
        QList<QTextLayout::FormatRange> ranges;
        const int length = static_cast<int>(segment.layout->text().size());
        // Selected columns 5000 to 9000 in a segment of 4000 characters starting at 4000 become
        // 1000 to 4000. A segment outside the selection ends up with from equal to to, and gets no
        // range.
        const int from = std::clamp(selectedFrom - segment.start, 0, length);
        const int to = std::clamp(selectedTo - segment.start, 0, length);
        if (to > from) ranges.append({from, to - from, selected});
        segment.layout->draw(&painter, at, ranges, clip);
    }
    const std::string_view bytes = m_document.line(line);
    // The boxes come after the text, on top of the blanks and of any selection background.
    if (std::none_of(bytes.begin(), bytes.end(), isControlByte)) return;
    painter.save();
    painter.setFont(controlFont(m_font));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (!isControlByte(bytes[i])) continue;
        const int column = static_cast<int>(i);
        const RowText row = rowAt(LogPosition{line, column});
        if (!row.isValid()) continue;
        const qreal x1 = row.x(column);
        // At least 4 wide, so that the box keeps a width of 2 after the inset of 1 on each side.
        const qreal x2 = std::max(x1 + 4, row.x(column + 1));
        const qreal y = origin.y() + qreal(row.index) * m_rowHeight;
        if (y > clip.bottom() || y + m_rowHeight < clip.top()) continue;
        const QRectF box(origin.x() + x1 + 1, y + 1, x2 - x1 - 2, m_rowHeight - 2);
        painter.setPen(column >= selectedFrom && column < selectedTo ? selectedText : text);
        painter.drawRect(box.adjusted(0, 0, -0.5, -0.5));
        painter.drawText(box, Qt::AlignCenter, controlLabel(bytes[i]));
    }
    painter.restore();
}

// The view adds the preedit's length to the column. That still finds the right segment, because a
// line with preedit text has only one.
void LogLayout::drawCursor(QPainter& painter, int line, QPointF origin, int column) const {
    const LineLayout& layout = lineLayout(line);
    const Segment& segment = segmentFor(layout, column);
    segment.layout->drawCursor(
        &painter, QPointF(origin.x(), origin.y() + qreal(segment.firstRow) * m_rowHeight),
        column - segment.start);
}
