/*
 * Writes blocks through transferHandleBlocks, first asking the optional guard whether the byte
 * range may be written. When the guard reports a failure, only the whole blocks inside the
 * writable prefix it leaves are written and the guard's error is returned. The destructor flushes
 * and closes the owned handle, logging a failed flush without reporting it.
 */
#include "runtime/HandleBlockWriter.h"

#include "platform/Errors.h"
#include "runtime/ErrorMap.h"
#include "runtime/HandleBlockReader.h"
#include "runtime/Log.h"

#include <algorithm>

namespace Utils {

HandleBlockWriter::HandleBlockWriter(Platform::FileHandle handle, u32 blockSize, u64 blockCount,
                                     u32 optimalBlockCount, std::shared_ptr<Platform::BlockWriteGuard> guard)
    : m_handle(handle),
      m_blockSize(blockSize),
      m_blockCount(blockCount),
      m_optimalBlockCount(optimalBlockCount),
      m_guard(std::move(guard))
{
}

HandleBlockWriter::~HandleBlockWriter()
{
    if (m_handle == Platform::kInvalidFileHandle)
        return;
    if (!Platform::flushFileBuffers(m_handle))
        LOG_WARNING << "Could not flush the written blocks: " << osErrorDescription(Platform::lastError());
    Platform::closeHandle(m_handle);
    m_handle = Platform::kInvalidFileHandle;
}

Result HandleBlockWriter::writeBlocks(u64 firstBlock, u32 count, const void* buffer)
{
    // The guard is consulted only for a non-empty, in-range request; anything else goes to the
    // plain transfer, which does its own bounds check.
    if (m_guard && count > 0 && m_blockSize > 0 && blockRangeFits(firstBlock, count, m_blockCount)) {
        const u64 bytes = u64(count) * m_blockSize;
        u64 writable = bytes;
        // A nonzero answer is a fault, with writable lowered to the bytes before it.
        const i32 failure = m_guard->beforeWrite(firstBlock * m_blockSize, bytes, writable);
        if (failure) {
            // Rounds down to whole blocks: with 512-byte blocks and 1300 writable bytes, two
            // blocks are written before the error.
            const u32 front = static_cast<u32>(std::min(writable, bytes) / m_blockSize);
            if (front > 0) {
                Result r = transferHandleBlocks(m_handle, m_blockSize, m_blockCount, firstBlock, front, nullptr, buffer);
                if (r != resOK)
                    return r;
            }
            // Also sets the OS last error, so callers that read lastError see the guard's failure.
            Platform::setLastError(failure);
            return mapOSError(failure);
        }
    }
    return transferHandleBlocks(m_handle, m_blockSize, m_blockCount, firstBlock, count, nullptr, buffer);
}

}  // namespace Utils
