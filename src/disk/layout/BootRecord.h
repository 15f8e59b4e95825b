// The byte layout of a boot record: the 512-byte sector that starts a PC disk (MBR, protective
// MBR), an extended partition's chain (EBR) or a FAT or NTFS volume. Readers and writers of
// those sectors take their offsets and marker values from here.
#pragma once

#include "base/Types.h"

#include <cstddef>

namespace Disk::BootRecord {

// One boot record, whatever the block size of its disk.
constexpr u32 kSize = 512;

// The boot program of an MBR fills the bytes before the disk signature.
constexpr std::size_t kBootProgramSize = 440;
constexpr u32 kDiskSignatureOffset = 440;

// The partition entries: four in an MBR, two in an EBR (the logical partition, the link on).
constexpr u32 kEntriesOffset = 446;
constexpr u32 kEntrySize = 16;
constexpr u32 kMBREntryCount = 4;
constexpr u32 kEBREntryCount = 2;
constexpr u32 entryOffset(u32 index) { return kEntriesOffset + index * kEntrySize; }

// Fields of one entry, from its start.
constexpr u32 kEntryStatus = 0;
constexpr u32 kEntryFirstCHS = 1;
constexpr u32 kEntryType = 4;
constexpr u32 kEntryLastCHS = 5;
constexpr u32 kEntryFirstLBA = 8;
constexpr u32 kEntrySectorCount = 12;

// The last two bytes of every boot record.
constexpr u32 kSignatureOffset = 510;
constexpr u8 kSignatureByte0 = 0x55;
constexpr u8 kSignatureByte1 = 0xAA;

// Entry values.
constexpr u8 kStatusBootable = 0x80;
constexpr u8 kTypeUnused = 0x00;
constexpr u8 kTypeExtended = 0x05;
constexpr u8 kTypeExtendedLBA = 0x0F;
constexpr u8 kTypeProtective = 0xEE;

constexpr bool isExtendedType(u8 type) { return type == kTypeExtended || type == kTypeExtendedLBA; }

// Whether the sector (at least kSize bytes) ends with 0x55 0xAA.
inline bool hasBootSignature(const u8* sector)
{
    return sector[kSignatureOffset] == kSignatureByte0 && sector[kSignatureOffset + 1] == kSignatureByte1;
}

inline void putBootSignature(u8* sector)
{
    sector[kSignatureOffset] = kSignatureByte0;
    sector[kSignatureOffset + 1] = kSignatureByte1;
}

}  // namespace Disk::BootRecord
