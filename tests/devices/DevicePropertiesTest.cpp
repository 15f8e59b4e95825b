// The property map of a drive and a volume, on small fakes of the device model.
#include "devices/DeviceImplBase.h"
#include "devices/DeviceProperties.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

using namespace Devices;

namespace {

class FakeVolume : public Win32::DeviceImplBase<LogicalDevice> {
public:
    FakeVolume(const std::string& id, std::vector<std::string> mounts)
        : DeviceImplBase(nullptr, dcLogical), m_mounts(std::move(mounts))
    {
        m_identifier = id;
    }
    void refresh() override {}
    Result createBlockReader(Utils::BlockReader*&) override { return resNotReady; }
    Result createBlockWriter(Utils::BlockWriter*&) override { return resReadOnly; }
    bool isHardwareDevice() override { return true; }
    bool containsPath(const char*) override { return false; }
    ELogicalDeviceType getDeviceType() override { return ldtFixedDisk; }
    u32 getDeviceNameCount() override { return 0; }
    const char* getDeviceName(u32) override { return ""; }
    u32 getMountPointCount() override { return static_cast<u32>(m_mounts.size()); }
    const char* getMountPoint(u32 i) override { return i < m_mounts.size() ? m_mounts[i].c_str() : nullptr; }
    u32 getPhysicalDeviceCount() override { return 1; }
    const char* getPhysicalDeviceIdentifier(u32 i) override { return i == 0 ? "PD:drive" : nullptr; }
    const char* getVolumeLabel() override { return "LABEL"; }
    const char* getVolumeSerial() override { return "1234:ABCD"; }
    bool isFormatted() override { return true; }
    u64 getFreeBlockCount() override { return 10; }
    u64 getUsedBlockCount() override { return 90; }
    u64 getFreeReservedBlockCount() override { return 2; }

private:
    std::vector<std::string> m_mounts;
};

class FakeManager : public DeviceManager {
public:
    std::map<std::string, std::unique_ptr<LogicalDevice>> volumes;

    void setEnumerateFloppies(bool) override {}
    void setEnumerateCDROMs(bool) override {}
    Result refresh() override { return resOK; }
    u32 getPhysicalDeviceCount() override { return 0; }
    PhysicalDevice* findPhysicalDevice(const char*) override { return nullptr; }
    PhysicalDevice* getPhysicalDevice(u32) override { return nullptr; }
    u32 getLogicalDeviceCount() override { return static_cast<u32>(volumes.size()); }
    LogicalDevice* findLogicalDevice(const char* id) override
    {
        auto it = volumes.find(id);
        return it == volumes.end() ? nullptr : it->second.get();
    }
    LogicalDevice* getLogicalDevice(u32) override { return nullptr; }
    u32 getVirtualDeviceCount() override { return 0; }
    VirtualDevice* findVirtualDevice(const char*) override { return nullptr; }
    VirtualDevice* getVirtualDevice(u32) override { return nullptr; }
    Result addVirtualDevice(const char*, u64, u64, u32) override { return resNotFound; }
    Result removeVirtualDevice(const char*) override { return resNotFound; }
    void releaseBlockReader(Utils::BlockReader*) override {}
    void releaseBlockWriter(Utils::BlockWriter*) override {}
};

class FakeDrive : public Win32::DeviceImplBase<PhysicalDevice> {
public:
    explicit FakeDrive(DeviceManager* manager) : DeviceImplBase(manager, dcPhysical) { m_identifier = "PD:drive"; }
    void refresh() override {}
    Result createBlockReader(Utils::BlockReader*&) override { return resNotReady; }
    Result createBlockWriter(Utils::BlockWriter*&) override { return resReadOnly; }
    bool isHardwareDevice() override { return true; }
    bool containsPath(const char*) override { return false; }
    EPhysicalDeviceType getDeviceType() override { return pdtFixedDisk; }
    const char* getHardwareVendor() override { return ""; }
    const char* getHardwareModel() override { return "  Model X\t"; }
    const char* getHardwareSerial() override { return " S1 "; }
    const char* getHardwareRevision() override { return "1.0"; }
    const char* getMediaSerial() override { return ""; }
    bool isDevicePresent() override { return true; }
    bool isMediaPresent() override { return false; }
    EBusType getBusType() override { return btUSB; }
    u32 getLogicalDeviceCount() override { return 3; }
    const char* getLogicalDeviceIdentifier(u32 i) override
    {
        static const char* const ids[] = {"LD:a", "LD:unknown", "LD:c"};
        return i < 3 ? ids[i] : nullptr;
    }
    i32 getPortNumber() override { return 7; }
};

}  // namespace

TEST(DeviceProperties, DriveListsItsKnownVolumesAndTheirMountPoints)
{
    FakeManager manager;
    manager.volumes["LD:a"] = std::make_unique<FakeVolume>("LD:a", std::vector<std::string>{"/mnt/a/", "/srv/a/"});
    manager.volumes["LD:c"] = std::make_unique<FakeVolume>("LD:c", std::vector<std::string>{"/mnt/c/"});
    FakeDrive drive(&manager);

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
