#include "runtime/RandomAccessStreamBlockReader.h"

#include "runtime/ErrorMap.h"

#include <algorithm>
#include <cstring>

namespace Utils {

namespace {

// The largest piece one stream read moves (its length is a 32-bit count).
constexpr u64 kMaxPiece = 1u << 30;

}  // namespace

RandomAccessStreamBlockReader::RandomAccessStreamBlockReader(RandomAccessStream* stream, u32 blockSize,
                                                             u32 optimalBlockCount, u64 begin, u64 end)
    : m_stream(stream),
      m_optimalBlockCount(optimalBlockCount),
      m_blockSize(blockSize),
      m_begin(begin),
      m_end(end == 0 ? stream->size() : end)
{
    m_length = m_end > m_begin ? m_end - m_begin : 0;
    if (m_length == 0)
        m_end = m_begin;
    // Rounded up: a partial last block counts. Capped so that every block's byte offset, the
    // end included, fits in 64 bits.
    if (blockSize != 0)
        m_blockCount = std::min(m_length / blockSize + (m_length % blockSize != 0 ? 1 : 0), ~u64(0) / blockSize);
    else
        m_blockCount = 0;
}

Result RandomAccessStreamBlockReader::readBlocks(u64 firstBlock, u32 count, void* buffer)
{
    if (!blockRangeFits(firstBlock, count, m_blockCount))
        return resOutOfBounds;
    // Within blockCount every byte offset fits in 64 bits.
    const u64 offset = firstBlock * m_blockSize;
    const u64 bytes = u64(count) * m_blockSize;
    u8* out = static_cast<u8*>(buffer);
    if (offset >= m_length) {
        // Only an empty request at the very end gets here.
        std::memset(out, 0, bytes);
        return resOK;
    }
    const u64 position = m_begin + offset;
    if (m_stream->seek(static_cast<i64>(position), RandomAccessStream::seekBegin) != position)
        return mapOSError(static_cast<i32>(m_stream->lastError()));

    const u64 toRead = std::min(bytes, m_length - offset);
    u64 done = 0;
    while (done < toRead) {
        u32 piece = static_cast<u32>(std::min(toRead - done, kMaxPiece));
        u32 got = m_stream->read(out + done, piece);
        done += got;
        if (got < piece)
            return mapOSError(static_cast<i32>(m_stream->lastError()));
    }
    std::memset(out + toRead, 0, bytes - toRead);
    return resOK;
}

}  // namespace Utils
