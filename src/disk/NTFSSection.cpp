/*
 * Recognises an NTFS boot sector and exposes its geometry. isNTFSBootSector checks the OEM name
 * and sector size, then settles the length the section should take. The section keeps a copy of
 * the boot sector, read when it is built, and reads every geometry value from fixed offsets in
 * that copy.
 */
#include "disk/NTFSSection.h"

#include "runtime/Log.h"

#include <cstring>

namespace Disk {

SectionNTFSFileSystem::SectionNTFSFileSystem(Section* parent, u64 length)
    : SectionFileSystem(parent, SectionType::NTFSFileSystem, length), m_bootSector(readBootSector())
{
}

u64 SectionNTFSFileSystem::dataLength() const
{
    // The product of bytes per sector and total sectors, falling back to the section's size when
    // the product overflows u64 or exceeds it. For example, 512 x 2000 = 1,024,000 bytes in a
    // 1,048,576-byte section gives 1,024,000.
    u64 length;
    if (!multiplyFits(bytesPerSector(), totalSectors(), length) || length > size())
        return size();
    return length;
}

void SectionNTFSFileSystem::describe(Utils::TextVariables& variables) const
{
    variables.set("SectorsPerCluster", sectorsPerCluster());
    variables.set("BytesPerSector", bytesPerSector());
    variables.set("NumberOfSectors", totalSectors());
    variables.set("ClusterSize", clusterSize());
    // A zero cluster size means bytes per sector or sectors per cluster is zero, so the division
    // is skipped rather than dividing by zero.
    variables.set("ClusterCount", clusterSize() == 0 ? u64(0) : totalSectors() / sectorsPerCluster());
    SectionFileSystem::describe(variables);
}

bool isNTFSBootSector(const u8* sector, u64& length)
{
    if (!sector || std::memcmp(sector + 3, "NTFS    ", 8) != 0)
        return false;
    const u32 bps = readLE16(sector + 11);
    if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096)
        return false;
    u64 volume;
    const bool fits = multiplyFits(readLE64(sector + 40), bps, volume);
    // With 2047 sectors of 512 in a 1,048,576-byte section, the volume is 1,048,064 and the
    // difference is exactly 512, so length is kept as given.
    if (fits && volume < length && length - volume == bps)
        return true;
    if (!fits || volume > length) {
        LOG_WARNING << "NTFS volume of " << readLE64(sector + 40) << " sectors of " << bps
                    << " bytes claims more than its section of " << length << " bytes; clipped";
        return true;
    }
    // The volume fits with room other than one sector (2000 sectors of 512 in 1,048,576 bytes), or
    // it equals the section, so length shrinks to 1,024,000.
    length = volume;
    return true;
}

}  // namespace Disk
