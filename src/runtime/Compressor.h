// Push-style compression: input goes in with write(), output comes out with read().
//
// Compressor and Decompressor are the two abstract sides; GZipCompression and BZip2Compression
// implement them over zlib and libbz2, and StreamCompression wraps one as a byte stream.
#pragma once

#include "runtime/ByteQueue.h"
#include "runtime/Result.h"
#include "runtime/Types.h"

namespace Compress {

class Compressor {
public:
    Compressor() = default;
    virtual ~Compressor() = default;
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // Queues the bytes and compresses what it can.
    virtual Result write(const void* data, u32 length) = 0;
    // Makes everything written so far readable; may be repeated.
    virtual Result flush() = 0;
    // Ends the compressed stream; later calls of finish change nothing.
    virtual Result finish() = 0;
    // Output bytes ready to be read.
    virtual u32 available() = 0;
    // Takes up to length output bytes.
    virtual Result read(void* buffer, u32 length, u32* got) = 0;
};

class Decompressor {
public:
    Decompressor() = default;
    virtual ~Decompressor() = default;
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;

    virtual Result write(const void* data, u32 length) = 0;
    virtual Result flush() = 0;
    // The end of the compressed input: an error when the stream has not reached its end.
    virtual Result finish() = 0;
    virtual u32 available() = 0;
    virtual Result read(void* buffer, u32 length, u32* got) = 0;
};

// Appends a copy of the bytes to the queue as one chunk of exactly that size.
void queueCopy(Utils::ByteQueue& queue, const void* data, u32 length);

// Copies and consumes min(queued, length) bytes from the front of the queue; got receives the
// count. Always resOK.
Result readQueued(Utils::ByteQueue& queue, void* buffer, u32 length, u32* got);

}  // namespace Compress
