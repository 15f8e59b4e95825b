// Block writing of an open device or image handle, which the writer owns; its buffers are
// flushed to the device before the handle is closed. A guard, when given, is asked before each
// write (a machine drive's injected write faults) and kept until the handle is closed.
#pragma once

#include "platform/BlockWriteGuard.h"
#include "platform/FileIO.h"
#include "runtime/BlockWriter.h"

#include <memory>

namespace Utils {

class HandleBlockWriter : public BlockWriter {
public:
    // Takes over the handle.
    HandleBlockWriter(Platform::FileHandle handle, u32 blockSize, u64 blockCount, u32 optimalBlockCount,
                      std::shared_ptr<Platform::BlockWriteGuard> guard = nullptr);
    // Flushes, then closes.
    ~HandleBlockWriter() override;

    u64 blockCount() const override { return m_blockCount; }
    u32 blockSize() const override { return m_blockSize; }
    u32 optimalBlockCount() const override { return m_optimalBlockCount; }
    // resOutOfBounds past the end; the OS error mapped on failure; resIncompleteIO when the
    // handle took fewer bytes than given. A write the guard fails writes the whole blocks before
    // the failing one and answers the guard's error mapped.
    Result writeBlocks(u64 firstBlock, u32 count, const void* buffer) override;

private:
    Platform::FileHandle m_handle;
    u32 m_blockSize;
    u64 m_blockCount;
    u32 m_optimalBlockCount;
    std::shared_ptr<Platform::BlockWriteGuard> m_guard;
};

}  // namespace Utils
