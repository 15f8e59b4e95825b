// Block reading of an open device or image handle, which the reader owns and closes.
#pragma once

#include "platform/FileIO.h"
#include "runtime/BlockReader.h"

namespace Utils {

class HandleBlockReader : public BlockReader {
public:
    // Takes over the handle.
    HandleBlockReader(Platform::FileHandle handle, u32 blockSize, u64 blockCount, u32 optimalBlockCount);
    ~HandleBlockReader() override;

    u64 blockCount() const override { return m_blockCount; }
    u32 blockSize() const override { return m_blockSize; }
    u32 optimalBlockCount() const override { return m_optimalBlockCount; }
    // resOutOfBounds past the end; the OS error mapped on failure; resIncompleteIO when the
    // handle delivered fewer bytes than asked.
    Result readBlocks(u64 firstBlock, u32 count, void* buffer) override;

private:
    Platform::FileHandle m_handle;
    u32 m_blockSize;
    u64 m_blockCount;
    u32 m_optimalBlockCount;
};

// The transfer both handle classes make: positions the handle at firstBlock and reads count
// blocks into readInto, or writes them from writeFrom when readInto is null (byte counts in
// 64 bits; more than 4 GiB goes in several calls).
Result transferHandleBlocks(Platform::FileHandle handle, u32 blockSize, u64 blockCount, u64 firstBlock, u32 count,
                            void* readInto, const void* writeFrom);

}  // namespace Utils
