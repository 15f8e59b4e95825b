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

// Always resOK; root then holds the new tree, whose root does not own the view.
Result analyseDevice(Utils::DataView& view, std::unique_ptr<Section>& root);
// What a disk without a partition table holds, for telling an empty disk from one in use: the
// first signature libblkid's probe finds (a file system, an ISO 9660 image, a RAID or
// volume-group member, an encrypted volume's header, a swap area, kept at the disk's start or
// its end); else Data where the regions a clone writes first (the first 2 MiB and the last
// 2 MiB) hold bytes that are not zero or cannot be read; else Nothing. A boot record whose table
// is there but empty is Nothing whatever the rest holds (the partitions were deleted).
DiskContents wholeDiskContents(Utils::DataView& view);
// Tries a file-system test on every leaf (recursive) or on the section when it is a leaf.
Result detectFileSystems(Section& section, bool recursive);
// The first of FAT32, FAT16, FAT12 and NTFS whose boot-sector test accepts the section's first
// 512 bytes becomes its only child.
Result detectFileSystem(Section& section);
// Covers the bytes of the section that no child claims: unallocated sections between and after
// children, or one unknown section over a container that holds nothing.
Result fillGaps(Section& section, bool recursive);

}  // namespace Disk
