// Privileges stand for capabilities of the calling thread; one that is not held makes the
// adjustment fail with ERROR_NOT_ALL_ASSIGNED, never succeed.
#include "platform/Errors.h"
#include "platform/Privileges.h"
#include "platform/Process.h"
#include "platform/linux/VolumeMount.h"
#include "support/CaptureLog.h"
#include "support/DroppedCapability.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/prctl.h>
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

// The capability sets ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb") that a status file
// (/proc/<pid>/status as written to a file) gives, by name.
std::vector<std::pair<std::string, unsigned long long>> capabilitySets(const std::string& file)
{
    std::vector<std::pair<std::string, unsigned long long>> sets;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Cap", 0) == 0 && line.size() > 8 && line[6] == ':')
            sets.emplace_back(line.substr(0, 6), std::stoull(line.substr(7), nullptr, 16));
    return sets;
}

// A program started without the right to look at other processes, by a Process told so or by
// the tool runner that starts the FUSE daemons and the tools of the mount path, holds neither
// CAP_SYS_PTRACE nor CAP_SETPCAP in any of its sets though it runs as root; the starting
// process's threads keep theirs. A Process not told so starts its program with the right.
TEST(PrivilegesTest, AProgramStartedWithoutTheLookRightHasItInNoSet)
{
    if (::geteuid() != 0 || ::prctl(PR_CAPBSET_READ, CAP_SYS_PTRACE, 0, 0, 0) != 1 ||
        ::prctl(PR_CAPBSET_READ, CAP_SETPCAP, 0, 0, 0) != 1 || !TestSupport::threadHoldsCapability(CAP_SYS_PTRACE) ||
        !TestSupport::threadHoldsCapability(CAP_SETPCAP))
        GTEST_SKIP() << "needs root with CAP_SYS_PTRACE and CAP_SETPCAP";
    TestSupport::TempFolder folder;
    // The program writes its own capability sets to the file named by its argument.
    const std::string script = "grep ^Cap /proc/self/status > \"$1\"";
    const auto byProcess = [&script](bool without, const std::string& out) {
        Process process;
        process.setWithoutLookRight(without);
        if (!process.start("/bin/sh", {"-c", script, "sh", out}, std::string(), 0))
            return false;
        process.closeInput();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!process.hasEnded() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!process.hasEnded()) {
            process.terminate(1);
            return false;
        }
        return process.exitCode() == 0;
    };
    const struct {
        const char* what;
        bool without;
        std::function<bool(const std::string&)> start;
    } starts[] = {
        {"a Process told so", true, [&](const std::string& out) { return byProcess(true, out); }},
        {"the mount path's tool runner", true,
         [&](const std::string& out) { return LinuxMount::runTool({"/bin/sh", "-c", script, "sh", out}) == 0; }},
        {"a Process not told so", false, [&](const std::string& out) { return byProcess(false, out); }},
    };
    const unsigned long long look = 1ull << CAP_SYS_PTRACE;
    const unsigned long long setpcap = 1ull << CAP_SETPCAP;
    for (const auto& start : starts) {
        SCOPED_TRACE(start.what);
        const std::string out = folder / (std::string(start.without ? "without-" : "with-") + std::to_string(&start - starts));
        ASSERT_TRUE(start.start(out));
        const auto sets = capabilitySets(out);
        ASSERT_EQ(sets.size(), 5u);
        for (const auto& [name, bits] : sets) {
            if (start.without) {
                EXPECT_EQ(bits & (look | setpcap), 0u) << name;
            } else if (name == "CapEff" || name == "CapBnd") {
                EXPECT_NE(bits & look, 0u) << name;
            }
        }
        EXPECT_EQ(::prctl(PR_CAPBSET_READ, CAP_SYS_PTRACE, 0, 0, 0), 1) << "the starting thread lost the right";
        EXPECT_TRUE(TestSupport::threadHoldsCapability(CAP_SETPCAP));
    }
}

}  // namespace

}  // namespace PrivilegesTestUnit
