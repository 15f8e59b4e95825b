// The layout planner of a clone target that uses a GUID partition table: it takes the target's
// table geometry and entries from its section tree, places each new entry (one per clone
// source) at the first free 1 MiB boundary that holds it, allows at most one EFI System
// partition, and makes the protective MBR, both headers and both entry arrays of the result.
// Offsets and sizes are bytes from the start of the target disk.
#pragma once

#include "disk/model/ErrorCode.h"
#include "disk/layout/GPTPartitionTypes.h"
#include "disk/engine/PartitionTablePlanner.h"
#include "disk/layout/Section.h"
#include "runtime/Guid.h"
#include "runtime/Types.h"

#include <string>
#include <vector>

namespace Clone {

class GPTPartitionTable : public PartitionTablePlanner {
public:
    // An entry that was on the target (id -1) or a placed new one (id = the clone source's index).
    struct EntryRecord {
        i32 id = -1;
        u64 offset = 0;
        u64 size = 0;
        Utils::Guid typeGUID;
        Utils::Guid partitionGUID;
        u64 attributes = 0;
        std::u16string name;
        Disk::GPTPartitionType type = Disk::GPTPartitionType::Unused;
        bool operator==(const EntryRecord&) const = default;
    };

    // An entry still to be placed.
    struct NewEntryRecord {
        i32 id = -1;
        u64 size = 0;
        Utils::Guid typeGUID;
        Utils::Guid partitionGUID;
        u64 attributes = 0;
        std::u16string name;
        Disk::GPTPartitionType type = Disk::GPTPartitionType::Unused;
        bool operator==(const NewEntryRecord&) const = default;
    };

    static constexpr u32 kEntrySize = 128;
    static constexpr u32 kArrayBytes = 16384;
    static constexpr std::size_t kNameUnits = 36;

    GPTPartitionTable() = default;

    PartitionScheme scheme() const override { return PartitionScheme::GPT; }
    // Forgets the target's table (the performer clears the target): the disk's size and block
    // size, a new disk GUID and the geometry of a new table. Always OK.
    ErrorCode initEmpty(const Disk::Section& disk) override;
    // Takes the target's table; OK or TargetLayoutDamaged. An MBR disk counts as empty.
    ErrorCode load(const Disk::Section& disk) override;
    // A pending entry with a new partition GUID: a GPT source keeps its type GUID, attributes
    // and name, any other becomes a Windows basic data partition without attributes or name.
    // Always OK.
    ErrorCode addNewPartition(const NewPartition& partition) override;
    // Appends a pending entry; its type comes from the type GUID. Always OK.
    ErrorCode addNewPartition(i32 id, const Utils::Guid& typeGUID, const Utils::Guid& partitionGUID, u64 attributes,
                              const std::u16string& name, u64 size);
    // Places every pending entry; on failure entries and pending are as before the call. GPT
    // has no bootable flag: replaceBootable does nothing.
    ErrorCode plan(bool replaceBootable) override;
    ErrorCode plan() { return plan(false); }
    // The entries of the clone sources, in table order, with their partition GUIDs.
    std::vector<Placement> records() const override;

    // Debug lines: every entry, every pending entry.
    void dumpLayout() const;
    void dumpNewRecords() const;
    // Clears the geometry fields.
    void resetGeometry();

    u64 deviceSize() const { return m_deviceSize; }
    u32 blockSize() const { return m_blockSize; }
    const Utils::Guid& diskGUID() const { return m_diskGUID; }
    u32 protectiveSignature() const { return m_protectiveSignature; }
    u64 primaryArrayOffset() const { return m_primaryArrayOffset; }
    u64 secondaryArrayOffset() const { return m_secondaryArrayOffset; }
    u32 arraySize() const { return m_arraySize; }
    u32 entrySize() const { return m_entrySize; }
    const std::vector<EntryRecord>& entries() const { return m_entries; }
    const std::vector<NewEntryRecord>& pending() const { return m_pending; }
    // The range lists of the last space computation (after plan: of the result).
    const std::vector<ByteRange>& used() const { return m_used; }
    const std::vector<ByteRange>& free() const { return m_free; }

    // Block numbers of the table's parts.
    u64 primaryHeaderLBA() const { return 1; }
    u64 primaryArrayLBA() const { return m_primaryArrayOffset / blockSizeOrDefault(); }
    u64 secondaryArrayLBA() const { return m_secondaryArrayOffset / blockSizeOrDefault(); }
    u64 secondaryHeaderLBA() const { return (m_secondaryArrayOffset + m_arraySize) / blockSizeOrDefault(); }

    // One block each: the protective MBR with the built-in boot program, the two headers.
    std::vector<u8> protectiveMBRBlock() const;
    std::vector<u8> primaryHeaderBlock() const;
    std::vector<u8> secondaryHeaderBlock() const;
    // The entry array (array size bytes): entry k in slot k, names padded with blanks.
    std::vector<u8> entryArray() const;
    // Every block the table update writes, in its order: zeros at LBA 0, the primary header,
    // the primary array, the secondary header, the secondary array, the protective MBR.
    std::vector<Block> tableBlocks() const override;
    std::string writeFailureText(std::size_t index, const Block& block) const override;

private:
    // Before initEmpty or load there is no block size; block numbers then count 512 bytes.
    u32 blockSizeOrDefault() const { return m_blockSize ? m_blockSize : 512; }
    void setNewGeometry(u32 arraySize);
    ErrorCode takePrimaryTable(const Disk::Section& section);
    ErrorCode placeNewPartitions();
    bool computeSpace();
    // 0 for "not found".
    u64 findSpace(u64 size);
    std::vector<u8> headerBlock(bool primary) const;

    u64 m_deviceSize = 0;
    u32 m_blockSize = 0;
    Utils::Guid m_diskGUID;
    u32 m_protectiveSignature = 0;
    u64 m_primaryArrayOffset = 0;
    u64 m_secondaryArrayOffset = 0;
    u32 m_arraySize = 0;
    u32 m_entrySize = 0;
    std::vector<EntryRecord> m_entries;
    std::vector<NewEntryRecord> m_pending;
    std::vector<ByteRange> m_used;
    std::vector<ByteRange> m_free;
};

}  // namespace Clone
