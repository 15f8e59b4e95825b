// Writes a drive, volume or image in whole blocks.
#pragma once

#include "runtime/Result.h"
#include "runtime/Types.h"

namespace Utils {

class BlockWriter {
public:
    BlockWriter() = default;
    virtual ~BlockWriter();
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;

    virtual u64 blockCount() const = 0;
    virtual u32 blockSize() const = 0;
    // The device's preferred transfer in blocks (0 when it names none); informational only.
    virtual u32 optimalBlockCount() const = 0;
    // Writes count blocks from buffer (count * blockSize bytes) at firstBlock. A request
    // reaching past blockCount is refused with resOutOfBounds.
    virtual Result writeBlocks(u64 firstBlock, u32 count, const void* buffer) = 0;
};

}  // namespace Utils
