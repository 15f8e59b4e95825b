/*
 * Picks the planner for a partition scheme and provides the space helpers the planners share: 1
 * MiB rounding, checking sorted used ranges, and listing the free gaps between them.
 */
#include "disk/engine/PartitionTablePlanner.h"

#include "disk/engine/GPTPartitionTable.h"
#include "disk/engine/MBRPartitionTable.h"

#include <algorithm>

namespace Clone {

std::unique_ptr<PartitionTablePlanner> PartitionTablePlanner::forScheme(PartitionScheme scheme)
{
    switch (scheme) {
    case PartitionScheme::MBR:
        return std::make_unique<MBRPartitionTable>();
    case PartitionScheme::GPT:
        return std::make_unique<GPTPartitionTable>();
    default:
        return nullptr;
    }
}

const char* PartitionTablePlanner::plannerName(PartitionScheme scheme)
{
    switch (scheme) {
    case PartitionScheme::MBR:
        return "MBRPartitionTable";
    case PartitionScheme::GPT:
        return "GPTPartitionTable";
    default:
        return nullptr;
    }
}

u64 PartitionTablePlanner::alignUp(u64 value)
{
    // Example: 1048577 leaves a rest of 1 and rounds up to 2097152; an exact multiple comes back
    // unchanged.
    const u64 rest = value % kAlignment;
    return rest == 0 ? value : value + (kAlignment - rest);
}

std::string PartitionTablePlanner::bytesText(u64 value)
{
    return std::to_string(value) + " (" + CloneUtils::formatSize(value) + "B)";
}

const char* PartitionTablePlanner::checkUsedRanges(std::vector<ByteRange>& used, u64 start, u64 end,
                                                   const char* overlapping, const char* outside)
{
    std::stable_sort(used.begin(), used.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
    // Seeding with start makes a range that begins before the allowed area count as overlapping.
    u64 prevEnd = start;
    for (const ByteRange& r : used) {
        // A range whose end lies before its start wrapped around: it cannot lie on the disk.
        if (r.start < prevEnd || r.end < r.start)
            return overlapping;
        prevEnd = r.end;
    }
    // Once the ranges are sorted and known not to overlap, only the last end can pass end; an
    // empty list passes when start <= end.
    return prevEnd > end ? outside : nullptr;
}

void PartitionTablePlanner::appendGaps(const std::vector<ByteRange>& used, u64 from, u64 to,
                                       std::vector<ByteRange>& gaps)
{
    u64 prev = from;
    for (const ByteRange& r : used) {
        if (r.start > prev && prev < to)
            gaps.push_back({prev, std::min(r.start, to)});
        // Taking the max keeps prev from moving back when a range lies inside an earlier one, so
        // no gap is reported within it.
        prev = std::max(prev, r.end);
    }
    if (to > prev)
        gaps.push_back({prev, to});
}

}  // namespace Clone
