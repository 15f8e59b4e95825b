// Test helper: small fakes of the device model - a volume and a drive whose answers are plain
// fields a test sets, and a manager that lists no drives and finds the volumes put in it.
#pragma once

#include "devices/DeviceImplBase.h"
#include "devices/DeviceModel.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace TestSupport {

// A volume whose answers are the public fields below, so a test sets a field and the code under
// test reads it back through the LogicalDevice interface; it is built with no manager, and its
// identifier goes into the base's own field after the base is constructed.
class FakeVolume : public Devices::Win32::DeviceImplBase<Devices::LogicalDevice> {
public:
    FakeVolume(const std::string& id, std::vector<std::string> mountPoints)
        : DeviceImplBase(nullptr, Devices::dcLogical), mounts(std::move(mountPoints))
    {
        m_identifier = id;
    }
    void setUniquePath(const std::string& path) { m_uniquePath = path; }

    std::vector<std::string> mounts;
    // Defaults to "PD:drive", the identifier every FakeDrive gives itself, so a volume and a drive
    // pair up with no setup.
    std::vector<std::string> holders{"PD:drive"};
    std::string label = "LABEL";
    std::string serial = "1234:ABCD";
    u64 freeBlocks = 10;
    u64 usedBlocks = 90;
    u64 reservedBlocks = 2;

    void refresh() override {}
    // No reader or writer is ever made: reading answers resNotReady, writing resReadOnly, and the
    // out pointer is left as it was.
    Result createBlockReader(Utils::BlockReader*&) override { return resNotReady; }
    Result createBlockWriter(Utils::BlockWriter*&) override { return resReadOnly; }
    bool isHardwareDevice() override { return true; }
    bool containsPath(const char*) override { return false; }
    Devices::ELogicalDeviceType getDeviceType() override { return Devices::ldtFixedDisk; }
    u32 getDeviceNameCount() override { return 0; }
    const char* getDeviceName(u32) override { return ""; }
    u32 getMountPointCount() override { return static_cast<u32>(mounts.size()); }
    // An index at or past the end gives nullptr rather than failing, as
    // getPhysicalDeviceIdentifier and the drive's getLogicalDeviceIdentifier do too.
    const char* getMountPoint(u32 i) override { return i < mounts.size() ? mounts[i].c_str() : nullptr; }
    u32 getPhysicalDeviceCount() override { return static_cast<u32>(holders.size()); }
    const char* getPhysicalDeviceIdentifier(u32 i) override { return i < holders.size() ? holders[i].c_str() : nullptr; }
    const char* getVolumeLabel() override { return label.c_str(); }
    const char* getVolumeSerial() override { return serial.c_str(); }
    bool isFormatted() override { return true; }
    // The block counts are returned unchanged, with defaults of 10 free, 90 used and 2 reserved.
    u64 getFreeBlockCount() override { return freeBlocks; }
    u64 getUsedBlockCount() override { return usedBlocks; }
    u64 getFreeReservedBlockCount() override { return reservedBlocks; }
};

// A drive built with the manager it is given and the identifiers of its volumes; its identifier is
// always "PD:drive", so two FakeDrives in one test share it.
class FakeDrive : public Devices::Win32::DeviceImplBase<Devices::PhysicalDevice> {
public:
    FakeDrive(Devices::DeviceManager* manager, std::vector<std::string> volumeIds)
        : DeviceImplBase(manager, Devices::dcPhysical), volumes(std::move(volumeIds))
    {
        m_identifier = "PD:drive";
    }
    void setUniquePath(const std::string& path) { m_uniquePath = path; }
    // Writes the base's block size directly; without a call it keeps whatever the base set.
    void setBlockSize(u32 size) { m_blockSize = size; }

    std::vector<std::string> volumes;
    // Empty by default, so getHardwareVendor returns "" until a test sets it.
    std::string vendor;
    std::string model = "Model";
    std::string serial = "S";
    std::string revision = "1.0";
    Devices::EBusType bus = Devices::btSATA;
    bool mediaPresent = true;
    i32 port = 0;

    void refresh() override {}
    Result createBlockReader(Utils::BlockReader*&) override { return resNotReady; }
    Result createBlockWriter(Utils::BlockWriter*&) override { return resReadOnly; }
    bool isHardwareDevice() override { return true; }
    bool containsPath(const char*) override { return false; }
    Devices::EPhysicalDeviceType getDeviceType() override { return Devices::pdtFixedDisk; }
    const char* getHardwareVendor() override { return vendor.c_str(); }
    const char* getHardwareModel() override { return model.c_str(); }
    const char* getHardwareSerial() override { return serial.c_str(); }
    const char* getHardwareRevision() override { return revision.c_str(); }
    const char* getMediaSerial() override { return ""; }
    // The device always counts as present; only the media follows a field.
    bool isDevicePresent() override { return true; }
    bool isMediaPresent() override { return mediaPresent; }
    Devices::EBusType getBusType() override { return bus; }
    u32 getLogicalDeviceCount() override { return static_cast<u32>(volumes.size()); }
    const char* getLogicalDeviceIdentifier(u32 i) override { return i < volumes.size() ? volumes[i].c_str() : nullptr; }
    i32 getPortNumber() override { return port; }
};

// A manager that owns the volumes put in its map; it lists no drives, so a FakeDrive is reached
// only through a pointer the test holds.
class FakeDeviceManager : public Devices::DeviceManager {
public:
    std::map<std::string, std::unique_ptr<Devices::LogicalDevice>> volumes;

    void setEnumerateFloppies(bool) override {}
    void setEnumerateCDROMs(bool) override {}
    Result refresh() override { return resOK; }
    u32 getPhysicalDeviceCount() override { return 0; }
    Devices::PhysicalDevice* findPhysicalDevice(const char*) override { return nullptr; }
    Devices::PhysicalDevice* getPhysicalDevice(u32) override { return nullptr; }
    u32 getLogicalDeviceCount() override { return static_cast<u32>(volumes.size()); }
    // Lookup is by exact identifier, the map's key; an identifier not in the map gives nullptr.
    Devices::LogicalDevice* findLogicalDevice(const char* id) override
    {
        auto it = volumes.find(id);
        return it == volumes.end() ? nullptr : it->second.get();
    }
    // Access by index always gives nullptr, whatever getLogicalDeviceCount reports; only
    // findLogicalDevice reaches a volume.
    Devices::LogicalDevice* getLogicalDevice(u32) override { return nullptr; }
    u32 getVirtualDeviceCount() override { return 0; }
    Devices::VirtualDevice* findVirtualDevice(const char*) override { return nullptr; }
    Devices::VirtualDevice* getVirtualDevice(u32) override { return nullptr; }
    // Virtual devices can be neither added nor removed: both answer resNotFound and change
    // nothing.
    Result addVirtualDevice(const char*, u64, u64, u32) override { return resNotFound; }
    Result removeVirtualDevice(const char*) override { return resNotFound; }
    void releaseBlockReader(Utils::BlockReader*) override {}
    void releaseBlockWriter(Utils::BlockWriter*) override {}
};

}  // namespace TestSupport
