#include "log_store.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

// A chunk is allocated without being touched, so the memory it costs grows with what is
// written into it, not with its size.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
// Longer lines get a chunk of their own rather than abandoning most of the current one.
constexpr std::size_t kOwnChunkFrom = kChunkBytes / 4;
constexpr std::size_t kBlockLines = 4096;
// Below this the garbage is not worth a pass over the whole log.
constexpr std::size_t kCompactFloor = std::size_t{4} << 20;

std::uint32_t checkedLength(std::size_t size) {
    if (size > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("log line longer than 4 GiB");
    return static_cast<std::uint32_t>(size);
}

}  // namespace

std::string_view LogStore::line(std::size_t index) const {
    const Location at = locate(index);
    return bytesOf(m_blocks[at.block][at.offset]);
}

void LogStore::appendLine(std::string_view bytes) {
    appendSpan(store(bytes));
    ++m_lineCount;
    m_liveBytes += bytes.size();
}

void LogStore::replaceLine(std::size_t index, std::string_view bytes) {
    Span& span = spanAt(index);
    const std::size_t size = bytes.size();
    m_liveBytes += size;
    m_liveBytes -= span.length;
    if (growsInPlace(span, size)) {
        // The line is the last thing written: typing into it rewrites it where it is.
        std::memmove(data(span), bytes.data(), size);
        m_used = span.offset + size;
        span.length = checkedLength(size);
    } else if (size <= span.length) {
        if (size > 0) std::memmove(data(span), bytes.data(), size);
        m_garbageBytes += span.length - size;
        span.length = static_cast<std::uint32_t>(size);
    } else {
        const Span fresh = store(bytes);
        m_garbageBytes += span.length;
        span = fresh;
    }
    maybeCompact();
}

void LogStore::insertLine(std::size_t index, std::string_view bytes) {
    if (index > m_lineCount) throw std::out_of_range("log line index");
    insertSpan(index, store(bytes));
    ++m_lineCount;
    m_liveBytes += bytes.size();
}

void LogStore::eraseLines(std::size_t first, std::size_t count) {
    if (first >= m_lineCount) return;
    count = std::min(count, m_lineCount - first);
    std::size_t freed = 0;
    forEachLine(first, count, [&freed](std::string_view bytes) { freed += bytes.size(); });
    removeSpans(first, count);
    m_liveBytes -= freed;
    m_garbageBytes += freed;
    maybeCompact();
}

void LogStore::splitLine(std::size_t index, std::size_t at) {
    Span& head = spanAt(index);
    at = std::min<std::size_t>(at, head.length);
    // The tail keeps its bytes where they are; both halves own disjoint parts of the old span.
    const Span tail{head.chunk, head.offset + static_cast<std::uint32_t>(at),
                    head.length - static_cast<std::uint32_t>(at)};
    head.length = static_cast<std::uint32_t>(at);
    insertSpan(index + 1, tail);
    ++m_lineCount;
}

void LogStore::joinWithNext(std::size_t index) {
    if (index + 1 >= m_lineCount) throw std::out_of_range("log line index");
    const Span next = spanAt(index + 1);
    Span head = spanAt(index);
    const std::size_t size = std::size_t{head.length} + next.length;
    if (next.length == 0) {
        // nothing to move
    } else if (head.length == 0) {
        head = next;
    } else if (head.chunk == next.chunk && head.offset + head.length == next.offset) {
        // Lines appended one after another lie end to end already.
        head.length = checkedLength(size);
    } else if (growsInPlace(head, size)) {
        std::memcpy(data(head) + head.length, bytesOf(next).data(), next.length);
        m_used = head.offset + size;
        head.length = checkedLength(size);
        m_garbageBytes += next.length;
    } else {
        const Span joined = allocate(size);
        std::memcpy(data(joined), bytesOf(head).data(), head.length);
        std::memcpy(data(joined) + head.length, bytesOf(next).data(), next.length);
        m_garbageBytes += size;
        head = joined;
    }
    spanAt(index) = head;
    removeSpans(index + 1, 1);
    maybeCompact();
}

void LogStore::clear() { *this = LogStore(); }

LogStore::Span LogStore::allocate(std::size_t size) {
    const std::uint32_t length = checkedLength(size);
    if (size == 0) return Span{0, 0, 0};
    if (m_current != kNoChunk && m_used + size <= m_chunks[m_current].capacity) {
        const Span span{static_cast<std::uint32_t>(m_current), static_cast<std::uint32_t>(m_used),
                        length};
        m_used += size;
        return span;
    }
    const std::size_t capacity = size >= kOwnChunkFrom ? size : kChunkBytes;
    m_chunks.push_back(Chunk{std::make_unique_for_overwrite<char[]>(capacity), capacity});
    const std::size_t chunk = m_chunks.size() - 1;
    if (capacity == kChunkBytes) {
        m_current = chunk;
        m_used = size;
    }
    return Span{checkedLength(chunk), 0, length};
}

LogStore::Span LogStore::store(std::string_view bytes) {
    const Span span = allocate(bytes.size());
    if (span.length > 0) std::memcpy(data(span), bytes.data(), span.length);
    return span;
}

bool LogStore::growsInPlace(Span span, std::size_t size) const {
    return m_current != kNoChunk && span.length > 0 && span.chunk == m_current &&
           span.offset + span.length == m_used &&
           span.offset + size <= m_chunks[m_current].capacity;
}

LogStore::Location LogStore::locate(std::size_t index) const {
    if (index >= m_lineCount) throw std::out_of_range("log line index");
    while (m_validStarts + 1 < m_blocks.size()) {
        const std::size_t end = m_blockStarts[m_validStarts] + m_blocks[m_validStarts].size();
        if (index < end) break;
        m_blockStarts[++m_validStarts] = end;
    }
    const auto first = m_blockStarts.begin();
    const auto after = std::upper_bound(first, first + m_validStarts + 1, index);
    const std::size_t block = static_cast<std::size_t>(after - first) - 1;
    return Location{block, index - m_blockStarts[block]};
}

LogStore::Span& LogStore::spanAt(std::size_t index) {
    const Location at = locate(index);
    return m_blocks[at.block][at.offset];
}

void LogStore::appendSpan(Span span) {
    if (m_blocks.empty() || m_blocks.back().size() == kBlockLines) {
        m_blocks.emplace_back().reserve(kBlockLines);
        m_blockStarts.push_back(0);
        const std::size_t last = m_blocks.size() - 1;
        if (last > 0 && m_validStarts == last - 1) {
            m_blockStarts[last] = m_blockStarts[last - 1] + m_blocks[last - 1].size();
            m_validStarts = last;
        }
    }
    m_blocks.back().push_back(span);
}

void LogStore::insertSpan(std::size_t index, Span span) {
    if (index == m_lineCount) {
        appendSpan(span);
        return;
    }
    Location at = locate(index);
    if (m_blocks[at.block].size() == kBlockLines) {
        Block& full = m_blocks[at.block];
        const std::size_t half = kBlockLines / 2;
        Block upper(full.begin() + half, full.end());
        full.resize(half);
        m_blocks.insert(m_blocks.begin() + at.block + 1, std::move(upper));
        m_blockStarts.insert(m_blockStarts.begin() + at.block + 1, 0);
        if (at.offset > half) {
            ++at.block;
            at.offset -= half;
        }
    }
    Block& block = m_blocks[at.block];
    block.insert(block.begin() + at.offset, span);
    invalidateStartsFrom(at.block);
}

void LogStore::removeSpans(std::size_t first, std::size_t count) {
    if (count == 0) return;
    const Location at = locate(first);
    std::size_t block = at.block;
    std::size_t offset = at.offset;
    for (std::size_t left = count; left > 0; ++block, offset = 0) {
        Block& spans = m_blocks[block];
        const std::size_t n = std::min(left, spans.size() - offset);
        spans.erase(spans.begin() + offset, spans.begin() + offset + n);
        left -= n;
    }
    const auto emptied = [](const Block& b) { return b.empty(); };
    const auto firstBlock = m_blocks.begin() + at.block;
    const auto lastBlock = m_blocks.begin() + block;
    const auto kept = std::remove_if(firstBlock, lastBlock, emptied);
    const std::size_t removed = static_cast<std::size_t>(lastBlock - kept);
    m_blocks.erase(kept, lastBlock);
    m_blockStarts.erase(m_blockStarts.end() - removed, m_blockStarts.end());
    m_lineCount -= count;
    invalidateStartsFrom(at.block);
}

void LogStore::invalidateStartsFrom(std::size_t block) {
    if (m_blocks.empty()) {
        m_validStarts = 0;
        return;
    }
    // Blocks before `block` are untouched, so the start of `block` still follows from them;
    // the starts after it are left stale for locate() to bring up to date.
    block = std::min(block, m_blocks.size() - 1);
    m_validStarts = std::min(m_validStarts, block);
    if (block == 0) {
        m_blockStarts[0] = 0;
    } else if (m_validStarts + 1 >= block) {
        m_blockStarts[block] = m_blockStarts[block - 1] + m_blocks[block - 1].size();
        m_validStarts = block;
    }
}

void LogStore::maybeCompact() {
    if (m_garbageBytes < kCompactFloor || m_garbageBytes <= m_liveBytes) return;
    std::vector<Chunk> old = std::move(m_chunks);
    m_chunks.clear();
    m_current = kNoChunk;
    m_used = 0;
    for (Block& block : m_blocks)
        for (Span& span : block) {
            const Chunk& from = old[span.chunk];
            span = span.length == 0
                       ? Span{0, 0, 0}
                       : store(std::string_view(from.bytes.get() + span.offset, span.length));
        }
    m_garbageBytes = 0;
}
