// The classic PC partition scheme: the master boot record of LBA 0 with its four entries, the
// extended partitions and the chain of extended boot records inside them. The protective MBR of
// a GPT disk uses the same record class.
#pragma once

#include "disk/layout/BootRecord.h"
#include "disk/layout/Section.h"
#include "runtime/Result.h"

#include <array>

namespace Disk {

// One 16-byte partition entry of an MBR or EBR, as stored.
struct MBRPartitionEntry {
    u8 status = 0;  // 0x80 bootable, 0x00 not
    std::array<u8, 3> firstCHS{};
    u8 type = 0;  // 0x00 unused; 0x05 and 0x0F extended
    std::array<u8, 3> lastCHS{};
    u32 firstLBA = 0;
    u32 sectorCount = 0;

    static MBRPartitionEntry fromBytes(const u8* bytes);
    bool isUsed() const { return type != BootRecord::kTypeUnused; }
    bool isExtended() const { return BootRecord::isExtendedType(type); }
};

// A boot record at offset 0 of its parent: four entries and the disk signature.
class SectionMasterBootRecordBase : public Section {
public:
    SectionMasterBootRecordBase(Section* parent, u64 size, SectionType type);
    bool isContainer() const override { return false; }
    void describe(Utils::TextVariables& variables) const override;

    const std::array<MBRPartitionEntry, 4>& entries() const { return m_entries; }
    u32 diskSignature() const { return m_diskSignature; }
    // Entries whose type is not 0.
    u32 partitionCount() const;
    // Entries of type 0x05 or 0x0F.
    u32 extendedPartitionCount() const;
    u32 primaryPartitionCount() const { return partitionCount() - extendedPartitionCount(); }

private:
    std::array<MBRPartitionEntry, 4> m_entries{};
    u32 m_diskSignature = 0;
};

class SectionMasterBootRecord : public SectionMasterBootRecordBase {
public:
    SectionMasterBootRecord(Section* parent, u64 size)
        : SectionMasterBootRecordBase(parent, size, SectionType::MasterBootRecord) {}
};

class SectionGUIDPTProtectiveMBR : public SectionMasterBootRecordBase {
public:
    SectionGUIDPTProtectiveMBR(Section* parent, u64 size)
        : SectionMasterBootRecordBase(parent, size, SectionType::GUIDPTProtectiveMBR) {}
};

// An extended boot record: 512 bytes whatever the block size, two entries.
class SectionExtendedBootRecord : public Section {
public:
    SectionExtendedBootRecord(Section* parent, u64 offset);
    bool isContainer() const override { return false; }
    const std::array<MBRPartitionEntry, 2>& entries() const { return m_entries; }

private:
    std::array<MBRPartitionEntry, 2> m_entries{};
};

// A partition made from an MBR or EBR entry.
class SectionMBRPartition : public SectionPartition {
public:
    SectionMBRPartition(Section* parent, SectionType type, u64 offset, u64 size, const MBRPartitionEntry& entry)
        : SectionPartition(parent, type, offset, size), m_entry(entry) {}
    void describe(Utils::TextVariables& variables) const override;
    const MBRPartitionEntry& entry() const { return m_entry; }

private:
    MBRPartitionEntry m_entry;
};

class SectionPrimaryMBRPartition : public SectionMBRPartition {
public:
    SectionPrimaryMBRPartition(Section* parent, u64 offset, u64 size, const MBRPartitionEntry& entry)
        : SectionMBRPartition(parent, SectionType::PrimaryMBRPartition, offset, size, entry) {}
};

class SectionExtendedMBRPartition : public SectionMBRPartition {
public:
    SectionExtendedMBRPartition(Section* parent, u64 offset, u64 size, const MBRPartitionEntry& entry)
        : SectionMBRPartition(parent, SectionType::ExtendedMBRPartition, offset, size, entry) {}
};

class SectionLogicalMBRPartition : public SectionMBRPartition {
public:
    SectionLogicalMBRPartition(Section* parent, u64 offset, u64 size, const MBRPartitionEntry& entry)
        : SectionMBRPartition(parent, SectionType::LogicalMBRPartition, offset, size, entry) {}
};

// An MBR: 0x55 0xAA, every used entry with a non-zero first LBA and status 0x00 or 0x80, used
// entries not overlapping, at least one entry used. Null is not an MBR.
bool isMasterBootRecord(const u8* sector);
// As isMasterBootRecord over the first two entries, without the status check; an EBR with no
// used entry is valid.
bool isExtendedBootRecord(const u8* sector);

// The partitions of the MBR's entries under the disk section; extended ones with their chains.
Result addMBRPartitions(Section& disk, const SectionMasterBootRecordBase& mbr);
// The EBRs and logical partitions of an extended partition. The chain ends at an EBR already
// visited, at a link that leaves the extended partition and after kMaximumEBRCount records. An
// EBR whose logical partition starts at the EBR itself ends it as damaged: an unknown section of
// the record's size in its place.
Result readEBRChain(Section& extended);

constexpr u32 kMaximumEBRCount = 1024;

}  // namespace Disk
