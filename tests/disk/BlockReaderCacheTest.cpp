#include "disk/layout/BlockReaderCache.h"
#include "disk/layout/BlockReaderCacheView.h"
#include "disk/layout/LayoutAnalyser.h"
#include "disk/ImageBytes.h"
#include "disk/TreeText.h"
#include "runtime/MemoryRandomAccessStream.h"
#include "support/CaptureLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace BlockReaderCacheTestUnit {  // the unit's own names: test binaries are unity builds

using namespace DeviceUtils;
using namespace TestSupport;

namespace {

// Blocks in memory; counts reads, fails reads that touch a chosen block, and can hold reads
// until the test lets them go.
class MemoryBlockReader : public Utils::BlockReader {
public:
    MemoryBlockReader(u32 blockSize, u64 blockCount) : m_blockSize(blockSize), m_bytes(blockSize * blockCount)
    {
        for (size_t i = 0; i < m_bytes.size(); ++i)
            m_bytes[i] = static_cast<u8>(1 + i % 251);
    }
    u64 blockCount() const override { return m_bytes.size() / m_blockSize; }
    u32 blockSize() const override { return m_blockSize; }
    u32 optimalBlockCount() const override { return 0; }
    Result readBlocks(u64 first, u32 count, void* buffer) override
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            ++m_reads;
            m_entered.notify_all();
            m_release.wait(lock, [this] { return !m_hold; });
        }
        if (!Utils::blockRangeFits(first, count, blockCount()))
            return resOutOfBounds;
        if (m_failBlock >= first && m_failBlock < first + count)
            return resIOError;
        std::memcpy(buffer, m_bytes.data() + first * m_blockSize, static_cast<size_t>(count) * m_blockSize);
        return resOK;
    }
    void hold()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = true;
    }
    void letGo()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = false;
        m_release.notify_all();
    }
    void waitForRead()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_entered.wait(lock, [this] { return m_reads > 0; });
    }

    std::vector<u8>& bytes() { return m_bytes; }
    u64 m_failBlock = ~0ull;

private:
    u32 m_blockSize;
    std::vector<u8> m_bytes;
    std::mutex m_mutex;
    std::condition_variable m_entered;
    std::condition_variable m_release;
    bool m_hold = false;
    u64 m_reads = 0;
};

}  // namespace

TEST(BlockReaderCache, GeometryAndBounds)
{
    MemoryBlockReader reader(512, 1000);
    BlockReaderCache cache(&reader);
    EXPECT_EQ(cache.segmentSize(), 32768u);
    EXPECT_EQ(cache.segmentCount(), 16u);
    BlockReaderCacheView view(cache);
    EXPECT_EQ(view.blockCount(), 1000u);
    EXPECT_EQ(view.segmentStart(40000), 32768u);

    const u8* p = view.data(5000, 100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(0, std::memcmp(p, reader.bytes().data() + 5000, 100));
    // Past the device's end but inside the last segment: zeros. Past the last segment: null.
    p = view.data(1010 * 512, 512);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::count(p, p + 512, 0), 512);
    EXPECT_EQ(view.data(1024 * 512, 512), nullptr);
    EXPECT_EQ(view.data(0, 0), nullptr);
    EXPECT_EQ(view.data(~0ull - 100, 200), nullptr);
    EXPECT_EQ(cache.acquireSegment(16, 0), nullptr);
}

TEST(BlockReaderCache, SegmentSizeIsClampedToWholeBlocks)
{
    MemoryBlockReader small(4096, 10);
    BlockReaderCache cache(&small);
    EXPECT_EQ(cache.segmentSize(), 32768u);
    struct Case {
        u32 requested;
        u32 expected;
    };
    for (const Case c : {Case{1000, 16384}, Case{1u << 30, 524288}, Case{20000, 16384}}) {
        auto stream = std::make_unique<Utils::MemoryRandomAccessStream>();
        stream->setSize(1 << 20);
        BlockReaderCache fileCache(std::move(stream), c.requested);
        EXPECT_EQ(fileCache.segmentSize(), c.expected) << c.requested;
        EXPECT_EQ(fileCache.blockSize(), 4096u);
        EXPECT_EQ(fileCache.blockCount(), 256u);
    }
}

TEST(BlockReaderCache, RequestsAcrossSegments)
{
    MemoryBlockReader reader(512, 1000);
    BlockReaderCache cache(&reader);
    BlockReaderCacheView view(cache);
    // A whole segment's worth starting mid-segment is assembled from two segments.
    const u8* p = view.data(20000, 32768);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(0, std::memcmp(p, reader.bytes().data() + 20000, 32768));
    // Served again from the assembly, and a piece inside it too.
    p = view.data(30000, 1000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(0, std::memcmp(p, reader.bytes().data() + 30000, 1000));
    // One block more than a segment is refused.
    EXPECT_EQ(view.data(0, 33280), nullptr);
    // A small piece across a boundary, then single-segment reads on either side.
    p = view.data(65536 - 10, 20);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(0, std::memcmp(p, reader.bytes().data() + 65536 - 10, 20));
    for (u64 offset : {0ull, 70000ull, 32768ull * 15 + 5}) {
        p = view.data(offset, 64);
        ASSERT_NE(p, nullptr) << offset;
        EXPECT_EQ(0, std::memcmp(p, reader.bytes().data() + offset, 64)) << offset;
    }
}

TEST(BlockReaderCache, ReadAheadQueuesTheFollowingSegments)
{
    MemoryBlockReader reader(512, 64 * 40);  // 40 segments
    BlockReaderCache cache(&reader);
    auto* s0 = cache.acquireSegment(0, 16);
    ASSERT_NE(s0, nullptr);
    for (u64 i = 0; i < 16; ++i)
        EXPECT_TRUE(cache.isCached(i)) << i;
    EXPECT_FALSE(cache.isCached(16));
    for (u64 i = 1; i < 16; ++i)
        cache.releaseSegment(cache.acquireSegment(i, 16));
    EXPECT_EQ(cache.usedCount(), 16u);
    auto* s16 = cache.acquireSegment(16, 16);
    EXPECT_EQ(cache.usedCount(), 32u);
    EXPECT_TRUE(cache.isCached(31));
    EXPECT_FALSE(cache.isCached(32));
    // Without read-ahead only the segment itself is read.
    cache.releaseSegment(cache.acquireSegment(35, 0));
    EXPECT_EQ(cache.usedCount(), 33u);
    cache.releaseSegment(s0);
    cache.releaseSegment(s16);
}

TEST(BlockReaderCache, ReadErrorGivesNoDataAndIsLogged)
{
    CaptureLog log;
    MemoryBlockReader reader(512, 1000);
    reader.m_failBlock = 64 * 3 + 5;  // inside segment 3
    BlockReaderCache cache(&reader);
    BlockReaderCacheView view(cache);
    EXPECT_NE(view.data(64 * 512 * 2, 512), nullptr);
    EXPECT_EQ(view.data(64 * 512 * 3 + 100, 512), nullptr);
    // Across the boundary into the failed segment, and out of it.
    EXPECT_EQ(view.data(64 * 512 * 3 - 10, 20), nullptr);
    EXPECT_EQ(view.data(64 * 512 * 4 - 10, 20), nullptr);
    EXPECT_NE(view.data(64 * 512 * 4, 20), nullptr);
    EXPECT_TRUE(log.contains(Log::llError, "Could not read segment 3"));
}

TEST(BlockReaderCache, PartitionTableOnAFailedSegmentIsNotSeenAsBlank)
{
    // The MBR's segment cannot be read: the analyser must not see a blank disk made of zeros.
    CaptureLog log;
    MemoryBlockReader reader(512, 4096);
    std::fill(reader.bytes().begin(), reader.bytes().end(), 0);
    putMBREntry(reader.bytes(), 0, 0, 0x07, 2048, 1024);
    reader.m_failBlock = 0;
    BlockReaderCache cache(&reader);
    BlockReaderCacheView view(cache);
    std::unique_ptr<Disk::Section> root;
    Disk::analyseDevice(view, root);
    EXPECT_TRUE(log.contains(Log::llError, "Could not read segment 0"));
    EXPECT_EQ(view.data(0, 512), nullptr);
}

TEST(BlockReaderCache, WaitersOnTheSameSegmentShareIt)
{
    MemoryBlockReader reader(512, 1000);
    reader.hold();
    BlockReaderCache cache(&reader);
    std::atomic<BlockReaderCache::Segment*> got[2] = {nullptr, nullptr};
    std::thread a([&] { got[0] = cache.acquireSegment(5, 0); });
    reader.waitForRead();
    std::thread b([&] { got[1] = cache.acquireSegment(5, 0); });
    reader.letGo();
    a.join();
    b.join();
    ASSERT_NE(got[0].load(), nullptr);
    EXPECT_EQ(got[0].load(), got[1].load());
    EXPECT_TRUE(got[0].load()->loaded);
    EXPECT_EQ(got[0].load()->references, 2u);
    cache.releaseSegment(got[0]);
    cache.releaseSegment(got[1]);
}

TEST(BlockReaderCache, BackPressureWaitIsBounded)
{
    // With the 8 MiB budget and 32 KiB segments the requester waits once more than 512
    // segments exist; when none of them can be freed the wait gives up instead of hanging.
    CaptureLog log;
    MemoryBlockReader reader(512, 64 * 600);
    BlockReaderCache cache(&reader);
    cache.setTargetSize(0);
    std::vector<BlockReaderCache::Segment*> held;
    for (u64 i = 0; i < 514; ++i)
        held.push_back(cache.acquireSegment(i, 0));
    EXPECT_TRUE(log.contains(Log::llWarning, "Gave up waiting for free segment slots"));
    EXPECT_EQ(cache.usedCount(), 514u);
    for (auto* s : held)
        cache.releaseSegment(s);
    // Once released, trimming brings the cache back within its budget.
    cache.releaseSegment(cache.acquireSegment(599, 0));
    EXPECT_LE(cache.usedCount(), 256u);
}

TEST(BlockReaderCache, SleepingThreadTakesWorkAndStops)
{
    // With nothing queued the read-ahead thread sleeps until it is woken: a request made then
    // must still be read, and destroying the cache then must end the thread. A lost wake-up
    // would hang, so the scenario runs on its own thread under a generous bound.
    auto reader = std::make_shared<MemoryBlockReader>(512, 64 * 8);
    // The thread is asleep once its state is 'S' and the memory reader is not holding it.
    auto cacheThreadSleeps = [] {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name.rfind("BlockReaderCach", 0) != 0)
                continue;
            std::ifstream stat(task.path() / "stat");
            std::string line;
            std::getline(stat, line);
            const size_t close = line.rfind(')');
            return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
        }
        return false;
    };
    auto waitUntilAsleep = [&] {
        for (int i = 0; i < 10000 && !cacheThreadSleeps(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    auto finished = std::make_shared<std::promise<bool>>();
    std::future<bool> done = finished->get_future();
    std::thread([reader, finished, waitUntilAsleep] {
        bool same = true;
        {
            BlockReaderCache cache(reader.get());
            for (u64 index : {3ull, 6ull}) {
                waitUntilAsleep();
                BlockReaderCache::Segment* segment = cache.acquireSegment(index, 0);
                same = same && segment && segment->readResult == resOK &&
                       std::memcmp(segment->buffer.data(), reader->bytes().data() + index * 32768, 32768) == 0;
                cache.releaseSegment(segment);
            }
            waitUntilAsleep();
        }
        finished->set_value(same);
    }).detach();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the read-ahead thread hung";
    EXPECT_TRUE(done.get());
}

TEST(BlockReaderCache, AnalysesThroughTheCache)
{
    MemoryBlockReader reader(4096, 2048);
    std::fill(reader.bytes().begin(), reader.bytes().end(), 0);
    putMBREntry(reader.bytes(), 0, 0, 0x07, 256, 256);
    BlockReaderCache cache(&reader);
    BlockReaderCacheView view(cache);
    std::unique_ptr<Disk::Section> root;
    Disk::analyseDevice(view, root);
    EXPECT_EQ(treeText(*root),
              "Device 0 8388608\n"
              "  MasterBootRecord 0 4096\n"
              "  Unallocated 4096 1044480\n"
              "  PrimaryMBRPartition 1048576 1048576\n"
              "    Unknown 1048576 1048576\n"
              "  Unallocated 2097152 6291456\n");
}

}  // namespace BlockReaderCacheTestUnit
