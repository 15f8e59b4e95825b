// FAT12, FAT16 and FAT32 file systems: the boot-sector tests the layout analyser applies to
// every leaf, and the sections with the geometry computed from the boot sector.
#pragma once

#include "disk/layout/SectionFileSystem.h"

namespace Disk {

// A FAT file system; keeps a copy of its boot sector.
class SectionFATFileSystem : public SectionFileSystem {
public:
    SectionFATFileSystem(Section* parent, SectionType type, u64 length);
    void describe(Utils::TextVariables& variables) const override;

    // Cluster size x clusterCount.
    u64 dataLength() const override;
    virtual u32 sectorsPerFAT() const = 0;
    // (bytes of the volume - dataStartOffset) / cluster size; 0 when the cluster size is 0 or
    // the data area would start beyond the volume.
    virtual u32 clusterCount() const;

    const std::array<u8, 512>& bootSector() const { return m_bootSector; }
    u32 bytesPerSector() const;
    u32 sectorsPerCluster() const { return m_bootSector[13]; }
    u32 reservedSectors() const;
    u32 numberOfFATs() const { return m_bootSector[16]; }
    u32 rootDirectoryEntries() const;
    // The 16-bit total when it is not 0, else the 32-bit total.
    u32 totalSectors() const;
    u32 clusterSize() const { return bytesPerSector() * sectorsPerCluster(); }

protected:
    // bps x reserved + bps x sectorsPerFAT x FATs, in 64 bits.
    u64 tablesEnd() const;

private:
    std::array<u8, 512> m_bootSector;
};

class SectionFAT32FileSystem : public SectionFATFileSystem {
public:
    SectionFAT32FileSystem(Section* parent, u64 length)
        : SectionFATFileSystem(parent, SectionType::FAT32FileSystem, length) {}
    u64 dataStartOffset() const override { return tablesEnd(); }
    u32 sectorsPerFAT() const override;
};

class SectionFAT16FileSystem : public SectionFATFileSystem {
public:
    SectionFAT16FileSystem(Section* parent, u64 length)
        : SectionFATFileSystem(parent, SectionType::FAT16FileSystem, length) {}
    u64 dataStartOffset() const override { return tablesEnd() + rootDirectoryEntries() * 32ull; }
    u32 sectorsPerFAT() const override;
};

class SectionFAT12FileSystem : public SectionFATFileSystem {
public:
    SectionFAT12FileSystem(Section* parent, u64 length)
        : SectionFATFileSystem(parent, SectionType::FAT12FileSystem, length) {}
    u64 dataStartOffset() const override { return tablesEnd() + rootDirectoryEntries() * 32ull; }
    u32 sectorsPerFAT() const override;
};

// The boot-sector tests. length is, on entry, the size of the section examined; when a test
// accepts, it is the size of the file-system section to create. A boot sector whose data area
// would start beyond the volume's end is not FAT. A rejected sector leaves length unchanged.
bool isFAT32BootSector(const u8* sector, u64& length);
bool isFAT16BootSector(const u8* sector, u64& length);
bool isFAT12BootSector(const u8* sector, u64& length);

// Gives a FAT volume whose first bytes are in volume (length bytes, a sector copy of it on its
// way to a new place) the hidden-sectors value of that place: the number of sectors before the
// partition, which DOS-era boot code adds to every sector it reads. FAT32 keeps a backup boot
// sector, which gets the same value when it lies within the bytes. False, with nothing changed,
// when the bytes do not start with a FAT12, FAT16 or FAT32 boot sector.
bool setFATHiddenSectors(u8* volume, u64 length, u32 hiddenSectors);

}  // namespace Disk
