// What an erase must never do, whoever starts it: erase the drive of the system volume (also
// from a process that attached the machine after another one), or leave the volumes it
// unmounted unmounted when it is refused, fails or is cancelled.
//
// The machine's drives are loop devices, so every test here needs root and loop devices and
// skips without them.
#include "devices/DeviceManagerImpl.h"
#include "devices/DeviceModel.h"
#include "support/MachineFixture.h"
#include "drives/DeviceWiper.h"
#include "platform/emulated/EmulatedMachine.h"
#include "platform/linux/LoopDevice.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/SystemVolumes.h"
#include "platform/VolumeLock.h"
#include "runtime/ErrorInfo.h"
#include "support/CaptureLog.h"
#include "support/TempRoot.h"
#include "TrimTestSupport.h"

#include <gtest/gtest.h>
#include <iostream>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace EraseSafetyTestUnit {  // the unit's own names: test binaries are unity builds

using namespace TrovikApp;

namespace {

const std::string kDrive = "/dev/veldrin/sda";

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool writeText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

// The machine of one drive, listed through a device manager of this process.
class Machine {
public:
    explicit Machine(const std::string& drive) : m_fixture(drive) {}
    ~Machine()
    {
        m_manager.reset();
        Platform::EmulatedMachine::release(m_fixture.file());
    }

    // Lists the drives: the first listing attaches them (or uses another process's attachment).
    Devices::PhysicalDevice* list()
    {
        m_manager.reset(Devices::Win32::createDeviceManager());
        m_manager->refresh();
        for (u32 i = 0; i < m_manager->getPhysicalDeviceCount(); ++i) {
            Devices::PhysicalDevice* d = m_manager->getPhysicalDevice(i);
            if (d && d->getUniquePath() && kDrive == d->getUniquePath())
                return d;
        }
        return nullptr;
    }
    std::string volumePath(Devices::PhysicalDevice* drive, u32 index) const
    {
        const char* id = drive->getLogicalDeviceIdentifier(index);
        Devices::LogicalDevice* v = id ? m_manager->findLogicalDevice(id) : nullptr;
        return v && v->getUniquePath() ? v->getUniquePath() : "";
    }
    std::string loop() const { return m_fixture.machine()->attachment().loopPath(kDrive); }

private:
    TestSupport::MachineFixture m_fixture;
    std::unique_ptr<Devices::DeviceManager> m_manager;
};

// Runs one erase to its end, polling as the erase page does; the cause of a failure goes to
// cause where given.
Result wipe(Devices::PhysicalDevice* drive, WipeMode mode, bool strict, Utils::ErrorInfo* cause = nullptr)
{
    DeviceWiper wiper(drive, mode);
    EXPECT_EQ(wiper.start(strict), resOK);
    for (int i = 0; i < 60000 && wiper.isActive(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        wiper.poll();
    }
    EXPECT_FALSE(wiper.isActive());
    if (cause)
        *cause = wiper.cause();
    return wiper.result();
}

class EraseSafety : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!Platform::LoopDevice::available())
            GTEST_SKIP() << "needs root and loop devices to attach the machine's drives";
    }
    TestSupport::TempRoot m_root{"erase"};
};

// Another program attaches the machine first; this process then finds the same system volume,
// and its wiper refuses the drive that holds it before unmounting or writing anything.
TEST_F(EraseSafety, SystemDriveIsKnownAndRefusedInAProcessThatAttachedSecond)
{
    Machine machine("<drive path=\"/dev/veldrin/sda\" image=\"sda.img\" size=\"48M\" table=\"gpt\">"
                    "<partition size=\"24M\" fs=\"ext4\" label=\"SYSTEM\" system=\"yes\"/>"
                    "<partition fs=\"ext4\" label=\"DATA\"/></drive>");
    Platform::Process holder;
    ASSERT_TRUE(holder.start(MACHINE_HOLDER, {}, std::string(), 1 << 16));
    std::string reply;
    for (int i = 0; i < 12000 && reply.find('\n') == std::string::npos && !holder.hasEnded(); ++i) {
        char buffer[512];
        u32 done = 0;
        if (u32 n = holder.available(Platform::Process::stdOutput))
            if (holder.read(Platform::Process::stdOutput, buffer, std::min<u32>(n, sizeof buffer), done))
                reply.append(buffer, done);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(reply.rfind("ATTACHED /", 0), 0u) << reply;
    std::vector<std::string> theirs;
    std::istringstream words(reply.substr(9));
    for (std::string folder; words >> folder;)
        theirs.push_back(folder);
    ASSERT_EQ(theirs.size(), 1u) << reply;

    Devices::PhysicalDevice* drive = machine.list();
    ASSERT_NE(drive, nullptr);
    std::vector<std::string> ours;
    ASSERT_TRUE(Platform::systemVolumeMountPoints(ours));
    EXPECT_EQ(ours, theirs);
    bool holds = false;
    ASSERT_TRUE(Platform::driveHoldsSystemVolume(kDrive, holds));
    EXPECT_TRUE(holds);

    const std::string system = machine.volumePath(drive, 0);
    const std::vector<std::string> before = Platform::VolumeLock::mountPointsOf(system);
    ASSERT_FALSE(before.empty());
    ASSERT_TRUE(writeText(before[0] + "/kept.txt", "system data"));
    for (bool strict : {true, false}) {
        TestSupport::CaptureLog log;
        Utils::ErrorInfo cause;
        EXPECT_EQ(wipe(drive, wmOverwrite, strict, &cause), resAccessDenied);
        EXPECT_TRUE(log.contains(Log::llError, "holds the system volume")) << strict;
        // A user is told why, not only that access was denied.
        EXPECT_NE(Utils::errorReason(cause).find("holds the running system"), std::string::npos)
            << Utils::errorReason(cause);
    }
    EXPECT_EQ(Platform::VolumeLock::mountPointsOf(system), before);
    EXPECT_EQ(readText(before[0] + "/kept.txt"), "system data");
    std::ifstream table(machine.loop(), std::ios::binary);
    char signature[8] = {};
    table.seekg(512);
    table.read(signature, 8);
    EXPECT_EQ(std::string(signature, 8), "EFI PART");

    holder.closeInput();
    holder.waitForEnd();
    EXPECT_EQ(holder.exitCode(), 0u);
}

// A refused, failed or cancelled erase gives back every volume it unmounted, at its folder, with
// its files (the FAT volume through its FUSE program, the ext4 one by the kernel).
TEST_F(EraseSafety, EraseThatDoesNotCompleteMountsTheVolumesAgain)
{
    enum Trouble { fileOpenOnSecond, secondRefusesUnmount, driveRefusesExclusiveUse, firstWriteFails, cancel };
    struct Case {
        const char* name;
        Trouble trouble;
        bool strict;
        WipeMode mode;
        Result expected;
    } cases[] = {
        {"refused: a file is open on the second volume", fileOpenOnSecond, false, wmOverwrite, resSharingViolation},
        {"refused: the second volume cannot be locked", secondRefusesUnmount, true, wmOverwrite, resLockFailed},
        {"failed: the drive cannot be opened exclusively", driveRefusesExclusiveUse, true, wmOverwrite,
         resSharingViolation},
        {"failed: the first write fails", firstWriteFails, true, wmOverwrite, resIOError},
        {"cancelled", cancel, true, wmTrim, resCancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine machine(std::string("<drive path=\"/dev/veldrin/sda\" image=\"sda.img\" size=\"48M\" table=\"gpt\"") +
                        (c.trouble == driveRefusesExclusiveUse ? " exclusive-open=\"refuse\"" : "") +
                        (c.trouble == cancel ? " trim-data=\"keep\"" : "") + ">" +
                        (c.trouble == firstWriteFails ? "<fail-writes lba=\"0\" count=\"8\" error=\"1117\"/>" : "") +
                        "<partition size=\"24M\" fs=\"vfat\" label=\"ONE\"/>"
                        "<partition fs=\"ext4\" label=\"TWO\"" +
                        (c.trouble == secondRefusesUnmount ? " unmount=\"refuse\"" : "") + "/></drive>");
        Devices::PhysicalDevice* drive = machine.list();
        ASSERT_NE(drive, nullptr);
        ASSERT_EQ(drive->getLogicalDeviceCount(), 2u);
        std::vector<std::string> volumes, folders;
        for (u32 i = 0; i < 2; ++i) {
            volumes.push_back(machine.volumePath(drive, i));
            std::vector<std::string> mounted = Platform::VolumeLock::mountPointsOf(volumes.back());
            ASSERT_EQ(mounted.size(), 1u);
            folders.push_back(mounted[0]);
            ASSERT_TRUE(writeText(folders.back() + "/kept.txt", "volume " + std::to_string(i)));
        }
        int held = -1;
        if (c.trouble == fileOpenOnSecond) {
            held = ::open((folders[1] + "/open.txt").c_str(), O_CREAT | O_RDWR, 0600);
            ASSERT_GE(held, 0);
        }

        TestSupport::CaptureLog log;
        if (c.trouble == cancel) {
            // The worker meets the stop right after it has unmounted the volumes, or after its
            // TRIM command (which keeps the data on this drive).
            DeviceWiper wiper(drive, c.mode);
            ASSERT_EQ(wiper.start(c.strict), resOK);
            EXPECT_EQ(wiper.cancel(), resOK);
            EXPECT_EQ(wiper.result(), c.expected);
        } else {
            EXPECT_EQ(wipe(drive, c.mode, c.strict), c.expected);
        }
        if (held >= 0)
            ::close(held);
        for (u32 i = 0; i < 2; ++i) {
            EXPECT_EQ(Platform::VolumeLock::mountPointsOf(volumes[i]), std::vector<std::string>{folders[i]}) << i;
            EXPECT_EQ(readText(folders[i] + "/kept.txt"), "volume " + std::to_string(i)) << i;
        }
    }
}

// The erase is cancelled as it takes the volume out of its mounts, and the volume's folder is on a
// FUSE file system whose daemon pauses for half a second as the volume is moved back onto it:
// the give-back waits for the file system, and the volume ends on its folder with its file; no
// look is said to have gone 5 s unanswered.
TEST_F(EraseSafety, ACancelledErasesGiveBackWaitsForASlowFileSystemAboveTheFolder)
{
    if (!TrimTestSupport::PausableFuse::available())
        GTEST_SKIP() << "needs fusefat and mkfs.vfat for a FUSE mount of a FAT image";
    Machine machine("<drive path=\"/dev/veldrin/sda\" image=\"sda.img\" size=\"48M\" table=\"gpt\">"
                    "<partition fs=\"ext4\" label=\"ONE\"/></drive>");
    Devices::PhysicalDevice* drive = machine.list();
    ASSERT_NE(drive, nullptr);
    const std::string volume = machine.volumePath(drive, 0);
    const std::vector<std::string> mounted = Platform::VolumeLock::mountPointsOf(volume);
    ASSERT_EQ(mounted.size(), 1u);
    ASSERT_EQ(::umount2(mounted[0].c_str(), 0), 0);
    TrimTestSupport::PausableFuse fuse;
    const std::string above = m_root.path() + "/above";
    ASSERT_TRUE(fuse.mount(m_root.path() + "/above.img", above));
    const std::string folder = above + "/p";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::mount(volume.c_str(), folder.c_str(), "ext4", 0, ""), 0);
    struct Unmount {
        std::string folder;
        ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
    } unmount{folder};
    ASSERT_TRUE(writeText(folder + "/kept.txt", "kept"));

    // The worker waits at the take's unmount until the cancel has been asked.
    std::atomic<bool> atUnmount{false};
    {
        std::lock_guard<std::mutex> hold(TrimTestSupport::mountStepWatchLock());
        TrimTestSupport::mountStepWatch() = [&](const char* step) {
            if (std::string(step) == "move the volume onto its folder") {
                fuse.pause();
            } else if (std::string(step) == "unmount the volume" && !atUnmount.exchange(true)) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
                while (!Platform::threadStopRequested() && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        };
    }
    TestSupport::CaptureLog log;
    DeviceWiper wiper(drive, wmOverwrite);
    ASSERT_EQ(wiper.start(true), resOK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!atUnmount && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(atUnmount);
    fuse.stopAsked();
    EXPECT_EQ(wiper.cancel(), resOK);
    EXPECT_EQ(wiper.result(), resCancelled);
    EXPECT_TRUE(fuse.paused());
    fuse.settle();
    EXPECT_EQ(Platform::VolumeLock::mountPointsOf(volume), std::vector<std::string>{folder}) << TrimTestSupport::logText(log);
    EXPECT_EQ(readText(folder + "/kept.txt"), "kept");
    EXPECT_FALSE(log.contains("has not answered")) << TrimTestSupport::logText(log);
}

// An NTFS volume that was also mounted by hand at two more folders (all of it at one, a folder
// of it at the other) gets all three back when the erase does not complete: the mounts that
// are left are bound again, not mounted afresh, which ntfs-3g would refuse while its first
// mount holds the device. Also where nothing of it was left mounted.
TEST_F(EraseSafety, AVolumeMountedTwiceByHandGetsEveryMountBack)
{
    enum Trouble { fileOpen, driveRefusesExclusiveUse };
    struct Case {
        const char* name;
        Trouble trouble;
        Result expected;
    } cases[] = {
        {"refused: a file is open on the first mount", fileOpen, resLockFailed},
        {"failed: the drive cannot be opened exclusively", driveRefusesExclusiveUse, resSharingViolation},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine machine(std::string("<drive path=\"/dev/veldrin/sda\" image=\"sda.img\" size=\"32M\" table=\"gpt\"") +
                        (c.trouble == driveRefusesExclusiveUse ? " exclusive-open=\"refuse\"" : "") +
                        "><partition fs=\"ntfs\" label=\"ONE\"/></drive>");
        Devices::PhysicalDevice* drive = machine.list();
        ASSERT_NE(drive, nullptr);
        const std::string volume = machine.volumePath(drive, 0);
        std::vector<std::string> mounted = Platform::VolumeLock::mountPointsOf(volume);
        ASSERT_EQ(mounted.size(), 1u);
        const std::string first = mounted[0];
        ASSERT_TRUE(writeText(first + "/kept.txt", "whole"));
        ASSERT_EQ(::mkdir((first + "/sub").c_str(), 0755), 0);
        ASSERT_TRUE(writeText(first + "/sub/inner.txt", "inner"));
        const std::string whole = m_root.path() + "/by-hand-" + std::to_string(c.trouble);
        const std::string part = whole + "-sub";
        for (const std::string& folder : {whole, part})
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(::mount(first.c_str(), whole.c_str(), nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(::mount((first + "/sub").c_str(), part.c_str(), nullptr, MS_BIND, nullptr), 0);
        const std::vector<std::string> before = Platform::VolumeLock::mountPointsOf(volume);
        ASSERT_EQ(before, (std::vector<std::string>{first, whole, part}));
        int held = -1;
        if (c.trouble == fileOpen) {
            held = ::open((first + "/open.txt").c_str(), O_CREAT | O_RDWR, 0600);
            ASSERT_GE(held, 0);
        }

        TestSupport::CaptureLog log;
        EXPECT_EQ(wipe(drive, wmOverwrite, true), c.expected);
        if (held >= 0)
            ::close(held);
        std::vector<std::string> after = Platform::VolumeLock::mountPointsOf(volume);
        std::sort(after.begin(), after.end());
        std::vector<std::string> expected = before;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(after, expected);
        EXPECT_FALSE(log.contains(Log::llError, "Could not mount"));
        EXPECT_EQ(readText(first + "/kept.txt"), "whole");
        EXPECT_EQ(readText(whole + "/kept.txt"), "whole");
        EXPECT_EQ(readText(part + "/inner.txt"), "inner");
        for (const std::string& folder : {part, whole})
            ::umount2(folder.c_str(), 0);
    }
}

// An erase that stops after it wrote over the partition table but before the volumes does not
// say that it reached them: they are gone from the table, their blocks untouched.
TEST_F(EraseSafety, APartialEraseTellsWhichVolumesItReached)
{
    Machine machine("<drive path=\"/dev/veldrin/sda\" image=\"sda.img\" size=\"48M\" table=\"gpt\">"
                    "<fail-writes lba=\"2048\" count=\"8\" error=\"1117\"/>"
                    "<partition size=\"24M\" fs=\"ext4\" label=\"ONE\"/>"
                    "<partition fs=\"ext4\" label=\"TWO\"/></drive>");
    Devices::PhysicalDevice* drive = machine.list();
    ASSERT_NE(drive, nullptr);
    std::vector<std::string> volumes;
    for (u32 i = 0; i < drive->getLogicalDeviceCount(); ++i)
        volumes.push_back(machine.volumePath(drive, i));
    ASSERT_EQ(volumes.size(), 2u);
    TestSupport::CaptureLog log;
    EXPECT_EQ(wipe(drive, wmOverwrite, true), resIOError);
    // The primary table is gone, so neither volume is listed any more; each is told as not
    // reached.
    for (const std::string& volume : volumes) {
        EXPECT_TRUE(Platform::VolumeLock::mountPointsOf(volume).empty()) << volume;
        EXPECT_TRUE(log.contains(Log::llWarning, "The erase did not reach " + volume)) << volume;
    }
    EXPECT_FALSE(log.contains(Log::llWarning, "The erase reached"));
}

}  // namespace

}  // namespace EraseSafetyTestUnit
