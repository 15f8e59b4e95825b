#include "disk/layout/LayoutAnalyser.h"

#include "disk/layout/FATSections.h"
#include "disk/layout/GPTSections.h"
#include "disk/layout/MBRSections.h"
#include "disk/layout/NTFSSection.h"
#include "runtime/Log.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace Disk {

namespace {

void addGPTSections(SectionDisk& disk, u32 bs)
{
    disk.addChild<SectionGUIDPTProtectiveMBR>(bs);
    const auto& primary = disk.addChild<SectionPrimaryGUIDPartitionTable>(bs);
    u64 offset;
    u64 size;
    if (primary.entryArrayPlace(disk.size(), offset, size)) {
        const auto& list = disk.addChild<SectionGUIDPartitionEntryList>(primary);
        addGPTPartitions(disk, list);
    } else {
        LOG_WARNING << "GPT entry array at LBA " << primary.entryArrayLBA() << " with " << primary.entryCount()
                    << " entries of " << primary.entrySize()
                    << " bytes lies outside the device or is too long; no partitions";
    }
    // The backup header and its array count only where they lie inside the device.
    const u64 alternate = primary.alternateLBA();
    if (alternate >= disk.blockCount()) {
        LOG_WARNING << "GPT backup header at LBA " << alternate << " lies outside the device of "
                    << disk.blockCount() << " blocks";
        return;
    }
    // A blank or damaged backup header (its blocks zeroed by a tool) is left out as a partition
    // tool leaves it: its fields would place an entry list anywhere, even over the first block.
    if (!isGPTHeader(disk.data(alternate * bs, bs), bs)) {
        LOG_WARNING << "GPT backup header at LBA " << alternate
                    << " is not valid (signature, size or CRC); the primary table is used alone";
        return;
    }
    const auto& secondary = disk.addChild<SectionSecondaryGUIDPartitionTable>(alternate, bs);
    if (secondary.entryArrayPlace(disk.size(), offset, size))
        disk.addChild<SectionGUIDPartitionEntryList>(secondary);
    else
        LOG_WARNING << "GPT backup entry array at LBA " << secondary.entryArrayLBA() << " lies outside the device or is too long";
}

// Copies length bytes at offset into out, a block at a time (the view serves no more than its
// fetch unit at once); false when any of them cannot be read.
bool readBytes(Utils::DataView& view, u64 offset, u32 length, u8* out)
{
    const u32 bs = view.blockSize();
    if (bs == 0)
        return false;
    u32 done = 0;
    while (done < length) {
        const u64 at = offset + done;
        const u64 blockStart = at / bs * bs;
        const u32 skip = static_cast<u32>(at - blockStart);
        const u32 piece = std::min(length - done, bs - skip);
        const u8* data = view.data(blockStart, bs);
        if (!data)
            return false;
        std::memcpy(out + done, data + skip, piece);
        done += piece;
    }
    return true;
}

bool hasBytes(const std::vector<u8>& bytes, size_t at, const char* text, size_t length)
{
    return bytes.size() >= at + length && std::memcmp(bytes.data() + at, text, length) == 0;
}

// The signature names of wholeDiskContents over the first bytes of a disk (as many as it has,
// up to 68 KiB); empty when none is there.
std::string signatureName(const std::vector<u8>& head)
{
    if (hasBytes(head, 0, "LUKS\xBA\xBE", 6))
        return "LUKS";
    if (hasBytes(head, 0, "XFSB", 4))
        return "xfs";
    if (hasBytes(head, 3, "EXFAT   ", 8))
        return "exFAT";
    if (head.size() >= 512) {
        u64 length = head.size();
        const u8* sector = head.data();
        if (isFAT32BootSector(sector, length))
            return "FAT32";
        if (isFAT16BootSector(sector, length))
            return "FAT16";
        if (isFAT12BootSector(sector, length))
            return "FAT12";
    }
    if (hasBytes(head, 3, "NTFS    ", 8))
        return "NTFS";
    // The ext2/3/4 superblock lies at 1 KiB: its magic at 0x38, its feature flags after it.
    constexpr size_t kExt = 1024;
    if (head.size() >= kExt + 0x68 && readLE16(head.data() + kExt + 0x38) == 0xEF53) {
        const u32 compat = readLE32(head.data() + kExt + 0x5C);
        const u32 incompat = readLE32(head.data() + kExt + 0x60);
        const u32 roCompat = readLE32(head.data() + kExt + 0x64);
        // extents, 64-bit, flexible groups; huge files, group checksums, metadata checksums
        if ((incompat & (0x40 | 0x80 | 0x200)) != 0 || (roCompat & (0x08 | 0x10 | 0x400)) != 0)
            return "ext4";
        return (compat & 0x04) != 0 ? "ext3" : "ext2";  // a journal
    }
    if (hasBytes(head, 4096 - 10, "SWAPSPACE2", 10) || hasBytes(head, 4096 - 10, "SWAP-SPACE", 10))
        return "swap";
    if (hasBytes(head, 0x10040, "_BHRfS_M", 8))
        return "btrfs";
    return std::string();
}

}  // namespace

std::string wholeDiskContents(Utils::DataView& view)
{
    const u32 bs = view.blockSize();
    const u64 size = static_cast<u64>(view.blockCount()) * bs;
    if (bs == 0 || size == 0)
        return std::string();
    // The btrfs superblock at 64 KiB is the last signature looked for.
    constexpr u64 kHead = 0x10000 + 4096;
    std::vector<u8> head(static_cast<size_t>(std::min(size, kHead)));
    if (!readBytes(view, 0, static_cast<u32>(head.size()), head.data()))
        return "data";
    std::string name = signatureName(head);
    if (!name.empty())
        return name;
    // A boot sector with an empty partition table is what initialising a disk writes: blank.
    const u64 blank = std::min<u64>(head.size(), 2ull * bs + 16384);
    size_t from = 0;
    if (head.size() >= 512 && head[510] == 0x55 && head[511] == 0xAA &&
        std::all_of(head.begin() + 446, head.begin() + 510, [](u8 b) { return b == 0; }))
        from = std::max<size_t>(512, bs);
    for (size_t i = from; i < blank; ++i)
        if (head[i] != 0)
            return "data";
    return std::string();
}

Result analyseDevice(Utils::DataView& view, std::unique_ptr<Section>& root)
{
    auto disk = std::make_unique<SectionDisk>(view);
    SectionDisk& d = *disk;
    root = std::move(disk);
    const u32 bs = d.blockSize();

    const u8* head = (bs > 0 && bs <= 0x7FFFFFFFu) ? d.data(0, 2 * bs) : nullptr;
    if (isGPTDisk(head, bs)) {
        addGPTSections(d, bs);
    } else if (bs > 0 && isMasterBootRecord(d.data(0, 512))) {
        const u64 mbrSize = (512 + bs - 1) / bs * static_cast<u64>(bs);
        const auto& mbr = d.addChild<SectionMasterBootRecord>(mbrSize);
        addMBRPartitions(d, mbr);
    } else {
        detectFileSystem(d);
        if (d.children().empty())
            d.addChild<SectionUnknown>(0, d.size(), wholeDiskContents(d));
    }
    detectFileSystems(d, true);
    fillGaps(d, true);
    d.sortChildren(true);
    return resOK;
}

Result detectFileSystems(Section& section, bool recursive)
{
    if (isFileSystemType(section.sectionType()))
        return resOK;
    if (section.children().empty())
        return detectFileSystem(section);
    if (recursive) {
        // detectFileSystem only adds children below a leaf, never beside it.
        for (const auto& child : section.children())
            detectFileSystems(*child, true);
    }
    return resOK;
}

Result detectFileSystem(Section& section)
{
    u64 length = section.size();
    if (isFAT32BootSector(section.data(0, 512), length))
        section.addChild<SectionFAT32FileSystem>(length);
    else if (isFAT16BootSector(section.data(0, 512), length))
        section.addChild<SectionFAT16FileSystem>(length);
    else if (isFAT12BootSector(section.data(0, 512), length))
        section.addChild<SectionFAT12FileSystem>(length);
    else if (isNTFSBootSector(section.data(0, 512), length))
        section.addChild<SectionNTFSFileSystem>(length);
    return resOK;
}

Result fillGaps(Section& section, bool recursive)
{
    section.sortChildren(false);
    if (!section.children().empty() || section.isContainer()) {
        struct Gap {
            bool unknown;
            u64 offset;
            u64 size;
        };
        std::vector<Gap> gaps;
        u64 pos = 0;
        // Gaps lie inside the section and the device: a child that a damaged table places past
        // its end (a partition past the device's end), or a section that itself reaches past
        // the device (an extended partition), must not make room the device does not have.
        const u64 limit = section.sizeOnDevice();
        for (const auto& child : section.children()) {
            const u64 start = std::min(child->offsetInParent(), limit);
            if (start > pos)
                gaps.push_back({false, pos, start - pos});
            // A child inside an earlier one must not pull pos back: the bytes after it up to
            // the earlier child's end are claimed, and an unallocated section there would offer
            // them as free space.
            const u64 end = child->size() > limit - start ? limit : start + child->size();
            if (end > pos)
                pos = end;
        }
        if (pos < limit) {
            if (pos == 0)
                gaps.push_back({true, 0, limit});
            else
                gaps.push_back({false, pos, limit - pos});
        }
        for (const Gap& gap : gaps) {
            if (gap.unknown)
                section.addChild<SectionUnknown>(gap.offset, gap.size);
            else
                section.addChild<SectionUnallocated>(gap.offset, gap.size);
        }
    }
    if (recursive) {
        const size_t count = section.children().size();
        for (size_t i = 0; i < count; ++i)
            fillGaps(*section.children()[i], true);
    }
    return resOK;
}

}  // namespace Disk
