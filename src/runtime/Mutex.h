// Locks: a recursive mutex with its scoped locker, and a binary semaphore.
#pragma once

#include "runtime/Types.h"

#include <memory>

namespace Threads {

// The lock itself; recursive for its holder.
class CriticalSection;

class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock();
    void unlock();
    // Tries once, then once every millisecond until the time is up.
    bool tryLock(u32 milliseconds);

private:
    std::unique_ptr<CriticalSection> m_section;
};

// Holds a mutex for the scope it lives in.
class MutexLocker {
public:
    explicit MutexLocker(Mutex* mutex) : m_mutex(mutex) { m_mutex->lock(); }
    explicit MutexLocker(Mutex& mutex) : MutexLocker(&mutex) {}
    ~MutexLocker() { m_mutex->unlock(); }
    MutexLocker(const MutexLocker&) = delete;
    MutexLocker& operator=(const MutexLocker&) = delete;

private:
    Mutex* m_mutex;
};

// A semaphore with an initial count of 0 and a maximum count of 1.
class Semaphore {
public:
    Semaphore();
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void wait();
    // Waits at most 50 milliseconds; false when that time ran out.
    bool tryWait();
    // Raises the count by one, unless it is already at its maximum.
    void release();

private:
    struct Record;
    std::unique_ptr<Record> m_record;
};

}  // namespace Threads
