// The property map of a drive and a volume, on small fakes of the device model.
#include "devices/DeviceProperties.h"
#include "support/FakeDevices.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace DevicePropertiesTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Devices;

namespace {

using TestSupport::FakeVolume;
using FakeManager = TestSupport::FakeDeviceManager;

// The drive of these tests: three volumes of which the manager knows two, texts with blanks.
std::unique_ptr<TestSupport::FakeDrive> makeDrive(DeviceManager* manager)
{
    auto drive = std::make_unique<TestSupport::FakeDrive>(manager, std::vector<std::string>{"LD:a", "LD:unknown", "LD:c"});
    drive->model = "  Model X\t";
    drive->serial = " S1 ";
    drive->bus = btUSB;
    drive->port = 7;
    drive->mediaPresent = false;
    return drive;
}

}  // namespace

TEST(DeviceProperties, DriveListsItsKnownVolumesAndTheirMountPoints)
{
    FakeManager manager;
    manager.volumes["LD:a"] = std::make_unique<FakeVolume>("LD:a", std::vector<std::string>{"/mnt/a/", "/srv/a/"});
    manager.volumes["LD:c"] = std::make_unique<FakeVolume>("LD:c", std::vector<std::string>{"/mnt/c/"});
    std::unique_ptr<TestSupport::FakeDrive> fake = makeDrive(&manager);
    PhysicalDevice& drive = *fake;

    Utils::TextVariables out;
    getDeviceProperties(drive, out);
    EXPECT_EQ(out.get("LogicalDeviceCount"), "3");
    EXPECT_EQ(out.get("LogicalDevice0"), "LD:a");
    EXPECT_FALSE(out.contains("LogicalDevice1"));
    EXPECT_EQ(out.get("LogicalDevice2"), "LD:c");
    EXPECT_EQ(out.get("MountPoints"), "/mnt/a/ /srv/a/ /mnt/c/");
    EXPECT_EQ(out.get("HardwareModel"), "Model X");
    EXPECT_EQ(out.get("HardwareSerial"), "S1");
    EXPECT_EQ(out.get("BusType"), "btUSB");
    EXPECT_EQ(out.get("DeviceClass"), "dcPhysical");
    EXPECT_EQ(out.get("PortNumber"), "7");
    EXPECT_EQ(out.get("MediaPresent"), "false");

    // A second call keeps every value the map holds.
    out["HardwareModel"] = "kept";
    getDeviceProperties(drive, out);
    EXPECT_EQ(out.get("HardwareModel"), "kept");
}

TEST(DeviceProperties, VolumeListsMountPointsAndDrives)
{
    FakeVolume volume("LD:v", {});
    Utils::TextVariables out;
    getDeviceProperties(volume, out);
    EXPECT_EQ(out.get("MountCount"), "0");
    EXPECT_EQ(out.get("MountPoints"), "");
    EXPECT_FALSE(out.contains("MountPoint0"));
    EXPECT_EQ(out.get("PhysicalDevice0"), "PD:drive");
    EXPECT_EQ(out.get("VolumeSerial"), "1234:ABCD");
    EXPECT_EQ(out.get("DeviceType"), "ldtFixedDisk");
    EXPECT_EQ(out.get("UsedBlockCount"), "90");

    FakeVolume mounted("LD:w", {"/", "/boot/"});
    Utils::TextVariables more;
    getDeviceProperties(mounted, more);
    EXPECT_EQ(more.get("MountPoint1"), "/boot/");
    EXPECT_EQ(more.get("MountPoints"), "/ /boot/");
}

}  // namespace DevicePropertiesTestUnit
