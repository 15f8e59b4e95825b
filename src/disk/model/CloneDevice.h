// The public object of a clone-model disk: it forwards to its DeviceImpl, which owns it.
#pragma once

#include "base/Types.h"
#include "disk/layout/Section.h"
#include "disk/model/ClonePartitionScheme.h"
#include "runtime/Result.h"

#include <string>

namespace Clone {

// Why the clone model refused a disk, kept so that the clone page can say it. Either one entry
// of its partition table names space past the end of what holds it (the disk, or the
// extended partition of a logical one), space the disk does not have; or the disk has no
// partition table but is in use all the same: a file system from its first byte, an ISO 9660
// image, a RAID or volume-group member, an encrypted volume, a swap area (what libblkid's probe
// knows), or other data where a clone would write first; or it holds a partition table the model
// does not read (a GPT without its protective boot record, a GPT's backup alone, another
// system's disk label) or cannot read without losing partitions (a protective boot record over a
// damaged or missing GPT, a hybrid MBR that leaves out partitions of its GPT); or the chain of its extended partition is damaged (an EBR that places
// its logical partition at the EBR itself). Either way it is neither a source nor, until erased,
// a target. A disk the model accepted has none (result resOK).
struct LayoutRefusal {
    enum class Reason { TablePastEnd, WholeDiskFileSystem, DataWithoutTable, TableNotRead, DamagedChain };

    Result result = resOK;
    // PrimaryMBRPartition, ExtendedMBRPartition, LogicalMBRPartition or GUIDPartition.
    Disk::SectionType entryType = Disk::SectionType::Unknown;
    // Where the entry starts, in bytes from the start of the disk, and the bytes it names;
    // DamagedChain: where the EBR that names itself lies (entryOffset, entryType
    // ExtendedBootRecord) and its extended partition (room, inExtended).
    u64 entryOffset = 0;
    u64 entrySize = 0;
    // The bytes of what holds it: the disk, or the extended partition (inExtended).
    u64 room = 0;
    bool inExtended = false;
    Reason reason = Reason::TablePastEnd;
    // WholeDiskFileSystem: the name of what the disk holds ("ext4", "NTFS", "Linux RAID",
    // "LUKS", ...), and its kind (a file system, an ISO 9660 image, a RAID member, ...;
    // Disk::diskContentsKindName gives the name text IDs use). TableNotRead: the table's name
    // ("GPT", "BSD disk label"; of a HybridMBR, how many GPT partitions the MBR leaves out) and
    // its kind (UnprotectedGPT, GPTBackup, PartitionTable, DamagedGPT, MissingGPT, HybridMBR or
    // DamagedGPTEntries).
    std::string fileSystem;
    Disk::DiskContents::Kind contents = Disk::DiskContents::Kind::Nothing;

    bool refused() const { return result != resOK; }
};

class DeviceImpl;
class Manager;
class Partition;

class Device {
public:
    explicit Device(DeviceImpl* impl) : m_impl(impl) {}
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const char* identifier() const;
    Manager* manager() const;
    u32 partitionCount() const;
    // Null when the index is not below partitionCount.
    Partition* partition(u32 index) const;
    u64 size() const;
    u32 sectorSize() const;
    PartitionScheme partitionScheme() const;
    // Why the model refused the disk (Manager::refusedDevice); nothing refused for a disk of
    // the inventory.
    const LayoutRefusal& refusal() const;
    // A GPT disk whose primary partition entry array is damaged (its CRC is not the one its
    // header records): its partitions are those of the backup array, whose header and CRC are
    // whole. As a source it is cloned from those; as a target it is not empty, and damaged.
    bool gptEntriesFromBackup() const;
    // The drive's device path (as the device model names it).
    const std::string& path() const;

    DeviceImpl* impl() const { return m_impl; }

private:
    DeviceImpl* m_impl;
};

}  // namespace Clone
