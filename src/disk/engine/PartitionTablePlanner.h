// The layout planner of a clone target, whatever its partition scheme: it takes the target's
// table from its section tree (or starts from an empty one), places one new partition per clone
// source, and makes the blocks of the resulting table. The clone's validation and its table
// update work through this interface only; MBRPartitionTable and GPTPartitionTable implement it.
// Offsets and sizes are bytes from the start of the target disk.
#pragma once

#include "disk/model/ClonePartitionScheme.h"
#include "disk/model/CloneUtils.h"
#include "disk/model/ErrorCode.h"
#include "disk/layout/GPTPartitionTypes.h"
#include "disk/layout/Section.h"
#include "runtime/Guid.h"
#include "runtime/Types.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Clone {

class PartitionTablePlanner {
public:
    using ByteRange = ByteRangeText;

    // One block the table update writes: its number in the target's block size and its bytes
    // (whole blocks).
    struct Block {
        u64 lba = 0;
        std::vector<u8> bytes;
    };

    // A clone source to place, with what its new partition takes over from it. Each planner
    // takes the fields of its own scheme.
    struct NewPartition {
        i32 id = -1;  // the source's index
        u64 size = 0;
        bool bootable = false;
        PartitionScheme sourceScheme = PartitionScheme::None;
        u8 mbrType = 0;  // of an MBR source
        // Of a GPT source.
        Utils::Guid typeGUID;
        u64 attributes = 0;
        std::u16string name;
        Disk::GPTPartitionType gptType = Disk::GPTPartitionType::Unused;
        // The MBR disk signature of the source's disk; 0 when it has none.
        u32 sourceDiskSignature = 0;
    };

    // Where the plan puts a clone source, and the partition GUID its new partition gets (null
    // where the scheme has none).
    struct Placement {
        i32 id = -1;
        u64 offset = 0;
        u64 size = 0;
        Utils::Guid partitionGUID;
    };

    static constexpr u64 kAlignment = 1048576;

    virtual ~PartitionTablePlanner() = default;

    // A planner for the scheme; null for a scheme that has none.
    static std::unique_ptr<PartitionTablePlanner> forScheme(PartitionScheme scheme);
    // The class name of that scheme's planner ("MBRPartitionTable"), for the log; null for none.
    static const char* plannerName(PartitionScheme scheme);

    virtual PartitionScheme scheme() const = 0;
    // Forgets the target's partitions (the performer clears the target) and takes the disk's
    // size and block size. Always OK.
    virtual ErrorCode initEmpty(const Disk::Section& disk) = 0;
    // Takes the target's table; OK or TargetLayoutDamaged. A disk of the other scheme counts as
    // empty.
    virtual ErrorCode load(const Disk::Section& disk) = 0;
    // Appends a pending partition for a clone source; a source the scheme cannot take is
    // refused with its code (logged).
    virtual ErrorCode addNewPartition(const NewPartition& partition) = 0;
    // Places every pending partition; on failure the records are as before the call. Where the
    // scheme has a bootable flag, replaceBootable lets a bootable source take it over from the
    // target's bootable partition.
    virtual ErrorCode plan(bool replaceBootable) = 0;
    // The placed partitions that stand for clone sources (id >= 0), in table order.
    virtual std::vector<Placement> records() const = 0;
    // Every block the table update writes, in its order: the first and the last are LBA 0
    // (cleared first, given its new content last). Each block but the last is saved before the
    // first write.
    virtual std::vector<Block> tableBlocks() const = 0;
    // The warning that a write of tableBlocks()[index] failed, up to the result number.
    virtual std::string writeFailureText(std::size_t index, const Block& block) const = 0;

    // Helpers of the space computations. alignUp and alignDown round to 1 MiB.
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
};

}  // namespace Clone
