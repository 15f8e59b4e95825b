// Block reading of a byte range of a random-access stream (an image file): block 0 starts at
// the range's first byte, and a last block that the range fills only partly reads as the
// range's bytes followed by zeros.
#pragma once

#include "runtime/BlockReader.h"
#include "runtime/Stream.h"

namespace Utils {

class RandomAccessStreamBlockReader : public BlockReader {
public:
    // The stream is not owned and must outlive the reader. An end of 0 means the stream's size
    // now; a range that ends before it begins is empty.
    RandomAccessStreamBlockReader(RandomAccessStream* stream, u32 blockSize, u32 optimalBlockCount, u64 begin,
                                  u64 end);

    u64 blockCount() const override { return m_blockCount; }
    u32 blockSize() const override { return m_blockSize; }
    u32 optimalBlockCount() const override { return m_optimalBlockCount; }
    // resOutOfBounds past the end; the stream's kept error mapped when it cannot seek or reads
    // short (resInternalError when it kept none).
    Result readBlocks(u64 firstBlock, u32 count, void* buffer) override;

private:
    RandomAccessStream* m_stream;
    u32 m_optimalBlockCount;
    u32 m_blockSize;
    u64 m_blockCount = 0;
    u64 m_begin;
    u64 m_end;
    u64 m_length;
};

}  // namespace Utils
