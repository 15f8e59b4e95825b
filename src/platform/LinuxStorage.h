// The Linux source of the device model's records: whole disks from sysfs, their partitions and
// extents from the partition table, volume names, mount folders from /proc/self/mountinfo,
// file-system labels and serials through libblkid, free space from statvfs. Reads only.
#pragma once

#include "platform/StorageRecords.h"

namespace Platform {

// What a caller already knows about a disk and wants in its record instead of what sysfs
// says: an emulated drive attached as a loop device keeps its machine-file identity.
struct DiskIdentity {
    std::string interfacePath;   // the path control requests go to
    std::string instanceId;
    std::string enumeratorName;
    u32 portNumber = 0;
    bool removable = false;
};

// The kernel names of the whole disks the host lists (sysfs /sys/block), without loop, ram,
// zram, CD-ROM and floppy devices and without the kernel's mapped and RAID devices, in name
// order.
std::vector<std::string> listLinuxDisks();

// Appends the records of one whole disk (by kernel name, "sda" or "loop3") and of its
// volumes. identity, when given, replaces the disk's own identity.
void appendLinuxDiskRecords(const std::string& kernelName, const DiskIdentity* identity,
                            std::vector<StorageRecord>& records);

}  // namespace Platform
