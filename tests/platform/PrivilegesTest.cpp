// Privileges stand for capabilities of the calling thread; one that is not held makes the
// adjustment fail with ERROR_NOT_ALL_ASSIGNED, never succeed.
#include "platform/Errors.h"
#include "platform/Privileges.h"
#include "support/CaptureLog.h"
#include "support/DroppedCapability.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <linux/capability.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace PrivilegesTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Platform;

namespace {

TEST(PrivilegesTest, NamesLookUpAndUnknownNamesAreRefused)
{
    const struct {
        const char* name;
        Privilege privilege;
    } known[] = {{"SeBackupPrivilege", Privilege::Backup},
                 {"SeRestorePrivilege", Privilege::Restore},
                 {"SeSecurityPrivilege", Privilege::Security}};
    for (const auto& k : known) {
        Privilege p{};
        EXPECT_EQ(lookupPrivilegeValue(k.name, p), ERROR_SUCCESS) << k.name;
        EXPECT_EQ(p, k.privilege);
        EXPECT_STREQ(privilegeName(p), k.name);
    }
    Privilege p{};
    EXPECT_EQ(lookupPrivilegeValue("SeMadeUpPrivilege", p), ERROR_NO_SUCH_PRIVILEGE);
    EXPECT_EQ(lookupPrivilegeValue("sebackupprivilege", p), ERROR_NO_SUCH_PRIVILEGE);
}

TEST(PrivilegesTest, APrivilegeWhoseCapabilityIsMissingFailsAndIsNamed)
{
    const std::vector<Privilege> all{Privilege::Backup, Privilege::Restore, Privilege::Security};
    const struct {
        int capability;
        const char* privilege;
    } cases[] = {{CAP_DAC_READ_SEARCH, "SeBackupPrivilege"},
                 {CAP_DAC_OVERRIDE, "SeRestorePrivilege"},
                 {CAP_SYS_ADMIN, "SeSecurityPrivilege"}};
    for (const auto& c : cases) {
        TestSupport::DroppedCapability dropped(c.capability);
        ASSERT_TRUE(dropped.gone());
        TestSupport::CaptureLog log;
        EXPECT_EQ(enablePrivileges(all), ERROR_NOT_ALL_ASSIGNED) << c.privilege;
        EXPECT_TRUE(log.contains(Log::llWarning, std::string("Privilege ") + c.privilege + " is not held"));
    }
}

TEST(PrivilegesTest, HeldCapabilitiesEnableEveryPrivilege)
{
    for (int cap : {CAP_DAC_READ_SEARCH, CAP_DAC_OVERRIDE, CAP_SYS_ADMIN})
        if (!TestSupport::threadHoldsCapability(cap))
            GTEST_SKIP() << "needs root (CAP_DAC_READ_SEARCH, CAP_DAC_OVERRIDE, CAP_SYS_ADMIN)";
    EXPECT_EQ(enablePrivileges({Privilege::Backup, Privilege::Restore, Privilege::Security}), ERROR_SUCCESS);
}

// A thread that let go of the right to look at other processes cannot open another user's
// process's memory outside a ProcessLookRight scope, and can inside one; the scope lowers the right again at its end. On a thread of its own, since
// capabilities belong to threads.
TEST(PrivilegesTest, TheRightToLookAtOtherProcessesHoldsOnlyInsideItsScope)
{
    if (!TestSupport::threadHoldsCapability(CAP_SYS_PTRACE) || !TestSupport::threadHoldsCapability(CAP_SETUID))
        GTEST_SKIP() << "needs root (CAP_SYS_PTRACE, CAP_SETUID)";
    // Another user's process.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    const bool running = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    ::close(ready[1]);
    const std::string memory = "/proc/" + std::to_string(other) + "/mem";
    const auto opens = [](const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        ::close(fd);
        return true;
    };
    bool dropped = false, before = true, inside = false, nested = false, after = true, heldAfter = true;
    std::thread([&] {
        dropped = dropProcessLookRight();
        before = opens(memory);
        {
            const ProcessLookRight look;
            inside = opens(memory);
            {
                const ProcessLookRight again;
            }
            nested = opens(memory);
        }
        after = opens(memory);
        heldAfter = TestSupport::threadHoldsCapability(CAP_SYS_PTRACE);
    }).join();
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    ASSERT_TRUE(running);
    EXPECT_TRUE(dropped);
    EXPECT_FALSE(before) << "another process's memory opened without the right";
    EXPECT_TRUE(inside);
    EXPECT_TRUE(nested) << "an inner scope lowered the right of the outer one";
    EXPECT_FALSE(after) << "the right stayed raised after its scope";
    EXPECT_FALSE(heldAfter);
    EXPECT_TRUE(TestSupport::threadHoldsCapability(CAP_SYS_PTRACE)) << "another thread's right changed";
}

}  // namespace

}  // namespace PrivilegesTestUnit
