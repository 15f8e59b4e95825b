/*
 * Caches fixed-size segments of a block reader, loading them on a worker thread with
 * priority-ordered queues and read-ahead. acquireSegment finds or creates a segment under
 * m_cacheLock, queues its read and read-ahead neighbours, trims unreferenced segments, and then
 * blocks until segmentLoaded marks the segment loaded. Reference counts decide what may go: a
 * segment whose count reaches zero joins m_free, which trim() evicts oldest first while usage is
 * above the target size. In this code m_settingsLock may be taken while m_cacheLock is held, never
 * the reverse.
 */
#include "disk/layout/BlockReaderCache.h"

#include "runtime/Log.h"
#include "runtime/RandomAccessStreamBlockReader.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace DeviceUtils {

// The system timer on Linux already sleeps with millisecond precision, so the back-pressure
// sleeps need no timer-resolution request.
BlockReaderCache::BlockReaderCache(Utils::BlockReader* reader) : m_reader(reader)
{
    init(kDefaultSegmentSize);
}

BlockReaderCache::BlockReaderCache(std::unique_ptr<Utils::RandomAccessStream> file, u32 segmentSize)
    : m_file(std::move(file))
{
    // The owned reader wraps the stream passed in. m_file and m_ownedReader keep both alive for as
    // long as m_reader points at them.
    m_ownedReader = std::make_unique<Utils::RandomAccessStreamBlockReader>(m_file.get(), 4096, 0, 0, 0);
    m_reader = m_ownedReader.get();
    init(segmentSize);
}

BlockReaderCache::~BlockReaderCache()
{
    // The thread is stopped before any segment is freed, so no read in progress can call
    // segmentLoaded on a segment that has been destroyed.
    m_thread->stop();
    m_thread->clearQueue();
    m_thread.reset();
    m_free.clear();
    m_segments.clear();
}

void BlockReaderCache::init(u32 requestedSegmentSize)
{
    m_blockSize = m_reader->blockSize();
    m_segmentSize = std::clamp(requestedSegmentSize, kMinimumSegmentSize, kMaximumSegmentSize);
    // The segment size is rounded down to whole blocks. For example, 100000 bytes with 4096-byte
    // blocks becomes 98304 (24 blocks), provided the clamp leaves it at 100000.
    if (m_blockSize > 0 && m_blockSize <= m_segmentSize)
        m_segmentSize -= m_segmentSize % m_blockSize;
    m_readAheadDefault = 16;
    m_target = kInitialTarget;
    m_blockCount = m_reader->blockCount();
    if (m_blockSize == 0 || m_blockSize > m_segmentSize) {
        // A segment must hold whole blocks; such a reader offers nothing through the cache.
        LOG_ERROR << "Block size " << m_blockSize << " does not fit segments of " << m_segmentSize
                  << " bytes; the cache serves no data";
        m_blockCount = 0;
    }
    u64 bytes;
    // If the total byte count overflows, it is capped just below the u64 maximum so that the
    // ceiling division stays in range.
    if (__builtin_mul_overflow(m_blockCount, static_cast<u64>(m_blockSize), &bytes))
        bytes = ~0ull - m_segmentSize;
    // This is ceiling division: 1000 blocks of 512 bytes is 512000 bytes, which needs 8 segments
    // of 65536 bytes, the last one only partly filled.
    m_segmentCount = bytes / m_segmentSize + (bytes % m_segmentSize ? 1 : 0);
    m_thread = std::make_unique<BlockReaderCacheThread>(*this, *m_reader);
    if (!m_thread->start()) {
        LOG_ERROR << "Could not start the read-ahead thread; the cache serves no data";
        // A segment count of zero makes acquireSegment return null for every index.
        m_segmentCount = 0;
    }
}

void BlockReaderCache::setTargetSize(u32)
{
    // The argument is not used. The target always becomes kReducedTarget, and a trim runs only
    // when that lowers the previous target.
    u32 previous;
    {
        Threads::MutexLocker lock(m_settingsLock);
        previous = m_target;
        m_target = kReducedTarget;
    }
    if (kReducedTarget < previous) {
        Threads::MutexLocker lock(m_cacheLock);
        trim();
    }
}

u32 BlockReaderCache::readAheadDefault()
{
    Threads::MutexLocker lock(m_settingsLock);
    return m_readAheadDefault;
}

void BlockReaderCache::setReadAheadDefault(u32 segments)
{
    Threads::MutexLocker lock(m_settingsLock);
    m_readAheadDefault = std::min(segments, kMaximumReadAhead);
}

bool BlockReaderCache::isCached(u64 index)
{
    Threads::MutexLocker lock(m_cacheLock);
    return m_segments.count(index) != 0;
}

size_t BlockReaderCache::usedCount()
{
    Threads::MutexLocker lock(m_cacheLock);
    return m_segments.size();
}

BlockReaderCache::Segment* BlockReaderCache::acquireSegment(u64 index, u32 readAhead)
{
    // Indexes past the end, and every index when the count is zero, give null without taking a
    // lock.
    if (index >= m_segmentCount)
        return nullptr;
    m_cacheLock.lock();
    u64 target;
    {
        Threads::MutexLocker lock(m_settingsLock);
        target = m_target;
    }
    // Waiting starts only when usage is more than twice the target. It then sleeps 1 ms per round
    // with the lock released, so releases can run, and stops once usage is at or below the target
    // or after kMaximumWaitRounds rounds.
    if (m_segments.size() * m_segmentSize > 2 * target) {
        LOG_DEBUG << "Started waiting for free segment slots: " << m_segments.size() << " used, "
                  << target / m_segmentSize << " target";
        u32 rounds = 0;
        while (m_segments.size() * m_segmentSize > target && rounds < kMaximumWaitRounds) {
            m_cacheLock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            m_cacheLock.lock();
            trim();
            ++rounds;
        }
        if (m_segments.size() * m_segmentSize > target)
            LOG_WARNING << "Gave up waiting for free segment slots after " << rounds << " cycles: "
                        << m_segments.size() << " used, " << target / m_segmentSize << " target";
        else
            LOG_DEBUG << "Completed waiting for free segment slots after " << rounds << " cycles: "
                      << m_segments.size() << " used, " << target / m_segmentSize << " target";
    }
    Segment* segment;
    auto found = m_segments.find(index);
    if (found == m_segments.end()) {
        auto created = std::make_unique<Segment>(index, m_segmentSize);
        segment = created.get();
        // One reference belongs to the caller; queueRead adds a second for the pending read, which
        // segmentLoaded later drops.
        segment->references = 1;
        m_segments.emplace(index, std::move(created));
        queueRead(segment, std::min(readAheadDefault(), readAhead));
        trim();
    } else {
        segment = found->second.get();
        // A cached segment whose count was zero sits in m_free and must leave it so trim() cannot
        // evict it while it is in use.
        if (segment->references++ == 0)
            removeFree(segment);
        m_thread->promote(segment);
    }
    m_cacheLock.unlock();

    // Every waiter passes the signal on, so that all threads waiting for this segment wake.
    if (!segment->loaded) {
        while (!segment->loaded)
            segment->semaphore.wait();
        segment->semaphore.release();
    }
    return segment;
}

void BlockReaderCache::releaseSegment(Segment* segment)
{
    if (!segment)
        return;
    Threads::MutexLocker lock(m_cacheLock);
    auto found = m_segments.find(segment->index);
    // A null, unknown, replaced or already unreferenced pointer changes nothing, so extra releases
    // cannot drive the count below zero.
    if (found == m_segments.end() || found->second.get() != segment || segment->references == 0)
        return;
    if (--segment->references == 0)
        pushFree(segment);
}

void BlockReaderCache::queueRead(Segment* segment, u32 readAhead)
{
    ++segment->references;
    m_thread->enqueue(segment, 1);
    if (readAhead > 0) {
        // readAhead counts the requested segment itself: readAhead 4 at index 10 queues 11, 12 and
        // 13, and readAhead 1 queues none.
        const u64 end = std::min(segment->index + readAhead, m_segmentCount);
        for (u64 i = segment->index + 1; i < end; ++i) {
            if (m_segments.count(i))
                continue;
            auto ahead = std::make_unique<Segment>(i, m_segmentSize);
            // A read-ahead segment's only reference is its pending read. When loaded it drops to
            // zero and goes to m_free, and until then prune may drop it.
            ahead->references = 1;
            Segment* raw = ahead.get();
            m_segments.emplace(i, std::move(ahead));
            m_thread->enqueue(raw, 2);
        }
    }
    // Segments dropped by prune are no longer in any queue and have no other holder, so erasing
    // them here destroys them.
    for (Segment* dropped : m_thread->prune(segment->index, 2 * readAheadDefault()))
        m_segments.erase(dropped->index);
}

void BlockReaderCache::trim()
{
    u64 target;
    {
        Threads::MutexLocker lock(m_settingsLock);
        target = m_target;
    }
    // Only segments in m_free can be evicted, so usage can stay above the target while referenced
    // segments exceed it.
    while (m_segments.size() * m_segmentSize > target && !m_free.empty()) {
        Segment* oldest = m_free.front();
        m_free.pop_front();
        m_segments.erase(oldest->index);
    }
}

void BlockReaderCache::pushFree(Segment* segment)
{
    m_free.push_back(segment);
    // The stored iterator lets removeFree erase the entry directly when the segment is reused.
    segment->freePlace = std::prev(m_free.end());
    segment->inFreeList = true;
}

void BlockReaderCache::removeFree(Segment* segment)
{
    if (!segment->inFreeList)
        return;
    m_free.erase(segment->freePlace);
    segment->inFreeList = false;
}

void BlockReaderCache::segmentLoaded(Segment* segment, Result result)
{
    Threads::MutexLocker lock(m_cacheLock);
    segment->readResult = result;
    if (--segment->references == 0)
        pushFree(segment);
    // readResult is set before loaded, both under the lock, so a woken waiter sees the result of
    // the read.
    segment->loaded = true;
    segment->semaphore.release();
}

BlockReaderCacheThread::BlockReaderCacheThread(BlockReaderCache& cache, Utils::BlockReader& reader)
    : m_cache(cache), m_reader(reader)
{
    // Named before it starts: start() applies the name to the new thread.
    setName("BlockReaderCacheThread");
}

BlockReaderCacheThread::~BlockReaderCacheThread() { stop(); }

void BlockReaderCacheThread::stop()
{
    requestStop();
    m_wake.release();
    join();
}

void BlockReaderCacheThread::enqueue(BlockReaderCache::Segment* segment, u32 priority)
{
    Threads::MutexLocker lock(m_queueLock);
    const bool wasEmpty = m_queue.empty();
    segment->priority = priority;
    m_queue[priority][segment->index] = segment;
    // The thread drains the queue until it is empty before waiting again, so a release is needed
    // only when the queue goes from empty to non-empty.
    if (wasEmpty)
        m_wake.release();
}

void BlockReaderCacheThread::promote(BlockReaderCache::Segment* segment)
{
    Threads::MutexLocker lock(m_queueLock);
    // Priority 0 marks a segment that is not queued, being read or finished; 1 is already the top
    // level.
    if (segment->priority == 0 || segment->priority == 1)
        return;
    auto level = m_queue.find(segment->priority);
    if (level != m_queue.end()) {
        level->second.erase(segment->index);
        if (level->second.empty())
            m_queue.erase(level);
    }
    segment->priority = 1;
    m_queue[1][segment->index] = segment;
}

std::vector<BlockReaderCache::Segment*> BlockReaderCacheThread::prune(u64 position, u32 limit)
{
    Threads::MutexLocker lock(m_queueLock);
    std::vector<BlockReaderCache::Segment*> dropped;
    size_t candidates = 0;
    for (const auto& [priority, segments] : m_queue)
        for (const auto& [index, segment] : segments)
            if (segment->references == 1)
                ++candidates;
    // Only segments held by nothing but their pending read count as candidates. Requested segments
    // hold a second reference and are never dropped.
    while (candidates > limit) {
        // The highest priority number first, and within it the index farthest from position.
        BlockReaderCache::Segment* victim = nullptr;
        for (auto level = m_queue.rbegin(); level != m_queue.rend() && !victim; ++level) {
            u64 farthest = 0;
            for (const auto& [index, segment] : level->second) {
                if (segment->references != 1)
                    continue;
                const u64 distance = index > position ? index - position : position - index;
                if (!victim || distance > farthest) {
                    victim = segment;
                    farthest = distance;
                }
            }
        }
        if (!victim)
            break;
        auto level = m_queue.find(victim->priority);
        level->second.erase(victim->index);
        if (level->second.empty())
            m_queue.erase(level);
        victim->priority = 0;
        dropped.push_back(victim);
        --candidates;
    }
    return dropped;
}

void BlockReaderCacheThread::clearQueue()
{
    Threads::MutexLocker lock(m_queueLock);
    for (auto& [priority, segments] : m_queue)
        for (auto& [index, segment] : segments)
            segment->priority = 0;
    m_queue.clear();
}

int BlockReaderCacheThread::run()
{
    // The thread sleeps until enqueue finds the queue empty and wakes it, or stop() does; both
    // release the semaphore, which keeps that count until the thread waits, so no wake is lost
    // between the empty-queue check and the wait.
    while (!stopRequested()) {
        m_wake.wait();
        while (!stopRequested()) {
            BlockReaderCache::Segment* segment = nullptr;
            {
                Threads::MutexLocker lock(m_queueLock);
                if (m_queue.empty())
                    break;
                // The lowest priority number is served first: 1 for requested segments before 2
                // for read-ahead.
                auto level = m_queue.begin();
                auto first = level->second.begin();
                segment = first->second;
                level->second.erase(first);
                if (level->second.empty())
                    m_queue.erase(level);
                segment->priority = 0;
            }
            const Result result = readSegment(*segment);
            m_cache.segmentLoaded(segment, result);
        }
    }
    return 0;
}

Result BlockReaderCacheThread::readSegment(BlockReaderCache::Segment& segment)
{
    const u64 bs = m_cache.blockSize();
    // For example, with 65536-byte segments and 512-byte blocks, segment 3 covers 128 blocks
    // starting at block 384.
    const u64 first = segment.index * segment.size / bs;
    const u32 count = static_cast<u32>(segment.size / bs);
    const u64 blockCount = m_cache.blockCount();
    Result result = resOK;
    if (Utils::blockRangeFits(first, count, blockCount)) {
        result = m_reader.readBlocks(first, count, segment.buffer.data());
    } else {
        std::fill(segment.buffer.begin(), segment.buffer.end(), 0);
        // A segment that runs past the end reads only the blocks that exist, and the rest stays
        // zero. With 400 blocks, segment 3 reads 16 blocks.
        if (first < blockCount)
            result = m_reader.readBlocks(first, static_cast<u32>(blockCount - first), segment.buffer.data());
    }
    if (result != resOK) {
        // On failure the whole buffer is zeroed, so callers never see partly read data; readResult
        // carries the error.
        std::fill(segment.buffer.begin(), segment.buffer.end(), 0);
        LOG_ERROR << "Could not read segment " << segment.index << " (blocks from " << first << "): " << result;
    }
    return result;
}

}  // namespace DeviceUtils
