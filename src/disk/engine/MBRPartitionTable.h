// The layout planner of a clone target that uses the MBR scheme: it takes the target's primary
// and logical partitions from its section tree, places each new partition (one per clone
// source) as a primary partition or as a logical one inside an extended partition, every new
// partition on a 1 MiB boundary, and makes the MBR and EBR sectors of the result. Offsets and
// sizes are bytes from the start of the target disk.
//
// MBR entries hold 32-bit block numbers, so the planner only places partitions below block
// 2^32: on a larger target the rest of the disk is left unused (and the cap is logged).
#pragma once

#include "disk/layout/BootRecord.h"
#include "disk/model/ErrorCode.h"
#include "disk/engine/PartitionTablePlanner.h"
#include "disk/layout/Section.h"
#include "runtime/Types.h"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace Clone {

class MBRPartitionTable : public PartitionTablePlanner {
public:
    // A slot of the MBR: a partition that was on the target (id -1), a new one (id = the clone
    // source's index) or the extended partition.
    struct PrimaryRecord {
        i32 id = -1;
        u64 offset = 0;
        u64 size = 0;
        u8 type = 0;
        u8 status = 0;  // bit 7: bootable
        bool operator==(const PrimaryRecord&) const = default;
    };

    // A partition inside the extended partition and the EBR that describes it.
    struct LogicalRecord {
        i32 id = -1;
        u64 offset = 0;
        u64 size = 0;
        u64 ebrOffset = 0;
        u8 type = 0;
        u8 status = 0;
        bool operator==(const LogicalRecord&) const = default;
    };

    // A partition still to be placed.
    struct NewRecord {
        i32 id = -1;
        bool bootable = false;
        u64 size = 0;
        u8 type = 0;
        bool operator==(const NewRecord&) const = default;
    };

    static constexpr u64 kRecordSize = Disk::BootRecord::kSize;
    static constexpr std::size_t kBootProgramSize = Disk::BootRecord::kBootProgramSize;
    // The type of a new partition for a source of another scheme.
    static constexpr u8 kBasicDataType = 0x07;
    // Blocks a 32-bit entry can address.
    static constexpr u64 kAddressableBlocks = 1ull << 32;

    MBRPartitionTable() = default;

    PartitionScheme scheme() const override { return PartitionScheme::MBR; }
    // Forgets the target's partitions (the performer clears the target) and takes the disk's
    // size and block size. Always OK.
    ErrorCode initEmpty(const Disk::Section& disk) override;
    // Takes the disk's size, block size and partitions; OK or TargetLayoutDamaged. A GPT disk
    // counts as empty.
    ErrorCode load(const Disk::Section& disk) override;
    // An MBR source keeps its type, any other becomes a basic data partition; a Microsoft
    // Reserved partition is refused (CannotCopyMSReservedToMBR). The source disk's signature is
    // one the new disk signature must not take.
    ErrorCode addNewPartition(const NewPartition& partition) override;
    void addNewPartition(i32 id, u8 type, bool bootable, u64 size);
    // Places every pending record. On success nothing is pending and primaries and logicals are
    // sorted by offset; on failure the three record lists are as before the call.
    ErrorCode plan(bool replaceBootable) override;
    // The primaries, then the logicals, of the clone sources.
    std::vector<Placement> records() const override;

    // Debug lines: every primary (logicals after the extended one), every pending record.
    void dumpLayout() const;
    void dumpNewRecords() const;
    // Clears the records, the source disks' signatures, device size and block size.
    void reset();

    u64 deviceSize() const { return m_deviceSize; }
    u32 blockSize() const { return m_blockSize; }
    // The end of the area partitions may use: the device size, at most 2^32 blocks.
    u64 usableEnd() const;
    const std::vector<PrimaryRecord>& primaries() const { return m_primaries; }
    const std::vector<LogicalRecord>& logicals() const { return m_logicals; }
    const std::vector<NewRecord>& pending() const { return m_pending; }
    // The range lists of the last space computation (after plan: of the result).
    const std::vector<ByteRange>& usedDisk() const { return m_usedDisk; }
    const std::vector<ByteRange>& usedExtended() const { return m_usedExtended; }
    const std::vector<ByteRange>& freeDisk() const { return m_freeDisk; }
    const std::vector<ByteRange>& freeExtended() const { return m_freeExtended; }
    i32 extendedIndex() const { return m_extendedIndex; }

    // The signature of the new MBR, which the clone writes and its boot fixes refer to. The
    // target keeps its own when its MBR listed at least one partition, the signature is not 0
    // and no source disk has it; otherwise it gets a random one that is neither 0 nor a source
    // disk's. Two disks with one signature would give Windows two partitions at one
    // MountedDevices location (and it would change one disk's signature under the boot
    // configuration). Chosen by initEmpty and load, chosen again when a new partition names a
    // source disk that has it.
    u32 diskSignature() const { return m_diskSignature; }

    // The 512-byte MBR of the plan: boot program, signature, the primaries by ascending offset.
    std::array<u8, 512> mbrImage(u32 diskSignature, u32 blockSize) const;
    // The EBRs of the plan, by ascending offset, with the byte offset of each.
    std::vector<std::pair<u64, std::array<u8, 512>>> ebrImages(u32 blockSize) const;
    // Every block the table update writes, in its order: zeros at LBA 0, each EBR, the MBR.
    // Each is the 512-byte image followed by zeros up to the block size.
    std::vector<Block> tableBlocks(u32 diskSignature, u32 blockSize) const;
    // The same with the plan's disk signature and the disk's block size.
    std::vector<Block> tableBlocks() const override;
    std::string writeFailureText(std::size_t index, const Block& block) const override;

    // The built-in boot program of every MBR and protective MBR the clone writes.
    static const std::array<u8, kBootProgramSize>& bootProgram();
    // A random disk signature, never 0.
    static u32 randomDiskSignature();

private:
    void takeDisk(const Disk::Section& disk);
    // Sets the disk signature by the rule of diskSignature().
    void chooseDiskSignature();
    ErrorCode loadExtended(const Disk::Section& extended);
    ErrorCode placeNewPartitions(bool replaceBootable);

    // Rebuilds the range lists and the extended index; false (logged) on overlapping
    // partitions or partitions outside the device or the extended partition.
    bool computeSpace();
    // The searches answer 0 for "not found".
    u64 findSpaceOnDisk(u64 size, bool fromEnd);
    u64 findSpaceInExtended(u64 size);
    u64 largestFreeRegionStart();
    u64 freeRoomAt(u64 position);
    // The extended partition starts at its first EBR, where every reader looks for the chain.
    void startExtendedAtFirstEBR();

    void logRanges(bool asWarning) const;

    u64 m_deviceSize = 0;
    u32 m_blockSize = 0;
    u32 m_diskSignature = 0;
    // The target's signature where it may keep it (an MBR that listed a partition), else 0.
    u32 m_ownSignature = 0;
    std::vector<u32> m_sourceSignatures;
    std::vector<PrimaryRecord> m_primaries;
    std::vector<LogicalRecord> m_logicals;
    std::vector<NewRecord> m_pending;
    std::vector<ByteRange> m_usedDisk;
    std::vector<ByteRange> m_usedExtended;
    std::vector<ByteRange> m_freeDisk;
    std::vector<ByteRange> m_freeExtended;
    i32 m_extendedIndex = -1;
};

}  // namespace Clone
