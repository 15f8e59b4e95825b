#include "runtime/SubsetBlockWriter.h"

#include "runtime/BlockReader.h"

#include <algorithm>

namespace Utils {

namespace {

using u128 = unsigned __int128;

u64 clampToU64(u128 v) { return v > u128(~u64(0)) ? ~u64(0) : static_cast<u64>(v); }

// The most target blocks one forwarded write carries.
constexpr u64 kMaxTargetCount = 0xFFFFFFFFu;

}  // namespace

SubsetBlockWriter::SubsetBlockWriter(BlockWriter* target, u32 blockSize, u64 first, u64 end)
    : m_target(target), m_blockCount(0), m_blockSize(blockSize), m_optimalBlockCount(0), m_first(first), m_end(end)
{
    if (blockSize == 0 || end <= first)
        return;
    const u32 targetSize = target->blockSize();
    // Wide arithmetic: the window's byte size cannot overflow; the count is capped so that every
    // byte offset of the window fits in 64 bits.
    m_blockCount = std::min(clampToU64(u128(end - first) * targetSize / blockSize), ~u64(0) / blockSize);
    m_optimalBlockCount =
        static_cast<u32>(std::min<u128>(u128(target->optimalBlockCount()) * targetSize / blockSize, 0xFFFFFFFFu));
}

Result SubsetBlockWriter::writeBlocks(u64 firstBlock, u32 count, const void* buffer)
{
    if (!blockRangeFits(firstBlock, count, m_blockCount))
        return resOutOfBounds;
    const u64 targetSize = m_target->blockSize();
    if (targetSize == 0)
        return resInvalidParameter;
    // Within the window both byte offsets fit in 64 bits.
    const u64 startByte = firstBlock * m_blockSize;
    const u64 endByte = startByte + u64(count) * m_blockSize;
    if (startByte % targetSize != 0 || endByte % targetSize != 0)
        return resUnalignedIO;

    u64 targetFirst = m_first + startByte / targetSize;
    u64 remaining = (endByte - startByte) / targetSize;
    const u8* p = static_cast<const u8*>(buffer);
    do {
        u32 n = static_cast<u32>(std::min(remaining, kMaxTargetCount));
        Result r = m_target->writeBlocks(targetFirst, n, p);
        if (r != resOK)
            return r;
        targetFirst += n;
        remaining -= n;
        p += u64(n) * targetSize;
    } while (remaining != 0);
    return resOK;
}

}  // namespace Utils
