// A growable in-memory byte array behind the random-access stream interface: writes past the
// end grow it (new bytes are zero), seeks are clamped to the contents.
#pragma once

#include "runtime/Stream.h"

#include <vector>

namespace Utils {

class MemoryRandomAccessStream : public RandomAccessStream {
public:
    // The contents are a 32-bit count of bytes; a size or a write beyond this is refused.
    static constexpr u64 kMaximumSize = 0xFFFFFFFFull;

    MemoryRandomAccessStream() = default;

    u32 read(void* buffer, u32 length) override;
    // Grows the contents to position + length when that passes the end. A write whose end
    // would pass kMaximumSize writes nothing and answers 0 (error ERROR_DISK_FULL).
    u32 write(const void* buffer, u32 length) override;
    bool isWritable() override { return true; }

    u64 position() override { return m_position; }
    u64 size() override { return m_data.size(); }
    // Origin 0 counts from the start, 1 from the position and 2 back from the end
    // (size - offset); any other origin leaves the position where it is. The target is clamped
    // to 0 .. size.
    u64 seek(i64 offset, int origin) override;
    // Resizes the contents (new bytes zero) without moving the position. Sizes beyond
    // kMaximumSize are refused with ERROR_INVALID_PARAMETER.
    bool setSize(u64 size) override;
    u32 lastError() override { return m_lastError; }

    // The contents, for callers that built a buffer through the stream.
    const std::vector<u8>& data() const { return m_data; }

private:
    u64 m_position = 0;
    std::vector<u8> m_data;
    u32 m_lastError = 0;
};

// Shared by the memory and pointer streams: the target of a seek, clamped to 0 .. size.
u64 clampedSeekTarget(u64 position, u64 size, i64 offset, int origin);

}  // namespace Utils
