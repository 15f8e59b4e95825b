// The fields of a volume's boot record (its first sector) that the platform layer reads, by
// name, so that no unit spells a byte offset of its own.
#pragma once

#include "base/Types.h"

namespace Platform {
namespace BootRecord {

// The bytes of the boot record that are read: its first 512, whatever the sector size.
constexpr u32 kSize = 512;
// FAT: the FAT's size in sectors, 16 bits. FAT32 leaves it 0 and keeps the size in a 32-bit
// field further on.
constexpr u32 kFatSectorsPerFat16 = 22;

inline u16 le16At(const u8* record, u32 offset)
{
    return static_cast<u16>(record[offset] | (record[offset + 1] << 8));
}

// The name the Windows volume query gives a FAT volume with that boot record: "FAT32" when the
// 16-bit FAT size is 0, else "FAT".
inline const char* fatName(const u8* record)
{
    return le16At(record, kFatSectorsPerFat16) == 0 ? "FAT32" : "FAT";
}

}  // namespace BootRecord
}  // namespace Platform
