/*
 * Moves whole blocks between memory and an open handle. transferHandleBlocks checks the range,
 * seeks to the first block's byte offset and then loops reads or writes in pieces of at most 1
 * GiB. The reader only owns the handle and calls it with no write buffer.
 */
#include "runtime/HandleBlockReader.h"

#include "platform/Errors.h"
#include "runtime/ErrorMap.h"

#include <algorithm>
#include <cstdint>

namespace Utils {

namespace {

// The largest piece one system call moves.
constexpr u64 kMaxHandlePiece = 1u << 30;

}  // namespace

Result transferHandleBlocks(Platform::FileHandle handle, u32 blockSize, u64 blockCount, u64 firstBlock, u32 count,
                            void* readInto, const void* writeFrom)
{
    if (!blockRangeFits(firstBlock, count, blockCount))
        return resOutOfBounds;
    u64 offset = 0;
    // The byte offset must fit a signed 64-bit file pointer; block 2^55 of 512-byte blocks
    // overflows 64 bits and is refused.
    if (__builtin_mul_overflow(firstBlock, u64(blockSize), &offset) || offset > u64(INT64_MAX))
        return resOutOfBounds;
    // count and blockSize are both 32-bit, so their product always fits in 64 bits.
    const u64 bytes = u64(count) * blockSize;

    // Clears any earlier error before the seek, so lastError reports only what happens from here.
    Platform::setLastError(Platform::ERROR_SUCCESS);
    u64 reached = 0;
    if (!Platform::setFilePointer(handle, static_cast<i64>(offset), 0, reached))
        return mapOSError(Platform::lastError());

    u8* in = static_cast<u8*>(readInto);
    const u8* out = static_cast<const u8*>(writeFrom);
    u64 done = 0;
    while (done < bytes) {
        // 4 GiB to move goes as four 1 GiB calls; the last piece is whatever remains.
        u32 piece = static_cast<u32>(std::min(bytes - done, kMaxHandlePiece));
        u32 moved = 0;
        // A non-null readInto selects reading; writeFrom is used only when it is null.
        bool ok = in ? Platform::readFile(handle, in + done, piece, moved)
                     : Platform::writeFile(handle, out + done, piece, moved);
        if (!ok)
            return mapOSError(Platform::lastError());
        done += moved;
        // A short transfer ends the loop without retrying the rest.
        if (moved < piece)
            return resIncompleteIO;
    }
    return resOK;
}

HandleBlockReader::HandleBlockReader(Platform::FileHandle handle, u32 blockSize, u64 blockCount,
                                     u32 optimalBlockCount)
    : m_handle(handle), m_blockSize(blockSize), m_blockCount(blockCount), m_optimalBlockCount(optimalBlockCount)
{
}

HandleBlockReader::~HandleBlockReader()
{
    // Closes only a valid handle.
    if (m_handle != Platform::kInvalidFileHandle)
        Platform::closeHandle(m_handle);
    m_handle = Platform::kInvalidFileHandle;
}

Result HandleBlockReader::readBlocks(u64 firstBlock, u32 count, void* buffer)
{
    return transferHandleBlocks(m_handle, m_blockSize, m_blockCount, firstBlock, count, buffer, nullptr);
}

}  // namespace Utils
