// The preparation actions of a clone run: backup privileges, the exclusively opened target, the
// snapshot program and one snapshot per NTFS source.
#include "disk/PerformerImpl.h"

#include "disk/CloneDeviceImpl.h"
#include "disk/ClonePartitionImpl.h"
#include "disk/CloneSimpleVolumeImpl.h"
#include "disk/CloneUtils.h"
#include "disk/PerformContext.h"
#include "disk/PerformerAction.h"
#include "disk/VSSManager.h"
#include "platform/Errors.h"
#include "platform/ExclusiveTarget.h"
#include "platform/InPlaceSource.h"
#include "platform/VolumeModel.h"
#include "runtime/ErrorMap.h"
#include "runtime/HandleBlockWriter.h"
#include "runtime/Log.h"

namespace Clone {

namespace {

// The preferred transfer of the target writer, in bytes.
constexpr u32 kTargetTransferBytes = 524288;

}  // namespace

ErrorCode PerformerImpl::enableBackupPrivilege(PerformContext&)
{
    return CloneUtils::enableBackupPrivilege() == resOK ? OK : CouldNotEnableBackupPrivilege;
}

ErrorCode PerformerImpl::createWriter(PerformContext& context)
{
    if (!target || target->sectorSize == 0) {
        LOG_ERROR << "No target to open";
        return InternalError;
    }
    // Exclusive: a mounted partition of the target, or anyone holding it, refuses the open. A
    // plain image is held with flock, so the clone model's own reader of it may stay open.
    Platform::ExclusiveTarget opened;
    if (!Platform::openExclusiveTarget(target->path, false, Platform::ImageLock::flock, opened)) {
        LOG_ERROR << "CreateFile " << target->path << ": " << Utils::osErrorDescription(Platform::lastError());
        return CouldNotOpenTargetDevice;
    }
    const u32 ts = target->sectorSize;
    context.targetHandle = opened.handle;
    // The writer owns the handle; the hold (the drive's bookkeeping and write faults) goes with it.
    context.targetWriter = std::make_unique<Utils::HandleBlockWriter>(opened.handle, ts, target->size / ts,
                                                                      kTargetTransferBytes / ts, opened.hold);
    return OK;
}

ErrorCode PerformerImpl::initializeVSS(PerformContext& context)
{
    auto client = std::make_unique<VSSManager>();
    if (client->status() != resOK) {
        LOG_ERROR << "Could not start " << kOmbrixProgramName << ": " << static_cast<i32>(client->status());
        client->quit();
        return CouldNotInitializeVSS;
    }
    context.snapshotClient = std::move(client);
    return OK;
}

ErrorCode PerformerImpl::createSnapshot(PerformContext& context, PerformerAction& action)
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
    if (volume->osVolume->fileSystemType != FileSystemType::NTFS) {
        LOG_WARNING << "Cannot create snapshot of " << partition.identifier << " - snapshot not supported";
        return InternalError;
    }
    if (!context.snapshotClient) {
        LOG_WARNING << "Cannot create snapshot of " << partition.identifier << " - no snapshot client";
        return InternalError;
    }
    // A volume that nothing has mounted for writing cannot change: held for the run, it is read
    // in place instead of being copied into a snapshot first.
    Platform::VolumeRecord record;
    if (Platform::findVolume(volume->osVolume->guidPath(), record) && !record.deviceNode.empty()) {
        if (auto held = Platform::InPlaceSource::hold(record.deviceNode)) {
            context.inPlaceSources[volume->osVolume->guidPath()] = std::move(held);
            return OK;
        }
    }
    return context.snapshotClient->addVolume(volume->osVolume->guidPath()) == resOK ? OK
                                                                                 : CouldNotCreateVolumeSnapshot;
}

}  // namespace Clone
