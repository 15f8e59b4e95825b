#include "disk/layout/LayoutAnalyser.h"

#include "disk/layout/FATSections.h"
#include "disk/layout/GPTSections.h"
#include "disk/layout/MBRSections.h"
#include "disk/layout/NTFSSection.h"
#include "runtime/Log.h"

#include <algorithm>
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

}  // namespace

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
            d.addChild<SectionUnknown>(0, d.size());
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
