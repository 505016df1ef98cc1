#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The log's lines as Windows-1251 bytes, held compactly enough for millions of them.
//
// Bytes live in an arena of fixed-size chunks that are never moved, so appending never copies
// what is already there and a view returned by line() stays valid across appendLine(). Any
// other change may rewrite or compact the arena and invalidates every view.
//
// Each line costs its bytes plus a 12-byte index entry, which also says whose line it is. The
// index is split into blocks of a few thousand entries, so an append touches one block and an
// insert or erase in the middle moves at most one block's entries. Each block knows how many
// bytes its lines hold, so a character offset into the whole text is found from the blocks
// without visiting every line.
//
// Edits write the new bytes anew; the old ones become garbage until enough of it piles up to
// be worth compacting (never on append, so the receive path does not pay for it). A chunk all
// of whose lines are gone is given back at once.
//
// The store only holds lines: which of them may go when memory runs short is LogRetention's
// business, and how edits, positions and undo fit together is LogDocument's.
class LogStore {
  public:
    enum class Kind : std::uint8_t { Typed, Received, Notice };

    LogStore() = default;
    LogStore(LogStore&&) noexcept = default;
    LogStore& operator=(LogStore&&) noexcept = default;
    LogStore(const LogStore&) = delete;
    LogStore& operator=(const LogStore&) = delete;

    std::size_t lineCount() const { return m_lineCount; }
    bool empty() const { return m_lineCount == 0; }
    std::string_view line(std::size_t index) const;
    // The last line, found without a search: the receive path asks for it at every line.
    std::string_view lastLine() const {
        return m_lineCount == 0 ? std::string_view() : bytesOf(m_blocks.back().spans.back());
    }
    Kind kind(std::size_t index) const;
    // Calls f(std::string_view) for lines [first, first + count), cheaper than line() per line.
    template <class F>
    void forEachLine(std::size_t first, std::size_t count, F&& f) const;
    // Calls f(index, std::string_view, Kind) for lines from `first` on while it returns true.
    template <class F>
    void visitLines(std::size_t first, F&& f) const;

    void appendLine(std::string_view bytes, Kind kind = Kind::Typed);
    void replaceLine(std::size_t index, std::string_view bytes, Kind kind = Kind::Typed);
    // Inserts before index; index == lineCount() appends.
    void insertLine(std::size_t index, std::string_view bytes, Kind kind = Kind::Typed);
    void eraseLines(std::size_t first, std::size_t count);
    void clear();

    // Sum of the lines' lengths.
    std::size_t byteCount() const { return m_liveBytes; }
    // Bytes of the arena held by replaced or erased lines, awaiting compaction.
    std::size_t garbageBytes() const { return m_garbageBytes; }

    // The text as the lines joined by one separator each: where line `index` starts, and which
    // line holds a given offset (an offset past the end gives the last line).
    std::size_t offsetOf(std::size_t index) const;
    struct LineAt {
        std::size_t line;
        std::size_t start;
    };
    LineAt lineAt(std::size_t offset) const;
    std::size_t characterCount() const {
        return m_lineCount == 0 ? 0 : m_liveBytes + m_lineCount - 1;
    }

    // What a line costs besides its bytes.
    static constexpr std::size_t kIndexBytesPerLine = 12;
    // What the log holds in memory: its bytes, its garbage and its index.
    std::size_t memoryBytes() const {
        return m_liveBytes + m_garbageBytes + m_lineCount * kIndexBytesPerLine;
    }
    // Gives the garbage back now, after a trim that must bring memory down at once.
    void compact();

  private:
    struct Span {
        std::uint32_t chunk : 30;
        std::uint32_t kind : 2;
        std::uint32_t offset;
        std::uint32_t length;
    };
    struct Block {
        std::vector<Span> spans;
        std::size_t bytes = 0;
    };
    // A chunk's memory comes from the system and goes back to it whole (see allocate()).
    struct Unmap {
        // Without an initialiser: in a nested class one would keep unique_ptr from making
        // the empty deleter before the store is complete.
        std::size_t bytes;
        void operator()(char* memory) const noexcept;
    };
    using ChunkBytes = std::unique_ptr<char[], Unmap>;
    static ChunkBytes mapChunk(std::size_t bytes);
    struct Chunk {
        ChunkBytes bytes;
        std::size_t capacity = 0;
        std::size_t used = 0;  // the allocation frontier
        std::size_t live = 0;  // bytes of it that lines still hold
    };
    struct Location {
        std::size_t block;
        std::size_t offset;
    };
    struct Start {
        std::size_t line;
        std::size_t byte;
    };

    static constexpr std::size_t kNoChunk = static_cast<std::size_t>(-1);

    static Span emptySpan(Kind kind) { return Span{0, static_cast<std::uint32_t>(kind), 0, 0}; }
    Span allocate(std::size_t size, Kind kind);
    Span store(std::string_view bytes, Kind kind);
    char* data(Span span) { return m_chunks[span.chunk].bytes.get() + span.offset; }
    std::string_view bytesOf(Span span) const {
        return span.length == 0
                   ? std::string_view()
                   : std::string_view(m_chunks[span.chunk].bytes.get() + span.offset, span.length);
    }
    bool growsInPlace(Span span, std::size_t size) const;
    void discard(Span span, std::size_t bytes);
    void releaseChunk(std::size_t chunk);
    Location locate(std::size_t index) const;
    void validateStartsUpTo(std::size_t block) const;
    void appendSpan(Span span);
    void insertSpan(std::size_t index, Span span);
    void removeSpans(std::size_t first, std::size_t count);
    void invalidateStartsFrom(std::size_t block);
    void maybeCompact();

    std::vector<Chunk> m_chunks;
    std::vector<std::size_t> m_freeSlots;  // entries of m_chunks whose chunk was given back
    ChunkBytes m_spare;                    // one emptied chunk kept for the next, not freed
    std::size_t m_current = kNoChunk;      // the chunk that lines of ordinary size go into

    std::vector<Block> m_blocks;
    // First line and first byte of each block; entries past m_validStarts are stale after a
    // change and are brought up to date on demand, so a run of edits does not rescan all blocks.
    mutable std::vector<Start> m_blockStarts;
    mutable std::size_t m_validStarts = 0;
    std::size_t m_lineCount = 0;

    std::size_t m_liveBytes = 0;
    std::size_t m_garbageBytes = 0;
};

template <class F>
void LogStore::visitLines(std::size_t first, F&& f) const {
    if (first >= m_lineCount) return;
    Location at = locate(first);
    std::size_t index = first;
    for (; at.block < m_blocks.size(); ++at.block, at.offset = 0) {
        const std::vector<Span>& spans = m_blocks[at.block].spans;
        for (; at.offset < spans.size(); ++at.offset, ++index)
            if (!f(index, bytesOf(spans[at.offset]), static_cast<Kind>(spans[at.offset].kind)))
                return;
    }
}

template <class F>
void LogStore::forEachLine(std::size_t first, std::size_t count, F&& f) const {
    if (count == 0) return;
    Location at = locate(first);
    // Neighbouring lines mostly share a chunk: look its address up once per run of them.
    std::uint32_t chunk = static_cast<std::uint32_t>(-1);
    const char* base = nullptr;
    for (; count > 0; ++at.block, at.offset = 0) {
        const std::vector<Span>& spans = m_blocks[at.block].spans;
        for (; at.offset < spans.size() && count > 0; ++at.offset, --count) {
            const Span span = spans[at.offset];
            if (span.length == 0) {
                f(std::string_view());
                continue;
            }
            if (span.chunk != chunk) {
                chunk = span.chunk;
                base = m_chunks[chunk].bytes.get();
            }
            f(std::string_view(base + span.offset, span.length));
        }
    }
}
