// The preparation actions of a clone run: backup privileges, the exclusively opened target (its
// volumes unmounted first), the snapshot program and one snapshot per NTFS source and per
// mounted FAT source.
#include "disk/engine/PerformerImpl.h"

#include "disk/model/CloneDeviceImpl.h"
#include "disk/model/ClonePartitionImpl.h"
#include "disk/model/CloneSimpleVolumeImpl.h"
#include "disk/model/CloneUtils.h"
#include "disk/layout/NTFSSection.h"
#include "disk/engine/PerformContext.h"
#include "disk/engine/PerformerAction.h"
#include "disk/engine/PerformerActionManager.h"
#include "disk/engine/VSSManager.h"
#include "platform/ErrorReturning.h"
#include "platform/Errors.h"
#include "platform/ExclusiveTarget.h"
#include "platform/FileIO.h"
#include "platform/InPlaceSource.h"
#include "platform/StorageRecords.h"
#include "platform/VolumeModel.h"
#include "platform/linux/NtfsBackupTree.h"
#include "runtime/ErrorMap.h"
#include "runtime/HandleBlockReader.h"
#include "runtime/HandleBlockWriter.h"
#include "runtime/Log.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace Clone {

namespace {

// The preferred transfer of the target writer, in bytes.
constexpr u32 kTargetTransferBytes = 524288;
// How long an unmounted volume's file-system process may keep the target's device.
constexpr auto kReleaseWait = std::chrono::seconds(20);

// A source volume as a user knows it: its label and its partition's number in the drive's
// table, else the folder it is mounted at; never the model's internal identity.
std::string sourceVolumeName(const OSVolume& volume)
{
    Platform::VolumeRecord record;
    const bool found = Platform::findVolume(volume.guidPath(), record);
    Platform::FileSystemInfo fileSystem;
    const std::string label = found && !record.deviceNode.empty() &&
                                      Platform::probeFileSystem(record.deviceNode, fileSystem)
                                  ? fileSystem.label
                                  : std::string();
    const std::string number =
        found && record.partitionNumber > 0 ? "partition " + std::to_string(record.partitionNumber) : std::string();
    if (!label.empty())
        return "\"" + label + "\"" + (number.empty() ? std::string() : " (" + number + ")");
    if (!number.empty())
        return number;
    for (const std::string& mountPoint : volume.mountPoints)
        if (!mountPoint.empty() && mountPoint.front() == '/')
            return "at " + mountPoint;
    return "of the source drive";
}

}  // namespace

ErrorCode PerformerImpl::enableBackupPrivilege(PerformContext&)
{
    return CloneUtils::enableBackupPrivilege() == resOK ? OK : CouldNotEnableBackupPrivilege;
}

bool PerformerImpl::releaseTargetVolumes()
{
    if (!target)
        return false;
    std::vector<std::unique_ptr<OSVolume>> volumes;
    if (OSVolume::enumerate(volumes) != resOK)
        return false;
    bool released = false;
    for (const auto& volume : volumes) {
        if (volume->firstExtentDiskNumber() != static_cast<i32>(target->deviceNumber))
            continue;
        for (const std::string& mountPoint : volume->mountPoints) {
            // Drive letters hold nothing; folders are mounts.
            if (mountPoint.empty() || mountPoint.front() != '/')
                continue;
            i32 error = Platform::ERROR_SUCCESS;
            if (Platform::checked(error, Platform::deleteVolumeMountPoint(mountPoint))) {
                LOG_INFO << "Unmounted " << mountPoint << " (" << volume->guidPath() << ") of the target "
                         << target->identifier;
                released = true;
            } else {
                LOG_WARNING << "DeleteVolumeMountPoint " << mountPoint << ": " << Utils::osErrorDescription(error);
            }
        }
    }
    return released;
}

ErrorCode PerformerImpl::createWriter(PerformContext& context)
{
    if (!target || target->sectorSize == 0) {
        LOG_ERROR << "No target to open";
        return InternalError;
    }
    // Exclusive: a mounted partition of the target, or anyone holding it, refuses the open. A
    // plain image is held with flock, so the clone model's own reader of it may stay open.
    // The target's table is replaced: its volumes are unmounted first, as a used target has
    // them mounted (by a reader of their files, a boot fix of an earlier run, or the user).
    const bool released = releaseTargetVolumes();
    Platform::ExclusiveTarget opened;
    i32 error = Platform::ERROR_SUCCESS;
    bool open =
        Platform::checked(error, Platform::openExclusiveTarget(target->path, false, Platform::ImageLock::flock, opened));
    // A file system's process lets go of the device a moment after its unmount.
    const auto until = std::chrono::steady_clock::now() + kReleaseWait;
    while (!open && released && error == Platform::ERROR_SHARING_VIOLATION &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        open = Platform::checked(error,
                                 Platform::openExclusiveTarget(target->path, false, Platform::ImageLock::flock, opened));
    }
    if (!open) {
        LOG_ERROR << "CreateFile " << target->path << ": " << Utils::osErrorDescription(error);
        context.cause = Utils::ErrorInfo::fromOSError(error, "open " + target->path);
        return CouldNotOpenTargetDevice;
    }
    const u32 ts = target->sectorSize;
    context.targetHandle = opened.handle;
    // The writer owns the handle; the hold (the drive's bookkeeping and write faults) goes with it.
    context.targetWriter = std::make_unique<Utils::HandleBlockWriter>(opened.handle, ts, target->size / ts,
                                                                      kTargetTransferBytes / ts, opened.hold);
    return OK;
}

ErrorCode PerformerImpl::flushTarget(PerformContext& context)
{
    if (context.targetHandle == Platform::kInvalidFileHandle)
        return OK;
    i32 error = Platform::ERROR_SUCCESS;
    if (!Platform::checked(error, Platform::flushFileBuffers(context.targetHandle))) {
        const std::string path = target ? target->path : std::string();
        LOG_ERROR << "Could not write the last blocks of the target " << path << ": "
                  << Utils::osErrorDescription(error);
        context.cause = Utils::ErrorInfo::fromOSError(error, "flush of " + path);
        return CouldNotWriteTarget;
    }
    return OK;
}

ErrorCode PerformerImpl::initializeVSS(PerformContext& context)
{
    auto client = std::make_unique<VSSManager>();
    if (client->status() != resOK) {
        LOG_ERROR << "Could not start " << kOmbrixProgramName << ": " << static_cast<i32>(client->status());
        // A start that failed in the system says why (a helper missing from the program's
        // folder among them); a program folder that cannot be told has no OS error behind it.
        context.keepCause(client->lastCause());
        client->quit();
        return CouldNotInitializeVSS;
    }
    context.snapshotClient = std::move(client);
    return OK;
}

bool PerformerImpl::takesSnapshot(const PartitionImpl& partition)
{
    const SimpleVolumeImpl* volume = partition.simpleVolume.get();
    if (!volume || !volume->osVolume)
        return false;
    switch (volume->osVolume->fileSystemType) {
    case FileSystemType::NTFS:
        return true;
    case FileSystemType::FAT12:
    case FileSystemType::FAT16:
    case FileSystemType::FAT32:
    case FileSystemType::exFAT: {
        // Only a mount can change it while it is copied (a drive letter alone is no mount).
        const auto& points = volume->osVolume->mountPoints;
        return std::any_of(points.begin(), points.end(),
                           [](const std::string& point) { return !point.empty() && point.front() == '/'; });
    }
    default:
        return false;
    }
}

bool PerformerImpl::markedForCheck(const PartitionImpl& partition)
{
    const DeviceImpl& disk = *partition.device;
    const u32 ss = disk.sectorSize;
    if (ss == 0)
        return false;
    i32 error = Platform::ERROR_SUCCESS;
    const Platform::FileHandle handle = openSourceDisk(disk.path, error);
    if (handle == Platform::kInvalidFileHandle)
        return false;
    Utils::HandleBlockReader reader(handle, ss, disk.size / ss, 8);
    std::vector<u8> blocks;
    // Reads fresh from the disk: the model's cache holds what the last rescan saw.
    Disk::VolumeBytesReader read = [&](u64 at, u32 length, u8* out) {
        const u64 start = partition.offset + at;
        const u64 first = start / ss;
        const u64 end = (start + length + ss - 1) / ss;
        blocks.resize((end - first) * ss);
        if (reader.readBlocks(first, static_cast<u32>(end - first), blocks.data()) != resOK)
            return false;
        std::memcpy(out, blocks.data() + (start - first * ss), length);
        return true;
    };
    Disk::NTFSVolumeState state;
    return Disk::readNTFSVolumeState(read, partition.size, state) && state.dirty;
}

ErrorCode PerformerImpl::createSnapshot(PerformContext& context, PerformerActionManager& manager,
                                        PerformerAction& action)
{
    if (!action.source) {
        LOG_WARNING << "Cannot create snapshot - no source partition";
        return InternalError;
    }
    const PartitionImpl& partition = *action.source;
    const SimpleVolumeImpl* volume = partition.simpleVolume.get();
    if (!volume) {
        LOG_WARNING << "Cannot create snapshot of " << partition.identifier << " - no volume";
        return InternalError;
    }
    if (!volume->osVolume) {
        LOG_WARNING << "Cannot create snapshot of " << partition.identifier << " - no OS volume";
        return InternalError;
    }
    if (!takesSnapshot(partition)) {
        LOG_WARNING << "Cannot create snapshot of " << partition.identifier << " - snapshot not supported";
        return InternalError;
    }
    if (!context.snapshotClient) {
        LOG_WARNING << "Cannot create snapshot of " << partition.identifier << " - no snapshot client";
        return InternalError;
    }
    // A volume marked for a check cannot be snapshotted (its copy refuses it), and its files
    // are not to be trusted until it was checked: the refusal says so.
    if (volume->osVolume->fileSystemType == FileSystemType::NTFS && markedForCheck(partition)) {
        LOG_ERROR << "Volume " << volume->osVolume->guidPath() << " (" << partition.identifier
                  << ") is marked for a check (its dirty flag is set): check and repair it (ntfsfix, or chkdsk /f "
                     "on Windows), then clone again";
        context.cause = Utils::ErrorInfo::fromResult(resCorruptedFileSystem, "snapshot of " + partition.identifier);
        context.cause.detail = "The volume " + sourceVolumeName(*volume->osVolume) +
                               " is marked for a check (its dirty flag is set). Check and repair it (ntfsfix, or "
                               "chkdsk /f on Windows), then clone again.";
        return CouldNotCreateVolumeSnapshot;
    }
    // A volume that nothing has mounted for writing cannot change: held for the run, it is read
    // in place instead of being copied into a snapshot first.
    Platform::VolumeRecord record;
    if (Platform::findVolume(volume->osVolume->guidPath(), record) && !record.deviceNode.empty()) {
        if (auto held = Platform::InPlaceSource::hold(record.deviceNode)) {
            // What the snapshot's copy refuses of a damaged NTFS volume (one that claims more
            // clusters than its partition holds, system files that do not open) is found here
            // too, before anything of the target is written.
            i32 error = Platform::ERROR_SUCCESS;
            if (volume->osVolume->fileSystemType == FileSystemType::NTFS &&
                !Platform::checked(error, Platform::NtfsBackupTree::open(held->device(), false) != nullptr)) {
                LOG_ERROR << "Volume " << volume->osVolume->guidPath() << " (" << partition.identifier
                          << ") cannot be opened as NTFS: " << Utils::osErrorDescription(error);
                context.cause = Utils::ErrorInfo::fromOSError(error, "open of " + partition.identifier);
                context.cause.detail = "The NTFS volume " + sourceVolumeName(*volume->osVolume) +
                                       " is damaged and cannot be read. Check and repair it (chkdsk /f on Windows), "
                                       "then clone again.";
                return CouldNotCreateVolumeSnapshot;
            }
            context.inPlaceSources[volume->osVolume->guidPath()] = std::move(held);
            // Nothing is copied: the step takes no share of the run's progress.
            manager.setCount(action, 0);
            return OK;
        }
    }
    // A snapshot copies the volume: the run's cancel request is passed on while it is made, and
    // the helper's copy moves the step's progress (never back, should the copy start again
    // another way), its bytes in all taking the place of the planned count.
    const auto cancelRequested = [&context] {
        context.report(context.action, context.done, context.total);
        return context.cancel;
    };
    // The helper's count replaces the plan's guess, up to the most a snapshot of the volume
    // can copy: its whole partition. One bad line beyond that cannot make the step outweigh the
    // rest of the run and hold the bar where it left it.
    const u64 most = std::max(action.count, partition.size);
    const auto copied = [&, most](u64 done, u64 total) {
        total = std::min(total, most);
        done = std::min(done, total);
        manager.setCount(action, std::max({total, done, action.progress}));
        manager.setProgress(action, std::max(done, action.progress));
        context.reportProgress(manager);
    };
    const Result result = context.snapshotClient->addVolume(volume->osVolume->guidPath(), cancelRequested, copied);
    if (result == resCancelled)
        return Canceled;
    if (result != resOK) {
        context.cause = context.snapshotClient->lastCause();
        if (!context.cause.failed())
            context.cause = Utils::ErrorInfo::fromResult(result, "snapshot of " + partition.identifier);
        return CouldNotCreateVolumeSnapshot;
    }
    // A source copied into its snapshot all the same although it is damaged (its cluster
    // bitmap marks clusters of its files free): the run goes on, and its end tells the user.
    const std::string warning = context.snapshotClient->warning(volume->osVolume->guidPath());
    if (!warning.empty()) {
        // Named as the user knows it: by its mount point ("D:\").
        const std::string name = volume->osVolume->mountPointCount() ? volume->osVolume->mountPoint(0) : partition.identifier;
        LOG_WARNING << "The source volume " << name << " (" << partition.identifier << ") needs a check: " << warning;
        context.sourcesNeedingCheck.push_back(name);
    }
    return OK;
}

}  // namespace Clone
