/*
 * Tests block readers and writers over file handles, random-access streams and windows onto other
 * writers. Every image's bytes follow imageByte, so expected contents are recomputed rather than
 * stored, and a block read from the wrong offset shows up as a mismatch. Range checks run against
 * tables of first block and count, including requests whose end would wrap past 2^64.
 * SyntheticStream stands in for streams too large to hold and can answer short reads with a chosen
 * error. RecordingWriter records what a SubsetBlockWriter forwards, so the mapping of window
 * blocks onto target blocks can be checked without a disk.
 */
#include "support/TempFolder.h"

#include "platform/Errors.h"
#include "platform/FileIO.h"
#include "runtime/File.h"
#include "runtime/HandleBlockReader.h"
#include "runtime/HandleBlockWriter.h"
#include "runtime/MemoryRandomAccessStream.h"
#include "runtime/RandomAccessStreamBlockReader.h"
#include "runtime/SubsetBlockWriter.h"

#include <gtest/gtest.h>

#include "support/CaptureLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace BlockIOTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

// Block size of the image file and of most readers and writers built over it.
constexpr u32 kBlock = 512;

// The byte at an offset of every test image: recognisable and different across blocks.
u8 imageByte(u64 offset) { return static_cast<u8>((offset * 7 + offset / kBlock) & 0xFF); }

// Builds the expected bytes for an offset range. imageByte(1) is 7 and imageByte(513) is (3591 +
// 1) & 0xFF = 8, so the same position in neighbouring blocks differs.
std::vector<u8> imageBytes(u64 from, u64 count)
{
    std::vector<u8> v(count);
    for (u64 i = 0; i < count; ++i)
        v[i] = imageByte(from + i);
    return v;
}

// Reads the whole file back so that a write can be compared with the full expected image.
std::vector<u8> fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A 100-block image file.
class ImageFile : public ::testing::Test {
protected:
    // The ofstream is a temporary, so it flushes and closes at the end of its statement, before
    // any test opens the 51200-byte image.
    void SetUp() override
    {
        ASSERT_FALSE(m_folder.path().empty());
        m_path = m_folder / "disk.img";
        std::vector<u8> bytes = imageBytes(0, 100 * kBlock);
        std::ofstream(m_path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    // Opens the image read-only, or for reading and writing when write is set. The sharing mode
    // lets several handles stay open at once, which the window test relies on.
    Platform::FileHandle openImage(bool write)
    {
        return Platform::createFile(m_path, write, Platform::FileShare::readWriteDelete,
                                    Platform::FileDisposition::openExisting);
    }

    TestSupport::TempFolder m_folder;
    std::string m_path;
};

struct RangeCase {
    u64 first;
    u32 count;
    Result expected;
};

// A request may end exactly at block 100, even one asking for no blocks. The UINT64_MAX cases
// would pass a plain first + count <= 100 test once the sum wraps, so their refusal shows that the
// reader guards against the wrap.
const RangeCase kHundredBlockRanges[] = {
    {99, 1, resOK},           {0, 100, resOK},          {100, 0, resOK},          {0, 0, resOK},
    {99, 2, resOutOfBounds},  {100, 1, resOutOfBounds}, {101, 0, resOutOfBounds}, {0, 101, resOutOfBounds},
    {UINT64_MAX, 2, resOutOfBounds},                     // first + count would wrap to 1
    {UINT64_MAX - 5, 10, resOutOfBounds},
};

TEST_F(ImageFile, HandleReaderChecksTheRangeAndReadsTheBlocks)
{
    Utils::HandleBlockReader reader(openImage(false), kBlock, 100, 64);
    EXPECT_EQ(reader.blockCount(), 100u);
    EXPECT_EQ(reader.blockSize(), kBlock);
    EXPECT_EQ(reader.optimalBlockCount(), 64u);
    for (const RangeCase& c : kHundredBlockRanges) {
        // One 0xCC guard byte follows the requested blocks. It must survive every case, the
        // refused ones included.
        std::vector<u8> buffer(size_t(c.count) * kBlock + 1, 0xCC);
        EXPECT_EQ(reader.readBlocks(c.first, c.count, buffer.data()), c.expected) << c.first << "+" << c.count;
        if (c.expected == resOK) {
            std::vector<u8> got(buffer.begin(), buffer.end() - 1);
            EXPECT_EQ(got, imageBytes(c.first * kBlock, u64(c.count) * kBlock)) << c.first;
        }
        EXPECT_EQ(buffer.back(), 0xCC) << "wrote past the request";
    }
}

TEST_F(ImageFile, HandleReaderReportsAShortRead)
{
    // The reader believes in more blocks than the image holds.
    Utils::HandleBlockReader reader(openImage(false), kBlock, 200, 0);
    std::vector<u8> buffer(4 * kBlock);
    // Both ranges lie within the reader's 200 blocks, so the shorter file shows up as
    // resIncompleteIO rather than resOutOfBounds. The first read, 98 + 4, runs two blocks past the
    // image's 100, and the second starts at 150, beyond them.
    EXPECT_EQ(reader.readBlocks(98, 4, buffer.data()), resIncompleteIO);
    EXPECT_EQ(reader.readBlocks(150, 1, buffer.data()), resIncompleteIO);
}

TEST_F(ImageFile, HandleWriterWritesInPlaceAndClosesItsHandle)
{
    Platform::FileHandle h = openImage(true);
    ASSERT_NE(h, Platform::kInvalidFileHandle);
    {
        Utils::HandleBlockWriter writer(h, kBlock, 100, 8);
        std::vector<u8> blocks(2 * kBlock, 0xA5);
        EXPECT_EQ(writer.writeBlocks(10, 2, blocks.data()), resOK);
        EXPECT_EQ(writer.writeBlocks(99, 2, blocks.data()), resOutOfBounds);
        EXPECT_EQ(writer.writeBlocks(UINT64_MAX, 2, blocks.data()), resOutOfBounds);
    }
    // F_GETFD fails on a descriptor that is no longer open, so -1 shows that the writer closed h
    // when it went out of scope.
    EXPECT_EQ(fcntl(h, F_GETFD), -1) << "the writer must close the handle it owns";
    std::vector<u8> expected = imageBytes(0, 100 * kBlock);
    // Only blocks 10 and 11 change; the two refused writes leave the image as it was.
    std::fill(expected.begin() + 10 * kBlock, expected.begin() + 12 * kBlock, 0xA5);
    EXPECT_EQ(fileBytes(m_path), expected);
}

TEST(HandleWriter, FlushesBeforeClosing)
{
    // A pipe cannot be flushed: the failed flush shows that destruction asked for one.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    TestSupport::CaptureLog log;
    {
        // The writer's destructor asks for the flush. The warning shows that a failed flush is
        // logged, and the next check shows that the descriptor is closed anyway.
        Utils::HandleBlockWriter writer(fds[1], kBlock, 1, 0);
    }
    EXPECT_TRUE(log.contains(Log::llWarning, "Could not flush"));
    EXPECT_EQ(fcntl(fds[1], F_GETFD), -1);
    close(fds[0]);
}

TEST_F(ImageFile, HandleWriterMapsTheSystemError)
{
    // A handle opened for reading only cannot take a write.
    Utils::HandleBlockWriter writer(openImage(false), kBlock, 100, 0);
    std::vector<u8> block(kBlock);
    // The system's refusal comes back as resAccessDenied, and nothing reaches the file.
    EXPECT_EQ(writer.writeBlocks(0, 1, block.data()), resAccessDenied);
    EXPECT_EQ(fileBytes(m_path), imageBytes(0, 100 * kBlock));
}

TEST_F(ImageFile, StreamReaderReadsARangeOfAFile)
{
    Files::File file(m_path);
    ASSERT_TRUE(file.open(false));
    // After the stream come the block size, the optimal count, and the begin and end bytes. An end
    // of 0 reaches to the stream's end, so the range covers bytes 5120 to 51200, which is 90
    // blocks, and block 88 is image block 98.
    Utils::RandomAccessStreamBlockReader reader(&file, kBlock, 0, 10 * kBlock, 0);
    EXPECT_EQ(reader.blockCount(), 90u);
    std::vector<u8> buffer(2 * kBlock);
    EXPECT_EQ(reader.readBlocks(88, 2, buffer.data()), resOK);
    EXPECT_EQ(buffer, imageBytes(98 * kBlock, 2 * kBlock));
    EXPECT_EQ(reader.readBlocks(89, 2, buffer.data()), resOutOfBounds);
}

// The size is passed to write as a u32, so this helper serves images under 4 GiB; the larger cases
// use SyntheticStream.
std::unique_ptr<Utils::MemoryRandomAccessStream> memoryImage(u64 size)
{
    auto s = std::make_unique<Utils::MemoryRandomAccessStream>();
    std::vector<u8> bytes = imageBytes(0, size);
    s->write(bytes.data(), static_cast<u32>(size));
    return s;
}

// Bytes 512 to 999 fill the first 488 bytes of block 1. The rest must turn from 0xCC to zeros.
TEST(StreamBlockReader, PartialLastBlockIsPaddedWithZeros)
{
    auto stream = memoryImage(1000);
    Utils::RandomAccessStreamBlockReader reader(stream.get(), kBlock, 16, 0, 0);
    EXPECT_EQ(reader.blockCount(), 2u);
    EXPECT_EQ(reader.optimalBlockCount(), 16u);
    std::vector<u8> buffer(kBlock, 0xCC);
    ASSERT_EQ(reader.readBlocks(1, 1, buffer.data()), resOK);
    std::vector<u8> expected = imageBytes(512, 488);
    expected.resize(kBlock, 0);
    EXPECT_EQ(buffer, expected);
}

TEST(StreamBlockReader, RangeStartsAtItsBegin)
{
    auto stream = memoryImage(4096);
    // Block 0 of the range is stream byte 1024, and the 2048 - 1024 bytes make 2 blocks.
    Utils::RandomAccessStreamBlockReader reader(stream.get(), kBlock, 0, 1024, 2048);
    EXPECT_EQ(reader.blockCount(), 2u);
    std::vector<u8> buffer(2 * kBlock);
    ASSERT_EQ(reader.readBlocks(0, 2, buffer.data()), resOK);
    EXPECT_EQ(buffer, imageBytes(1024, 1024));
}

struct StreamRangeCase {
    u64 size, begin, end;
    u32 blockSize;
    u64 expectedBlocks;
};

class StreamBlockCount : public ::testing::TestWithParam<StreamRangeCase> {};

TEST_P(StreamBlockCount, CountsPartialBlocks)
{
    const StreamRangeCase& c = GetParam();
    auto stream = memoryImage(c.size);
    Utils::RandomAccessStreamBlockReader reader(stream.get(), c.blockSize, 0, c.begin, c.end);
    EXPECT_EQ(reader.blockCount(), c.expectedBlocks);
    // One byte more than a block, so that even a block size of 0 gets a buffer.
    std::vector<u8> buffer(c.blockSize + 1u);
    // An empty request at the very end succeeds; one block more is out of bounds.
    EXPECT_EQ(reader.readBlocks(c.expectedBlocks, 0, buffer.data()), resOK);
    EXPECT_EQ(reader.readBlocks(c.expectedBlocks, 1, buffer.data()), resOutOfBounds);
}

// A partial block counts as a whole one. So 1025 bytes make 3 blocks of 512, and a 1-byte range
// makes one block of 4096. An end before the begin, or a block size of 0, gives no blocks.
INSTANTIATE_TEST_SUITE_P(Table, StreamBlockCount,
                         ::testing::Values(StreamRangeCase{1000, 0, 0, 512, 2}, StreamRangeCase{1024, 0, 0, 512, 2},
                                           StreamRangeCase{1025, 0, 0, 512, 3}, StreamRangeCase{0, 0, 0, 512, 0},
                                           StreamRangeCase{4096, 1024, 2048, 512, 2},
                                           StreamRangeCase{4096, 100, 101, 4096, 1},
                                           StreamRangeCase{4096, 2048, 1024, 512, 0},  // ends before it begins
                                           StreamRangeCase{100, 0, 0, 0, 0}));         // no block size

// A stream of any size whose bytes follow imageByte, without holding them.
class SyntheticStream : public Utils::RandomAccessStream {
public:
    explicit SyntheticStream(u64 size) : m_size(size) {}
    u32 readLimit = UINT32_MAX;  // answer short after this many bytes in one read
    // Error code that lastError reports after a read returns fewer bytes than asked; after a full
    // read it reports 0.
    u32 errorToKeep = 0;

    u32 read(void* buffer, u32 length) override
    {
        // The bytes left are clamped to 0 when the position is at or past the end, so the
        // subtraction cannot wrap.
        u32 n = static_cast<u32>(std::min<u64>({length, m_size - std::min(m_size, m_position), readLimit}));
        u8* out = static_cast<u8*>(buffer);
        for (u32 i = 0; i < n; ++i)
            out[i] = imageByte(m_position + i);
        m_position += n;
        m_lastError = n < length ? errorToKeep : 0;
        return n;
    }
    u32 write(const void*, u32) override { return 0; }
    bool isWritable() override { return false; }
    u64 position() override { return m_position; }
    u64 size() override { return m_size; }
    u64 seek(i64 offset, int origin) override
    {
        // Only origin 0 with a non-negative offset moves the position. Any other request leaves it
        // unchanged and returns it.
        if (origin != 0 || offset < 0)
            return m_position;
        m_position = std::min<u64>(u64(offset), m_size);
        return m_position;
    }
    bool setSize(u64) override { return false; }
    u32 lastError() override { return m_lastError; }

private:
    u64 m_size;
    u64 m_position = 0;
    u32 m_lastError = 0;
};

TEST(StreamBlockReader, RangeBeyondFourGiBReadsWholeBlocks)
{
    const u64 size = (u64(1) << 32) + 1000;
    SyntheticStream stream(size);
    Utils::RandomAccessStreamBlockReader reader(&stream, kBlock, 0, 0, 0);
    // The first 2^32 bytes make 8388608 blocks. The 1000 bytes after them make one full block and
    // one of 488, hence the + 2.
    EXPECT_EQ(reader.blockCount(), (u64(1) << 32) / kBlock + 2);
    std::vector<u8> buffer(2 * kBlock, 0xCC);
    ASSERT_EQ(reader.readBlocks(0, 2, buffer.data()), resOK);
    EXPECT_EQ(buffer, imageBytes(0, 2 * kBlock));
    // Across the 4 GiB mark.
    const u64 below = (u64(1) << 32) / kBlock - 1;
    ASSERT_EQ(reader.readBlocks(below, 2, buffer.data()), resOK);
    EXPECT_EQ(buffer, imageBytes(below * kBlock, 2 * kBlock));
    // The last, partial block.
    ASSERT_EQ(reader.readBlocks(reader.blockCount() - 1, 1, buffer.data()), resOK);
    std::vector<u8> expected = imageBytes((u64(1) << 32) + 512, 488);
    expected.resize(kBlock, 0);
    EXPECT_EQ(std::vector<u8>(buffer.begin(), buffer.begin() + kBlock), expected);
}

TEST(StreamBlockReader, RangeNearTheTopOfSixtyFourBitsCannotWrap)
{
    // Every block's byte offset, the end included, stays representable.
    SyntheticStream huge(~u64(0));
    Utils::RandomAccessStreamBlockReader capped(&huge, kBlock, 0, 0, 0);
    // A size of 2^64 - 1 bytes is cut down to whole blocks, 2^55 - 1 of them, dropping the
    // trailing 511 bytes. The last block therefore ends at 2^64 - 512, and its end offset still
    // fits.
    EXPECT_EQ(capped.blockCount(), ~u64(0) / kBlock);
    std::vector<u8> buffer(kBlock);
    EXPECT_EQ(capped.readBlocks(capped.blockCount(), 1, buffer.data()), resOutOfBounds);
    // A start past the block count is refused even though the request asks for nothing.
    EXPECT_EQ(capped.readBlocks(UINT64_MAX, 0, buffer.data()), resOutOfBounds);

    // The highest position a stream can seek to: the last, partial block still reads right.
    SyntheticStream top(u64(INT64_MAX));
    Utils::RandomAccessStreamBlockReader reader(&top, kBlock, 0, 0, 0);
    // INT64_MAX is 2^63 - 1 bytes, which rounds up to 2^54 blocks. The last block starts at 2^63 -
    // 512 and holds 511 bytes plus one zero of padding.
    EXPECT_EQ(reader.blockCount(), u64(1) << 54);
    ASSERT_EQ(reader.readBlocks(reader.blockCount() - 1, 1, buffer.data()), resOK);
    std::vector<u8> expected = imageBytes(u64(INT64_MAX) - 511, 511);
    expected.push_back(0);
    EXPECT_EQ(buffer, expected);
}

TEST(StreamBlockReader, ShortReadMapsTheStreamsError)
{
    struct Case {
        u32 kept;
        Result expected;
    };
    // Every read stops at 100 bytes, short of the 512 asked for. With no stream error kept, the
    // reader answers resInternalError; the two system codes map to resAccessDenied and resIOError.
    for (Case c : {Case{0, resInternalError}, Case{Platform::ERROR_ACCESS_DENIED, resAccessDenied},
                   Case{Platform::ERROR_IO_DEVICE, resIOError}}) {
        SyntheticStream stream(8 * kBlock);
        stream.readLimit = 100;
        stream.errorToKeep = c.kept;
        Utils::RandomAccessStreamBlockReader reader(&stream, kBlock, 0, 0, 0);
        std::vector<u8> buffer(kBlock);
        EXPECT_EQ(reader.readBlocks(1, 1, buffer.data()), c.expected) << c.kept;
    }
}

TEST(StreamBlockReader, FailedSeekMapsTheStreamsError)
{
    Files::File closed("/nonexistent");
    // The file is never opened, so the seek to block 1 of the range fails, and the failure comes
    // back as resInvalidParameter.
    Utils::RandomAccessStreamBlockReader reader(&closed, kBlock, 0, 0, 10 * kBlock);
    std::vector<u8> buffer(kBlock);
    EXPECT_EQ(reader.readBlocks(1, 1, buffer.data()), resInvalidParameter);
}

// A target that records what it is asked to write.
class RecordingWriter : public Utils::BlockWriter {
public:
    RecordingWriter(u32 blockSize, u64 blockCount, u32 optimal)
        : m_blockSize(blockSize), m_blockCount(blockCount), m_optimal(optimal)
    {
    }
    // The buffer pointer is kept so that a test can check the request reaches the target without
    // being copied.
    struct Call {
        u64 first;
        u32 count;
        const void* buffer;
    };
    std::vector<Call> calls;
    // Returned from every writeBlocks call, which lets a test make the target fail.
    Result answer = resOK;

    u64 blockCount() const override { return m_blockCount; }
    u32 blockSize() const override { return m_blockSize; }
    u32 optimalBlockCount() const override { return m_optimal; }
    Result writeBlocks(u64 first, u32 count, const void* buffer) override
    {
        calls.push_back({first, count, buffer});
        return answer;
    }

private:
    u32 m_blockSize;
    u64 m_blockCount;
    u32 m_optimal;
};

struct SubsetCase {
    u32 targetSize;
    u32 windowSize;
    // windowFirst and windowEnd count target blocks, as the table shows: target blocks 2048 to
    // 2848 of 512 bytes make 100 window blocks of 4096.
    u64 windowFirst, windowEnd;
    u64 first;
    u32 count;
    Result expected;
    u64 targetFirst;  // of the forwarded write, when one is expected
    u32 targetCount;
};

class SubsetWriter : public ::testing::TestWithParam<SubsetCase> {};

TEST_P(SubsetWriter, MapsOntoWholeTargetBlocksInsideTheWindow)
{
    const SubsetCase& c = GetParam();
    // With 2^30 target blocks, the target's own bounds stay out of the way of the window's checks.
    RecordingWriter target(c.targetSize, 1u << 30, 0);
    Utils::SubsetBlockWriter window(&target, c.windowSize, c.windowFirst, c.windowEnd);
    std::vector<u8> buffer(size_t(c.count) * c.windowSize);
    EXPECT_EQ(window.writeBlocks(c.first, c.count, buffer.data()), c.expected);
    if (c.expected == resOK) {
        ASSERT_EQ(target.calls.size(), 1u);
        EXPECT_EQ(target.calls[0].first, c.targetFirst);
        EXPECT_EQ(target.calls[0].count, c.targetCount);
        EXPECT_EQ(target.calls[0].buffer, buffer.data());
    } else {
        EXPECT_TRUE(target.calls.empty()) << "a refused request must not reach the target";
    }
}

// Window block 3 of 4096 bytes starts at target block 2048 + 3 × 8 = 2072, and two window blocks
// span 16 target blocks. With 512-byte window blocks over 4096-byte target blocks, window block 8
// is byte 4096, so it maps to target block 2 + 1 = 3. Sixty-four blocks of 1000 bytes make 64000
// bytes, exactly 125 target blocks, while a single block of 1000 does not.
INSTANTIATE_TEST_SUITE_P(
    Table, SubsetWriter,
    ::testing::Values(
        // Larger window blocks: 8 target blocks each.
        SubsetCase{512, 4096, 2048, 2848, 3, 2, resOK, 2072, 16},
        SubsetCase{512, 4096, 2048, 2848, 99, 1, resOK, 2840, 8},
        SubsetCase{512, 4096, 2048, 2848, 99, 2, resOutOfBounds, 0, 0},
        SubsetCase{512, 4096, 2048, 2848, 100, 0, resOK, 2848, 0},
        SubsetCase{512, 4096, 2048, 2848, UINT64_MAX, 2, resOutOfBounds, 0, 0},
        SubsetCase{512, 4096, 2048, 2848, UINT64_MAX / 4096, 1, resOutOfBounds, 0, 0},
        // Same block size.
        SubsetCase{512, 512, 10, 20, 9, 1, resOK, 19, 1},
        SubsetCase{512, 512, 10, 20, 9, 2, resOutOfBounds, 0, 0},
        // Smaller window blocks: whole target blocks only.
        SubsetCase{4096, 512, 2, 4, 8, 8, resOK, 3, 1},
        SubsetCase{4096, 512, 2, 4, 0, 16, resOK, 2, 2},
        SubsetCase{4096, 512, 2, 4, 1, 8, resUnalignedIO, 0, 0},  // starts inside a target block
        SubsetCase{4096, 512, 2, 4, 8, 4, resUnalignedIO, 0, 0},  // ends inside one
        SubsetCase{4096, 512, 2, 4, 16, 1, resOutOfBounds, 0, 0},
        // Block sizes that are no multiple of each other.
        SubsetCase{512, 1000, 0, 1000, 0, 64, resOK, 0, 125},
        SubsetCase{512, 1000, 0, 1000, 0, 1, resUnalignedIO, 0, 0}));

TEST(SubsetWriterSizes, CountsAreComputedInSixtyFourBitsWithoutOverflow)
{
    struct Case {
        u32 targetSize, windowSize, targetOptimal;
        u64 first, end;
        u64 blocks;
        u32 optimal;
    };
    // 800 target blocks of 512 make 100 window blocks, and a target optimum of 128 becomes 16. A
    // 2^30-block window of 4096 gives 2^33 blocks of 512, with an optimum of 32 × 8 = 256. In the
    // fifth case the optimum stays at 0xFFFFFFFF instead of wrapping when multiplied by 8.
    const Case cases[] = {
        {512, 4096, 128, 2048, 2848, 100, 16},
        {4096, 512, 32, 0, 1u << 30, u64(1) << 33, 256},  // 4 TiB window: more blocks than 32 bits hold
        {512, 4096, 0, 10, 10, 0, 0},                     // empty window
        {512, 4096, 0, 20, 10, 0, 0},                     // end before first
        {4096, 512, 0xFFFFFFFF, 0, UINT64_MAX, UINT64_MAX / 512, 0xFFFFFFFF},
        {512, 0, 8, 0, 100, 0, 0},  // no block size
    };
    for (const Case& c : cases) {
        RecordingWriter target(c.targetSize, UINT64_MAX, c.targetOptimal);
        Utils::SubsetBlockWriter window(&target, c.windowSize, c.first, c.end);
        EXPECT_EQ(window.blockCount(), c.blocks) << c.first << ".." << c.end;
        EXPECT_EQ(window.optimalBlockCount(), c.optimal) << c.first << ".." << c.end;
        EXPECT_EQ(window.blockSize(), c.windowSize);
    }
}

TEST(SubsetWriterSizes, LastBlockOfAHugeWindowMapsWithoutOverflow)
{
    RecordingWriter target(4096, UINT64_MAX, 0);
    // The window's bytes would pass 2^64: it is capped where its byte offsets still fit.
    Utils::SubsetBlockWriter window(&target, 4096, 0, UINT64_MAX / 2);
    ASSERT_EQ(window.blockCount(), UINT64_MAX / 4096);
    u8 block[4096] = {};
    ASSERT_EQ(window.writeBlocks(window.blockCount() - 1, 1, block), resOK);
    ASSERT_EQ(target.calls.size(), 1u);
    // The block sizes are equal, so the last window block maps straight to target block UINT64_MAX
    // / 4096 - 1.
    EXPECT_EQ(target.calls[0].first, UINT64_MAX / 4096 - 1);
    EXPECT_EQ(window.writeBlocks(window.blockCount(), 1, block), resOutOfBounds);
}

TEST(SubsetWriterSizes, TargetFailureIsPassedOn)
{
    RecordingWriter target(512, 1000, 0);
    target.answer = resIOError;
    Utils::SubsetBlockWriter window(&target, 512, 0, 1000);
    u8 block[512] = {};
    // The target's resIOError comes back unchanged.
    EXPECT_EQ(window.writeBlocks(0, 1, block), resIOError);
}

TEST_F(ImageFile, SubsetWriterWritesIntoItsWindowOfAnImage)
{
    Utils::HandleBlockWriter disk(openImage(true), kBlock, 100, 0);
    // Four 4096-byte blocks over image blocks 16..47.
    Utils::SubsetBlockWriter window(&disk, 4096, 16, 48);
    ASSERT_EQ(window.blockCount(), 4u);
    std::vector<u8> block(4096, 0x5A);
    // Window block 1 covers target blocks 24 to 31, which is the range the expected image fills.
    EXPECT_EQ(window.writeBlocks(1, 1, block.data()), resOK);
    EXPECT_EQ(window.writeBlocks(4, 1, block.data()), resOutOfBounds);
    std::vector<u8> expected = imageBytes(0, 100 * kBlock);
    std::fill(expected.begin() + 24 * kBlock, expected.begin() + 32 * kBlock, 0x5A);
    EXPECT_EQ(fileBytes(m_path), expected);

    // A window of 512-byte blocks over 4096-byte target blocks refuses partial target blocks.
    Utils::HandleBlockWriter coarse(openImage(true), 4096, 12, 0);
    Utils::SubsetBlockWriter fine(&coarse, kBlock, 1, 3);
    EXPECT_EQ(fine.writeBlocks(3, 2, block.data()), resUnalignedIO);
    EXPECT_EQ(fileBytes(m_path), expected);
}

}  // namespace

}  // namespace BlockIOTestUnit
