// Owning a named mutex: one owner system-wide per name, recursion for the owning thread, time-
// outs, and a lock whose owning process died passing to the next waiter.
#include "platform/Errors.h"
#include "platform/FileIO.h"
#include "platform/NamedObjects.h"
#include "platform/Paths.h"

#include "support/LockHolder.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace NamedMutexLockTestUnit {  // the unit's own names: test binaries are unity builds

namespace fs = std::filesystem;
using Platform::NamedMutex;

namespace {

class NamedMutexLockTest : public ::testing::Test {
protected:
    std::unique_ptr<NamedMutex> open(const std::string& name)
    {
        bool existed = false;
        auto m = NamedMutex::create(name, existed);
        EXPECT_NE(m, nullptr);
        return m;
    }

    TestSupport::TempRoot m_root{"mutexlock"};
};

TEST_F(NamedMutexLockTest, OneOwnerAtATimeAndRecursionForTheOwner)
{
    auto a = open("m");
    auto b = open("m");
    auto other = open("other");
    ASSERT_TRUE(a && b && other);

    EXPECT_EQ(a->wait(0), NamedMutex::WaitResult::Taken);
    // A second handle, in the same process, does not get it; another name is independent.
    EXPECT_EQ(b->wait(50), NamedMutex::WaitResult::TimedOut);
    EXPECT_EQ(Platform::lastError(), Platform::ERROR_WAIT_TIMEOUT);
    EXPECT_EQ(other->wait(0), NamedMutex::WaitResult::Taken);

    // The owning thread may take it again; it stays owned until every wait is released.
    EXPECT_EQ(a->wait(0), NamedMutex::WaitResult::Taken);
    EXPECT_TRUE(a->release());
    EXPECT_EQ(b->wait(0), NamedMutex::WaitResult::TimedOut);
    EXPECT_TRUE(a->release());
    EXPECT_FALSE(a->release());
    EXPECT_EQ(Platform::lastError(), Platform::ERROR_NOT_OWNER);
    EXPECT_EQ(b->wait(0), NamedMutex::WaitResult::Taken);
    EXPECT_TRUE(b->release());

    // Closing a handle that owns the mutex gives it up.
    EXPECT_EQ(a->wait(0), NamedMutex::WaitResult::Taken);
    a.reset();
    EXPECT_EQ(b->wait(0), NamedMutex::WaitResult::Taken);
    EXPECT_TRUE(b->release());
}

TEST_F(NamedMutexLockTest, ThreadsSharingAHandleWaitForTheOwner)
{
    auto m = open("shared");
    ASSERT_TRUE(m);
    ASSERT_EQ(m->wait(NamedMutex::kInfinite), NamedMutex::WaitResult::Taken);
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        // Not the owner: a release from this thread is refused.
        EXPECT_FALSE(m->release());
        EXPECT_EQ(m->wait(20), NamedMutex::WaitResult::TimedOut);
        EXPECT_EQ(m->wait(NamedMutex::kInfinite), NamedMutex::WaitResult::Taken);
        taken = true;
        EXPECT_TRUE(m->release());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(taken);
    EXPECT_TRUE(m->release());
    waiter.join();
    EXPECT_TRUE(taken);
}

TEST_F(NamedMutexLockTest, AnOwnerThatDiesLeavesTheMutexToTheNextWaiter)
{
    const std::string held = m_root.path() + "/held";
    const std::string go = m_root.path() + "/go";
    // The child takes the lock through its own handle and waits; one run ends it by a signal,
    // the other by exiting without a release.
    for (bool killed : {true, false}) {
        fs::remove(held);
        fs::remove(go);
        pid_t pid = fork();
        if (pid == 0) {
            bool existed = false;
            auto m = NamedMutex::create("dies", existed);
            if (!m || m->wait(NamedMutex::kInfinite) != NamedMutex::WaitResult::Taken)
                _exit(2);
            std::ofstream(held) << "";
            while (!fs::exists(go))
                usleep(1000);
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        for (int i = 0; i < 2000 && !fs::exists(held); ++i)
            usleep(5000);
        ASSERT_TRUE(fs::exists(held));
        auto m = open("dies");
        ASSERT_TRUE(m);
        EXPECT_EQ(m->wait(50), NamedMutex::WaitResult::TimedOut);
        if (killed)
            kill(pid, SIGKILL);
        else
            std::ofstream(go) << "";
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(m->wait(10000), NamedMutex::WaitResult::Taken) << (killed ? "killed" : "exited");
        EXPECT_TRUE(m->release());
    }
}

TEST_F(NamedMutexLockTest, FilesCanBeOpenedByAnotherUser)
{
    // A program of another user locks with a read-only open: the mutex files must be readable
    // by others whatever the creator's umask.
    mode_t old = umask(077);
    auto m = open("users");
    umask(old);
    ASSERT_TRUE(m);
    for (const char* kind : {"mutex", "mutexlock"}) {
        struct stat st;
        ASSERT_EQ(stat(Platform::namedObjectPath(kind, "users").c_str(), &st), 0) << kind;
        EXPECT_EQ(st.st_mode & 0777, 0644u) << kind;
    }
    struct stat guard;
    ASSERT_EQ(stat((Platform::runtimeFolder() + "/named-objects.lock").c_str(), &guard), 0);
    EXPECT_EQ(guard.st_mode & 0777, 0644u);
}

// Runs body in a child process and gives its exit code; a child still running after the limit is
// killed and gives -1, so that a wait that never ends fails the test instead of holding it.
int exitCodeWithin(const std::function<int()>& body, std::chrono::seconds limit)
{
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0)
        return -2;
    if (child == 0)
        _exit(body());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

// Each file of a mutex held by another process that is no holder of the suite (flock, or a
// program halted in the middle of a creation): the creation, the form without a stop of its own
// included, and the wait for ownership end at the thread's stop with ERROR_OPERATION_ABORTED; once
// the file is free they go through.
TEST_F(NamedMutexLockTest, AFileOfTheMutexHeldElsewhereLeavesItsCreationAndWaitsStoppable)
{
    using Clock = std::chrono::steady_clock;
    enum class Ends { creation, waitWithoutLimit, waitWithALimit };
    const struct {
        const char* what;
        std::string file;
        Ends ends;
    } cases[] = {
        {"the creations' guard", Platform::runtimeFolder() + "/named-objects.lock", Ends::creation},
        {"the mutex's file", Platform::namedObjectPath("mutex", "held"), Ends::creation},
        {"the ownership's file, waited for without a limit", Platform::namedObjectPath("mutexlock", "held"),
         Ends::waitWithoutLimit},
        {"the ownership's file, waited for a minute", Platform::namedObjectPath("mutexlock", "held"),
         Ends::waitWithALimit},
    };
    fs::create_directories(Platform::runtimeFolder());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            TestSupport::LockHolder holder(c.file);
            ASSERT_TRUE(holder.holding());
            // 0: ended by the stop as it should; other codes name the first fault.
            const int code = exitCodeWithin(
                [&] {
                    const auto began = Clock::now();
                    const Platform::ThreadStopScope stop(
                        [began] { return Clock::now() - began > std::chrono::milliseconds(300); });
                    bool existed = false;
                    std::unique_ptr<NamedMutex> m = NamedMutex::create("held", existed);
                    if (c.ends == Ends::creation) {
                        if (m)
                            return 1;
                    } else {
                        if (!m)
                            return 2;
                        const NamedMutex::WaitResult result =
                            m->wait(c.ends == Ends::waitWithoutLimit ? NamedMutex::kInfinite : 60000);
                        if (result != NamedMutex::WaitResult::Stopped)
                            return 3;
                    }
                    if (Platform::lastError() != Platform::ERROR_OPERATION_ABORTED)
                        return 4;
                    return Clock::now() - began >= std::chrono::milliseconds(300) ? 0 : 5;
                },
                std::chrono::seconds(20));
            EXPECT_EQ(code, 0);
        }
        // The holder gone, the same goes through.
        const int code = exitCodeWithin(
            [] {
                const Platform::ThreadStopScope stop([] { return false; });
                bool existed = false;
                std::unique_ptr<NamedMutex> m = NamedMutex::create("held", existed);
                if (!m)
                    return 1;
                return m->wait(NamedMutex::kInfinite) == NamedMutex::WaitResult::Taken ? 0 : 2;
            },
            std::chrono::seconds(20));
        EXPECT_EQ(code, 0);
    }
}

}  // namespace

}  // namespace NamedMutexLockTestUnit
