#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log_retention.h"
#include "log_store.h"

// A place in the log's text: a line and a column in it (in bytes, which is also characters:
// the code page is single-byte).
struct LogPosition {
    int line = 0;
    int column = 0;
    friend auto operator<=>(const LogPosition&, const LogPosition&) = default;
};

// The log's text without any widget: its lines, the user's undo history and the positions
// that point into it.
//
// Every change, whoever makes it (a received line, a trim, the user's keys, an undo, a screen
// reader), goes through one replacement of a range, which moves every live position along:
// the caret and anchor, a drag's source, each undo step's range, whatever a listener keeps.
// So no position is ever repaired by hand, and none can point at text that has gone without
// its owner being able to tell.
//
// Text goes in as its lines' Windows-1251 bytes, one piece per line: a received line may hold
// any byte, a line feed too, and stays one line.
class LogDocument {
  public:
    using Pieces = std::span<const std::string_view>;
    // Some lines' bytes kept together: the lines end at `breaks`, the last at the end.
    struct Text {
        std::string bytes;
        std::vector<std::size_t> breaks;
        std::vector<std::string_view> pieces() const;
        bool endsWithBreak() const { return !breaks.empty() && breaks.back() == bytes.size(); }
        bool empty() const { return bytes.empty() && breaks.empty(); }
        std::size_t characters() const { return bytes.size() + breaks.size(); }
        static Text of(Pieces pieces);
    };

    // How a user's edit came about, which decides whether it joins the undo step before it.
    enum class EditKind : std::uint8_t { Typing, Backspace, DeleteForward, Other };
    enum class Origin : std::uint8_t { User, Received, Trim, Undo, Redo };

    // A range that follows every change. A change that takes away any of its text sets
    // `gone`; one that would alter its text calls beforeChange first, so whoever relies on it
    // can take what it holds while it still does.
    struct LiveRange {
        LogPosition from;
        LogPosition to;
        bool gone = false;
        std::function<void()> beforeChange;
        LogDocument* document = nullptr;  // while tracked; null once the document is gone
    };

    // What one replacement did, told to the listener after it is done.
    struct Change {
        Origin origin;
        LogPosition from;
        LogPosition removedTo;   // the end of what went, as it was
        LogPosition insertedTo;  // the end of what came
        std::size_t removedChars;
        const Text* removed;  // null for a trim, whose text is not kept
        Pieces inserted;
    };
    class Listener {
      public:
        // Before a change other than an append at the end: what the listener still owes
        // about the text as it was is due now.
        virtual void aboutToChange(Origin origin) = 0;
        virtual void changed(const Change& change) = 0;

      protected:
        ~Listener() = default;
    };

    // Where the caret and anchor go after an undo or redo.
    struct Restored {
        LogPosition caret;
        LogPosition anchor;
    };

    LogDocument();
    ~LogDocument();
    LogDocument(const LogDocument&) = delete;
    LogDocument& operator=(const LogDocument&) = delete;

    const LogStore& store() const { return m_store; }
    int lineCount() const { return static_cast<int>(m_store.lineCount()); }
    std::string_view line(int index) const { return m_store.line(static_cast<std::size_t>(index)); }
    LogStore::Kind kind(int index) const { return m_store.kind(static_cast<std::size_t>(index)); }
    LogPosition endPosition() const;
    LogPosition clamped(LogPosition position) const;
    std::size_t characterCount() const { return m_store.characterCount(); }
    std::size_t offsetOf(LogPosition position) const;
    LogPosition positionOf(std::size_t offset) const;
    // The text between, lines joined by '\n' (which a line may hold too: for showing only).
    std::string bytesBetween(LogPosition from, LogPosition to) const;
    Text textBetween(LogPosition from, LogPosition to) const;

    void setListener(Listener* listener) { m_listener = listener; }
    // Positions and ranges the document moves along until they are untracked. Positions
    // stay before text put in right where they are; ranges do not take it in.
    void track(LogPosition* position);
    void untrack(LogPosition* position);
    void track(LiveRange* range);
    void untrack(LiveRange* range);

    // Replaces the whole text, forgetting the history; every position goes to the start.
    void reset(const std::vector<std::string>& lines);

    // The user's edit: [from, to) becomes `bytes`, recorded for undo with where the caret and
    // anchor were. Returns the end of what went in.
    LogPosition edit(LogPosition from, LogPosition to, Pieces pieces, EditKind kind,
                     LogPosition caretBefore, LogPosition anchorBefore);
    // The next edit starts a step of its own.
    void closeStep() { m_mergeOpen = false; }
    // Edits between these make one undo step, whatever their kinds.
    void beginStep(LogPosition caretBefore, LogPosition anchorBefore);
    void endStep();

    // A received line, as a line of its own at the end. An empty last line takes it, unless
    // the user has something there (the caret after Enter, an undo step): then it goes in
    // before that line, which stays the user's.
    void appendReceived(std::string_view bytes);

    bool canUndo() const { return !m_undo.empty(); }
    bool canRedo() const { return !m_redo.empty(); }
    Restored undo();
    Restored redo();
    std::size_t undoSteps() const { return m_undo.size(); }

    // Memory counted against the budget: the lines and the undo history.
    std::size_t memoryBytes() const { return m_store.memoryBytes() + m_historyBytes; }
    std::size_t historyBytes() const { return m_historyBytes; }
    std::size_t budget() const { return m_retention.budget(); }
    void setBudget(std::size_t bytes);
    std::size_t droppedLines() const { return m_retention.droppedLines(); }

  private:
    // The text from `from` to `to` a line's piece at a time; `afterBreak` for every piece but
    // the first. Defined where it is used, in the document's own source.
    template <class F>
    void forEachPieceBetween(LogPosition from, LogPosition to, F&& f) const;

    struct Edit {
        LogPosition from;
        LogPosition to;  // [from, to) holds the text the step left (`after` on the undo
                         // stack, `before` on the redo stack)
        Text before;     // what was there
        Text after;      // what came instead
        bool collapsed() const { return from == to; }
    };
    struct Step {
        std::vector<Edit> edits;
        LogPosition caret;
        LogPosition anchor;
        EditKind kind = EditKind::Other;
        bool damaged = false;
        std::size_t bytes() const;
    };

    LogPosition replace(LogPosition from, LogPosition to, Pieces pieces, Origin origin,
                        LogStore::Kind newKind, const Text* removed);
    LogPosition applyToStore(LogPosition from, LogPosition to, Pieces pieces,
                             LogStore::Kind newKind);
    void moveAlong(LogPosition from, LogPosition to, LogPosition end, bool linesBefore, bool trim);
    static void moveStep(Step& step, LogPosition from, LogPosition to, LogPosition end,
                         bool linesBefore, bool trim);
    bool userPositionOn(int line) const;
    Restored unwind(std::deque<Step>& from, std::deque<Step>& to, bool undoing);
    void dropDamaged();
    void keepWithinBudget();
    void trim();
    void historyChanged();
    void touchRanges(LogPosition from, LogPosition to);

    LogStore m_store;
    LogRetention m_retention;
    Listener* m_listener = nullptr;
    std::vector<LogPosition*> m_positions;
    std::vector<LiveRange*> m_ranges;

    std::deque<Step> m_undo;
    std::deque<Step> m_redo;
    std::size_t m_historyBytes = 0;
    // No position of the history lies past this line: an append after it need not look.
    int m_historyLastLine = -1;
    bool m_mergeOpen = false;
    int m_openSteps = 0;          // beginStep() without its endStep()
    Step* m_unwinding = nullptr;  // the step an undo or redo is putting back, off both stacks
};
