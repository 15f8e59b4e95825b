/*
 * Exercises Threads::Thread through small subclasses whose run() either returns at once or polls
 * stopRequested(), and checks Threads::Mutex and Threads::Semaphore. The test thread drives each
 * object through start(), requestStop(), join(), restart, terminate() and destruction, then reads
 * exit codes, run counts and warnings caught by CaptureLog. State that run() writes on the worker
 * thread and the test reads is held in atomics. Where no join is available, the test polls
 * isRunning() with a bounded wait.
 */
#include "runtime/Mutex.h"
#include "runtime/Thread.h"
#include "support/CaptureLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace ThreadTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

using namespace std::chrono_literals;

// Runs until asked to stop, or returns at once with a given code.
class Worker : public Threads::Thread {
public:
    // With untilStopped false, run() returns code at once; with true, it keeps going until a stop
    // is requested.
    explicit Worker(bool untilStopped, int code = 7) : m_untilStopped(untilStopped), m_code(code) {}
    // Atomic because run() writes it on the worker thread while the test thread reads it.
    std::atomic<int> runs{0};
    std::atomic<bool> started{false};

protected:
    int run() override
    {
        ++runs;
        started = true;
        // Stopping is cooperative: without this check, requestStop(), terminate() and the
        // destructor could never end run().
        while (m_untilStopped && !stopRequested())
            std::this_thread::sleep_for(1ms);
        return m_code;
    }

private:
    bool m_untilStopped;
    int m_code;
};

void waitUntilFinished(Threads::Thread& t)
{
    // At most 5000 polls of 1 ms, about five seconds, so a thread that never finishes fails the
    // checks that follow instead of hanging the test.
    for (int i = 0; i < 5000 && t.isRunning(); ++i)
        std::this_thread::sleep_for(1ms);
}

TEST(Thread, RunsOnceAndIsReapedAfterFinishing)
{
    Worker w(false, 7);
    EXPECT_FALSE(w.isRunning());
    ASSERT_TRUE(w.start());
    waitUntilFinished(w);
    EXPECT_FALSE(w.isRunning());
    // Asked a second time: the answer must stay false once the finished thread has been seen.
    EXPECT_FALSE(w.isRunning());
    EXPECT_EQ(w.exitCode(), 7);
    EXPECT_EQ(w.runs, 1);
}

// Draws one number from the C library's generator.
class Drawer : public Threads::Thread {
public:
    int drawn = 0;

protected:
    int run() override
    {
        drawn = std::rand();
        return 0;
    }
};

TEST(Thread, EachRunSeedsTheRandomGeneratorAfresh)
{
    std::srand(1);
    const int unseeded = std::rand();
    // Re-seeding with 1 means an unseeded draw in the thread would repeat `unseeded`, so a
    // different value shows that start() seeded anew.
    std::srand(1);
    Drawer d;
    ASSERT_TRUE(d.start());
    d.join();
    EXPECT_NE(d.drawn, unseeded);
}

TEST(Thread, StartTwiceIsRefusedUntilFinishedThenRestarts)
{
    Worker w(true);
    ASSERT_TRUE(w.start());
    // A second start() is refused while the first run is still going.
    EXPECT_FALSE(w.start());
    w.requestStop();
    EXPECT_TRUE(w.stopRequested());
    waitUntilFinished(w);
    ASSERT_TRUE(w.start());
    // The restart must clear the earlier stop request, or run() would return at once.
    EXPECT_FALSE(w.stopRequested());
    w.requestStop();
    w.join();
    EXPECT_EQ(w.runs, 2);
}

TEST(Thread, SuspendResumeAreRefusedAndTerminateStopsCooperatively)
{
    TestSupport::CaptureLog log;
    Worker w(true);
    w.setName("worker-thread");
    EXPECT_EQ(w.name(), "worker-thread");
    w.setPriority(7);  // ignored
    w.setPriority(1);
    ASSERT_TRUE(w.start());
    // Suspending and resuming are refused outright.
    EXPECT_FALSE(w.suspend());
    EXPECT_FALSE(w.resume());
    EXPECT_TRUE(w.terminate());
    // run() would return 7, yet after terminate() the exit code is expected to be -1.
    EXPECT_EQ(w.exitCode(), -1);
    EXPECT_FALSE(w.isRunning());
    // A thread that has already stopped cannot be terminated again.
    EXPECT_FALSE(w.terminate());
    EXPECT_TRUE(log.contains(Log::llWarning, "asked to stop in place of termination"));
}

// Runs until asked to stop and touches nothing of its own after starting: by the time the base
// destructor asks it to stop, the derived part of the object is already gone.
std::atomic<bool> g_lingererStarted{false};

class Lingerer : public Threads::Thread {
protected:
    int run() override
    {
        g_lingererStarted = true;
        while (!stopRequested())
            std::this_thread::sleep_for(1ms);
        return 0;
    }
};

TEST(Thread, DestroyingARunningThreadStopsAndJoinsIt)
{
    TestSupport::CaptureLog log;
    auto w = std::make_unique<Lingerer>();
    ASSERT_TRUE(w->start());
    // Wait until run() has begun, so that the destructor meets a running thread.
    while (!g_lingererStarted)
        std::this_thread::sleep_for(1ms);
    w.reset();
    EXPECT_TRUE(log.contains(Log::llWarning, "still running at destruction"));
}

TEST(Mutex, IsRecursiveAndTryLockTimesOutAgainstAnotherHolder)
{
    Threads::Mutex m;
    {
        Threads::MutexLocker outer(m);
        Threads::MutexLocker inner(&m);
        // tryLock succeeds while this thread already holds the mutex twice, which shows it is
        // recursive; the unlock balances it before the lockers release.
        EXPECT_TRUE(m.tryLock(0));
        m.unlock();
    }
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        Threads::MutexLocker lock(m);
        held = true;
        while (!release)
            std::this_thread::sleep_for(1ms);
    });
    // Waiting for `held` makes the failures below come from the other holder, not from a thread
    // that has not locked yet.
    while (!held)
        std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(m.tryLock(0));
    EXPECT_FALSE(m.tryLock(20));
    release = true;
    holder.join();
    EXPECT_TRUE(m.tryLock(0));
    m.unlock();
}

TEST(Semaphore, BinaryCountAndTimedWait)
{
    Threads::Semaphore s;
    const auto t0 = std::chrono::steady_clock::now();
    // The count starts at zero, so this wait fails, but only after at least 45 ms.
    EXPECT_FALSE(s.tryWait());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 45ms);
    s.release();
    s.release();  // the count stays at its maximum of one
    // Two releases are worth a single wait.
    EXPECT_TRUE(s.tryWait());
    EXPECT_FALSE(s.tryWait());
    std::thread producer([&] {
        std::this_thread::sleep_for(5ms);
        s.release();
    });
    // Blocks until the producer releases, about 5 ms later.
    s.wait();
    producer.join();
}

}  // namespace

namespace {

// A worker that names itself as soon as it runs, racing its owner's start().
class SelfNaming : public Threads::Thread {
protected:
    int run() override
    {
        setName("self-named");
        return 0;
    }
};

TEST(Thread, NamingItselfInsideRunIsSafe)
{
    // Fifty runs give the race between start() and setName() inside run() many chances to show.
    for (int i = 0; i < 50; ++i) {
        SelfNaming t;
        ASSERT_TRUE(t.start());
        t.join();
        EXPECT_EQ(t.name(), "self-named");
    }
}

}  // namespace

}  // namespace ThreadTestUnit
