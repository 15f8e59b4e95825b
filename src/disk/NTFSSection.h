// An NTFS file system: the boot-sector test and the section with the geometry the clone engine
// takes from it. The data area starts at the volume's first byte.
#pragma once

#include "disk/SectionFileSystem.h"

namespace Disk {

class SectionNTFSFileSystem : public SectionFileSystem {
public:
    SectionNTFSFileSystem(Section* parent, u64 length);
    void describe(Utils::TextVariables& variables) const override;

    u64 dataStartOffset() const override { return 0; }
    // bps x total sectors, but no more than the section holds.
    u64 dataLength() const override;

    const std::array<u8, 512>& bootSector() const { return m_bootSector; }
    u32 sectorsPerCluster() const { return m_bootSector[13]; }
    u32 bytesPerSector() const { return readLE16(m_bootSector.data() + 11); }
    u32 clusterSize() const { return bytesPerSector() * sectorsPerCluster(); }
    u64 totalSectors() const { return readLE64(m_bootSector.data() + 40); }

private:
    std::array<u8, 512> m_bootSector;
};

// The OEM name "NTFS    " and 512, 1024, 2048 or 4096 bytes per sector. length is, on entry,
// the size of the section examined; on acceptance it is the volume's length, kept when the
// section holds the volume plus one sector, and clipped (with a log line) to the section when
// the volume claims more.
bool isNTFSBootSector(const u8* sector, u64& length);

}  // namespace Disk
