// Where the device model's records come from: one record per drive and per volume the machine
// has, as plain data, and the few live queries the drives and volumes make afterwards (volume
// names, mount points, geometry, file-system information, free space).
//
// The process's storage backend (StorageBackend) answers them. For a machine file only its
// drives are listed: each drive's image is attached as a loop device where the machine allows
// it (root, loop devices) and its partitions are mounted below the state folder, so volumes are
// Linux's real ones; elsewhere a drive is a plain image with no volumes. Without a machine file
// the host's own disks are listed from sysfs (not loop, ram or zram devices), read only.
#pragma once

#include "base/Types.h"

#include <string>
#include <vector>

namespace Platform {

// The kinds of device the records describe; the first four are drives, the last two volumes.
enum class StorageClass { disk, cdrom, writeOnceDisk, floppy, volume, hiddenVolume };

// Where a drive's partition or a volume lies: a disk, a byte offset on it and a length.
struct StorageExtent {
    u32 diskNumber = 0xFFFFFFFF;
    u64 offset = 0;
    u64 length = 0;
};

struct StorageRecord {
    StorageClass storageClass = StorageClass::disk;
    std::string instanceId;          // stable across listings: the identity of the device
    std::string deviceObjectName;    // the kernel's device node ("/dev/loop3p1")
    std::string enumeratorName;      // the bus that found the drive: USBSTOR, IDE, SCSI, ...
    std::string className;           // DiskDrive or Volume
    std::string driverName;          // the kernel driver bound to the device, or its subsystem
    std::string providerName;        // who provides that driver ("Linux")
    std::string driverVersion;       // the kernel's release
    std::string driverDate;          // the kernel's build date, "m-d-yyyy"
    std::string interfacePath;       // the path the device is opened by for control requests
    std::string dataPath;            // the path its blocks are read and written through
    std::vector<StorageExtent> extents;
    u32 portNumber = 0;
    bool removable = false;          // the drive's medium can be removed
    i32 partitionNumber = -1;        // volumes: the partition's number, 0 for a whole disk
};

// Lists every drive and volume of the machine; drives first, in listing order.
std::vector<StorageRecord> listStorageRecords();

// The stable name of a volume ("Volume{...}"), from a volume's device node or from a folder
// where a volume is mounted. Built from the partition's own identity: the GPT partition GUID,
// else the MBR disk signature and the partition's byte offset, else the file system's UUID.
// False with the last OS error when the path is neither, or the volume has no identity.
bool getVolumeName(const std::string& path, std::string& name);

// The folders where block devices are mounted, each ending with '/', without duplicates.
std::vector<std::string> listMountFolders();

// Bytes per block and number of blocks of a block device or an image file (512-byte blocks).
// False with the last OS error (ERROR_NOT_READY for a device without a medium).
bool queryGeometry(const std::string& path, u32& blockSize, u64& blockCount);

// The file system on a volume as its superblock tells: type ("ext4", "vfat", "ntfs", ...),
// label, UUID text, and the 32-bit volume serial where the file system keeps one (FAT and
// exFAT: their serial; NTFS: the low half of its 64-bit serial). False when none is found.
struct FileSystemInfo {
    std::string type;
    std::string label;
    std::string uuid;
    bool hasSerial = false;
    u32 serial = 0;
};
bool probeFileSystem(const std::string& path, FileSystemInfo& info);

// Free space of the volume mounted at a folder: all free bytes, and those the caller may use.
bool getDiskFreeSpace(const std::string& folder, u64& totalFree, u64& availableToCaller);

}  // namespace Platform
