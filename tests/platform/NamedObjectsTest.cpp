/*
 * Tests the named mutex and event objects and where their files are placed. Each test's fixture
 * makes a fresh temporary root, and the runtime folder named objects use sits below it. The tests
 * cover how a name becomes a file path, whether creating a mutex reports that its name already
 * existed, that exactly one creator wins when several processes race, how events reset and when
 * their state is lost, and how creation fails.
 */
#include "platform/Errors.h"
#include "platform/NamedObjects.h"
#include "platform/Paths.h"

#include "support/EnvironmentGuard.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace NamedObjectsTestUnit {  // the unit's own names: test binaries are unity builds

namespace fs = std::filesystem;

namespace {

class NamedObjectsTest : public ::testing::Test {
protected:
    TestSupport::TempRoot m_tempRoot{"named"};
    // This must be declared after m_tempRoot, because members are initialized in declaration order
    // and this one reads its path.
    const std::string m_root = m_tempRoot.path();
};

TEST_F(NamedObjectsTest, NamesBecomeFilesInTheRuntimeFolder)
{
    // Spaces, dots, slashes and backslashes are written as '%' plus their hex code, so "../x/y"
    // stays one file inside run. An empty name still gives the kind followed by a dot.
    const std::pair<const char*, const char*> cases[] = {
        {"KXSIM_My App 10", "mutex.KXSIM_My%20App%2010"},
        {"../x/y", "mutex.%2E%2E%2Fx%2Fy"},
        {"Global\\Name", "mutex.Global%5CName"},
        {"", "mutex."},
    };
    for (const auto& [name, file] : cases)
        EXPECT_EQ(Platform::namedObjectPath("mutex", name), m_root + "/run/" + file) << name;
}

TEST_F(NamedObjectsTest, MutexExistsWhileAHolderHasItOpen)
{
    // It starts as true so the test can see that create itself sets it to false for a new name.
    bool existed = true;
    auto first = Platform::NamedMutex::create("m", existed);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(existed);
    auto second = Platform::NamedMutex::create("m", existed);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(existed);
    EXPECT_EQ(Platform::lastError(), Platform::ERROR_ALREADY_EXISTS);
    // The name stays taken while any holder, not only the first, has it open.
    first.reset();
    // The name is still open through second, so it reads as existing even though first is gone.
    auto third = Platform::NamedMutex::create("m", existed);
    EXPECT_TRUE(existed);
    second.reset();
    third.reset();
    auto fresh = Platform::NamedMutex::create("m", existed);
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(existed);
}

TEST_F(NamedObjectsTest, CreatingFromManyProcessesAtOnceGivesOneCreator)
{
    // Each process creates the mutex and holds it until all have tried; exactly one of them
    // may see the name as new.
    const int processes = 8;
    // Children wait for go so their creations overlap. They keep their handles until done, so that
    // no closed handle can make the name look new to a later child.
    std::string go = m_root + "/go";
    std::string done = m_root + "/done";
    std::vector<pid_t> pids;
    for (int i = 0; i < processes; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            while (!fs::exists(go))
                usleep(1000);
            bool existed = true;
            auto m = Platform::NamedMutex::create("race", existed);
            if (!m)
                _exit(3);
            while (!fs::exists(done))
                usleep(1000);
            // The exit code is 1 only for the child that saw the name as new, so summing the codes
            // counts the creators.
            _exit(existed ? 0 : 1);
        }
        pids.push_back(pid);
    }
    std::ofstream(go) << "";
    // The pause gives every child time to create before done releases them.
    usleep(300000);
    std::ofstream(done) << "";
    int creators = 0;
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        // Code 3 means creation failed; it would otherwise add 3 to the creator count.
        ASSERT_NE(WEXITSTATUS(status), 3);
        creators += WEXITSTATUS(status);
    }
    EXPECT_EQ(creators, 1);
}

TEST_F(NamedObjectsTest, EventIsAutoResetAcrossHolders)
{
    auto waiter = Platform::NamedEvent::create("e");
    auto signaller = Platform::NamedEvent::create("e");
    ASSERT_NE(waiter, nullptr);
    ASSERT_NE(signaller, nullptr);
    EXPECT_FALSE(waiter->wait(0));
    EXPECT_TRUE(signaller->set());
    // A second set on an event that is already signalled adds nothing, so one wait below uses up
    // the whole signal.
    EXPECT_TRUE(signaller->set());
    EXPECT_TRUE(waiter->wait(0));
    EXPECT_FALSE(waiter->wait(0));

    // A wait with a time-out returns when another thread sets the event.
    std::thread later([&] {
        usleep(50000);
        signaller->set();
    });
    // The set arrives after about 50 ms, well inside the 10 s limit.
    EXPECT_TRUE(waiter->wait(10000));
    later.join();

    // Another process signals by name.
    pid_t pid = fork();
    if (pid == 0) {
        auto e = Platform::NamedEvent::create("e");
        _exit(e && e->set() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(waiter->wait(0));
}

TEST_F(NamedObjectsTest, EventStateEndsWithItsLastHolder)
{
    auto e = Platform::NamedEvent::create("gone");
    ASSERT_NE(e, nullptr);
    e->set();
    e.reset();
    auto again = Platform::NamedEvent::create("gone");
    ASSERT_NE(again, nullptr);
    // A reopened name starts unsignalled, because the earlier set was dropped when its only holder
    // closed.
    EXPECT_FALSE(again->wait(0));
}

TEST_F(NamedObjectsTest, CreationFailures)
{
    // Something that is not a FIFO holds the event's name.
    std::ofstream(Platform::namedObjectPath("event", "taken")) << "x";
    EXPECT_EQ(Platform::NamedEvent::create("taken"), nullptr);
    EXPECT_EQ(Platform::lastError(), Platform::ERROR_INVALID_HANDLE);

    // No runtime folder can be made below a file.
    std::string file = m_root + "/file";
    std::ofstream(file) << "x";
    // VELDRIN_ROOT points at a regular file, so no run folder can be created below it.
    TestSupport::EnvironmentGuard unusableRoot("VELDRIN_ROOT", file);
    bool existed = true;
    EXPECT_EQ(Platform::NamedMutex::create("m", existed), nullptr);
    EXPECT_NE(Platform::lastError(), Platform::ERROR_SUCCESS);
    EXPECT_EQ(Platform::NamedEvent::create("e"), nullptr);
}

}  // namespace

}  // namespace NamedObjectsTestUnit
