// First-in first-out bytes kept as a chain of Utils::ByteBuffer chunks of 4096 bytes: the
// collected output of a child process, the buffer of the compression stream adapters and of
// the image builder. Bytes are appended at the back and read, peeked or consumed at the front.
#pragma once

#include "runtime/ByteBuffer.h"
#include "runtime/Types.h"

#include <deque>
#include <memory>
#include <string>

namespace Utils {

class ByteQueue {
public:
    static constexpr u32 kChunkSize = 4096;

    ByteQueue() = default;
    ByteQueue(const ByteQueue&) = delete;
    ByteQueue& operator=(const ByteQueue&) = delete;

    // Unread bytes in all chunks.
    u32 size() const { return m_size; }

    // n writable bytes at the back of the queue; the size grows by n at once.
    u8* appendSpace(u32 n);
    // Takes the buffer as a whole chunk at the back; its unread bytes count into the size.
    void append(std::unique_ptr<ByteBuffer> buffer);

    // length contiguous bytes starting offset bytes from the front, joining chunks when the
    // range spans several; null when length is 0 or the range passes the end. Valid until the
    // queue next changes.
    u8* peek(u32 offset, u32 length);

    // Drops n bytes from the front (all when n >= size).
    void consume(u32 n);
    // Keeps only the first n bytes (nothing changes when n >= size).
    void truncate(u32 n);

    // Takes the bytes up to the first carriage return or line feed, and that line end (a
    // carriage return with a line feed right after it counts as one end), and stores them
    // without the end in line. False, taking nothing, when no line end is queued.
    bool readLine(std::string& line);

    // Deletes every chunk.
    void clear();

private:
    u32 m_size = 0;
    u32 m_chunkSize = kChunkSize;
    std::deque<std::unique_ptr<ByteBuffer>> m_chunks;
};

}  // namespace Utils
