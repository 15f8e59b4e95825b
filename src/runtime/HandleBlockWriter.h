// Block writing of an open device or image handle, which the writer owns; its buffers are
// flushed to the device before the handle is closed.
#pragma once

#include "platform/FileIO.h"
#include "runtime/BlockWriter.h"

namespace Utils {

class HandleBlockWriter : public BlockWriter {
public:
    // Takes over the handle.
    HandleBlockWriter(Platform::FileHandle handle, u32 blockSize, u64 blockCount, u32 optimalBlockCount);
    // Flushes, then closes.
    ~HandleBlockWriter() override;

    u64 blockCount() const override { return m_blockCount; }
    u32 blockSize() const override { return m_blockSize; }
    u32 optimalBlockCount() const override { return m_optimalBlockCount; }
    // resOutOfBounds past the end; the OS error mapped on failure; resIncompleteIO when the
    // handle took fewer bytes than given.
    Result writeBlocks(u64 firstBlock, u32 count, const void* buffer) override;

private:
    Platform::FileHandle m_handle;
    u32 m_blockSize;
    u64 m_blockCount;
    u32 m_optimalBlockCount;
};

}  // namespace Utils
