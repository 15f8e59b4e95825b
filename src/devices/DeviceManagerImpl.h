// Our device manager: its refresh lists the machine's drives and volumes through the platform
// layer, decides which drive holds which volume (by extents for disks, by volume name for
// CD-ROM, write-once and floppy drives), and builds one drive object per drive and one volume
// object per volume. It keeps the mount-point table the volumes consult, and the virtual
// devices it is asked to add.
#pragma once

#include "devices/DeviceInfo.h"
#include "devices/DeviceModel.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Devices::Win32 {

// Makes a new, empty manager that the caller owns.
DeviceManager* createDeviceManager();

// Removes from a drive's extents every extent that contains a later extent of the same disk
// (extended-partition containers, the first of two identical extents).
void dropContainerExtents(std::vector<DiskExtent>& extents);
// True when inner lies within outer on the same disk.
bool extentInside(const DiskExtent& inner, const DiskExtent& outer);

// The drive-volume links of one refresh, both directions, in insertion order, duplicates kept.
struct DeviceLinks {
    std::multimap<std::string, std::string> driveToVolumes;
    std::multimap<std::string, std::string> volumeToDrives;
    void add(const std::string& drive, const std::string& volume);
    std::vector<std::string> volumesOf(const std::string& drive) const;
    std::vector<std::string> drivesOf(const std::string& volume) const;
};

// The volume name behind a path; false when it has none. Stands between the linking and the
// platform layer so that the linking can be tried on made-up records.
using VolumeNameLookup = std::function<bool(const std::string& path, std::string& name)>;

// Links the drive records to the volume records. A drive that cannot be linked as its class
// requires (a CD-ROM, write-once or floppy drive without exactly one interface path, or whose
// volume is not found) is removed from drives. Names that could not be read never match.
DeviceLinks linkDrivesAndVolumes(std::map<std::string, DeviceInfo>& drives,
                                 const std::map<std::string, DeviceInfo>& volumes, const VolumeNameLookup& lookup);

class DeviceManagerImpl : public DeviceManager {
public:
    DeviceManagerImpl();
    ~DeviceManagerImpl() override;

    void setEnumerateFloppies(bool enumerate) override { m_enumerateFloppies = enumerate; }
    void setEnumerateCDROMs(bool enumerate) override { m_enumerateCDROMs = enumerate; }
    Result refresh() override;
    u32 getPhysicalDeviceCount() override { return static_cast<u32>(m_physical.size()); }
    PhysicalDevice* findPhysicalDevice(const char* identifier) override;
    PhysicalDevice* getPhysicalDevice(u32 index) override;
    u32 getLogicalDeviceCount() override { return static_cast<u32>(m_logical.size()); }
    LogicalDevice* findLogicalDevice(const char* identifier) override;
    LogicalDevice* getLogicalDevice(u32 index) override;
    u32 getVirtualDeviceCount() override { return static_cast<u32>(m_virtual.size()); }
    VirtualDevice* findVirtualDevice(const char* identifier) override;
    VirtualDevice* getVirtualDevice(u32 index) override;
    Result addVirtualDevice(const char* imagePath, u64 startOffset, u64 endOffset, u32 blockSize) override;
    Result removeVirtualDevice(const char* imagePath) override;
    void releaseBlockReader(Utils::BlockReader* reader) override;
    void releaseBlockWriter(Utils::BlockWriter* writer) override;

    // The mount points of the volume with that name, in table order.
    void matchMountPoints(const std::string& volumeName, std::vector<std::string>& mountPoints) const;

private:
    void buildMountPointMap();
    void logMaps();

    bool m_enumerateCDROMs = true;
    bool m_enumerateFloppies = false;
    std::vector<std::unique_ptr<PhysicalDevice>> m_physical;
    std::vector<std::unique_ptr<LogicalDevice>> m_logical;
    std::vector<std::unique_ptr<VirtualDevice>> m_virtual;
    std::multimap<std::string, std::string> m_mountPoints;
};

}  // namespace Devices::Win32
