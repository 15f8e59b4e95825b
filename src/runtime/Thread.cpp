#include "runtime/Thread.h"

#include "platform/FileIO.h"
#include "runtime/Log.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Threads {

class ThreadImpl {
public:
    explicit ThreadImpl(Thread* owner) : owner(owner) {}

    static void* entry(void* arg)
    {
        ThreadImpl* self = static_cast<ThreadImpl*>(arg);
        self->threadId.store(static_cast<u32>(syscall(SYS_gettid)));
        self->applyPriority();
        seedRandom(self->threadId.load());
        // Every wait for a lock of another process that the worker makes, however deep below,
        // ends at the worker's stop.
        const Platform::ThreadStopScope stopScope([self] { return self->stop.cancelled(); });
        const int code = self->owner->run();
        self->exitCode = static_cast<u32>(code);
        self->finished.store(true);
        return nullptr;
    }

    // Every worker seeds the C library's generator as it starts (thread id XOR milliseconds
    // since boot), so that what workers draw with rand() differs from run to run. The C
    // library keeps one generator for the whole process, so the latest worker's seed counts.
    static void seedRandom(u32 threadId)
    {
        const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
        std::srand(threadId ^ static_cast<u32>(ticks.count()));
    }

    // Waits for the operating-system thread when one is held and releases it.
    void reap()
    {
        if (!hasHandle)
            return;
        pthread_join(handle, nullptr);
        hasHandle = false;
        threadId.store(0);
    }

    // Called with nameLock held.
    void applyName()
    {
        if (!hasHandle || name.empty())
            return;
        // The kernel keeps 15 characters of a thread's name.
        pthread_setname_np(handle, name.substr(0, 15).c_str());
    }

    void applyPriority()
    {
        static const int kNice[] = {19, 5, 0, -5, -10};
        const u32 tid = threadId.load();
        const int level = priority.load();
        if (level < 0 || tid == 0)
            return;
        // Per-thread nice values stand in for thread priorities; raising one needs root and
        // simply has no effect otherwise.
        setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kNice[level]);
    }

    std::atomic<bool> finished{true};
    CancelToken stop;
    Thread* owner;
    pthread_t handle{};
    bool hasHandle = false;
    std::atomic<u32> threadId{0};
    u32 exitCode = 0;
    std::string name;
    std::atomic<int> priority{-1};
    // Guards handle, hasHandle and name between the owner's start() and a setName() that the
    // worker may call from inside run().
    std::mutex nameLock;
};

Thread::Thread() : m_impl(std::make_unique<ThreadImpl>(this)) {}

Thread::~Thread()
{
    if (!m_impl->finished.load()) {
        LOG_WARNING << "Thread '" << m_impl->name << "' still running at destruction; asking it to stop";
        m_impl->stop.cancel();
    }
    m_impl->reap();
}

bool Thread::start()
{
    if (!m_impl->finished.load())
        return false;
    m_impl->reap();
    m_impl->finished.store(false);
    m_impl->stop.clear();
    m_impl->exitCode = 0;
    std::lock_guard<std::mutex> lock(m_impl->nameLock);
    if (pthread_create(&m_impl->handle, nullptr, &ThreadImpl::entry, m_impl.get()) != 0) {
        m_impl->finished.store(true);
        LOG_ERROR << "Could not create thread '" << m_impl->name << "'";
        return false;
    }
    m_impl->hasHandle = true;
    m_impl->applyName();
    return true;
}

bool Thread::isRunning()
{
    if (!m_impl->finished.load())
        return true;
    m_impl->reap();
    return false;
}

void Thread::join() { m_impl->reap(); }

void Thread::requestStop() { m_impl->stop.cancel(); }

bool Thread::stopRequested() const { return m_impl->stop.cancelled(); }

const CancelToken& Thread::cancelToken() const { return m_impl->stop; }

void Thread::setPriority(u32 level)
{
    if (level > 4)
        return;
    m_impl->priority.store(static_cast<int>(level));
    m_impl->applyPriority();
}

bool Thread::suspend()
{
    if (!isRunning())
        return false;
    LOG_WARNING << "Thread '" << m_impl->name << "' cannot be suspended";
    return false;
}

bool Thread::resume()
{
    if (!isRunning())
        return false;
    LOG_WARNING << "Thread '" << m_impl->name << "' cannot be resumed";
    return false;
}

bool Thread::terminate()
{
    if (!isRunning())
        return false;
    LOG_WARNING << "Thread '" << m_impl->name << "' asked to stop in place of termination";
    m_impl->stop.cancel();
    m_impl->reap();
    m_impl->exitCode = static_cast<u32>(-1);
    return true;
}

void Thread::setName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_impl->nameLock);
    m_impl->name = name;
    m_impl->applyName();
}

const std::string& Thread::name() const { return m_impl->name; }

i32 Thread::exitCode() const { return static_cast<i32>(m_impl->exitCode); }

}  // namespace Threads
