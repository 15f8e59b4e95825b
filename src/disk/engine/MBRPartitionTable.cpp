/*
 * Plans the layout of a target disk with an MBR partition table. initEmpty or load reads the
 * disk's size, block size and signature through takeDisk, and load also reads existing primary and
 * logical entries with id -1. addNewPartition queues pending records and gathers the source disks'
 * signatures so the target's own signature differs from all of them. plan snapshots the records
 * and runs placeNewPartitions, which calls computeSpace before every search to refresh the shared
 * used and free range lists and m_extendedIndex; it restores the snapshot on failure. tableBlocks
 * then renders the MBR and the EBR chain as blocks to write.
 */
#include "disk/engine/MBRPartitionTable.h"

#include "base/ByteOrder.h"
#include "disk/layout/BootRecord.h"
#include "disk/layout/MBRSections.h"
#include "runtime/Log.h"
#include "runtime/Random.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace Clone {

namespace {

// The boot code at the start of each MBR image; mbrImage copies it first and then puts the disk
// signature, the entries and the boot signature over the sector.
const std::array<u8, MBRPartitionTable::kBootProgramSize> kBootProgram = {
#include "disk/boot/MBRBootProgram.inc"
};

namespace BootRecord = Disk::BootRecord;
using BootRecord::isExtendedType;

// A writer that reports no block size writes 512-byte blocks.
u32 validBlockSize(u32 blockSize) { return blockSize ? blockSize : BootRecord::kSize; }

// The CHS fields of every entry written hold no geometry: the filler the first byte of each
// takes in the MBR and in EBRs.
constexpr u8 kMBRCHSFiller = 0xFF;
constexpr u8 kEBRCHSFiller = 0xFE;

// Log text of a type or status byte: 7 gives "0x07"; the 8-byte buffer holds the prefix, two
// digits and the terminator.
std::string hexByte(u8 value)
{
    char text[8];
    std::snprintf(text, sizeof(text), "0x%02x", value);
    return text;
}

// Eight uppercase hex digits with no prefix: 0x1A2B gives "00001A2B".
std::string hexSignature(u32 value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%08X", value);
    return text;
}

using Table = MBRPartitionTable;

// One-line log texts of a record, used by dumpLayout, dumpNewRecords and failure messages.
std::string primaryText(const MBRPartitionTable::PrimaryRecord& r)
{
    return "ID=" + std::to_string(r.id) + " Offset=" + Table::bytesText(r.offset) + " Size=" + Table::bytesText(r.size) +
           " Status=" + hexByte(r.status) + " Type=" + hexByte(r.type);
}

std::string logicalText(const MBRPartitionTable::LogicalRecord& r)
{
    return "ID=" + std::to_string(r.id) + " Offset=" + Table::bytesText(r.offset) + " Size=" + Table::bytesText(r.size) +
           " EBROffset=" + Table::bytesText(r.ebrOffset) + " Status=" + hexByte(r.status) + " Type=" + hexByte(r.type);
}

std::string pendingRecordText(const MBRPartitionTable::NewRecord& r)
{
    return "ID=" + std::to_string(r.id) + " Size=" + Table::bytesText(r.size) + " Type=" + hexByte(r.type) +
           (r.bootable ? " Bootable" : "");
}

// One 16-byte entry; `chs` is the first byte of both CHS fields (kMBRCHSFiller or
// kEBRCHSFiller), the others are 0xFF.
void putEntry(u8* at, u8 status, u8 chs, u8 type, u64 firstLBA, u64 count)
{
    at[BootRecord::kEntryStatus] = status;
    for (const u32 field : {BootRecord::kEntryFirstCHS, BootRecord::kEntryLastCHS}) {
        at[field] = chs;
        at[field + 1] = 0xFF;
        at[field + 2] = 0xFF;
    }
    at[BootRecord::kEntryType] = type;
    // Both values are cast to the 32 bits of the entry fields; free space ends at usableEnd(), so
    // partitions placed here have block numbers within kAddressableBlocks.
    putLE32(at + BootRecord::kEntryFirstLBA, static_cast<u32>(firstLBA));
    putLE32(at + BootRecord::kEntrySectorCount, static_cast<u32>(count));
}

void putBootSignature(std::array<u8, 512>& sector) { BootRecord::putBootSignature(sector.data()); }

// Stable, so records that share an offset keep their order.
template <typename Record>
void sortByOffset(std::vector<Record>& records)
{
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return a.offset < b.offset; });
}

}  // namespace

const std::array<u8, MBRPartitionTable::kBootProgramSize>& MBRPartitionTable::bootProgram() { return kBootProgram; }

// The low 32 bits of a 64-bit draw; zero is drawn again because the planner uses 0 for "no
// signature" (m_ownSignature, chooseDiskSignature).
u32 MBRPartitionTable::randomDiskSignature()
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        const u32 signature = static_cast<u32>(Utils::random64());
        if (signature != 0)
            return signature;
    }
    // Sixteen zero draws mean the generator is broken; a fixed value still marks the disk.
    return 0x5644524Eu;
}

// The end of the space 32-bit block numbers reach, capped at the device size; with no block size,
// kRecordSize bytes count as one block.
u64 MBRPartitionTable::usableEnd() const
{
    const u64 block = m_blockSize ? m_blockSize : kRecordSize;
    const u64 limit = kAddressableBlocks * block;
    return std::min(m_deviceSize, limit);
}

// Clears every signature, including the source signatures, so addNewPartition must come after
// initEmpty or load. The target's own signature counts only when its first section is an MBR with
// at least one partition; otherwise a new signature is drawn.
void MBRPartitionTable::takeDisk(const Disk::Section& disk)
{
    m_deviceSize = disk.size();
    m_blockSize = disk.blockSize();
    m_ownSignature = 0;
    m_diskSignature = 0;
    m_sourceSignatures.clear();
    const auto& children = disk.children();
    if (!children.empty() && children[0]->sectionType() == Disk::SectionType::MasterBootRecord) {
        const auto& mbr = static_cast<const Disk::SectionMasterBootRecordBase&>(*children[0]);
        if (mbr.partitionCount() > 0)
            m_ownSignature = mbr.diskSignature();
    }
    chooseDiskSignature();
    if (usableEnd() < m_deviceSize) {
        LOG_NOTICE << "MBR entries address at most " << kAddressableBlocks << " blocks: partitions go below byte "
                   << usableEnd() << " of the " << m_deviceSize << " bytes of the target";
    }
}

// Keeps the target's own signature when it is set and no source disk has it. Otherwise it keeps
// one drawn earlier while it is still free, or draws up to 65 times. If every draw is taken, it
// counts upward: a generator stuck on a source's 0x20 gives 0x21 if that is free. Wrap-around to 0
// is skipped by the loop test.
void MBRPartitionTable::chooseDiskSignature()
{
    const auto taken = [this](u32 signature) {
        return std::find(m_sourceSignatures.begin(), m_sourceSignatures.end(), signature) != m_sourceSignatures.end();
    };
    if (m_ownSignature != 0 && !taken(m_ownSignature)) {
        m_diskSignature = m_ownSignature;
        return;
    }
    // A signature drawn before stands while no source disk has it.
    if (m_diskSignature != 0 && m_diskSignature != m_ownSignature && !taken(m_diskSignature))
        return;
    if (m_ownSignature != 0)
        LOG_NOTICE << "The target's disk signature " << hexSignature(m_ownSignature)
                   << " is a source disk's: the target gets a new one";
    m_diskSignature = randomDiskSignature();
    for (int attempt = 0; attempt < 64 && taken(m_diskSignature); ++attempt)
        m_diskSignature = randomDiskSignature();
    // A generator that keeps answering a source disk's signature: the next free value.
    while (m_diskSignature == 0 || taken(m_diskSignature))
        ++m_diskSignature;
}

// Existing entries are dropped, but takeDisk still reads the target's current signature, so the
// target may keep it.
ErrorCode MBRPartitionTable::initEmpty(const Disk::Section& disk)
{
    m_primaries.clear();
    m_logicals.clear();
    m_pending.clear();
    takeDisk(disk);
    return OK;
}

// Sections at disk level are checked in order: an MBR section, unallocated space and unknown space
// are passed over. A primary or extended partition becomes a record, and any other type makes the
// layout damaged.
ErrorCode MBRPartitionTable::load(const Disk::Section& disk)
{
    m_primaries.clear();
    m_logicals.clear();
    m_pending.clear();
    takeDisk(disk);

    const auto& children = disk.children();
    for (std::size_t i = 0; i < children.size(); ++i) {
        const Disk::Section& child = *children[i];
        switch (child.sectionType()) {
        case Disk::SectionType::GUIDPTProtectiveMBR:
            // A GPT target is planned as an empty MBR disk and succeeds with no records.
            if (i == 0) {
                LOG_WARNING << "Ignoring existing GPT";
                m_primaries.clear();
                m_logicals.clear();
                return OK;
            }
            // A protective MBR at any index but 0 falls through to the damaged-layout error below.
            break;
        case Disk::SectionType::PrimaryMBRPartition:
        case Disk::SectionType::ExtendedMBRPartition: {
            const auto& entry = static_cast<const Disk::SectionMBRPartition&>(child).entry();
            // Fields in order: id (-1 for an existing entry), absolute offset, size, type, status.
            m_primaries.push_back(
                {-1, CloneUtils::sectionAbsoluteOffset(child), child.size(), entry.type, entry.status});
            if (child.sectionType() == Disk::SectionType::ExtendedMBRPartition) {
                const ErrorCode code = loadExtended(child);
                if (code != OK)
                    return code;
            }
            continue;
        }
        case Disk::SectionType::Unallocated:
        case Disk::SectionType::Unknown:
        case Disk::SectionType::MasterBootRecord:
            continue;
        default:
            break;
        }
        LOG_ERROR << "Unexpected section type " << Disk::sectionTypeName(child.sectionType())
                  << " at disk level index " << i;
        return TargetLayoutDamaged;
    }
    return OK;
}

// Pairs each logical partition with the EBR that comes just before it among the extended
// partition's children. Two EBRs in a row, a logical partition with no EBR before it, or any
// section other than unallocated space gives TargetLayoutDamaged. A final EBR with no partition
// after it is passed over.
ErrorCode MBRPartitionTable::loadExtended(const Disk::Section& extended)
{
    const Disk::Section* pendingEBR = nullptr;
    const auto& children = extended.children();
    for (std::size_t j = 0; j < children.size(); ++j) {
        const Disk::Section& child = *children[j];
        switch (child.sectionType()) {
        case Disk::SectionType::ExtendedBootRecord:
            if (pendingEBR) {
                LOG_ERROR << "Multiple consecutive EBRs";
                return TargetLayoutDamaged;
            }
            pendingEBR = &child;
            break;
        case Disk::SectionType::LogicalMBRPartition: {
            if (!pendingEBR) {
                LOG_ERROR << "Logical partition without preceding EBR";
                return TargetLayoutDamaged;
            }
            const auto& entry = static_cast<const Disk::SectionMBRPartition&>(child).entry();
            m_logicals.push_back({-1, CloneUtils::sectionAbsoluteOffset(child), child.size(),
                                  CloneUtils::sectionAbsoluteOffset(*pendingEBR), entry.type, entry.status});
            pendingEBR = nullptr;
            break;
        }
        case Disk::SectionType::Unallocated:
            break;
        default:
            LOG_ERROR << "Unexpected section type " << Disk::sectionTypeName(child.sectionType())
                      << " at extended level index " << j;
            return TargetLayoutDamaged;
        }
    }
    return OK;
}

// An MBR source keeps its type byte. Any other source becomes kBasicDataType, except a Microsoft
// Reserved GPT partition, which is refused before anything is queued. A known source disk
// signature is recorded, and the target's signature is chosen again at once.
ErrorCode MBRPartitionTable::addNewPartition(const NewPartition& partition)
{
    u8 type = kBasicDataType;
    if (partition.sourceScheme == PartitionScheme::MBR) {
        type = partition.mbrType;
    } else if (partition.gptType == Disk::GPTPartitionType::MicrosoftReserved) {
        LOG_WARNING << "Cannot copy Microsoft Reserved partition to MBR disk";
        return CannotCopyMSReservedToMBR;
    }
    if (partition.sourceDiskSignature != 0) {
        m_sourceSignatures.push_back(partition.sourceDiskSignature);
        chooseDiskSignature();
    }
    addNewPartition(partition.id, type, partition.bootable, partition.size);
    return OK;
}

void MBRPartitionTable::addNewPartition(i32 id, u8 type, bool bootable, u64 size)
{
    m_pending.push_back({id, bootable, size, type});
}

// Clone sources only (id ≥ 0): the primaries first, then the logical partitions, each in the order
// of their lists, which plan sorts by offset. No partition GUID is given.
std::vector<PartitionTablePlanner::Placement> MBRPartitionTable::records() const
{
    std::vector<Placement> placed;
    for (const PrimaryRecord& p : m_primaries)
        if (p.id >= 0)
            placed.push_back({p.id, p.offset, p.size, {}});
    for (const LogicalRecord& l : m_logicals)
        if (l.id >= 0)
            placed.push_back({l.id, l.offset, l.size, {}});
    return placed;
}

// Clears records and geometry but leaves m_ownSignature and m_diskSignature as they are.
void MBRPartitionTable::reset()
{
    m_primaries.clear();
    m_logicals.clear();
    m_pending.clear();
    m_sourceSignatures.clear();
    m_deviceSize = 0;
    m_blockSize = 0;
}

// Rebuilds the range lists and m_extendedIndex from the records. The first record's bytes are
// always used, and each logical partition uses the space from its EBR to its end. It fails on
// overlaps or on ranges outside the disk or the extended partition, and then the free lists stay
// empty. Free space comes from the gaps appendGaps finds, up to usableEnd().
bool MBRPartitionTable::computeSpace()
{
    m_usedDisk.clear();
    m_usedExtended.clear();
    m_freeDisk.clear();
    m_freeExtended.clear();
    m_extendedIndex = -1;

    m_usedDisk.push_back({0, kRecordSize});
    for (std::size_t i = 0; i < m_primaries.size(); ++i) {
        const PrimaryRecord& p = m_primaries[i];
        m_usedDisk.push_back({p.offset, p.offset + p.size});
        if (isExtendedType(p.type)) {
            m_extendedIndex = static_cast<i32>(i);
            for (const LogicalRecord& l : m_logicals)
                m_usedExtended.push_back({l.ebrOffset, l.offset + l.size});
        }
    }
    const char* problem = checkUsedRanges(m_usedDisk, 0, m_deviceSize, "Overlapping partitions on target",
                                          "Target partitions outside device bounds");
    const PrimaryRecord* extended = m_extendedIndex >= 0 ? &m_primaries[m_extendedIndex] : nullptr;
    if (!problem && extended)
        problem = checkUsedRanges(m_usedExtended, extended->offset, extended->offset + extended->size,
                                  "Overlapping partitions in extended partition",
                                  "Logical partitions outside extended partition bounds");
    if (problem) {
        LOG_WARNING << problem;
        dumpLayout();
        return false;
    }

    // Free space ends where 32-bit entries stop reaching.
    const u64 limit = usableEnd();
    appendGaps(m_usedDisk, 0, limit, m_freeDisk);
    if (extended)
        appendGaps(m_usedExtended, extended->offset, std::min(extended->offset + extended->size, limit),
                   m_freeExtended);
    return true;
}

// Returns 0 for "no space"; offset 0 can never be a real answer because the boot record always
// occupies it. From the start, it takes the first range whose aligned start leaves at least size
// bytes. For example, if alignUp rounds to 1 MiB, a free range [512, 10 MiB) gives 1 MiB for a
// partition of 9 MiB or less. From the end, it takes the last range with more than size bytes and
// puts the partition as late as the alignment allows.
u64 MBRPartitionTable::findSpaceOnDisk(u64 size, bool fromEnd)
{
    if (!computeSpace() || size == 0 || size >= m_deviceSize || m_freeDisk.empty())
        return 0;
    if (!fromEnd) {
        for (const ByteRange& r : m_freeDisk) {
            const u64 start = alignUp(r.start);
            if (start < r.end && r.end - start >= size)
                return start;
        }
        return 0;
    }
    for (auto it = m_freeDisk.rbegin(); it != m_freeDisk.rend(); ++it) {
        const u64 start = alignUp(it->start);
        if (start < it->end && it->end - start > size)
            return alignDown(it->end - size);
    }
    return 0;
}

// The size asked for here includes the EBR's kAlignment bytes, and it must fit with room to spare
// (strict >). The answer is where the EBR goes.
u64 MBRPartitionTable::findSpaceInExtended(u64 size)
{
    if (!computeSpace() || m_extendedIndex < 0 || size == 0 || size >= m_primaries[m_extendedIndex].size ||
        m_freeExtended.empty())
        return 0;
    for (const ByteRange& r : m_freeExtended) {
        const u64 start = alignUp(r.start);
        if (start < r.end && r.end - start > size)
            return start;
    }
    return 0;
}

// Picks the free range with the most room after its aligned start, keeping the first one on ties.
// It returns the range's own start, so an extended partition made from it begins right where the
// used space before it ends.
u64 MBRPartitionTable::largestFreeRegionStart()
{
    if (!computeSpace())
        return 0;
    const ByteRange* best = nullptr;
    u64 bestRoom = 0;
    for (const ByteRange& r : m_freeDisk) {
        const u64 start = alignUp(r.start);
        if (start < r.end && (!best || r.end - start > bestRoom)) {
            best = &r;
            bestRoom = r.end - start;
        }
    }
    return best ? best->start : 0;
}

// Bytes from position to the end of the free range that contains it, or 0 if none does. It reads
// the extended lists when position lies inside the extended partition. A position at the extended
// partition's end is outside it, so the disk list is read.
u64 MBRPartitionTable::freeRoomAt(u64 position)
{
    if (!computeSpace())
        return 0;
    const std::vector<ByteRange>* ranges = &m_freeDisk;
    if (m_extendedIndex >= 0) {
        const PrimaryRecord& e = m_primaries[m_extendedIndex];
        if (position >= e.offset && position < e.offset + e.size)
            ranges = &m_freeExtended;
    }
    for (const ByteRange& r : *ranges)
        if (r.start <= position && position < r.end)
            return r.end - position;
    return 0;
}

// Moves the first extended record to its lowest EBR when that EBR lies strictly inside it, keeping
// the end fixed. For example, an extended partition at 1 MiB with 100 MiB and a first EBR at 2 MiB
// becomes offset 2 MiB and size 99 MiB.
void MBRPartitionTable::startExtendedAtFirstEBR()
{
    if (m_logicals.empty())
        return;
    for (PrimaryRecord& e : m_primaries) {
        if (!isExtendedType(e.type))
            continue;
        u64 firstEBR = m_logicals.front().ebrOffset;
        for (const LogicalRecord& l : m_logicals)
            firstEBR = std::min(firstEBR, l.ebrOffset);
        if (firstEBR > e.offset && firstEBR < e.offset + e.size) {
            LOG_DEBUG << "Extended partition starts at its first EBR: " << e.offset << " -> " << firstEBR;
            e.size -= firstEBR - e.offset;
            e.offset = firstEBR;
        }
        return;
    }
}

// Works in this order: bootable checks, slot count, the bootable record as a primary, other
// records as primaries while there is no extended partition, then the rest as logical partitions
// in an extended partition that is created or grown. Records are sorted at the end. An error
// return leaves partial changes, which plan undoes.
ErrorCode MBRPartitionTable::placeNewPartitions(bool replaceBootable)
{
    if (!computeSpace())
        return TargetLayoutDamaged;

    PrimaryRecord* bootablePrimary = nullptr;
    for (PrimaryRecord& p : m_primaries) {
        // Only the status bit of non-extended primaries counts as bootable.
        if (isExtendedType(p.type) || !(p.status & BootRecord::kStatusBootable))
            continue;
        if (bootablePrimary) {
            LOG_WARNING << "Target has multiple bootable partitions";
            return TooManyBootablePartitions;
        }
        bootablePrimary = &p;
    }
    std::size_t bootableIndex = m_pending.size();
    for (std::size_t i = 0; i < m_pending.size(); ++i) {
        if (!m_pending[i].bootable)
            continue;
        if (bootableIndex != m_pending.size()) {
            LOG_WARNING << "More than one bootable source partition";
            return TooManyBootablePartitions;
        }
        bootableIndex = i;
    }
    if (bootablePrimary && bootableIndex != m_pending.size()) {
        if (!replaceBootable) {
            LOG_WARNING << "Target already has a bootable partition";
            return TargetAlreadyHasBootablePartition;
        }
        // With replaceBootable, the existing flag is cleared so the new bootable partition is the
        // only one.
        bootablePrimary->status &= static_cast<u8>(~BootRecord::kStatusBootable);
    }

    const i64 primaryCount = static_cast<i64>(m_primaries.size());
    i64 freeSlots = 4 - primaryCount;
    // An MBR has four entries. Without an extended partition, when not everything fits as
    // primaries, one entry is kept back for the extended partition. For example, 1 existing
    // primary and 4 pending gives 3 - 1 = 2 slots: two new primaries, and the other two become
    // logical partitions in the fourth entry.
    if (m_extendedIndex < 0 && primaryCount + static_cast<i64>(m_pending.size()) > 4)
        freeSlots = 3 - primaryCount;
    if (freeSlots < 0) {
        LOG_WARNING << "Too many partitions";
        return TooManyPartitions;
    }

    // The bootable record must be a primary, so it is placed before the others can use up the
    // slots or the space.
    if (bootableIndex != m_pending.size()) {
        const NewRecord b = m_pending[bootableIndex];
        if (freeSlots < 1) {
            LOG_WARNING << "No slot for bootable primary partition";
            return NoFreePrimarySlot;
        }
        u64 offset = findSpaceOnDisk(b.size, false);
        if (offset == 0) {
            LOG_WARNING << "No space for primary partition";
            return NotEnoughSpaceOnTarget;
        }
        // A first fit beyond the start of the extended partition makes the search run from the end
        // of the disk instead.
        if (m_extendedIndex >= 0 && offset > m_primaries[m_extendedIndex].offset) {
            offset = findSpaceOnDisk(b.size, true);
            if (offset == 0) {
                LOG_WARNING << "Could not find space for " << pendingRecordText(b);
                return NotEnoughSpaceOnTarget;
            }
        }
        m_primaries.push_back({b.id, offset, b.size, b.type, BootRecord::kStatusBootable});
        m_pending.erase(m_pending.begin() + static_cast<std::ptrdiff_t>(bootableIndex));
        --freeSlots;
    }

    // Every search recomputes the extended index.
    while (freeSlots > 0 && m_extendedIndex < 0 && !m_pending.empty()) {
        const NewRecord r = m_pending.front();
        const u64 offset = findSpaceOnDisk(r.size, false);
        if (offset == 0) {
            LOG_WARNING << "Could not find space for " << pendingRecordText(r);
            return NotEnoughSpaceOnTarget;
        }
        // New primaries get status 0; only the bootable record above gets the flag.
        m_primaries.push_back({r.id, offset, r.size, r.type, 0});
        m_pending.erase(m_pending.begin());
        --freeSlots;
    }

    if (!m_pending.empty()) {
        // Refreshes m_extendedIndex after the primaries added above.
        if (!computeSpace())
            return TargetLayoutDamaged;
        if (m_extendedIndex < 0) {
            if (m_primaries.size() >= 4) {
                LOG_ERROR << "Internal error - should not have a full MBR here.";
                return InternalError;
            }
            const u64 offset = largestFreeRegionStart();
            if (offset == 0) {
                LOG_WARNING << "Could not find space for extended partition";
                return NotEnoughSpaceOnTarget;
            }
            // The new extended partition gets type kTypeExtendedLBA and all the room of the
            // largest free region.
            m_primaries.push_back({-1, offset, freeRoomAt(offset), BootRecord::kTypeExtendedLBA, 0});
        } else {
            PrimaryRecord& e = m_primaries[m_extendedIndex];
            // An existing extended partition is grown over any free space that directly follows
            // it.
            const u64 room = freeRoomAt(e.offset + e.size);
            if (room > 0)
                m_primaries[m_extendedIndex].size += room;
        }
        while (!m_pending.empty()) {
            const NewRecord r = m_pending.front();
            // Each logical partition needs kAlignment more bytes: its EBR sits at the aligned
            // start, and the partition starts kAlignment bytes later.
            const u64 ebr = findSpaceInExtended(r.size + kAlignment);
            if (ebr == 0) {
                LOG_WARNING << "Could not find space for " << pendingRecordText(r);
                return NotEnoughSpaceOnTarget;
            }
            m_logicals.push_back({r.id, ebr + kAlignment, r.size, ebr, r.type, 0});
            m_pending.erase(m_pending.begin());
        }
    }

    sortByOffset(m_primaries);
    sortByOffset(m_logicals);
    // Sorting must come first, because startExtendedAtFirstEBR adjusts only the first extended
    // record it finds.
    startExtendedAtFirstEBR();
    return OK;
}

// The snapshot covers the primaries' status too, so a bootable flag cleared by replaceBootable
// comes back on failure. After success, the range lists describe the result.
ErrorCode MBRPartitionTable::plan(bool replaceBootable)
{
    const auto primaries = m_primaries;
    const auto logicals = m_logicals;
    const auto pending = m_pending;

    const ErrorCode code = placeNewPartitions(replaceBootable);
    const bool consistent = computeSpace();
    if (code == OK && consistent) {
        LOG_DEBUG << "Final new layout:";
        dumpLayout();
        logRanges(false);
        return OK;
    }
    // A result the space computation rejects is not written.
    const ErrorCode result = code == OK ? InternalError : code;
    LOG_WARNING << "Could not produce layout: " << errorCodeName(result);
    LOG_WARNING << "Current layout:";
    dumpLayout();
    LOG_WARNING << "Current new records:";
    dumpNewRecords();
    logRanges(true);
    m_primaries = primaries;
    m_logicals = logicals;
    m_pending = pending;
    LOG_WARNING << "Original layout:";
    dumpLayout();
    LOG_WARNING << "Original new records:";
    dumpNewRecords();
    return result;
}

void MBRPartitionTable::logRanges(bool asWarning) const
{
    const Log::LogLevel level = asWarning ? Log::llWarning : Log::llDebug;
    Log::LogRecord(__FILE__, __LINE__, level) << "Used disk: " << CloneUtils::rangeListText(m_usedDisk);
    Log::LogRecord(__FILE__, __LINE__, level) << "Free disk: " << CloneUtils::rangeListText(m_freeDisk);
    Log::LogRecord(__FILE__, __LINE__, level) << "Used ext: " << CloneUtils::rangeListText(m_usedExtended);
    Log::LogRecord(__FILE__, __LINE__, level) << "Free ext: " << CloneUtils::rangeListText(m_freeExtended);
}

void MBRPartitionTable::dumpLayout() const
{
    for (const PrimaryRecord& p : m_primaries) {
        LOG_DEBUG << "  " << primaryText(p);
        if (isExtendedType(p.type))
            for (const LogicalRecord& l : m_logicals)
                LOG_DEBUG << "    " << logicalText(l);
    }
}

void MBRPartitionTable::dumpNewRecords() const
{
    for (const NewRecord& r : m_pending)
        LOG_DEBUG << "  " << pendingRecordText(r);
}

// Sorted primaries fill the entry slots, and any beyond kMBREntryCount are left out. Offsets
// become block numbers: a primary at 1 MiB with 512-byte blocks gets first LBA 2048.
std::array<u8, 512> MBRPartitionTable::mbrImage(u32 diskSignature, u32 blockSize) const
{
    blockSize = validBlockSize(blockSize);
    std::array<u8, 512> sector{};
    std::copy(kBootProgram.begin(), kBootProgram.end(), sector.begin());
    putLE32(sector.data() + BootRecord::kDiskSignatureOffset, diskSignature);
    auto primaries = m_primaries;
    sortByOffset(primaries);
    for (u32 i = 0; i < primaries.size() && i < BootRecord::kMBREntryCount; ++i) {
        const PrimaryRecord& p = primaries[i];
        putEntry(sector.data() + BootRecord::entryOffset(i), p.status, kMBRCHSFiller, p.type, p.offset / blockSize,
                 p.size / blockSize);
    }
    putBootSignature(sector);
    return sector;
}

// Builds one EBR per logical partition, in offset order, for the extended partition with the
// lowest offset. Entry 0 counts from the EBR itself. Entry 1 links to the next EBR, counted from
// the extended partition's start, and spans that EBR to the end of its partition. The last EBR has
// no link, which ends the chain.
std::vector<std::pair<u64, std::array<u8, 512>>> MBRPartitionTable::ebrImages(u32 blockSize) const
{
    blockSize = validBlockSize(blockSize);
    std::vector<std::pair<u64, std::array<u8, 512>>> images;
    const PrimaryRecord* extended = nullptr;
    for (const PrimaryRecord& p : m_primaries)
        if (isExtendedType(p.type) && (!extended || p.offset < extended->offset))
            extended = &p;
    if (!extended)
        return images;

    auto logicals = m_logicals;
    sortByOffset(logicals);
    if (logicals.empty()) {
        // An extended partition without logical partitions starts with an empty EBR, so that
        // no stale chain is found there.
        std::array<u8, 512> sector{};
        putBootSignature(sector);
        images.emplace_back(extended->offset, sector);
        return images;
    }
    // The extended start rounded down to a block, the base for every link. For example, with
    // 512-byte blocks, an extended partition at 1 MiB and a next EBR at 50 MiB give a link LBA of
    // 49 MiB / 512 = 100352.
    const u64 x = extended->offset / blockSize * blockSize;
    for (std::size_t k = 0; k < logicals.size(); ++k) {
        const LogicalRecord& l = logicals[k];
        std::array<u8, 512> sector{};
        putEntry(sector.data() + BootRecord::entryOffset(0), l.status, kEBRCHSFiller, l.type,
                 (l.offset - l.ebrOffset) / blockSize, l.size / blockSize);
        if (k + 1 < logicals.size()) {
            const LogicalRecord& next = logicals[k + 1];
            putEntry(sector.data() + BootRecord::entryOffset(1), 0, kEBRCHSFiller, BootRecord::kTypeExtended,
                     (next.ebrOffset - x) / blockSize,
                     (next.offset + next.size - next.ebrOffset) / blockSize);
        }
        putBootSignature(sector);
        images.emplace_back(l.ebrOffset, sector);
    }
    return images;
}

// Each block is at least 512 bytes; a larger block size is padded with zeros after the image. LBA
// 0 is cleared first and the MBR written last, so the MBR that points into the chain is written
// only after every EBR. EBR block numbers are offset / blockSize.
std::vector<MBRPartitionTable::Block> MBRPartitionTable::tableBlocks(u32 diskSignature, u32 blockSize) const
{
    blockSize = validBlockSize(blockSize);
    const auto block = [blockSize](u64 lba, const std::array<u8, 512>* image) {
        Block b{lba, std::vector<u8>(std::max<u32>(blockSize, BootRecord::kSize), 0)};
        if (image)
            std::copy(image->begin(), image->end(), b.bytes.begin());
        return b;
    };
    std::vector<Block> blocks;
    blocks.push_back(block(0, nullptr));
    for (const auto& [offset, image] : ebrImages(blockSize))
        blocks.push_back(block(offset / blockSize, &image));
    const auto mbr = mbrImage(diskSignature, blockSize);
    blocks.push_back(block(0, &mbr));
    return blocks;
}

std::vector<MBRPartitionTable::Block> MBRPartitionTable::tableBlocks() const
{
    return tableBlocks(m_diskSignature, m_blockSize);
}

// index is the position in tableBlocks' order. Index 0 is tested before lba, so the first write at
// LBA 0 (the clearing) is told apart from the last (the MBR); index 2 of an EBR gives "EBR 1".
std::string MBRPartitionTable::writeFailureText(std::size_t index, const Block& block) const
{
    // LBA 0 is written first (cleared) and last (the MBR); the EBRs lie between.
    if (index == 0)
        return "Could not clear MBR: ";
    if (block.lba == 0)
        return "Could not write new MBR: ";
    return "Could not write new EBR " + std::to_string(index - 1) + ": ";
}

}  // namespace Clone
