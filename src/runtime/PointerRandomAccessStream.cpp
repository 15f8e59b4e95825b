/*
 * Reads caller-owned bytes in place and shares the memory stream's seek clamping. Writes and
 * resizes are refused.
 */
#include "runtime/PointerRandomAccessStream.h"

#include "runtime/MemoryRandomAccessStream.h"

#include <algorithm>
#include <cstring>

namespace Utils {

PointerRandomAccessStream::PointerRandomAccessStream(const void* data, u64 size)
    : m_data(static_cast<const u8*>(data)), m_size(size)
{
}

u32 PointerRandomAccessStream::read(void* buffer, u32 length)
{
    if (m_position >= m_size)
        return 0;
    // n never exceeds length, so the cast to 32 bits loses nothing, even in views over 4 GiB.
    u32 n = static_cast<u32>(std::min<u64>(length, m_size - m_position));
    if (n != 0)
        std::memcpy(buffer, m_data + m_position, n);
    m_position += n;
    return n;
}

u32 PointerRandomAccessStream::write(const void*, u32) { return 0; }

u64 PointerRandomAccessStream::seek(i64 offset, int origin)
{
    m_position = clampedSeekTarget(m_position, m_size, offset, origin);
    return m_position;
}

bool PointerRandomAccessStream::setSize(u64) { return false; }

}  // namespace Utils
