// The contents of the new partitions: a new NTFS file system, or a sector copy of the source
// (of its snapshot where the run took one), with a moved FAT volume's hidden sectors renewed.
#include "disk/engine/PerformerImpl.h"

#include "disk/model/CloneDeviceImpl.h"
#include "disk/model/ClonePartitionImpl.h"
#include "disk/model/CloneSimpleVolumeImpl.h"
#include "disk/model/CloneUtils.h"
#include "disk/layout/FATSections.h"
#include "disk/engine/FormatterNTFS.h"
#include "disk/engine/PerformContext.h"
#include "disk/engine/PerformerAction.h"
#include "disk/engine/PerformerActionManager.h"
#include "disk/engine/TransferCause.h"
#include "disk/engine/VSSManager.h"
#include "platform/ErrorReturning.h"
#include "platform/Errors.h"
#include "platform/FileIO.h"
#include "platform/MountInfo.h"
#include "platform/StorageRecords.h"
#include "runtime/ErrorMap.h"
#include "runtime/HandleBlockReader.h"
#include "runtime/Log.h"
#include "runtime/SubsetBlockWriter.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <sys/statvfs.h>

namespace Clone {

namespace {

constexpr u64 kCopyChunk = 1048576;
constexpr auto kReportInterval = std::chrono::milliseconds(200);
// The preferred transfer of the source reader, in blocks.
constexpr u32 kSourceOptimalBlocks = 512;

// The block device a snapshot folder is mounted from (the snapshot's own copy of the volume);
// empty when no mount has that folder.
std::string snapshotDevice(const std::string& snapshotFolder)
{
    std::string folder = snapshotFolder;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    for (const Platform::MountEntry& mount : Platform::readMountInfo())
        if (mount.folder == folder && mount.source.rfind("/dev/", 0) == 0)
            return mount.source;
    return std::string();
}

// Whether the Windows volume is mounted somewhere for writing: its blocks may change while they
// are copied.
bool mountedReadWrite(const OSVolume& volume)
{
    for (const std::string& folder : volume.mountPoints) {
        struct statvfs s {};
        if (!folder.empty() && folder.front() == '/' && ::statvfs(folder.c_str(), &s) == 0 && !(s.f_flag & ST_RDONLY))
            return true;
    }
    return false;
}

}  // namespace

Platform::FileHandle PerformerImpl::openSourceDisk(const std::string& devicePath, i32& error)
{
    for (const Platform::StorageRecord& record : Platform::listStorageRecords())
        if (record.interfacePath == devicePath && !record.dataPath.empty())
            return Platform::createFile(record.dataPath, false, Platform::FileShare::readWriteDelete,
                                        Platform::FileDisposition::openExisting, error);
    error = Platform::ERROR_FILE_NOT_FOUND;
    return Platform::kInvalidFileHandle;
}

ErrorCode PerformerImpl::createFilesystem(PerformContext& context, PerformerAction& action)
{
    if (!action.source) {
        LOG_WARNING << "Cannot create filesystem - no source partition";
        return InternalError;
    }
    const PartitionImpl& partition = *action.source;
    const SimpleVolumeImpl* volume = partition.simpleVolume.get();
    if (!volume) {
        LOG_WARNING << "Cannot create filesystem for " << partition.identifier << " - no volume";
        return InternalError;
    }
    if (!volume->osVolume) {
        LOG_WARNING << "Cannot create filesystem for " << partition.identifier << " - no OS volume";
        return InternalError;
    }
    const SourceEntry* entry = sourceEntryOf(partition);
    if (!entry)
        return InternalError;
    std::unique_ptr<Utils::SubsetBlockWriter> window = targetWindow(context, *entry);
    if (!window) {
        LOG_WARNING << "Cannot create filesystem for " << partition.identifier << " - no target writer";
        return InternalError;
    }
    if (volume->fileSystemType != FileSystemType::NTFS) {
        LOG_WARNING << "No formatter for filesystem " << static_cast<u32>(volume->fileSystemType);
        return CannotFormatFilesystem;
    }
    const u64 firstBlock = entry->targetOffset / target->sectorSize;
    FormatterNTFS formatter;
    LOG_INFO << "Formatting " << formatter.name() << " file system at LBA " << firstBlock << " size "
             << entry->newSize << " (" << CloneUtils::formatSize(entry->newSize) << "B)";
    if (formatter.format(*window, firstBlock, entry->newSize) == resOK)
        return OK;
    // A write of the new file system that failed says why; a template that cannot be laid out
    // has no OS error behind it.
    if (formatter.cause().failed()) {
        context.cause = formatter.cause();
        context.cause.what += " of " + target->path;
    }
    return CannotFormatFilesystem;
}

ErrorCode PerformerImpl::rawCopyPartition(PerformContext& context, PerformerActionManager& manager,
                                          PerformerAction& action)
{
    auto lastReport = std::chrono::steady_clock::now();
    if (!action.source) {
        LOG_WARNING << "Cannot copy partition - no source partition";
        return InternalError;
    }
    const PartitionImpl& partition = *action.source;
    const SourceEntry* entry = sourceEntryOf(partition);
    if (!entry)
        return InternalError;
    const DeviceImpl& disk = *partition.device;
    const u32 ss = disk.sectorSize;
    const u32 ts = target ? target->sectorSize : 0;
    if (ss == 0 || ts == 0) {
        LOG_WARNING << "Cannot copy partition " << partition.identifier << " - no sector size";
        return InternalError;
    }

    // A volume the run took a snapshot of (a FAT volume, flushed and held still for it) is
    // copied from the snapshot's copy, which starts with the partition's first byte; anything
    // else from the disk itself, shared with the running system.
    const SimpleVolumeImpl* volume = partition.simpleVolume.get();
    std::string snapshot;
    if (volume && volume->osVolume && context.snapshotClient) {
        const std::string folder = context.snapshotClient->snapshotPath(volume->osVolume->guidPath());
        if (!folder.empty()) {
            snapshot = snapshotDevice(folder);
            if (snapshot.empty()) {
                LOG_ERROR << "The snapshot of " << partition.identifier << " at " << folder << " has no device";
                return CouldNotOpenSourceDevice;
            }
        }
    }
    const std::string sourcePath = snapshot.empty() ? disk.path : snapshot;
    i32 error = Platform::ERROR_SUCCESS;
    const Platform::FileHandle handle =
        snapshot.empty() ? openSourceDisk(disk.path, error)
                         : Platform::createFile(snapshot, false, Platform::FileShare::readWriteDelete,
                                                Platform::FileDisposition::openExisting, error);
    if (handle == Platform::kInvalidFileHandle) {
        LOG_ERROR << "CreateFileA " << sourcePath << ": " << Utils::osErrorDescription(error);
        context.cause = Utils::ErrorInfo::fromOSError(error, "open " + sourcePath);
        return CouldNotOpenSourceDevice;
    }
    const u64 sourceBytes = snapshot.empty() ? disk.size : partition.size;
    Utils::HandleBlockReader reader(handle, ss, sourceBytes / ss, kSourceOptimalBlocks);
    std::unique_ptr<Utils::SubsetBlockWriter> window = targetWindow(context, *entry);
    if (!window) {
        LOG_WARNING << "Cannot copy partition " << partition.identifier << " - no target writer";
        return InternalError;
    }

    // The copy ends with the new partition: a partition larger than its planned size (its
    // volume is smaller) leaves its tail behind, said in the log.
    u64 size = partition.size;
    if (entry->targetSize < size) {
        LOG_NOTICE << "Copying " << entry->targetSize << " of the " << size << " bytes of " << partition.identifier
                   << ": the " << (size - entry->targetSize) << " bytes behind its planned size are left out";
        size = entry->targetSize;
    }
    if (size % ss != 0 || size % ts != 0 || partition.offset % ss != 0) {
        LOG_WARNING << "Cannot copy partition " << partition.identifier << " - " << size
                    << " bytes are not whole sectors of both disks";
        return InternalError;
    }
    if (snapshot.empty() && volume && volume->osVolume && mountedReadWrite(*volume->osVolume))
        LOG_WARNING << "Copying " << partition.identifier
                    << " sector by sector while it is mounted read-write: a change made meanwhile may be copied "
                       "in part";

    std::vector<u8> buffer(kCopyChunk);
    u64 copied = 0;
    u64 position = snapshot.empty() ? partition.offset : 0;
    // A FAT boot sector names the sectors before its partition; a moved partition gets its new
    // number.
    const bool moved = partition.offset / ss != entry->targetOffset / ts;
    const u64 hiddenSectors = entry->targetOffset / ts;
    while (copied < size) {
        const u64 chunk = std::min(kCopyChunk, size - copied);
        Result r = reader.readBlocks(position / ss, static_cast<u32>(chunk / ss), buffer.data());
        if (r != resOK) {
            context.cause = transferCause(r, "read of " + sourcePath + " at LBA " + std::to_string(position / ss));
            LOG_ERROR << "Error reading source: " << static_cast<i32>(r);
            return CouldNotReadSource;
        }
        if (copied == 0 && moved && hiddenSectors <= 0xFFFFFFFFull &&
            Disk::setFATHiddenSectors(buffer.data(), chunk, static_cast<u32>(hiddenSectors)))
            LOG_INFO << "FAT boot sector of " << partition.identifier << ": " << hiddenSectors << " hidden sectors";
        r = window->writeBlocks(copied / ts, static_cast<u32>(chunk / ts), buffer.data());
        if (r != resOK) {
            context.cause = transferCause(r, "write of " + target->path + " at LBA " +
                                                 std::to_string((entry->targetOffset + copied) / ts));
            LOG_ERROR << "Error writing dest: " << static_cast<i32>(r);
            return CouldNotWriteTarget;
        }
        copied += chunk;
        position += chunk;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastReport >= kReportInterval) {
            manager.setProgress(action, copied);
            context.reportProgress(manager);
            lastReport = now;
        }
    }
    return OK;
}

}  // namespace Clone
