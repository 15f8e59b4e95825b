/*
 * A byte queue over one heap array: bytes are appended at m_write and consumed from m_read. Room
 * freed at the front is reclaimed by moving unread bytes down before any reallocation.
 */
#include "runtime/ByteBuffer.h"

#include <cstring>
#include <new>

namespace Utils {

namespace {

// Sizes are 32-bit; a request that does not fit is an allocation failure, never a wrap-around
// to a smaller buffer.
u32 checkedSize(u64 n)
{
    if (n > 0xFFFFFFFFull)
        throw std::bad_alloc();
    return static_cast<u32>(n);
}

}  // namespace

// Capacity 0 allocates nothing and leaves all four pointers null.
ByteBuffer::ByteBuffer(u32 capacity)
    : m_begin(capacity ? new u8[capacity] : nullptr), m_end(m_begin + capacity), m_read(m_begin),
      m_write(m_begin)
{
}

ByteBuffer::~ByteBuffer() { delete[] m_begin; }

u8* ByteBuffer::appendSpace(u32 n)
{
    if (static_cast<u32>(m_end - m_write) < n) {
        // Compacts when the free room at both ends together fits n. Example: capacity 4096, size
        // 100 at 3900, n 200 gives tail room 96 but free room 3996, so it compacts.
        if (capacity() - size() < n)
            grow(checkedSize(u64(size()) + n));
        else
            compact();
    }
    u8* at = m_write;
    m_write += n;
    return at;
}

void ByteBuffer::reserve(u32 newCapacity)
{
    if (capacity() < newCapacity)
        reallocate(newCapacity);
}

void ByteBuffer::grow(u32 needed)
{
    if (capacity() >= needed)
        return;
    u64 next = capacity() ? u64(capacity()) * 4 : 4096;
    // Growth goes by fours from 4096; for 20000 needed, 16384 is too small, so 65536 is used.
    while (next < needed)
        next *= 4;
    // Past the 32-bit range the growth stops at exactly what is needed.
    reallocate(next > 0xFFFFFFFFull ? needed : static_cast<u32>(next));
}

void ByteBuffer::consume(u32 n)
{
    if (n >= size()) {
        // Consuming everything resets to the front, so the next append needs no compaction.
        m_read = m_write = m_begin;
        return;
    }
    m_read += n;
}

void ByteBuffer::setSize(u32 n)
{
    u32 room = static_cast<u32>(m_end - m_read);
    // The size is clamped to the room after m_read.
    m_write = m_read + (n < room ? n : room);
}

u32 ByteBuffer::compact()
{
    u32 moved = static_cast<u32>(m_read - m_begin);
    if (moved == 0)
        return 0;
    u32 n = size();
    std::memmove(m_begin, m_read, n);
    m_read = m_begin;
    m_write = m_begin + n;
    return moved;
}

void ByteBuffer::reallocate(u32 newCapacity)
{
    u32 n = size();
    u8* storage = new u8[newCapacity];
    if (n)
        std::memcpy(storage, m_read, n);
    delete[] m_begin;
    m_begin = storage;
    m_end = storage + newCapacity;
    m_read = storage;
    m_write = storage + n;
}

}  // namespace Utils
