// The patch that makes a SYSLINUX loader file bootable from a FAT volume: the boot sector gets
// the loader's boot code and the sector of the loader's first byte; the loader's patch area
// gets its size, the extent holding the rest of it, the two sectors where it keeps its
// settings and a checksum. The loader must lie in consecutive sectors.
#pragma once

#include "runtime/Result.h"
#include "runtime/Types.h"

#include <vector>

namespace Disk {

// The little-endian 32-bit value that marks the loader's patch area.
constexpr u32 kLdlinuxMagic = 0x3EB202FE;

// Where the patch area and its extension lie in a loader file.
struct LdlinuxPatchArea {
    u32 offset = 0;          // of the magic; a multiple of 4
    u32 extendedOffset = 0;  // the extended patch area
};

// The first multiple of 4 holding the magic with the whole patch area inside the file.
bool findLdlinuxPatchArea(const std::vector<u8>& loader, LdlinuxPatchArea& area);

// Copies bytes 62-509 of the template into the boot sector and patches boot sector and loader
// for a loader whose first byte lies in image sector firstSector (its data sectors follow, and
// the two settings sectors right after them). Every offset read from the loader is checked
// against its size, and the boot sector pointers must lie between 62 and 508, inside the boot
// code. resOK, or resInvalidConfiguration after an error line; on failure the boot sector and
// the loader may be partly patched.
Result patchLdlinuxImage(u8* bootSector, const u8* bootTemplate, std::vector<u8>& loader, u32 firstSector);

}  // namespace Disk
