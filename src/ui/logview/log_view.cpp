#include "log_view.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleHints>
#include <QTextLayout>
#include <QTextOption>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <string>

#include "codepage.h"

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

// Payloads carry line breaks and other control bytes inside one log line; they are shown as
// their control pictures so that a line stays one line on screen. Tab keeps its tab stop.
QString displayText(std::string_view bytes) {
    QString text = decode(bytes);
    for (QChar& c : text) {
        const char16_t u = c.unicode();
        if ((u < 0x20 && u != u'\t') || u == 0x7F) c = QChar(u == 0x7F ? 0x2421 : 0x2400 + u);
    }
    return text;
}

std::string encode(QStringView text) {
    return utf16ToCp1251(
        std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()), text.size()));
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

bool typeable(const QString& text) {
    if (text.isEmpty()) return false;
    return std::none_of(text.begin(), text.end(), [](QChar c) {
        return c.unicode() < 0x20 || c.unicode() == 0x7F || c.category() == QChar::Other_Control;
    });
}

bool isWordChar(QChar c) { return c.isLetterOrNumber() || c == u'_'; }

bool isNavigationKey(int key) {
    switch (key) {
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Home:
        case Qt::Key_End:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
            return true;
        default:
            return false;
    }
}

// The keys this box acts on, so that the window's shortcuts do not take them away from it.
bool isEditingKey(const QKeyEvent* event) {
    const auto mods = event->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier);
    const int key = event->key();
    if (mods & (Qt::AltModifier | Qt::MetaModifier)) return false;
    if (isNavigationKey(key)) return true;
    switch (key) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Backspace:
        case Qt::Key_Delete:
        case Qt::Key_Insert:
            return true;
        case Qt::Key_A:
        case Qt::Key_C:
        case Qt::Key_V:
        case Qt::Key_X:
            if (mods == Qt::ControlModifier) return true;
            break;
        default:
            break;
    }
    return !(mods & Qt::ControlModifier) && typeable(event->text());
}

}  // namespace

LogView::LogView(QWidget* parent) : QAbstractScrollArea(parent) {
    m_store.appendLine({});
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    viewport()->setCursor(Qt::IBeamCursor);
    updateMetrics();
}

LogView::~LogView() = default;

void LogView::appendLine(std::string_view cp1251) {
    // An empty last line (an emptied box, or Enter pressed at the very end) is taken by the
    // new line rather than left above it.
    const int last = lineCount() - 1;
    if (m_store.line(static_cast<std::size_t>(last)).empty()) {
        m_store.replaceLine(static_cast<std::size_t>(last), cp1251);
        forgetLayouts(last);
    } else {
        m_store.appendLine(cp1251);
    }
    // The caret and selection stay where the user left them; the view keeps showing the
    // newest line for as long as it showed the end before.
    if (m_pinnedToEnd) m_followEnd = true;
    repaintSoon();
}

void LogView::setLines(const QStringList& lines) {
    m_store.clear();
    for (const QString& line : lines) m_store.appendLine(encode(line));
    if (m_store.empty()) m_store.appendLine({});
    m_caret = m_anchor = Position{};
    m_top = Row{};
    m_preferredX = -1;
    forgetLayouts(0);
    repaintSoon();
}

void LogView::setText(const QString& text) { setLines(splitLines(text)); }

int LogView::lineCount() const { return static_cast<int>(m_store.lineCount()); }

std::string_view LogView::lineBytes(int index) const {
    return m_store.line(static_cast<std::size_t>(index));
}

QString LogView::line(int index) const { return decode(lineBytes(index)); }

QStringList LogView::lines() const {
    QStringList result;
    result.reserve(lineCount());
    m_store.forEachLine(0, m_store.lineCount(),
                        [&result](std::string_view bytes) { result.append(decode(bytes)); });
    return result;
}

QString LogView::text() const { return textBetween(Position{}, endPosition()); }

void LogView::setCaretPosition(Position position) {
    position.line = std::clamp(position.line, 0, lineCount() - 1);
    position.column =
        std::clamp(position.column, 0, static_cast<int>(lineBytes(position.line).size()));
    moveCaret(position, false);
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
                 m_rowHeight * 6 + kMarginTop + frame);
}

QSize LogView::minimumSizeHint() const {
    const int frame = 2 * frameWidth();
    return QSize(fontMetrics().averageCharWidth() * 2 + 2 * kMarginX + frame,
                 m_rowHeight + kMarginTop + frame);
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
    restartBlink();
    repaintSoon();
}

void LogView::copy() const {
    if (hasSelection()) QGuiApplication::clipboard()->setText(selectedText());
}

void LogView::cut() {
    if (!hasSelection()) return;
    copy();
    deleteSelection();
}

void LogView::paste() {
    const QString text = QGuiApplication::clipboard()->text();
    if (!text.isEmpty()) insertText(text);
}

bool LogView::event(QEvent* event) {
    if (event->type() == QEvent::ShortcutOverride && isEditingKey(static_cast<QKeyEvent*>(event))) {
        event->accept();
        return true;
    }
    return QAbstractScrollArea::event(event);
}

void LogView::paintEvent(QPaintEvent* event) {
    m_repaintPending = false;
    settle();
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::Text));

    const auto [selFrom, selTo] = selection();
    QTextCharFormat selectedFormat;
    selectedFormat.setBackground(palette().brush(QPalette::Highlight));
    selectedFormat.setForeground(palette().brush(QPalette::HighlightedText));
    const bool caretDrawn = m_caretShown && hasFocus();

    const int bottom = viewport()->height();
    qreal y = kMarginTop - qreal(m_top.row) * m_rowHeight;
    int line = m_top.line;
    for (; line < lineCount() && y < bottom; ++line) {
        QTextLayout& layout = layoutOf(line);
        QList<QTextLayout::FormatRange> selected;
        if (selFrom != selTo && line >= selFrom.line && line <= selTo.line) {
            const int from = line == selFrom.line ? selFrom.column : 0;
            const int to =
                line == selTo.line ? selTo.column : static_cast<int>(layout.text().size());
            if (to > from) selected.append({from, to - from, selectedFormat});
        }
        const QPointF origin(kMarginX, y);
        layout.draw(&painter, origin, selected, event->rect());
        if (line >= selFrom.line && line < selTo.line && layout.lineCount() > 0) {
            // A selected line break shows as a space's width past the line's end.
            const QTextLine lastRow = layout.lineAt(layout.lineCount() - 1);
            const QRectF gap(origin.x() + lastRow.naturalTextWidth(), origin.y() + lastRow.y(),
                             fontMetrics().horizontalAdvance(u' '), m_rowHeight);
            painter.fillRect(gap, palette().brush(QPalette::Highlight));
        }
        if (caretDrawn && line == m_caret.line) layout.drawCursor(&painter, origin, m_caret.column);
        y += qreal(rowsOf(line)) * m_rowHeight;
    }
    // Only what is on screen keeps its layout.
    const int first = m_top.line;
    std::erase_if(m_layouts, [first, line](const auto& entry) {
        return entry.first < first || entry.first >= line;
    });
}

void LogView::keyPressEvent(QKeyEvent* event) {
    settle();
    const auto mods = event->modifiers() & ~Qt::KeypadModifier;
    const bool shift = mods & Qt::ShiftModifier;
    const bool ctrl = mods & Qt::ControlModifier;
    if (mods & (Qt::AltModifier | Qt::MetaModifier)) {
        event->ignore();
        return;
    }
    const int key = event->key();
    switch (key) {
        case Qt::Key_Left:
        case Qt::Key_Right: {
            const int direction = key == Qt::Key_Left ? -1 : 1;
            if (ctrl) {
                moveWord(direction, shift);
            } else if (hasSelection() && !shift) {
                const auto [from, to] = selection();
                moveCaret(direction < 0 ? from : to, false);
            } else {
                Position p = m_caret;
                const int length = static_cast<int>(lineBytes(p.line).size());
                if (direction < 0 && p.column > 0) {
                    --p.column;
                } else if (direction < 0 && p.line > 0) {
                    --p.line;
                    p.column = static_cast<int>(lineBytes(p.line).size());
                } else if (direction > 0 && p.column < length) {
                    ++p.column;
                } else if (direction > 0 && p.line + 1 < lineCount()) {
                    p = Position{p.line + 1, 0};
                }
                moveCaret(p, shift);
            }
            return;
        }
        case Qt::Key_Up:
        case Qt::Key_Down:
            moveVertically(key == Qt::Key_Up ? -1 : 1, shift);
            return;
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
            page(key == Qt::Key_PageUp ? -1 : 1, shift);
            return;
        case Qt::Key_Home:
        case Qt::Key_End: {
            Position p;
            if (ctrl) {
                p = key == Qt::Key_Home ? Position{} : endPosition();
            } else {
                const QTextLayout& layout = layoutOf(m_caret.line);
                const int row = rowOf(m_caret);
                const QTextLine textLine = layout.lineAt(row);
                p.line = m_caret.line;
                p.column = textLine.textStart();
                if (key == Qt::Key_End) {
                    p.column += textLine.textLength();
                    // The end of a wrapped row is the start of the next; stay on this one.
                    if (row + 1 < layout.lineCount() && textLine.textLength() > 0) --p.column;
                }
            }
            moveCaret(p, shift);
            return;
        }
        case Qt::Key_Return:
        case Qt::Key_Enter:
            splitAtCaret();
            return;
        case Qt::Key_Backspace:
            backspace();
            return;
        case Qt::Key_Delete:
            if (shift)
                cut();
            else
                deleteForward();
            return;
        case Qt::Key_Insert:
            if (ctrl && !shift)
                copy();
            else if (shift && !ctrl)
                paste();
            else
                event->ignore();
            return;
        default:
            break;
    }
    if (ctrl && !shift) {
        switch (key) {
            case Qt::Key_A:
                selectAll();
                return;
            case Qt::Key_C:
                copy();
                return;
            case Qt::Key_X:
                cut();
                return;
            case Qt::Key_V:
                paste();
                return;
            default:
                break;
        }
    }
    if (!ctrl && typeable(event->text())) {
        insertText(event->text());
        return;
    }
    event->ignore();
}

void LogView::inputMethodEvent(QInputMethodEvent* event) {
    if (typeable(event->commitString())) insertText(event->commitString());
    event->accept();
}

void LogView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    settle();
    m_dragging = true;
    moveCaret(positionAt(event->position().toPoint()), event->modifiers() & Qt::ShiftModifier);
}

void LogView::mouseMoveEvent(QMouseEvent* event) {
    if (!m_dragging || !(event->buttons() & Qt::LeftButton)) return;
    settle();
    const QPoint point = event->position().toPoint();
    // Dragging past the top or bottom edge scrolls a row at a time.
    if (point.y() < 0)
        stepRows(m_top, -1);
    else if (point.y() >= viewport()->height())
        stepRows(m_top, 1);
    m_preferredX = -1;
    const Position p = positionAt(point);
    if (p != m_caret) {
        m_caret = p;
        restartBlink();
    }
    repaintSoon();
}

void LogView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) m_dragging = false;
}

void LogView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    settle();
    selectWordAt(positionAt(event->position().toPoint()));
}

void LogView::wheelEvent(QWheelEvent* event) {
    settle();
    const int notches = event->angleDelta().y() / 120;
    if (notches == 0) return;
    stepRows(m_top, -notches * QApplication::wheelScrollLines());
    repaintSoon();
    event->accept();
}

void LogView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    const bool selected = hasSelection();
    menu.addAction(tr("Cu&t"), this, &LogView::cut)->setEnabled(selected);
    menu.addAction(tr("&Copy"), this, &LogView::copy)->setEnabled(selected);
    menu.addAction(tr("&Paste"), this, &LogView::paste)
        ->setEnabled(!QGuiApplication::clipboard()->text().isEmpty());
    menu.addAction(tr("&Delete"), this, [this] { deleteSelection(); })->setEnabled(selected);
    menu.addSeparator();
    menu.addAction(tr("Select &All"), this, &LogView::selectAll);
    menu.exec(event->globalPos());
}

void LogView::focusInEvent(QFocusEvent* event) {
    restartBlink();
    repaintSoon();
    QAbstractScrollArea::focusInEvent(event);
}

void LogView::focusOutEvent(QFocusEvent* event) {
    m_blink.stop();
    m_dragging = false;
    repaintSoon();
    QAbstractScrollArea::focusOutEvent(event);
}

void LogView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    if (wrapWidth() != m_layoutWidth) forgetLayouts(0);
}

void LogView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange) {
        updateMetrics();
        forgetLayouts(0);
        repaintSoon();
    }
    QAbstractScrollArea::changeEvent(event);
}

void LogView::timerEvent(QTimerEvent* event) {
    if (event->timerId() != m_blink.timerId()) {
        QAbstractScrollArea::timerEvent(event);
        return;
    }
    m_caretShown = !m_caretShown;
    viewport()->update(caretRect());
}

QTextLayout& LogView::layoutOf(int line) const {
    const int width = wrapWidth();
    if (width != m_layoutWidth) {
        m_layouts.clear();
        m_layoutWidth = width;
    }
    auto& slot = m_layouts[line];
    if (!slot) {
        slot = std::make_unique<QTextLayout>(displayText(lineBytes(line)), font());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        slot->setTextOption(option);
        slot->setCacheEnabled(true);
        slot->beginLayout();
        for (int row = 0;; ++row) {
            QTextLine textLine = slot->createLine();
            if (!textLine.isValid()) break;
            textLine.setLineWidth(width);
            textLine.setPosition(QPointF(0, qreal(row) * m_rowHeight));
        }
        slot->endLayout();
    }
    return *slot;
}

int LogView::rowsOf(int line) const { return std::max(1, layoutOf(line).lineCount()); }

int LogView::rowOf(Position position) const {
    const QTextLine textLine = layoutOf(position.line).lineForTextPosition(position.column);
    return textLine.isValid() ? textLine.lineNumber() : 0;
}

int LogView::stepRows(Row& row, int count) const {
    int moved = 0;
    while (count > 0) {
        const int rows = rowsOf(row.line);
        if (row.row + count < rows) {
            row.row += count;
            return moved + count;
        }
        if (row.line + 1 >= lineCount()) {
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
        count += row.row + 1;
        moved += row.row + 1;
        row.line -= 1;
        row.row = rowsOf(row.line) - 1;
    }
    return moved;
}

bool LogView::withinRows(Row from, Row to, int count) const {
    if (to < from) return false;
    int distance = to.row - from.row;
    for (int line = from.line; line < to.line; ++line) {
        distance += rowsOf(line);
        if (distance > count) return false;
    }
    return distance <= count;
}

int LogView::visibleRows() const {
    return std::max(1, (viewport()->height() - kMarginTop) / m_rowHeight);
}

int LogView::wrapWidth() const { return std::max(1, viewport()->width() - 2 * kMarginX); }

LogView::Position LogView::positionAt(Row row, qreal x) const {
    const QTextLayout& layout = layoutOf(row.line);
    const QTextLine textLine = layout.lineAt(row.row);
    if (!textLine.isValid()) return Position{row.line, 0};
    const int start = textLine.textStart();
    const int end = start + textLine.textLength();
    int column = textLine.xToCursor(x);
    if (row.row + 1 < layout.lineCount() && column >= end && end > start) column = end - 1;
    return Position{row.line, std::clamp(column, start, end)};
}

LogView::Position LogView::positionAt(QPoint point) const {
    Row row = m_top;
    const int offset = static_cast<int>(std::floor(qreal(point.y() - kMarginTop) / m_rowHeight));
    stepRows(row, offset);
    return positionAt(row, point.x() - kMarginX);
}

qreal LogView::caretX() const {
    const QTextLine textLine = layoutOf(m_caret.line).lineForTextPosition(m_caret.column);
    return textLine.isValid() ? textLine.cursorToX(m_caret.column) : 0;
}

QRect LogView::caretRect() const {
    settle();
    const Row caretRow{m_caret.line, rowOf(m_caret)};
    if (caretRow < m_top || !withinRows(m_top, caretRow, visibleRows())) return QRect();
    int rowsAbove = caretRow.row - m_top.row;
    for (int line = m_top.line; line < caretRow.line; ++line) rowsAbove += rowsOf(line);
    const int x = kMarginX + static_cast<int>(caretX());
    return QRect(x - 1, kMarginTop + rowsAbove * m_rowHeight, 3, m_rowHeight);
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
    const auto first = static_cast<std::size_t>(from.line);
    const auto count = static_cast<std::size_t>(to.line - from.line + 1);
    // One pass to size the result and one to fill it: copying a million lines stays a
    // matter of a few hundred milliseconds.
    qsizetype size = 0;
    m_store.forEachLine(first, count, [&size](std::string_view bytes) {
        size += static_cast<qsizetype>(bytes.size()) + 1;
    });
    size -= 1 + from.column;
    size -= static_cast<qsizetype>(lineBytes(to.line).size()) - to.column;
    QString text(size, Qt::Uninitialized);
    QChar* out = text.data();
    std::size_t index = first;
    m_store.forEachLine(first, count, [&](std::string_view bytes) {
        if (index == static_cast<std::size_t>(to.line)) bytes = bytes.substr(0, to.column);
        if (index == first)
            bytes.remove_prefix(static_cast<std::size_t>(from.column));
        else
            *out++ = QChar(u'\n');
        decodeInto(out, bytes);
        out += bytes.size();
        ++index;
    });
    return text;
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

void LogView::restartBlink() {
    m_caretShown = true;
    const int flash = QGuiApplication::styleHints()->cursorFlashTime();
    if (hasFocus() && flash > 0)
        m_blink.start(flash / 2, this);
    else
        m_blink.stop();
}

void LogView::forgetLayouts(int fromLine) {
    std::erase_if(m_layouts, [fromLine](const auto& entry) { return entry.first >= fromLine; });
}

void LogView::updateMetrics() {
    m_rowHeight = std::max(1, static_cast<int>(std::ceil(QFontMetricsF(font()).lineSpacing())));
}

void LogView::moveCaret(Position position, bool extend) {
    m_caret = position;
    if (!extend) m_anchor = position;
    m_preferredX = -1;  // vertical moves put theirs back
    restartBlink();
    followCaret();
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
    forgetLayouts(fromLine);
    m_anchor = m_caret;
    m_preferredX = -1;
    restartBlink();
    followCaret();
}

bool LogView::deleteSelection() {
    if (!hasSelection()) return false;
    const auto [from, to] = selection();
    std::string joined(lineBytes(from.line).substr(0, static_cast<std::size_t>(from.column)));
    joined += lineBytes(to.line).substr(static_cast<std::size_t>(to.column));
    m_store.replaceLine(static_cast<std::size_t>(from.line), joined);
    m_store.eraseLines(static_cast<std::size_t>(from.line) + 1,
                       static_cast<std::size_t>(to.line - from.line));
    m_caret = from;
    edited(from.line);
    return true;
}

void LogView::insertText(const QString& text) {
    deleteSelection();
    const QStringList pieces = splitLines(text);
    const auto at = static_cast<std::size_t>(m_caret.line);
    const std::string_view current = lineBytes(m_caret.line);
    const std::string tail(current.substr(static_cast<std::size_t>(m_caret.column)));
    std::string head(current.substr(0, static_cast<std::size_t>(m_caret.column)));
    const std::string first = encode(pieces.front());
    head += first;
    if (pieces.size() == 1) {
        m_store.replaceLine(at, head + tail);
        m_caret.column += static_cast<int>(first.size());
    } else {
        m_store.replaceLine(at, head);
        for (qsizetype i = 1; i + 1 < pieces.size(); ++i)
            m_store.insertLine(at + static_cast<std::size_t>(i), encode(pieces[i]));
        std::string last = encode(pieces.back());
        const int column = static_cast<int>(last.size());
        last += tail;
        m_store.insertLine(at + static_cast<std::size_t>(pieces.size() - 1), last);
        m_caret = Position{m_caret.line + static_cast<int>(pieces.size() - 1), column};
    }
    edited(static_cast<int>(at));
}

void LogView::splitAtCaret() {
    deleteSelection();
    m_store.splitLine(static_cast<std::size_t>(m_caret.line),
                      static_cast<std::size_t>(m_caret.column));
    const int line = m_caret.line;
    m_caret = Position{line + 1, 0};
    edited(line);
}

void LogView::backspace() {
    if (deleteSelection()) return;
    if (m_caret.column > 0) {
        std::string bytes(lineBytes(m_caret.line));
        bytes.erase(static_cast<std::size_t>(m_caret.column - 1), 1);
        m_store.replaceLine(static_cast<std::size_t>(m_caret.line), bytes);
        --m_caret.column;
        edited(m_caret.line);
    } else if (m_caret.line > 0) {
        const int line = m_caret.line - 1;
        const int column = static_cast<int>(lineBytes(line).size());
        m_store.joinWithNext(static_cast<std::size_t>(line));
        m_caret = Position{line, column};
        edited(line);
    }
}

void LogView::deleteForward() {
    if (deleteSelection()) return;
    const int length = static_cast<int>(lineBytes(m_caret.line).size());
    if (m_caret.column < length) {
        std::string bytes(lineBytes(m_caret.line));
        bytes.erase(static_cast<std::size_t>(m_caret.column), 1);
        m_store.replaceLine(static_cast<std::size_t>(m_caret.line), bytes);
        edited(m_caret.line);
    } else if (m_caret.line + 1 < lineCount()) {
        m_store.joinWithNext(static_cast<std::size_t>(m_caret.line));
        edited(m_caret.line);
    }
}
