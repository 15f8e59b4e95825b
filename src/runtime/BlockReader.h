// Reads a drive, volume or image in whole blocks.
#pragma once

#include "runtime/Result.h"
#include "runtime/Types.h"

namespace Utils {

class BlockReader {
public:
    BlockReader() = default;
    virtual ~BlockReader();
    BlockReader(const BlockReader&) = delete;
    BlockReader& operator=(const BlockReader&) = delete;

    virtual u64 blockCount() const = 0;
    virtual u32 blockSize() const = 0;
    // The device's preferred transfer in blocks (0 when it names none); informational only.
    virtual u32 optimalBlockCount() const = 0;
    // Fills buffer with count blocks from firstBlock on; the buffer holds count * blockSize
    // bytes. A request reaching past blockCount is refused with resOutOfBounds.
    virtual Result readBlocks(u64 firstBlock, u32 count, void* buffer) = 0;
};

// True when [first, first + count) lies within blockCount blocks, without overflowing.
inline bool blockRangeFits(u64 first, u32 count, u64 blockCount)
{
    return first <= blockCount && count <= blockCount - first;
}

}  // namespace Utils
