// The partition-table update of a clone run, with the target areas it overwrites saved first and
// written back when a write fails.
#include "disk/PerformerImpl.h"

#include "disk/CloneDeviceImpl.h"
#include "disk/ClonePartitionImpl.h"
#include "disk/GPTPartitionTable.h"
#include "disk/MBRPartitionTable.h"
#include "disk/PerformContext.h"
#include "platform/Errors.h"
#include "platform/FileIO.h"
#include "platform/PartitionReload.h"
#include "runtime/BlockWriter.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"

#include <string>
#include <vector>

namespace Clone {

namespace {

u32 littleEndian32(const std::vector<u8>& bytes, std::size_t at)
{
    return static_cast<u32>(bytes[at]) | static_cast<u32>(bytes[at + 1]) << 8 | static_cast<u32>(bytes[at + 2]) << 16 |
           static_cast<u32>(bytes[at + 3]) << 24;
}

// Moves the handle to the byte where block lba starts; false with the last OS error.
bool seekToBlock(Platform::FileHandle handle, u64 lba, u32 blockSize)
{
    u64 position = 0;
    return Platform::setFilePointer(handle, static_cast<i64>(lba * blockSize), 0, position);
}

}  // namespace

ErrorCode PerformerImpl::updatePartitionTable(PerformContext& context)
{
    switch (targetScheme) {
    case PartitionScheme::MBR:
        return writeMBRLayout(context);
    case PartitionScheme::GPT:
        return writeGPTLayout(context);
    default:
        LOG_ERROR << "Target partition scheme " << static_cast<u32>(targetScheme) << " not recognized";
        return InternalError;
    }
}

ErrorCode PerformerImpl::saveArea(PerformContext& context, u64 lba, u32 blocks)
{
    if (savedAreas.count(lba)) {
        LOG_ERROR << "Already have backup of area at LBA " << lba;
        return InternalError;
    }
    if (!context.targetWriter)
        return InternalError;
    const u32 bs = context.targetWriter->blockSize();
    if (!seekToBlock(context.targetHandle, lba, bs)) {
        LOG_WARNING << "Could not seek to LBA " << lba << ": " << Utils::osErrorDescription(Platform::lastError());
        return CouldNotReadTarget;
    }
    std::vector<u8> bytes(u64(blocks) * bs);
    u32 done = 0;
    if (!Platform::readFile(context.targetHandle, bytes.data(), static_cast<u32>(bytes.size()), done) ||
        done != bytes.size()) {
        if (done != bytes.size() && Platform::lastError() == Platform::ERROR_SUCCESS)
            Platform::setLastError(Platform::ERROR_HANDLE_EOF);
        LOG_WARNING << "Could not read area at LBA " << lba << ": " << Utils::osErrorDescription(Platform::lastError());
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
        if (!seekToBlock(context.targetHandle, lba, bs)) {
            LOG_WARNING << "Could not seek to LBA " << lba << ": " << Utils::osErrorDescription(Platform::lastError());
            failed = true;
            continue;
        }
        u32 done = 0;
        if (!Platform::writeFile(context.targetHandle, bytes.data(), static_cast<u32>(bytes.size()), done) ||
            done != bytes.size()) {
            LOG_WARNING << "Could not restore area data at LBA " << lba << ": "
                        << Utils::osErrorDescription(Platform::lastError());
            failed = true;
        }
    }
    if (!Platform::flushFileBuffers(context.targetHandle))
        failed = true;
    return failed ? CouldNotWriteTarget : OK;
}

ErrorCode PerformerImpl::writeMBRLayout(PerformContext& context)
{
    const MBRPartitionTable* plan = context.mbrPlan.get();
    if (!plan) {
        LOG_ERROR << "Missing MBRPartitionTable instance";
        return InternalError;
    }
    if (!context.targetWriter)
        return InternalError;
    const u32 bs = context.targetWriter->blockSize();
    ErrorCode code = saveArea(context, 0, 1);
    if (code != OK) {
        discardSavedAreas();
        return code;
    }

    // The target's own signature stays only where it cannot be taken for a source disk's: it was
    // an MBR disk, the signature is set and no source disk has it. Two disks with one signature
    // would give Windows two partitions at one MountedDevices location.
    const auto takenBySource = [this](u32 signature) {
        for (const SourceEntry& entry : sources)
            if (entry.partition && entry.partition->device && entry.partition->device->mbrDiskSignature == signature)
                return true;
        return false;
    };
    u32 signature = littleEndian32(savedAreas.at(0), 440);
    if (!target || target->partitionScheme != PartitionScheme::MBR || signature == 0 || takenBySource(signature)) {
        do
            signature = MBRPartitionTable::randomDiskSignature();
        while (takenBySource(signature));
    }
    context.diskSignature = signature;

    // Zeros at LBA 0, each EBR by ascending offset, the MBR at LBA 0.
    const std::vector<MBRPartitionTable::Block> blocks = plan->tableBlocks(signature, bs);
    for (std::size_t i = 1; i + 1 < blocks.size(); ++i) {
        code = saveArea(context, blocks[i].lba, 1);
        if (code != OK) {
            discardSavedAreas();
            return code;
        }
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const Result r = context.targetWriter->writeBlocks(blocks[i].lba, 1, blocks[i].bytes.data());
        if (r == resOK)
            continue;
        if (i == 0)
            LOG_WARNING << "Could not clear MBR: " << static_cast<i32>(r);
        else if (i + 1 < blocks.size())
            LOG_WARNING << "Could not write new EBR " << (i - 1) << ": " << static_cast<i32>(r);
        else
            LOG_WARNING << "Could not write new MBR: " << static_cast<i32>(r);
        restoreArea(context);
        discardSavedAreas();
        return CouldNotWriteTarget;
    }
    discardSavedAreas();
    return reloadTargetLayout(context);
}

ErrorCode PerformerImpl::writeGPTLayout(PerformContext& context)
{
    const GPTPartitionTable* plan = context.gptPlan.get();
    if (!plan) {
        LOG_ERROR << "Missing GPTPartitionTable instance";
        return InternalError;
    }
    if (!context.targetWriter)
        return InternalError;
    const u32 bs = context.targetWriter->blockSize();
    // Zeros at LBA 0, primary header, primary array, secondary header, secondary array,
    // protective MBR.
    const std::vector<GPTPartitionTable::Block> blocks = plan->tableBlocks();
    for (const GPTPartitionTable::Block& block : blocks)
        if (block.bytes.empty() || block.bytes.size() % bs != 0) {
            LOG_ERROR << "Table part at LBA " << block.lba << " is not a whole number of " << bs << "-byte blocks";
            return InternalError;
        }
    for (std::size_t i = 0; i + 1 < blocks.size(); ++i) {
        const ErrorCode code = saveArea(context, blocks[i].lba, static_cast<u32>(blocks[i].bytes.size() / bs));
        if (code != OK) {
            discardSavedAreas();
            return code;
        }
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const GPTPartitionTable::Block& block = blocks[i];
        const Result r =
            context.targetWriter->writeBlocks(block.lba, static_cast<u32>(block.bytes.size() / bs), block.bytes.data());
        if (r == resOK)
            continue;
        const i32 number = static_cast<i32>(r);
        switch (i) {
        case 0:
            LOG_WARNING << "Could not clear MBR: " << number;
            break;
        case 1:
            LOG_WARNING << "Could not write primary header to LBA " << block.lba << ": " << number;
            break;
        case 2:
            LOG_WARNING << "Could not write primary table to LBA " << block.lba << ": " << number;
            break;
        case 3:
            LOG_WARNING << "Could not write secondary header to LBA " << block.lba << ": " << number;
            break;
        case 4:
            LOG_WARNING << "Could not write secondary table to " << block.lba << ": " << number;
            break;
        default:
            LOG_WARNING << "Could not write protective MBR: " << number;
            break;
        }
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
    if (!Platform::reloadPartitionTable(context.targetHandle)) {
        LOG_ERROR << "IOCTL_DISK_UPDATE_PROPERTIES: " << Utils::osErrorDescription(Platform::lastError());
        return CouldNotReloadTargetLayout;
    }
    // The new volumes are mounted next, and no partition of a disk claimed whole can be: the
    // target stays open, shared from here on (nothing more is written through it).
    if (!Platform::releaseExclusiveClaim(context.targetHandle))
        LOG_WARNING << "Could not share the target for its new volumes: "
                    << Utils::osErrorDescription(Platform::lastError());
    return OK;
}

}  // namespace Clone
