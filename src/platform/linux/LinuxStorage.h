// The Linux source of the device model's records: whole disks from sysfs, their partitions and
// extents from the partition table, volume names, mount folders from /proc/self/mountinfo,
// file-system labels and serials through libblkid, free space from statvfs. Reads only.
#pragma once

#include "platform/StorageRecords.h"

#include <functional>

namespace Platform {

// What a caller already knows about a disk and wants in its record instead of what sysfs
// says: an emulated drive attached as a loop device keeps its machine-file identity.
struct DiskIdentity {
    std::string interfacePath;   // the path control requests go to
    std::string instanceId;
    std::string enumeratorName;
    u32 portNumber = 0;
    bool removable = false;
    u32 diskNumber = 0xFFFFFFFF;  // the drive's disk number; 0xFFFFFFFF: the kernel's device number
};

// The kernel names of the whole disks the host lists (sysfs /sys/block), without loop, ram,
// zram, CD-ROM and floppy devices and without the kernel's mapped and RAID devices, in name
// order.
std::vector<std::string> listLinuxDisks();

// Appends the records of one whole disk (by kernel name, "sda" or "loop3") and of its
// volumes. identity, when given, replaces the disk's own identity.
void appendLinuxDiskRecords(const std::string& kernelName, const DiskIdentity* identity,
                            std::vector<StorageRecord>& records);

// Which block devices (by device node) the caller may look at.
using DeviceFilter = std::function<bool(const std::string& device)>;

// The disk number of a whole disk by kernel name: its device numbers, major << 20 | minor.
u32 linuxDiskNumber(const std::string& kernelName);

// What Linux knows of a device's driver: the driver bound to the sysfs device folder (when
// it has one; the name stays otherwise), provider "Linux", the kernel's release as the version
// and its build date as the date.
void describeDriver(StorageRecord& record, const std::string& sysfsDevice);

// The build date in a kernel version text (uname -v): "(2024-02-01)" or "... Feb 1 ... 2024"
// give "2-1-2024"; empty when it names none.
std::string kernelBuildDate(const std::string& version);

// The stable volume name of a block device, or of the volume mounted at a folder, when the
// device passes the filter; false with the last OS error otherwise.
bool linuxVolumeName(const std::string& path, const DeviceFilter& allowed, std::string& name);

// The folders where block devices that pass the filter are mounted, sorted, each ending with '/'.
std::vector<std::string> linuxMountFolders(const DeviceFilter& allowed);

// The host's answers for the system's volumes (SystemVolumes.h): the mount folders of /, /boot,
// /boot/efi, /usr and /var; whether a block device lies on a disk below one of them or below an
// active swap area (partitions and mapped devices followed down to their disks); the device
// paths of the active swap areas (/proc/swaps). False with the last OS error set when the
// mount table or the swap list cannot be read, or the drive is no block device.
bool linuxSystemMountFolders(std::vector<std::string>& out);
bool linuxDriveHoldsSystemVolume(const std::string& drivePath, bool& holds);
bool linuxSwapDevices(std::vector<std::string>& out);

}  // namespace Platform
