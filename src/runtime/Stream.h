// The byte-stream interfaces every source and sink of bytes speaks: files, memory buffers,
// views on caller memory, block readers and the compression adapters.
//
// Lengths are 32-bit byte counts; positions and sizes are 64-bit. Failure shows as a short
// count, a false answer or, for random-access streams, the kept Windows error of the last call.
#pragma once

#include "runtime/Types.h"

namespace Utils {

// An abstract byte source.
class SequentialInStream {
public:
    SequentialInStream() = default;
    virtual ~SequentialInStream();
    SequentialInStream(const SequentialInStream&) = delete;
    SequentialInStream& operator=(const SequentialInStream&) = delete;

    // True when more bytes can be read now.
    virtual bool dataAvailable() = 0;
    // Copies up to length bytes; 0 at the end or after an error.
    virtual u32 read(void* buffer, u32 length) = 0;
    // Passes over up to length bytes and answers how many it passed.
    virtual u32 skip(u32 length) = 0;
};

// An abstract byte sink.
class SequentialOutStream {
public:
    SequentialOutStream() = default;
    virtual ~SequentialOutStream();
    SequentialOutStream(const SequentialOutStream&) = delete;
    SequentialOutStream& operator=(const SequentialOutStream&) = delete;

    // Answers how many of the bytes were accepted.
    virtual u32 write(const void* buffer, u32 length) = 0;
    virtual bool isWritable() = 0;

    // Copies up to count bytes from source through a 4096-byte buffer, as long as this stream
    // stays writable, and answers how many bytes were read from the source. The results of
    // the individual writes are not checked: a sink that fails turns unwritable, and that ends
    // the copy at the next chunk.
    u32 copyFrom(SequentialInStream& source, u32 count);
};

// A stream that is both a source and a sink.
class SequentialDuplexStream : public SequentialInStream, public SequentialOutStream {};

// A positioned, sized stream that keeps the Windows error of its last call (0 after success).
class RandomAccessStream : public SequentialDuplexStream {
public:
    // Seek origins.
    enum : int { seekBegin = 0, seekCurrent = 1, seekEnd = 2 };

    // position < size.
    bool dataAvailable() override;
    // Seeks forward by length from the current position and answers how far it really moved
    // (less than length when the seek stopped at the end; 0 when it failed).
    u32 skip(u32 length) override;

    // One answer for both sides of the stream.
    bool isWritable() override = 0;
    virtual u64 position() = 0;
    virtual u64 size() = 0;
    // Answers the new position.
    virtual u64 seek(i64 offset, int origin) = 0;
    virtual bool setSize(u64 size) = 0;
    virtual u32 lastError() = 0;
};

}  // namespace Utils
