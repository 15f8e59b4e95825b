// One drive or volume as a refresh of the device manager sees it: the record the platform layer
// lists for it, in the shape the manager works with (interface paths per class, extents, bus
// name), plus what the drive and volume objects need to open it. Lives only during a refresh.
#pragma once

#include "platform/StorageRecords.h"
#include "base/Types.h"

#include <set>
#include <string>
#include <vector>

namespace Devices::Win32 {

// The device-interface classes a refresh lists, in listing order: four of drives, two of
// volumes.
enum EInterfaceClass : i32 {
    icDisk = 0,
    icCDROM = 1,
    icWriteOnceDisk = 2,
    icFloppy = 3,
    icVolume = 4,
    icHiddenVolume = 5,
};

struct DiskExtent {
    u32 DiskNumber = 0xFFFFFFFF;
    u64 Offset = 0;
    u64 Length = 0;
};

class DeviceInfo {
public:
    DeviceInfo() = default;
    DeviceInfo(EInterfaceClass interfaceClass, const Platform::StorageRecord& record);

    // Writes the record to the log at debug level, one line per field.
    void dump() const;

    // The class the record was listed under.
    EInterfaceClass interfaceClass = icDisk;
    std::string InstanceID;
    std::string PhysicalDeviceObjectName;
    std::string EnumeratorName;
    std::string Class;
    std::string DriverName;
    std::string DriverDate;
    std::string ProviderName;
    std::string DriverVersion;
    std::set<std::string> VolumeDIPath;
    std::set<std::string> DiskDIPath;
    std::set<std::string> CDROMDIPath;
    std::set<std::string> WriteOnceDiskDIPath;
    std::set<std::string> FloppyDIPath;
    std::vector<DiskExtent> extents;
    u32 portNumber = 0;
    // Where the device's blocks are read and written; whether its medium is removable; the
    // partition number of a volume (-1 unknown, 0 a whole disk).
    std::string dataPath;
    bool removable = false;
    i32 partitionNumber = -1;
};

// The interface class a platform record belongs to.
EInterfaceClass interfaceClassOf(Platform::StorageClass storageClass);

}  // namespace Devices::Win32
