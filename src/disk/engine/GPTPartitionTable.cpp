/*
 * Plans and builds a GUID partition table for a clone target. load() takes the target's existing
 * layout from its section tree, or initEmpty() starts an empty one; addNewPartition() queues
 * partitions, and plan() places the queue first-fit into the free space, restoring the previous
 * state when placement fails. The geometry (block size, array offsets and size, entry size, disk
 * GUID, protective MBR signature) and the entry list are the state every later call shares.
 * protectiveMBRBlock(), the header blocks and entryArray() turn that state into bytes, and
 * tableBlocks() lists every block to write, in order. Offsets are kept in bytes throughout and
 * divided by the block size only when written.
 */
#include "disk/engine/GPTPartitionTable.h"

#include "base/ByteOrder.h"
#include "disk/layout/BootRecord.h"
#include "disk/model/CloneUtils.h"
#include "disk/layout/GPTSections.h"
#include "disk/engine/MBRPartitionTable.h"
#include "disk/layout/MBRSections.h"
#include "runtime/CRC32Hasher.h"
#include "runtime/Log.h"
#include "runtime/UTF.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace Clone {

namespace {

// Trailing part shared by the loaded and the pending entry texts; attributes print in hex with at
// least two digits, so 1 gives 0x01.
std::string tailText(const Utils::Guid& typeGUID, const Utils::Guid& partitionGUID, u64 attributes,
                     Disk::GPTPartitionType type)
{
    char attributesText[32];
    std::snprintf(attributesText, sizeof(attributesText), "0x%02llx", static_cast<unsigned long long>(attributes));
    return " TypeGUID=" + typeGUID.toString() + " PartitionGUID=" + partitionGUID.toString() +
           " Attributes=" + attributesText + " Type=" + Disk::gptPartitionTypeName(type);
}

std::string entryText(const GPTPartitionTable::EntryRecord& e)
{
    return "ID=" + std::to_string(e.id) + " Name='" + Utils::toUTF8(e.name) + "' Offset=" + GPTPartitionTable::bytesText(e.offset) +
           " Size=" + GPTPartitionTable::bytesText(e.size) + tailText(e.typeGUID, e.partitionGUID, e.attributes, e.type);
}

// Pending entries have no offset yet; placeNewPartitions assigns it.
std::string pendingEntryText(const GPTPartitionTable::NewEntryRecord& e)
{
    return "ID=" + std::to_string(e.id) + " Name='" + Utils::toUTF8(e.name) + " Size=" + GPTPartitionTable::bytesText(e.size) +
           tailText(e.typeGUID, e.partitionGUID, e.attributes, e.type);
}

// Copies the GUID's bytes in the order the Guid holds them; no byte swapping happens here.
void putGuid(u8* at, const Utils::Guid& guid) { std::memcpy(at, guid.bytes.data(), guid.bytes.size()); }

// The digest is read as a little-endian value, so storing the result with putLE32 puts the
// digest's bytes back unchanged.
u32 crc32Of(const u8* data, std::size_t length)
{
    Crypto::CRC32Hasher crc;
    crc.update(data, static_cast<u32>(length));
    return Disk::readLE32(crc.digest());
}

}  // namespace

// Layout for a table this object creates: the primary array starts at LBA 2 and the secondary
// array sits right in front of the last block, which holds the backup header. With 512-byte
// blocks, a 1 MiB device and a 16384-byte array, tail is 16896 and the secondary array starts at
// 1031680, so the backup header falls on LBA 2047.
void GPTPartitionTable::setNewGeometry(u32 arraySize)
{
    m_entrySize = kEntrySize;
    m_primaryArrayOffset = 2ull * blockSizeOrDefault();
    m_arraySize = arraySize;
    // A device too small for both tables gets a secondary array at 0, which the space
    // computation rejects as overlapping.
    const u64 tail = static_cast<u64>(m_arraySize) + blockSizeOrDefault();
    m_secondaryArrayOffset = m_deviceSize > tail ? m_deviceSize - tail : 0;
}

// Starts a table for a blank target: no entries, a fresh disk GUID, signature 0, and an array of
// kArrayBytes rounded up to whole blocks. A section without a block size is taken as having
// 512-byte blocks.
ErrorCode GPTPartitionTable::initEmpty(const Disk::Section& disk)
{
    m_entries.clear();
    m_pending.clear();
    m_deviceSize = disk.size();
    m_blockSize = disk.blockSize() ? disk.blockSize() : 512;
    m_diskGUID = Utils::Guid::generate();
    m_protectiveSignature = 0;
    setNewGeometry((kArrayBytes + m_blockSize - 1) / m_blockSize * m_blockSize);
    return OK;
}

// Zeroes every geometry field. load() and takePrimaryTable() read all four array fields being zero
// as no primary table taken yet, so this must run before a load walks the sections.
void GPTPartitionTable::resetGeometry()
{
    m_deviceSize = 0;
    m_blockSize = 0;
    m_diskGUID = Utils::Guid();
    m_protectiveSignature = 0;
    m_primaryArrayOffset = 0;
    m_secondaryArrayOffset = 0;
    m_arraySize = 0;
    m_entrySize = 0;
}

// Adopts an existing primary GPT's geometry; its entries arrive separately as GUIDPartition
// sections. The secondary array is placed directly in front of the header at the alternate LBA
// rather than read from that header.
ErrorCode GPTPartitionTable::takePrimaryTable(const Disk::Section& section)
{
    const auto& table = static_cast<const Disk::SectionGUIDPartitionTable&>(section);
    const u64 offset = CloneUtils::sectionAbsoluteOffset(section);
    // Any nonzero geometry field means a primary was already taken in this load.
    if (m_primaryArrayOffset || m_secondaryArrayOffset || m_arraySize || m_entrySize) {
        LOG_ERROR << "Unexpected second primary GUIDPT at " << offset;
        return TargetLayoutDamaged;
    }
    // Only tables of 128-byte entries show their partitions in the section tree; planning over
    // any other could overwrite partitions it cannot see.
    if (table.entrySize() != kEntrySize) {
        LOG_ERROR << "Primary GUIDPT at " << offset << " has entries of " << table.entrySize() << " bytes, not "
                  << kEntrySize;
        return TargetLayoutDamaged;
    }
    u64 arrayOffset;
    u64 arraySize;
    u64 alternateOffset;
    // Each LBA times the block size must fit in 64 bits. An empty or oversized array is refused,
    // and so is an alternate header closer to the start than the array is long, which would make
    // the subtraction below wrap.
    if (!Disk::multiplyFits(table.entryArrayLBA(), m_blockSize, arrayOffset) ||
        !Disk::multiplyFits(table.entryArrayBlockCount(), m_blockSize, arraySize) ||
        !Disk::multiplyFits(table.alternateLBA(), m_blockSize, alternateOffset) || arraySize == 0 ||
        arraySize > Disk::kMaximumEntryArrayBytes || alternateOffset < arraySize) {
        LOG_ERROR << "Primary GUIDPT at " << offset << " places its entry arrays outside the device";
        return TargetLayoutDamaged;
    }
    m_diskGUID = table.diskGUID();
    m_primaryArrayOffset = arrayOffset;
    // The array size is the whole block span the header declares, not the entry count times the
    // entry size.
    m_arraySize = static_cast<u32>(arraySize);
    m_secondaryArrayOffset = alternateOffset - arraySize;
    m_entrySize = table.entrySize();
    return OK;
}

// Rebuilds the whole state from the disk's section tree, checking every disk-level section against
// the geometry the primary declares. Any section that does not fit returns TargetLayoutDamaged,
// leaving the state partly filled.
ErrorCode GPTPartitionTable::load(const Disk::Section& disk)
{
    m_entries.clear();
    m_pending.clear();
    resetGeometry();
    m_deviceSize = disk.size();
    m_blockSize = disk.blockSize() ? disk.blockSize() : 512;

    bool secondarySeen = false;
    const auto& children = disk.children();
    for (std::size_t i = 0; i < children.size(); ++i) {
        const Disk::Section& child = *children[i];
        const u64 offset = CloneUtils::sectionAbsoluteOffset(child);
        // Computed before this child is handled, so a secondary table or entry list is judged only
        // against a primary that came earlier in the list.
        const bool primaryTaken = m_primaryArrayOffset || m_secondaryArrayOffset || m_arraySize || m_entrySize;
        // A disk whose first section is a plain MBR holds no GPT to adopt: the walk ends, and the
        // code below gives it new geometry and a fresh disk GUID.
        if (i == 0 && child.sectionType() == Disk::SectionType::MasterBootRecord)
            break;
        switch (child.sectionType()) {
        case Disk::SectionType::GUIDPTProtectiveMBR:
            // Kept so that the rewritten protective MBR carries the same disk signature.
            m_protectiveSignature = static_cast<const Disk::SectionMasterBootRecordBase&>(child).diskSignature();
            continue;
        case Disk::SectionType::PrimaryGUIDPartitionTable: {
            const ErrorCode code = takePrimaryTable(child);
            if (code != OK)
                return code;
            continue;
        }
        case Disk::SectionType::SecondaryGUIDPartitionTable: {
            if (!primaryTaken) {
                LOG_ERROR << "Unexpeted secondary GUIDPT at " << offset;
                return TargetLayoutDamaged;
            }
            // The backup header must sit right after the secondary array and be the disk's last
            // block.
            const u64 expected = m_secondaryArrayOffset + m_arraySize;
            if (offset != expected) {
                LOG_ERROR << "Expected secondary GUIDPT at " << expected << " but found at " << offset;
                return TargetLayoutDamaged;
            }
            if (offset + m_blockSize != m_deviceSize) {
                LOG_ERROR << "Secondary GUIDPT not at end of disk";
                return TargetLayoutDamaged;
            }
            secondarySeen = true;
            continue;
        }
        case Disk::SectionType::GUIDPartitionEntryList:
            // An entry list is accepted only at one of the two array offsets and only with the
            // full array size.
            if (!primaryTaken || (offset != m_primaryArrayOffset && offset != m_secondaryArrayOffset)) {
                LOG_ERROR << "Unexpected partition entry list at " << offset;
                return TargetLayoutDamaged;
            }
            if (child.size() != m_arraySize) {
                LOG_ERROR << "Partition entry list at " << offset << " of incorrect size " << child.size()
                          << " exptected size " << m_arraySize;
                return TargetLayoutDamaged;
            }
            continue;
        case Disk::SectionType::GUIDPartition: {
            const auto& partition = static_cast<const Disk::SectionGUIDPartition&>(child);
            // Existing partitions get id -1, which keeps them out of records() while they still
            // count as used space.
            m_entries.push_back({-1, offset, child.size(), partition.typeGUID(), partition.partitionGUID(),
                                 partition.attributes(), partition.name(), partition.gptPartitionType()});
            continue;
        }
        case Disk::SectionType::Unallocated:
        case Disk::SectionType::Unknown:
            continue;
        default:
            break;
        }
        // Reached only through the default case: any other section type at disk level makes the
        // layout unusable for planning.
        LOG_ERROR << "Unexpected section type " << Disk::sectionTypeName(child.sectionType())
                  << " at disk level index " << i;
        return TargetLayoutDamaged;
    }
    const bool primaryTaken = m_primaryArrayOffset || m_secondaryArrayOffset || m_arraySize || m_entrySize;
    if (primaryTaken && !secondarySeen && m_secondaryArrayOffset + m_arraySize + m_blockSize != m_deviceSize) {
        // No valid backup header where the primary places it (a table made for a disk of
        // another size, its old backup slot blank or past this disk's end): the backup goes
        // to the disk's last block as on an empty disk, so that the table spans the whole disk.
        LOG_NOTICE << "No GPT backup header at the recorded LBA " << (m_secondaryArrayOffset + m_arraySize) / m_blockSize
                   << "; the backup is placed at the end of the disk";
        // Same end-of-disk placement as setNewGeometry, keeping the primary's array size.
        const u64 tail = static_cast<u64>(m_arraySize) + m_blockSize;
        m_secondaryArrayOffset = m_deviceSize > tail ? m_deviceSize - tail : 0;
    }
    LOG_DEBUG << "parseExisting layout:";
    dumpLayout();
    // No primary table was found (a blank or MBR disk), so it gets a new disk GUID and the
    // geometry initEmpty would give.
    if (!primaryTaken) {
        m_diskGUID = Utils::Guid::generate();
        setNewGeometry((kArrayBytes + m_blockSize - 1) / m_blockSize * m_blockSize);
    }
    return OK;
}

// Every new partition gets a freshly generated GUID. One from a GPT source keeps its type,
// attributes and name; any other becomes a Windows basic data partition with no attributes and an
// empty name. A null GUID from a failed generation is caught in placeNewPartitions.
ErrorCode GPTPartitionTable::addNewPartition(const NewPartition& partition)
{
    const Utils::Guid partitionGUID = Utils::Guid::generate();
    if (partition.sourceScheme == PartitionScheme::GPT)
        return addNewPartition(partition.id, partition.typeGUID, partitionGUID, partition.attributes, partition.name,
                               partition.size);
    return addNewPartition(partition.id, Disk::windowsBasicDataTypeGUID(), partitionGUID, 0, {}, partition.size);
}

// Only entries with a non-negative id, together with their final byte offsets; loaded entries
// carry -1, so they are left out.
std::vector<PartitionTablePlanner::Placement> GPTPartitionTable::records() const
{
    std::vector<Placement> placed;
    for (const EntryRecord& e : m_entries)
        if (e.id >= 0)
            placed.push_back({e.id, e.offset, e.size, e.partitionGUID});
    return placed;
}

// Only queues the partition; plan() chooses its offset later, while its GPT type is derived from
// the type GUID now.
ErrorCode GPTPartitionTable::addNewPartition(i32 id, const Utils::Guid& typeGUID, const Utils::Guid& partitionGUID,
                                             u64 attributes, const std::u16string& name, u64 size)
{
    m_pending.push_back({id, size, typeGUID, partitionGUID, attributes, name, Disk::gptPartitionTypeOf(typeGUID)});
    return OK;
}

// Rebuilds m_used from the fixed table areas plus every entry, and m_free from the gaps between
// them over [0, deviceSize). Returns false, with the layout logged, when any ranges overlap or
// leave the device.
bool GPTPartitionTable::computeSpace()
{
    m_used.clear();
    m_free.clear();
    const u64 bs = blockSizeOrDefault();
    m_used.push_back({0, Disk::BootRecord::kSize});
    // The primary header and whatever lies between it and its array: partitions there would
    // lie below the first usable block.
    m_used.push_back({bs, std::max(2 * bs, m_primaryArrayOffset)});
    // The two arrays, then the backup header right after the secondary array.
    m_used.push_back({m_primaryArrayOffset, m_primaryArrayOffset + m_arraySize});
    m_used.push_back({m_secondaryArrayOffset, m_secondaryArrayOffset + m_arraySize});
    m_used.push_back({m_secondaryArrayOffset + m_arraySize, m_secondaryArrayOffset + m_arraySize + bs});
    for (const EntryRecord& e : m_entries)
        m_used.push_back({e.offset, e.offset + e.size});
    const char* problem = checkUsedRanges(m_used, 0, m_deviceSize, "Overlapping partitions on target",
                                                             "Target partitions outside device bounds");
    if (problem) {
        LOG_WARNING << problem;
        dumpLayout();
        return false;
    }
    appendGaps(m_used, 0, m_deviceSize, m_free);
    return true;
}

// First fit: returns the first free gap that still holds size bytes once its start is aligned. A
// return of 0 means failure, which cannot clash with a real offset because the boot record always
// occupies 0. A size of the whole device or more is refused outright.
u64 GPTPartitionTable::findSpace(u64 size)
{
    if (!computeSpace() || size == 0 || size >= m_deviceSize || m_free.empty())
        return 0;
    for (const ByteRange& r : m_free) {
        // Alignment can push the start to or past the gap's end; such a gap is skipped.
        const u64 start = alignUp(r.start);
        if (start < r.end && r.end - start >= size)
            return start;
    }
    return 0;
}

// Places every queued partition or stops at the first failure, leaving the ones already placed in
// m_entries; plan() undoes that.
ErrorCode GPTPartitionTable::placeNewPartitions()
{
    // No geometry yet, because neither load nor initEmpty ran: a default one is made, its array at
    // least one block long.
    if (m_primaryArrayOffset == 0)
        setNewGeometry(std::max(kArrayBytes, blockSizeOrDefault()));

    // A 16384-byte array of 128-byte entries, for example, gives 128 slots; existing and new
    // partitions together must fit in them.
    const std::size_t slots = m_entrySize ? m_arraySize / m_entrySize : 0;
    const std::size_t total = m_entries.size() + m_pending.size();
    if (total > slots) {
        LOG_ERROR << "Cannot fit " << total << " partitions, max slots " << slots;
        return TooManyPartitions;
    }

    // Existing and queued entries together may hold at most one EFI System partition.
    std::size_t efiSystem = 0;
    for (const EntryRecord& e : m_entries)
        efiSystem += e.type == Disk::GPTPartitionType::EFISystem;
    for (const NewEntryRecord& e : m_pending)
        efiSystem += e.type == Disk::GPTPartitionType::EFISystem;
    if (efiSystem >= 2) {
        LOG_ERROR << "More than one EFI System partition";
        return TooManyBootablePartitions;
    }

    // A table is never written with a zero GUID: one that could not be generated fails the plan.
    if (m_diskGUID.isNull())
        m_diskGUID = Utils::Guid::generate();
    if (m_diskGUID.isNull()) {
        LOG_ERROR << "Could not generate a disk GUID";
        return InternalError;
    }
    for (const NewEntryRecord& e : m_pending) {
        if (e.partitionGUID.isNull()) {
            LOG_ERROR << "No partition GUID for " << pendingEntryText(e);
            return InternalError;
        }
    }

    // Works front to back, so earlier queue entries get first pick of the free space. Each placed
    // entry joins m_entries and counts as used for the next.
    while (!m_pending.empty()) {
        const NewEntryRecord r = m_pending.front();
        // Checked here as well as inside findSpace so that a damaged layout is told apart from a
        // lack of room; both make findSpace return 0.
        if (!computeSpace())
            return TargetLayoutDamaged;
        const u64 offset = findSpace(r.size);
        if (offset == 0) {
            LOG_WARNING << "Could not find free space for " << pendingEntryText(r);
            return NotEnoughSpaceOnTarget;
        }
        m_entries.push_back({r.id, offset, r.size, r.typeGUID, r.partitionGUID, r.attributes, r.name, r.type});
        m_pending.erase(m_pending.begin());
    }
    return OK;
}

// Copies the entries and the queue, places the queue, then checks the result once more. On any
// failure both are restored, so the table is left as it was before the call. The argument is not
// used.
ErrorCode GPTPartitionTable::plan(bool /*replaceBootable*/)
{
    const auto entries = m_entries;
    const auto pending = m_pending;

    const ErrorCode code = placeNewPartitions();
    const bool consistent = computeSpace();
    if (code == OK && consistent) {
        LOG_DEBUG << "Final new layout:";
        dumpLayout();
        LOG_DEBUG << "Used disk: " << CloneUtils::rangeListText(m_used);
        LOG_DEBUG << "Free disk: " << CloneUtils::rangeListText(m_free);
        return OK;
    }
    // A result the space computation rejects is not written.
    const ErrorCode result = code == OK ? InternalError : code;
    LOG_WARNING << "Could not produce layout: " << errorCodeName(result);
    LOG_WARNING << "Current layout:";
    dumpLayout();
    LOG_WARNING << "Current new records:";
    dumpNewRecords();
    LOG_WARNING << "Used disk: " << CloneUtils::rangeListText(m_used);
    LOG_WARNING << "Free disk: " << CloneUtils::rangeListText(m_free);
    m_entries = entries;
    m_pending = pending;
    LOG_WARNING << "Original layout:";
    dumpLayout();
    LOG_WARNING << "Original new records:";
    dumpNewRecords();
    return result;
}

void GPTPartitionTable::dumpLayout() const
{
    for (const EntryRecord& e : m_entries)
        LOG_DEBUG << "  " << entryText(e);
}

void GPTPartitionTable::dumpNewRecords() const
{
    for (const NewEntryRecord& e : m_pending)
        LOG_DEBUG << "  " << pendingEntryText(e);
}

// Block 0 of a GPT disk: the shared boot program, the kept disk signature (0 for a new table) and
// the boot signature. The block is at least a boot record long even when m_blockSize is smaller.
std::vector<u8> GPTPartitionTable::protectiveMBRBlock() const
{
    namespace BootRecord = Disk::BootRecord;
    std::vector<u8> block(std::max<u32>(m_blockSize, BootRecord::kSize), 0);
    const auto& program = MBRPartitionTable::bootProgram();
    std::copy(program.begin(), program.end(), block.begin());
    putLE32(block.data() + BootRecord::kDiskSignatureOffset, m_protectiveSignature);
    // One entry of type 0xEE over the whole disk after LBA 0, its CHS fields all 0xFF.
    u8* entry = block.data() + BootRecord::entryOffset(0);
    entry[BootRecord::kEntryStatus] = 0;
    std::fill_n(entry + BootRecord::kEntryFirstCHS, 3, 0xFF);
    entry[BootRecord::kEntryType] = BootRecord::kTypeProtective;
    std::fill_n(entry + BootRecord::kEntryLastCHS, 3, 0xFF);
    putLE32(entry + BootRecord::kEntryFirstLBA, 1);
    // A 1 MiB disk with 512-byte blocks has 2048 blocks, giving a count of 2047; disks past 2^32
    // blocks are capped at 0xFFFFFFFF.
    const u64 blocks = m_deviceSize / blockSizeOrDefault();
    const u64 count = blocks > 0 ? blocks - 1 : 0;
    putLE32(entry + BootRecord::kEntrySectorCount, count > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(count));
    BootRecord::putBootSignature(block.data());
    return block;
}

// Writes m_entries in list order into zeroed slots, loaded entries first and new ones after; slots
// past the last entry stay zero. Offsets become inclusive LBAs: a 1 MiB partition at offset 1 MiB
// with 512-byte blocks gives first LBA 2048 and last LBA 4095. A name longer than kNameUnits is
// cut.
std::vector<u8> GPTPartitionTable::entryArray() const
{
    std::vector<u8> array(m_arraySize, 0);
    const std::size_t slots = m_entrySize ? m_arraySize / m_entrySize : 0;
    for (std::size_t k = 0; k < m_entries.size() && k < slots; ++k) {
        const EntryRecord& e = m_entries[k];
        u8* slot = array.data() + k * m_entrySize;
        putGuid(slot, e.typeGUID);
        putGuid(slot + 16, e.partitionGUID);
        putLE64(slot + 32, e.offset / blockSizeOrDefault());
        putLE64(slot + 40, (e.offset + e.size) / blockSizeOrDefault() - 1);
        putLE64(slot + 48, e.attributes);
        for (std::size_t u = 0; u < kNameUnits; ++u)
            putLE16(slot + 56 + 2 * u, u < e.name.size() ? static_cast<u16>(e.name[u]) : u' ');
    }
    return array;
}

// Header for either copy; the two differ only in their own and alternate LBAs and in where their
// array lies. The first usable LBA follows the primary array and the last usable one precedes the
// secondary array: with a 16384-byte array on a 1 MiB disk of 512-byte blocks, they are 34 and
// 2014.
std::vector<u8> GPTPartitionTable::headerBlock(bool primary) const
{
    std::vector<u8> block(std::max<u32>(m_blockSize, 512), 0);
    u8* h = block.data();
    std::memcpy(h, "EFI PART", 8);
    putLE32(h + 8, 0x00010000);
    putLE32(h + 12, 92);
    putLE64(h + 24, primary ? primaryHeaderLBA() : secondaryHeaderLBA());
    putLE64(h + 32, primary ? secondaryHeaderLBA() : primaryHeaderLBA());
    putLE64(h + 40, (m_primaryArrayOffset + m_arraySize) / blockSizeOrDefault());
    putLE64(h + 48, m_secondaryArrayOffset / blockSizeOrDefault() - 1);
    putGuid(h + 56, m_diskGUID);
    putLE64(h + 72, primary ? primaryArrayLBA() : secondaryArrayLBA());
    const u32 count = m_entrySize ? m_arraySize / m_entrySize : 0;
    putLE32(h + 80, count);
    putLE32(h + 84, m_entrySize);
    const std::vector<u8> array = entryArray();
    // The array CRC covers every slot, empty ones included.
    putLE32(h + 88, crc32Of(array.data(), static_cast<std::size_t>(count) * m_entrySize));
    // Computed last, over the 92 header bytes with its own field still zero, since it also covers
    // the array CRC written above.
    putLE32(h + 16, crc32Of(h, 92));
    return block;
}

std::vector<u8> GPTPartitionTable::primaryHeaderBlock() const { return headerBlock(true); }

std::vector<u8> GPTPartitionTable::secondaryHeaderBlock() const { return headerBlock(false); }

// Every block a write of the table needs, in list order. LBA 0 is blanked first and gets the
// protective MBR only after both headers and arrays, so written in this order the disk carries no
// partition table at LBA 0 while the GPT is incomplete. writeFailureText names a block by its
// index here, so the two must keep the same order.
std::vector<GPTPartitionTable::Block> GPTPartitionTable::tableBlocks() const
{
    const std::vector<u8> array = entryArray();
    std::vector<Block> blocks;
    blocks.push_back({0, std::vector<u8>(std::max<u32>(m_blockSize, 512), 0)});
    blocks.push_back({primaryHeaderLBA(), primaryHeaderBlock()});
    blocks.push_back({primaryArrayLBA(), array});
    blocks.push_back({secondaryHeaderLBA(), secondaryHeaderBlock()});
    blocks.push_back({secondaryArrayLBA(), array});
    blocks.push_back({0, protectiveMBRBlock()});
    return blocks;
}

// Log prefix for a failed write of tableBlocks()[index]; indexes 0 and 5 both target LBA 0.
std::string GPTPartitionTable::writeFailureText(std::size_t index, const Block& block) const
{
    const std::string lba = std::to_string(block.lba);
    switch (index) {
    case 0:
        return "Could not clear MBR: ";
    case 1:
        return "Could not write primary header to LBA " + lba + ": ";
    case 2:
        return "Could not write primary table to LBA " + lba + ": ";
    case 3:
        return "Could not write secondary header to LBA " + lba + ": ";
    case 4:
        return "Could not write secondary table to " + lba + ": ";
    default:
        return "Could not write protective MBR: ";
    }
}

}  // namespace Clone
