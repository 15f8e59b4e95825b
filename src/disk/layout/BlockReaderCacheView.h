// The byte view of a read-ahead cache: requests within one segment are answered from the
// segment itself, requests that cross a segment boundary are assembled in a buffer of the view.
// A request longer than one segment is never served.
#pragma once

#include "disk/layout/BlockReaderCache.h"
#include "disk/layout/DataView.h"

#include <vector>

namespace DeviceUtils {

class BlockReaderCacheView : public Utils::DataView {
public:
    // The cache must outlive the view.
    explicit BlockReaderCacheView(BlockReaderCache& cache);
    // Releases the current segment.
    ~BlockReaderCacheView() override;

    // readAhead = min(ceil(bytes / segmentSize), 8192) segments.
    void setReadAhead(u64 bytes) override;
    u32 blockSize() const override { return m_blockSize; }
    u64 blockCount() const override { return m_blockCount; }
    u32 segmentSize() const override { return m_segmentSize; }
    u64 segmentStart(u64 offset) const override { return offset - offset % m_segmentSize; }
    // Null for an empty or over-long request, one past the last segment, or one touching a
    // segment whose device read failed. Bytes after the device's end inside the last segment
    // read as zeros.
    const u8* data(u64 offset, u32 length) override;

    u32 readAhead() const { return m_readAhead; }

private:
    // Makes segment s the current one; false when it cannot be had.
    BlockReaderCache::Segment* take(u64 index);

    BlockReaderCache& m_cache;
    BlockReaderCache::Segment* m_current = nullptr;
    std::vector<u8> m_assembly;
    u32 m_readAhead;
    u32 m_blockSize;
    u32 m_segmentSize;
    u32 m_blocksPerSegment;
    u64 m_blockCount;
    u64 m_segmentCount;
    u64 m_assemblyFirst = 0;
    u64 m_assemblyEnd = 0;
};

}  // namespace DeviceUtils
