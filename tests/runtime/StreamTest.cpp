/*
 * Tests the two RandomAccessStream kinds: MemoryRandomAccessStream, a growable byte array, and
 * PointerRandomAccessStream, a read-only view over the caller's bytes that keeps a 64-bit size.
 * One parameterised table runs the same seek cases against both kinds, showing that every target
 * is clamped to 0..size and that an unknown origin leaves the position alone. Further tests cover
 * growing and shrinking the array, short reads, skip, and copyFrom. The subclasses RecordingSource
 * and FailingSink let the copy tests watch each chunk as it passes.
 */
#include "platform/Errors.h"
#include "runtime/MemoryRandomAccessStream.h"
#include "runtime/PointerRandomAccessStream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

namespace StreamTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

// Fills the bytes start, start+1, and so on, wrapping past 255. With the default start, offset i
// holds i+1, so a byte's value shows where it was read from: offset 94 holds 95.
std::vector<u8> pattern(size_t n, u8 start = 1)
{
    std::vector<u8> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

// Seeks back to 0 after writing, so the returned stream reads from its first byte.
std::unique_ptr<Utils::MemoryRandomAccessStream> memoryWith(const std::vector<u8>& bytes)
{
    auto s = std::make_unique<Utils::MemoryRandomAccessStream>();
    s->write(bytes.data(), static_cast<u32>(bytes.size()));
    s->seek(0, 0);
    return s;
}

TEST(MemoryStream, EmptyStreamHasNothingToReadAndSeeksStayAtZero)
{
    Utils::MemoryRandomAccessStream s;
    EXPECT_FALSE(s.dataAvailable());
    u8 b[4];
    EXPECT_EQ(s.read(b, 4), 0u);
    // Seeks are clamped to the size, and the size here is 0.
    EXPECT_EQ(s.seek(10, 0), 0u);
    EXPECT_EQ(s.size(), 0u);
    EXPECT_TRUE(s.isWritable());
    EXPECT_EQ(s.lastError(), 0u);
}

struct SeekCase {
    u64 from;
    i64 offset;
    int origin;
    u64 expected;
};

// The same seek rules hold for the memory stream and the view, both 100 bytes long.
class SeekTest : public ::testing::TestWithParam<std::tuple<bool, SeekCase>> {};

TEST_P(SeekTest, ClampsToTheContents)
{
    // pointer picks the stream kind: true gives the view over bytes, false gives a memory stream
    // holding a copy of them.
    const auto& [pointer, c] = GetParam();
    std::vector<u8> bytes = pattern(100);
    std::unique_ptr<Utils::RandomAccessStream> s;
    if (pointer)
        s = std::make_unique<Utils::PointerRandomAccessStream>(bytes.data(), u64(100));
    else
        s = memoryWith(bytes);
    // Origin 0 counts from the start. This seek places the stream at c.from, and the check
    // confirms it landed there before the case under test runs.
    ASSERT_EQ(s->seek(static_cast<i64>(c.from), 0), c.from);
    EXPECT_EQ(s->seek(c.offset, c.origin), c.expected);
    EXPECT_EQ(s->position(), c.expected);
    EXPECT_EQ(s->lastError(), 0u);
}

// Origin 1 adds the offset to the position. Origin 2 subtracts it from the size: 100 - 30 = 70,
// while -30 gives 130, which clamps to 100. The INT64 extremes check that 40 + offset and 100 -
// offset stop at the bounds instead of wrapping around.
INSTANTIATE_TEST_SUITE_P(
    Table, SeekTest,
    ::testing::Combine(::testing::Bool(),
                       ::testing::Values(SeekCase{0, 30, 2, 70},             // counts back from the end
                                         SeekCase{40, -5, 0, 0},             // negative target
                                         SeekCase{0, 500, 1, 100},           // past the end
                                         SeekCase{40, 7, 3, 40},             // unknown origin
                                         SeekCase{40, -10, 1, 30},           // backwards
                                         SeekCase{40, -30, 2, 100},          // size + 30, clamped
                                         SeekCase{40, INT64_MAX, 1, 100},    // no overflow
                                         SeekCase{40, INT64_MIN, 1, 0},      // no overflow
                                         SeekCase{40, INT64_MIN, 2, 100})));  // no overflow

TEST(MemoryStream, WritePastTheEndGrowsTheArray)
{
    auto s = memoryWith(pattern(100));
    s->seek(95, 0);
    std::vector<u8> ten(10, 0xEE);
    // Writing 10 bytes at offset 95 of 100 overwrites 5 bytes and appends 5, so the size becomes
    // 105 and the position sits after the last byte.
    EXPECT_EQ(s->write(ten.data(), 10), 10u);
    EXPECT_EQ(s->size(), 105u);
    EXPECT_EQ(s->position(), 105u);
    EXPECT_EQ(s->data()[94], 95);
    for (size_t i = 95; i < 105; ++i)
        EXPECT_EQ(s->data()[i], 0xEE) << i;
}

TEST(MemoryStream, ShrinkingKeepsThePositionAndAWriteLeavesAZeroGap)
{
    auto s = memoryWith(pattern(100));
    s->seek(80, 0);
    // Shrinking to 50 leaves the position at 80, past the end, where reads return 0.
    EXPECT_TRUE(s->setSize(50));
    EXPECT_EQ(s->position(), 80u);
    EXPECT_FALSE(s->dataAvailable());
    u8 b[4];
    EXPECT_EQ(s->read(b, 4), 0u);
    const u8 four[4] = {9, 8, 7, 6};
    // A write at 80 into a 50-byte array first fills offsets 50..79 with zeros, then stores the 4
    // bytes, so the size is 80 + 4 = 84.
    EXPECT_EQ(s->write(four, 4), 4u);
    ASSERT_EQ(s->size(), 84u);
    EXPECT_EQ(s->data()[49], 50);
    for (size_t i = 50; i < 80; ++i)
        EXPECT_EQ(s->data()[i], 0) << i;
    EXPECT_EQ(s->data()[80], 9);
    EXPECT_EQ(s->data()[83], 6);
}

TEST(MemoryStream, ReadsWhatIsLeftAndAdvances)
{
    auto s = memoryWith(pattern(100));
    s->seek(70, 0);
    u8 b[50];
    // Only 100 - 70 = 30 bytes remain. read returns that count instead of failing, and b[0] is 71
    // because the pattern stores offset + 1.
    EXPECT_EQ(s->read(b, 50), 30u);
    EXPECT_EQ(b[0], 71);
    EXPECT_EQ(b[29], 100);
    EXPECT_EQ(s->position(), 100u);
    EXPECT_FALSE(s->dataAvailable());
}

TEST(MemoryStream, RefusesASizeItCannotHoldInsteadOfTruncatingIt)
{
    auto s = memoryWith(pattern(100));
    // A size above 32 bits is refused with ERROR_INVALID_PARAMETER and the size stays 100; cutting
    // the size to 32 bits would have given 5.
    EXPECT_FALSE(s->setSize(0x100000000ull + 5));
    EXPECT_EQ(s->lastError(), u32(Platform::ERROR_INVALID_PARAMETER));
    EXPECT_EQ(s->size(), 100u);
    // A successful setSize resets lastError to 0.
    EXPECT_TRUE(s->setSize(10));
    EXPECT_EQ(s->lastError(), 0u);
}

TEST(PointerStream, IsAReadOnlyViewOfTheCallersBytes)
{
    std::vector<u8> bytes = pattern(100);
    Utils::PointerRandomAccessStream s(bytes.data(), u64(100));
    EXPECT_FALSE(s.isWritable());
    const u8 x[3] = {0, 0, 0};
    // A refused write returns 0 and changes neither the position nor the caller's bytes.
    EXPECT_EQ(s.write(x, 3), 0u);
    EXPECT_EQ(s.position(), 0u);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_FALSE(s.setSize(10));
    EXPECT_EQ(s.size(), 100u);
    u8 b[8];
    EXPECT_EQ(s.read(b, 8), 8u);
    EXPECT_EQ(b[7], 8);
    EXPECT_EQ(s.lastError(), 0u);
}

TEST(PointerStream, KeepsASizeBeyondFourGiB)
{
    // Only the first bytes are read; the view must still report the whole size it was given.
    std::vector<u8> bytes = pattern(16);
    const u64 size = 0x100000000ull + 16;
    Utils::PointerRandomAccessStream s(bytes.data(), size);
    // The size is kept as u64, so 4 GiB + 16 is reported in full, even though only 16 bytes are
    // ever read.
    EXPECT_EQ(s.size(), size);
    u8 b[16];
    EXPECT_EQ(s.read(b, 16), 16u);
    EXPECT_EQ(b[15], 16);
    // Position 16 is far below the stated size, so data still counts as available.
    EXPECT_TRUE(s.dataAvailable());
}

TEST(RandomAccessStream, SkipAnswersHowFarItMoved)
{
    std::vector<u8> bytes = pattern(100);
    Utils::PointerRandomAccessStream view(bytes.data(), u64(100));
    auto mem = memoryWith(bytes);
    for (Utils::RandomAccessStream* s : {static_cast<Utils::RandomAccessStream*>(&view),
                                         static_cast<Utils::RandomAccessStream*>(mem.get())}) {
        s->seek(95, 0);
        // From 95 only 5 bytes lie ahead, so skip stops at the end and returns 5, not the 10 asked
        // for.
        EXPECT_EQ(s->skip(10), 5u);
        EXPECT_EQ(s->position(), 100u);
        s->seek(10, 0);
        EXPECT_EQ(s->skip(20), 20u);
        EXPECT_EQ(s->position(), 30u);
    }
}

// A source that records the size of every read.
class RecordingSource : public Utils::MemoryRandomAccessStream {
public:
    // requests holds each length asked for and answers each count returned, in call order.
    std::vector<u32> requests;
    std::vector<u32> answers;
    u32 read(void* buffer, u32 length) override
    {
        requests.push_back(length);
        answers.push_back(MemoryRandomAccessStream::read(buffer, length));
        return answers.back();
    }
};

// A sink that accepts the first write and then fails and turns unwritable.
class FailingSink : public Utils::MemoryRandomAccessStream {
public:
    int writes = 0;
    u32 write(const void* buffer, u32 length) override
    {
        // Every call is counted; from the second call on, the write fails and the failure flag
        // also makes isWritable return false.
        if (++writes > 1) {
            m_failed = true;
            return 0;
        }
        return MemoryRandomAccessStream::write(buffer, length);
    }
    bool isWritable() override { return !m_failed; }

private:
    bool m_failed = false;
};

TEST(CopyFrom, CopiesInChunksUntilTheSourceRunsDry)
{
    RecordingSource source;
    std::vector<u8> bytes = pattern(5000);
    source.write(bytes.data(), 5000);
    source.seek(0, 0);
    Utils::MemoryRandomAccessStream sink;
    EXPECT_EQ(sink.copyFrom(source, 10000), 5000u);
    // copyFrom reads in chunks of at most 4096: 5000 = 4096 + 904. No third read follows the short
    // one, even though the count of 10000 is not reached.
    EXPECT_EQ(source.answers, (std::vector<u32>{4096, 904}));
    EXPECT_EQ(sink.data(), bytes);
}

TEST(CopyFrom, StopsOnceTheSinkTurnsUnwritable)
{
    RecordingSource source;
    std::vector<u8> bytes = pattern(20000);
    source.write(bytes.data(), 20000);
    source.seek(0, 0);
    FailingSink sink;
    // The second chunk is read and its write fails; the check before the third ends the copy.
    EXPECT_EQ(sink.copyFrom(source, 20000), 8192u);
    EXPECT_EQ(source.requests.size(), 2u);
    EXPECT_EQ(sink.size(), 4096u);

    std::vector<u8> view(10);
    Utils::PointerRandomAccessStream readOnly(view.data(), u64(10));
    source.requests.clear();
    // A sink that is unwritable from the start returns 0 before reading anything from the source.
    EXPECT_EQ(readOnly.copyFrom(source, 100), 0u);
    EXPECT_TRUE(source.requests.empty());
}

TEST(CopyFrom, CountOfZeroCopiesNothing)
{
    RecordingSource source;
    Utils::MemoryRandomAccessStream sink;
    // A count of 0 returns at once without a single read.
    EXPECT_EQ(sink.copyFrom(source, 0), 0u);
    EXPECT_TRUE(source.requests.empty());
}

}  // namespace

}  // namespace StreamTestUnit
