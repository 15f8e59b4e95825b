// Test helper: writes the on-disk records the disk sections read (MBR and EBR entries, GPT
// headers and entries with their CRCs, FAT and NTFS boot sectors) into an image in memory.
#pragma once

#include "runtime/CRC32Hasher.h"
#include "runtime/Guid.h"
#include "runtime/Types.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace TestSupport {

inline void putLE16(std::vector<u8>& b, u64 at, u16 v)
{
    b[at] = v & 0xFF;
    b[at + 1] = v >> 8;
}
inline void putLE32(std::vector<u8>& b, u64 at, u32 v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<u8>(v >> (8 * i));
}
inline void putLE64(std::vector<u8>& b, u64 at, u64 v)
{
    for (int i = 0; i < 8; ++i)
        b[at + i] = static_cast<u8>(v >> (8 * i));
}
inline void putText(std::vector<u8>& b, u64 at, const char* text) { std::memcpy(b.data() + at, text, std::strlen(text)); }

// Entry `index` (0-3) of the record at byte `record`, with the boot signature.
inline void putMBREntry(std::vector<u8>& b, u64 record, int index, u8 type, u32 first, u32 count, u8 status = 0)
{
    const u64 e = record + 446 + 16 * index;
    b[e] = status;
    b[e + 4] = type;
    putLE32(b, e + 8, first);
    putLE32(b, e + 12, count);
    b[record + 510] = 0x55;
    b[record + 511] = 0xAA;
}

inline Utils::Guid guidOf(const char* text)
{
    Utils::Guid g;
    g.parse(text);
    return g;
}

inline u32 crc32Of(const u8* data, u32 length)
{
    Crypto::CRC32Hasher crc;
    crc.update(data, length);
    const u8* d = crc.digest();
    return d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<u32>(d[3]) << 24);
}

struct GPTHeaderFields {
    u32 revision = 0x00010000;
    u32 headerSize = 92;
    u64 currentLBA = 1;
    u64 alternateLBA = 0;
    u64 entryArrayLBA = 2;
    u32 entryCount = 128;
    u32 entrySize = 128;
    Utils::Guid diskGUID = guidOf("11111111-2222-3333-4444-555555555555");
    // Where in the image the entry array's bytes are, for its CRC: ~0 for entryArrayLBA x the
    // block size. Bytes past the image count as zeros (as MemoryDataView reads them).
    u64 arrayAt = ~0ull;
};

// The CRC of the entry array a header with these fields records, over the image's bytes.
inline u32 gptArrayCRC(const std::vector<u8>& b, u32 bs, const GPTHeaderFields& f)
{
    const u64 length = static_cast<u64>(f.entryCount) * f.entrySize;
    if (length > (4u << 20))
        return 0;
    const u64 at = f.arrayAt != ~0ull ? f.arrayAt : f.entryArrayLBA * bs;
    std::vector<u8> array(length, 0);
    if (at < b.size())
        std::memcpy(array.data(), b.data() + at, std::min<u64>(length, b.size() - at));
    return crc32Of(array.data(), static_cast<u32>(length));
}

// A header at LBA `lba` with its CRC and its entry array's CRC: write the entries first.
inline void putGPTHeader(std::vector<u8>& b, u32 bs, u64 lba, const GPTHeaderFields& f)
{
    const u32 arrayCRC = gptArrayCRC(b, bs, f);
    const u64 h = lba * bs;
    std::memset(b.data() + h, 0, bs);
    putText(b, h, "EFI PART");
    putLE32(b, h + 8, f.revision);
    putLE32(b, h + 12, f.headerSize);
    putLE64(b, h + 24, f.currentLBA);
    putLE64(b, h + 32, f.alternateLBA);
    std::memcpy(b.data() + h + 56, f.diskGUID.bytes.data(), 16);
    putLE64(b, h + 72, f.entryArrayLBA);
    putLE32(b, h + 80, f.entryCount);
    putLE32(b, h + 84, f.entrySize);
    putLE32(b, h + 88, arrayCRC);
    const u32 crcLength = f.headerSize <= bs ? f.headerSize : bs;
    putLE32(b, h + 16, crc32Of(b.data() + h, crcLength));
}

inline void putProtectiveMBR(std::vector<u8>& b, u32 bs)
{
    const u64 blocks = b.size() / bs;
    putMBREntry(b, 0, 0, 0xEE, 1, static_cast<u32>(blocks - 1 > 0xFFFFFFFFull ? 0xFFFFFFFFull : blocks - 1));
}

inline void putGPTEntry(std::vector<u8>& b, u64 at, const Utils::Guid& type, const Utils::Guid& unique, u64 first,
                        u64 last, u64 attributes = 0, const std::u16string& name = u"")
{
    std::memcpy(b.data() + at, type.bytes.data(), 16);
    std::memcpy(b.data() + at + 16, unique.bytes.data(), 16);
    putLE64(b, at + 32, first);
    putLE64(b, at + 40, last);
    putLE64(b, at + 48, attributes);
    for (size_t i = 0; i < name.size() && i < 36; ++i)
        putLE16(b, at + 56 + 2 * i, name[i]);
}

struct FATFields {
    u16 bytesPerSector = 512;
    u8 sectorsPerCluster = 8;
    u16 reservedSectors = 32;
    u8 numberOfFATs = 2;
    u16 rootEntries = 0;
    u16 totalSectors16 = 0;
    u16 sectorsPerFAT16 = 0;
    u32 totalSectors32 = 0;
    u32 sectorsPerFAT32 = 0;
    u16 backupBootSector = 6;
    const char* type = "FAT32   ";
};

// A FAT boot sector at byte `at`; the type text goes to 82 for FAT32 and to 54 otherwise.
inline void putFATBootSector(std::vector<u8>& b, u64 at, const FATFields& f)
{
    std::memset(b.data() + at, 0, 512);
    b[at] = 0xEB;
    b[at + 1] = 0x58;
    b[at + 2] = 0x90;
    putText(b, at + 3, "mkfs.fat");
    putLE16(b, at + 11, f.bytesPerSector);
    b[at + 13] = f.sectorsPerCluster;
    putLE16(b, at + 14, f.reservedSectors);
    b[at + 16] = f.numberOfFATs;
    putLE16(b, at + 17, f.rootEntries);
    putLE16(b, at + 19, f.totalSectors16);
    putLE16(b, at + 22, f.sectorsPerFAT16);
    putLE32(b, at + 32, f.totalSectors32);
    putLE32(b, at + 36, f.sectorsPerFAT32);
    putLE16(b, at + 50, f.backupBootSector);
    const bool fat32 = std::strcmp(f.type, "FAT32   ") == 0;
    putText(b, at + (fat32 ? 82 : 54), f.type);
    b[at + 510] = 0x55;
    b[at + 511] = 0xAA;
}

inline void putNTFSBootSector(std::vector<u8>& b, u64 at, u16 bps, u8 spc, u64 totalSectors,
                              const char* oem = "NTFS    ")
{
    std::memset(b.data() + at, 0, 512);
    b[at] = 0xEB;
    b[at + 1] = 0x52;
    b[at + 2] = 0x90;
    putText(b, at + 3, oem);
    putLE16(b, at + 11, bps);
    b[at + 13] = spc;
    putLE64(b, at + 40, totalSectors);
    b[at + 510] = 0x55;
    b[at + 511] = 0xAA;
}

}  // namespace TestSupport
