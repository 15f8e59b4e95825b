#include "platform/linux/WriteBackCache.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

// The write-back cache in front of a device held in memory: whatever mix of small transfers
// (through the cache) and large ones (past it) is made, every read answers what was last written,
// and after a flush the device holds it all; a device that fails keeps the cache whole.
namespace WriteBackCacheTestUnit {  // the unit's own names: test binaries are unity builds

using Platform::WriteBackCache;
constexpr u64 kPage = WriteBackCache::kPageBytes;

// A device of bytes that counts its transfers and can be told to fail its writes.
struct MemoryDevice {
    std::vector<u8> bytes;
    u64 reads = 0, writes = 0;
    bool failWrites = false;

    WriteBackCache cache(u64 mostBytes)
    {
        return WriteBackCache(
            [this](u8* out, u64 length, u64 offset) {
                ++reads;
                if (offset + length > bytes.size()) {
                    errno = EIO;
                    return false;
                }
                std::memcpy(out, bytes.data() + offset, length);
                return true;
            },
            [this](const u8* in, u64 length, u64 offset) {
                ++writes;
                if (failWrites || offset + length > bytes.size()) {
                    errno = EIO;
                    return false;
                }
                std::memcpy(bytes.data() + offset, in, length);
                return true;
            },
            bytes.size(), mostBytes);
    }
};

// Random transfers against a plain copy of what the device must hold: small ones through the
// cache, larger ones (and those in the last, partial page) on the device with the cache told,
// as the NTFS device layer makes them; a bound of a few pages makes the cache write out and
// start over many times.
TEST(WriteBackCache, ReadsAnswerTheLastWriteAndAFlushLeavesItOnTheDevice)
{
    for (const u64 mostPages : {2u, 5u, 64u}) {
        MemoryDevice device;
        device.bytes.assign(16 * kPage + 700, 0);  // a last page that is not whole
        std::vector<u8> model(device.bytes.size());
        std::mt19937_64 random(mostPages);
        for (size_t i = 0; i < model.size(); ++i)
            model[i] = device.bytes[i] = static_cast<u8>(random());
        WriteBackCache cache = device.cache(mostPages * kPage);
        std::vector<u8> buffer;
        for (int step = 0; step < 5000; ++step) {
            const u64 size = device.bytes.size();
            const u64 kind = random() % 4;
            // Small (up to a page, across a page's end at times), large, or page-aligned large.
            u64 length = kind < 2 ? 1 + random() % kPage : 1 + random() % (5 * kPage);
            u64 offset = random() % size;
            if (kind == 3) {
                offset = offset / kPage * kPage;
                length = (length + kPage - 1) / kPage * kPage;
            }
            length = std::min(length, size - offset);
            buffer.resize(length);
            const bool write = random() % 2 == 0;
            if (write)
                for (u8& b : buffer)
                    b = static_cast<u8>(random());
            const bool cached = cache.takes(length, offset);
            if (cached) {
                ASSERT_TRUE(write ? cache.write(buffer.data(), length, offset) : cache.read(buffer.data(), length, offset));
            } else if (write) {
                std::memcpy(device.bytes.data() + offset, buffer.data(), length);
                cache.wrotePast(buffer.data(), length, offset);
            } else {
                std::memcpy(buffer.data(), device.bytes.data() + offset, length);
                cache.readPast(buffer.data(), length, offset);
            }
            if (write)
                std::memcpy(model.data() + offset, buffer.data(), length);
            else
                ASSERT_EQ(0, std::memcmp(buffer.data(), model.data() + offset, length))
                    << "step " << step << ", " << length << " bytes at " << offset << (cached ? " cached" : "");
            ASSERT_LE(cache.bytesHeld(), std::max<u64>(mostPages, 2) * kPage + 2 * kPage);
        }
        ASSERT_TRUE(cache.flush());
        EXPECT_FALSE(cache.dirty());
        EXPECT_EQ(device.bytes, model) << mostPages << " pages at most";
    }
}

// The point of the cache: many small writes to the same pages reach the device once, together;
// a page written whole is not read first, one written in part is. Transfers past the cache's
// reach (more than a page, or into a last page that is not whole) are not its.
TEST(WriteBackCache, SmallWritesReachTheDeviceOnceInOnePiece)
{
    MemoryDevice device;
    device.bytes.assign(8 * kPage + 512, 0);
    WriteBackCache cache = device.cache(1 << 20);
    std::vector<u8> page(kPage, 0xAB);
    ASSERT_TRUE(cache.write(page.data(), kPage, 2 * kPage));
    EXPECT_EQ(device.reads, 0u);
    for (u64 at = 3 * kPage; at < 5 * kPage; at += 16)
        ASSERT_TRUE(cache.write(page.data(), 16, at));
    EXPECT_EQ(device.reads, 2u);  // pages 3 and 4, once each
    EXPECT_EQ(device.writes, 0u);
    EXPECT_TRUE(cache.dirty());
    ASSERT_TRUE(cache.flush());
    EXPECT_EQ(device.writes, 1u);  // pages 2-4 in one piece
    EXPECT_EQ(std::vector<u8>(device.bytes.begin() + 2 * kPage, device.bytes.begin() + 5 * kPage),
              std::vector<u8>(3 * kPage, 0xAB));
    EXPECT_TRUE(cache.flush());
    EXPECT_EQ(device.writes, 1u);

    EXPECT_FALSE(cache.takes(kPage + 1, 0));
    EXPECT_FALSE(cache.takes(0, 0));
    EXPECT_TRUE(cache.takes(kPage, 7 * kPage));
    EXPECT_FALSE(cache.takes(16, 8 * kPage));  // the last page, 512 bytes of it
}

// A device that fails a write: the flush says so with the device's error, keeps every page, and
// writes them all once the device works again; a cache past its bound fails the transfer that
// made it write out.
TEST(WriteBackCache, AFailedWriteKeepsThePagesForTheNextFlush)
{
    MemoryDevice device;
    device.bytes.assign(8 * kPage, 0);
    WriteBackCache cache = device.cache(2 * kPage);
    const std::vector<u8> bytes(100, 0x5A);
    ASSERT_TRUE(cache.write(bytes.data(), bytes.size(), 10));
    ASSERT_TRUE(cache.write(bytes.data(), bytes.size(), 4 * kPage + 10));
    device.failWrites = true;
    errno = 0;
    EXPECT_FALSE(cache.flush());
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(cache.dirty());
    errno = 0;
    EXPECT_FALSE(cache.write(bytes.data(), bytes.size(), 6 * kPage));  // a third page: past the bound
    EXPECT_EQ(errno, EIO);
    device.failWrites = false;
    ASSERT_TRUE(cache.flush());
    EXPECT_FALSE(cache.dirty());
    for (const u64 at : {u64{10}, 4 * kPage + 10, 6 * kPage})
        EXPECT_EQ(std::vector<u8>(device.bytes.begin() + at, device.bytes.begin() + at + 100), bytes) << at;
}

}  // namespace WriteBackCacheTestUnit
