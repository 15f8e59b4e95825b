// Test helpers for the medium builders: the tool runner (support/ToolRunner.h) that runs one of
// the world's tools on an image, and small streams that misbehave on purpose.
#pragma once

#include "runtime/MemoryRandomAccessStream.h"
#include "support/ToolRunner.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace TestSupport {

inline std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A memory stream holding the text.
inline Utils::MemoryRandomAccessStream* memoryStream(const std::string& content)
{
    auto* s = new Utils::MemoryRandomAccessStream();
    s->write(content.data(), static_cast<u32>(content.size()));
    s->seek(0, 0);
    return s;
}

// Deterministic content of the given size, different for every seed.
inline std::string patternText(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

// A memory stream that accepts only the first `limit` bytes written to it, like a full disk.
class FullDiskStream : public Utils::MemoryRandomAccessStream {
public:
    explicit FullDiskStream(u64 limit) : m_limit(limit) {}
    u32 write(const void* buffer, u32 length) override
    {
        const u64 room = m_written < m_limit ? m_limit - m_written : 0;
        const u32 n = static_cast<u32>(room < length ? room : length);
        m_written += n;
        return n == 0 ? 0 : Utils::MemoryRandomAccessStream::write(buffer, n);
    }

private:
    u64 m_limit;
    u64 m_written = 0;
};

// A stream that claims a size it does not hold (for files too large to make in a test).
class ClaimedSizeStream : public Utils::MemoryRandomAccessStream {
public:
    explicit ClaimedSizeStream(u64 size) : m_size(size) {}
    u64 size() override { return m_size; }

private:
    u64 m_size;
};

}  // namespace TestSupport
