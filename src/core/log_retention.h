#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "log_store.h"

// Which received lines go when the log outgrows its memory budget.
//
// The oldest go first, a datagram's sender line and text line together: a pair the user has
// edited a line of is theirs now and stays whole, as do the first line, the user's own lines
// and the newest datagram. One notice line, right after the first, says how many went.
class LogRetention {
  public:
    // Lines to remove, as indices before the removal, ascending.
    struct Range {
        std::size_t first;
        std::size_t count;
        std::size_t bytes;
    };

    std::size_t budget() const { return m_budget; }
    void setBudget(std::size_t bytes) { m_budget = bytes; }
    bool over(std::size_t memoryBytes) const { return memoryBytes > m_budget; }

    // What to remove so that `memoryBytes` (the store's and whatever else counts against the
    // budget) comes well inside it, so that a flood trims now and then, not at every line.
    std::vector<Range> plan(const LogStore& store, std::size_t memoryBytes) const;

    std::size_t droppedLines() const { return m_droppedLines; }
    void countDropped(const std::vector<Range>& removed);
    // The notice line's Windows-1251 bytes for a count of dropped lines.
    static std::string noticeLine(std::size_t dropped);

    // Trims a bare store: removes what plan() gives and puts the notice in. For users that
    // keep no positions into the text.
    bool trim(LogStore& store);

  private:
    std::size_t m_budget = std::numeric_limits<std::size_t>::max();
    std::size_t m_droppedLines = 0;
};
