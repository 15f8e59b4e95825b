// How a snapshot holds its source volume's writes, with other programs around: a volume a
// killed helper left read-only is given back by the next attach of the machine; two snapshots
// of one volume each hold it until their own copy ends (the test takes the part of the other
// snapshot through the store's lock and record, as a second helper would); a volume that
// cannot be held because a file on it is open for writing is refused naming that process and
// file.
//
// Needs root and loop devices (the machine's drives are attached and their volumes mounted).
#include "SnapshotMachine.h"
#include "OmbrixRun.h"
#include "platform/DeviceIo.h"
#include "platform/emulated/MachineAttachment.h"
#include "platform/emulated/MachineFile.h"
#include "platform/Process.h"
#include "snapshot/VolumeSnapshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

namespace SnapshotHoldTestUnit {  // the unit's own names: test binaries are unity builds

using TestSupport::OmbrixRun;
using TestSupport::SnapshotMachine;

namespace {

// "pid <id> <start time>": the first line of a record naming this process.
std::string ownerLine()
{
    std::string stat = TestSupport::readText("/proc/self/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string field, started;
    for (int index = 3; index <= 22 && fields >> field; ++index)
        if (index == 22)
            started = field;
    return "pid " + std::to_string(::getpid()) + " " + started + "\n";
}

// The store's lock, as every snapshot takes it to take or give back a hold.
class StoreLock {
public:
    StoreLock() : m_fd(::open((Platform::snapshotStoreFolder() + "/.lock").c_str(), O_RDWR | O_CREAT, 0600))
    {
        if (m_fd >= 0)
            ::flock(m_fd, LOCK_EX);
    }
    ~StoreLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

private:
    int m_fd;
};

bool writable(const std::string& folder)
{
    return TestSupport::writeText(folder + "/written.txt", "x");
}

class SnapshotHolds : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!Platform::LoopDevice::available())
            GTEST_SKIP() << "needs root and loop devices to attach the machine's drives";
        ASSERT_TRUE(m_machine.ready()) << "the machine's volumes are not mounted";
        ASSERT_TRUE(Platform::VolumeSnapshotProvider::prepareStore());
        m_own = Platform::snapshotStoreFolder() + "/" + Platform::kSnapshotNamePrefix + "test-holder";
    }

    void TearDown() override { EXPECT_EQ(SnapshotMachine::leftovers(), std::vector<std::string>()); }

    // The record of the one snapshot of another process in the store, once it holds a line
    // beginning with that text; empty when none came.
    std::string waitForRecordWith(const std::string& line)
    {
        for (int i = 0; i < 120000; ++i) {
            for (const auto& entry : std::filesystem::directory_iterator(Platform::snapshotStoreFolder())) {
                const std::string folder = entry.path().string();
                if (folder == m_own || entry.path().filename().string().rfind(Platform::kSnapshotNamePrefix, 0) != 0)
                    continue;
                const std::string record = TestSupport::readText(folder + "/record");
                if (record.rfind(line, 0) == 0 || record.find("\n" + line) != std::string::npos)
                    return record;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return std::string();
    }

    // This test's own hold on the volume's writes, as another snapshot's record names it.
    void holdAsAnotherSnapshot(const std::string& volume)
    {
        std::filesystem::create_directories(m_own);
        ASSERT_TRUE(TestSupport::writeText(m_own + "/record", ownerLine() + "hold readonly " + volume + "\n"));
    }
    void dropOwnHold() { std::filesystem::remove_all(m_own); }

    SnapshotMachine m_machine;
    std::string m_own;
};

TEST_F(SnapshotHolds, NextAttachGivesBackAVolumeAKilledHelperHeldReadOnly)
{
    // What a helper killed during its copy leaves: the source remounted read-only, the tool
    // still reading it, and the record of a process that no longer runs.
    const std::string volume = m_machine.fatFolder();
    ASSERT_EQ(::mount(nullptr, volume.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr), 0);
    Platform::Process tool;
    ASSERT_TRUE(tool.start("sleep", {"600"}, std::string(), 0));
    std::string stat = TestSupport::readText("/proc/" + std::to_string(tool.processId()) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string field, started;
    for (int index = 3; index <= 22 && fields >> field; ++index)
        if (index == 22)
            started = field;
    const std::string folder = Platform::snapshotStoreFolder() + "/" + Platform::kSnapshotNamePrefix + "killed";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(TestSupport::writeText(folder + "/record", "pid 999999999 1\nhold readonly " + volume + "\ntool " +
                                                               std::to_string(tool.processId()) + " " + started + "\n"));
    ASSERT_FALSE(writable(volume));

    // Another attachment of the same machine, as any of the programs makes at its start.
    Platform::MachineFile file;
    std::string error;
    ASSERT_TRUE(Platform::loadMachineFile(Platform::machineFilePath(), file, error)) << error;
    {
        Platform::MachineAttachment next(file.drives);
        ASSERT_TRUE(next.attach());
        EXPECT_TRUE(writable(volume));
        EXPECT_FALSE(std::filesystem::exists(folder));
    }
    for (int i = 0; i < 1000 && !tool.hasEnded(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(tool.hasEnded()) << "the killed helper's tool still runs";
    if (!tool.hasEnded()) {
        tool.terminate(1);
        tool.waitForEnd();
    }
}

TEST_F(SnapshotHolds, EachSnapshotOfOneVolumeHoldsItUntilItsOwnCopyEnds)
{
    const std::string volume = m_machine.ntfsFolder();
    {
        SCOPED_TRACE("the helper holds first, another snapshot joins during its copy");
        OmbrixRun ombrix;
        ASSERT_TRUE(ombrix.started());
        ASSERT_TRUE(ombrix.send("add " + volume + "\n"));
        {
            // The helper notes its hold under the lock; with the lock held here, it cannot give
            // the volume back before this snapshot has joined.
            ASSERT_NE(waitForRecordWith("hold readonly " + volume), "");
            StoreLock lock;
            const std::string record = waitForRecordWith("hold readonly " + volume);
            ASSERT_EQ(record.find("released"), std::string::npos)
                << "the helper's copy ended before the other snapshot could join: " << record;
            holdAsAnotherSnapshot(volume);
        }
        std::string reply;
        ASSERT_TRUE(ombrix.readLine(reply));
        EXPECT_EQ(reply.rfind("OK ADD 1 ", 0), 0u) << reply << ombrix.errors();
        // The other snapshot still copies: the volume takes no writes.
        EXPECT_FALSE(writable(volume));
        {
            StoreLock lock;
            dropOwnHold();
            ASSERT_EQ(::mount(nullptr, volume.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, nullptr), 0);
        }
        EXPECT_TRUE(writable(volume));
        EXPECT_EQ(ombrix.ask("quit"), "DONE");
        EXPECT_EQ(ombrix.wait(), 0);
    }
    {
        SCOPED_TRACE("another snapshot holds first, the helper joins and the other ends during its copy");
        {
            StoreLock lock;
            holdAsAnotherSnapshot(volume);
            ASSERT_EQ(::mount(nullptr, volume.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr),
                      0);
        }
        OmbrixRun ombrix;
        ASSERT_TRUE(ombrix.started());
        ASSERT_TRUE(ombrix.send("add " + volume + "\n"));
        {
            // The helper's own hold: noted under the lock when it joins, kept until its copy ends.
            ASSERT_NE(waitForRecordWith("hold readonly " + volume), "") << ombrix.errors();
            StoreLock lock;
            std::string record = waitForRecordWith("hold readonly " + volume);
            EXPECT_EQ(record.find("released"), std::string::npos) << record;
            // The first snapshot ends: the helper still holds the volume, so it stays read-only.
            dropOwnHold();
        }
        EXPECT_FALSE(writable(volume));
        std::string reply;
        ASSERT_TRUE(ombrix.readLine(reply));
        EXPECT_EQ(reply.rfind("OK ADD 1 ", 0), 0u) << reply << ombrix.errors();
        // The helper's was the last hold: it gave the volume back.
        EXPECT_TRUE(writable(volume));
        EXPECT_EQ(ombrix.ask("quit"), "DONE");
        EXPECT_EQ(ombrix.wait(), 0);
    }
}

// A helper stopped (SIGTERM) while it holds a volume for its copy, at the moment another snapshot
// of the volume is about to note that it joins the hold (the test, holding the store's lock): the
// helper gives the volume back only under the store's lock. Held for a moment, the helper waits,
// sees the other hold and leaves the volume read-only for it; held past the bound, the helper
// ends without giving anything back, and the sweep of a later start does. (The stopped helper
// gave up the lock at the first look and made the volume writable under the other's copy.)
TEST_F(SnapshotHolds, AHelperStoppedDuringItsCopyGivesTheVolumeBackOnlyUnderTheStoresLock)
{
    const std::string volume = m_machine.ntfsFolder();
    for (const bool pastTheBound : {false, true}) {
        SCOPED_TRACE(pastTheBound ? "the store held past the bound" : "the store held for a moment");
        OmbrixRun ombrix;
        ASSERT_TRUE(ombrix.started());
        ASSERT_TRUE(ombrix.send("add " + volume + "\n"));
        const std::string record = waitForRecordWith("hold readonly " + volume);
        ASSERT_NE(record, "") << ombrix.errors();
        std::string helperFolder;
        for (const auto& entry : std::filesystem::directory_iterator(Platform::snapshotStoreFolder()))
            if (entry.path().string() != m_own &&
                entry.path().filename().string().rfind(Platform::kSnapshotNamePrefix, 0) == 0)
                helperFolder = entry.path().string();
        int exitCode = 0;
        {
            StoreLock lock;
            ombrix.signal(SIGTERM);
            const auto signalled = std::chrono::steady_clock::now();
            if (pastTheBound) {
                exitCode = ombrix.wait(nullptr, std::chrono::seconds(30));
                EXPECT_GE(std::chrono::steady_clock::now() - signalled, std::chrono::milliseconds(4500));
                EXPECT_FALSE(writable(volume)) << "given back without the store's lock";
                EXPECT_TRUE(std::filesystem::exists(helperFolder + "/record")) << "the record went without the lock";
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                EXPECT_FALSE(writable(volume)) << "given back without the store's lock";
                holdAsAnotherSnapshot(volume);
            }
        }
        if (!pastTheBound)
            exitCode = ombrix.wait(nullptr, std::chrono::seconds(30));
        EXPECT_NE(exitCode, -1) << "the helper did not end: " << ombrix.errors();
        if (pastTheBound) {
            // The helper has ended: a sweep gives its volume back and removes its record.
            Platform::VolumeSnapshotProvider::sweepLeftovers();
            EXPECT_FALSE(std::filesystem::exists(helperFolder));
            EXPECT_TRUE(writable(volume));
        } else {
            // The other snapshot's hold keeps the volume read-only until it goes.
            EXPECT_FALSE(writable(volume));
            EXPECT_FALSE(std::filesystem::exists(helperFolder));
            StoreLock lock;
            dropOwnHold();
            ASSERT_EQ(::mount(nullptr, volume.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, nullptr), 0);
        }
        EXPECT_TRUE(writable(volume));
    }
}

TEST_F(SnapshotHolds, VolumeThatCannotBeHeldNamesTheWritersThatHoldIt)
{
    const std::string volume = m_machine.ntfsFolder();
    const std::string file = volume + "/open.txt";
    Platform::Process writer;
    ASSERT_TRUE(writer.start("sh", {"-c", "exec 3>>'" + file + "'; exec sleep 600"}, std::string(), 0));
    const std::string comm = "/proc/" + std::to_string(writer.processId()) + "/comm";
    for (int i = 0; i < 1000 && TestSupport::readText(comm) != "sleep\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(TestSupport::readText(comm), "sleep\n");

    std::ostringstream diagnostics;
    VolumeSnapshot snapshot(diagnostics);
    ASSERT_EQ(snapshot.setVolume(volume), resOK);
    EXPECT_EQ(snapshot.create(), resUnhandledOSError);
    const std::string line = diagnostics.str();
    EXPECT_EQ(line.rfind("[" + volume + "] HoldWrites: ", 0), 0u) << line;
    EXPECT_NE(line.find(" Open for writing: sleep (" + std::to_string(writer.processId()) + "): " + file), std::string::npos)
        << line;
    writer.terminate(1);
    writer.waitForEnd();
    EXPECT_TRUE(writable(volume));
}

}  // namespace

}  // namespace SnapshotHoldTestUnit
