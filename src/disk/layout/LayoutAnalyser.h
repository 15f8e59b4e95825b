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
// What the first bytes of a disk without a partition table hold, for telling an empty disk
// from one in use: the name of the file system or volume whose signature is there ("ext4",
// "ext3", "ext2", "xfs", "btrfs", "exFAT", "NTFS", "FAT32", "FAT16", "FAT12", "swap",
// "LUKS"); "data" for any other bytes that are not zero where a partition table would lie
// (the first two blocks and the 16 KiB after them; a boot sector without partitions counts as
// blank there), or that cannot be read; empty when all of that is zero.
std::string wholeDiskContents(Utils::DataView& view);
// Tries a file-system test on every leaf (recursive) or on the section when it is a leaf.
Result detectFileSystems(Section& section, bool recursive);
// The first of FAT32, FAT16, FAT12 and NTFS whose boot-sector test accepts the section's first
// 512 bytes becomes its only child.
Result detectFileSystem(Section& section);
// Covers the bytes of the section that no child claims: unallocated sections between and after
// children, or one unknown section over a container that holds nothing.
Result fillGaps(Section& section, bool recursive);

}  // namespace Disk
