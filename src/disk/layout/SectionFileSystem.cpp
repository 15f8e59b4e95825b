/*
 * describe puts the data-area entries ahead of the base ones, and readBootSector returns a
 * zero-filled copy when the first 512 bytes cannot be read.
 */
#include "disk/layout/SectionFileSystem.h"

#include <cstring>

namespace Disk {

void SectionFileSystem::describe(Utils::TextVariables& variables) const
{
    variables.set("DataStartOffset", dataStartOffset());
    variables.set("DataLength", dataLength());
    Section::describe(variables);
}

std::array<u8, 512> SectionFileSystem::readBootSector()
{
    std::array<u8, 512> sector{};
    if (const u8* bytes = data(0, 512))
        std::memcpy(sector.data(), bytes, 512);
    return sector;
}

}  // namespace Disk
