// A read-ahead cache of fixed-size segments over a device's block reader. A background thread
// (BlockReaderCacheThread) reads whole segments ahead of the reader; BlockReaderCacheView
// presents the cache as a byte view for the section tree.
//
// A segment whose device read failed keeps the error: it is logged once when the read fails,
// and views answer "no data" for that segment instead of showing zeros.
#pragma once

#include "runtime/BlockReader.h"
#include "runtime/Mutex.h"
#include "runtime/Result.h"
#include "runtime/Stream.h"
#include "runtime/Thread.h"
#include "runtime/Types.h"

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

namespace DeviceUtils {

class BlockReaderCacheThread;

class BlockReaderCache {
public:
    // One cached segment: device bytes [index x size, (index + 1) x size).
    struct Segment {
        Segment(u64 index, u32 size) : index(index), size(size), buffer(size) {}

        u64 index;
        u32 size;
        std::vector<u8> buffer;
        // 0 not queued, 1 demand, 2 read-ahead; guarded by the thread's queue lock.
        u32 priority = 0;
        Threads::Semaphore semaphore;
        // Guarded by the cache lock, as are the free-list fields.
        u32 references = 0;
        std::atomic<bool> loaded{false};
        // The outcome of the device read; anything but resOK means the buffer holds no data.
        Result readResult = resOK;
        bool inFreeList = false;
        std::list<Segment*>::iterator freePlace;
    };

    static constexpr u32 kDefaultSegmentSize = 32768;
    static constexpr u32 kMinimumSegmentSize = 16384;
    static constexpr u32 kMaximumSegmentSize = 524288;
    static constexpr u32 kMaximumReadAhead = 8192;
    static constexpr u32 kInitialTarget = 33554432;
    static constexpr u32 kReducedTarget = 8388608;
    // The back-pressure wait gives up after this many 1 ms rounds and lets the cache grow.
    static constexpr u32 kMaximumWaitRounds = 2000;

    // Over a device reader, which is not owned and must outlive the cache; 32 KiB segments.
    explicit BlockReaderCache(Utils::BlockReader* reader);
    // Over a stream (an image file) read in 4096-byte blocks; owns the stream.
    BlockReaderCache(std::unique_ptr<Utils::RandomAccessStream> file, u32 segmentSize);
    // Stops and joins the thread, then frees every segment.
    ~BlockReaderCache();
    BlockReaderCache(const BlockReaderCache&) = delete;
    BlockReaderCache& operator=(const BlockReaderCache&) = delete;

    // The budget becomes 8 MiB (whatever the argument); trims at once when it shrank.
    void setTargetSize(u32 bytes);
    // The loaded segment with one more reference; null when the index is not below
    // segmentCount. readAhead: how many segments after it (including it) may be queued.
    Segment* acquireSegment(u64 index, u32 readAhead);
    void releaseSegment(Segment* segment);
    u32 readAheadDefault();
    // Capped at kMaximumReadAhead.
    void setReadAheadDefault(u32 segments);

    u32 segmentSize() const { return m_segmentSize; }
    u32 blockSize() const { return m_blockSize; }
    u64 blockCount() const { return m_blockCount; }
    u64 segmentCount() const { return m_segmentCount; }
    // Whether the segment exists in the cache now (loaded or queued).
    bool isCached(u64 index);
    // Segments in the cache now.
    size_t usedCount();

private:
    friend class BlockReaderCacheThread;

    void init(u32 requestedSegmentSize);
    // All below run under the cache lock.
    void queueRead(Segment* segment, u32 readAhead);
    void trim();
    void pushFree(Segment* segment);
    void removeFree(Segment* segment);
    // Called by the thread once a segment's read has ended.
    void segmentLoaded(Segment* segment, Result result);

    std::unique_ptr<Utils::RandomAccessStream> m_file;
    std::unique_ptr<Utils::BlockReader> m_ownedReader;
    Utils::BlockReader* m_reader;
    std::unique_ptr<BlockReaderCacheThread> m_thread;
    u32 m_segmentSize = 0;
    u32 m_blockSize = 0;
    u64 m_segmentCount = 0;
    u64 m_blockCount = 0;
    Threads::Mutex m_settingsLock;
    u32 m_readAheadDefault = 16;
    u32 m_target = kInitialTarget;
    Threads::Mutex m_cacheLock;
    std::unordered_map<u64, std::unique_ptr<Segment>> m_segments;
    std::list<Segment*> m_free;
};

// The read-ahead thread: reads queued segments, demand before read-ahead, lowest index first.
// With nothing queued it sleeps without polling until it is given work or told to stop.
class BlockReaderCacheThread : public Threads::Thread {
public:
    BlockReaderCacheThread(BlockReaderCache& cache, Utils::BlockReader& reader);
    ~BlockReaderCacheThread() override;

    // Under the queue lock; wakes the thread when the queue was empty.
    void enqueue(BlockReaderCache::Segment* segment, u32 priority);
    // Moves a queued read-ahead segment to demand priority.
    void promote(BlockReaderCache::Segment* segment);
    // Among queued segments that only the queue references, drops those farthest from the
    // position (read-ahead first) until at most limit remain; answers the dropped ones, which
    // the caller deletes. The caller holds the cache lock.
    std::vector<BlockReaderCache::Segment*> prune(u64 position, u32 limit);
    // Requests a stop, wakes the thread and joins it.
    void stop();
    // Empties the queue (the thread must have stopped).
    void clearQueue();

protected:
    int run() override;

private:
    Result readSegment(BlockReaderCache::Segment& segment);

    BlockReaderCache& m_cache;
    Utils::BlockReader& m_reader;
    Threads::Mutex m_queueLock;
    std::map<u32, std::map<u64, BlockReaderCache::Segment*>> m_queue;
    Threads::Semaphore m_wake;
};

}  // namespace DeviceUtils
