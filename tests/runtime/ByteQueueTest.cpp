#include "runtime/ByteBuffer.h"
#include "runtime/ByteQueue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ByteQueueTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

void put(Utils::ByteBuffer& b, const std::string& text)
{
    std::memcpy(b.appendSpace(static_cast<u32>(text.size())), text.data(), text.size());
}

void put(Utils::ByteQueue& q, const std::string& text)
{
    std::memcpy(q.appendSpace(static_cast<u32>(text.size())), text.data(), text.size());
}

std::string front(Utils::ByteQueue& q, u32 offset, u32 length)
{
    const u8* p = q.peek(offset, length);
    return p ? std::string(reinterpret_cast<const char*>(p), length) : std::string("<null>");
}

// Bytes 0, 1, 2 ... wrapping at 251, so that a byte out of place shows.
std::string pattern(u32 n, u32 start = 0)
{
    std::string s(n, '\0');
    for (u32 i = 0; i < n; ++i)
        s[i] = static_cast<char>((start + i) % 251);
    return s;
}

TEST(ByteBuffer, AppendConsumeAndCompactKeepTheUnreadBytes)
{
    Utils::ByteBuffer b(8);
    EXPECT_EQ(b.capacity(), 8u);
    EXPECT_TRUE(b.empty());
    put(b, "abcdef");
    b.consume(4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()), b.size()), "ef");
    // Four bytes do not fit behind the write position but do fit after compacting.
    put(b, "ghij");
    EXPECT_EQ(b.capacity(), 8u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()), b.size()), "efghij");
    EXPECT_EQ(b.compact(), 0u);
    b.consume(2);
    EXPECT_EQ(b.compact(), 2u);
    EXPECT_EQ(*b.data(), 'g');
    // Consuming everything, or more, empties the buffer and starts over at the beginning.
    b.consume(100);
    EXPECT_TRUE(b.empty());
    put(b, "12345678");
    EXPECT_EQ(b.capacity(), 8u);
}

TEST(ByteBuffer, GrowthFollowsTheFourfoldRule)
{
    struct Case {
        u32 initial;
        u32 needed;
        u32 expected;
    };
    const Case cases[] = {
        {0, 1, 4096},       {0, 4096, 4096},   {0, 4097, 16384}, {100, 50, 100},
        {100, 101, 400},    {100, 1601, 6400}, {4096, 70000, 262144},
    };
    for (const Case& c : cases) {
        Utils::ByteBuffer b(c.initial);
        b.grow(c.needed);
        EXPECT_EQ(b.capacity(), c.expected) << c.initial << " -> " << c.needed;
    }
    Utils::ByteBuffer r(10);
    r.reserve(5);
    EXPECT_EQ(r.capacity(), 10u);
    r.reserve(33);
    EXPECT_EQ(r.capacity(), 33u);
}

TEST(ByteBuffer, GrowingKeepsUnreadBytesAtTheFront)
{
    Utils::ByteBuffer b(16);
    put(b, pattern(16));
    b.consume(10);
    put(b, pattern(20, 16));  // 6 unread + 20 do not fit 16: grows to 64
    EXPECT_EQ(b.capacity(), 64u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()), b.size()), pattern(26, 10));
    b.setSize(3);
    EXPECT_EQ(b.size(), 3u);
    // Extending never passes the end of the storage.
    b.setSize(1000);
    EXPECT_EQ(b.size(), 64u);
}

TEST(ByteQueue, AppendingFillsChunksOfTheChunkSize)
{
    Utils::ByteQueue q;
    put(q, pattern(3000));
    put(q, pattern(1096, 3000));  // still fits the first chunk
    put(q, pattern(5000, 4096));  // a chunk of its own, larger than the chunk size
    put(q, pattern(10, 9096));
    EXPECT_EQ(q.size(), 9106u);
    EXPECT_EQ(front(q, 0, 9106), pattern(9106));
}

TEST(ByteQueue, PeekAcrossChunksJoinsThem)
{
    Utils::ByteQueue q;
    put(q, pattern(3000));
    put(q, pattern(3000, 3000));  // does not fit the first chunk: a second one
    EXPECT_EQ(front(q, 2000, 2000), pattern(2000, 2000));
    // The two chunks are now one: a peek of everything needs no further join.
    const u8* whole = q.peek(0, 6000);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(q.peek(0, 6000), whole);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(whole), 6000), pattern(6000));
}

TEST(ByteQueue, PeekOutsideTheBytesGivesNull)
{
    Utils::ByteQueue q;
    EXPECT_EQ(q.peek(0, 1), nullptr);
    put(q, "abc");
    const std::pair<u32, u32> cases[] = {{0, 0}, {0, 4}, {3, 1}, {2, 2}, {0xFFFFFFFF, 2}};
    for (const auto& [offset, length] : cases)
        EXPECT_EQ(q.peek(offset, length), nullptr) << offset << "+" << length;
    EXPECT_EQ(front(q, 2, 1), "c");
}

TEST(ByteQueue, ConsumeAndTruncate)
{
    struct Case {
        const char* what;
        void (*change)(Utils::ByteQueue&);
        std::string expected;
    };
    // Chunks: 3000 bytes, then 3000 bytes, then 10.
    const Case cases[] = {
        {"consume within the first chunk", [](Utils::ByteQueue& q) { q.consume(100); }, pattern(5910, 100)},
        {"consume a whole chunk and more", [](Utils::ByteQueue& q) { q.consume(3500); }, pattern(2510, 3500)},
        {"consume exactly one chunk", [](Utils::ByteQueue& q) { q.consume(3000); }, pattern(3010, 3000)},
        {"consume everything", [](Utils::ByteQueue& q) { q.consume(6010); }, ""},
        {"consume more than everything", [](Utils::ByteQueue& q) { q.consume(99999); }, ""},
        {"truncate inside the second chunk", [](Utils::ByteQueue& q) { q.truncate(4000); }, pattern(4000)},
        {"truncate at a chunk boundary", [](Utils::ByteQueue& q) { q.truncate(3000); }, pattern(3000)},
        {"truncate to nothing", [](Utils::ByteQueue& q) { q.truncate(0); }, ""},
        {"truncate past the end", [](Utils::ByteQueue& q) { q.truncate(7000); }, pattern(6010)},
    };
    for (const Case& c : cases) {
        Utils::ByteQueue q;
        put(q, pattern(3000));
        put(q, pattern(3000, 3000));
        put(q, pattern(10, 6000));
        c.change(q);
        EXPECT_EQ(q.size(), c.expected.size()) << c.what;
        if (!c.expected.empty()) {
            EXPECT_EQ(front(q, 0, q.size()), c.expected) << c.what;
        }
        // The queue stays usable at the back.
        put(q, "xy");
        EXPECT_EQ(front(q, q.size() - 2, 2), "xy") << c.what;
    }
}

TEST(ByteQueue, AppendingAWholeBuffer)
{
    Utils::ByteQueue q;
    put(q, "ab");
    auto b = std::make_unique<Utils::ByteBuffer>(10);
    put(*b, "xcde");
    b->consume(1);
    q.append(std::move(b));
    put(q, "f");
    EXPECT_EQ(q.size(), 6u);
    EXPECT_EQ(front(q, 0, 6), "abcdef");
}

TEST(ByteQueue, ReadLineSplitsAtEachLineEnd)
{
    struct Case {
        std::string queued;
        std::vector<std::string> lines;
        std::string left;
    };
    const Case cases[] = {
        {"one\ntwo\n", {"one", "two"}, ""},
        {"crlf\r\nnext\r\n", {"crlf", "next"}, ""},
        {"cr only\rlf only\n", {"cr only", "lf only"}, ""},
        {"\n\n", {"", ""}, ""},
        {"lf cr\n\rx", {"lf cr", ""}, "x"},
        {"abc", {}, "abc"},
        {"end\r", {"end"}, ""},
    };
    for (const Case& c : cases) {
        Utils::ByteQueue q;
        put(q, c.queued);
        std::vector<std::string> lines;
        std::string line = "stale";
        while (q.readLine(line))
            lines.push_back(line);
        EXPECT_EQ(lines, c.lines) << c.queued;
        EXPECT_EQ(q.size(), c.left.size()) << c.queued;
        if (!c.left.empty()) {
            EXPECT_EQ(front(q, 0, q.size()), c.left) << c.queued;
        }
    }
}

TEST(ByteQueue, ReadLineAcrossChunksAndALateLineFeed)
{
    Utils::ByteQueue q;
    put(q, std::string(3000, 'a'));
    put(q, std::string(2000, 'b') + "\r");
    put(q, "\nrest");  // the line feed of the pair sits in a later chunk
    std::string line;
    ASSERT_TRUE(q.readLine(line));
    EXPECT_EQ(line, std::string(3000, 'a') + std::string(2000, 'b'));
    EXPECT_FALSE(q.readLine(line));
    EXPECT_EQ(front(q, 0, q.size()), "rest");

    // A carriage return alone ends its line; a line feed arriving afterwards ends an empty one.
    Utils::ByteQueue late;
    put(late, "text\r");
    ASSERT_TRUE(late.readLine(line));
    EXPECT_EQ(line, "text");
    put(late, "\n");
    ASSERT_TRUE(late.readLine(line));
    EXPECT_EQ(line, "");
}

}  // namespace

}  // namespace ByteQueueTestUnit
