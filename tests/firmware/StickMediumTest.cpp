// The stick form on an emulated removable USB drive of the test's machine, attached as a loop
// device with two mounted FAT volumes: both are dismounted, the stick is written, and the
// world's FAT tools read the new volume from the loop device. A held volume that another
// process still has open (a file system daemon after its unmount) keeps the writer waiting.
#include "firmware/ImageBuilder.h"

#include "devices/DeviceManagerImpl.h"
#include "support/MachineFixture.h"
#include "firmware/MediumResources.h"
#include "platform/emulated/EmulatedMachine.h"
#include "platform/Errors.h"
#include "platform/linux/LoopDevice.h"
#include "platform/emulated/MachineAttachment.h"
#include "platform/StickVolumes.h"
#include "support/CaptureLog.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace StickMediumTestUnit {  // the unit's own names: test binaries are unity builds

using TestSupport::memoryStream;
using TestSupport::runTool;

namespace {

const char* const kStickMachine = R"(
  <drive path="/dev/veldrin/sdu" size="48M" bus="usb" removable="yes" table="mbr" serial="USB0042"
         transport="sat" vendor="Stick">
    <partition size="20M" fs="vfat" label="FIRST"/>
    <partition fs="vfat" label="SECOND"/>
  </drive>
)";

TEST(StickMedium, MountedVolumesAreDismountedAndTheStickIsWritten)
{
    if (!Platform::LoopDevice::available())
        GTEST_SKIP() << "needs root and loop devices to attach and mount the machine's stick";
    TestSupport::TempFolder folder;
    ASSERT_EQ(TestSupport::makeMediumResources(folder.path(), "STICK-MARKER"), "");
    TestSupport::MachineFixture machine(kStickMachine);
    {
        std::unique_ptr<Devices::DeviceManager> manager(Devices::Win32::createDeviceManager());
        ASSERT_EQ(manager->refresh(), resOK);
        ASSERT_EQ(manager->getPhysicalDeviceCount(), 1u);
        Devices::PhysicalDevice* stick = manager->getPhysicalDevice(0);
        ASSERT_EQ(stick->getBusType(), Devices::btUSB);
        std::vector<std::string> mounts;
        for (u32 i = 0; i < stick->getLogicalDeviceCount(); ++i) {
            Devices::LogicalDevice* volume = manager->findLogicalDevice(stick->getLogicalDeviceIdentifier(i));
            ASSERT_NE(volume, nullptr);
            for (u32 m = 0; m < volume->getMountPointCount(); ++m)
                mounts.push_back(volume->getMountPoint(m));
        }
        ASSERT_EQ(mounts.size(), 2u) << "both volumes of the stick are mounted";
        for (const std::string& mount : mounts)
            EXPECT_NE(runTool("findmnt -n '" + mount + "'").output, "") << mount;

        TestSupport::CaptureLog log;
        TrovikApp::ImageBuilder builder(folder / "res", stick,
                                        {{"firmware.bin", memoryStream(TestSupport::patternText(2000, 3))}});
        ASSERT_TRUE(builder.start());
        builder.join();
        ASSERT_EQ(builder.result(), resOK);
        for (const std::string& mount : mounts) {
            EXPECT_EQ(runTool("findmnt -n '" + mount + "'").output, "") << mount;
            EXPECT_TRUE(log.contains("Dismounted " + mount)) << mount;
        }
    }

    const std::string loop = machine.machine()->attachment().loopPath("/dev/veldrin/sdu");
    ASSERT_FALSE(loop.empty());
    // The layout was read again: the old partitions are gone, the whole stick is one volume.
    EXPECT_EQ(runTool("lsblk -n -o NAME '" + loop + "' | wc -l", TestSupport::ToolErrors::Apart).output, "1\n");
    const auto fsck = runTool("fsck.fat -n -v '" + loop + "'");
    EXPECT_EQ(fsck.exitCode, 0) << fsck.output;
    const auto dir = runTool("mdir -i '" + loop + "' -b ::/ | sort", TestSupport::ToolErrors::Apart);  // mdir warns on a device
    EXPECT_EQ(dir.output, "::/BOOT/\n::/BZIMAGE\n::/LDLINUX.C32\n::/LDLINUX.SYS\n::/RAMDISK.GZ\n");
    const auto kernel = runTool("mcopy -n -i '" + loop + "' ::/BZIMAGE '" + (folder / "kernel.out") + "' && cmp '" +
                                (folder / "kernel.out") + "' '" + (folder / "res/bzImage") + "'");
    EXPECT_EQ(kernel.exitCode, 0) << kernel.output;
    Platform::EmulatedMachine::release(machine.file());
}

// A child process opens the volume, says so through one pipe and keeps it open until the other
// pipe is closed: while it does, the wait ends unsuccessfully; once it let go, successfully.
TEST(StickMedium, AHeldVolumeOpenInAnotherProcessIsWaitedFor)
{
    if (!Platform::LoopDevice::available())
        GTEST_SKIP() << "needs root and loop devices for a block device to hold";
    TestSupport::TempFolder folder;
    const std::string image = folder / "volume.img";
    {
        std::ofstream out(image, std::ios::binary);
        out.seekp((1 << 20) - 1);
        out.put('\0');
    }
    Platform::LoopDevice loop;
    ASSERT_TRUE(loop.attachBare(image, 512));
    Platform::StickVolumes volumes;
    ASSERT_TRUE(volumes.hold(loop.path()));
    // Only this process has it open (once a probe of the new device, if any, is done).
    EXPECT_TRUE(volumes.waitUntilUnused(30000));

    int opened[2], release[2];
    ASSERT_EQ(::pipe(opened), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(release[1]);
        const int fd = ::open(loop.path().c_str(), O_RDONLY);
        const char ready = fd >= 0 ? 'y' : 'n';
        char ignored;
        if (::write(opened[1], &ready, 1) == 1)
            (void)!::read(release[0], &ignored, 1);
        ::_exit(0);
    }
    ::close(opened[1]);
    ::close(release[0]);
    char ready = 0;
    ASSERT_EQ(::read(opened[0], &ready, 1), 1);
    ASSERT_EQ(ready, 'y');
    EXPECT_FALSE(volumes.waitUntilUnused(100));
    EXPECT_EQ(Platform::lastError(), Platform::ERROR_SHARING_VIOLATION);
    ::close(release[1]);
    EXPECT_TRUE(volumes.waitUntilUnused(30000));
    ::waitpid(child, nullptr, 0);
    ::close(opened[0]);
    volumes.release();
}

}  // namespace

}  // namespace StickMediumTestUnit
