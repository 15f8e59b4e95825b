// Whether a clone job can be carried out, and where each source partition goes on the target:
// the job's own rules, then the layout planner of the chosen scheme, whose plan stays in the
// context for the partition-table update.
#include "disk/engine/PerformerImpl.h"

#include "disk/model/CloneDeviceImpl.h"
#include "disk/model/ClonePartitionImpl.h"
#include "disk/model/CloneSimpleVolumeImpl.h"
#include "disk/engine/PartitionTablePlanner.h"
#include "disk/engine/PerformContext.h"
#include "runtime/Log.h"

#include <algorithm>

namespace Clone {

namespace {

// The refusal's warning line, then its code.
ErrorCode refuse(ErrorCode code, const std::string& text)
{
    LOG_WARNING << text;
    return code;
}

std::string sourceText(size_t index, const PartitionImpl& partition)
{
    return "Source " + std::to_string(index) + ": " + partition.identifier;
}

constexpr u32 kTargetSectorSize = 512;

bool wholeSectors(u64 value, u32 sectorSize)
{
    return sectorSize == 0 || value % sectorSize == 0;
}

}  // namespace

ErrorCode PerformerImpl::validate()
{
    PerformContext context(this);
    const ErrorCode result = validate(context);
    // A refusal's cause is kept as a failed run's is, for the caller that shows why.
    std::lock_guard<std::mutex> lock(causeLock);
    lastCause = result == OK ? Utils::ErrorInfo{} : context.cause;
    return result;
}

ErrorCode PerformerImpl::validate(PerformContext& context)
{
    if (!target)
        return refuse(NoTarget, "No target set");
    if (sources.empty())
        return refuse(NoSource, "No sources added");
    if (targetScheme == PartitionScheme::None)
        return refuse(NoTargetPartitionScheme, "Target partition scheme not set");
    if (!clearTargetFlag && target->partitionCount() > 0 && target->partitionScheme != targetScheme)
        return refuse(CannotChangePartitionScheme,
                      "Target has existing partition scheme " + std::to_string(static_cast<u32>(target->partitionScheme)) +
                          " but " + std::to_string(static_cast<u32>(targetScheme)) + " is selected");
    // The new file systems and the copied boot sectors are laid out in 512-byte sectors: a
    // target with larger logical blocks is refused before anything is written to it.
    if (target->sectorSize != kTargetSectorSize) {
        context.cause = Utils::ErrorInfo::fromResult(resNotSupported, "target " + target->identifier);
        context.cause.detail = "The target drive has " + std::to_string(target->sectorSize) +
                               "-byte logical blocks; a clone can be written only to a drive with " +
                               std::to_string(kTargetSectorSize) + "-byte logical blocks.";
        return refuse(NotSupported, "Target " + target->identifier + " has " + std::to_string(target->sectorSize) +
                                        "-byte logical blocks; only 512-byte ones can be cloned onto");
    }
    if (!target->rootSection)
        return refuse(InternalError, "Target " + target->identifier + " has no analysed layout");
    const Disk::Section& targetRoot = *target->rootSection;

    context.tablePlan = PartitionTablePlanner::forScheme(targetScheme);
    if (!context.tablePlan)
        return refuse(InternalError, "Target partition scheme not recognized");
    PartitionTablePlanner& plan = *context.tablePlan;
    const ErrorCode started = clearTargetFlag ? plan.initEmpty(targetRoot) : plan.load(targetRoot);
    if (started != OK)
        return started;
    for (size_t i = 0; i < sources.size(); ++i) {
        const SourceEntry& entry = sources[i];
        const PartitionImpl& partition = *entry.partition;
        PartitionTablePlanner::NewPartition request;
        request.id = static_cast<i32>(i);
        request.size = entry.newSize;
        request.bootable = entry.active;
        request.sourceScheme = partition.partitionScheme;
        request.mbrType = static_cast<u8>(partition.mbrType);
        request.typeGUID = partition.typeGuid;
        request.attributes = partition.attributes;
        request.name = partition.name;
        request.gptType = partition.gptType;
        request.sourceDiskSignature = partition.device ? partition.device->mbrDiskSignature : 0;
        const ErrorCode added = plan.addNewPartition(request);
        if (added != OK)
            return added;
    }
    const ErrorCode planned = plan.plan(replaceActiveFlag);
    if (planned != OK)
        return planned;
    for (const PartitionTablePlanner::Placement& record : plan.records())
        if (record.id >= 0 && static_cast<size_t>(record.id) < sources.size()) {
            SourceEntry& entry = sources[static_cast<size_t>(record.id)];
            entry.targetOffset = record.offset;
            entry.targetSize = record.size;
            entry.partitionGuid = record.partitionGUID;
        }

    for (const SourceEntry& entry : sources)
        if ((entry.bootVolume || entry.systemVolume) && entry.partition->partitionScheme != targetScheme)
            return refuse(CannotCloneWindowsToDifferentPartitionScheme,
                          "Cannot clone windows system or boot between differing partition schemes");

    if (targetScheme == PartitionScheme::MBR) {
        size_t position = clearTargetFlag ? 0 : target->partitionCount();
        const size_t limit = position + sources.size() <= 4 ? 4 : 3;
        for (const SourceEntry& entry : sources) {
            if (entry.bootVolume && position >= limit)
                return refuse(NoFreePrimarySlot,
                              "Cloned windows boot partition would become a logical partition, must be primary");
            ++position;
        }
    }

    size_t active = 0;
    for (const SourceEntry& entry : sources)
        if (entry.active)
            ++active;
    size_t present = 0;
    if (!clearTargetFlag)
        for (const auto& partition : target->partitions)
            if (partition->isBootable())
                ++present;
    if (active >= 2)
        return refuse(TooManyBootablePartitions, "More than one bootable source partition");
    if (active == 1 && present > 0 && (targetScheme != PartitionScheme::MBR || !replaceActiveFlag))
        return refuse(TargetAlreadyHasBootablePartition, "Target already has a bootable partition");

    for (size_t j = 0; j < sources.size(); ++j) {
        SourceEntry& entry = sources[j];
        const PartitionImpl& partition = *entry.partition;
        const SimpleVolumeImpl* volume = partition.simpleVolume.get();
        if (isOwnSize(partition, entry.newSize) && !isResizableNTFS(partition))
            continue;
        const u64 current = volume ? volume->size : partition.size;
        // A copy that grows (files with several names written once per name, compressed files
        // written whole, files on the copy's larger clusters), or a full volume whose copy's own
        // metadata, records and indexes take more than it leaves free, is refused at any size it
        // does not fit, its own size too: found out only while the files are copied, it would
        // fail after the target was written.
        if (volume && volume->resizable && (volume->copyGrowth > 0 || volume->minimumSize > current) &&
            entry.newSize < volume->minimumSize) {
            context.cause = Utils::ErrorInfo::fromResult(resOutOfSpace, "source " + partition.identifier);
            const std::string needs = "Its copy needs " + std::to_string((volume->minimumSize + 999999) / 1000000) + " MB: ";
            if (volume->copyGrowth > 0)
                context.cause.detail = needs +
                                       "files with several names are copied once per name, compressed "
                                       "files are copied uncompressed, and files take whole clusters of 4 KiB, " +
                                       std::to_string((volume->copyGrowth + 999999) / 1000000) +
                                       " MB more than they take on the volume.";
            else
                context.cause.detail = needs + "the copy's file system, its file records and its folder indexes "
                                               "take more than the volume leaves free.";
            return refuse(SizeTooLow, sourceText(j, partition) + " new size " + std::to_string(entry.newSize) +
                                          " is below the " + std::to_string(volume->minimumSize) +
                                          " bytes its copy needs" +
                                          (volume->copyGrowth > 0 ? " (it grows by " + std::to_string(volume->copyGrowth) + " bytes)"
                                                                  : std::string(" (its own size is " + std::to_string(current) + " bytes)")));
        }
        if (entry.newSize == current)
            continue;
        if (!volume)
            return refuse(NotResizable, sourceText(j, partition) + " has no associated volume, and cannot be resized");
        if (!volume->resizable) {
            // A volume refused for damage says what: it is copied only sector by sector.
            if (!volume->damage.empty())
                context.cause = damagedVolumeCause(partition);
            return refuse(NotResizable, sourceText(j, partition) + " is not resizable");
        }
        if (entry.newSize < volume->minimumSize)
            return refuse(SizeTooLow, sourceText(j, partition) + " new size is too low");
        entry.targetSize = entry.newSize;
    }

    // A sector copy must fit its new partition whole, and every copy moves whole sectors of
    // both disks: nothing of a source may be cut off without a word.
    const u32 targetSector = target->sectorSize;
    for (size_t j = 0; j < sources.size(); ++j) {
        const SourceEntry& entry = sources[j];
        const PartitionImpl& partition = *entry.partition;
        const bool rawCopy = !isResizableNTFS(partition);
        const SimpleVolumeImpl* volume = partition.simpleVolume.get();
        if (rawCopy && entry.targetSize < (volume ? volume->size : partition.size))
            return refuse(SizeTooLow, sourceText(j, partition) + " is copied sector by sector and its new size " +
                                          std::to_string(entry.targetSize) + " is below its volume's size");
        const u32 sourceSector = partition.device ? partition.device->sectorSize : 0;
        bool whole = true;
        // A sector copy moves the partition's bytes up to its new size.
        const u64 copied = std::min(partition.size, entry.targetSize);
        for (const u32 sector : {sourceSector, targetSector}) {
            whole = whole && wholeSectors(entry.targetOffset, sector) && wholeSectors(entry.targetSize, sector);
            if (rawCopy)
                whole = whole && wholeSectors(partition.offset, sector) && wholeSectors(copied, sector);
        }
        if (!whole)
            return refuse(NotSupported, sourceText(j, partition) + " does not lie on whole sectors of both disks");
    }
    return OK;
}

}  // namespace Clone
