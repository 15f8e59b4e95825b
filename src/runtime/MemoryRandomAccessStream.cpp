/*
 * Implements a growable byte-vector stream and the seek clamping that the memory and pointer
 * streams share. Every call except a refused write or resize clears the kept error.
 */
#include "runtime/MemoryRandomAccessStream.h"

#include "platform/Errors.h"

#include <algorithm>
#include <cstring>

namespace Utils {

u64 clampedSeekTarget(u64 position, u64 size, i64 offset, int origin)
{
    // Wide arithmetic: no offset can overflow the sum.
    __int128 target;
    switch (origin) {
    case RandomAccessStream::seekBegin:
        target = offset;
        break;
    case RandomAccessStream::seekCurrent:
        target = static_cast<__int128>(position) + offset;
        break;
    case RandomAccessStream::seekEnd:
        // Example: with size 100, offset 10 gives 90, and offset -5 gives 105, which is clamped to
        // 100.
        target = static_cast<__int128>(size) - offset;
        break;
    default:
        target = position;
        break;
    }
    if (target < 0)
        return 0;
    if (target > static_cast<__int128>(size))
        return size;
    return static_cast<u64>(target);
}

u32 MemoryRandomAccessStream::read(void* buffer, u32 length)
{
    m_lastError = 0;
    u64 size = m_data.size();
    if (m_position >= size)
        return 0;
    u32 n = static_cast<u32>(std::min<u64>(length, size - m_position));
    if (n != 0)
        std::memcpy(buffer, m_data.data() + m_position, n);
    m_position += n;
    return n;
}

u32 MemoryRandomAccessStream::write(const void* buffer, u32 length)
{
    // The position never exceeds kMaximumSize, since seek clamps it to the size and writes stop
    // there, so adding a 32-bit length cannot overflow.
    u64 end = m_position + length;
    if (end > kMaximumSize) {
        m_lastError = Platform::ERROR_DISK_FULL;
        return 0;
    }
    m_lastError = 0;
    // When a shrinking setSize has left the position past the end, the gap before it is
    // zero-filled as well.
    if (end > m_data.size())
        m_data.resize(end, 0);
    if (length != 0)
        std::memcpy(m_data.data() + m_position, buffer, length);
    m_position = end;
    return length;
}

u64 MemoryRandomAccessStream::seek(i64 offset, int origin)
{
    m_lastError = 0;
    m_position = clampedSeekTarget(m_position, m_data.size(), offset, origin);
    return m_position;
}

bool MemoryRandomAccessStream::setSize(u64 size)
{
    if (size > kMaximumSize) {
        m_lastError = Platform::ERROR_INVALID_PARAMETER;
        return false;
    }
    m_lastError = 0;
    m_data.resize(size, 0);
    return true;
}

}  // namespace Utils
