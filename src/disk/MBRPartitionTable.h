// The layout planner of a clone target that uses the MBR scheme: it takes the target's primary
// and logical partitions from its section tree, places each new partition (one per clone
// source) as a primary partition or as a logical one inside an extended partition, every new
// partition on a 1 MiB boundary, and makes the MBR and EBR sectors of the result. Offsets and
// sizes are bytes from the start of the target disk.
//
// MBR entries hold 32-bit block numbers, so the planner only places partitions below block
// 2^32: on a larger target the rest of the disk is left unused (and the cap is logged).
#pragma once

#include "disk/CloneUtils.h"
#include "disk/ErrorCode.h"
#include "disk/Section.h"
#include "runtime/Types.h"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace Clone {

class MBRPartitionTable {
public:
    using ByteRange = ByteRangeText;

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

    // One block the table update writes: its number in the writer's block size and its bytes
    // (one block long).
    struct Block {
        u64 lba = 0;
        std::vector<u8> bytes;
    };

    static constexpr u64 kAlignment = 1048576;
    static constexpr u64 kRecordSize = 512;
    static constexpr std::size_t kBootProgramSize = 440;
    // Blocks a 32-bit entry can address.
    static constexpr u64 kAddressableBlocks = 1ull << 32;

    MBRPartitionTable() = default;

    // Forgets the target's partitions (the performer clears the target) and takes the disk's
    // size and block size. Always OK.
    ErrorCode initEmpty(const Disk::Section& disk);
    // Takes the disk's size, block size and partitions; OK or TargetLayoutDamaged. A GPT disk
    // counts as empty.
    ErrorCode load(const Disk::Section& disk);
    void addNewPartition(i32 id, u8 type, bool bootable, u64 size);
    // Places every pending record. On success nothing is pending and primaries and logicals are
    // sorted by offset; on failure the three record lists are as before the call.
    ErrorCode plan(bool replaceBootable);

    // Debug lines: every primary (logicals after the extended one), every pending record.
    void dumpLayout() const;
    void dumpNewRecords() const;
    // Clears the records, device size and block size.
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

    // The signature for the new MBR, chosen by initEmpty and load: the target's own when its
    // MBR listed at least one partition, otherwise a random one that is never 0.
    u32 diskSignature() const { return m_diskSignature; }

    // The 512-byte MBR of the plan: boot program, signature, the primaries by ascending offset.
    std::array<u8, 512> mbrImage(u32 diskSignature, u32 blockSize) const;
    // The EBRs of the plan, by ascending offset, with the byte offset of each.
    std::vector<std::pair<u64, std::array<u8, 512>>> ebrImages(u32 blockSize) const;
    // Every block the table update writes, in its order: zeros at LBA 0, each EBR, the MBR.
    // Each is the 512-byte image followed by zeros up to the block size.
    std::vector<Block> tableBlocks(u32 diskSignature, u32 blockSize) const;

    // Helpers of both planners' space computations. alignUp and alignDown round to 1 MiB.
    static u64 alignUp(u64 value);
    static u64 alignDown(u64 value) { return value - value % kAlignment; }
    // Sorts the used ranges by start and checks that they neither overlap nor wrap, starting at
    // `start`, and end by `end`: null when they do, else the message for what is wrong.
    static const char* checkUsedRanges(std::vector<ByteRange>& used, u64 start, u64 end, const char* overlapping,
                                       const char* outside);
    // Appends the gaps between the sorted used ranges from `from` to `to`.
    static void appendGaps(const std::vector<ByteRange>& used, u64 from, u64 to, std::vector<ByteRange>& gaps);
    // "1048576 (1.00 MB)": a byte count for the dumps.
    static std::string bytesText(u64 value);

    // The built-in boot program of every MBR and protective MBR the clone writes.
    static const std::array<u8, kBootProgramSize>& bootProgram();
    // A random disk signature, never 0.
    static u32 randomDiskSignature();

private:
    void takeDisk(const Disk::Section& disk);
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
