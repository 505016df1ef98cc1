#include "log_store.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

// One huge page of the processor's: a chunk is mapped on such a boundary and the kernel is
// asked to back it with one huge page rather than 512 small ones. The kernel's cost of giving
// memory back, at a trim and above all when the program ends, goes by its pages: a log of 4 GB
// in small pages takes it a third of a second, in huge pages some 20 ms. Where the kernel
// gives no huge pages (transparent huge pages set to "never"), the chunk is 512 small pages,
// as any other memory. A chunk costs memory as it is written into, a huge page at a time.
constexpr std::size_t kChunkBytes = std::size_t{2} << 20;
// Longer lines get a chunk of their own rather than abandoning most of the current one.
constexpr std::size_t kOwnChunkFrom = std::size_t{256} * 1024;
constexpr std::size_t kBlockLines = 4096;
// Below this the garbage is not worth a pass over the whole log.
constexpr std::size_t kCompactFloor = std::size_t{4} << 20;
// Span keeps the chunk number in 30 bits, so slot numbers must stay below 2^30.
constexpr std::size_t kMaxChunks = std::size_t{1} << 30;

// Span keeps lengths in 32 bits. allocate() calls this first, so an oversized line throws before
// the arena is changed.
std::uint32_t checkedLength(std::size_t size) {
    if (size > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("log line longer than 4 GiB");
    return static_cast<std::uint32_t>(size);
}

std::size_t wholePages(std::size_t bytes) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

}  // namespace

// Straight from the system, not from the allocator, so that a chunk given back is back with
// the system at once: an allocator keeps what is freed in its own lists until it is asked.
LogStore::ChunkBytes LogStore::mapChunk(std::size_t bytes) {
    if (bytes != kChunkBytes) {
        const std::size_t length = wholePages(bytes);
        void* memory =
            ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) throw std::bad_alloc();
        return ChunkBytes(static_cast<char*>(memory), Unmap{length});
    }
    // Twice the size, then cut to the one boundary inside.
    void* mapped = ::mmap(nullptr, 2 * kChunkBytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    auto* const start = static_cast<char*>(mapped);
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    char* const aligned = start + ((kChunkBytes - address % kChunkBytes) % kChunkBytes);
    if (aligned > start) ::munmap(start, static_cast<std::size_t>(aligned - start));
    const std::size_t after =
        static_cast<std::size_t>(start + 2 * kChunkBytes - aligned) - kChunkBytes;
    if (after > 0) ::munmap(aligned + kChunkBytes, after);
    // Refused where the kernel has no huge pages at all: small pages then.
    ::madvise(aligned, kChunkBytes, MADV_HUGEPAGE);
    return ChunkBytes(aligned, Unmap{kChunkBytes});
}

void LogStore::Unmap::operator()(char* memory) const noexcept {
    if (memory) ::munmap(memory, bytes);
}

std::string_view LogStore::line(std::size_t index) const {
    const Location at = locate(index);
    return bytesOf(m_blocks[at.block].spans[at.offset]);
}

LogStore::Kind LogStore::kind(std::size_t index) const {
    const Location at = locate(index);
    return static_cast<Kind>(m_blocks[at.block].spans[at.offset].kind);
}

void LogStore::appendLine(std::string_view bytes, Kind kind) {
    appendSpan(store(bytes, kind));
    ++m_lineCount;
    m_liveBytes += bytes.size();
}

// Takes one of three ways: rewrite at the end of the current chunk, shrink where the line stands,
// or store anew. `bytes` may be a view of the line itself, so copies in place use memmove, and the
// old bytes are discarded only after the new ones are stored.
void LogStore::replaceLine(std::size_t index, std::string_view bytes, Kind kind) {
    const Location at = locate(index);
    Block& block = m_blocks[at.block];
    Span& span = block.spans[at.offset];
    const std::size_t size = bytes.size();
    const std::size_t old = span.length;
    span.kind = static_cast<std::uint32_t>(kind);
    if (growsInPlace(span, size)) {
        // The line is the last thing written: typing into it rewrites it where it is.
        Chunk& chunk = m_chunks[span.chunk];
        std::memmove(data(span), bytes.data(), size);
        // Both counters move by the same difference, so no garbage arises. A 10-byte line at
        // offset 50 that becomes 14 bytes takes used from 60 to 64 and live up by 4.
        chunk.used = span.offset + size;
        chunk.live = chunk.live - old + size;
        span.length = checkedLength(size);
    } else if (size <= old) {
        if (size > 0) std::memmove(data(span), bytes.data(), size);
        // The line keeps the front of its old room and gives up the tail: 10 bytes cut to 6 leave
        // 4 as garbage. The span is copied first because an emptied line loses its chunk number,
        // which discard() still needs.
        const Span before = span;
        span.length = static_cast<std::uint32_t>(size);
        if (size == 0) span = emptySpan(kind);
        discard(before, old - size);
    } else {
        const Span fresh = store(bytes, kind);
        const Span before = span;
        span = fresh;
        discard(before, old);
    }
    m_liveBytes = m_liveBytes + size - old;
    block.bytes = block.bytes + size - old;
    // This block's own start depends on the blocks before it and stays right.
    if (size != old) invalidateStartsFrom(at.block + 1);
    maybeCompact();
}

void LogStore::insertLine(std::size_t index, std::string_view bytes, Kind kind) {
    // Checked before store(), so a bad index leaves no orphaned bytes. The count goes up last,
    // because insertSpan() compares the index with the old count to spot an append.
    if (index > m_lineCount) throw std::out_of_range("log line index");
    insertSpan(index, store(bytes, kind));
    ++m_lineCount;
    m_liveBytes += bytes.size();
}

void LogStore::eraseLines(std::size_t first, std::size_t count) {
    if (first >= m_lineCount) return;
    count = std::min(count, m_lineCount - first);
    removeSpans(first, count);
    maybeCompact();
}

void LogStore::clear() { *this = LogStore(); }

std::size_t LogStore::offsetOf(std::size_t index) const {
    if (index == m_lineCount) return m_lineCount == 0 ? 0 : characterCount() + 1;
    const Location at = locate(index);
    std::size_t bytes = m_blockStarts[at.block].byte;
    const std::vector<Span>& spans = m_blocks[at.block].spans;
    for (std::size_t i = 0; i < at.offset; ++i) bytes += spans[i].length;
    return bytes + index;
}

LogStore::LineAt LogStore::lineAt(std::size_t offset) const {
    if (m_lineCount == 0) throw std::out_of_range("log line index");
    validateStartsUpTo(m_blocks.size() - 1);
    // Offsets where each block starts grow with the block, so a binary search finds it.
    const auto first = m_blockStarts.begin();
    const auto after =
        std::upper_bound(first, first + static_cast<std::ptrdiff_t>(m_blocks.size()), offset,
                         [](std::size_t value, const Start& s) { return value < s.byte + s.line; });
    const std::size_t block = after == first ? 0 : static_cast<std::size_t>(after - first) - 1;
    std::size_t line = m_blockStarts[block].line;
    std::size_t start = m_blockStarts[block].byte + line;
    for (const Span& span : m_blocks[block].spans) {
        const std::size_t next = start + span.length + 1;
        if (offset < next || line + 1 == m_lineCount) break;
        start = next;
        ++line;
    }
    return LineAt{line, start};
}

LogStore::Span LogStore::allocate(std::size_t size, Kind kind) {
    const std::uint32_t length = checkedLength(size);
    const auto kindBits = static_cast<std::uint32_t>(kind);
    if (size == 0) return emptySpan(kind);
    if (m_current != kNoChunk && m_chunks[m_current].used + size <= m_chunks[m_current].capacity) {
        Chunk& chunk = m_chunks[m_current];
        const Span span{static_cast<std::uint32_t>(m_current), kindBits,
                        static_cast<std::uint32_t>(chunk.used), length};
        chunk.used += size;
        chunk.live += size;
        return span;
    }
    const std::size_t capacity = size >= kOwnChunkFrom ? size : kChunkBytes;
    std::size_t slot;
    if (!m_freeSlots.empty()) {
        slot = m_freeSlots.back();
        m_freeSlots.pop_back();
    } else {
        if (m_chunks.size() >= kMaxChunks) throw std::length_error("log arena full");
        slot = m_chunks.size();
        m_chunks.emplace_back();
    }
    Chunk& chunk = m_chunks[slot];
    if (capacity == kChunkBytes && m_spare)
        chunk.bytes = std::move(m_spare);
    else
        chunk.bytes = mapChunk(capacity);
    chunk.capacity = capacity;
    chunk.used = size;
    chunk.live = size;
    if (capacity == kChunkBytes) {
        // The chunk that was current is not written any more; once it holds nothing, it goes.
        const std::size_t previous = m_current;
        m_current = slot;
        if (previous != kNoChunk && m_chunks[previous].live == 0) releaseChunk(previous);
    }
    return Span{static_cast<std::uint32_t>(slot), kindBits, 0, length};
}

LogStore::Span LogStore::store(std::string_view bytes, Kind kind) {
    const Span span = allocate(bytes.size(), kind);
    if (span.length > 0) std::memcpy(data(span), bytes.data(), span.length);
    return span;
}

// Holds for a shorter text too: the line must end at the current chunk's frontier and the new text
// must fit. An empty span carries chunk 0 without using it, so length 0 is ruled out first.
bool LogStore::growsInPlace(Span span, std::size_t size) const {
    if (m_current == kNoChunk || span.length == 0 || span.chunk != m_current) return false;
    const Chunk& chunk = m_chunks[m_current];
    return span.offset + span.length == chunk.used && span.offset + size <= chunk.capacity;
}

// Empty spans must return early, as their chunk number may name no chunk. The current chunk stays
// even with nothing live in it, because allocate() still writes there.
void LogStore::discard(Span span, std::size_t bytes) {
    if (bytes == 0) return;
    Chunk& chunk = m_chunks[span.chunk];
    chunk.live -= bytes;
    m_garbageBytes += bytes;
    if (chunk.live == 0 && span.chunk != m_current) releaseChunk(span.chunk);
}

// Expects a chunk with nothing live. Used equals live plus garbage in a chunk, so taking off used
// removes exactly this chunk's share of the garbage.
void LogStore::releaseChunk(std::size_t index) {
    Chunk& chunk = m_chunks[index];
    m_garbageBytes -= chunk.used;
    if (chunk.capacity == kChunkBytes && !m_spare)
        m_spare = std::move(chunk.bytes);
    else
        chunk.bytes.reset();
    chunk = Chunk{};
    m_freeSlots.push_back(index);
}

void LogStore::validateStartsUpTo(std::size_t block) const {
    while (m_validStarts < block && m_validStarts + 1 < m_blocks.size()) {
        const Start& s = m_blockStarts[m_validStarts];
        const Block& b = m_blocks[m_validStarts];
        m_blockStarts[++m_validStarts] = Start{s.line + b.spans.size(), s.byte + b.bytes};
    }
}

LogStore::Location LogStore::locate(std::size_t index) const {
    if (index >= m_lineCount) throw std::out_of_range("log line index");
    while (m_validStarts + 1 < m_blocks.size()) {
        const Start& s = m_blockStarts[m_validStarts];
        const Block& b = m_blocks[m_validStarts];
        const std::size_t end = s.line + b.spans.size();
        if (index < end) break;
        m_blockStarts[++m_validStarts] = Start{end, s.byte + b.bytes};
    }
    const auto first = m_blockStarts.begin();
    const auto after = std::upper_bound(first, first + m_validStarts + 1, index,
                                        [](std::size_t i, const Start& s) { return i < s.line; });
    const std::size_t block = static_cast<std::size_t>(after - first) - 1;
    return Location{block, index - m_blockStarts[block].line};
}

void LogStore::appendSpan(Span span) {
    static_assert(sizeof(Span) == kIndexBytesPerLine);
    if (m_blocks.empty() || m_blocks.back().spans.size() == kBlockLines) {
        m_blocks.emplace_back().spans.reserve(kBlockLines);
        m_blockStarts.push_back(Start{0, 0});
        const std::size_t last = m_blocks.size() - 1;
        // The new start can be derived only from a valid one before it; otherwise it stays a
        // placeholder past m_validStarts until needed.
        if (last > 0 && m_validStarts == last - 1) {
            const Start& s = m_blockStarts[last - 1];
            const Block& b = m_blocks[last - 1];
            m_blockStarts[last] = Start{s.line + b.spans.size(), s.byte + b.bytes};
            m_validStarts = last;
        }
    }
    m_blocks.back().spans.push_back(span);
    m_blocks.back().bytes += span.length;
}

void LogStore::insertSpan(std::size_t index, Span span) {
    if (index == m_lineCount) {
        appendSpan(span);
        return;
    }
    Location at = locate(index);
    // The upper half of a full block moves to a new block after it. An insert at offset 3000 lands
    // at 952 in the upper half; one at exactly 2048 goes to the end of the lower half.
    if (m_blocks[at.block].spans.size() == kBlockLines) {
        Block& full = m_blocks[at.block];
        const std::size_t half = kBlockLines / 2;
        Block upper;
        upper.spans.assign(full.spans.begin() + half, full.spans.end());
        for (const Span& s : upper.spans) upper.bytes += s.length;
        full.spans.resize(half);
        full.bytes -= upper.bytes;
        m_blocks.insert(m_blocks.begin() + at.block + 1, std::move(upper));
        m_blockStarts.insert(m_blockStarts.begin() + at.block + 1, Start{0, 0});
        if (at.offset > half) {
            ++at.block;
            at.offset -= half;
        }
    }
    Block& block = m_blocks[at.block];
    block.spans.insert(block.spans.begin() + at.offset, span);
    block.bytes += span.length;
    invalidateStartsFrom(at.block);
}

void LogStore::removeSpans(std::size_t first, std::size_t count) {
    if (count == 0) return;
    const Location at = locate(first);
    std::size_t block = at.block;
    std::size_t offset = at.offset;
    std::size_t freed = 0;
    for (std::size_t left = count; left > 0; ++block, offset = 0) {
        Block& b = m_blocks[block];
        const std::size_t n = std::min(left, b.spans.size() - offset);
        const auto from = b.spans.begin() + offset;
        for (auto it = from; it != from + n; ++it) {
            freed += it->length;
            b.bytes -= it->length;
            discard(*it, it->length);
        }
        b.spans.erase(from, from + n);
        left -= n;
    }
    // Emptied blocks must go, since lastLine() takes the last entry of the last block. `block` is
    // now one past the last block touched.
    const auto emptied = [](const Block& b) { return b.spans.empty(); };
    const auto firstBlock = m_blocks.begin() + at.block;
    const auto lastBlock = m_blocks.begin() + block;
    const auto kept = std::remove_if(firstBlock, lastBlock, emptied);
    const std::size_t removed = static_cast<std::size_t>(lastBlock - kept);
    m_blocks.erase(kept, lastBlock);
    // Which starts are cut does not matter, only that one remains per block: those after the
    // erased place are stale anyway.
    m_blockStarts.erase(m_blockStarts.end() - removed, m_blockStarts.end());
    m_lineCount -= count;
    m_liveBytes -= freed;
    invalidateStartsFrom(at.block);
}

void LogStore::invalidateStartsFrom(std::size_t block) {
    if (m_blocks.empty()) {
        m_validStarts = 0;
        return;
    }
    // Blocks before `block` are untouched, so the start of `block` still follows from them;
    // the starts after it are left stale for locate() to bring up to date.
    if (block >= m_blocks.size()) {
        m_validStarts = std::min(m_validStarts, m_blocks.size() - 1);
        return;
    }
    m_validStarts = std::min(m_validStarts, block);
    if (block == 0) {
        m_blockStarts[0] = Start{0, 0};
    } else if (m_validStarts + 1 >= block) {
        const Start& s = m_blockStarts[block - 1];
        const Block& b = m_blocks[block - 1];
        m_blockStarts[block] = Start{s.line + b.spans.size(), s.byte + b.bytes};
        m_validStarts = block;
    }
}

// Garbage above the live bytes means a pass copies less than it frees. With 5 MiB of garbage, 4
// MiB of live lines are compacted and 100 MiB are not.
void LogStore::maybeCompact() {
    if (m_garbageBytes >= kCompactFloor && m_garbageBytes > m_liveBytes) compact();
}

// Copies the lines in order into new chunks. The old chunks are set aside first, as store() writes
// to m_chunks, and are freed on return, so both copies exist for a while. Lengths do not change,
// so block sums and starts stay valid.
void LogStore::compact() {
    std::vector<Chunk> old = std::move(m_chunks);
    m_chunks.clear();
    m_freeSlots.clear();
    m_current = kNoChunk;
    for (Block& block : m_blocks)
        for (Span& span : block.spans) {
            const Kind kind = static_cast<Kind>(span.kind);
            const Chunk& from = old[span.chunk];
            span = span.length == 0
                       ? emptySpan(kind)
                       : store(std::string_view(from.bytes.get() + span.offset, span.length), kind);
        }
    m_garbageBytes = 0;
}
