// GUID partition tables: the test that a disk carries one, the sections that keep the primary
// and backup headers and their entry arrays, and the partitions made from the entries.
#pragma once

#include "disk/layout/GPTPartitionTypes.h"
#include "disk/layout/Section.h"
#include "runtime/Guid.h"
#include "runtime/Result.h"

#include <array>
#include <string>
#include <vector>

namespace Disk {

// The longest entry array read. Tables hold 128 entries (16 KiB); a header claiming millions of
// entries on a large disk would otherwise have the analyser read gigabytes of "entries".
constexpr u64 kMaximumEntryArrayBytes = 4 << 20;

// One 128-byte partition entry as stored.
struct GPTPartitionEntry {
    std::array<u8, 128> bytes{};

    Utils::Guid typeGUID() const;
    Utils::Guid partitionGUID() const;
    u64 firstLBA() const { return readLE64(bytes.data() + 32); }
    u64 lastLBA() const { return readLE64(bytes.data() + 40); }
    u64 attributes() const { return readLE64(bytes.data() + 48); }
    // The UTF-16 units up to the first 0, at most 36.
    std::u16string name() const;
};

// A GPT header section: a copy of the 512 bytes at its place (zeros when they cannot be read).
class SectionGUIDPartitionTable : public Section {
public:
    bool isContainer() const override { return false; }
    void describe(Utils::TextVariables& variables) const override;

    const std::array<u8, 512>& header() const { return m_header; }
    u64 alternateLBA() const { return readLE64(m_header.data() + 32); }
    u64 entryArrayLBA() const { return readLE64(m_header.data() + 72); }
    u32 entryCount() const { return readLE32(m_header.data() + 80); }
    u32 entrySize() const { return readLE32(m_header.data() + 84); }
    // The CRC32 the header records for its entry array (entry count x entry size bytes).
    u32 entryArrayCRC() const { return readLE32(m_header.data() + 88); }
    Utils::Guid diskGUID() const;
    // ceil(entry count x entry size / block size).
    u64 entryArrayBlockCount() const;
    // The byte place of the entry array; false when it does not lie wholly inside a device of
    // deviceSize bytes, its place does not fit in 64 bits, or it is longer than
    // kMaximumEntryArrayBytes.
    bool entryArrayPlace(u64 deviceSize, u64& offset, u64& size) const;
    // Of the primary header: its entry array did not prove itself and the partitions were read
    // from the backup's (set by the analyser).
    bool entriesReadFromBackup() const { return m_entriesReadFromBackup; }
    void setEntriesReadFromBackup() { m_entriesReadFromBackup = true; }

protected:
    SectionGUIDPartitionTable(Section* parent, SectionType type, u64 offset, u64 size);

private:
    std::array<u8, 512> m_header{};
    bool m_entriesReadFromBackup = false;
};

// The header at LBA 1.
class SectionPrimaryGUIDPartitionTable : public SectionGUIDPartitionTable {
public:
    SectionPrimaryGUIDPartitionTable(Section* disk, u32 blockSize)
        : SectionGUIDPartitionTable(disk, SectionType::PrimaryGUIDPartitionTable, blockSize, blockSize) {}
};

// The backup header at the primary header's alternate LBA; the analyser makes it only when
// that LBA lies inside the device.
class SectionSecondaryGUIDPartitionTable : public SectionGUIDPartitionTable {
public:
    SectionSecondaryGUIDPartitionTable(Section* disk, u64 lba, u32 blockSize)
        : SectionGUIDPartitionTable(disk, SectionType::SecondaryGUIDPartitionTable, lba * blockSize, blockSize) {}
};

// The entry array of a header; keeps the used entries in table order. An array that does not
// lie inside the device, an entry size other than 128 or no entries give an empty list.
class SectionGUIDPartitionEntryList : public Section {
public:
    SectionGUIDPartitionEntryList(Section* disk, const SectionGUIDPartitionTable& table);
    bool isContainer() const override { return false; }
    const std::vector<GPTPartitionEntry>& entries() const { return m_entries; }
    // True when the array lies inside the device, was read whole and its CRC32 is the one its
    // header records: only then do its entries say where partitions are. An array changed
    // after its header was written (a zeroed block, one entry's field) is damage.
    bool proven() const { return m_proven; }
    u32 computedCRC() const { return m_crc; }

private:
    std::vector<GPTPartitionEntry> m_entries;
    bool m_proven = false;
    u32 m_crc = 0;
};

class SectionGUIDPartition : public SectionPartition {
public:
    SectionGUIDPartition(Section* disk, u64 offset, u64 size, const GPTPartitionEntry& entry)
        : SectionPartition(disk, SectionType::GUIDPartition, offset, size), m_entry(entry) {}
    void describe(Utils::TextVariables& variables) const override;

    const GPTPartitionEntry& entry() const { return m_entry; }
    Utils::Guid typeGUID() const { return m_entry.typeGUID(); }
    Utils::Guid partitionGUID() const { return m_entry.partitionGUID(); }
    u64 attributes() const { return m_entry.attributes(); }
    GPTPartitionType gptPartitionType() const { return gptPartitionTypeOf(typeGUID()); }
    std::u16string name() const { return m_entry.name(); }

private:
    GPTPartitionEntry m_entry;
};

// True when 2 x blockSize bytes from offset 0 of a disk hold a protective MBR (only entry 1
// used, type 0xEE from LBA 1) and at blockSize a header "EFI PART" of revision 1.0 or later,
// a header size between 92 and the block size, and a matching header CRC.
bool isGPTDisk(const u8* bytes, u32 blockSize);

// True when the block (blockSize bytes) holds a GPT header as isGPTDisk checks the primary one:
// "EFI PART", revision, header size and header CRC.
bool isGPTHeader(const u8* header, u32 blockSize);

// One partition under the disk per kept entry. Entries whose last LBA lies below their first,
// or whose byte range does not fit in 64 bits, are skipped and logged.
Result addGPTPartitions(Section& disk, const SectionGUIDPartitionEntryList& list);

}  // namespace Disk
