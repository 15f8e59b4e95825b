/*
 * Keeps m_size, the byte count over a deque of ByteBuffer chunks, in step with the chunks on every
 * append and drop, so size checks never walk the chain. Appends fill the last chunk or start a new
 * one, and peek joins chunks in place when a range spans several.
 */
#include "runtime/ByteQueue.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace Utils {

u8* ByteQueue::appendSpace(u32 n)
{
    // m_size is a u32, so a request that would pass its range throws before anything changes.
    if (u64(m_size) + n > 0xFFFFFFFFull)
        throw std::bad_alloc();
    m_size += n;
    if (m_chunks.empty()) {
        m_chunks.push_back(std::make_unique<ByteBuffer>(std::max(m_chunkSize, n)));
    } else {
        ByteBuffer& last = *m_chunks.back();
        u64 wanted = u64(last.size()) + n;
        // Free room counts the whole capacity, since ByteBuffer::appendSpace compacts its consumed
        // front. With 3000 unread in a 4096-byte last chunk, n = 500 goes there, while n = 2000
        // (wanting 5000) starts a new chunk.
        if (last.capacity() < wanted) {
            if (m_chunkSize < wanted)
                m_chunks.push_back(std::make_unique<ByteBuffer>(std::max(m_chunkSize, n)));
            else
                last.reserve(m_chunkSize);
        }
    }
    return m_chunks.back()->appendSpace(n);
}

void ByteQueue::append(std::unique_ptr<ByteBuffer> buffer)
{
    if (!buffer)
        return;
    if (u64(m_size) + buffer->size() > 0xFFFFFFFFull)
        throw std::bad_alloc();
    m_size += buffer->size();
    m_chunks.push_back(std::move(buffer));
}

u8* ByteQueue::peek(u32 offset, u32 length)
{
    // Because the range lies within m_size, the walk below finds the chunk holding offset, and the
    // merge loop has a next chunk whenever more bytes are needed.
    if (length == 0 || u64(offset) + length > m_size)
        return nullptr;
    size_t index = 0;
    while (offset >= m_chunks[index]->size()) {
        offset -= m_chunks[index]->size();
        ++index;
    }
    ByteBuffer& chunk = *m_chunks[index];
    u32 need = offset + length;
    // Example: two full 4096-byte chunks and peek(4000, 200) give need 4200, so the capacity is
    // raised to 16800, the second chunk is copied in whole and it is erased.
    if (chunk.capacity() < need)
        chunk.reserve(static_cast<u32>(std::min<u64>(u64(need) * 4, 0xFFFFFFFFull)));
    while (chunk.size() < need) {
        ByteBuffer& next = *m_chunks[index + 1];
        u32 n = next.size();
        if (n)
            std::memcpy(chunk.appendSpace(n), next.data(), n);
        m_chunks.erase(m_chunks.begin() + static_cast<std::ptrdiff_t>(index + 1));
    }
    return chunk.data(offset);
}

void ByteQueue::consume(u32 n)
{
    if (n >= m_size) {
        clear();
        return;
    }
    // Here n < m_size, so a chunk is left for the partial consume after the whole chunks are
    // popped.
    while (!m_chunks.empty() && n >= m_chunks.front()->size()) {
        u32 s = m_chunks.front()->size();
        n -= s;
        m_size -= s;
        m_chunks.pop_front();
    }
    m_chunks.front()->consume(n);
    m_size -= n;
}

void ByteQueue::truncate(u32 n)
{
    if (n >= m_size)
        return;
    if (n == 0) {
        clear();
        return;
    }
    size_t index = 0;
    u32 left = n;
    // The comparison is strict, so truncate(4096) over two 4096-byte chunks keeps the first chunk
    // whole and erases the second.
    while (left > m_chunks[index]->size()) {
        left -= m_chunks[index]->size();
        ++index;
    }
    m_chunks[index]->setSize(left);
    m_chunks.erase(m_chunks.begin() + static_cast<std::ptrdiff_t>(index + 1), m_chunks.end());
    m_size = n;
}

bool ByteQueue::readLine(std::string& line)
{
    // Find the first line end without taking anything.
    u32 lineLength = 0;
    bool found = false;
    u8 endByte = 0;
    size_t endChunk = 0;
    u32 endOffset = 0;
    for (size_t c = 0; c < m_chunks.size() && !found; ++c) {
        const ByteBuffer& chunk = *m_chunks[c];
        const u8* begin = chunk.data();
        const u8* end = begin + chunk.size();
        const u8* hit = std::find_if(begin, end, [](u8 b) { return b == 0x0D || b == 0x0A; });
        if (hit != end) {
            found = true;
            endByte = *hit;
            endChunk = c;
            endOffset = static_cast<u32>(hit - begin);
            lineLength += endOffset;
        } else {
            lineLength += chunk.size();
        }
    }
    if (!found)
        return false;

    u32 endLength = 1;
    // When nothing is queued after a carriage return yet, it is taken as a one-byte end.
    if (endByte == 0x0D) {
        // The byte after the carriage return, which may sit in a later chunk.
        size_t c = endChunk;
        u32 at = endOffset + 1;
        while (c < m_chunks.size() && at >= m_chunks[c]->size()) {
            at -= m_chunks[c]->size();
            ++c;
        }
        if (c < m_chunks.size() && *m_chunks[c]->data(at) == 0x0A)
            endLength = 2;
    }

    line.clear();
    line.reserve(lineLength);
    u32 left = lineLength;
    for (size_t c = 0; left > 0; ++c) {
        u32 n = std::min(left, m_chunks[c]->size());
        line.append(reinterpret_cast<const char*>(m_chunks[c]->data()), n);
        left -= n;
    }
    // The line and its end go together, e.g. 3 + 2 bytes for "abc\r\n"; chunks emptied by this are
    // freed.
    consume(lineLength + endLength);
    return true;
}

void ByteQueue::clear()
{
    m_chunks.clear();
    m_size = 0;
}

}  // namespace Utils
