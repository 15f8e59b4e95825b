// The snapshot helper program driven through its pipes: the protocol on a machine without
// volumes (no root needed), its start-up failure, and whole transcripts with real snapshots of
// an NTFS and a FAT volume of an emulated drive (root and loop devices).
#include "snapshot/Ombrix.h"

#include "OmbrixRun.h"
#include "SnapshotMachine.h"
#include "support/LockHolder.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <regex>
#include <sys/mount.h>
#include <unistd.h>

namespace OmbrixTestUnit {  // the unit's own names: test binaries are unity builds

using TestSupport::OmbrixRun;
using TestSupport::SnapshotMachine;

namespace {

TEST(OmbrixTokenise, CutsAtEverySingleBlank)
{
    struct Case {
        const char* line;
        std::vector<std::string> tokens;
    } cases[] = {
        {"", {}},
        {"list", {"list"}},
        {"add C:", {"add", "C:"}},
        {"add  C:", {"add", "", "C:"}},  // two blanks: an empty token between them
        {" list", {"", "list"}},         // a leading blank: an empty command word
        {"add C: ", {"add", "C:"}},      // a trailing blank adds no token
        {"del 1 2", {"del", "1", "2"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Ombrix::tokenise(c.line), c.tokens) << "'" << c.line << "'";
}

// A machine file without drives in the test's own root.
class OmbrixWithoutVolumes : public ::testing::Test {
protected:
    TestSupport::TempRoot m_root;
    TestSupport::MachineFixture m_machine{""};
};

TEST_F(OmbrixWithoutVolumes, AnswersEveryCommandThatNeedsNoSnapshot)
{
    OmbrixRun ombrix;
    ASSERT_TRUE(ombrix.started());
    struct Exchange {
        const char* command;
        const char* reply;
    } exchanges[] = {
        {"list", "LIST END"},
        {"LIST", "LIST END"},
        {"add", "ERR ADD: resInvalidParameter Invalid Parameter Count"},
        {"add a b", "ERR ADD: resInvalidParameter Invalid Parameter Count"},
        {"ADD  /mnt", "ERR ADD: resInvalidParameter Invalid Parameter Count"},
        {" list", "ERR: resInvalidParameter Unknown command"},
        {"snapshot /mnt", "ERR: resInvalidParameter Unknown command"},
        {"del", "ERR DEL: resInvalidParameter Invalid Parameter Count"},
        {"del 1 2", "ERR DEL: resInvalidParameter Invalid Parameter Count"},
        {"del 0", "ERR DEL: resInvalidParameter Invalid Parameter Value"},
        {"del abc", "ERR DEL: resInvalidParameter Invalid Parameter Value"},
        {"del 9", "ERR DEL: resNotFound Snapshot not found"},
        {"DEL 9\r", "ERR DEL: resNotFound Snapshot not found"},
        // The host's own root volume is never a snapshot source.
        {"add /", "ERR ADD CREATE: resUnhandledOSError"},
        {"add /dev/veldrin/sda1", "ERR ADD CREATE: resUnhandledOSError"},
    };
    for (const Exchange& e : exchanges)
        EXPECT_EQ(ombrix.ask(e.command), e.reply) << e.command;
    EXPECT_EQ(ombrix.ask("quit"), "DONE");
    EXPECT_EQ(ombrix.wait(), 0);
    EXPECT_NE(ombrix.errors().find("[/] ResolveVolume: "), std::string::npos) << ombrix.errors();
    EXPECT_NE(ombrix.errors().find("[/dev/veldrin/sda1] ResolveVolume: "), std::string::npos) << ombrix.errors();
}

TEST_F(OmbrixWithoutVolumes, EveryWayOfEndingAnswersDoneOnceAndExitsWithZero)
{
    const char* inputs[] = {"quit\n", "quit now\n", "EXIT\n", "exit\r\n", "\n", "\r\n", "Quit\r\nlist\n"};
    for (const char* input : inputs) {
        OmbrixRun ombrix;
        ASSERT_TRUE(ombrix.started());
        ombrix.send(input);
        std::string output;
        EXPECT_EQ(ombrix.wait(&output), 0) << input;
        EXPECT_EQ(output, "DONE\n") << input;
    }
}

TEST_F(OmbrixWithoutVolumes, EndOfInputEndsWithoutReply)
{
    OmbrixRun ombrix;
    ASSERT_TRUE(ombrix.started());
    ombrix.send("list");  // a last line without a line end is still answered
    ombrix.closeInput();
    std::string output;
    EXPECT_EQ(ombrix.wait(&output), 0);
    EXPECT_EQ(output, "LIST END\n");
}

// The store's place taken by a file, or its lock's by a FIFO: the start fails, and the error
// stream says why (a lock file refused is named, with what stands there).
TEST_F(OmbrixWithoutVolumes, UnusableSnapshotStoreFailsStartUp)
{
    const std::string store = m_root.path() + "/state/snapshots";
    const struct {
        const char* what;
        std::function<bool()> plant;
        std::string said;
    } cases[] = {
        {"the store is a file", [&] { return TestSupport::writeText(store, "not a folder"); }, "SnapshotStore: "},
        {"its lock is a FIFO",
         [&] { return std::filesystem::create_directories(store) && ::mkfifo((store + "/.lock").c_str(), 0600) == 0; },
         "SnapshotStore: The snapshot store's lock file " + store + "/.lock is a FIFO, not a regular file: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(store);
        std::filesystem::create_directories(m_root.path() + "/state");
        ASSERT_TRUE(c.plant());
        OmbrixRun ombrix;
        ASSERT_TRUE(ombrix.started());
        std::string output;
        EXPECT_EQ(ombrix.wait(&output), 1);
        EXPECT_TRUE(std::regex_match(output, std::regex("ERR INIT: res[A-Za-z]+\n"))) << output;
        EXPECT_NE(output, "ERR INIT: resOK\n");
        EXPECT_NE(ombrix.errors().find(c.said), std::string::npos) << ombrix.errors();
    }
    std::filesystem::remove_all(store);
}

// Real snapshots of the machine's NTFS and FAT volumes.
class OmbrixSnapshots : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!Platform::LoopDevice::available())
            GTEST_SKIP() << "needs root and loop devices to attach the machine's drives";
        ASSERT_TRUE(m_machine.ready()) << "the machine's volumes are not mounted";
    }

    void TearDown() override { EXPECT_EQ(SnapshotMachine::leftovers(), std::vector<std::string>()); }

    // "OK ADD <id> <path>": the path, checked to be a folder ending with '/'.
    static std::string added(const std::string& reply, int id)
    {
        std::string prefix = "OK ADD " + std::to_string(id) + " ";
        if (reply.compare(0, prefix.size(), prefix) != 0) {
            ADD_FAILURE() << "expected " << prefix << "..., got " << reply;
            return std::string();
        }
        std::string path = reply.substr(prefix.size());
        EXPECT_EQ(path.back(), '/');
        EXPECT_EQ(path.find(' '), std::string::npos);
        EXPECT_TRUE(std::filesystem::is_directory(path)) << path;
        return path;
    }

    SnapshotMachine m_machine;
};

TEST_F(OmbrixSnapshots, TranscriptOnNtfsAndFat)
{
    const std::string ntfs = m_machine.ntfsFolder();
    const std::string fat = m_machine.fatFolder();
    OmbrixRun ombrix;
    ASSERT_TRUE(ombrix.started());

    std::string one = added(ombrix.ask("ADD " + ntfs), 1);
    EXPECT_EQ(ombrix.ask("add  " + ntfs), "ERR ADD: resInvalidParameter Invalid Parameter Count");
    // The client's CR LF line end.
    std::string two = added(ombrix.ask("add " + fat + "/\r"), 2);
    EXPECT_EQ(ombrix.ask("add /"), "ERR ADD CREATE: resUnhandledOSError");

    ombrix.send("list\n");
    std::string line;
    ASSERT_TRUE(ombrix.readLine(line));
    EXPECT_EQ(line, "LIST 1 " + ntfs + " " + ntfs + "/ " + one);
    ASSERT_TRUE(ombrix.readLine(line));
    EXPECT_EQ(line, "LIST 2 " + fat + "/ " + fat + "/ " + two);
    ASSERT_TRUE(ombrix.readLine(line));
    EXPECT_EQ(line, "LIST END");

    EXPECT_EQ(ombrix.ask("del 1"), "OK DEL 1");
    EXPECT_FALSE(std::filesystem::exists(one));
    EXPECT_EQ(ombrix.ask("del 1"), "ERR DEL: resNotFound Snapshot not found");
    // Ids are never reused.
    std::string three = added(ombrix.ask("add " + ntfs), 3);
    EXPECT_EQ(ombrix.ask("quit now"), "DONE");
    EXPECT_EQ(ombrix.wait(), 0);
}

TEST_F(OmbrixSnapshots, SnapshotKeepsThePointInTimeAndIsReadOnly)
{
    for (const std::string& volume : {m_machine.ntfsFolder(), m_machine.fatFolder(), m_machine.exfatFolder()}) {
        SCOPED_TRACE(volume);
        ASSERT_TRUE(TestSupport::writeText(volume + "/kept.txt", "before the snapshot"));
        OmbrixRun ombrix;
        ASSERT_TRUE(ombrix.started());
        std::string path = added(ombrix.ask("add " + volume), 1);
        ASSERT_FALSE(path.empty()) << ombrix.errors();

        // The volume takes writes again once the snapshot is made.
        ASSERT_TRUE(TestSupport::writeText(volume + "/kept.txt", "changed afterwards"));
        ASSERT_TRUE(TestSupport::writeText(volume + "/new.txt", "new"));
        EXPECT_EQ(TestSupport::readText(path + "kept.txt"), "before the snapshot");
        EXPECT_FALSE(std::filesystem::exists(path + "new.txt"));

        int fd = ::open((path + "written.txt").c_str(), O_WRONLY | O_CREAT, 0644);
        EXPECT_LT(fd, 0);
        EXPECT_EQ(errno, EROFS);
        if (fd >= 0)
            ::close(fd);

        EXPECT_EQ(ombrix.ask("quit"), "DONE");
        EXPECT_EQ(ombrix.wait(), 0);
        EXPECT_EQ(SnapshotMachine::leftovers(), std::vector<std::string>());
    }
}

// Started with the progress option, the helper writes each copy's progress to its diagnostics
// up to the volume's bytes in all (a FAT volume's copy: its whole partition); without it, a
// client that does not know the lines sees none.
TEST_F(OmbrixSnapshots, ProgressLinesOnlyWhenAsked)
{
    for (bool asked : {true, false}) {
        SCOPED_TRACE(asked ? "with the option" : "without it");
        OmbrixRun ombrix(asked ? std::vector<std::string>{kProgressOption} : std::vector<std::string>{});
        ASSERT_TRUE(ombrix.started());
        ASSERT_FALSE(added(ombrix.ask("add " + m_machine.ntfsFolder()), 1).empty()) << ombrix.errors();
        const auto ntfs = TestSupport::progressLines(ombrix.errors());
        ASSERT_FALSE(added(ombrix.ask("add " + m_machine.fatFolder()), 2).empty()) << ombrix.errors();
        const auto both = TestSupport::progressLines(ombrix.errors());
        EXPECT_EQ(ombrix.ask("quit"), "DONE");
        EXPECT_EQ(ombrix.wait(), 0);
        if (!asked) {
            EXPECT_EQ(ombrix.errors().find("PROGRESS"), std::string::npos) << ombrix.errors();
            continue;
        }
        TestSupport::expectCompleteProgress(ntfs);
        // The clusters in use of a 48 MiB volume.
        EXPECT_LT(ntfs.back().second, 48u << 20);
        ASSERT_GT(both.size(), ntfs.size());
        TestSupport::expectCompleteProgress({both.begin() + static_cast<std::ptrdiff_t>(ntfs.size()), both.end()});
        EXPECT_EQ(both.back().second, 32u << 20);
    }
}

TEST_F(OmbrixSnapshots, BusySnapshotIsNotReportedDeleted)
{
    OmbrixRun ombrix;
    ASSERT_TRUE(ombrix.started());
    std::string path = added(ombrix.ask("add " + m_machine.ntfsFolder()), 1);
    ASSERT_TRUE(TestSupport::writeText(m_machine.ntfsFolder() + "/busy.txt", "x"));
    {
        // A file held open inside the snapshot keeps it mounted.
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(ombrix.ask("del 1"), "ERR DEL: resUnhandledOSError");
        ::close(fd);
    }
    EXPECT_NE(ombrix.errors().find("UnmountSnapshot: "), std::string::npos) << ombrix.errors();
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_EQ(ombrix.ask("del 1"), "OK DEL 1");
    EXPECT_EQ(ombrix.ask("exit"), "DONE");
    EXPECT_EQ(ombrix.wait(), 0);
}

TEST_F(OmbrixSnapshots, EndOfInputAfterTwoAddsRemovesBoth)
{
    OmbrixRun ombrix;
    ASSERT_TRUE(ombrix.started());
    added(ombrix.ask("add " + m_machine.ntfsFolder()), 1);
    added(ombrix.ask("add " + m_machine.fatFolder()), 2);
    ombrix.closeInput();
    std::string rest;
    EXPECT_EQ(ombrix.wait(&rest), 0);
    EXPECT_EQ(rest, "");
}

TEST_F(OmbrixSnapshots, StopSignalsRemoveTheSnapshots)
{
    for (int number : {SIGTERM, SIGPIPE}) {
        SCOPED_TRACE(number);
        OmbrixRun ombrix;
        ASSERT_TRUE(ombrix.started());
        added(ombrix.ask("add " + m_machine.ntfsFolder()), 1);
        ombrix.signal(number);
        std::string rest;
        EXPECT_EQ(ombrix.wait(&rest), 128 + number);
        EXPECT_EQ(rest, "");
        EXPECT_EQ(SnapshotMachine::leftovers(), std::vector<std::string>());
    }
}

// The store's lock replaced by a FIFO after the helper started: the snapshot is refused before
// anything is held, and the error stream names the lock file and what stands there.
TEST_F(OmbrixSnapshots, AStoreLockThatIsNoRegularFileIsNamedWhenASnapshotIsRefused)
{
    const std::string volume = m_machine.ntfsFolder();
    const std::string lock = Platform::snapshotStoreFolder() + "/.lock";
    OmbrixRun ombrix;
    ASSERT_TRUE(ombrix.started());
    // Answered once its start has made the store.
    ASSERT_EQ(ombrix.ask("list"), "LIST END");
    std::filesystem::remove(lock);
    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    EXPECT_EQ(ombrix.ask("add " + volume), "ERR ADD CREATE: resUnhandledOSError");
    EXPECT_NE(ombrix.errors().find("] CreateSnapshotFolder: The snapshot store's lock file " + lock +
                                   " is a FIFO, not a regular file: "),
              std::string::npos)
        << ombrix.errors();
    EXPECT_TRUE(TestSupport::writeText(volume + "/after.txt", "x")) << "the volume was left held";
    EXPECT_EQ(ombrix.ask("quit"), "DONE");
    EXPECT_EQ(ombrix.wait(), 0);
    std::filesystem::remove(lock);
}

// Every lock file a run of the helper makes (found by running it, not listed here) held by
// another process, then replaced by a FIFO, while the helper takes a snapshot: a SIGTERM ends
// the helper within the bound each time, and the next start leaves nothing behind.
TEST_F(OmbrixSnapshots, EveryLockFileOfARunHeldElsewhereOrAFIFOLeavesTheHelperStoppable)
{
    const char* const rootVariable = std::getenv("VELDRIN_ROOT");
    ASSERT_NE(rootVariable, nullptr);
    const std::string root = rootVariable;
    const std::string volume = m_machine.ntfsFolder();
    {
        OmbrixRun ombrix;
        ASSERT_TRUE(ombrix.started());
        added(ombrix.ask("add " + volume), 1);
        EXPECT_EQ(ombrix.ask("quit"), "DONE");
        EXPECT_EQ(ombrix.wait(nullptr, std::chrono::seconds(60)), 0);
    }
    std::vector<std::string> lockFiles;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied)) {
        const std::string name = entry.path().filename().string();
        const bool lockName = (name.size() >= 5 && name.compare(name.size() - 5, 5, ".lock") == 0) ||
                              name.rfind("mutex.", 0) == 0 || name.rfind("mutexlock.", 0) == 0;
        // Only the programs' own files, not what the machine's volumes hold.
        if (lockName && entry.path().string().find("/mounts/") == std::string::npos && entry.is_regular_file())
            lockFiles.push_back(entry.path().string());
    }
    ASSERT_FALSE(lockFiles.empty());
    for (const std::string& file : lockFiles) {
        for (const bool fifo : {false, true}) {
            SCOPED_TRACE(file + (fifo ? " is a FIFO" : " is held elsewhere"));
            std::unique_ptr<TestSupport::LockHolder> holder;
            if (fifo) {
                std::filesystem::remove(file);
                ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
            } else {
                holder = std::make_unique<TestSupport::LockHolder>(file);
                ASSERT_TRUE(holder->holding());
            }
            int exitCode = -1;
            double took = 0;
            {
                OmbrixRun ombrix;
                ASSERT_TRUE(ombrix.started());
                ombrix.send("add " + volume + "\n");
                std::string reply;
                ombrix.readLine(reply, std::chrono::seconds(2));
                ombrix.signal(SIGTERM);
                const auto signalled = std::chrono::steady_clock::now();
                exitCode = ombrix.wait(nullptr, std::chrono::seconds(15));
                took = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
            }
            // No FIFO stays where a later run would open it.
            holder.reset();
            std::filesystem::remove(file);
            EXPECT_NE(exitCode, -1) << "the stop was not heard";
            std::fprintf(stderr, "%s%s: ended %.2f s after SIGTERM\n", file.c_str(), fifo ? " (a FIFO)" : " (held)",
                         took);
            // The next start sweeps what a helper ended before its signal handling left.
            OmbrixRun next;
            ASSERT_TRUE(next.started());
            EXPECT_EQ(next.ask("quit"), "DONE");
            EXPECT_EQ(next.wait(nullptr, std::chrono::seconds(60)), 0);
            EXPECT_EQ(SnapshotMachine::leftovers(), std::vector<std::string>());
            EXPECT_TRUE(TestSupport::writeText(volume + "/after.txt", "x"));
        }
    }
}

TEST_F(OmbrixSnapshots, NextStartRemovesWhatAKilledHelperLeft)
{
    {
        OmbrixRun ombrix;
        ASSERT_TRUE(ombrix.started());
        added(ombrix.ask("add " + m_machine.fatFolder()), 1);
        ombrix.signal(SIGKILL);
        ombrix.wait();
    }
    EXPECT_NE(SnapshotMachine::leftovers(), std::vector<std::string>());
    OmbrixRun next;
    ASSERT_TRUE(next.started());
    EXPECT_EQ(next.ask("list"), "LIST END");
    EXPECT_EQ(SnapshotMachine::leftovers(), std::vector<std::string>());
    EXPECT_EQ(next.ask("quit"), "DONE");
    EXPECT_EQ(next.wait(), 0);
    // The source volume takes writes.
    EXPECT_TRUE(TestSupport::writeText(m_machine.fatFolder() + "/after.txt", "x"));
}

TEST_F(OmbrixSnapshots, NextStartGivesBackAVolumeAKilledHelperHeldReadOnly)
{
    // What a helper killed during the copy leaves: the source remounted read-only and its
    // snapshot's record, of a process that no longer runs.
    const std::string volume = m_machine.fatFolder();
    ASSERT_EQ(::mount(nullptr, volume.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr), 0);
    const std::string folder = Platform::snapshotStoreFolder() + "/" + Platform::kSnapshotNamePrefix + "killed";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(TestSupport::writeText(folder + "/record", "pid 999999999 1\nhold readonly " + volume + "\n"));
    EXPECT_FALSE(TestSupport::writeText(volume + "/held.txt", "x"));

    OmbrixRun ombrix;
    ASSERT_TRUE(ombrix.started());
    EXPECT_EQ(ombrix.ask("list"), "LIST END");
    EXPECT_TRUE(TestSupport::writeText(volume + "/held.txt", "x"));
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(ombrix.ask("quit"), "DONE");
    EXPECT_EQ(ombrix.wait(), 0);
}

}  // namespace

}  // namespace OmbrixTestUnit
