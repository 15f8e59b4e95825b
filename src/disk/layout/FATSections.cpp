/*
 * Recognises FAT12, FAT16 and FAT32 boot sectors by their type text and geometry fields, and
 * shrinks the examined length to the volume's extent. It also exposes that geometry through
 * section classes that read a saved copy of the boot sector, and rewrites the hidden-sectors field
 * of a volume that is being moved.
 */
#include "disk/layout/FATSections.h"

#include "disk/layout/BootRecord.h"
#include "runtime/Log.h"

#include <cstring>

namespace Disk {

namespace {

// The geometry fields every FAT test reads.
struct BootSectorFields {
    u32 bytesPerSector;
    u32 sectorsPerCluster;
    u32 reservedSectors;
    u32 numberOfFATs;
    u32 rootDirectoryEntries;
    u64 totalSectors;
    u64 sectorsPerFAT16;
    u64 sectorsPerFAT32;
    u32 backupBootSector;

    // Reads little-endian fields at fixed boot-sector offsets. The 16-bit total at 19 is used
    // unless it is 0, in which case the 32-bit total at 32 is used.
    explicit BootSectorFields(const u8* s)
        : bytesPerSector(readLE16(s + 11)), sectorsPerCluster(s[13]), reservedSectors(readLE16(s + 14)),
          numberOfFATs(s[16]), rootDirectoryEntries(readLE16(s + 17)),
          totalSectors(readLE16(s + 19) ? readLE16(s + 19) : readLE32(s + 32)), sectorsPerFAT16(readLE16(s + 22)),
          sectorsPerFAT32(readLE32(s + 36)), backupBootSector(readLE16(s + 50))
    {
    }

    u64 clusterSize() const { return static_cast<u64>(bytesPerSector) * sectorsPerCluster; }
    u64 volumeBytes() const { return static_cast<u64>(bytesPerSector) * totalSectors; }

    bool hasValidSizes() const
    {
        const bool bps = bytesPerSector == 512 || bytesPerSector == 1024 || bytesPerSector == 2048 ||
                         bytesPerSector == 4096;
        const u32 spc = sectorsPerCluster;
        // Power-of-two test: 64 & 63 is 0 and passes, while 96 & 95 is 64 and fails.
        const bool spcOk = spc != 0 && spc <= 128 && (spc & (spc - 1)) == 0;
        return bps && spcOk;
    }
};

bool isFAT1216BootSector(const u8* sector, u64& length, const char* typeText, u64 maximumClusterSize)
{
    // The type text is 8 space-padded bytes at offset 54. Unlike the FAT32 test, this test checks
    // no 0x55 0xAA signature.
    if (!sector || std::memcmp(sector + 54, typeText, 8) != 0)
        return false;
    const BootSectorFields f(sector);
    if (!f.hasValidSizes() || f.clusterSize() > maximumClusterSize)
        return false;
    if (f.reservedSectors < 1 || f.reservedSectors > 128)
        return false;
    // Each root directory entry takes 32 bytes: 512-byte sectors, 1 reserved sector, two 9-sector
    // FATs and 224 entries give 512 x 19 + 7168 = 16896.
    const u64 dataStart = f.bytesPerSector * (f.reservedSectors + f.numberOfFATs * f.sectorsPerFAT16) +
                          f.rootDirectoryEntries * 32ull;
    const u64 volume = f.volumeBytes();
    if (dataStart > volume)
        return false;
    // length only ever shrinks, to the volume's size.
    if (volume < length)
        length = volume;
    return true;
}

}  // namespace

SectionFATFileSystem::SectionFATFileSystem(Section* parent, SectionType type, u64 length)
    : SectionFileSystem(parent, type, length), m_bootSector(readBootSector())
{
}

u32 SectionFATFileSystem::bytesPerSector() const { return readLE16(m_bootSector.data() + 11); }

u32 SectionFATFileSystem::reservedSectors() const { return readLE16(m_bootSector.data() + 14); }

u32 SectionFATFileSystem::rootDirectoryEntries() const { return readLE16(m_bootSector.data() + 17); }

u32 SectionFATFileSystem::totalSectors() const
{
    const u32 small = readLE16(m_bootSector.data() + 19);
    return small ? small : readLE32(m_bootSector.data() + 32);
}

// Computed in 64 bits so large sector counts cannot wrap the product.
u64 SectionFATFileSystem::tablesEnd() const
{
    const u64 bps = bytesPerSector();
    return bps * reservedSectors() + bps * sectorsPerFAT() * numberOfFATs();
}

u32 SectionFATFileSystem::clusterCount() const
{
    const u64 cluster = clusterSize();
    const u64 volume = static_cast<u64>(bytesPerSector()) * totalSectors();
    const u64 dataStart = dataStartOffset();
    if (cluster == 0 || dataStart > volume)
        return 0;
    // A partial cluster at the volume's end is not counted.
    return static_cast<u32>((volume - dataStart) / cluster);
}

u64 SectionFATFileSystem::dataLength() const { return static_cast<u64>(clusterSize()) * clusterCount(); }

// Sizes and offsets are in bytes; the base class adds its own values after these.
void SectionFATFileSystem::describe(Utils::TextVariables& variables) const
{
    variables.set("SectorsPerCluster", sectorsPerCluster());
    variables.set("BytesPerSector", bytesPerSector());
    variables.set("ReservedSectorCount", reservedSectors());
    variables.set("ClusterSize", clusterSize());
    variables.set("NumberOfFATs", numberOfFATs());
    variables.set("ClusterCount", clusterCount());
    variables.set("FATSize", static_cast<u64>(bytesPerSector()) * sectorsPerFAT());
    variables.set("FAT1Offset", static_cast<u64>(reservedSectors()) * bytesPerSector());
    variables.set("SectorsPerFAT", sectorsPerFAT());
    SectionFileSystem::describe(variables);
}

// FAT32 keeps its table size as 32 bits at 36; FAT12 and FAT16 use the 16-bit field at 22.
u32 SectionFAT32FileSystem::sectorsPerFAT() const { return readLE32(bootSector().data() + 36); }

u32 SectionFAT16FileSystem::sectorsPerFAT() const { return readLE16(bootSector().data() + 22); }

u32 SectionFAT12FileSystem::sectorsPerFAT() const { return readLE16(bootSector().data() + 22); }

bool isFAT32BootSector(const u8* sector, u64& length)
{
    if (!sector || std::memcmp(sector + 82, "FAT32   ", 8) != 0 || !BootRecord::hasBootSignature(sector))
        return false;
    const BootSectorFields f(sector);
    if (!f.hasValidSizes() || f.clusterSize() > 65536)
        return false;
    // FAT32 has no fixed root directory, so its data area starts right after the tables.
    const u64 dataStart = f.bytesPerSector * (f.reservedSectors + f.numberOfFATs * f.sectorsPerFAT32);
    const u64 total = f.volumeBytes();
    if (dataStart > total)
        return false;
    const u64 clusters = (total - dataStart) / f.clusterSize();
    // The end is whichever comes later, the end of the last whole cluster or the end of the backup
    // boot sector: data at 16384, 30000 volume bytes and 4096-byte clusters give 3 clusters ending
    // at 28672.
    const u64 endOfData = clusters * f.clusterSize() + dataStart;
    const u64 backupEnd = (static_cast<u64>(f.backupBootSector) + 1) * f.bytesPerSector;
    const u64 end = endOfData > backupEnd ? endOfData : backupEnd;
    // An end past the section is logged and the sector is still accepted, with length left as it
    // was.
    if (end <= length)
        length = end;
    else
        LOG_ERROR << "EndOfFS " << end << " Length " << length;
    return true;
}

bool isFAT16BootSector(const u8* sector, u64& length) { return isFAT1216BootSector(sector, length, "FAT16   ", 65536); }

bool isFAT12BootSector(const u8* sector, u64& length) { return isFAT1216BootSector(sector, length, "FAT12   ", 4096); }

bool setFATHiddenSectors(u8* volume, u64 length, u32 hiddenSectors)
{
    if (!volume || length < 512)
        return false;
    // The tests only size the volume here: any length passes.
    u64 examined = ~0ull;
    // fat32 decides whether a backup boot sector is patched too; the three tests differ only in
    // the type text and limits they apply.
    const bool fat32 = isFAT32BootSector(volume, examined);
    if (!fat32 && !isFAT16BootSector(volume, examined) && !isFAT12BootSector(volume, examined))
        return false;
    auto patch = [hiddenSectors](u8* sector) {
        // Writes the value little-endian into bytes 28 to 31.
        for (int i = 0; i < 4; ++i)
            sector[28 + i] = static_cast<u8>(hiddenSectors >> (8 * i));
    };
    patch(volume);
    if (fat32) {
        const u64 bps = readLE16(volume + 11);
        const u64 backup = readLE16(volume + 50);
        // 0 and 0xFFFF: no backup boot sector.
        if (backup != 0 && backup != 0xFFFF && (backup + 1) * bps <= length) {
            // The test accepted only sector sizes of 512 to 4096 bytes, so the signature check's
            // 512 bytes lie inside a copy that fits in length.
            u8* copy = volume + backup * bps;
            if (BootRecord::hasBootSignature(copy))
                patch(copy);
        }
    }
    return true;
}

}  // namespace Disk
