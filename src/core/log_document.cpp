/*
 * Holds the log's text as lines in a store, together with what must follow when the text changes:
 * tracked positions and ranges, undo and redo steps, a listener and a memory budget. User edits,
 * undo, redo and trims all go through replace, which warns the ranges, changes the store, moves
 * the kept positions and then tells the listener. The common received line skips that path,
 * because nothing lies behind the end of the text. Edits and received lines finish with a budget
 * check that shortens the history first and then takes out lines.
 */
#include "log_document.h"

#include <algorithm>
#include <utility>

namespace {

// Where a position goes when [from, to) becomes text ending at `end`. A position right where
// text is put in stays before it unless `after`.
LogPosition moved(LogPosition p, LogPosition from, LogPosition to, LogPosition end, bool after) {
    if (p < from) return p;
    // At the start of a removed stretch a position stays put whatever `after` says; `after` counts
    // for a pure insertion, where it carries the position to the end of the new text.
    if (p == from && (from != to || !after)) return from;
    if (p < to) return from;
    // If (2,3)-(4,5) becomes text ending at (2,7), position (4,9) goes to (2,11), since its line
    // is joined to the new end, while (6,1) goes to (4,1) with its column unchanged.
    if (p.line == to.line) return LogPosition{end.line, end.column + p.column - to.column};
    return LogPosition{p.line + end.line - to.line, p.column};
}

bool strictlyInside(LogPosition p, LogPosition from, LogPosition to) { return from < p && p < to; }

// Ranges that merely touch do not overlap, and an empty range overlaps nothing, even from inside
// the other.
bool overlaps(LogPosition a, LogPosition b, LogPosition from, LogPosition to) {
    return std::max(a, from) < std::min(b, to);
}

}  // namespace

// Breaks are offsets into the bytes, which hold no break characters of their own: bytes "abcd"
// with breaks {2, 2} give "ab", "" and "cd". There is at least one piece, and the pieces are views
// that last only as long as this Text is unchanged.
std::vector<std::string_view> LogDocument::Text::pieces() const {
    std::vector<std::string_view> result;
    result.reserve(breaks.size() + 1);
    std::size_t start = 0;
    const std::string_view all(bytes);
    for (const std::size_t end : breaks) {
        result.push_back(all.substr(start, end - start));
        start = end;
    }
    result.push_back(all.substr(start));
    return result;
}

// The inverse of pieces(). It copies the bytes, so the result no longer depends on where the
// pieces lived.
LogDocument::Text LogDocument::Text::of(Pieces pieces) {
    Text text;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) text.breaks.push_back(text.bytes.size());
        text.bytes += pieces[i];
    }
    return text;
}

// Counts capacity rather than size, because that is the memory a step holds on to; the history's
// share of the budget is measured with this.
std::size_t LogDocument::Step::bytes() const {
    std::size_t total = sizeof(Step);
    for (const Edit& edit : edits)
        total +=
            sizeof(Edit) + edit.before.bytes.capacity() + edit.after.bytes.capacity() +
            (edit.before.breaks.capacity() + edit.after.breaks.capacity()) * sizeof(std::size_t);
    return total;
}

LogDocument::LogDocument() { m_store.appendLine({}); }

LogDocument::~LogDocument() {
    // A tracked range may outlive the document, so its owner must find it marked gone and without
    // a document to call.
    for (LiveRange* range : m_ranges) {
        range->document = nullptr;
        range->gone = true;
    }
}

LogPosition LogDocument::endPosition() const {
    return LogPosition{lineCount() - 1, static_cast<int>(m_store.lastLine().size())};
}

LogPosition LogDocument::clamped(LogPosition position) const {
    // The line comes first: the limit for the column is the length of the line that was settled
    // on.
    position.line = std::clamp(position.line, 0, lineCount() - 1);
    position.column = std::clamp(position.column, 0, static_cast<int>(line(position.line).size()));
    return position;
}

std::size_t LogDocument::offsetOf(LogPosition position) const {
    return m_store.offsetOf(static_cast<std::size_t>(position.line)) +
           static_cast<std::size_t>(position.column);
}

LogPosition LogDocument::positionOf(std::size_t offset) const {
    const auto at = m_store.lineAt(offset);
    const std::size_t length = m_store.line(at.line).size();
    // The inner min keeps the unsigned subtraction from wrapping below the line's start; the outer
    // one puts an offset beyond the line's bytes at its end.
    const std::size_t column = std::min(offset - std::min(at.start, offset), length);
    return LogPosition{static_cast<int>(at.line), static_cast<int>(column)};
}

// Hands f the part of each line that lies in the range, with a flag that is false for the first
// piece and true for those that follow a line break. An empty or reversed range makes no call.
template <class F>
void LogDocument::forEachPieceBetween(LogPosition from, LogPosition to, F&& f) const {
    if (!(from < to)) return;
    const auto first = static_cast<std::size_t>(from.line);
    const auto count = static_cast<std::size_t>(to.line - from.line + 1);
    std::size_t index = first;
    m_store.forEachLine(first, count, [&](std::string_view bytes) {
        // The end is cut before the front, because both columns count from the start of the line.
        // For (5,2)-(5,6) in "abcdefgh" this gives "abcdef" and then "cdef".
        if (index == static_cast<std::size_t>(to.line))
            bytes = bytes.substr(0, static_cast<std::size_t>(to.column));
        if (index == first)
            bytes.remove_prefix(std::min(bytes.size(), static_cast<std::size_t>(from.column)));
        f(bytes, index != first);
        ++index;
    });
}

std::string LogDocument::bytesBetween(LogPosition from, LogPosition to) const {
    std::string text;
    forEachPieceBetween(from, to, [&](std::string_view bytes, bool afterBreak) {
        if (afterBreak) text += '\n';
        text += bytes;
    });
    return text;
}

// Like bytesBetween, but line breaks are kept as offsets, so a '\n' byte inside a line cannot be
// taken for one.
LogDocument::Text LogDocument::textBetween(LogPosition from, LogPosition to) const {
    Text text;
    forEachPieceBetween(from, to, [&](std::string_view bytes, bool afterBreak) {
        if (afterBreak) text.breaks.push_back(text.bytes.size());
        text.bytes += bytes;
    });
    return text;
}

// The pointer is kept, not owned, and later changes write through it: its owner must untrack it
// before the position goes away.
void LogDocument::track(LogPosition* position) { m_positions.push_back(position); }

void LogDocument::untrack(LogPosition* position) { std::erase(m_positions, position); }

void LogDocument::track(LiveRange* range) {
    range->document = this;
    m_ranges.push_back(range);
}

void LogDocument::untrack(LiveRange* range) {
    range->document = nullptr;
    std::erase(m_ranges, range);
}

void LogDocument::reset(const std::vector<std::string>& lines) {
    // Whoever holds on to a range's text takes it now.
    const std::vector<LiveRange*> ranges = m_ranges;
    // The callbacks run while the old text is still in the store. They go through a copy of the
    // list, since a callback may untrack a range.
    for (LiveRange* range : ranges)
        if (range->beforeChange && !range->gone) range->beforeChange();
    m_store.clear();
    for (const std::string& line : lines) m_store.appendLine(line);
    if (m_store.empty()) m_store.appendLine({});
    const std::size_t budget = m_retention.budget();
    // A new retention object starts without the old text's trimming record; the budget is a
    // setting and is carried over.
    m_retention = LogRetention();
    m_retention.setBudget(budget);
    m_undo.clear();
    m_redo.clear();
    historyChanged();
    m_mergeOpen = false;
    // The old positions mean nothing in the new text: points go to the start, and ranges stay
    // tracked but are marked gone.
    for (LogPosition* position : m_positions) *position = LogPosition{};
    for (LiveRange* range : m_ranges) {
        range->from = range->to = LogPosition{};
        range->gone = true;
    }
}

void LogDocument::touchRanges(LogPosition from, LogPosition to) {
    // Copied: whoever is told may stop tracking its range.
    const std::vector<LiveRange*> ranges = m_ranges;
    for (LiveRange* range : ranges) {
        if (!range->beforeChange || range->gone) continue;
        // Text put in at the edge of a range leaves it alone, while text put in strictly inside it
        // counts as a touch. A removal touches a range when they share some text.
        const bool touched = from == to ? strictlyInside(from, range->from, range->to)
                                        : overlaps(range->from, range->to, from, to);
        if (touched) range->beforeChange();
    }
}

LogPosition LogDocument::replace(LogPosition from, LogPosition to, Pieces pieces, Origin origin,
                                 LogStore::Kind newKind, const Text* removed) {
    // The advance call is left out for received text that removes nothing; the changed() call
    // below is still made for it.
    if (m_listener && !(origin == Origin::Received && from == to))
        m_listener->aboutToChange(origin);
    // Must come before the store changes, so that a range's owner can still read the old text.
    touchRanges(from, to);
    std::size_t removedChars = 0;
    // Both offsets refer to the old text, so they are taken before the store changes.
    if (from != to) removedChars = offsetOf(to) - offsetOf(from);
    const LogPosition end = applyToStore(from, to, pieces, newKind);
    // Whole lines put in before a line belong before everything on that line.
    const bool linesBefore =
        from == to && from.column == 0 && pieces.size() > 1 && pieces.back().empty();
    moveAlong(from, to, end, linesBefore, origin == Origin::Trim);
    // Has to follow moveAlong, which marks the damaged steps.
    if (origin == Origin::Trim) dropDamaged();
    // The listener hears last, when the store and the tracked positions already agree. For a
    // user's edit the undo step is recorded only after this, in edit().
    if (m_listener)
        m_listener->changed(Change{origin, from, to, end, removedChars, removed, pieces});
    return end;
}

// Changes the store and returns where the new text ends. The shapes that leave existing lines
// whole are tried first, so that those lines keep their bytes and their kind; the general path
// rewrites the first line and gives it newKind.
LogPosition LogDocument::applyToStore(LogPosition from, LogPosition to, Pieces pieces,
                                      LogStore::Kind newKind) {
    const auto at = static_cast<std::size_t>(from.line);
    if (from == to && pieces.size() > 1) {
        const std::size_t length = line(from.line).size();
        if (from.column == 0 && pieces.back().empty()) {
            // Whole lines before this one, which stays as it is.
            for (std::size_t i = 0; i + 1 < pieces.size(); ++i)
                m_store.insertLine(at + i, pieces[i], newKind);
            return LogPosition{from.line + static_cast<int>(pieces.size() - 1), 0};
        }
        if (static_cast<std::size_t>(from.column) == length && pieces.front().empty()) {
            // Whole lines after this one's end: an append, when it is the last.
            for (std::size_t i = 1; i < pieces.size(); ++i) {
                // Starting on the last line, each append raises the line count by one, so the test
                // holds again for the next piece.
                if (at + i == m_store.lineCount())
                    m_store.appendLine(pieces[i], newKind);
                else
                    m_store.insertLine(at + i, pieces[i], newKind);
            }
            return LogPosition{from.line + static_cast<int>(pieces.size() - 1),
                               static_cast<int>(pieces.back().size())};
        }
    }
    const bool nothing = pieces.empty() || (pieces.size() == 1 && pieces.front().empty());
    if (nothing && from.column == 0 && to.column == 0 && from.line < to.line) {
        m_store.eraseLines(at, static_cast<std::size_t>(to.line - from.line));
        return from;
    }
    static constexpr std::string_view kNone[1] = {};
    // The code below uses front() and back(), so a pure removal is given one empty piece.
    if (pieces.empty()) pieces = kNone;
    // Head and tail are copied because the lines they come from are about to be replaced or
    // erased.
    std::string head(line(from.line).substr(0, static_cast<std::size_t>(from.column)));
    const std::string tail(line(to.line).substr(static_cast<std::size_t>(to.column)));
    head += pieces.front();
    LogPosition end{from.line, static_cast<int>(head.size())};
    // With one piece the tail joins the same line; with more it goes behind the last. Replacing
    // (1,2)-(2,1) in "abcd" and "efgh" by "X" and "Y" gives "abX" and "Yfgh", ending at (2,1).
    if (pieces.size() == 1) head += tail;
    m_store.replaceLine(at, head, newKind);
    // The swallowed lines go before the new ones are put in, so that at + i is the right index for
    // piece i.
    m_store.eraseLines(at + 1, static_cast<std::size_t>(to.line - from.line));
    if (pieces.size() > 1) {
        for (std::size_t i = 1; i + 1 < pieces.size(); ++i)
            m_store.insertLine(at + i, pieces[i], newKind);
        std::string last(pieces.back());
        // Taken before the tail is added, since the end lies between the new text and the old.
        end = LogPosition{from.line + static_cast<int>(pieces.size() - 1),
                          static_cast<int>(last.size())};
        last += tail;
        m_store.insertLine(at + pieces.size() - 1, last, newKind);
    }
    return end;
}

// Brings tracked points, ranges and history from the old text's coordinates to the new ones.
// `from` and `to` are places in the old text, `end` is one in the new.
void LogDocument::moveAlong(LogPosition from, LogPosition to, LogPosition end, bool linesBefore,
                            bool trim) {
    for (LogPosition* position : m_positions)
        *position = moved(*position, from, to, end, linesBefore);
    for (LiveRange* range : m_ranges) {
        // Tested before the range's ends move, since from and to are old coordinates.
        if (from != to && overlaps(range->from, range->to, from, to)) range->gone = true;
        // An empty range moves as a single point. Otherwise its start goes behind text put in
        // there and its end stays before text put in there, so that insertions at either edge
        // remain outside.
        if (range->from == range->to) {
            range->from = range->to = moved(range->from, from, to, end, linesBefore);
        } else {
            range->from = moved(range->from, from, to, end, true);
            range->to = std::max(range->from, moved(range->to, from, to, end, false));
        }
    }
    // The step being undone or redone is in neither list at this moment, so it is moved
    // separately; its remaining edits must follow the ones already applied.
    if (m_unwinding) moveStep(*m_unwinding, from, to, end, linesBefore, trim);
    // History that ends on an earlier line is unaffected by the change, which spares a walk over
    // the steps for changes near the end of a long log.
    if (from.line > m_historyLastLine) return;
    int last = -1;
    for (auto* steps : {&m_undo, &m_redo})
        for (Step& step : *steps) {
            moveStep(step, from, to, end, linesBefore, trim);
            for (const Edit& edit : step.edits) last = std::max(last, edit.to.line);
            last = std::max({last, step.caret.line, step.anchor.line});
        }
    m_historyLastLine = last;
}

void LogDocument::moveStep(Step& step, LogPosition from, LogPosition to, LogPosition end,
                           bool linesBefore, bool trim) {
    for (Edit& edit : step.edits) {
        // A trim takes only lines no edit has touched: any of an edit's text in what goes,
        // and the step can no longer be put back as it was.
        if (trim && from != to &&
            (overlaps(edit.from, edit.to, from, to) || strictlyInside(edit.from, from, to) ||
             strictlyInside(edit.to, from, to)))
            step.damaged = true;
        // Text arriving at the edge of an edit stays outside it, so an undo takes out what the
        // edit put in and not its neighbour.
        if (edit.collapsed()) {
            edit.from = edit.to = moved(edit.from, from, to, end, linesBefore);
        } else {
            edit.from = moved(edit.from, from, to, end, true);
            edit.to = std::max(edit.from, moved(edit.to, from, to, end, false));
        }
    }
    step.caret = moved(step.caret, from, to, end, linesBefore);
    step.anchor = moved(step.anchor, from, to, end, linesBefore);
}

void LogDocument::dropDamaged() {
    // A damaged step and every step that depends on it being put back first go.
    for (auto* steps : {&m_undo, &m_redo}) {
        // Steps run from oldest to newest, and base() points just behind the newest damaged one.
        // With steps 1 and 2 of 0 to 4 damaged, 0 to 2 go and 3 and 4 stay.
        const auto newest = std::find_if(steps->rbegin(), steps->rend(),
                                         [](const Step& step) { return step.damaged; });
        if (newest != steps->rend()) steps->erase(steps->begin(), newest.base());
    }
    historyChanged();
}

// Recounts the history's size and the last line it refers to, -1 when there are no steps.
// moveAlong and userPositionOn rely on that line to skip work, so changes to the lists must be
// followed by this.
void LogDocument::historyChanged() {
    m_historyBytes = 0;
    int last = -1;
    for (const auto* steps : {&m_undo, &m_redo})
        for (const Step& step : *steps) {
            m_historyBytes += step.bytes();
            for (const Edit& edit : step.edits) last = std::max(last, edit.to.line);
            last = std::max({last, step.caret.line, step.anchor.line});
        }
    m_historyLastLine = last;
}

LogPosition LogDocument::edit(LogPosition from, LogPosition to, Pieces pieces, EditKind kind,
                              LogPosition caretBefore, LogPosition anchorBefore) {
    // Positions outside the text are pulled in and a reversed pair is swapped, so a selection can
    // be passed in either direction.
    from = clamped(from);
    to = clamped(to);
    if (to < from) std::swap(from, to);
    // Copied now because replace destroys it; the undo step and the listener need it afterwards.
    Text before = textBetween(from, to);
    Text after = Text::of(pieces);  // the caller's bytes may live in the store
    if (before.empty() && after.empty()) return from;
    // Whether this continues the last step is decided on the positions before the change.
    Edit* merged = nullptr;
    // A merge needs an open run of the same kind outside a group. Received lines, undo, redo, a
    // new group and a reset all close the run.
    if (m_mergeOpen && m_openSteps == 0 && kind != EditKind::Other && !m_undo.empty() &&
        m_undo.back().kind == kind && m_undo.back().edits.size() == 1) {
        Edit& last = m_undo.back().edits.front();
        // Typed text must start where the last edit ended and hold no line break. Deletions must
        // touch the point where the last one collapsed: with their end for backspace, with their
        // start for forward delete.
        const bool typing =
            kind == EditKind::Typing && before.empty() && last.to == from && after.breaks.empty();
        const bool backspace =
            kind == EditKind::Backspace && after.empty() && last.collapsed() && to == last.from;
        const bool forward = kind == EditKind::DeleteForward && after.empty() && last.collapsed() &&
                             from == last.from;
        if (typing || backspace || forward) merged = &last;
    }
    // replace itself drops steps only for a trim, so `merged` still points at its edit afterwards.
    const LogPosition end =
        replace(from, to, after.pieces(), Origin::User, LogStore::Kind::Typed, &before);
    // The undone steps were recorded against a text that this edit has just left behind.
    m_redo.clear();
    if (merged) {
        // Merged steps are single lines of typing, or deletions within a line or of one
        // line break: joining them is joining bytes and breaks.
        const auto join = [](const Text& a, const Text& b) {
            Text joined = a;
            // The breaks of b count from its own first byte, so they are shifted by the length of
            // a: a break at 0 appended to "ab" lands at 2.
            for (const std::size_t at : b.breaks) joined.breaks.push_back(a.bytes.size() + at);
            joined.bytes += b.bytes;
            return joined;
        };
        if (kind == EditKind::Typing) {
            merged->after = join(merged->after, after);
            // While moving, the edit's end stayed before the typed text, as for an insertion at
            // its edge. Here the text belongs to the edit, so the end is set by hand.
            merged->to = end;
        } else {
            // Backspace takes text from right to left: deleting "c" and then "b" must give back
            // "bc", so the newer piece goes in front. Forward delete adds it behind.
            merged->before = kind == EditKind::Backspace ? join(before, merged->before)
                                                         : join(merged->before, before);
            merged->from = merged->to = from;
        }
    } else if (m_openSteps > 0 && !m_undo.empty()) {
        // The open group is the newest step, so a trim that drops it drops the older ones too. A
        // list that is not empty therefore still ends with the group.
        m_undo.back().edits.push_back(Edit{from, end, std::move(before), after});
    } else {
        m_undo.push_back(
            Step{{Edit{from, end, std::move(before), after}}, caretBefore, anchorBefore, kind});
        m_mergeOpen = kind != EditKind::Other;
    }
    historyChanged();
    keepWithinBudget();
    return end;
}

// Groups nest, and only the outermost call makes a step; edits up to the matching endStep are
// collected in it and undone together.
void LogDocument::beginStep(LogPosition caretBefore, LogPosition anchorBefore) {
    if (m_openSteps++ > 0) return;
    m_mergeOpen = false;
    m_undo.push_back(Step{{}, caretBefore, anchorBefore, EditKind::Other});
}

void LogDocument::endStep() {
    // A call without an open group is ignored, and an inner one just counts down.
    if (m_openSteps == 0 || --m_openSteps > 0) return;
    // A group that changed nothing, or whose step a trim took, leaves no step.
    if (!m_undo.empty() && m_undo.back().edits.empty()) m_undo.pop_back();
    historyChanged();
    // The history is not shortened while a group is open, so that is made up for here.
    keepWithinBudget();
}

// Tells whether something of the user's depends on this line. The history part compares with its
// last line alone, which is exact for the document's last line, the one appendReceived asks about.
bool LogDocument::userPositionOn(int line) const {
    const auto on = [line](LogPosition p) { return p.line == line; };
    if (std::any_of(m_positions.begin(), m_positions.end(),
                    [&](const LogPosition* p) { return on(*p); }))
        return true;
    if (std::any_of(m_ranges.begin(), m_ranges.end(), [&](const LiveRange* range) {
            return !range->gone && (on(range->from) || on(range->to));
        }))
        return true;
    return line <= m_historyLastLine;
}

void LogDocument::appendReceived(std::string_view bytes) {
    // Typing after a received line starts a new undo step.
    m_mergeOpen = false;
    const int last = lineCount() - 1;
    const LogPosition end = endPosition();
    if (end.column != 0) {
        // The common case, a line after a line: the replacement of the empty range at the end,
        // without looking again for what is known already.
        const std::string_view pieces[2] = {{}, bytes};
        m_store.appendLine(bytes, LogStore::Kind::Received);
        const LogPosition after{end.line + 1, static_cast<int>(bytes.size())};
        // Nothing lies past the end: every position stays where it is (a range cannot start
        // at the end, and points stay before what comes in where they are).
        if (m_listener)
            m_listener->changed(Change{Origin::Received, end, end, after, 0, nullptr, pieces});
    } else if (last > 0 && userPositionOn(last)) {
        // The empty last line is the user's (the caret after Enter at the end, an undo step's
        // line break): the line goes in before it, so that what the user types next stays on
        // a line of its own.
        const LogPosition at{last - 1, static_cast<int>(line(last - 1).size())};
        // The break goes in at the end of the line above: lines "hi" and "" with "msg" received
        // become "hi", "msg" and "".
        const std::string_view pieces[2] = {{}, bytes};
        replace(at, at, pieces, Origin::Received, LogStore::Kind::Received, nullptr);
    } else {
        if (last == 0) {
            // The emptied box takes the line. What an undo would put back where the box was
            // emptied now goes in front of the received line: it keeps a line break of its
            // own rather than being glued to it.
            for (auto* steps : {&m_undo, &m_redo})
                for (Step& step : *steps)
                    for (Edit& edit : step.edits) {
                        // Only an edit that is now a bare point at the start of the empty box is
                        // concerned; its removed text would come back in exactly that place.
                        if (!edit.collapsed() || edit.from != end) continue;
                        // Undo puts back what an edit took out, redo what it put in.
                        Text& back = steps == &m_undo ? edit.before : edit.after;
                        if (!back.empty() && !back.endsWithBreak())
                            back.breaks.push_back(back.bytes.size());
                    }
        }
        // A single piece fills the empty last line itself, so no blank line is left above the
        // received text.
        const std::string_view pieces[1] = {bytes};
        replace(end, end, pieces, Origin::Received, LogStore::Kind::Received, nullptr);
    }
    if (m_retention.over(memoryBytes())) keepWithinBudget();
}

// Takes the newest step off one list, puts its other text in place and hands the step to the other
// list, ready for the opposite direction.
LogDocument::Restored LogDocument::unwind(std::deque<Step>& from, std::deque<Step>& to,
                                          bool undoing) {
    Step step = std::move(from.back());
    from.pop_back();
    historyChanged();
    m_mergeOpen = false;
    // Lets moveAlong reach the step while it is in neither list; it must be cleared before the
    // local step is moved away.
    m_unwinding = &step;
    LogPosition end;
    const auto apply = [&](Edit& edit) {
        const Text& text = undoing ? edit.before : edit.after;
        const Text removed = textBetween(edit.from, edit.to);
        // replace moves this edit's own positions as well, so the start is saved and both ends are
        // then set to enclose the text just put in. The opposite operation replaces exactly that
        // stretch.
        const LogPosition start = edit.from;
        end = replace(edit.from, edit.to, text.pieces(), undoing ? Origin::Undo : Origin::Redo,
                      LogStore::Kind::Typed, &removed);
        edit.from = start;
        edit.to = end;
    };
    // Later edits of a group may lie inside text that earlier ones put in, so undo runs newest
    // first and redo in the original order.
    if (undoing)
        std::for_each(step.edits.rbegin(), step.edits.rend(), apply);
    else
        std::for_each(step.edits.begin(), step.edits.end(), apply);
    m_unwinding = nullptr;
    Restored restored{end, end};
    // Undoing a group returns to the caret and anchor saved before it; a single edit, and any
    // redo, leaves both at the end of the text put in last.
    if (undoing && step.edits.size() != 1) restored = Restored{step.caret, step.anchor};
    // A step that lost part of its text could not be reversed correctly, so it is not passed on.
    if (!step.damaged) to.push_back(std::move(step));
    historyChanged();
    keepWithinBudget();
    return restored;
}

LogDocument::Restored LogDocument::undo() {
    if (m_undo.empty()) return Restored{};
    return unwind(m_undo, m_redo, true);
}

LogDocument::Restored LogDocument::redo() {
    if (m_redo.empty()) return Restored{};
    return unwind(m_redo, m_undo, false);
}

void LogDocument::setBudget(std::size_t bytes) {
    m_retention.setBudget(bytes);
    keepWithinBudget();
}

void LogDocument::keepWithinBudget() {
    // The history may take a quarter of the budget; past that its oldest steps go first.
    const std::size_t historyShare = m_retention.budget() / 4;
    bool dropped = false;
    // Dropping waits while a group is open, since the front step could be the group itself.
    while (m_historyBytes > historyShare && m_openSteps == 0 &&
           !(m_undo.empty() && m_redo.empty())) {
        // Undo steps go first. At the front of the redo list is the step that would be redone
        // last, so the steps left behind do not depend on it.
        auto& steps = m_undo.empty() ? m_redo : m_undo;
        // A running figure, kept from wrapping below zero; historyChanged sets the exact one after
        // the loop.
        m_historyBytes -= std::min(m_historyBytes, steps.front().bytes());
        steps.pop_front();
        dropped = true;
    }
    if (dropped) historyChanged();
    // Lines are given up only if the total is still too high once the history has been cut.
    if (m_retention.over(memoryBytes())) trim();
}

void LogDocument::trim() {
    const std::vector<LogRetention::Range> removed = m_retention.plan(m_store, memoryBytes());
    if (removed.empty()) return;
    // Taken back to front, so that removing one range leaves the planned indexes of the earlier
    // ones valid. Each ends at column 0 of the line behind it, the form applyToStore erases as
    // whole lines.
    for (auto range = removed.rbegin(); range != removed.rend(); ++range) {
        const auto first = static_cast<int>(range->first);
        replace(LogPosition{first, 0}, LogPosition{first + static_cast<int>(range->count), 0}, {},
                Origin::Trim, LogStore::Kind::Received, nullptr);
    }
    m_retention.countDropped(removed);
    const std::string notice = LogRetention::noticeLine(m_retention.droppedLines());
    if (kind(1) == LogStore::Kind::Notice) {
        const std::string_view pieces[1] = {notice};
        replace(LogPosition{1, 0}, LogPosition{1, static_cast<int>(line(1).size())}, pieces,
                Origin::Trim, LogStore::Kind::Notice, nullptr);
    } else {
        const std::string_view pieces[2] = {notice, {}};
        replace(LogPosition{1, 0}, LogPosition{1, 0}, pieces, Origin::Trim, LogStore::Kind::Notice,
                nullptr);
    }
    // Compacting is left for the case where removing lines has not brought the memory figure down
    // far enough.
    if (m_retention.over(memoryBytes())) m_store.compact();
}
