#include "log_retention.h"

#include <algorithm>
#include <string_view>

#include "log_lines.h"

namespace {

// "отброшено старых принятых строк: " (old received lines dropped:)
constexpr std::string_view kNoticePrefix =
    "\xEE\xF2\xE1\xF0\xEE\xF8\xE5\xED\xEE\x20\xF1\xF2\xE0\xF0\xFB\xF5\x20\xEF\xF0\xE8\xED\xFF"
    "\xF2\xFB\xF5\x20\xF1\xF2\xF0\xEE\xEA\x3A\x20";

bool isTextLine(std::string_view bytes) { return bytes.starts_with(kTextLinePrefix); }

}  // namespace

std::vector<LogRetention::Range> LogRetention::plan(const LogStore& store,
                                                    std::size_t memoryBytes) const {
    std::vector<Range> removed;
    if (!over(memoryBytes) || store.lineCount() < 4) return removed;
    const std::size_t target = m_budget - m_budget / 8;
    std::size_t projected = memoryBytes;
    // The newest datagram stays whatever else fills the budget.
    const std::size_t end = store.lineCount() - 2;
    const auto take = [&](std::size_t index, std::size_t bytes) {
        if (!removed.empty() && removed.back().first + removed.back().count == index) {
            ++removed.back().count;
            removed.back().bytes += bytes;
        } else {
            removed.push_back({index, 1, bytes});
        }
        projected -= std::min(projected, bytes + LogStore::kIndexBytesPerLine);
    };
    // A received line waiting to see whether the next line is its datagram's text line.
    bool pending = false;
    std::size_t pendingIndex = 0;
    std::size_t pendingBytes = 0;
    bool pendingReceived = false;
    store.visitLines(1, [&](std::size_t index, std::string_view bytes, LogStore::Kind kind) {
        const bool received = kind == LogStore::Kind::Received;
        if (pending) {
            pending = false;
            if (isTextLine(bytes)) {
                // A pair: both go, or neither if the user has made either line theirs.
                if (index < end && pendingReceived && received) {
                    take(pendingIndex, pendingBytes);
                    take(index, bytes.size());
                }
                return index + 1 < end && projected > target;
            }
            if (pendingReceived) take(pendingIndex, pendingBytes);
            if (projected <= target) return false;
        }
        if (index >= end) return false;
        if (isTextLine(bytes)) return true;  // its sender line is the user's: it stays with it
        if (kind == LogStore::Kind::Notice) return true;
        // A line that may be a sender line: what follows decides. The user's own lines that
        // look like one keep their text line too.
        pending = true;
        pendingIndex = index;
        pendingBytes = bytes.size();
        pendingReceived = received;
        return true;
    });
    return removed;
}

void LogRetention::countDropped(const std::vector<Range>& removed) {
    for (const Range& range : removed) m_droppedLines += range.count;
}

std::string LogRetention::noticeLine(std::size_t dropped) {
    std::string line(kNoticePrefix);
    line += std::to_string(dropped);
    return line;
}

bool LogRetention::trim(LogStore& store) {
    const std::vector<Range> removed = plan(store, store.memoryBytes());
    if (removed.empty()) return false;
    for (auto range = removed.rbegin(); range != removed.rend(); ++range)
        store.eraseLines(range->first, range->count);
    countDropped(removed);
    const std::string notice = noticeLine(m_droppedLines);
    if (store.kind(1) == LogStore::Kind::Notice)
        store.replaceLine(1, notice, LogStore::Kind::Notice);
    else
        store.insertLine(1, notice, LogStore::Kind::Notice);
    if (over(store.memoryBytes())) store.compact();
    return true;
}
