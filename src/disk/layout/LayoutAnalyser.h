// Turns a view of a whole device into a sorted section tree: the partition table (GPT before
// MBR, an MBR before a whole-device file system), its partitions, the FAT or NTFS file system
// of every leaf, and unallocated or unknown sections over the bytes nothing claims.
#pragma once

#include "disk/layout/DataView.h"
#include "disk/layout/Section.h"
#include "runtime/Result.h"

#include <memory>
#include <string>

namespace Disk {

// The regions a clone writes first: its partition table and first partition at the start, the
// backup table at the end. A disk without a table is empty only when both are blank; libblkid's
// probe is shown both, which hold every signature it looks for (at the start, up to the UDF
// anchor of 4 KiB blocks at 1 MiB; at the end, the RAID and UDF anchors of the last 1 MiB and
// 4 KiB).
constexpr u64 kEmptinessHeadBytes = 2ull << 20;
constexpr u64 kEmptinessTailBytes = 2ull << 20;

// Always resOK; root then holds the new tree, whose root does not own the view. A boot record
// with a protective (0xEE) entry is read as its GPT where the GPT is sound and the record holds
// nothing else, as an MBR where it lists every partition of its sound GPT (a hybrid MBR), and
// otherwise not at all: the disk is then one unknown section whose contents say what would be
// lost (DamagedGPT, GPTBackup, MissingGPT or HybridMBR). A GPT's partitions come from the entry
// array whose CRC is the one its header records: the primary, else the backup (its header
// sound); where neither proves itself, or the primary proves itself empty beside a backup that
// proves itself holding entries, the disk is unknown space holding DamagedGPTEntries. A table whose entries give no partition
// is read as empty only when libblkid's signature probes (and, under a boot record, a GPT
// header check at both ends) find nothing; otherwise the disk is unknown space that says what
// they found.
Result analyseDevice(Utils::DataView& view, std::unique_ptr<Section>& root);
// What a disk without a partition table the analyser reads holds, for telling an empty disk from
// one in use: the first signature libblkid's probe finds (a file system, an ISO 9660 image, a
// RAID or volume-group member, an encrypted volume's header, a swap area, kept at the disk's
// start or its end); else a partition table all the same: a sound GPT header at LBA 1
// (UnprotectedGPT) or at the last LBA (GPTBackup), for blocks of 512 bytes, 4 KiB or the disk's
// own, or another table libblkid's partition probe finds (PartitionTable); else Data where the
// regions a clone writes first (the first 2 MiB and the last 2 MiB) hold bytes that are not zero
// or cannot be read; else Nothing. A boot record whose table is there but empty, with none of
// the above, is Nothing whatever the rest holds (the partitions were deleted).
DiskContents wholeDiskContents(Utils::DataView& view);
// What libblkid's superblock probe calls type (of the given usage and version) is, in words:
// "zfs_member" is a volume-group member named "ZFS pool".
DiskContents diskContentsOfType(const std::string& type, const std::string& usage, const std::string& version);
// The words for a partition table type of libblkid's ("dos" is "MBR", "bsd" "BSD disk label").
std::string partitionTableName(const std::string& type);
// Tries a file-system test on every leaf (recursive) or on the section when it is a leaf.
Result detectFileSystems(Section& section, bool recursive);
// The first of FAT32, FAT16, FAT12 and NTFS whose boot-sector test accepts the section's first
// 512 bytes becomes its only child.
Result detectFileSystem(Section& section);
// Covers the bytes of the section that no child claims: unallocated sections between and after
// children, or one unknown section over a container that holds nothing.
Result fillGaps(Section& section, bool recursive);

}  // namespace Disk
