/*
 * Gives the shared default behaviour of the stream interfaces: a chunked copy from a source into a
 * sink, and the availability test and skip of random-access streams, built only on their virtual
 * position, size and seek.
 */
#include "runtime/Stream.h"

#include <algorithm>

namespace Utils {

namespace {

constexpr u32 kCopyChunk = 4096;

}  // namespace

SequentialInStream::~SequentialInStream() = default;

SequentialOutStream::~SequentialOutStream() = default;

u32 SequentialOutStream::copyFrom(SequentialInStream& source, u32 count)
{
    u8 buffer[kCopyChunk];
    u32 remaining = count;
    while (remaining != 0 && isWritable()) {
        // A count of 10000 is read as 4096, 4096, then 1808.
        u32 chunk = std::min(remaining, kCopyChunk);
        u32 got = source.read(buffer, chunk);
        if (got != 0)
            write(buffer, got);
        remaining -= got;
        // A short read means the source ended or failed, so the loop stops instead of asking
        // again.
        if (got < chunk)
            break;
    }
    return count - remaining;
}

bool RandomAccessStream::dataAvailable() { return position() < size(); }

u32 RandomAccessStream::skip(u32 length)
{
    u64 before = position();
    if (before == ~u64(0))
        return 0;
    u64 after = seek(static_cast<i64>(length), seekCurrent);
    // A failed seek answers all ones; nothing was passed over then.
    if (after == ~u64(0) || after < before)
        return 0;
    return static_cast<u32>(after - before);
}

}  // namespace Utils
