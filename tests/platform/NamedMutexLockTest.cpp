// Owning a named mutex: one owner system-wide per name, recursion for the owning thread, time-
// outs, and a lock whose owning process died passing to the next waiter.
#include "platform/Errors.h"
#include "platform/NamedObjects.h"
#include "platform/Paths.h"

#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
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

}  // namespace

}  // namespace NamedMutexLockTestUnit
