// A growable byte buffer with a consumed front: bytes are written at the back and read from
// the front, and the space of consumed bytes is reused by compacting. One chunk of a
// Utils::ByteQueue, and usable on its own.
#pragma once

#include "runtime/Types.h"

namespace Utils {

class ByteBuffer {
public:
    // Allocates exactly capacity bytes (none for 0); all positions at the start.
    explicit ByteBuffer(u32 capacity = 0);
    ~ByteBuffer();
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    // Unread bytes.
    u32 size() const { return static_cast<u32>(m_write - m_read); }
    u32 capacity() const { return static_cast<u32>(m_end - m_begin); }
    bool empty() const { return m_read == m_write; }

    // The address of the unread byte at the offset from the front.
    u8* data(u32 offset = 0) { return m_read + offset; }
    const u8* data(u32 offset = 0) const { return m_read + offset; }

    // n writable bytes at the back, counted as written at once. Grows or compacts as needed.
    u8* appendSpace(u32 n);

    // Makes the capacity exactly capacity when it is below that; keeps the unread bytes.
    void reserve(u32 capacity);
    // Makes the capacity at least needed: 4 times the old capacity (4096 from none), again
    // times 4 until it suffices. Keeps the unread bytes.
    void grow(u32 needed);
    // Drops n bytes from the front (all when n >= size). An emptied buffer starts over at the
    // beginning of its storage.
    void consume(u32 n);
    // Keeps the first n unread bytes, or extends the unread bytes to n (never past the end of
    // the storage).
    void setSize(u32 n);
    // Moves the unread bytes to the start of the storage; returns how far they moved.
    u32 compact();

private:
    void reallocate(u32 capacity);

    u8* m_begin;
    u8* m_end;
    u8* m_read;
    u8* m_write;
};

}  // namespace Utils
