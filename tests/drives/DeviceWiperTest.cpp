// The drive wiper on emulated SSDs: each mode erases the whole drive (checked with cmp against
// /dev/zero), on drives of 512- and 4096-byte blocks, the TRIM test follows what the drive
// returns after TRIM, the volumes are locked and unmounted first (strictly or not), a held or
// refusing drive and a busy or refusing volume stop the erase before anything is written, a
// failing write stops it with the block named, cancel stops the overwrite, and the kernel sees
// the empty layout after.
//
// The machine's drives are loop devices, so every test here needs root and loop devices and
// skips without them.
#include "devices/DeviceManagerImpl.h"
#include "devices/DeviceModel.h"
#include "devices/WinDev.h"
#include "drives/DeviceWiper.h"
#include "drives/DeviceWiperThread.h"
#include "platform/emulated/EmulatedMachine.h"
#include "platform/Errors.h"
#include "platform/ExclusiveDrive.h"
#include "platform/linux/LoopDevice.h"
#include "platform/VolumeLock.h"
#include "support/CaptureLog.h"
#include "support/DroppedCapability.h"
#include "support/MachineFixture.h"
#include "support/PrivateMounts.h"
#include "support/TempFolder.h"
#include "support/TempRoot.h"
#include "support/ToolRunner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <linux/capability.h>
#include <glob.h>
#include <unistd.h>

namespace DeviceWiperTestUnit {  // the unit's own names: test binaries are unity builds

using namespace TrovikApp;

namespace {

const std::string kDrive = "/dev/veldrin/sda";

int runCommand(const std::string& command) { return TestSupport::runTool(command).exitCode; }

// A machine of one drive in the test's own state folder, attached and listed.
class WipeMachine {
public:
    // drive: the attributes of the one <drive>; body: its children. fill: when not 0, the image
    // is made beforehand (size bytes) and filled with that byte, so that old data is visible.
    WipeMachine(const std::string& drive, const std::string& body, u64 size = 0, int fill = 0)
        : m_machine("<drive path=\"" + kDrive + "\" image=\"sda.img\" " + drive + ">" + body + "</drive>", "wipe")
    {
        if (size) {
            std::vector<char> block(1 << 20, static_cast<char>(fill));
            std::ofstream image(this->image(), std::ios::binary);
            for (u64 done = 0; done < size; done += block.size())
                image.write(block.data(), static_cast<std::streamsize>(std::min<u64>(block.size(), size - done)));
        }
        m_manager.reset(Devices::Win32::createDeviceManager());
        m_manager->refresh();
        for (u32 i = 0; i < m_manager->getPhysicalDeviceCount(); ++i) {
            Devices::PhysicalDevice* d = m_manager->getPhysicalDevice(i);
            if (d && d->getUniquePath() && kDrive == d->getUniquePath())
                m_drive = d;
        }
    }

    ~WipeMachine()
    {
        m_manager.reset();
        m_machine.release();
    }

    Devices::PhysicalDevice* drive() const { return m_drive; }
    std::shared_ptr<Platform::EmulatedDrive> emulated() const
    {
        return m_machine.drive(kDrive);
    }
    std::string image() const { return m_machine.path("sda.img"); }
    std::string loop() const
    {
        return m_machine.loop(kDrive);
    }
    std::vector<std::string> mountFolders() const
    {
        return m_machine.mountFolders(kDrive);
    }
    std::string volumePath(u32 index) const
    {
        const char* id = m_drive->getLogicalDeviceIdentifier(index);
        Devices::LogicalDevice* v = id ? m_manager->findLogicalDevice(id) : nullptr;
        return v && v->getUniquePath() ? v->getUniquePath() : "";
    }
    // Whether every byte the drive's blocks hold reads as zero, through its loop device.
    bool allZero() const
    {
        u64 size = m_drive->getBlockCount() * m_drive->getBlockSize();
        return runCommand("cmp -n " + std::to_string(size) + " " + loop() + " /dev/zero") == 0;
    }
    std::string firstDifference() const
    {
        u64 size = m_drive->getBlockCount() * m_drive->getBlockSize();
        return TestSupport::runTool("cmp -n " + std::to_string(size) + " " + loop() + " /dev/zero").output;
    }
    bool holdsByte(u64 offset, unsigned char value) const
    {
        int fd = ::open(loop().c_str(), O_RDONLY);
        unsigned char byte = 0;
        bool ok = fd >= 0 && ::pread(fd, &byte, 1, static_cast<off_t>(offset)) == 1;
        if (fd >= 0)
            ::close(fd);
        return ok && byte == value;
    }

private:
    TestSupport::MachineFixture m_machine;
    std::unique_ptr<Devices::DeviceManager> m_manager;
    Devices::PhysicalDevice* m_drive = nullptr;
};

// Runs one erase to its end, polling as the erase page does.
Result wipe(Devices::PhysicalDevice* drive, WipeMode mode, bool strict, u64* current = nullptr, u64* total = nullptr,
            Utils::ErrorInfo* cause = nullptr)
{
    DeviceWiper wiper(drive, mode);
    EXPECT_EQ(wiper.start(strict), resOK);
    for (int i = 0; i < 60000 && wiper.isActive(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        wiper.poll();
    }
    EXPECT_FALSE(wiper.isActive());
    if (current)
        *current = wiper.current();
    if (total)
        *total = wiper.total();
    if (cause)
        *cause = wiper.cause();
    return wiper.result();
}

std::vector<std::string> partitionNodes(const std::string& loop)
{
    std::vector<std::string> nodes;
    glob_t found{};
    if (::glob((loop + "p*").c_str(), 0, nullptr, &found) == 0)
        for (size_t i = 0; i < found.gl_pathc; ++i)
            nodes.push_back(found.gl_pathv[i]);
    ::globfree(&found);
    return nodes;
}

class DeviceWiperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!Platform::LoopDevice::available())
            GTEST_SKIP() << "needs root and loop devices to attach the machine's drives";
    }
    TestSupport::TempRoot m_root{"wipe"};
};

struct ModeCase {
    const char* name;
    WipeMode mode;
    const char* trimData;
    u32 blockSize;
    bool zeroAfter;         // every block reads as zero afterwards
    bool overwriteExpected; // the log tells that zeros were written after the TRIM test
};

class DeviceWiperModes : public DeviceWiperTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(DeviceWiperModes, ErasesTheWholeDrive)
{
    const ModeCase& c = GetParam();
    WipeMachine machine(std::string("size=\"8M\" trim-data=\"") + c.trimData + "\" block-size=\"" +
                            std::to_string(c.blockSize) + "\"",
                        "", 8 << 20, 0x5A);
    ASSERT_NE(machine.drive(), nullptr);
    ASSERT_FALSE(machine.loop().empty());
    ASSERT_EQ(machine.drive()->getBlockSize(), c.blockSize);
    ASSERT_TRUE(machine.holdsByte(4 << 20, 0x5A));
    TestSupport::CaptureLog log;
    u64 current = 0, total = 0;
    EXPECT_EQ(wipe(machine.drive(), c.mode, false, &current, &total), resOK);
    EXPECT_EQ(total, (8u << 20) / c.blockSize);
    EXPECT_EQ(current, total);
    EXPECT_EQ(machine.allZero(), c.zeroAfter);
    // Whatever the drive returns after TRIM, the old data is gone.
    EXPECT_FALSE(machine.holdsByte(4 << 20, 0x5A));
    EXPECT_FALSE(machine.holdsByte(0, 0x5A));
    EXPECT_EQ(log.contains("overwriting with zeros"), c.overwriteExpected);
}

INSTANTIATE_TEST_SUITE_P(
    Drives, DeviceWiperModes,
    ::testing::Values(ModeCase{"TrimZeroing", wmTrim, "zeros", 512, true, false},
                      ModeCase{"OverwriteKeeping", wmOverwrite, "keep", 512, true, false},
                      ModeCase{"TestTrimZeroing", wmTestTrim, "zeros", 512, true, false},
                      ModeCase{"TestTrimKeeping", wmTestTrim, "keep", 512, true, true},
                      ModeCase{"TestTrimOtherBytes", wmTestTrim, "other", 512, false, false},
                      // The TRIM test reads one whole 4096-byte block back, not eight of them.
                      ModeCase{"TrimZeroing4K", wmTrim, "zeros", 4096, true, false},
                      ModeCase{"OverwriteKeeping4K", wmOverwrite, "keep", 4096, true, false},
                      ModeCase{"TestTrimZeroing4K", wmTestTrim, "zeros", 4096, true, false},
                      ModeCase{"TestTrimKeeping4K", wmTestTrim, "keep", 4096, true, true},
                      ModeCase{"TestTrimOtherBytes4K", wmTestTrim, "other", 4096, false, false}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// The erase page's choice follows IDENTIFY word 69 as the drive announces its TRIM behaviour.
TEST_F(DeviceWiperTest, ModeFollowsWhatTheDriveAnnouncesAfterTrim)
{
    struct Case {
        const char* trimData;
        WipeMode expected;
    } cases[] = {{"zeros", wmTrim}, {"other", wmTestTrim}, {"keep", wmTestTrim}};
    for (const Case& c : cases) {
        WipeMachine machine(std::string("size=\"1M\" trim-data=\"") + c.trimData + "\"", "");
        ASSERT_NE(machine.drive(), nullptr);
        u8 identify[512] = {};
        WinDev::WinDev query(kDrive);
        ASSERT_EQ(query.identify(identify), resOK);
        EXPECT_EQ(chooseWipeMode(true, identify), c.expected) << c.trimData;
        EXPECT_EQ(chooseWipeMode(false, identify), wmOverwrite) << c.trimData;
    }
}

TEST_F(DeviceWiperTest, RangesNeverExceed65534Blocks)
{
    WipeMachine machine("size=\"51200000\"", "");
    ASSERT_NE(machine.drive(), nullptr);
    ASSERT_EQ(machine.drive()->getBlockCount(), 100000u);
    TestSupport::CaptureLog log;
    EXPECT_EQ(wipe(machine.drive(), wmTrim, false), resOK);
    EXPECT_TRUE(log.contains(Log::llInfo, "(0)[0,65534](1)[65534,34466]"));
    EXPECT_FALSE(log.contains("(2)["));
}

struct LayoutCase {
    const char* name;
    const char* drive;
    const char* partitions;
};

class DeviceWiperLayouts : public DeviceWiperTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(DeviceWiperLayouts, UnmountsEveryVolumeAndLeavesAnEmptyLayout)
{
    const LayoutCase& c = GetParam();
    WipeMachine machine(c.drive, c.partitions);
    ASSERT_NE(machine.drive(), nullptr);
    ASSERT_EQ(machine.drive()->getLogicalDeviceCount(), 2u);
    std::string loop = machine.loop();
    ASSERT_EQ(partitionNodes(loop).size(), 2u);
    std::vector<std::string> folders = machine.mountFolders();
    ASSERT_EQ(folders.size(), 2u);

    EXPECT_EQ(wipe(machine.drive(), wmTrim, true), resOK);
    for (u32 i = 0; i < 2; ++i)
        EXPECT_TRUE(Platform::VolumeLock::mountPointsOf(machine.volumePath(i)).empty());
    EXPECT_TRUE(partitionNodes(loop).empty());
    EXPECT_TRUE(machine.allZero()) << machine.firstDifference();
    // The kernel and sfdisk find no partition table any more.
    EXPECT_NE(runCommand("sfdisk -d " + loop), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Drives, DeviceWiperLayouts,
    ::testing::Values(LayoutCase{"Gpt512", "size=\"48M\" table=\"gpt\"",
                                 "<partition size=\"16M\" fs=\"ext4\" label=\"SYS\"/>"
                                 "<partition fs=\"vfat\" label=\"DATA\"/>"},
                      LayoutCase{"Gpt4K", "size=\"48M\" table=\"gpt\" block-size=\"4096\"",
                                 "<partition size=\"16M\" fs=\"ext4\" label=\"SYS\"/>"
                                 "<partition fs=\"ext4\" label=\"DATA\"/>"}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// A volume that cannot be unmounted, because a file on it is held open or because the machine
// file has it refuse: strictly the lock fails; otherwise the erase still refuses to write
// under the mounted volume.
TEST_F(DeviceWiperTest, VolumeThatStaysMountedStopsTheEraseBeforeAnyWrite)
{
    enum Hold { fileHeldOpen, partitionRefuses, wholeDriveRefuses };
    struct Case {
        bool strict;
        Hold hold;
        Result expected;
        const char* logged;
    } cases[] = {{true, fileHeldOpen, resLockFailed, "for exclusive access"},
                 {false, fileHeldOpen, resSharingViolation, "Could not unmount"},
                 {true, partitionRefuses, resLockFailed, "for exclusive access"},
                 {false, partitionRefuses, resSharingViolation, "Could not unmount"},
                 {false, wholeDriveRefuses, resSharingViolation, "Could not unmount"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.strict ? "strict, " : "not strict, ") + std::to_string(c.hold));
        const bool whole = c.hold == wholeDriveRefuses;
        WipeMachine machine(whole ? "size=\"32M\" fs=\"ext4\" unmount=\"refuse\"" : "size=\"32M\" table=\"mbr\"",
                            whole ? std::string()
                                  : std::string("<partition fs=\"ext4\" label=\"BUSY\"") +
                                        (c.hold == partitionRefuses ? " unmount=\"refuse\"" : "") + "/>");
        ASSERT_NE(machine.drive(), nullptr);
        std::vector<std::string> folders = machine.mountFolders();
        ASSERT_EQ(folders.size(), 1u);
        int held = -1;
        if (c.hold == fileHeldOpen) {
            held = ::open((folders[0] + "/open.txt").c_str(), O_CREAT | O_RDWR, 0600);
            ASSERT_GE(held, 0);
            ASSERT_EQ(::write(held, "keep", 4), 4);
        }
        TestSupport::CaptureLog log;
        EXPECT_EQ(wipe(machine.drive(), wmOverwrite, c.strict), c.expected);
        EXPECT_TRUE(log.contains(Log::llError, c.logged));
        if (!c.strict) {
            EXPECT_TRUE(log.contains(Log::llInfo, "Could not lock"));
        }
        // Still mounted, and the drive still holds its table or file system: nothing written.
        EXPECT_FALSE(Platform::VolumeLock::mountPointsOf(machine.volumePath(0)).empty());
        EXPECT_EQ(runCommand("blkid -p " + machine.loop()), 0);
        if (held >= 0) {
            EXPECT_EQ(::pwrite(held, "more", 4, 4), 4);
            ::close(held);
        }
    }
}

// Another holder of the drive, or a drive that refuses exclusive use, fails the exclusive open:
// nothing is written and the volumes are mounted again.
TEST_F(DeviceWiperTest, RefusedExclusiveOpenFailsAndReleasesTheVolumes)
{
    for (bool refusing : {false, true}) {
        SCOPED_TRACE(refusing ? "the drive refuses" : "another handle holds the drive");
        WipeMachine machine(std::string("size=\"32M\" table=\"gpt\"") + (refusing ? " exclusive-open=\"refuse\"" : ""),
                            "<partition fs=\"ext4\" label=\"VOL\"/>");
        ASSERT_NE(machine.drive(), nullptr);
        std::string volume = machine.volumePath(0);
        ASSERT_FALSE(volume.empty());
        std::unique_ptr<Platform::Device> holder;
        if (!refusing) {
            holder = Platform::openDevice(kDrive, Platform::GENERIC_READ_WRITE_ACCESS,
                                          Platform::FILE_SHARE_READ | Platform::FILE_SHARE_WRITE);
            ASSERT_NE(holder, nullptr);
        }
        TestSupport::CaptureLog log;
        Utils::ErrorInfo cause;
        EXPECT_EQ(wipe(machine.drive(), wmOverwrite, true, nullptr, nullptr, &cause), resSharingViolation);
        EXPECT_TRUE(log.contains(Log::llError, "Could not open " + kDrive + " for exclusive access: 32"));
        // The OS error goes up with the result, naming the step.
        EXPECT_EQ(cause.result, resSharingViolation);
        EXPECT_EQ(cause.osError, Platform::ERROR_SHARING_VIOLATION);
        EXPECT_EQ(cause.what, "exclusive open of " + kDrive);
        // The partition is mounted again where it was, and its table is untouched.
        EXPECT_EQ(Platform::VolumeLock::mountPointsOf(volume), machine.mountFolders());
        EXPECT_EQ(runCommand("sfdisk -d " + machine.loop()), 0);
    }
}

// An erase run where the host's mounts cannot be read (a process in a mount namespace of its own
// that lacks the capability to look at process 1) fails before anything is unmounted or written,
// and its cause says why and which capability it lacks.
TEST_F(DeviceWiperTest, WithoutTheHostsMountsTheEraseSaysWhichCapabilityItLacks)
{
    WipeMachine machine("size=\"32M\" table=\"gpt\"", "<partition fs=\"ext4\" label=\"VOL\"/>");
    ASSERT_NE(machine.drive(), nullptr);
    const std::vector<std::string> folders = machine.mountFolders();
    ASSERT_EQ(folders.size(), 1u);
    std::string folder = folders[0];
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    // Only where the test runs in the host's mount namespace (that of process 1) is the volume
    // the host's.
    std::ifstream hostTable("/proc/1/mountinfo");
    const std::string host((std::istreambuf_iterator<char>(hostTable)), std::istreambuf_iterator<char>());
    if (host.find(" " + folder + " ") == std::string::npos)
        GTEST_SKIP() << "the test does not run in the host's mount namespace";
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(result[0]);
        std::string said = "setup";
        // A namespace of its own, holding no mount of the tests beside it, and no capability to
        // look at process 1: its worker thread inherits that.
        if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_SLAVE | MS_REC, nullptr) == 0 &&
            TestSupport::leaveOthersMounts()) {
            TestSupport::DroppedCapability ptrace(CAP_SYS_PTRACE);
            struct stat st {};
            if (::stat("/proc/1/ns/mnt", &st) == 0) {
                said = "readable";
            } else {
                Utils::ErrorInfo cause;
                const Result r = wipe(machine.drive(), wmOverwrite, true, nullptr, nullptr, &cause);
                said = std::to_string(static_cast<int>(r)) + "\n" + cause.detail;
            }
        }
        (void)!::write(result[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(result[1]);
    std::string answer;
    char buffer[512];
    for (ssize_t n; (n = ::read(result[0], buffer, sizeof(buffer))) > 0;)
        answer.append(buffer, static_cast<size_t>(n));
    ::close(result[0]);
    ::waitpid(child, nullptr, 0);
    ASSERT_NE(answer, "setup");
    if (answer == "readable")
        GTEST_SKIP() << "process 1's mount namespace stays readable without CAP_SYS_PTRACE here";
    const std::string detail = answer.substr(answer.find('\n') + 1);
    EXPECT_NE(answer.substr(0, answer.find('\n')), std::to_string(static_cast<int>(resOK))) << answer;
    EXPECT_NE(detail.find("host's mount namespace"), std::string::npos) << answer;
    EXPECT_NE(detail.find("CAP_SYS_PTRACE"), std::string::npos) << answer;
    // Nothing was unmounted or written.
    EXPECT_EQ(machine.mountFolders(), folders);
    EXPECT_EQ(runCommand("blkid -p " + machine.volumePath(0)), 0);
}

// A write that fails ends the erase with the drive's error and the block it reached; the
// overwrite is then not followed by a TRIM, and the blocks from the failing one on keep their
// data.
TEST_F(DeviceWiperTest, FailingWriteStopsTheEraseNamingTheBlock)
{
    struct Case {
        const char* name;
        WipeMode mode;
        const char* trimData;
        u64 failingBlock;
        u64 current;      // blocks done when it stopped
        u32 trimCommands; // DATA SET MANAGEMENT commands that reached the drive
        const char* logged;
    } cases[] = {
        {"overwrite", wmOverwrite, "zeros", 1000, 896, 0, "Could not write block 1000 of /dev/veldrin/sda: 1117"},
        {"test pattern", wmTestTrim, "keep", 0, 0, 0, "Could not write block 0 of /dev/veldrin/sda for the TRIM test: 1117"},
        {"overwrite after the TRIM test", wmTestTrim, "keep", 5000, 4992, 1,
         "Could not write block 5000 of /dev/veldrin/sda: 1117"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WipeMachine machine(std::string("size=\"4M\" trim-data=\"") + c.trimData + "\"",
                            "<fail-writes lba=\"" + std::to_string(c.failingBlock) + "\" count=\"4\" error=\"1117\"/>",
                            4 << 20, 0x5A);
        ASSERT_NE(machine.drive(), nullptr);
        TestSupport::CaptureLog log;
        u64 current = 0;
        Utils::ErrorInfo cause;
        EXPECT_EQ(wipe(machine.drive(), c.mode, false, &current, nullptr, &cause), resIOError);
        EXPECT_TRUE(log.contains(Log::llError, c.logged));
        EXPECT_EQ(cause.result, resIOError);
        EXPECT_EQ(cause.osError, Platform::ERROR_IO_DEVICE) << cause;
        EXPECT_NE(cause.what.find("of /dev/veldrin/sda"), std::string::npos) << cause;
        EXPECT_EQ(current, c.current);
        EXPECT_EQ(machine.emulated()->commandCount(0x06), c.trimCommands);
        EXPECT_TRUE(machine.holdsByte(c.failingBlock * 512, 0x5A));
        EXPECT_TRUE(machine.holdsByte((c.failingBlock + 4) * 512, 0x5A));
        if (c.failingBlock > 0) {
            EXPECT_TRUE(machine.holdsByte(c.failingBlock * 512 - 1, 0x00));
        }
    }
}

// The worker is caught at a known block by the drive's write gate, so these tests do not
// depend on how fast the overwrite runs. A stop requested there ends the erase after that
// write: current shows how far the zeros reached, and the rest of the drive keeps its data.
TEST_F(DeviceWiperTest, StopDuringOverwriteEndsAfterTheWriteUnderWay)
{
    WipeMachine machine("size=\"8M\"", "", 8 << 20, 0x5A);
    ASSERT_NE(machine.drive(), nullptr);
    std::shared_ptr<Platform::EmulatedDrive> drive = machine.emulated();
    const u64 gate = 8 * DeviceWiperThread::kOverwriteBlocks;
    drive->holdWrites(gate);
    DeviceWiperThread worker(machine.drive(), false, wmOverwrite);
    ASSERT_TRUE(worker.start());
    ASSERT_TRUE(drive->waitForHeldWrite(std::chrono::seconds(60)));
    worker.requestStop();
    drive->releaseWrites();
    worker.join();

    Result result = resOK;
    u64 current = 0, total = 0;
    worker.getStatus(result, current, total);
    EXPECT_EQ(result, resCancelled);
    EXPECT_EQ(total, (8u << 20) / 512);
    EXPECT_EQ(current, gate + DeviceWiperThread::kOverwriteBlocks);
    EXPECT_TRUE(machine.holdsByte(current * 512 - 1, 0x00));
    EXPECT_TRUE(machine.holdsByte(current * 512, 0x5A));
}

// cancel through the controller while the worker is held: the controller waits for the worker
// (its writes are let through one at a time until cancel returns) and reports resCancelled
// with the progress it reached.
TEST_F(DeviceWiperTest, CancelDuringOverwriteKeepsProgress)
{
    WipeMachine machine("size=\"8M\"", "");
    ASSERT_NE(machine.drive(), nullptr);
    std::shared_ptr<Platform::EmulatedDrive> drive = machine.emulated();
    const u64 gate = 8 * DeviceWiperThread::kOverwriteBlocks;
    drive->holdWrites(gate);
    DeviceWiper wiper(machine.drive(), wmOverwrite);
    ASSERT_EQ(wiper.start(false), resOK);
    EXPECT_EQ(wiper.start(false), resBusy);
    ASSERT_TRUE(drive->waitForHeldWrite(std::chrono::seconds(60)));

    std::atomic<bool> cancelled{false};
    Result cancelResult = resInternalError;
    std::thread canceller([&] {
        cancelResult = wiper.cancel();
        cancelled = true;
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!cancelled && std::chrono::steady_clock::now() < until)
        if (drive->waitForHeldWrite(std::chrono::milliseconds(10)))
            drive->permitWrite();
    drive->releaseWrites();
    canceller.join();

    EXPECT_EQ(cancelResult, resOK);
    EXPECT_FALSE(wiper.isActive());
    EXPECT_EQ(wiper.result(), resCancelled);
    EXPECT_GT(wiper.current(), gate);
    EXPECT_LE(wiper.current(), wiper.total());
    EXPECT_EQ(wiper.current() % DeviceWiperThread::kOverwriteBlocks, 0u);
    EXPECT_EQ(wiper.cancel(), resInactive);
}

// Only drives of the machine file can be opened for an erase; a host node is refused even when
// it is the very loop device behind a machine drive.
TEST_F(DeviceWiperTest, OnlyMachineDrivesOpen)
{
    WipeMachine machine("size=\"1M\"", "");
    ASSERT_NE(machine.drive(), nullptr);
    for (const std::string& path : {std::string("/dev/sda"), machine.loop(), std::string("/dev/veldrin/sdz")}) {
        Platform::ExclusiveDrive drive;
        EXPECT_FALSE(drive.open(path)) << path;
        EXPECT_EQ(Platform::lastError(), Platform::ERROR_FILE_NOT_FOUND) << path;
    }
    Platform::ExclusiveDrive drive;
    ASSERT_TRUE(drive.open(kDrive));
    Platform::ExclusiveDrive second;
    EXPECT_FALSE(second.open(kDrive));
    EXPECT_EQ(Platform::lastError(), Platform::ERROR_SHARING_VIOLATION);
}

}  // namespace

}  // namespace DeviceWiperTestUnit
