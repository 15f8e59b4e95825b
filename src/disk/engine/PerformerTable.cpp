// The partition-table update of a clone run, with the target areas it overwrites saved first and
// written back when a write fails.
#include "disk/engine/PerformerImpl.h"

#include "disk/engine/MBRPartitionTable.h"
#include "disk/engine/PartitionTablePlanner.h"
#include "disk/engine/PerformContext.h"
#include "disk/engine/TransferCause.h"
#include "platform/ErrorReturning.h"
#include "platform/Errors.h"
#include "platform/FileIO.h"
#include "platform/linux/PartitionReload.h"
#include "runtime/BlockWriter.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"

#include <string>
#include <vector>

namespace Clone {

namespace {

// Moves the handle to the byte where block lba starts; false with the last OS error.
bool seekToBlock(Platform::FileHandle handle, u64 lba, u32 blockSize)
{
    u64 position = 0;
    return Platform::setFilePointer(handle, static_cast<i64>(lba * blockSize), 0, position);
}

}  // namespace

ErrorCode PerformerImpl::saveArea(PerformContext& context, u64 lba, u32 blocks)
{
    if (savedAreas.count(lba)) {
        LOG_ERROR << "Already have backup of area at LBA " << lba;
        return InternalError;
    }
    if (!context.targetWriter)
        return InternalError;
    const u32 bs = context.targetWriter->blockSize();
    const std::string at = (target ? target->path : std::string()) + " at LBA " + std::to_string(lba);
    i32 error = Platform::ERROR_SUCCESS;
    if (!Platform::checked(error, seekToBlock(context.targetHandle, lba, bs))) {
        LOG_WARNING << "Could not seek to LBA " << lba << ": " << Utils::osErrorDescription(error);
        context.cause = Utils::ErrorInfo::fromOSError(error, "seek of " + at);
        return CouldNotReadTarget;
    }
    std::vector<u8> bytes(u64(blocks) * bs);
    u32 done = 0;
    const bool read = Platform::checked(
        error, Platform::readFile(context.targetHandle, bytes.data(), static_cast<u32>(bytes.size()), done));
    if (!read || done != bytes.size()) {
        // A read that stopped short at the end of the target failed with no error of its own.
        if (read)
            error = Platform::ERROR_HANDLE_EOF;
        LOG_WARNING << "Could not read area at LBA " << lba << ": " << Utils::osErrorDescription(error);
        context.cause = Utils::ErrorInfo::fromOSError(error, "read of " + at);
        return CouldNotReadTarget;
    }
    savedAreas.emplace(lba, std::move(bytes));
    return OK;
}

ErrorCode PerformerImpl::restoreArea(PerformContext& context)
{
    // Through the raw handle, not the writer: the writes that failed must not stand in the way.
    if (!context.targetWriter)
        return InternalError;
    const u32 bs = context.targetWriter->blockSize();
    bool failed = false;
    for (const auto& [lba, bytes] : savedAreas) {
        i32 error = Platform::ERROR_SUCCESS;
        if (!Platform::checked(error, seekToBlock(context.targetHandle, lba, bs))) {
            LOG_WARNING << "Could not seek to LBA " << lba << ": " << Utils::osErrorDescription(error);
            failed = true;
            continue;
        }
        u32 done = 0;
        const bool written = Platform::checked(
            error, Platform::writeFile(context.targetHandle, bytes.data(), static_cast<u32>(bytes.size()), done));
        if (!written || done != bytes.size()) {
            LOG_WARNING << "Could not restore area data at LBA " << lba << ": "
                        << (written ? std::string("short write") : Utils::osErrorDescription(error));
            failed = true;
        }
    }
    i32 error = Platform::ERROR_SUCCESS;
    if (!Platform::checked(error, Platform::flushFileBuffers(context.targetHandle))) {
        LOG_WARNING << "Could not flush the restored areas: " << Utils::osErrorDescription(error);
        failed = true;
    }
    return failed ? CouldNotWriteTarget : OK;
}

ErrorCode PerformerImpl::updatePartitionTable(PerformContext& context)
{
    const char* plannerName = PartitionTablePlanner::plannerName(targetScheme);
    if (!plannerName) {
        LOG_ERROR << "Target partition scheme " << static_cast<u32>(targetScheme) << " not recognized";
        return InternalError;
    }
    const PartitionTablePlanner* plan = context.tablePlan.get();
    if (!plan || plan->scheme() != targetScheme) {
        LOG_ERROR << "Missing " << plannerName << " instance";
        return InternalError;
    }
    if (!context.targetWriter)
        return InternalError;
    const u32 bs = context.targetWriter->blockSize();
    // MBR: zeros at LBA 0, each EBR by ascending offset, the MBR. GPT: zeros at LBA 0, primary
    // header, primary array, secondary header, secondary array, protective MBR.
    const std::vector<PartitionTablePlanner::Block> blocks = plan->tableBlocks();
    for (const PartitionTablePlanner::Block& block : blocks)
        if (block.bytes.empty() || bs == 0 || block.bytes.size() % bs != 0) {
            LOG_ERROR << "Table part at LBA " << block.lba << " is not a whole number of " << bs << "-byte blocks";
            return InternalError;
        }
    // Every area the update overwrites is saved first; the last block goes to LBA 0 again.
    for (std::size_t i = 0; i + 1 < blocks.size(); ++i) {
        const ErrorCode code = saveArea(context, blocks[i].lba, static_cast<u32>(blocks[i].bytes.size() / bs));
        if (code != OK) {
            discardSavedAreas();
            return code;
        }
    }
    // The boot fixes refer to the new MBR by its signature.
    if (const MBRPartitionTable* mbr = context.mbrPlan())
        context.diskSignature = mbr->diskSignature();

    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const PartitionTablePlanner::Block& block = blocks[i];
        const Result r =
            context.targetWriter->writeBlocks(block.lba, static_cast<u32>(block.bytes.size() / bs), block.bytes.data());
        if (r == resOK)
            continue;
        // Taken before the restore, whose calls leave errors of their own.
        context.cause = transferCause(r, "write of " + (target ? target->path : std::string()) + " at LBA " +
                                             std::to_string(block.lba));
        LOG_WARNING << plan->writeFailureText(i, block) << static_cast<i32>(r);
        restoreArea(context);
        discardSavedAreas();
        return CouldNotWriteTarget;
    }
    discardSavedAreas();
    return reloadTargetLayout(context);
}

ErrorCode PerformerImpl::reloadTargetLayout(PerformContext& context)
{
    // The kernel re-reads the table; partitions it did not make are added from the table.
    i32 error = Platform::ERROR_SUCCESS;
    if (!Platform::checked(error, Platform::reloadPartitionTable(context.targetHandle))) {
        LOG_ERROR << "IOCTL_DISK_UPDATE_PROPERTIES: " << Utils::osErrorDescription(error);
        context.cause = Utils::ErrorInfo::fromOSError(
            error, "reload of the partition table of " + (target ? target->path : std::string()));
        return CouldNotReloadTargetLayout;
    }
    // The new volumes are mounted next, and no partition of a disk claimed whole can be: the
    // target stays open, shared from here on (nothing more is written through it).
    if (!Platform::checked(error, Platform::releaseExclusiveClaim(context.targetHandle)))
        LOG_WARNING << "Could not share the target for its new volumes: " << Utils::osErrorDescription(error);
    return OK;
}

}  // namespace Clone
