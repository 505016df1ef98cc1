/*
 * Presents the log view to assistive technology as one flat text: requests come in as character
 * offsets, positionOf() turns them into a line and column, and offsetOf() turns positions back
 * into offsets. The class keeps no state of its own, so answers reflect the view as it is at the
 * time of the call. The queries for the text at, before and after an offset share unitAt(), and
 * the three editing calls end in one replaceText() on the view. The factory must be installed
 * before Qt can find this class.
 */
#include "log_view_accessible.h"

#include <QTextBoundaryFinder>
#include <algorithm>

#include "log_view.h"

namespace {

// Above this the whole text is not handed out as the box's value: a reader asks for ranges.
constexpr int kWholeValueUpTo = 1 << 16;

// Qt tries the names of the object's class and its base classes in turn; null lets it go on
// looking. The name match is what justifies the static cast.
QAccessibleInterface* logViewFactory(const QString& key, QObject* object) {
    if (key == QLatin1String("LogView") && object && object->isWidgetType())
        return new LogAccessible(static_cast<LogView*>(object));
    return nullptr;
}

}  // namespace

void installLogAccessibility() {
    // A local static is initialised once, so calling this again does not register the factory
    // twice.
    static const bool installed = [] {
        QAccessible::installFactory(logViewFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

LogAccessible::LogAccessible(LogView* view) : QAccessibleWidget(view, QAccessible::EditableText) {}

LogView* LogAccessible::view() const { return static_cast<LogView*>(widget()); }

// The bases may lie at different addresses inside the object, and the caller turns the void
// pointer straight back into the interface it asked for. Each cast therefore has to name that
// interface; a plain this would not do.
void* LogAccessible::interface_cast(QAccessible::InterfaceType type) {
    if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    if (type == QAccessible::EditableTextInterface)
        return static_cast<QAccessibleEditableTextInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
}

QAccessible::State LogAccessible::state() const {
    QAccessible::State state = QAccessibleWidget::state();
    state.editable = true;
    state.multiLine = true;
    state.selectableText = true;
    state.focusable = true;
    state.focused = view()->hasFocus();
    return state;
}

QString LogAccessible::text(QAccessible::Text type) const {
    if (type == QAccessible::Name) {
        const QString name = view()->accessibleName();
        return name.isEmpty() ? LogView::tr("Log") : name;
    }
    if (type == QAccessible::Value)
        return characterCount() <= kWholeValueUpTo ? text(0, characterCount()) : QString();
    return QAccessibleWidget::text(type);
}

void LogAccessible::selection(int selectionIndex, int* startOffset, int* endOffset) const {
    *startOffset = *endOffset = 0;
    // Both offsets are already 0 here, so the caller reads an empty range, not stale values, when
    // there is no such selection.
    if (selectionIndex != 0 || !view()->hasSelection()) return;
    const auto [from, to] = view()->selection();
    *startOffset = view()->offsetOf(from);
    *endOffset = view()->offsetOf(to);
}

int LogAccessible::selectionCount() const { return view()->hasSelection() ? 1 : 0; }

void LogAccessible::addSelection(int startOffset, int endOffset) {
    setSelection(0, startOffset, endOffset);
}

void LogAccessible::removeSelection(int selectionIndex) {
    if (selectionIndex == 0) view()->setCaretPosition(view()->caretPosition());
}

void LogAccessible::setSelection(int selectionIndex, int startOffset, int endOffset) {
    if (selectionIndex != 0) return;
    view()->setSelection(view()->positionOf(startOffset), view()->positionOf(endOffset));
}

int LogAccessible::cursorPosition() const { return view()->offsetOf(view()->caretPosition()); }

void LogAccessible::setCursorPosition(int position) {
    view()->setCaretPosition(view()->positionOf(position));
}

QString LogAccessible::text(int startOffset, int endOffset) const {
    return view()->shownTextBetween(view()->positionOf(startOffset), view()->positionOf(endOffset));
}

void LogAccessible::unitAt(int offset, QAccessible::TextBoundaryType type, int* start,
                           int* end) const {
    const int count = characterCount();
    offset = std::clamp(offset, 0, count);
    const LogView::Position at = view()->positionOf(offset);
    const int lineStart = offset - at.column;
    const QString line = view()->line(at.line);
    const int lineEnd = lineStart + static_cast<int>(line.size());
    const bool lastLine = at.line + 1 >= view()->lineCount();
    switch (type) {
        // At the very end of the text both offsets equal count, which gives an empty unit.
        case QAccessible::CharBoundary:
            *start = offset;
            *end = std::min(offset + 1, count);
            return;
        case QAccessible::WordBoundary:
        case QAccessible::SentenceBoundary: {
            if (at.column >= line.size()) {
                // The line break between two lines is a unit of its own.
                *start = offset;
                *end = std::min(offset + 1, count);
                return;
            }
            QTextBoundaryFinder finder(type == QAccessible::WordBoundary
                                           ? QTextBoundaryFinder::Word
                                           : QTextBoundaryFinder::Sentence,
                                       line);
            finder.setPosition(at.column);
            // In "foo bar" column 5 lies inside a word and goes back to 4, while column 4 is a
            // boundary already and stays. Going back moves the finder, so it is set to the column
            // again before looking forward.
            const qsizetype from = finder.isAtBoundary() ? at.column : finder.toPreviousBoundary();
            finder.setPosition(at.column);
            qsizetype to = finder.toNextBoundary();
            if (to < 0) to = line.size();
            *start = lineStart + static_cast<int>(std::max<qsizetype>(from, 0));
            *end = lineStart + static_cast<int>(to);
            return;
        }
        case QAccessible::LineBoundary: {
            // The row as it shows on screen, as other text boxes give it: a wrapped line is
            // read a row at a time.
            const auto [from, to] = view()->rowAround(at);
            // The line break counts with the last row of its line. Ten characters wrapped after
            // six give 0 to 6 and 6 to 11, or 6 to 10 when no line follows.
            const bool lastRow = to.column >= line.size();
            *start = lineStart + from.column;
            *end = lineStart + to.column + (lastRow && !lastLine ? 1 : 0);
            return;
        }
        case QAccessible::ParagraphBoundary:
            // A line with its line break, as other text boxes give it.
            *start = lineStart;
            *end = lastLine ? lineEnd : lineEnd + 1;
            return;
        case QAccessible::NoBoundary:
        default:
            *start = 0;
            *end = count;
            return;
    }
}

QString LogAccessible::textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                    int* startOffset, int* endOffset) const {
    unitAt(offset, boundaryType, startOffset, endOffset);
    return text(*startOffset, *endOffset);
}

QString LogAccessible::textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                        int* startOffset, int* endOffset) const {
    int start = 0;
    int end = 0;
    unitAt(offset, boundaryType, &start, &end);
    // The unit before is the one holding the character just ahead of this unit's start. A unit
    // starting at 0 has none, which is reported as -1 for both offsets.
    if (start <= 0) {
        *startOffset = *endOffset = -1;
        return QString();
    }
    unitAt(start - 1, boundaryType, startOffset, endOffset);
    return text(*startOffset, *endOffset);
}

QString LogAccessible::textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                       int* startOffset, int* endOffset) const {
    int start = 0;
    int end = 0;
    unitAt(offset, boundaryType, &start, &end);
    // End is exclusive, so it is also the first offset of the next unit, unless the text stops
    // there.
    if (end >= characterCount()) {
        *startOffset = *endOffset = -1;
        return QString();
    }
    unitAt(end, boundaryType, startOffset, endOffset);
    return text(*startOffset, *endOffset);
}

int LogAccessible::characterCount() const { return view()->characterCount(); }

QRect LogAccessible::characterRect(int offset) const {
    const QRect rect = view()->characterRect(view()->positionOf(offset));
    // A null rectangle is returned as it is: mapping it would give it a screen position it does
    // not have.
    if (rect.isNull()) return QRect();
    return QRect(view()->viewport()->mapToGlobal(rect.topLeft()), rect.size());
}

int LogAccessible::offsetAtPoint(const QPoint& point) const {
    const QPoint local = view()->viewport()->mapFromGlobal(point);
    if (!view()->viewport()->rect().contains(local)) return -1;
    return view()->offsetOf(view()->positionAtPoint(local));
}

void LogAccessible::scrollToSubstring(int startIndex, int endIndex) {
    Q_UNUSED(endIndex);
    view()->scrollToPosition(view()->positionOf(startIndex));
}

QString LogAccessible::attributes(int offset, int* startOffset, int* endOffset) const {
    // One font and colour throughout: the attributes cover the whole text.
    Q_UNUSED(offset);
    *startOffset = 0;
    *endOffset = characterCount();
    return QString();
}

void LogAccessible::deleteText(int startOffset, int endOffset) {
    replaceText(startOffset, endOffset, QString());
}

void LogAccessible::insertText(int offset, const QString& text) {
    replaceText(offset, offset, text);
}

// Offsets may come in either order and are sorted here. Equal offsets make an insertion, and an
// empty text makes a deletion, which is how the two methods above use it.
void LogAccessible::replaceText(int startOffset, int endOffset, const QString& text) {
    view()->replaceText(view()->positionOf(std::min(startOffset, endOffset)),
                        view()->positionOf(std::max(startOffset, endOffset)), text);
}
