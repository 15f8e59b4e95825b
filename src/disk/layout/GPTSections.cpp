/*
 * Reads a GPT into the section tree. Entries are decoded from their stored 128 bytes, and header
 * sections keep a 512-byte copy whose fields are read on demand. Each entry list takes its bounds
 * and readability from its header's entryArrayPlace, checks the array's CRC32 against the header,
 * and keeps the used entries. addGPTPartitions then makes one partition section per kept entry.
 * isGPTDisk checks the protective boot record in the first block and hands the second block to
 * isGPTHeader.
 */
#include "disk/layout/GPTSections.h"

#include "disk/layout/BootRecord.h"
#include "runtime/CRC32Hasher.h"
#include "runtime/Log.h"

#include <algorithm>
#include <cstring>

namespace Disk {

namespace {

// isGPTHeader refuses header sizes below this. Entry lists decode entries only when the header's
// entry size is exactly kEntrySize.
constexpr u32 kMinimumHeaderSize = 92;
constexpr u32 kEntrySize = 128;

// The caller must supply at least 16 readable bytes; they are copied as stored, with no byte-order
// change.
Utils::Guid guidAt(const u8* bytes)
{
    Utils::Guid guid;
    std::memcpy(guid.bytes.data(), bytes, 16);
    return guid;
}

}  // namespace

Utils::Guid GPTPartitionEntry::typeGUID() const { return guidAt(bytes.data()); }

Utils::Guid GPTPartitionEntry::partitionGUID() const { return guidAt(bytes.data() + 16); }

std::u16string GPTPartitionEntry::name() const
{
    std::u16string text;
    // The name fills bytes 56 to 127: 36 units of 2 bytes, so i = 35 reads bytes 126 and 127, the
    // entry's last.
    for (u32 i = 0; i < 36; ++i) {
        const char16_t unit = static_cast<char16_t>(readLE16(bytes.data() + 56 + 2 * i));
        if (unit == 0)
            break;
        text.push_back(unit);
    }
    return text;
}

SectionGUIDPartitionTable::SectionGUIDPartitionTable(Section* parent, SectionType type, u64 offset, u64 size)
    : Section(parent, type, offset, size)
{
    // When the bytes cannot be read, m_header stays zero, so every field reads 0 (entry count 0,
    // alternate LBA 0).
    if (const u8* bytes = data(0, 512))
        std::memcpy(m_header.data(), bytes, 512);
}

Utils::Guid SectionGUIDPartitionTable::diskGUID() const { return guidAt(m_header.data() + 56); }

u64 SectionGUIDPartitionTable::entryArrayBlockCount() const
{
    // A zero block size gives 0 rather than dividing by zero. For example, 128 entries of 128
    // bytes make 16384 bytes; over 512-byte blocks, (16384 + 511) / 512 = 32 blocks.
    const u64 bs = blockSize();
    if (bs == 0)
        return 0;
    const u64 bytes = static_cast<u64>(entryCount()) * entrySize();
    return (bytes + bs - 1) / bs;
}

bool SectionGUIDPartitionTable::entryArrayPlace(u64 deviceSize, u64& offset, u64& size) const
{
    // On a false return both outputs stay 0, which listOffset and listSize rely on to give an
    // empty section.
    offset = 0;
    size = 0;
    u64 place;
    u64 length;
    if (!multiplyFits(entryArrayLBA(), blockSize(), place) || !multiplyFits(entryArrayBlockCount(), blockSize(), length))
        return false;
    // place is checked against deviceSize first, so deviceSize - place cannot wrap and place +
    // length is never computed.
    if (place > deviceSize || length > deviceSize - place || length > kMaximumEntryArrayBytes)
        return false;
    offset = place;
    size = length;
    return true;
}

void SectionGUIDPartitionTable::describe(Utils::TextVariables& variables) const
{
    Section::describe(variables);
    variables.set("DiskGUID", diskGUID().toString());
}

namespace {

// The device's size, taken from the root of the tree.
u64 deviceSizeOf(const Section& section)
{
    const Section* root = &section;
    while (root->parent())
        root = root->parent();
    return root->size();
}

// The base constructor needs offset and size before the body runs, so the place is computed once
// for each.
u64 listOffset(const Section& disk, const SectionGUIDPartitionTable& table)
{
    u64 offset;
    u64 size;
    table.entryArrayPlace(deviceSizeOf(disk), offset, size);
    return offset;
}

u64 listSize(const Section& disk, const SectionGUIDPartitionTable& table)
{
    u64 offset;
    u64 size;
    table.entryArrayPlace(deviceSizeOf(disk), offset, size);
    return size;
}

}  // namespace

SectionGUIDPartitionEntryList::SectionGUIDPartitionEntryList(Section* disk, const SectionGUIDPartitionTable& table)
    : Section(disk, SectionType::GUIDPartitionEntryList, listOffset(*disk, table), listSize(*disk, table))
{
    u64 offset;
    u64 size;
    if (!table.entryArrayPlace(deviceSizeOf(*disk), offset, size)) {
        LOG_WARNING << "GPT entry array of " << table.entryCount() << " entries of " << table.entrySize()
                    << " bytes at LBA " << table.entryArrayLBA() << " does not lie inside the device or is too long; no entries read";
        return;
    }
    // The CRC covers entry count x entry size bytes, read a block at a time (the array starts
    // on a block, so no read crosses one).
    const u64 arrayBytes = static_cast<u64>(table.entryCount()) * table.entrySize();
    const u32 bs = table.blockSize() ? table.blockSize() : 512;
    Crypto::CRC32Hasher crc;
    // size is rounded up to whole blocks, so it normally covers arrayBytes (16384 of 16384 above).
    // A failed read clears whole, which also ends the loop.
    bool whole = arrayBytes <= size;
    for (u64 done = 0; whole && done < arrayBytes;) {
        const u32 piece = static_cast<u32>(std::min<u64>(bs, arrayBytes - done));
        const u8* bytes = data(done, piece);
        if (!bytes)
            whole = false;
        else
            crc.update(bytes, piece);
        done += piece;
    }
    // The digest's bytes are read little-endian so they compare with the header's stored field.
    m_crc = readLE32(crc.digest());
    m_proven = whole && m_crc == table.entryArrayCRC();
    if (!whole)
        LOG_WARNING << "GPT entry array at LBA " << table.entryArrayLBA() << " could not be read whole";
    // The CRC is checked for any entry size, but entries are decoded only at 128 bytes.
    if (table.entrySize() != kEntrySize || table.entryCount() == 0)
        return;
    for (u64 i = 0; i < table.entryCount(); ++i) {
        const u8* bytes = data(i * kEntrySize, kEntrySize);
        if (!bytes)
            continue;
        // An all-zero type GUID, the Unused record, marks an empty slot. Unreadable slots are
        // skipped the same way, without a log.
        if (std::all_of(bytes, bytes + 16, [](u8 b) { return b == 0; }))
            continue;
        GPTPartitionEntry entry;
        std::memcpy(entry.bytes.data(), bytes, kEntrySize);
        m_entries.push_back(entry);
    }
}

void SectionGUIDPartition::describe(Utils::TextVariables& variables) const
{
    Section::describe(variables);
    variables.set("PartitionGUID", partitionGUID().toString());
    variables.set("TypeGUID", typeGUID().toString());
    variables.set("GPTPartitionType", gptPartitionTypeName(gptPartitionType()));
}

bool isGPTDisk(const u8* bytes, u32 blockSize)
{
    // bytes must hold 2 × blockSize: the boot record, then the header block.
    if (!bytes || blockSize < 512)
        return false;
    if (!BootRecord::hasBootSignature(bytes))
        return false;
    const u8* first = bytes + BootRecord::entryOffset(0);
    if (first[BootRecord::kEntryType] != BootRecord::kTypeProtective || readLE32(first + BootRecord::kEntryFirstLBA) != 1)
        return false;
    for (u32 i = 1; i < BootRecord::kMBREntryCount; ++i)
        if (bytes[BootRecord::entryOffset(i) + BootRecord::kEntryType] != BootRecord::kTypeUnused)
            return false;
    return isGPTHeader(bytes + blockSize, blockSize);
}

bool isGPTHeader(const u8* header, u32 blockSize)
{
    if (!header || std::memcmp(header, "EFI PART", 8) != 0)
        return false;
    // The revision sits at byte 8; anything below 0x00010000 is older than 1.0.
    if (readLE32(header + 8) < 0x00010000)
        return false;
    const u32 headerSize = readLE32(header + 12);
    if (headerSize < kMinimumHeaderSize || headerSize > blockSize)
        return false;
    // The CRC is taken with its own field (bytes 16 to 19) zeroed, on a copy so the caller's bytes
    // stay untouched.
    std::vector<u8> copy(header, header + headerSize);
    std::memset(copy.data() + 16, 0, 4);
    Crypto::CRC32Hasher crc;
    crc.update(copy.data(), headerSize);
    return readLE32(crc.digest()) == readLE32(header + 16);
}

Result addGPTPartitions(Section& disk, const SectionGUIDPartitionEntryList& list)
{
    const u64 bs = disk.blockSize();
    for (const GPTPartitionEntry& entry : list.entries()) {
        const u64 first = entry.firstLBA();
        const u64 last = entry.lastLBA();
        u64 offset;
        u64 end;
        if (last < first) {
            LOG_WARNING << "GPT entry " << entry.partitionGUID().toString() << " ends at LBA " << last
                        << " before its first LBA " << first << "; skipped";
            continue;
        }
        // The end is exclusive, last × bs + bs. For first 2048, last 4095 and bs 512: offset
        // 1048576, end 2097152, size 1048576. Nothing here checks the device's size.
        if (!multiplyFits(first, bs, offset) || !multiplyFits(last, bs, end) || __builtin_add_overflow(end, bs, &end)) {
            LOG_WARNING << "GPT entry " << entry.partitionGUID().toString() << " from LBA " << first << " to LBA "
                        << last << " lies beyond any device; skipped";
            continue;
        }
        disk.addChild<SectionGUIDPartition>(offset, end - offset, entry);
    }
    // Skipped entries are only logged, so the result is always resOK.
    return resOK;
}

}  // namespace Disk
