#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

// The log's lines as Windows-1251 bytes, held compactly enough for millions of them.
//
// Bytes live in an arena of fixed-size chunks that are never moved, so appending never copies
// what is already there and a view returned by line() stays valid across appendLine(). Any
// other change may rewrite or compact the arena and invalidates every view.
//
// Each line costs its bytes plus a 12-byte index entry. The index is split into blocks of a
// few thousand entries, so an append touches one block and an insert or erase in the middle
// moves at most one block's entries.
//
// Edits write the new bytes anew; the old ones become garbage until enough of it piles up to
// be worth compacting (never on append, so the receive path does not pay for it).
class LogStore {
  public:
    LogStore() = default;
    LogStore(LogStore&&) noexcept = default;
    LogStore& operator=(LogStore&&) noexcept = default;
    LogStore(const LogStore&) = delete;
    LogStore& operator=(const LogStore&) = delete;

    std::size_t lineCount() const { return m_lineCount; }
    bool empty() const { return m_lineCount == 0; }
    std::string_view line(std::size_t index) const;
    // Calls f(std::string_view) for lines [first, first + count), cheaper than line() per line.
    template <class F>
    void forEachLine(std::size_t first, std::size_t count, F&& f) const;

    void appendLine(std::string_view bytes);
    void replaceLine(std::size_t index, std::string_view bytes);
    // Inserts before index; index == lineCount() appends.
    void insertLine(std::size_t index, std::string_view bytes);
    void eraseLines(std::size_t first, std::size_t count);
    void eraseLine(std::size_t index) { eraseLines(index, 1); }
    // Enter in the middle of a line: the bytes from `at` on become the next line.
    void splitLine(std::size_t index, std::size_t at);
    // Backspace at a line's start or Delete at its end: the next line moves onto the end of this.
    void joinWithNext(std::size_t index);
    void clear();

    // Sum of the lines' lengths.
    std::size_t byteCount() const { return m_liveBytes; }
    // Bytes of the arena held by replaced or erased lines, awaiting compaction.
    std::size_t garbageBytes() const { return m_garbageBytes; }

  private:
    struct Span {
        std::uint32_t chunk;
        std::uint32_t offset;
        std::uint32_t length;
    };
    using Block = std::vector<Span>;
    struct Chunk {
        std::unique_ptr<char[]> bytes;
        std::size_t capacity;
    };
    struct Location {
        std::size_t block;
        std::size_t offset;
    };

    static constexpr std::size_t kNoChunk = static_cast<std::size_t>(-1);

    Span allocate(std::size_t size);
    Span store(std::string_view bytes);
    char* data(Span span) { return m_chunks[span.chunk].bytes.get() + span.offset; }
    std::string_view bytesOf(Span span) const {
        return span.length == 0
                   ? std::string_view()
                   : std::string_view(m_chunks[span.chunk].bytes.get() + span.offset, span.length);
    }
    bool growsInPlace(Span span, std::size_t size) const;
    Location locate(std::size_t index) const;
    Span& spanAt(std::size_t index);
    void appendSpan(Span span);
    void insertSpan(std::size_t index, Span span);
    void removeSpans(std::size_t first, std::size_t count);
    void invalidateStartsFrom(std::size_t block);
    void maybeCompact();

    std::vector<Chunk> m_chunks;
    std::size_t m_current = kNoChunk;  // the chunk that lines of ordinary size go into
    std::size_t m_used = 0;            // bytes used in m_chunks[m_current]

    std::vector<Block> m_blocks;
    // First line of each block; entries past m_validStarts are stale after an insert or erase
    // and are brought up to date on demand, so a run of edits does not rescan all blocks.
    mutable std::vector<std::size_t> m_blockStarts;
    mutable std::size_t m_validStarts = 0;
    std::size_t m_lineCount = 0;

    std::size_t m_liveBytes = 0;
    std::size_t m_garbageBytes = 0;
};

template <class F>
void LogStore::forEachLine(std::size_t first, std::size_t count, F&& f) const {
    if (count == 0) return;
    Location at = locate(first);
    for (; count > 0; ++at.block, at.offset = 0) {
        const Block& block = m_blocks[at.block];
        for (; at.offset < block.size() && count > 0; ++at.offset, --count)
            f(bytesOf(block[at.offset]));
    }
}
