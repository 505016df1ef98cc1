#include "log_view.h"

#include <unistd.h>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDrag>
#include <QDragEnterEvent>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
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
#include "log_view_accessible.h"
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

bool isControlByte(char byte) {
    const auto u = static_cast<unsigned char>(byte);
    return (u < 0x20 && u != '\t') || u == 0x7F;
}

// Payloads carry line breaks and other control bytes inside one log line. No font at hand
// draws them, so each keeps a blank of its own, which paintEvent fills with the byte's code
// in a small box: a line stays one line on screen, and CR, LF and ESC look different. Tab
// keeps its tab stop.
QString displayText(std::string_view bytes, bool* hasControls) {
    QString text = decode(bytes);
    *hasControls = false;
    for (QChar& c : text) {
        const char16_t u = c.unicode();
        if ((u < 0x20 && u != u'\t') || u == 0x7F) {
            c = QChar(0x00A0);
            *hasControls = true;
        }
    }
    return text;
}

QFont controlFont(const QFont& font) {
    QFont small = font;
    small.setPixelSize(std::max(6, QFontInfo(font).pixelSize() * 2 / 3));
    return small;
}

QString controlLabel(char byte) {
    return QStringLiteral("%1").arg(static_cast<unsigned char>(byte), 2, 16, QChar(u'0')).toUpper();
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

// The log may take a quarter of the memory the process can have before its oldest received
// lines go.
std::size_t defaultBudget() { return logMemoryBudget(); }

// Appends arriving in a flood repaint once a frame, not once per event-loop pass.
constexpr int kAppendRepaintMs =
    static_cast<int>(std::chrono::milliseconds(LogView::kFrameInterval).count());
// While more than half a screen of new lines comes in every frame, the text runs past faster
// than anyone reads it: 20 frames a second then show as much and cost a third of the drawing.
constexpr int kStreamRepaintMs = 50;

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
        case Qt::Key_Y:
            if (mods == Qt::ControlModifier) return true;
            break;
        case Qt::Key_Z:
            if (mods & Qt::ControlModifier) return true;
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
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    m_store.setBudget(defaultBudget());
    installLogAccessibility();
    updateMetrics();
}

LogView::~LogView() = default;

void LogView::appendLine(std::string_view cp1251) {
    // An empty last line (an emptied box, or Enter pressed at the very end) is taken by the
    // new line rather than left above it.
    const int last = lineCount() - 1;
    const bool fill = m_store.line(static_cast<std::size_t>(last)).empty();
    const int offset = static_cast<int>(std::min<std::size_t>(m_store.characterCount(), INT_MAX));
    if (fill) {
        m_store.replaceLine(static_cast<std::size_t>(last), cp1251, LogStore::Kind::Received);
        forgetLayouts(last);
        // The user's line break before the empty line now ends the line above this one:
        // undoing what was typed must not pull the received line up into the user's text.
        const Position filled{last, 0};
        for (UndoStep& step : m_undo)
            for (Change& change : step.changes)
                if (change.inserted.endsWith(u'\n') &&
                    endOf(change.from, change.inserted) == filled)
                    change.inserted.chop(1);
        m_redo.clear();
    } else {
        m_store.appendLine(cp1251, LogStore::Kind::Received);
    }
    m_mergeOpen = false;
    if (QAccessible::isActive()) {
        QString added = decode(cp1251);
        if (!fill) added.prepend(u'\n');
        QAccessibleTextInsertEvent inserted(this, offset, added);
        QAccessible::updateAccessibility(&inserted);
    }
    if (m_store.overBudget()) applyTrim(m_store.trimToBudget());
    // The caret and selection stay where the user left them; the view keeps showing the
    // newest line for as long as it showed the end before.
    if (m_pinnedToEnd) m_followEnd = true;
    repaintForAppend();
}

void LogView::setMemoryBudgetForTesting(std::size_t bytes) {
    m_store.setBudget(bytes);
    if (m_store.overBudget()) applyTrim(m_store.trimToBudget());
}

void LogView::applyTrim(const LogStore::Trim& trim) {
    if (!trim.happened()) return;
    // Line numbers after the dropped lines move up; the notice line may push them down one.
    const auto shifted = [&trim](Position& p) {
        int removedBefore = 0;
        bool gone = false;
        for (const auto& range : trim.removed) {
            const auto first = static_cast<int>(range.first);
            const auto count = static_cast<int>(range.count);
            if (p.line >= first + count) {
                removedBefore += count;
            } else if (p.line >= first) {
                gone = true;
                removedBefore += p.line - first;
                p.column = 0;
            }
        }
        p.line -= removedBefore;
        if (trim.noticeInserted && p.line >= 1) ++p.line;
        return !gone;
    };
    shifted(m_caret);
    shifted(m_anchor);
    m_caret.line = std::min(m_caret.line, lineCount() - 1);
    m_anchor.line = std::min(m_anchor.line, lineCount() - 1);
    Position top{m_top.line, 0};
    if (!shifted(top)) m_top.row = 0;
    m_top.line = std::clamp(top.line, 0, lineCount() - 1);
    bool keep = true;
    for (auto* steps : {&m_undo, &m_redo})
        for (UndoStep& step : *steps) {
            keep = shifted(step.caret) && keep;
            keep = shifted(step.anchor) && keep;
            for (Change& change : step.changes) keep = shifted(change.from) && keep;
        }
    if (!keep) {
        m_undo.clear();
        m_redo.clear();
    }
    forgetLayouts(0);
    m_reportedCaret = m_caret;
    m_reportedAnchor = m_anchor;
    if (QAccessible::isActive()) {
        // The dropped text is gone already; its length is what a reader needs to keep up.
        int removedSoFar = 0;
        for (const auto& range : trim.removed) {
            const int at = offsetOf(Position{static_cast<int>(range.first) - removedSoFar, 0});
            QAccessibleTextRemoveEvent removed(
                this, at, QString(static_cast<qsizetype>(range.bytes + range.count), u' '));
            QAccessible::updateAccessibility(&removed);
            removedSoFar += static_cast<int>(range.count);
        }
        const QString notice = line(1) + u'\n';
        if (trim.noticeInserted) {
            QAccessibleTextInsertEvent inserted(this, offsetOf(Position{1, 0}), notice);
            QAccessible::updateAccessibility(&inserted);
        } else {
            QAccessibleTextUpdateEvent updated(this, offsetOf(Position{1, 0}), QString(), notice);
            QAccessible::updateAccessibility(&updated);
        }
    }
}

void LogView::setLines(const QStringList& lines) {
    m_store.clear();
    for (const QString& line : lines) m_store.appendLine(encode(line));
    if (m_store.empty()) m_store.appendLine({});
    m_caret = m_anchor = Position{};
    m_reportedCaret = m_reportedAnchor = Position{};
    m_top = Row{};
    m_preferredX = -1;
    m_undo.clear();
    m_redo.clear();
    m_mergeOpen = false;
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

int LogView::characterCount() const {
    return static_cast<int>(std::min<std::size_t>(m_store.characterCount(), INT_MAX));
}

int LogView::offsetOf(Position position) const {
    const std::size_t start = m_store.offsetOf(static_cast<std::size_t>(position.line));
    return static_cast<int>(std::min<std::size_t>(start + position.column, INT_MAX));
}

LogView::Position LogView::positionOf(int offset) const {
    const auto wanted = static_cast<std::size_t>(std::max(0, offset));
    const auto at = m_store.lineAt(wanted);
    const auto length = lineBytes(static_cast<int>(at.line)).size();
    const std::size_t column = std::min(wanted - std::min(at.start, wanted), length);
    return Position{static_cast<int>(at.line), static_cast<int>(column)};
}

QString LogView::textBetween(int from, int to) const {
    return textBetween(positionOf(from), positionOf(to));
}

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
    m_mergeOpen = false;
    restartBlink();
    repaintSoon();
    caretChanged(false);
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

void LogView::undo() {
    if (m_undo.empty()) return;
    UndoStep step = std::move(m_undo.back());
    m_undo.pop_back();
    Position end;
    for (auto change = step.changes.rbegin(); change != step.changes.rend(); ++change)
        end = applyChange(change->from, endOf(change->from, change->inserted),
                          change->removed.split(u'\n'));
    m_caret = step.changes.size() == 1 ? end : step.caret;
    m_anchor = step.changes.size() == 1 ? end : step.anchor;
    m_mergeOpen = false;
    m_redo.push_back(std::move(step));
    edited(0);
}

void LogView::redo() {
    if (m_redo.empty()) return;
    UndoStep step = std::move(m_redo.back());
    m_redo.pop_back();
    for (const Change& change : step.changes)
        m_caret = applyChange(change.from, endOf(change.from, change.removed),
                              change.inserted.split(u'\n'));
    m_mergeOpen = false;
    m_undo.push_back(std::move(step));
    edited(0);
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
    m_sinceRepaint.start();
    m_streaming = m_appendedSincePaint * 2 >= viewport()->height() / qMax(1, m_rowHeight);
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
        drawControlBytes(painter, line, origin, selFrom, selTo);
        if (caretDrawn && line == m_caret.line)
            layout.drawCursor(&painter, origin,
                              m_caret.column + static_cast<int>(m_preedit.size()));
        if (line == m_dropCaret.line) layout.drawCursor(&painter, origin, m_dropCaret.column);
        y += qreal(rowsOf(line)) * m_rowHeight;
    }
    // Only what is on screen keeps its layout.
    const int first = m_top.line;
    std::erase_if(m_layouts, [first, line](const auto& entry) {
        return entry.first < first || entry.first >= line;
    });
}

void LogView::drawControlBytes(QPainter& painter, int line, QPointF origin, Position selFrom,
                               Position selTo) const {
    const std::string_view bytes = lineBytes(line);
    if (std::none_of(bytes.begin(), bytes.end(), isControlByte)) return;
    const QTextLayout& layout = layoutOf(line);
    painter.save();
    painter.setFont(controlFont(font()));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (!isControlByte(bytes[i])) continue;
        const int column = static_cast<int>(i);
        const QTextLine row = layout.lineForTextPosition(column);
        if (!row.isValid()) continue;
        const qreal x1 = row.cursorToX(column);
        const qreal x2 = std::max(x1 + 4, row.cursorToX(column + 1));
        const QRectF box(origin.x() + x1 + 1, origin.y() + row.y() + 1, x2 - x1 - 2,
                         m_rowHeight - 2);
        const Position at{line, column};
        const bool selected = selFrom <= at && at < selTo;
        painter.setPen(palette().color(selected ? QPalette::HighlightedText : QPalette::Text));
        painter.drawRect(box.adjusted(0, 0, -0.5, -0.5));
        painter.drawText(box, Qt::AlignCenter, controlLabel(bytes[i]));
    }
    painter.restore();
}

QRect LogView::characterRect(Position position) const {
    settle();
    const Row row{position.line, rowOf(position)};
    if (row < m_top || !withinRows(m_top, row, visibleRows() - 1)) return QRect();
    int rowsAbove = row.row - m_top.row;
    for (int line = m_top.line; line < row.line; ++line) rowsAbove += rowsOf(line);
    const QTextLine textLine = layoutOf(position.line).lineForTextPosition(position.column);
    if (!textLine.isValid()) return QRect();
    const qreal x1 = textLine.cursorToX(position.column);
    const int length = static_cast<int>(lineBytes(position.line).size());
    const qreal x2 = position.column < length ? textLine.cursorToX(position.column + 1)
                                              : x1 + fontMetrics().horizontalAdvance(u' ');
    return QRect(kMarginX + static_cast<int>(x1), kMarginTop + rowsAbove * m_rowHeight,
                 std::max(1, static_cast<int>(std::ceil(x2 - x1))), m_rowHeight);
}

void LogView::scrollToPosition(Position position) {
    m_top = Row{position.line, rowOf(position)};
    m_followEnd = false;
    repaintSoon();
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
    if (event->matches(QKeySequence::Undo)) {
        undo();
        return;
    }
    if (event->matches(QKeySequence::Redo) || (ctrl && !shift && key == Qt::Key_Y)) {
        redo();
        return;
    }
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
                // Only the user's Ctrl+A offers the whole log as the primary selection, as in
                // other text boxes: a program's selectAll() does not copy a million lines.
                selectAll();
                offerPrimarySelection();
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
        insertText(event->text(), EditKind::Typing);
        return;
    }
    event->ignore();
}

void LogView::inputMethodEvent(QInputMethodEvent* event) {
    if (typeable(event->commitString())) insertText(event->commitString(), EditKind::Typing);
    // What the input method is composing shows at the caret until it is committed.
    if (event->preeditString() != m_preedit) {
        m_preedit = event->preeditString();
        forgetLayouts(m_caret.line);
        repaintSoon();
    }
    event->accept();
}

void LogView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::MiddleButton) {
        event->setAccepted(QGuiApplication::clipboard()->supportsSelection());
        return;
    }
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    settle();
    const QPoint point = event->position().toPoint();
    const Position at = positionAt(point);
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    if (m_sinceDoubleClick.isValid() &&
        m_sinceDoubleClick.elapsed() < QGuiApplication::styleHints()->mouseDoubleClickInterval() &&
        (point - m_doubleClickPoint).manhattanLength() < QApplication::startDragDistance()) {
        // The third click of three selects the whole line.
        m_sinceDoubleClick.invalidate();
        selectLineAt(at);
        return;
    }
    const auto [from, to] = selection();
    if (!shift && from != to && from <= at && at < to) {
        // A press inside the selection may start dragging it; a click without a drag only
        // places the caret, on release.
        m_mayDragSelection = true;
        m_pressPoint = point;
        return;
    }
    m_dragging = true;
    moveCaret(at, shift);
}

void LogView::mouseMoveEvent(QMouseEvent* event) {
    if (m_mayDragSelection && (event->buttons() & Qt::LeftButton)) {
        if ((event->position().toPoint() - m_pressPoint).manhattanLength() >=
            QApplication::startDragDistance())
            startDrag();
        return;
    }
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
        caretChanged(false);
    }
    repaintSoon();
}

void LogView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::MiddleButton) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (!clipboard->supportsSelection()) {
            event->ignore();
            return;
        }
        // The X11 habit: the primary selection goes in where the middle button was clicked.
        const QString text = clipboard->text(QClipboard::Selection);
        settle();
        const Position at = positionAt(event->position().toPoint());
        m_caret = m_anchor = at;
        m_mergeOpen = false;
        if (!text.isEmpty()) insertText(text);
        return;
    }
    if (event->button() != Qt::LeftButton) return;
    if (m_mayDragSelection) {
        m_mayDragSelection = false;
        settle();
        moveCaret(positionAt(event->position().toPoint()), false);
    }
    if (m_dragging && hasSelection()) offerPrimarySelection();
    m_dragging = false;
}

void LogView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    settle();
    m_mayDragSelection = false;
    m_sinceDoubleClick.start();
    m_doubleClickPoint = event->position().toPoint();
    selectWordAt(positionAt(event->position().toPoint()));
    offerPrimarySelection();
}

void LogView::wheelEvent(QWheelEvent* event) {
    settle();
    // Touchpads and fine wheels send many small deltas: they add up to rows as Qt's own views
    // do, and a turn the other way starts afresh.
    int rows = 0;
    if (!event->pixelDelta().isNull()) {
        const int pixels = event->pixelDelta().y();
        if ((pixels < 0) != (m_wheelPixels < 0)) m_wheelPixels = 0;
        m_wheelPixels += pixels;
        rows = m_wheelPixels / m_rowHeight;
        m_wheelPixels -= rows * m_rowHeight;
        m_wheelAngle = 0;
    } else {
        const int angle = event->angleDelta().y();
        if ((angle < 0) != (m_wheelAngle < 0)) m_wheelAngle = 0;
        m_wheelAngle += angle;
        const int perNotch = std::max(1, QApplication::wheelScrollLines());
        rows = m_wheelAngle * perNotch / 120;
        m_wheelAngle -= rows * 120 / perNotch;
        m_wheelPixels = 0;
    }
    if (event->phase() == Qt::ScrollEnd) m_wheelPixels = 0;
    if (event->angleDelta().y() == 0 && event->pixelDelta().y() == 0) {
        event->ignore();
        return;
    }
    if (rows != 0) {
        stepRows(m_top, -rows);
        repaintSoon();
    }
    event->accept();
}

void LogView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    const bool selected = hasSelection();
    menu.addAction(tr("&Undo"), this, &LogView::undo)->setEnabled(isUndoAvailable());
    menu.addAction(tr("&Redo"), this, &LogView::redo)->setEnabled(isRedoAvailable());
    menu.addSeparator();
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

QTextLayout& LogView::layoutOf(int line) const {
    const int width = wrapWidth();
    if (width != m_layoutWidth) {
        m_layouts.clear();
        m_recentLayouts.clear();
        m_layoutWidth = width;
    }
    auto& slot = m_layouts[line];
    // A peer's sender line comes back with every datagram it sends: a line like one laid out
    // a moment ago shares that layout. A line showing preedit text has a layout of its own.
    const bool shareable = m_preedit.isEmpty() || line != m_caret.line;
    if (!slot && shareable) {
        const std::string_view bytes = lineBytes(line);
        const auto recent =
            std::find_if(m_recentLayouts.begin(), m_recentLayouts.end(),
                         [bytes](const auto& entry) { return entry.first == bytes; });
        if (recent != m_recentLayouts.end()) slot = recent->second;
    }
    if (!slot) {
        const std::string_view bytes = lineBytes(line);
        bool hasControls = false;
        slot = std::make_shared<QTextLayout>(displayText(bytes, &hasControls), font());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        slot->setTextOption(option);
        slot->setCacheEnabled(true);
        QList<QTextLayout::FormatRange> formats;
        if (hasControls) {
            // Each control byte's blank is made as wide as the box drawn into it.
            const QFontMetricsF small(controlFont(font()));
            const qreal wanted = small.horizontalAdvance(QStringLiteral("DD")) + 4;
            const qreal blank = QFontMetricsF(font()).horizontalAdvance(QChar(0x00A0));
            QTextCharFormat wide;
            wide.setFontLetterSpacingType(QFont::AbsoluteSpacing);
            wide.setFontLetterSpacing(std::max<qreal>(0, wanted - blank));
            for (std::size_t i = 0; i < bytes.size(); ++i)
                if (isControlByte(bytes[i])) formats.append({static_cast<int>(i), 1, wide});
        }
        if (!m_preedit.isEmpty() && line == m_caret.line) {
            slot->setPreeditArea(m_caret.column, m_preedit);
            QTextCharFormat underlined;
            underlined.setFontUnderline(true);
            formats.append({m_caret.column, static_cast<int>(m_preedit.size()), underlined});
        }
        if (!formats.isEmpty()) slot->setFormats(formats);
        slot->beginLayout();
        for (int row = 0;; ++row) {
            QTextLine textLine = slot->createLine();
            if (!textLine.isValid()) break;
            textLine.setLineWidth(width);
            textLine.setPosition(QPointF(0, qreal(row) * m_rowHeight));
        }
        slot->endLayout();
        if (shareable) {
            if (m_recentLayouts.size() < kRecentLayouts)
                m_recentLayouts.emplace_back(std::string(bytes), slot);
            else
                m_recentLayouts[m_nextRecent] = {std::string(bytes), slot};
            m_nextRecent = (m_nextRecent + 1) % kRecentLayouts;
        }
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

void LogView::repaintForAppend() {
    ++m_appendedSincePaint;
    if (m_repaintPending) return;
    m_repaintPending = true;
    // A single datagram shows at once; a flood shows every frame, so painting never holds
    // up reading.
    const qint64 frame = m_streaming ? kStreamRepaintMs : kAppendRepaintMs;
    const qint64 since = m_sinceRepaint.isValid() ? m_sinceRepaint.elapsed() : frame;
    // A steady trickle arrives in batches about a frame apart, each a little short of the
    // frame's end: painting them at once saves a timer wake-up per frame for a frame that
    // comes a few milliseconds early.
    if (since >= frame - frame / 4)
        viewport()->update();
    else
        m_repaintTimer.start(static_cast<int>(frame - since), Qt::PreciseTimer, this);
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
    // The shared layouts are found by their text alone: after a change of font or width
    // they no longer fit any line.
    if (fromLine == 0) m_recentLayouts.clear();
    std::erase_if(m_layouts, [fromLine](const auto& entry) { return entry.first >= fromLine; });
}

void LogView::updateMetrics() {
    m_rowHeight = std::max(1, static_cast<int>(std::ceil(QFontMetricsF(font()).lineSpacing())));
}

void LogView::moveCaret(Position position, bool extend) {
    m_caret = position;
    if (!extend) m_anchor = position;
    m_preferredX = -1;  // vertical moves put theirs back
    m_mergeOpen = false;
    restartBlink();
    followCaret();
    caretChanged(!m_dragging);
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
    caretChanged(false);
}

LogView::Position LogView::endOf(Position from, const QString& text) {
    const qsizetype lastBreak = text.lastIndexOf(u'\n');
    if (lastBreak < 0) return Position{from.line, from.column + static_cast<int>(text.size())};
    return Position{from.line + static_cast<int>(text.count(u'\n')),
                    static_cast<int>(text.size() - lastBreak - 1)};
}

LogView::Position LogView::applyChange(Position from, Position to, const QStringList& pieces) {
    const auto at = static_cast<std::size_t>(from.line);
    std::string head(lineBytes(from.line).substr(0, static_cast<std::size_t>(from.column)));
    const std::string tail(lineBytes(to.line).substr(static_cast<std::size_t>(to.column)));
    head += encode(pieces.front());
    Position end{from.line, static_cast<int>(head.size())};
    if (pieces.size() == 1) {
        m_store.replaceLine(at, head + tail);
    } else {
        m_store.replaceLine(at, head);
    }
    m_store.eraseLines(at + 1, static_cast<std::size_t>(to.line - from.line));
    if (pieces.size() > 1) {
        for (qsizetype i = 1; i + 1 < pieces.size(); ++i)
            m_store.insertLine(at + static_cast<std::size_t>(i), encode(pieces[i]));
        std::string last = encode(pieces.back());
        end = Position{from.line + static_cast<int>(pieces.size() - 1),
                       static_cast<int>(last.size())};
        last += tail;
        m_store.insertLine(at + static_cast<std::size_t>(pieces.size() - 1), last);
    }
    forgetLayouts(from.line);
    return end;
}

LogView::Position LogView::replaceRange(Position from, Position to, const QString& text,
                                        EditKind kind) {
    // What the box holds is Windows-1251: record the text as it will read back.
    QStringList pieces = splitLines(text);
    for (QString& piece : pieces) piece = decode(encode(piece));
    Change change{from, textBetween(from, to), pieces.join(u'\n')};
    const int offset = QAccessible::isActive() ? offsetOf(from) : 0;
    const Position caretBefore = m_caret;
    const Position anchorBefore = m_anchor;
    const Position end = applyChange(from, to, pieces);
    if (QAccessible::isActive()) {
        if (!change.removed.isEmpty() && !change.inserted.isEmpty()) {
            QAccessibleTextUpdateEvent updated(this, offset, change.removed, change.inserted);
            QAccessible::updateAccessibility(&updated);
        } else if (!change.removed.isEmpty()) {
            QAccessibleTextRemoveEvent removed(this, offset, change.removed);
            QAccessible::updateAccessibility(&removed);
        } else if (!change.inserted.isEmpty()) {
            QAccessibleTextInsertEvent inserted(this, offset, change.inserted);
            QAccessible::updateAccessibility(&inserted);
        }
    }
    if (!change.removed.isEmpty() || !change.inserted.isEmpty())
        record(std::move(change), kind, caretBefore, anchorBefore);
    return end;
}

void LogView::record(Change change, EditKind kind, Position caretBefore, Position anchorBefore) {
    m_redo.clear();
    // Typing, a run of Backspace or a run of Delete make one step each, as in other boxes;
    // a line break, a paste or a cut is a step of its own.
    if (m_mergeOpen && kind != EditKind::Other && !m_undo.empty() && m_undo.back().kind == kind &&
        m_undo.back().changes.size() == 1) {
        Change& last = m_undo.back().changes.front();
        if (kind == EditKind::Typing && change.removed.isEmpty() &&
            endOf(last.from, last.inserted) == change.from && !change.inserted.contains(u'\n')) {
            last.inserted += change.inserted;
            return;
        }
        if (kind == EditKind::Backspace && change.inserted.isEmpty() &&
            endOf(change.from, change.removed) == last.from) {
            last.removed.prepend(change.removed);
            last.from = change.from;
            return;
        }
        if (kind == EditKind::DeleteForward && change.inserted.isEmpty() &&
            change.from == last.from) {
            last.removed += change.removed;
            return;
        }
    }
    m_undo.push_back(UndoStep{{std::move(change)}, caretBefore, anchorBefore, kind});
    m_mergeOpen = kind != EditKind::Other;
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
    if (from != to) m_mergeOpen = false;
    m_caret = replaceRange(from, to, text, from != to ? EditKind::Other : kind);
    if (kind == EditKind::Typing && from == to) m_mergeOpen = true;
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
    m_mergeOpen = true;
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
    m_mergeOpen = true;
}

void LogView::caretChanged(bool offerPrimary) {
    if (m_caret == m_reportedCaret && m_anchor == m_reportedAnchor) return;
    const auto reported = std::minmax(m_reportedCaret, m_reportedAnchor);
    const bool selectionChanged = selection() != std::pair(reported.first, reported.second);
    m_reportedCaret = m_caret;
    m_reportedAnchor = m_anchor;
    if (offerPrimary && hasSelection() && selectionChanged) offerPrimarySelection();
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

void LogView::offerPrimarySelection() const {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard->supportsSelection()) clipboard->setText(selectedText(), QClipboard::Selection);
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

void LogView::startDrag() {
    m_mayDragSelection = false;
    const auto [from, to] = selection();
    auto* mime = new QMimeData;
    mime->setText(selectedText());
    QDrag drag(this);
    drag.setMimeData(mime);
    const Qt::DropAction action = drag.exec(Qt::CopyAction | Qt::MoveAction, Qt::MoveAction);
    // A move within the box is done by the drop itself, as one undo step.
    if (action == Qt::MoveAction && drag.target() != viewport() && drag.target() != this) {
        m_anchor = from;
        m_caret = to;
        deleteSelection();
    }
}

void LogView::dragEnterEvent(QDragEnterEvent* event) {
    if (!event->mimeData()->hasText()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

void LogView::dragMoveEvent(QDragMoveEvent* event) {
    if (!event->mimeData()->hasText()) {
        event->ignore();
        return;
    }
    settle();
    m_dropCaret = positionAt(event->position().toPoint());
    const bool ownMove = event->source() == this && !(event->modifiers() & Qt::ControlModifier);
    if (event->source() == this) {
        event->setDropAction(ownMove ? Qt::MoveAction : Qt::CopyAction);
        event->accept();
    } else {
        event->acceptProposedAction();
    }
    repaintSoon();
}

void LogView::dragLeaveEvent(QDragLeaveEvent* event) {
    m_dropCaret = Position{-1, -1};
    repaintSoon();
    event->accept();
}

void LogView::dropEvent(QDropEvent* event) {
    settle();
    m_dropCaret = Position{-1, -1};
    Position at = positionAt(event->position().toPoint());
    const QString text = event->mimeData()->text();
    const bool ownMove = event->source() == this && !(event->modifiers() & Qt::ControlModifier);
    const auto [from, to] = selection();
    if (ownMove && from <= at && at <= to) {
        // Dropped onto itself: nothing moves.
        event->ignore();
        repaintSoon();
        return;
    }
    const Position caretBefore = m_caret;
    const Position anchorBefore = m_anchor;
    m_mergeOpen = false;
    Position end;
    if (ownMove) {
        // Delete first, then insert where the drop point has moved to; one step for both.
        replaceRange(from, to, QString(), EditKind::Other);
        Change removal = std::move(m_undo.back().changes.front());
        m_undo.pop_back();
        if (to <= at) {
            if (at.line == to.line)
                at = Position{from.line, from.column + at.column - to.column};
            else
                at.line -= to.line - from.line;
        }
        end = replaceRange(at, at, text, EditKind::Other);
        m_undo.back().changes.insert(m_undo.back().changes.begin(), std::move(removal));
        m_undo.back().caret = caretBefore;
        m_undo.back().anchor = anchorBefore;
        event->setDropAction(Qt::MoveAction);
    } else {
        end = replaceRange(at, at, text, EditKind::Other);
        event->setDropAction(Qt::CopyAction);
    }
    m_anchor = at;
    m_caret = end;
    forgetLayouts(0);
    m_preferredX = -1;
    restartBlink();
    followCaret();
    caretChanged(true);
    event->accept();
}
