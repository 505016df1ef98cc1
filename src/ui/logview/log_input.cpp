#include "log_input.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDrag>
#include <QDragEnterEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QStyleHints>
#include <QWheelEvent>
#include <algorithm>

#include "log_text_mime.h"
#include "log_view.h"

namespace {

using Position = LogPosition;
using EditKind = LogDocument::EditKind;

// One control character rejects the whole string, so "ab" passes but "ab" followed by a tab does
// not. Empty text, as a bare modifier key gives, is rejected too.
bool typeable(const QString& text) {
    if (text.isEmpty()) return false;
    return std::none_of(text.begin(), text.end(), [](QChar c) {
        return c.unicode() < 0x20 || c.unicode() == 0x7F || c.category() == QChar::Other_Control;
    });
}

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
    // Shift and the keypad flag are dropped, so that Shift+Left and the keypad's arrows count like
    // the plain arrows.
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
        // Shift was masked out above, so Ctrl+Shift+Z passes here as well as Ctrl+Z.
        case Qt::Key_Z:
            if (mods & Qt::ControlModifier) return true;
            break;
        default:
            break;
    }
    // Tab and Escape carry control characters as their text and fail typeable(), so they stay free
    // for the window.
    return !(mods & Qt::ControlModifier) && typeable(event->text());
}

}  // namespace

// Qt asks this before it matches shortcuts. Accepting makes the key arrive as an ordinary key
// press; returning false leaves the event to the caller.
bool LogInput::shortcutOverride(QKeyEvent* event) {
    if (!isEditingKey(event)) return false;
    event->accept();
    return true;
}

// Tests run from the special to the general: undo and redo, keys with a fixed meaning, Ctrl with a
// letter, and last plain text. What nothing takes is ignored, so that Qt can offer it to the
// parent widget.
void LogInput::keyPress(QKeyEvent* event) {
    m_view.settle();
    const auto mods = event->modifiers() & ~Qt::KeypadModifier;
    const bool shift = mods & Qt::ShiftModifier;
    const bool ctrl = mods & Qt::ControlModifier;
    if (mods & (Qt::AltModifier | Qt::MetaModifier)) {
        event->ignore();
        return;
    }
    const int key = event->key();
    if (event->matches(QKeySequence::Undo)) {
        m_view.undo();
        return;
    }
    // Qt's redo key differs between platforms, and on Linux desktops it is usually Ctrl+Shift+Z,
    // so Ctrl+Y is tested by itself.
    if (event->matches(QKeySequence::Redo) || (ctrl && !shift && key == Qt::Key_Y)) {
        m_view.redo();
        return;
    }
    switch (key) {
        case Qt::Key_Left:
        case Qt::Key_Right: {
            const int direction = key == Qt::Key_Left ? -1 : 1;
            if (ctrl) {
                m_view.moveWord(direction, shift);
            } else if (m_view.hasSelection() && !shift) {
                // An arrow without Shift only collapses the selection to the edge on its side:
                // with columns 3 to 8 selected, Left goes to 3 and Right to 8, with no further
                // step.
                const auto [from, to] = m_view.selection();
                m_view.moveCaret(direction < 0 ? from : to, false);
            } else {
                Position p = m_view.caretPosition();
                const int length = static_cast<int>(m_view.lineBytes(p.line).size());
                if (direction < 0 && p.column > 0) {
                    --p.column;
                } else if (direction < 0 && p.line > 0) {
                    --p.line;
                    p.column = static_cast<int>(m_view.lineBytes(p.line).size());
                } else if (direction > 0 && p.column < length) {
                    ++p.column;
                } else if (direction > 0 && p.line + 1 < m_view.lineCount()) {
                    p = Position{p.line + 1, 0};
                }
                m_view.moveCaret(p, shift);
            }
            return;
        }
        case Qt::Key_Up:
        case Qt::Key_Down:
            m_view.moveVertically(key == Qt::Key_Up ? -1 : 1, shift);
            return;
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
            m_view.page(key == Qt::Key_PageUp ? -1 : 1, shift);
            return;
        case Qt::Key_Home:
        case Qt::Key_End: {
            Position p;
            if (ctrl) {
                p = key == Qt::Key_Home ? Position{} : m_view.document().endPosition();
            } else {
                // Without Ctrl, Home and End work on the wrapped row, not the whole line. In a
                // line of 100 bytes wrapped every 40, a caret on the second row goes to column 40
                // with Home and to 40 + 40 - 1 = 79 with End. On the last row End gives 80 + 20 =
                // 100, the real end of the line.
                const Position caret = m_view.caretPosition();
                const int row = m_view.rowOf(caret);
                const LogLayout::RowText textLine = m_view.layout().row(caret.line, row);
                p.line = caret.line;
                p.column = textLine.start();
                if (key == Qt::Key_End) {
                    p.column += textLine.length();
                    // The end of a wrapped row is the start of the next; stay on this one.
                    if (row + 1 < m_view.rowsOf(caret.line) && textLine.length() > 0) --p.column;
                }
            }
            m_view.moveCaret(p, shift);
            return;
        }
        case Qt::Key_Return:
        case Qt::Key_Enter:
            m_view.splitAtCaret();
            return;
        case Qt::Key_Backspace:
            m_view.backspace();
            return;
        case Qt::Key_Delete:
            // With Shift this is always a cut, so without a selection Shift+Delete does nothing
            // rather than delete the next character.
            if (shift)
                cut();
            else
                m_view.deleteForward();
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
                // other text boxes: a program's m_view.selectAll() does not copy a million lines.
                m_view.selectAll();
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
    // Text is not inserted while Ctrl is held, so an unused chord such as Ctrl+1 falls through to
    // the ignore below.
    if (!ctrl && typeable(event->text())) {
        m_view.insertText(event->text(), EditKind::Typing);
        return;
    }
    event->ignore();
}

// The committed text goes in before the new composition is stored, since one event can end one
// word and begin the next. An empty commit string inserts nothing.
void LogInput::inputMethod(QInputMethodEvent* event) {
    if (typeable(event->commitString())) m_view.insertText(event->commitString(), EditKind::Typing);
    // What the input method is composing shows at the caret until it is committed.
    if (event->preeditString() != m_view.preedit()) {
        m_view.setPreedit(event->preeditString());
        m_view.repaintSoon();
    }
    event->accept();
}

void LogInput::mousePress(QMouseEvent* event) {
    // The paste itself waits for the release. The press is accepted only where the platform has a
    // primary selection.
    if (event->button() == Qt::MiddleButton) {
        event->setAccepted(QGuiApplication::clipboard()->supportsSelection());
        return;
    }
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    m_view.settle();
    const QPoint point = event->position().toPoint();
    const Position at = m_view.positionAtPoint(point);
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    // Qt reports the third click as an ordinary press, so it is told by its time and distance from
    // the double click. With an interval of 400 ms, a press 250 ms later on the same spot takes
    // the line, while one after 500 ms is a new click. Invalidating the timer keeps a fourth click
    // from counting again.
    if (m_sinceDoubleClick.isValid() &&
        m_sinceDoubleClick.elapsed() < QGuiApplication::styleHints()->mouseDoubleClickInterval() &&
        (point - m_doubleClickPoint).manhattanLength() < QApplication::startDragDistance()) {
        // The third click of three selects the whole line.
        m_sinceDoubleClick.invalidate();
        m_view.selectLineAt(at);
        return;
    }
    const auto [from, to] = m_view.selection();
    // The end is exclusive: with columns 3 to 8 selected, a press at 3 or 7 may start a drag, but
    // one at 8 places the caret at once. With Shift the press extends the selection instead.
    if (!shift && from != to && from <= at && at < to) {
        // A press inside the selection may start dragging it; a click without a drag only
        // places the caret, on release.
        m_mayDragSelection = true;
        m_pressPoint = point;
        return;
    }
    // m_dragging stands for drawing out a selection, m_mayDragSelection for carrying selected text
    // away. A press sets at most one of them.
    m_dragging = true;
    m_view.moveCaret(at, shift);
}

void LogInput::mouseMove(QMouseEvent* event) {
    if (m_mayDragSelection && (event->buttons() & Qt::LeftButton)) {
        // Below the platform's drag distance the press still counts as a click. With a distance of
        // 10, a move of 6 across and 3 down adds up to 9 and starts nothing.
        if ((event->position().toPoint() - m_pressPoint).manhattanLength() >=
            QApplication::startDragDistance())
            startDrag();
        return;
    }
    if (!m_dragging || !(event->buttons() & Qt::LeftButton)) return;
    m_view.settle();
    const QPoint point = event->position().toPoint();
    // Dragging past the top or bottom edge scrolls a row at a time.
    if (point.y() < 0)
        m_view.scrollByRows(-1);
    else if (point.y() >= m_view.viewport()->height())
        m_view.scrollByRows(1);
    // The position is looked up after the scroll, so the caret reaches the row that has just come
    // into view.
    m_view.dragCaretTo(m_view.positionAtPoint(point));
    m_view.repaintSoon();
}

void LogInput::mouseRelease(QMouseEvent* event) {
    if (event->button() == Qt::MiddleButton) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (!clipboard->supportsSelection()) {
            event->ignore();
            return;
        }
        // The X11 habit: the primary selection goes in where the middle button was clicked.
        const QString text = clipboard->text(QClipboard::Selection);
        m_view.settle();
        const Position at = m_view.positionAtPoint(event->position().toPoint());
        // insertText() takes no position, so the caret must be at the click before it runs. The
        // caret moves there even when the primary selection is empty.
        m_view.setCaretPosition(at);
        m_view.editDocument().closeStep();
        if (!text.isEmpty()) m_view.insertText(text);
        return;
    }
    if (event->button() != Qt::LeftButton) return;
    // startDrag() clears this flag, so finding it set means the button came up without a drag: the
    // selection collapses to a caret here.
    if (m_mayDragSelection) {
        m_mayDragSelection = false;
        m_view.settle();
        m_view.moveCaret(m_view.positionAtPoint(event->position().toPoint()), false);
    }
    // Offered once at the end, not on every move. A plain click leaves no selection and so does
    // not replace what another program offers.
    if (m_dragging && m_view.hasSelection()) offerPrimarySelection();
    m_dragging = false;
}

void LogInput::mouseDoubleClick(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    m_view.settle();
    m_mayDragSelection = false;
    m_sinceDoubleClick.start();
    m_doubleClickPoint = event->position().toPoint();
    m_view.selectWordAt(m_view.positionAtPoint(event->position().toPoint()));
    // The release that follows finds m_dragging false and offers nothing, so the word has to be
    // offered here.
    offerPrimarySelection();
}

void LogInput::wheel(QWheelEvent* event) {
    m_view.settle();
    // Touchpads and fine wheels send many small deltas: they add up to rows as Qt's own views
    // do, and a turn the other way starts afresh.
    int rows = 0;
    // Pixel deltas are used when the device sends them, else angles; each branch clears the
    // other's remainder. With rows 16 pixels high, two deltas of 10 give no row, then 20 / 16 = 1
    // row with 4 pixels kept.
    if (!event->pixelDelta().isNull()) {
        const int pixels = event->pixelDelta().y();
        if ((pixels < 0) != (m_wheelPixels < 0)) m_wheelPixels = 0;
        m_wheelPixels += pixels;
        rows = m_wheelPixels / m_view.rowHeight();
        m_wheelPixels -= rows * m_view.rowHeight();
        m_wheelAngle = 0;
    } else {
        const int angle = event->angleDelta().y();
        if ((angle < 0) != (m_wheelAngle < 0)) m_wheelAngle = 0;
        m_wheelAngle += angle;
        // At least one line per notch, which also keeps the division below from dividing by zero.
        // A notch is 120 units: at 3 lines per notch, a first delta of 30 gives 90 / 120 = 0 rows;
        // a second makes 180 / 120 = 1 row, which uses up 40 units and keeps 20.
        const int perNotch = std::max(1, QApplication::wheelScrollLines());
        rows = m_wheelAngle * perNotch / 120;
        m_wheelAngle -= rows * 120 / perNotch;
        m_wheelPixels = 0;
    }
    if (event->phase() == Qt::ScrollEnd) m_wheelPixels = 0;
    // A purely sideways turn has nothing to scroll here and is left to the parent.
    if (event->angleDelta().y() == 0 && event->pixelDelta().y() == 0) {
        event->ignore();
        return;
    }
    if (rows != 0) {
        // Qt's deltas are positive when the wheel turns away from the user, while a negative row
        // count scrolls up, hence the sign.
        m_view.scrollByRows(-rows);
    }
    event->accept();
}

void LogInput::contextMenu(QContextMenuEvent* event) {
    // As the message box's menu: the desktop's menu font and each item's shortcut.
    QMenu menu(&m_view);
    menu.setFont(QApplication::font("QMenu"));
    const auto add = [&menu](const QString& text, QKeySequence::StandardKey key, bool enabled,
                             auto slot) {
        QAction* action = menu.addAction(text, slot);
        action->setShortcut(QKeySequence(key));
        action->setShortcutVisibleInContextMenu(true);
        action->setEnabled(enabled);
        return action;
    };
    const bool selected = m_view.hasSelection();
    add(LogView::tr("&Undo"), QKeySequence::Undo, m_view.isUndoAvailable(),
        [this] { m_view.undo(); });
    add(LogView::tr("&Redo"), QKeySequence::Redo, m_view.isRedoAvailable(),
        [this] { m_view.redo(); });
    menu.addSeparator();
    add(LogView::tr("Cu&t"), QKeySequence::Cut, selected, [this] { cut(); });
    add(LogView::tr("&Copy"), QKeySequence::Copy, selected, [this] { copy(); });
    add(LogView::tr("&Paste"), QKeySequence::Paste, !QGuiApplication::clipboard()->text().isEmpty(),
        [this] { paste(); });
    add(LogView::tr("&Delete"), QKeySequence::Delete, selected,
        [this] { m_view.deleteSelection(); });
    menu.addSeparator();
    add(LogView::tr("Select &All"), QKeySequence::SelectAll, true, [this] { m_view.selectAll(); });
    menu.exec(event->globalPos());
}

void LogInput::copy() {
    if (!m_view.hasSelection()) return;
    const auto [from, to] = m_view.selection();
    // The document is not changed by offering it; the offer only follows it.
    LogDocument& document = m_view.editDocument();
    // The clipboard takes ownership of the new object.
    QGuiApplication::clipboard()->setMimeData(new LogTextMime(document, from, to));
}

void LogInput::cut() {
    if (!m_view.hasSelection()) return;
    // Copying has to come first: after the deletion there is no selection left to offer.
    copy();
    m_view.deleteSelection();
}

void LogInput::paste() {
    // A clipboard without text gives an empty string, and then the selection is left alone instead
    // of being replaced by nothing.
    const QString text = QGuiApplication::clipboard()->text();
    if (!text.isEmpty()) m_view.insertText(text);
}

void LogInput::offerPrimarySelection() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Does nothing on platforms without a primary selection, or when nothing is selected, so an
    // earlier offer stays in place.
    if (!clipboard->supportsSelection() || !m_view.hasSelection()) return;
    const auto [from, to] = m_view.selection();
    clipboard->setMimeData(new LogTextMime(m_view.editDocument(), from, to), QClipboard::Selection);
}

void LogInput::startDrag() {
    // Cleared before the drag runs, so that later mouse moves cannot start a second one and the
    // release does not take it for a click.
    m_mayDragSelection = false;
    const auto [from, to] = m_view.selection();
    // The source follows the text while the drag runs: lines may arrive and a trim may take
    // the source away before the drop.
    m_dragSource.from = from;
    m_dragSource.to = to;
    m_dragSource.gone = false;
    m_view.editDocument().track(&m_dragSource);
    QDrag drag(&m_view);
    drag.setMimeData(new LogTextMime(m_view.editDocument(), from, to));
    // Blocks in its own event loop until the text is dropped or the drag is cancelled; a drop into
    // this box calls drop() from inside it. Move is the default action.
    const Qt::DropAction action = drag.exec(Qt::CopyAction | Qt::MoveAction, Qt::MoveAction);
    const LogDocument::LiveRange source = m_dragSource;
    m_view.editDocument().untrack(&m_dragSource);
    // A move within the box is done by the drop itself, as one undo step.
    if (action == Qt::MoveAction && drag.target() != m_view.viewport() &&
        drag.target() != &m_view && !source.gone) {
        // The text was moved to another widget or program, which has inserted its copy, so
        // removing the original falls to this side.
        m_view.setSelection(source.from, source.to);
        m_view.deleteSelection();
    }
}

void LogInput::dragEnter(QDragEnterEvent* event) {
    if (!event->mimeData()->hasText()) {
        event->ignore();
        return;
    }
    // Without an accepted enter event Qt sends this widget neither the moves nor the drop.
    event->acceptProposedAction();
}

void LogInput::dragMove(QDragMoveEvent* event) {
    if (!event->mimeData()->hasText()) {
        event->ignore();
        return;
    }
    m_view.settle();
    m_view.setDropCaret(m_view.positionAtPoint(event->position().toPoint()));
    // Within the box a drag moves the text unless Ctrl is held, which makes it a copy. For other
    // sources the proposed action stands.
    const bool ownMove = event->source() == &m_view && !(event->modifiers() & Qt::ControlModifier);
    if (event->source() == &m_view) {
        event->setDropAction(ownMove ? Qt::MoveAction : Qt::CopyAction);
        event->accept();
    } else {
        event->acceptProposedAction();
    }
    m_view.repaintSoon();
}

void LogInput::dragLeave(QDragLeaveEvent* event) {
    // Line -1 is no place in the log and stands for having no drop caret.
    m_view.setDropCaret(Position{-1, -1});
    m_view.repaintSoon();
    event->accept();
}

void LogInput::drop(QDropEvent* event) {
    m_view.settle();
    m_view.setDropCaret(Position{-1, -1});
    Position at = m_view.positionAtPoint(event->position().toPoint());
    // Read before anything is deleted, because the offered data may be a range of this very
    // document.
    const QString text = event->mimeData()->text();
    const bool ownMove = event->source() == &m_view && !(event->modifiers() & Qt::ControlModifier);
    // A source a trim took away meanwhile is not there to move: the drop only inserts.
    const bool sourceHere = ownMove && m_dragSource.document && !m_dragSource.gone;
    // Copied out, since the document keeps adjusting m_dragSource during the edits below.
    const Position from = m_dragSource.from;
    const Position to = m_dragSource.to;
    // Both ends count as inside, since a move to either would leave the text where it is: for
    // columns 3 to 8, drops at 3, 5 and 8 are all refused. A copy with Ctrl is not stopped here,
    // as sourceHere is then false.
    if (sourceHere && from <= at && at <= to) {
        // Dropped onto itself: nothing moves.
        event->ignore();
        m_view.repaintSoon();
        return;
    }
    // Delete first, then insert where the drop point has moved to; one step for both.
    LogDocument& document = m_view.editDocument();
    document.beginStep(m_view.caretPosition(), m_view.anchorPosition());
    if (sourceHere) {
        // Tracking lets the document shift the drop point with the deletion. Moving columns 0 to 3
        // of "abcdef" to column 6 first leaves "def" with the point at 3, then gives "defabc" with
        // columns 3 to 6 selected.
        document.track(&at);
        m_view.replaceRange(from, to, QString(), EditKind::Other);
        document.untrack(&at);
    }
    const Position end = m_view.replaceRange(at, at, text, EditKind::Other);
    document.endStep();
    // This becomes the result of the source's exec(). For a move within the box startDrag() sees
    // its own widget as target and deletes nothing more; any other source is told it was a copy
    // and so keeps its text.
    event->setDropAction(sourceHere ? Qt::MoveAction : Qt::CopyAction);
    m_view.setSelection(at, end);
    event->accept();
}
