#include "log_view.h"

#include <unistd.h>

#include <QAccessible>
#include <QApplication>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QStyleHints>
#include <algorithm>
#include <cmath>
#include <string>

#include "codepage.h"
#include "log_text_mime.h"
#include "memory_budget.h"

namespace {

constexpr int kMarginX = 2;
constexpr int kMarginTop = 1;

// Decoding stays one UTF-16 unit per byte, so byte columns are character columns.
void decodeInto(QChar* out, std::string_view bytes) {
    const auto& table = cp1251DecodeTable();
    for (const char byte : bytes) *out++ = QChar(table[static_cast<unsigned char>(byte)]);
}

QString decode(std::string_view bytes) {
    QString text(static_cast<qsizetype>(bytes.size()), Qt::Uninitialized);
    decodeInto(text.data(), bytes);
    return text;
}

// Payloads carry line breaks and other control bytes inside one log line. No font at hand
// draws them, so each keeps a blank of its own, which paintEvent fills with the byte's code
// in a small box: a line stays one line on screen, and CR, LF and ESC look different. Tab
// keeps its tab stop.
std::string encode(QStringView text) {
    return utf16ToCp1251(
        std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()), text.size()));
}

QString decodeLines(const LogDocument::Text& text) {
    QString joined(static_cast<qsizetype>(text.characters()), Qt::Uninitialized);
    QChar* out = joined.data();
    const auto pieces = text.pieces();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) *out++ = QChar(u'\n');
        decodeInto(out, pieces[i]);
        out += pieces[i].size();
    }
    return joined;
}

// Pasted text may come with any of the three line-break conventions.
QStringList splitLines(const QString& text) {
    QStringList pieces;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c != u'\n' && c != u'\r') continue;
        pieces.append(text.mid(start, i - start));
        if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
        start = i + 1;
    }
    pieces.append(text.mid(start));
    return pieces;
}

// The log may take a quarter of the memory the process can have before its oldest received
// lines go.
std::size_t defaultBudget() { return logMemoryBudget(); }

// Appends arriving in a flood repaint once a frame, not once per event-loop pass.
constexpr int kAppendRepaintMs =
    static_cast<int>(std::chrono::milliseconds(LogView::kFrameInterval).count());
// While more than half a screen of new lines comes in every frame, the text runs past faster
// than anyone reads it: 20 frames a second then show as much and cost a third of the drawing.
constexpr int kStreamRepaintMs = 50;
// While every frame brings more new lines than the screen has rows, no line of one frame is
// still there in the next: 10 frames a second show that stream as well, at half the cost.
constexpr int kFloodRepaintMs = 100;
// Past this many lines since the last frame, one line in kLinesPerLook looks whether the
// next frame is due.
constexpr int kLinesEachLooking = 256;
constexpr int kLinesPerLook = 16;
// A frame comes this early when lines come in; until then they wait for their frame.
constexpr int earliest(int frameMs) { return frameMs - frameMs / 4; }

bool isWordChar(QChar c) { return c.isLetterOrNumber() || c == u'_'; }

}  // namespace

LogView::LogView(QWidget* parent) : QAbstractScrollArea(parent) {
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    viewport()->setCursor(Qt::IBeamCursor);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    for (Position* position : {&m_caret, &m_anchor, &m_reportedCaret, &m_reportedAnchor})
        m_doc.track(position);
    m_doc.setListener(this);
    m_doc.setBudget(defaultBudget());
    updateMetrics();
}

LogView::~LogView() {
    m_doc.setListener(nullptr);
    for (Position* position : {&m_caret, &m_anchor, &m_reportedCaret, &m_reportedAnchor})
        m_doc.untrack(position);
}

void LogView::appendLine(std::string_view cp1251) {
    m_doc.appendReceived(cp1251);
    // The caret and selection stay where the user left them; the view keeps showing the
    // newest line for as long as it showed the end before.
    if (m_pinnedToEnd) m_followEnd = true;
    repaintForAppend();
}

void LogView::aboutToChange(LogDocument::Origin origin) {
    // Lines received before a trim or an edit are told as they stood.
    Q_UNUSED(origin);
    flushAccessibleInsert();
}

void LogView::changed(const LogDocument::Change& change) {
    // A line after the last one, as a flood brings them: no layout or row to move.
    const bool atTheEnd = change.origin == LogDocument::Origin::Received &&
                          change.from == change.removedTo && change.inserted.size() == 2 &&
                          change.inserted.front().empty() &&
                          change.insertedTo.line + 1 == lineCount();
    if (atTheEnd && !QAccessible::isActive()) return;
    const int lines = change.insertedTo.line - change.removedTo.line;
    const bool linesBefore = change.from == change.removedTo && change.from.column == 0 &&
                             change.inserted.size() > 1 && change.inserted.back().empty();
    // A line not there before has no layout to forget: an append costs nothing here.
    const int oldCount = lineCount() - lines;
    const int firstChanged = change.from == change.removedTo && change.inserted.size() > 1 &&
                                     change.inserted.front().empty()
                                 ? change.from.line + 1
                                 : change.from.line;
    if (lines == 0 && change.from.line == change.removedTo.line)
        m_layout.lineEdited(change.from.line, change.from.column, change.removedTo.column,
                            change.insertedTo.column - change.removedTo.column);
    else if (firstChanged < oldCount)
        forgetLayouts(firstChanged);
    if (m_top.line > change.removedTo.line || (linesBefore && m_top.line >= change.from.line)) {
        m_top.line += lines;
    } else if (m_top.line > change.from.line) {
        m_top = Row{change.from.line, 0};
    }
    m_top.line = std::clamp(m_top.line, 0, lineCount() - 1);
    if (change.origin != LogDocument::Origin::User) m_preferredX = -1;
    if (!QAccessible::isActive()) return;
    const auto offset = static_cast<qsizetype>(m_doc.offsetOf(change.from));
    if (change.origin == LogDocument::Origin::Received && change.from == change.removedTo) {
        // A flood tells a screen reader once a frame, all the new lines in one event.
        qsizetype length = 0;
        for (const std::string_view piece : change.inserted)
            length += static_cast<qsizetype>(piece.size()) + 1;
        length -= 1;
        if (m_pendingInsertFrom >= 0 && m_pendingInsertFrom + m_pendingInsertLength != offset)
            flushAccessibleInsert();
        if (m_pendingInsertFrom < 0) m_pendingInsertFrom = offset;
        m_pendingInsertLength += length;
        if (!isVisible()) flushAccessibleInsert();
        return;
    }
    flushAccessibleInsert();
    if (change.origin == LogDocument::Origin::Trim) {
        // The dropped text is gone already; its length is what a reader needs to keep up.
        if (change.removedChars > 0) {
            QAccessibleTextRemoveEvent removed(
                this, static_cast<int>(offset),
                QString(static_cast<qsizetype>(change.removedChars), u' '));
            QAccessible::updateAccessibility(&removed);
        }
        if (!change.inserted.empty()) {
            const QString notice = shownTextBetween(change.from, change.insertedTo);
            QAccessibleTextInsertEvent inserted(this, static_cast<int>(offset), notice);
            QAccessible::updateAccessibility(&inserted);
        }
        return;
    }
    const QString removed = change.removed ? shownText(*change.removed) : QString();
    const QString inserted = shownTextBetween(change.from, change.insertedTo);
    if (!removed.isEmpty() && !inserted.isEmpty()) {
        QAccessibleTextUpdateEvent updated(this, static_cast<int>(offset), removed, inserted);
        QAccessible::updateAccessibility(&updated);
    } else if (!removed.isEmpty()) {
        QAccessibleTextRemoveEvent removedEvent(this, static_cast<int>(offset), removed);
        QAccessible::updateAccessibility(&removedEvent);
    } else if (!inserted.isEmpty()) {
        QAccessibleTextInsertEvent insertedEvent(this, static_cast<int>(offset), inserted);
        QAccessible::updateAccessibility(&insertedEvent);
    }
}

void LogView::flushAccessibleInsert() {
    if (m_pendingInsertFrom < 0) return;
    const qsizetype from = m_pendingInsertFrom;
    const qsizetype length = m_pendingInsertLength;
    m_pendingInsertFrom = -1;
    m_pendingInsertLength = 0;
    if (!QAccessible::isActive()) return;
    const auto start = static_cast<std::size_t>(from);
    const QString text = shownTextBetween(
        m_doc.positionOf(start), m_doc.positionOf(start + static_cast<std::size_t>(length)));
    QAccessibleTextInsertEvent inserted(this, static_cast<int>(from), text);
    QAccessible::updateAccessibility(&inserted);
}

void LogView::setMemoryBudgetForTesting(std::size_t bytes) { m_doc.setBudget(bytes); }

void LogView::setLines(const QStringList& lines) {
    std::vector<std::string> encoded;
    encoded.reserve(static_cast<std::size_t>(lines.size()));
    for (const QString& line : lines) encoded.push_back(encode(line));
    m_doc.reset(encoded);
    m_top = Row{};
    m_preferredX = -1;
    m_pendingInsertFrom = -1;
    m_pendingInsertLength = 0;
    forgetLayouts(0);
    repaintSoon();
}

void LogView::setText(const QString& text) { setLines(splitLines(text)); }

int LogView::lineCount() const { return m_doc.lineCount(); }

std::string_view LogView::lineBytes(int index) const { return m_doc.line(index); }

QString LogView::line(int index) const { return decode(lineBytes(index)); }

QStringList LogView::lines() const {
    QStringList result;
    result.reserve(lineCount());
    m_doc.store().forEachLine(0, m_doc.store().lineCount(),
                              [&result](std::string_view bytes) { result.append(decode(bytes)); });
    return result;
}

QString LogView::text() const { return textBetween(Position{}, endPosition()); }

int LogView::characterCount() const {
    return static_cast<int>(std::min<std::size_t>(m_doc.characterCount(), INT_MAX));
}

int LogView::offsetOf(Position position) const {
    return static_cast<int>(std::min<std::size_t>(m_doc.offsetOf(position), INT_MAX));
}

LogView::Position LogView::positionOf(int offset) const {
    return m_doc.positionOf(static_cast<std::size_t>(std::max(0, offset)));
}

QString LogView::shownTextBetween(Position from, Position to) const {
    return shownText(m_doc, m_doc.clamped(from), m_doc.clamped(to));
}

QString LogView::textBetween(int from, int to) const {
    return textBetween(positionOf(from), positionOf(to));
}

void LogView::setCaretPosition(Position position) { moveCaret(m_doc.clamped(position), false); }

void LogView::setSelection(Position anchor, Position caret) {
    m_anchor = m_doc.clamped(anchor);
    moveCaret(m_doc.clamped(caret), true);
}

void LogView::replaceText(Position from, Position to, const QString& text) {
    from = m_doc.clamped(from);
    to = m_doc.clamped(to);
    if (to < from) std::swap(from, to);
    m_doc.closeStep();
    m_caret = replaceRange(from, to, text, EditKind::Other);
    edited(from.line);
}

LogView::Position LogView::positionAtPoint(QPoint point) const {
    settle();
    return positionAt(point);
}

std::pair<LogView::Position, LogView::Position> LogView::rowAround(Position position) const {
    position = m_doc.clamped(position);
    const LogLayout::RowText row = m_layout.rowAt(position);
    if (!row.isValid()) return {Position{position.line, 0}, Position{position.line, 0}};
    return {Position{position.line, row.start()},
            Position{position.line, row.start() + row.length()}};
}

QString LogView::selectedText() const {
    const auto [from, to] = selection();
    return textBetween(from, to);
}

int LogView::firstVisibleLine() const {
    settle();
    return m_top.line;
}

int LogView::lastVisibleLine() const {
    settle();
    Row row = m_top;
    stepRows(row, visibleRows() - 1);
    return row.line;
}

QSize LogView::sizeHint() const {
    const int frame = 2 * frameWidth();
    return QSize(fontMetrics().averageCharWidth() * 30 + 2 * kMarginX + frame,
                 rowHeight() * 6 + kMarginTop + frame);
}

QSize LogView::minimumSizeHint() const {
    const int frame = 2 * frameWidth();
    return QSize(fontMetrics().averageCharWidth() * 2 + 2 * kMarginX + frame,
                 rowHeight() + kMarginTop + frame);
}

QVariant LogView::inputMethodQuery(Qt::InputMethodQuery query) const {
    switch (query) {
        case Qt::ImEnabled:
            return true;
        case Qt::ImCursorRectangle:
            return caretRect();
        case Qt::ImFont:
            return font();
        case Qt::ImCursorPosition:
            return m_caret.column;
        case Qt::ImCurrentSelection:
            return m_anchor.line == m_caret.line ? selectedText() : QString();
        case Qt::ImMaximumTextLength:
            return QVariant();  // no limit
        case Qt::ImHints:
            return static_cast<int>(Qt::ImhMultiLine);
        case Qt::ImAnchorPosition:
            return m_anchor.line == m_caret.line ? m_anchor.column : m_caret.column;
        case Qt::ImSurroundingText:
            return line(m_caret.line);
        default:
            return QAbstractScrollArea::inputMethodQuery(query);
    }
}

void LogView::selectAll() {
    m_anchor = Position{};
    m_caret = endPosition();
    m_followCaret = true;
    m_doc.closeStep();
    restartBlink();
    repaintSoon();
    caretChanged(false);
}

void LogView::undo() {
    if (!m_doc.canUndo()) return;
    const LogDocument::Restored restored = m_doc.undo();
    m_caret = restored.caret;
    m_anchor = restored.anchor;
    edited(0);
}

void LogView::redo() {
    if (!m_doc.canRedo()) return;
    m_caret = m_doc.redo().caret;
    edited(0);
}

void LogView::paintEvent(QPaintEvent* event) {
    flushAccessibleInsert();
    m_repaintPending = false;
    m_sinceRepaint.start();
    const int rows = visibleRows();
    m_appendFrameMs = m_appendedSincePaint >= rows       ? kFloodRepaintMs
                      : m_appendedSincePaint * 2 >= rows ? kStreamRepaintMs
                                                         : kAppendRepaintMs;
    m_appendedSincePaint = 0;
    settle();
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::Text));

    const auto [selFrom, selTo] = selection();
    QTextCharFormat selectedFormat;
    selectedFormat.setBackground(palette().brush(QPalette::Highlight));
    selectedFormat.setForeground(palette().brush(QPalette::HighlightedText));
    const bool caretDrawn = m_caretShown && hasFocus();

    const int bottom = viewport()->height();
    qreal y = kMarginTop - qreal(m_top.row) * rowHeight();
    int line = m_top.line;
    const QColor text = palette().color(QPalette::Text);
    const QColor selectedText = palette().color(QPalette::HighlightedText);
    for (; line < lineCount() && y < bottom; ++line) {
        int from = 0;
        int to = 0;
        if (selFrom != selTo && line >= selFrom.line && line <= selTo.line) {
            from = line == selFrom.line ? selFrom.column : 0;
            to = line == selTo.line ? selTo.column : static_cast<int>(lineBytes(line).size());
        }
        const QPointF origin(kMarginX, y);
        const int rows = rowsOf(line);
        m_layout.draw(painter, line, origin, from, to, selectedFormat, event->rect(), text,
                      selectedText);
        if (line >= selFrom.line && line < selTo.line) {
            // A selected line break shows as a space's width past the line's end.
            const LogLayout::RowText lastRow = m_layout.row(line, rows - 1);
            const qreal width = lastRow.isValid() ? lastRow.text.naturalTextWidth() : 0;
            const QRectF gap(origin.x() + width, origin.y() + qreal(rows - 1) * rowHeight(),
                             fontMetrics().horizontalAdvance(u' '), rowHeight());
            painter.fillRect(gap, palette().brush(QPalette::Highlight));
        }
        if (caretDrawn && line == m_caret.line)
            m_layout.drawCursor(painter, line, origin,
                                m_caret.column + static_cast<int>(m_preedit.size()));
        if (line == m_dropCaret.line)
            m_layout.drawCursor(painter, line, origin, m_dropCaret.column);
        y += qreal(rows) * rowHeight();
    }
    // Only what is on screen keeps its layout.
    m_layout.keepOnly(m_top.line, line);
}

QRect LogView::characterRect(Position position) const {
    settle();
    const Row row{position.line, rowOf(position)};
    if (row < m_top || !withinRows(m_top, row, visibleRows() - 1)) return QRect();
    int rowsAbove = row.row - m_top.row;
    for (int line = m_top.line; line < row.line; ++line) rowsAbove += rowsOf(line);
    const LogLayout::RowText textLine = m_layout.rowAt(position);
    if (!textLine.isValid()) return QRect();
    const qreal x1 = textLine.x(position.column);
    const int length = static_cast<int>(lineBytes(position.line).size());
    const qreal x2 = position.column < length ? textLine.x(position.column + 1)
                                              : x1 + fontMetrics().horizontalAdvance(u' ');
    return QRect(kMarginX + static_cast<int>(x1), kMarginTop + rowsAbove * rowHeight(),
                 std::max(1, static_cast<int>(std::ceil(x2 - x1))), rowHeight());
}

void LogView::scrollToPosition(Position position) {
    m_top = Row{position.line, rowOf(position)};
    m_followEnd = false;
    repaintSoon();
}

void LogView::focusInEvent(QFocusEvent* event) {
    restartBlink();
    repaintSoon();
    QAbstractScrollArea::focusInEvent(event);
}

void LogView::focusOutEvent(QFocusEvent* event) {
    m_blink.stop();
    m_input.focusOut();
    repaintSoon();
    QAbstractScrollArea::focusOutEvent(event);
}

void LogView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    m_layout.setWidth(wrapWidth());
}

void LogView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange) {
        updateMetrics();
        forgetLayouts(0);
        repaintSoon();
    }
    QAbstractScrollArea::changeEvent(event);
}

bool LogView::event(QEvent* event) {
    if (event->type() == QEvent::ShortcutOverride &&
        m_input.shortcutOverride(static_cast<QKeyEvent*>(event)))
        return true;
    return QAbstractScrollArea::event(event);
}

void LogView::keyPressEvent(QKeyEvent* event) { m_input.keyPress(event); }
void LogView::inputMethodEvent(QInputMethodEvent* event) { m_input.inputMethod(event); }
void LogView::mousePressEvent(QMouseEvent* event) { m_input.mousePress(event); }
void LogView::mouseMoveEvent(QMouseEvent* event) { m_input.mouseMove(event); }
void LogView::mouseReleaseEvent(QMouseEvent* event) { m_input.mouseRelease(event); }
void LogView::mouseDoubleClickEvent(QMouseEvent* event) { m_input.mouseDoubleClick(event); }
void LogView::wheelEvent(QWheelEvent* event) { m_input.wheel(event); }
void LogView::dragEnterEvent(QDragEnterEvent* event) { m_input.dragEnter(event); }
void LogView::dragMoveEvent(QDragMoveEvent* event) { m_input.dragMove(event); }
void LogView::dragLeaveEvent(QDragLeaveEvent* event) { m_input.dragLeave(event); }
void LogView::dropEvent(QDropEvent* event) { m_input.drop(event); }
void LogView::contextMenuEvent(QContextMenuEvent* event) { m_input.contextMenu(event); }
void LogView::copy() const { const_cast<LogInput&>(m_input).copy(); }
void LogView::cut() { m_input.cut(); }
void LogView::paste() { m_input.paste(); }

void LogView::dragCaretTo(Position position) {
    m_preferredX = -1;
    if (position != m_caret) {
        m_caret = position;
        restartBlink();
        caretChanged(false);
    }
    repaintSoon();
}

void LogView::scrollByRows(int rows) {
    settle();
    stepRows(m_top, rows);
    repaintSoon();
}

void LogView::setDropCaret(Position position) {
    m_dropCaret = position;
    repaintSoon();
}

void LogView::setPreedit(const QString& text) {
    m_preedit = text;
    m_layout.setPreedit(m_caret, m_preedit);
    repaintSoon();
}

void LogView::timerEvent(QTimerEvent* event) {
    if (event->timerId() == m_repaintTimer.timerId()) {
        m_repaintTimer.stop();
        viewport()->update();
        return;
    }
    if (event->timerId() != m_blink.timerId()) {
        QAbstractScrollArea::timerEvent(event);
        return;
    }
    m_caretShown = !m_caretShown;
    viewport()->update(caretRect());
}

int LogView::visibleRows() const {
    return std::max(1, (viewport()->height() - kMarginTop) / rowHeight());
}

int LogView::wrapWidth() const { return std::max(1, viewport()->width() - 2 * kMarginX); }

LogView::Position LogView::positionAt(Row row, qreal x) const {
    const LogLayout::RowText textLine = m_layout.row(row.line, row.row);
    if (!textLine.isValid()) return Position{row.line, 0};
    const int start = textLine.start();
    const int end = start + textLine.length();
    int column = textLine.column(x);
    if (row.row + 1 < rowsOf(row.line) && column >= end && end > start) column = end - 1;
    return Position{row.line, std::clamp(column, start, end)};
}

LogView::Position LogView::positionAt(QPoint point) const {
    Row row = m_top;
    const int offset = static_cast<int>(std::floor(qreal(point.y() - kMarginTop) / rowHeight()));
    stepRows(row, offset);
    return positionAt(row, point.x() - kMarginX);
}

qreal LogView::caretX() const {
    const LogLayout::RowText textLine = m_layout.rowAt(m_caret);
    return textLine.isValid() ? textLine.x(m_caret.column) : 0;
}

QRect LogView::caretRect() const {
    settle();
    const Row caretRow{m_caret.line, rowOf(m_caret)};
    if (caretRow < m_top || !withinRows(m_top, caretRow, visibleRows())) return QRect();
    int rowsAbove = caretRow.row - m_top.row;
    for (int line = m_top.line; line < caretRow.line; ++line) rowsAbove += rowsOf(line);
    const int x = kMarginX + static_cast<int>(caretX());
    return QRect(x - 1, kMarginTop + rowsAbove * rowHeight(), 3, rowHeight());
}

LogView::Position LogView::endPosition() const {
    const int last = lineCount() - 1;
    return Position{last, static_cast<int>(lineBytes(last).size())};
}

std::pair<LogView::Position, LogView::Position> LogView::selection() const {
    return m_anchor < m_caret ? std::pair(m_anchor, m_caret) : std::pair(m_caret, m_anchor);
}

QString LogView::textBetween(Position from, Position to) const {
    if (!(from < to)) return QString();
    return decodeLines(m_doc.textBetween(from, to));
}

void LogView::settle() const {
    const int count = lineCount();
    if (m_top.line >= count) m_top = Row{count - 1, 0};
    m_top.row = std::clamp(m_top.row, 0, rowsOf(m_top.line) - 1);
    const int rows = visibleRows();
    if (m_followCaret) {
        m_followCaret = false;
        m_followEnd = false;
        const Row caretRow{m_caret.line, rowOf(m_caret)};
        if (caretRow < m_top) {
            m_top = caretRow;
        } else if (!withinRows(m_top, caretRow, rows - 1)) {
            m_top = caretRow;
            stepRows(m_top, -(rows - 1));
        }
    } else if (m_followEnd) {
        m_followEnd = false;
        m_top = Row{count - 1, rowsOf(count - 1) - 1};
        stepRows(m_top, -(rows - 1));
    }
    // Never leave the view half empty while there is text above it.
    Row bottom = m_top;
    const int short_ = rows - 1 - stepRows(bottom, rows - 1);
    if (short_ > 0) stepRows(m_top, -short_);
    m_pinnedToEnd = bottom.line == count - 1 && bottom.row == rowsOf(count - 1) - 1;
}

void LogView::followCaret() {
    m_followCaret = true;
    repaintSoon();
}

void LogView::repaintSoon() {
    // update() coalesces too, but an append must cost next to nothing on a busy log.
    if (m_repaintPending) return;
    m_repaintPending = true;
    viewport()->update();
}

void LogView::repaintForAppend() {
    ++m_appendedSincePaint;
    // A paint is on its way already, or lines wait for their frame.
    const bool waiting = m_repaintTimer.isActive();
    if (m_repaintPending && !waiting) return;
    // Once many lines have come since the last frame, only every so many looks at the
    // clock: in a flood that is a few microseconds apart, and a look for each line was a
    // sixth of the window's time. While few come, each looks, so that its frame is painted
    // in the wake-up that brings it. The timer waiting meanwhile paints the frame anyway.
    if (waiting && m_appendedSincePaint > kLinesEachLooking &&
        m_appendedSincePaint % kLinesPerLook != 0)
        return;
    // A single datagram shows at once; a flood shows every frame, so painting never holds
    // up reading.
    const int frame = m_appendFrameMs;
    const qint64 since = m_sinceRepaint.isValid() ? m_sinceRepaint.elapsed() : frame;
    // Lines come in hand-overs about kFrameInterval apart (whoever feeds the log gathers what
    // comes within one), each a little short of a frame's end: a frame is painted in the
    // wake-up of the first hand-over in its last quarter, not on a timer of its own a few
    // milliseconds later.
    if (since >= earliest(frame)) {
        m_repaintTimer.stop();
        m_repaintPending = true;
        viewport()->update();
        return;
    }
    if (waiting) return;
    m_repaintPending = true;
    // Should the lines stop, the frame still comes; while they stream, the next hand-over
    // comes before this and paints it.
    const qint64 slack = frame > kAppendRepaintMs ? kAppendRepaintMs : 0;
    m_repaintTimer.start(static_cast<int>(frame - since + slack), Qt::PreciseTimer, this);
}

void LogView::restartBlink() {
    m_caretShown = true;
    const int flash = QGuiApplication::styleHints()->cursorFlashTime();
    if (hasFocus() && flash > 0)
        m_blink.start(flash / 2, this);
    else
        m_blink.stop();
}

void LogView::forgetLayouts(int fromLine) { m_layout.forgetFrom(fromLine); }

void LogView::updateMetrics() {
    m_layout.setFont(font());
    m_layout.setWidth(wrapWidth());
}

void LogView::moveCaret(Position position, bool extend) {
    m_caret = position;
    if (!extend) m_anchor = position;
    m_preferredX = -1;  // vertical moves put theirs back
    m_doc.closeStep();
    restartBlink();
    followCaret();
    caretChanged(!m_input.dragging());
}

void LogView::moveVertically(int rows, bool extend) {
    if (m_preferredX < 0) m_preferredX = caretX();
    const qreal x = m_preferredX;
    Row row{m_caret.line, rowOf(m_caret)};
    if (stepRows(row, rows) == 0) return;
    moveCaret(positionAt(row, x), extend);
    m_preferredX = x;
}

void LogView::page(int direction, bool extend) {
    if (m_preferredX < 0) m_preferredX = caretX();
    const qreal x = m_preferredX;
    const int rows = direction * std::max(1, visibleRows() - 1);
    Row row{m_caret.line, rowOf(m_caret)};
    stepRows(row, rows);
    // The text moves by the same page, so the caret keeps its place on screen.
    stepRows(m_top, rows);
    moveCaret(positionAt(row, x), extend);
    m_preferredX = x;
}

void LogView::moveWord(int direction, bool extend) {
    Position p = m_caret;
    QString text = line(p.line);
    if (direction < 0) {
        if (p.column == 0 && p.line > 0) {
            --p.line;
            text = line(p.line);
            p.column = text.size();
        }
        while (p.column > 0 && !isWordChar(text[p.column - 1])) --p.column;
        while (p.column > 0 && isWordChar(text[p.column - 1])) --p.column;
    } else {
        if (p.column == text.size() && p.line + 1 < lineCount()) {
            p = Position{p.line + 1, 0};
            text = line(p.line);
        }
        while (p.column < text.size() && isWordChar(text[p.column])) ++p.column;
        while (p.column < text.size() && !isWordChar(text[p.column])) ++p.column;
    }
    moveCaret(p, extend);
}

void LogView::selectWordAt(Position position) {
    const QString text = line(position.line);
    int from = position.column;
    int to = position.column;
    if (from < text.size() && isWordChar(text[from])) {
        while (from > 0 && isWordChar(text[from - 1])) --from;
        while (to < text.size() && isWordChar(text[to])) ++to;
    } else if (from < text.size()) {
        ++to;
    }
    m_anchor = Position{position.line, from};
    moveCaret(Position{position.line, to}, true);
}

void LogView::edited(int fromLine) {
    // The layout has followed the change already, told by the document.
    Q_UNUSED(fromLine);
    m_anchor = m_caret;
    m_preferredX = -1;
    restartBlink();
    followCaret();
    caretChanged(false);
}

LogView::Position LogView::replaceRange(Position from, Position to, const QString& text,
                                        EditKind kind) {
    const QStringList lines = splitLines(text);
    std::vector<std::string> encoded;
    encoded.reserve(static_cast<std::size_t>(lines.size()));
    for (const QString& line : lines) encoded.push_back(encode(line));
    const std::vector<std::string_view> pieces(encoded.begin(), encoded.end());
    return m_doc.edit(from, to, pieces, kind, m_caret, m_anchor);
}

bool LogView::deleteSelection(EditKind kind) {
    if (!hasSelection()) return false;
    const auto [from, to] = selection();
    replaceRange(from, to, QString(), kind);
    m_caret = from;
    edited(from.line);
    return true;
}

void LogView::insertText(const QString& text, EditKind kind) {
    const auto [from, to] = selection();
    // Typing over a selection starts a step of its own.
    if (from != to) m_doc.closeStep();
    m_caret = replaceRange(from, to, text, from != to ? EditKind::Other : kind);
    edited(from.line);
}

void LogView::splitAtCaret() {
    const auto [from, to] = selection();
    m_caret = replaceRange(from, to, QStringLiteral("\n"), EditKind::Other);
    edited(from.line);
}

void LogView::backspace() {
    if (deleteSelection()) return;
    Position from = m_caret;
    if (from.column > 0) {
        --from.column;
    } else if (from.line > 0) {
        from = Position{from.line - 1, static_cast<int>(lineBytes(from.line - 1).size())};
    } else {
        return;
    }
    replaceRange(from, m_caret, QString(), EditKind::Backspace);
    m_caret = from;
    edited(from.line);
}

void LogView::deleteForward() {
    if (deleteSelection()) return;
    Position to = m_caret;
    const int length = static_cast<int>(lineBytes(to.line).size());
    if (to.column < length) {
        ++to.column;
    } else if (to.line + 1 < lineCount()) {
        to = Position{to.line + 1, 0};
    } else {
        return;
    }
    replaceRange(m_caret, to, QString(), EditKind::DeleteForward);
    edited(m_caret.line);
}

void LogView::caretChanged(bool offerPrimary) {
    if (m_caret == m_reportedCaret && m_anchor == m_reportedAnchor) return;
    const auto reported = std::minmax(m_reportedCaret, m_reportedAnchor);
    const bool selectionChanged = selection() != std::pair(reported.first, reported.second);
    m_reportedCaret = m_caret;
    m_reportedAnchor = m_anchor;
    if (offerPrimary && hasSelection() && selectionChanged) m_input.offerPrimarySelection();
    if (!QAccessible::isActive()) return;
    QAccessibleTextCursorEvent moved(this, offsetOf(m_caret));
    QAccessible::updateAccessibility(&moved);
    if (selectionChanged) {
        const auto [from, to] = selection();
        QAccessibleTextSelectionEvent selected(this, offsetOf(from), offsetOf(to));
        selected.setCursorPosition(offsetOf(m_caret));
        QAccessible::updateAccessibility(&selected);
    }
}

void LogView::selectLineAt(Position position) {
    m_anchor = Position{position.line, 0};
    m_caret = Position{position.line, static_cast<int>(lineBytes(position.line).size())};
    if (position.line + 1 < lineCount()) m_caret = Position{position.line + 1, 0};
    m_preferredX = -1;
    restartBlink();
    followCaret();
    caretChanged(true);
}
