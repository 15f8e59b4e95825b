/*
 * Answers byte ranges from a BlockReaderCache while holding a reference to at most one segment
 * (m_current) between calls. A range inside one segment is a pointer into that segment's buffer. A
 * range that crosses into the next segment has its whole blocks copied from both segments into
 * m_assembly, and that block range is kept so later ranges inside it skip the cache.
 */
#include "disk/layout/BlockReaderCacheView.h"

#include <algorithm>
#include <cstring>

namespace DeviceUtils {

BlockReaderCacheView::BlockReaderCacheView(BlockReaderCache& cache)
    : m_cache(cache), m_readAhead(cache.readAheadDefault()), m_blockSize(cache.blockSize()),
      m_segmentSize(cache.segmentSize()),
      m_blocksPerSegment(cache.blockSize() ? cache.segmentSize() / cache.blockSize() : 0),
      m_blockCount(cache.blockCount()), m_segmentCount(cache.segmentCount())
{
    m_assembly.reserve(4096);
}

BlockReaderCacheView::~BlockReaderCacheView() { m_cache.releaseSegment(m_current); }

void BlockReaderCacheView::setReadAhead(u64 bytes)
{
    // Rounds up: 100000 bytes over 32768-byte segments gives 3 + 1 = 4 segments.
    const u64 segments = bytes / m_segmentSize + (bytes % m_segmentSize ? 1 : 0);
    m_readAhead = static_cast<u32>(std::min<u64>(segments, BlockReaderCache::kMaximumReadAhead));
}

BlockReaderCache::Segment* BlockReaderCacheView::take(u64 index)
{
    if (m_current && m_current->index == index)
        return m_current;
    // The old reference is dropped before the new one is taken, so the view holds only one.
    m_cache.releaseSegment(m_current);
    m_current = m_cache.acquireSegment(index, m_readAhead);
    return m_current;
}

const u8* BlockReaderCacheView::data(u64 offset, u32 length)
{
    if (length == 0 || m_blocksPerSegment == 0)
        return nullptr;
    // Bytes past the device's end inside the last segment count as in range. The test avoids
    // offset + length so a huge offset cannot wrap.
    const u64 limit = m_segmentCount * m_segmentSize;
    if (offset > limit || length > limit - offset)
        return nullptr;
    const u64 bs = m_blockSize;
    // With 512-byte blocks in 32768-byte segments there are 64 blocks per segment, so 32768 bytes
    // pass and 32769 (65 blocks) return null.
    if ((length + bs - 1) / bs > m_blocksPerSegment)
        return nullptr;

    const u64 first = offset / bs;
    // end is one past the last block touched: offset 1000, length 100 and 512-byte blocks give
    // first 1, end 3.
    const u64 end = (offset + length + bs - 1) / bs;
    if (m_assemblyFirst < m_assemblyEnd && first >= m_assemblyFirst && end <= m_assemblyEnd)
        return m_assembly.data() + (offset - m_assemblyFirst * bs);

    const u64 s = first / m_blocksPerSegment;
    // t is one past the last segment: with 64 blocks per segment, blocks 63 to 64 give s 0, t 2,
    // which takes the two-segment path.
    const u64 t = (end + m_blocksPerSegment - 1) / m_blocksPerSegment;
    if (t == s + 1) {
        BlockReaderCache::Segment* segment = take(s);
        if (!segment || segment->readResult != resOK)
            return nullptr;
        return segment->buffer.data() + (offset - s * m_segmentSize);
    }

    // Two segments: s and s + 1. The current one is reused when it is either.
    BlockReaderCache::Segment* low = nullptr;
    // The held reference to s moves into low, and m_current is cleared so it is not released
    // twice.
    if (m_current && m_current->index == s) {
        low = m_current;
        m_current = nullptr;
    } else {
        BlockReaderCache::Segment* keep = (m_current && m_current->index == s + 1) ? m_current : nullptr;
        if (!keep)
            m_cache.releaseSegment(m_current);
        m_current = keep;
        low = m_cache.acquireSegment(s, m_readAhead);
    }
    if (!low)
        return nullptr;
    BlockReaderCache::Segment* high = nullptr;
    if (m_current && m_current->index == s + 1) {
        high = m_current;
    } else {
        high = m_cache.acquireSegment(s + 1, m_readAhead);
    }
    if (!high) {
        // low becomes current so its reference stays owned and is released later.
        m_current = low;
        return nullptr;
    }
    m_current = high;
    // high stays current; low's extra reference is dropped on both exits.
    if (low->readResult != resOK || high->readResult != resOK) {
        m_cache.releaseSegment(low);
        return nullptr;
    }
    m_assembly.resize((end - first) * bs);
    // Example: first 63, s 0 and 32768-byte segments give lowStart 32256 and lowBytes 512, and the
    // 1024-byte assembly takes its other 512 bytes from high.
    const u64 lowStart = first * bs - s * m_segmentSize;
    const u64 lowBytes = m_segmentSize - lowStart;
    std::memcpy(m_assembly.data(), low->buffer.data() + lowStart, lowBytes);
    std::memcpy(m_assembly.data() + lowBytes, high->buffer.data(), m_assembly.size() - lowBytes);
    m_assemblyFirst = first;
    m_assemblyEnd = end;
    m_cache.releaseSegment(low);
    return m_assembly.data() + (offset - first * bs);
}

}  // namespace DeviceUtils
