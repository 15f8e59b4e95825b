/*
 * Reads MBR and EBR sectors into partition entries, checks whether a sector holds a valid record,
 * and builds the partition sections under a disk section. addMBRPartitions turns each used entry
 * of a boot record into a primary or extended partition, and for each extended one calls
 * readEBRChain. readEBRChain follows the linked EBRs inside that extended partition, adding an EBR
 * section and its logical partition for each one. A set of visited offsets, a bounds check and a
 * record cap stop the walk; a record that names itself stops it as damaged.
 */
#include "disk/layout/MBRSections.h"

#include "disk/layout/BootRecord.h"
#include "runtime/Log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

namespace Disk {

namespace {

// The common test of MBR and EBR tables over the first entryCount entries.
bool isValidRecord(const u8* sector, u32 entryCount, bool checkStatus, bool emptyIsValid)
{
    // Null or a sector without 0x55 0xAA is rejected before any entry is read.
    if (!sector || !BootRecord::hasBootSignature(sector))
        return false;
    std::vector<std::pair<u64, u64>> used;
    for (u32 i = 0; i < entryCount; ++i) {
        const MBRPartitionEntry e = MBRPartitionEntry::fromBytes(sector + BootRecord::entryOffset(i));
        if (!e.isUsed())
            continue;
        // A used entry at relative LBA 0 would start on the record's own sector.
        if (e.firstLBA == 0)
            return false;
        // Only the MBR test checks status; EBRs pass checkStatus false.
        if (checkStatus && e.status != 0x00 && e.status != BootRecord::kStatusBootable)
            return false;
        used.emplace_back(e.firstLBA, e.sectorCount);
    }
    // Sorting by start lets one pass find overlaps by comparing each start with the previous end.
    // For example, (2048, 4096) ends at 6144, so a following (4000, 100) starts before that end
    // and fails.
    std::stable_sort(used.begin(), used.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Ends in 64 bits: a first LBA near 2^32 plus its count must not wrap to a small end.
    u64 end = 0;
    for (const auto& [first, count] : used) {
        if (first < end)
            return false;
        end = first + count;
    }
    // An MBR needs at least one used entry. An EBR with none is accepted, as the last record of an
    // emptied chain.
    return emptyIsValid || !used.empty();
}

}  // namespace

MBRPartitionEntry MBRPartitionEntry::fromBytes(const u8* bytes)
{
    MBRPartitionEntry e;
    e.status = bytes[BootRecord::kEntryStatus];
    std::memcpy(e.firstCHS.data(), bytes + BootRecord::kEntryFirstCHS, 3);
    e.type = bytes[BootRecord::kEntryType];
    std::memcpy(e.lastCHS.data(), bytes + BootRecord::kEntryLastCHS, 3);
    e.firstLBA = readLE32(bytes + BootRecord::kEntryFirstLBA);
    e.sectorCount = readLE32(bytes + BootRecord::kEntrySectorCount);
    return e;
}

SectionMasterBootRecordBase::SectionMasterBootRecordBase(Section* parent, u64 size, SectionType type)
    : Section(parent, type, 0, size)
{
    // If the sector cannot be read, the entries stay zeroed, so every entry is unused and every
    // count is 0.
    const u8* sector = data(0, BootRecord::kSize);
    if (!sector)
        return;
    for (u32 i = 0; i < BootRecord::kMBREntryCount; ++i)
        m_entries[i] = MBRPartitionEntry::fromBytes(sector + BootRecord::entryOffset(i));
    m_diskSignature = readLE32(sector + BootRecord::kDiskSignatureOffset);
}

u32 SectionMasterBootRecordBase::partitionCount() const
{
    // Extended entries count here as well; primaryPartitionCount subtracts them.
    return static_cast<u32>(std::count_if(m_entries.begin(), m_entries.end(), [](const auto& e) { return e.isUsed(); }));
}

u32 SectionMasterBootRecordBase::extendedPartitionCount() const
{
    return static_cast<u32>(
        std::count_if(m_entries.begin(), m_entries.end(), [](const auto& e) { return e.isExtended(); }));
}

void SectionMasterBootRecordBase::describe(Utils::TextVariables& variables) const
{
    variables.set("PartitionCount", partitionCount());
    variables.set("PrimaryPartitionCount", primaryPartitionCount());
    variables.set("ExtendedPartitionCount", extendedPartitionCount());
    char signature[16];
    // Eight uppercase hex digits, so 0x1A2B3C4D becomes "1A2B3C4D"; 16 bytes hold these and the
    // terminator.
    std::snprintf(signature, sizeof signature, "%08X", m_diskSignature);
    variables.set("DiskSignature", signature);
    Section::describe(variables);
}

SectionExtendedBootRecord::SectionExtendedBootRecord(Section* parent, u64 offset)
    : Section(parent, SectionType::ExtendedBootRecord, offset, BootRecord::kSize)
{
    const u8* sector = data(0, BootRecord::kSize);
    if (!sector)
        return;
    for (u32 i = 0; i < BootRecord::kEBREntryCount; ++i)
        m_entries[i] = MBRPartitionEntry::fromBytes(sector + BootRecord::entryOffset(i));
}

void SectionMBRPartition::describe(Utils::TextVariables& variables) const
{
    Section::describe(variables);
    variables.set("PartitionType", static_cast<u32>(m_entry.type));
    variables.set("PartitionStatus", static_cast<u32>(m_entry.status));
}

bool isMasterBootRecord(const u8* sector) { return isValidRecord(sector, BootRecord::kMBREntryCount, true, false); }

bool isExtendedBootRecord(const u8* sector) { return isValidRecord(sector, BootRecord::kEBREntryCount, false, true); }

Result addMBRPartitions(Section& disk, const SectionMasterBootRecordBase& mbr)
{
    const u64 bs = disk.blockSize();
    for (const MBRPartitionEntry& e : mbr.entries()) {
        if (!e.isUsed())
            continue;
        // The u32 fields widen to u64 when multiplied by bs, so a large LBA does not wrap. At bs
        // 512, firstLBA 2048 gives offset 1048576.
        const u64 offset = e.firstLBA * bs;
        const u64 size = e.sectorCount * bs;
        if (e.isExtended()) {
            auto& extended = disk.addChild<SectionExtendedMBRPartition>(offset, size, e);
            // The chain is read at once, with offsets relative to the extended partition.
            readEBRChain(extended);
        } else {
            disk.addChild<SectionPrimaryMBRPartition>(offset, size, e);
        }
    }
    return resOK;
}

namespace {

// An EBR whose logical partition starts at the EBR itself (relative start 0): the partition
// would hold its own record, and whatever wrote the chain cannot have meant it. The boot
// signature does not matter: the chain is followed to any sector a link names, and a first
// sector without it would otherwise be read as an empty extended partition.
bool namesItself(const u8* sector)
{
    if (!sector)
        return false;
    const MBRPartitionEntry logical = MBRPartitionEntry::fromBytes(sector + BootRecord::entryOffset(0));
    return logical.isUsed() && logical.firstLBA == 0;
}

// Ends a chain at an EBR that names itself: the record's place becomes unknown space, which no
// reader of the tree takes for a partition or for free space.
void markDamagedEBR(Section& extended, u64 ebrOffset)
{
    LOG_WARNING << "EBR at offset " << ebrOffset << " of the extended partition at " << extended.offsetInDevice()
                << " names a logical partition that starts at the EBR itself; chain damaged";
    extended.addChild<SectionUnknown>(ebrOffset, BootRecord::kSize);
}

}  // namespace

Result readEBRChain(Section& extended)
{
    const u8* first = extended.data(0, BootRecord::kSize);
    // This runs before the signature test, so a self-naming first sector is marked damaged instead
    // of the whole partition being called unallocated.
    if (namesItself(first)) {
        markDamagedEBR(extended, 0);
        return resOK;
    }
    // An unreadable or invalid first EBR leaves the whole extended partition unallocated.
    if (!first || !isExtendedBootRecord(first)) {
        extended.addChild<SectionUnallocated>(0, extended.sizeOnDevice());
        return resOK;
    }
    const u64 bs = extended.blockSize();
    std::set<u64> visited;
    u64 ebrOffset = 0;
    for (;;) {
        visited.insert(ebrOffset);
        // Offset 0 was already tested before the loop.
        if (ebrOffset != 0 && namesItself(extended.data(ebrOffset, BootRecord::kSize))) {
            markDamagedEBR(extended, ebrOffset);
            break;
        }
        const auto& ebr = extended.addChild<SectionExtendedBootRecord>(ebrOffset);
        const MBRPartitionEntry& logical = ebr.entries()[0];
        // The logical partition's start is relative to its EBR. An EBR at 1048576 with firstLBA 63
        // at bs 512 gives 1048576 + 32256 = 1080832.
        if (logical.isUsed())
            extended.addChild<SectionLogicalMBRPartition>(ebrOffset + logical.firstLBA * bs,
                                                          logical.sectorCount * bs, logical);
        const MBRPartitionEntry& link = ebr.entries()[1];
        if (!link.isExtended())
            break;
        // The link's LBA is relative to the extended partition's start, not to the current EBR.
        const u64 next = link.firstLBA * bs;
        if (visited.count(next)) {
            LOG_WARNING << "EBR chain loops back to offset " << next << " of the extended partition at "
                        << extended.offsetInDevice() << "; chain ended";
            break;
        }
        // The check subtracts instead of adding, so a huge next value cannot overflow. It needs a
        // full record left: in a 1048576-byte partition, next 1048320 leaves 256 bytes and ends
        // the chain.
        if (next >= extended.size() || extended.size() - next < BootRecord::kSize) {
            LOG_WARNING << "EBR link to offset " << next << " leaves the extended partition at "
                        << extended.offsetInDevice() << " of " << extended.size() << " bytes; chain ended";
            break;
        }
        // visited grows by one per record, so its size counts the records read.
        if (visited.size() >= kMaximumEBRCount) {
            LOG_WARNING << "EBR chain of the extended partition at " << extended.offsetInDevice() << " is longer than "
                        << kMaximumEBRCount << " records; chain ended";
            break;
        }
        ebrOffset = next;
    }
    // Links may point backwards, so chain order is not offset order; the sort puts the children in
    // offset order.
    extended.sortChildren(false);
    return resOK;
}

}  // namespace Disk
