// The partition table of a disk or image file, read (never written) with libblkid: the table's
// scheme and identity, and its entries with their true extents, including the true size of an
// MBR extended container (the kernel reports such a container as one or two sectors).
#pragma once

#include "base/Types.h"

#include <string>
#include <vector>

namespace Platform {

struct PartitionEntry {
    u32 number = 0;          // 1-4 primary, 5 on logical (MBR); 1 on (GPT)
    u64 offset = 0;          // bytes from the start of the disk
    u64 length = 0;          // bytes
    bool container = false;  // an MBR extended partition: holds the logical ones
    std::string uniqueId;    // GPT: the partition's unique GUID, lower case
};

struct PartitionLayout {
    std::string scheme;  // "gpt", "dos", or empty when the disk has no table
    std::string id;      // GPT: the disk GUID; MBR: the disk signature as eight hex digits
    std::vector<PartitionEntry> entries;  // in table order
};

// False when the path cannot be read; a disk without a table answers true with no scheme.
bool readPartitionLayout(const std::string& path, PartitionLayout& layout);

// The stable volume name of one entry of a layout, "Volume{" + its volume GUID + "}"
// (VolumeModel); empty when the entry has no identity.
std::string partitionVolumeName(const PartitionLayout& layout, const PartitionEntry& entry);

}  // namespace Platform
