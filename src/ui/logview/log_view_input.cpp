// The log box's input: keys, the input method, mouse and wheel, drag and drop, the clipboard
// and the primary selection, the context menu. Every edit they make goes through the document.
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

// One control character anywhere rejects the whole string. This keeps out the text that keys such
// as Backspace, Tab and Escape carry, while letters, spaces and surrogate pairs pass.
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
    // Shift and the keypad flag are dropped so that Shift+Left or a keypad arrow counts as the
    // plain key. Ctrl stays in, because the letters below depend on it.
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
            // Shift was masked out above, so this claims both Ctrl+Z and Ctrl+Shift+Z, which is
            // the redo key on some platforms.
            if (mods & Qt::ControlModifier) return true;
            break;
        default:
            break;
    }
    // The letters above also get here when pressed without Ctrl, and are claimed as ordinary
    // typing.
    return !(mods & Qt::ControlModifier) && typeable(event->text());
}

}  // namespace

bool LogView::event(QEvent* event) {
    // Qt sends ShortcutOverride before it looks for a matching shortcut. Accepting it makes the
    // key arrive in keyPressEvent() as a normal press; otherwise a window shortcut on the same key
    // would win.
    if (event->type() == QEvent::ShortcutOverride && isEditingKey(static_cast<QKeyEvent*>(event))) {
        event->accept();
        return true;
    }
    return QAbstractScrollArea::event(event);
}

void LogView::keyPressEvent(QKeyEvent* event) {
    // Comes before any position or row is read, as in the mouse, wheel and drop handlers.
    settle();
    const auto mods = event->modifiers() & ~Qt::KeypadModifier;
    const bool shift = mods & Qt::ShiftModifier;
    const bool ctrl = mods & Qt::ControlModifier;
    if (mods & (Qt::AltModifier | Qt::MetaModifier)) {
        event->ignore();
        return;
    }
    const int key = event->key();
    // Undo and redo are tested before the switch, since their keys differ by platform. Ctrl+Y is
    // accepted as redo even where the platform's own key is another one.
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
                // Without Shift an arrow collapses the selection to the end it points at and goes
                // no further: with columns 3 to 7 selected, Left gives 3 and Right gives 7.
                const auto [from, to] = selection();
                moveCaret(direction < 0 ? from : to, false);
            } else {
                // A line break counts as one step: Left from column 0 goes to the end of the line
                // above, and Right from the end of a line goes to column 0 below. At the start or
                // end of the whole text no branch applies and the position stays as it is.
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
                // Without Ctrl, Home and End work on the wrapped row, not on the whole line. For a
                // row starting at column 10 with 10 characters, Home gives 10; End gives 19 if
                // another row of the line follows, and 20 if not.
                const int row = rowOf(m_caret);
                const LogLayout::RowText textLine = m_layout.row(m_caret.line, row);
                p.line = m_caret.line;
                p.column = textLine.start();
                if (key == Qt::Key_End) {
                    p.column += textLine.length();
                    // The end of a wrapped row is the start of the next; stay on this one.
                    if (row + 1 < rowsOf(m_caret.line) && textLine.length() > 0) --p.column;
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
        // Ctrl+Insert and Shift+Insert are the older keys for copy and paste, like Shift+Delete
        // for cut. Insert alone goes on to the parent, as there is no overtype mode here.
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
    // Ctrl combinations are kept out even if they carry text, so an unhandled shortcut never types
    // a letter. Shift is allowed, since capitals need it.
    if (!ctrl && typeable(event->text())) {
        insertText(event->text(), EditKind::Typing);
        return;
    }
    event->ignore();
}

void LogView::inputMethodEvent(QInputMethodEvent* event) {
    // The committed text goes in first, which moves the caret; the text still being composed is
    // then shown at the new caret. One event may carry both.
    if (typeable(event->commitString())) insertText(event->commitString(), EditKind::Typing);
    // What the input method is composing shows at the caret until it is committed.
    if (event->preeditString() != m_preedit) {
        // An empty string takes this path too, and clears what was shown once composing ends.
        m_preedit = event->preeditString();
        m_layout.setPreedit(m_caret, m_preedit);
        repaintSoon();
    }
    event->accept();
}

void LogView::mousePressEvent(QMouseEvent* event) {
    // Only claims the button here; the text goes in on release. Where the platform has no primary
    // selection the press is left to the parent.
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
    // Qt reports a third click as an ordinary press, so it is recognised by its time and distance
    // from the last double click. With an interval of 400 ms, a press 200 ms later and 2 pixels
    // away counts. The timer is then invalidated, so that a fourth click is a plain one again.
    if (m_sinceDoubleClick.isValid() &&
        m_sinceDoubleClick.elapsed() < QGuiApplication::styleHints()->mouseDoubleClickInterval() &&
        (point - m_doubleClickPoint).manhattanLength() < QApplication::startDragDistance()) {
        // The third click of three selects the whole line.
        m_sinceDoubleClick.invalidate();
        selectLineAt(at);
        return;
    }
    const auto [from, to] = selection();
    // The range is half open: with columns 5 to 9 selected, a press at 5 may start a drag, while a
    // press at 9 places the caret. A press with Shift extends the selection even from inside it.
    if (!shift && from != to && from <= at && at < to) {
        // A press inside the selection may start dragging it; a click without a drag only
        // places the caret, on release.
        m_mayDragSelection = true;
        m_pressPoint = point;
        return;
    }
    // From here on mouseMoveEvent() extends the selection, until the release clears the flag.
    m_dragging = true;
    moveCaret(at, shift);
}

void LogView::mouseMoveEvent(QMouseEvent* event) {
    // Until the pointer has gone the platform's drag distance nothing happens, so a slightly shaky
    // click does not become a drag. The return keeps such moves from changing the selection.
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
    // Read after the scroll, so that the caret lands in the row that has just come into view. Only
    // m_caret moves; m_anchor stays at the press, and what lies between them is the selection.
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
        // Caret and anchor both go to the click, so the insertion replaces no selected text. The
        // string was read beforehand, as the primary selection may be this box's own offer and
        // depend on the document.
        m_caret = m_anchor = at;
        m_doc.closeStep();
        if (!text.isEmpty()) insertText(text);
        return;
    }
    if (event->button() != Qt::LeftButton) return;
    // Still set only if no drag began, because startDrag() clears it. The click that was held back
    // on press now places the caret and drops the selection.
    if (m_mayDragSelection) {
        m_mayDragSelection = false;
        settle();
        moveCaret(positionAt(event->position().toPoint()), false);
    }
    // A plain click selects nothing, and so leaves the primary selection of whichever program owns
    // it alone.
    if (m_dragging && hasSelection()) offerPrimarySelection();
    m_dragging = false;
}

void LogView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    settle();
    m_mayDragSelection = false;
    // Qt sends this event in place of the second press, so mousePressEvent() sees only the first
    // and the third. The time and point kept here are what it compares the third with.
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
    // The remainder is carried over to the next event. With rows of 18 pixels, two deltas of 10
    // give no row and then one, with 2 pixels left. Division rounds toward zero, so -20 likewise
    // gives -1 and leaves -2.
    if (!event->pixelDelta().isNull()) {
        const int pixels = event->pixelDelta().y();
        if ((pixels < 0) != (m_wheelPixels < 0)) m_wheelPixels = 0;
        m_wheelPixels += pixels;
        rows = m_wheelPixels / rowHeight();
        m_wheelPixels -= rows * rowHeight();
        m_wheelAngle = 0;
    } else {
        const int angle = event->angleDelta().y();
        if ((angle < 0) != (m_wheelAngle < 0)) m_wheelAngle = 0;
        m_wheelAngle += angle;
        // At least 1, since it is a divisor below. A notch is 120 units: at 3 rows a notch, a
        // delta of 30 gives no row, and a second makes 60, which gives one row, takes off 40 and
        // keeps 20.
        const int perNotch = std::max(1, QApplication::wheelScrollLines());
        rows = m_wheelAngle * perNotch / 120;
        m_wheelAngle -= rows * 120 / perNotch;
        m_wheelPixels = 0;
    }
    // The rest of a finished touchpad gesture must not count towards the next one.
    if (event->phase() == Qt::ScrollEnd) m_wheelPixels = 0;
    // A purely sideways turn is left to the parent.
    if (event->angleDelta().y() == 0 && event->pixelDelta().y() == 0) {
        event->ignore();
        return;
    }
    if (rows != 0) {
        // A positive delta means turning away from the user, which shows earlier rows, hence the
        // minus sign.
        stepRows(m_top, -rows);
        repaintSoon();
    }
    event->accept();
}

void LogView::contextMenuEvent(QContextMenuEvent* event) {
    // As the message box's menu: the desktop's menu font and each item's shortcut.
    QMenu menu(this);
    menu.setFont(QApplication::font("QMenu"));
    const auto add = [&menu](const QString& text, QKeySequence::StandardKey key, auto slot,
                             bool enabled) {
        QAction* action = menu.addAction(text, slot);
        action->setShortcut(QKeySequence(key));
        action->setShortcutVisibleInContextMenu(true);
        action->setEnabled(enabled);
        return action;
    };
    // Read once, before the menu opens. The text may change while it is open, so cut() and copy()
    // test for a selection again when chosen.
    const bool selected = hasSelection();
    add(
        tr("&Undo"), QKeySequence::Undo, [this] { undo(); }, isUndoAvailable());
    add(
        tr("&Redo"), QKeySequence::Redo, [this] { redo(); }, isRedoAvailable());
    menu.addSeparator();
    add(
        tr("Cu&t"), QKeySequence::Cut, [this] { cut(); }, selected);
    add(
        tr("&Copy"), QKeySequence::Copy, [this] { copy(); }, selected);
    add(
        tr("&Paste"), QKeySequence::Paste, [this] { paste(); },
        !QGuiApplication::clipboard()->text().isEmpty());
    add(
        tr("&Delete"), QKeySequence::Delete, [this] { deleteSelection(); }, selected);
    menu.addSeparator();
    // Unlike Ctrl+A in keyPressEvent(), this does not offer the text as the primary selection.
    add(
        tr("Select &All"), QKeySequence::SelectAll, [this] { selectAll(); }, true);
    menu.exec(event->globalPos());
}

void LogView::copy() const {
    if (!hasSelection()) return;
    const auto [from, to] = selection();
    // The document is not changed by offering it; the offer only follows it.
    auto& document = const_cast<LogDocument&>(m_doc);
    // The offer is given the document and two positions, so no string is built here even for a
    // huge selection. The clipboard takes ownership of the object.
    QGuiApplication::clipboard()->setMimeData(new LogTextMime(document, from, to));
}

void LogView::cut() {
    if (!hasSelection()) return;
    // The offer needs the selected range, so it is made before the deletion.
    copy();
    deleteSelection();
}

void LogView::paste() {
    const QString text = QGuiApplication::clipboard()->text();
    // With no text on the clipboard, such as when it holds only an image, nothing is inserted and
    // a selection is not replaced by nothing.
    if (!text.isEmpty()) insertText(text);
}

void LogView::offerPrimarySelection() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard->supportsSelection() || !hasSelection()) return;
    const auto [from, to] = selection();
    clipboard->setMimeData(new LogTextMime(m_doc, from, to), QClipboard::Selection);
}

void LogView::startDrag() {
    // Cleared before exec(), which runs its own event loop, so that a later move or release does
    // not treat the old press as still waiting.
    m_mayDragSelection = false;
    const auto [from, to] = selection();
    // The source follows the text while the drag runs: lines may arrive and a trim may take
    // the source away before the drop.
    m_dragSource.from = from;
    m_dragSource.to = to;
    m_dragSource.gone = false;
    m_doc.track(&m_dragSource);
    QDrag drag(this);
    drag.setMimeData(new LogTextMime(m_doc, from, to));
    const Qt::DropAction action = drag.exec(Qt::CopyAction | Qt::MoveAction, Qt::MoveAction);
    // Copied while still tracked, so it holds the range as it stands after the drag, not as it was
    // at the start.
    const LogDocument::LiveRange source = m_dragSource;
    m_doc.untrack(&m_dragSource);
    // A move within the box is done by the drop itself, as one undo step.
    if (action == Qt::MoveAction && drag.target() != viewport() && drag.target() != this &&
        !source.gone) {
        m_anchor = source.from;
        m_caret = source.to;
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
    // Dragging the box's own text moves it, and Ctrl makes it a copy. For text from elsewhere the
    // proposed action is taken.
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
    // Line -1 stands for no drop position.
    m_dropCaret = Position{-1, -1};
    repaintSoon();
    event->accept();
}

void LogView::dropEvent(QDropEvent* event) {
    settle();
    // Qt sends no leave event after a drop, so the drop position is cleared here as well.
    m_dropCaret = Position{-1, -1};
    Position at = positionAt(event->position().toPoint());
    // Read before the source is deleted below, because the offer follows the document.
    const QString text = event->mimeData()->text();
    const bool ownMove = event->source() == this && !(event->modifiers() & Qt::ControlModifier);
    // A source a trim took away meanwhile is not there to move: the drop only inserts.
    const bool sourceHere = ownMove && m_dragSource.document && !m_dragSource.gone;
    const Position from = m_dragSource.from;
    const Position to = m_dragSource.to;
    // Both ends count: dropping columns 3 to 7 at 3 or at 7 would put the text back where it was.
    // A copy with Ctrl skips this test and may land inside its own source.
    if (sourceHere && from <= at && at <= to) {
        // Dropped onto itself: nothing moves.
        event->ignore();
        repaintSoon();
        return;
    }
    // Delete first, then insert where the drop point has moved to; one step for both.
    m_doc.beginStep(m_caret, m_anchor);
    if (sourceHere) {
        // Tracking lets the deletion shift the drop point. Moving "ab" in "abcdef" to offset 4
        // first leaves "cdef" with the point at 2, and the insertion then gives "cdabef". The
        // source ends were copied above, as the tracked range changes too.
        m_doc.track(&at);
        replaceRange(from, to, QString(), EditKind::Other);
        m_doc.untrack(&at);
    }
    const Position end = replaceRange(at, at, text, EditKind::Other);
    m_doc.endStep();
    // Tells the source what was done. Text from elsewhere is reported as copied, so the other side
    // keeps it even if it proposed a move.
    event->setDropAction(sourceHere ? Qt::MoveAction : Qt::CopyAction);
    // Leaves the dropped text selected, from the drop point to the end of the insertion.
    m_anchor = at;
    m_caret = end;
    m_preferredX = -1;
    restartBlink();
    followCaret();
    caretChanged(true);
    event->accept();
}
