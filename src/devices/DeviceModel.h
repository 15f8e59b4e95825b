// The device model: the platform-free view of the machine's storage that callers use. Drives
// (physical devices), volumes (logical devices) and byte ranges of image files handled like
// drives (virtual devices), all listed and owned by one device manager.
//
// Drives and volumes refer to each other by identifier, never by pointer: "PD:" + the drive's
// instance ID, "LD:" + the volume's instance ID; a virtual device's identifier is its image
// path. A manager's refresh replaces every drive and volume object, so holders keep
// identifiers across a refresh. Texts returned by the getters live as long as the device.
#pragma once

#include "runtime/BlockReader.h"
#include "runtime/BlockWriter.h"
#include "runtime/Result.h"
#include "base/Types.h"

namespace Devices {

enum EDeviceClass : i32 { dcUnknown = 0, dcPhysical = 1, dcLogical = 2, dcVirtual = 3 };
enum EPhysicalDeviceType : i32 {
    pdtUnknown = 0,
    pdtFixedDisk = 1,
    pdtRemovableDisk = 2,
    pdtCDDVD = 3,
    pdtFloppy = 4,
    pdtOther = 5,
};
enum ELogicalDeviceType : i32 {
    ldtUnknown = 0,
    ldtFixedDisk = 1,
    ldtRemovableDisk = 2,
    ldtCDDVD = 3,
    ldtFloppy = 4,
    ldtOther = 5,
};
enum EBusType : i32 {
    btUnknown = 0,
    btATAPI = 1,
    btUSB = 2,
    btFireWire = 3,
    btSCSI = 4,
    btSATA = 5,
    btFloppy = 6,
    btLoopback = 7,
    btOther = 8,
};

class DeviceManager;

// What every device offers.
class Device {
public:
    Device() = default;
    virtual ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    virtual DeviceManager* getDeviceManager() = 0;
    virtual EDeviceClass getDeviceClass() = 0;
    virtual const char* getIdentifier() = 0;
    // The path the device is opened by; empty when it has none.
    virtual const char* getUniquePath() = 0;
    virtual const char* getPropertyIdentifier() = 0;
    virtual bool hasReadAccess() = 0;
    virtual bool hasWriteAccess() = 0;
    virtual bool isReadOnly() = 0;
    virtual bool isReady() = 0;
    virtual u32 getBlockSize() = 0;
    virtual u64 getBlockCount() = 0;
    virtual u32 getOptimalBlockCount() = 0;
    // Re-reads the changeable state of this device.
    virtual void refresh() = 0;
    // On resOK the out pointer holds a new reader (writer) over the whole device, owned by the
    // caller; on failure it is left untouched.
    virtual Result createBlockReader(Utils::BlockReader*& reader) = 0;
    virtual Result createBlockWriter(Utils::BlockWriter*& writer) = 0;
    virtual bool isHardwareDevice() = 0;
    // True when the file-system path lies on this device. Paths compare case-sensitively.
    virtual bool containsPath(const char* path) = 0;
};

// A drive.
class PhysicalDevice : public Device {
public:
    virtual EPhysicalDeviceType getDeviceType() = 0;
    virtual const char* getHardwareVendor() = 0;
    virtual const char* getHardwareModel() = 0;
    virtual const char* getHardwareSerial() = 0;
    virtual const char* getHardwareRevision() = 0;
    virtual const char* getMediaSerial() = 0;
    virtual bool isDevicePresent() = 0;
    virtual bool isMediaPresent() = 0;
    virtual EBusType getBusType() = 0;
    // The bus the drive's storage descriptor names (the system's STORAGE_BUS_TYPE number, e.g.
    // 11 for SATA); 0 when unknown. It tells apart what the enumerator groups together (a SATA
    // drive is enumerated like an ATAPI one).
    virtual u32 getStorageBusType() { return 0; }
    virtual u32 getLogicalDeviceCount() = 0;
    // Null when index >= count.
    virtual const char* getLogicalDeviceIdentifier(u32 index) = 0;
    virtual i32 getPortNumber() = 0;
};

// A volume.
class LogicalDevice : public Device {
public:
    virtual ELogicalDeviceType getDeviceType() = 0;
    virtual u32 getDeviceNameCount() = 0;
    // The volume's stable name, then its device node. Null when index >= count.
    virtual const char* getDeviceName(u32 index) = 0;
    virtual u32 getMountPointCount() = 0;
    // Null when index >= count.
    virtual const char* getMountPoint(u32 index) = 0;
    virtual u32 getPhysicalDeviceCount() = 0;
    // Null when index >= count.
    virtual const char* getPhysicalDeviceIdentifier(u32 index) = 0;
    virtual const char* getVolumeLabel() = 0;
    // "XXXX:XXXX"; empty when unknown.
    virtual const char* getVolumeSerial() = 0;
    virtual bool isFormatted() = 0;
    virtual u64 getFreeBlockCount() = 0;
    virtual u64 getUsedBlockCount() = 0;
    virtual u64 getFreeReservedBlockCount() = 0;
};

// A byte range of an image file used as a read-only device.
class VirtualDevice : public Device {
public:
    virtual const char* getImagePath() = 0;
    virtual u64 getStartOffset() = 0;
    virtual u64 getEndOffset() = 0;
};

// Lists and owns the devices.
class DeviceManager {
public:
    DeviceManager() = default;
    virtual ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    virtual void setEnumerateFloppies(bool enumerate) = 0;
    virtual void setEnumerateCDROMs(bool enumerate) = 0;
    // Rebuilds the drive and volume lists; always resOK.
    virtual Result refresh() = 0;
    virtual u32 getPhysicalDeviceCount() = 0;
    virtual PhysicalDevice* findPhysicalDevice(const char* identifier) = 0;
    virtual PhysicalDevice* getPhysicalDevice(u32 index) = 0;
    virtual u32 getLogicalDeviceCount() = 0;
    virtual LogicalDevice* findLogicalDevice(const char* identifier) = 0;
    virtual LogicalDevice* getLogicalDevice(u32 index) = 0;
    virtual u32 getVirtualDeviceCount() = 0;
    virtual VirtualDevice* findVirtualDevice(const char* identifier) = 0;
    virtual VirtualDevice* getVirtualDevice(u32 index) = 0;
    // resInvalidParameter when a virtual device of that path exists, or the block size is 0,
    // or the end lies before the start. Equal offsets mean up to the end of the file.
    virtual Result addVirtualDevice(const char* imagePath, u64 startOffset, u64 endOffset, u32 blockSize) = 0;
    virtual Result removeVirtualDevice(const char* imagePath) = 0;
    virtual void releaseBlockReader(Utils::BlockReader* reader) = 0;
    virtual void releaseBlockWriter(Utils::BlockWriter* writer) = 0;
};

}  // namespace Devices
