/*
 * Backs Mutex with a recursive standard mutex, and Semaphore with a count capped at 1 that is
 * guarded by a plain mutex and a condition variable.
 */
#include "runtime/Mutex.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Threads {

class CriticalSection {
public:
    std::recursive_mutex mutex;
};

Mutex::Mutex() : m_section(std::make_unique<CriticalSection>()) {}

Mutex::~Mutex() = default;

void Mutex::lock() { m_section->mutex.lock(); }

void Mutex::unlock() { m_section->mutex.unlock(); }

bool Mutex::tryLock(u32 milliseconds)
{
    // tryLock(0) still tries twice: once here and once after the first one-millisecond sleep,
    // before the deadline check.
    if (m_section->mutex.try_lock())
        return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (m_section->mutex.try_lock())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

struct Semaphore::Record {
    std::mutex mutex;
    std::condition_variable signal;
    u32 count = 0;
};

Semaphore::Semaphore() : m_record(std::make_unique<Record>()) {}

Semaphore::~Semaphore() = default;

void Semaphore::wait()
{
    std::unique_lock<std::mutex> lock(m_record->mutex);
    // The predicate makes a spurious wake-up wait again instead of taking a count that is not
    // there.
    m_record->signal.wait(lock, [this] { return m_record->count > 0; });
    --m_record->count;
}

bool Semaphore::tryWait()
{
    std::unique_lock<std::mutex> lock(m_record->mutex);
    if (!m_record->signal.wait_for(lock, std::chrono::milliseconds(50), [this] { return m_record->count > 0; }))
        return false;
    --m_record->count;
    return true;
}

void Semaphore::release()
{
    {
        std::lock_guard<std::mutex> lock(m_record->mutex);
        // A release while the count is already 1 is lost, so two releases before any wait let only
        // one wait through.
        if (m_record->count >= 1)
            return;
        ++m_record->count;
    }
    m_record->signal.notify_one();
}

}  // namespace Threads
