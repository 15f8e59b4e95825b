/*
 * Patches a loader file and a FAT boot sector in memory so that the boot code can find the loader.
 * The patch area is found by its magic. The boot sector gets the template's boot code and the
 * loader's first sector, and the loader's tables get its remaining extent, its two settings
 * sectors and a checksum. Each offset taken from the loader is checked against its size before
 * anything is written through it.
 */
#include "firmware/LdlinuxPatch.h"

#include "base/ByteOrder.h"
#include "runtime/Log.h"

#include <cstring>

namespace Disk {

namespace {

constexpr u32 kFatSector = 512;
constexpr u32 kBootCodeBegin = 62;
constexpr u32 kBootCodeEnd = 510;
// The highest boot sector offset of a 32-bit sector pointer: it ends at byte 511.
constexpr u32 kHighestSectorPointer = 508;
constexpr u32 kPatchAreaSize = 24;
constexpr u32 kExtendedPatchAreaSize = 20;
constexpr u32 kExtentSize = 10;
constexpr u16 kSettingsSectors = 2;
constexpr u16 kMaximumTransfer = 64;

// Little-endian reads; p must have 2 or 4 readable bytes.
u16 get16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
u32 get32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }
Result fail() { return resInvalidConfiguration; }

}  // namespace

bool findLdlinuxPatchArea(const std::vector<u8>& loader, LdlinuxPatchArea& area)
{
    const u64 size = loader.size();
    // Only offsets on a 4-byte boundary are tried, and the whole 24-byte area must fit: a 30-byte
    // file is tried at offsets 0 and 4 only.
    for (u64 m = 0; m + kPatchAreaSize <= size; m += 4)
        if (get32(&loader[m]) == kLdlinuxMagic) {
            area.offset = static_cast<u32>(m);
            // Bytes 22-23 of the area hold the offset of the extended area.
            area.extendedOffset = get16(&loader[m + 22]);
            return true;
        }
    return false;
}

Result patchLdlinuxImage(u8* bootSector, const u8* bootTemplate, std::vector<u8>& loader, u32 firstSector)
{
    const u64 size = loader.size();
    LdlinuxPatchArea area;
    if (!findLdlinuxPatchArea(loader, area)) {
        LOG_ERROR << "Could not find ldlinux patch area";
        return fail();
    }
    const u32 e = area.extendedOffset;
    if (static_cast<u64>(e) + kExtendedPatchAreaSize > size) {
        LOG_ERROR << "Invalid EPAOffset";
        return fail();
    }
    u8* patch = &loader[area.offset];
    u8* extended = &loader[e];

    // The template's code is copied first so that the pointers written below are not overwritten
    // by it.
    std::memcpy(bootSector + kBootCodeBegin, bootTemplate + kBootCodeBegin, kBootCodeEnd - kBootCodeBegin);

    const u32 sec1Ptr0 = get16(extended + 14);
    const u32 sec1Ptr1 = get16(extended + 16);
    // Outside 62..508 a pointer would overwrite the parameter block or the signature.
    if (sec1Ptr0 < kBootCodeBegin || sec1Ptr0 > kHighestSectorPointer) {
        LOG_ERROR << "Invalid Sec1Ptr0 " << sec1Ptr0;
        return fail();
    }
    if (sec1Ptr1 < kBootCodeBegin || sec1Ptr1 > kHighestSectorPointer) {
        LOG_ERROR << "Invalid Sec1Ptr1 " << sec1Ptr1;
        return fail();
    }
    putLE32(bootSector + sec1Ptr0, firstSector);
    putLE32(bootSector + sec1Ptr1, 0);

    // For example, a 1000-byte loader at firstSector 100 takes 2 sectors: its extent is sector 101
    // with 1 sector, and its settings sectors are 102 and 103.
    const u32 dataSectors = static_cast<u32>((size + kFatSector - 1) / kFatSector);
    putLE32(patch + 12, static_cast<u32>(size / 4));
    putLE16(patch + 10, kSettingsSectors);
    putLE16(patch + 20, kMaximumTransfer);
    putLE16(patch + 8, dataSectors);

    const u32 secPtrOffset = get16(extended + 10);
    const u32 secPtrCount = get16(extended + 12);
    // The sector table must hold at least dataSectors + 2 entries, of 10 bytes each.
    if (secPtrCount < dataSectors + 2) {
        LOG_ERROR << "SecPtrCount=" << secPtrCount << ", SectorCount=" << dataSectors;
        return fail();
    }
    if (static_cast<u64>(secPtrOffset) + static_cast<u64>(secPtrCount) * kExtentSize > size) {
        LOG_ERROR << "Invalid SecPtrOffset " << secPtrOffset;
        return fail();
    }
    putLE64(&loader[secPtrOffset], static_cast<u64>(firstSector) + 1);
    putLE16(&loader[secPtrOffset + 8], dataSectors - 1);

    const u32 advPointers = get16(extended + 0);
    if (static_cast<u64>(advPointers) + 16 > size) {
        LOG_ERROR << "Invalid ADVPointers " << advPointers;
        return fail();
    }
    putLE64(&loader[advPointers], static_cast<u64>(firstSector) + dataSectors);
    putLE64(&loader[advPointers + 8], static_cast<u64>(firstSector) + dataSectors + 1);

    // The checksum field is zeroed first so that it adds nothing to the sum. Storing the magic
    // minus the sum then makes all 32-bit words of the file add up to the magic, modulo 2^32. A
    // trailing part shorter than 4 bytes is left out.
    putLE32(patch + 16, 0);
    u32 sum = 0;
    for (u64 i = 0; i + 4 <= size; i += 4)
        sum += get32(&loader[i]);
    putLE32(patch + 16, kLdlinuxMagic - sum);
    return resOK;
}

}  // namespace Disk
