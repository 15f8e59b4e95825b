// A window of another block writer: blocks first .. end - 1 of the target, seen as a writer of
// its own whose blocks may be larger or smaller than the target's. Requests are mapped through
// byte offsets onto whole target blocks.
#pragma once

#include "runtime/BlockWriter.h"

namespace Utils {

class SubsetBlockWriter : public BlockWriter {
public:
    // first and end are block numbers of the target, which is not owned and must outlive the
    // window.
    SubsetBlockWriter(BlockWriter* target, u32 blockSize, u64 first, u64 end);

    u64 blockCount() const override { return m_blockCount; }
    u32 blockSize() const override { return m_blockSize; }
    u32 optimalBlockCount() const override { return m_optimalBlockCount; }
    // resOutOfBounds for a request reaching outside the window; resUnalignedIO for one whose
    // start or end falls inside a target block (nothing is written then); else the target's
    // result.
    Result writeBlocks(u64 firstBlock, u32 count, const void* buffer) override;

private:
    BlockWriter* m_target;
    u64 m_blockCount;
    u32 m_blockSize;
    u32 m_optimalBlockCount;
    u64 m_first;
    u64 m_end;
};

}  // namespace Utils
