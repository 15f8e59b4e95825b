// The file steps of a clone run: scan, folders, files and folder security, each one step of the
// file copier polled until it ends.
#include "disk/engine/PerformerImpl.h"

#include "disk/model/ClonePartitionImpl.h"
#include "disk/model/CloneSimpleVolumeImpl.h"
#include "disk/engine/FileCopyManager.h"
#include "disk/engine/PerformContext.h"
#include "disk/engine/PerformerAction.h"
#include "disk/engine/PerformerActionManager.h"
#include "disk/engine/VSSManager.h"
#include "platform/ErrorReturning.h"
#include "platform/Errors.h"
#include "platform/InPlaceSource.h"
#include "platform/linux/NtfsBackupTree.h"
#include "platform/VolumeModel.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"
#include "runtime/ChildProcess.h"

#include <algorithm>

namespace Clone {

namespace {

// The copier is looked at after 5 ms, then at twice the last pause, up to this: a short step
// (a small volume's scan or folders) is not held for a whole pause, and a long one is still
// reported often enough.
constexpr u32 kFirstPollMilliseconds = 5;
constexpr u32 kCopyPollMilliseconds = 100;

struct FileStep {
    const char* checkText;
    Result (FileCopyManager::*start)();
    const char* startFailure;
    const char* failure;
    bool ioErrorOwnCode;  // an I/O error has its own code (the copy itself)
};

const FileStep kScan{"Cannot copy files for ", &FileCopyManager::startScan,
                     "Could not start source directory scan: ", "Source directory scan failed: ", false};
const FileStep kDirectories{"Cannot create directories for ", &FileCopyManager::startCreateDirectories,
                            "Could not start target directory creation: ", "Create target directories failed: ",
                            false};
const FileStep kCopy{"Cannot copy files for ", &FileCopyManager::startCopyFiles, "Could not start file copy: ",
                     "Copy files failed: ", true};
const FileStep kPermissions{"Cannot modify directory permissions for ", &FileCopyManager::startFinishDirectories,
                            "Could not start directory permission modification: ",
                            "Modify directory permissions failed: ", false};

// The checks every file step makes first; the source entry, or null (logged).
PerformerImpl::SourceEntry* fileStepEntry(PerformerImpl& performer, PerformerAction& action, const char* checkText)
{
    if (!action.source)
        return nullptr;
    const PartitionImpl& partition = *action.source;
    if (!partition.simpleVolume) {
        LOG_WARNING << checkText << partition.identifier << " - no volume";
        return nullptr;
    }
    if (!partition.simpleVolume->osVolume) {
        LOG_WARNING << checkText << partition.identifier << " - no OS volume";
        return nullptr;
    }
    PerformerImpl::SourceEntry* entry = performer.sourceEntryOf(partition);
    if (entry && !entry->newVolume) {
        LOG_WARNING << "No new OS volume for partition " << partition.identifier;
        return nullptr;
    }
    return entry;
}

// The Linux folder of a volume's root for its GUID path; false with the OS error in error.
bool volumeRoot(const std::string& guidPath, bool writable, std::string& folder, i32& error)
{
    const std::string root = guidPath + "\\";
    return Platform::checked(error, writable ? Platform::resolveVolumePathForWriting(root, folder)
                                             : Platform::resolveVolumePath(root, folder));
}

// Starts the step, then polls the copier until its thread ends, turning its progress into the
// action's and passing a cancel request on; the step's code.
ErrorCode runFileStep(PerformContext& context, PerformerActionManager& manager, PerformerAction& action,
                      const FileStep& step)
{
    FileCopyManager& copier = *context.fileCopier;
    const Result started = (copier.*step.start)();
    if (started != resOK) {
        LOG_ERROR << step.startFailure << static_cast<i32>(started);
        return CouldNotCopyFiles;
    }
    for (u32 pause = kFirstPollMilliseconds; copier.isRunning(); pause = std::min(2 * pause, kCopyPollMilliseconds)) {
        Utils::sleepMilliseconds(pause);
        const FileCopyManager::Progress progress = copier.progress();
        manager.setCount(action, progress.total);
        manager.setProgress(action, progress.done);
        context.reportProgress(manager);
        if (context.cancel)
            copier.requestStop();
    }
    copier.join();
    const Threads::JobStatus<FileCopyProgress> status = copier.status();
    const Result result = status.result;
    if (result == resOK)
        return OK;
    LOG_ERROR << step.failure << static_cast<i32>(result);
    context.keepCause(status.cause);
    if (result == resCancelled)
        return Canceled;
    if (step.ioErrorOwnCode && result == resIOError)
        return CouldNotCopyFilesIOError;
    return CouldNotCopyFiles;
}

// Closes the volumes the file steps copy between; what the copy wrote is kept then.
ErrorCode closeNtfsVolumes(PerformContext& context)
{
    ErrorCode result = OK;
    if (context.targetTree) {
        // What the copier wrote is on the volume only once it is closed: a failure here is
        // the copy's.
        i32 error = Platform::ERROR_SUCCESS;
        if (!Platform::checked(error, context.targetTree->close())) {
            LOG_ERROR << "Could not close " << context.targetTree->device() << ": " << Utils::osErrorDescription(error);
            context.cause = Utils::ErrorInfo::fromOSError(error, "close of " + context.targetTree->device());
            result = CouldNotCopyFilesIOError;
        }
        context.targetTree.reset();
    }
    if (context.sourceTree) {
        context.sourceTree->close();
        context.sourceTree.reset();
    }
    return result;
}

// Opens the source's NTFS (its snapshot) and the new volume in this process for the file
// steps; the volumes of an earlier source are closed first.
ErrorCode openNtfsVolumes(PerformContext& context, const OSVolume& source, PerformerImpl::SourceEntry& entry)
{
    // The volumes of the last source are let go first.
    const ErrorCode closed = closeNtfsVolumes(context);
    if (closed != OK)
        return closed;
    // An NTFS source is read where it is held for the run, else from its snapshot, so that the
    // files are those of one moment.
    std::string sourceDevice;
    const auto held = context.inPlaceSources.find(source.guidPath());
    if (held != context.inPlaceSources.end()) {
        sourceDevice = held->second->device();
    } else {
        const std::string snapshot =
            context.snapshotClient ? context.snapshotClient->snapshotPath(source.guidPath()) : std::string();
        if (snapshot.empty()) {
            LOG_ERROR << "No snapshot of " << source.guidPath();
            return CouldNotCopyFiles;
        }
        sourceDevice = Platform::NtfsBackupTree::deviceOfMount(snapshot);
        if (sourceDevice.empty()) {
            LOG_ERROR << "The snapshot of " << source.guidPath() << " at " << snapshot << " is mounted from no device";
            return CouldNotCopyFiles;
        }
    }
    // The new volume is written in this process and by nobody else: whatever mounted it since
    // it appeared lets it go, and the exclusive open keeps everyone out until it is closed.
    Platform::VolumeRecord target;
    i32 error = Platform::ERROR_SUCCESS;
    if (!Platform::checked(error, Platform::findVolume(entry.newVolume->guidPath(), target))) {
        LOG_ERROR << "Could not find the device of " << entry.newVolume->guidPath() << ": "
                  << Utils::osErrorDescription(error);
        context.cause = Utils::ErrorInfo::fromOSError(error, "search of the device of " + entry.newVolume->guidPath());
        return CouldNotCopyFiles;
    }
    if (target.deviceNode.empty()) {
        LOG_ERROR << "Could not find the device of " << entry.newVolume->guidPath() << ": the volume has none";
        return CouldNotCopyFiles;
    }
    if (!Platform::checked(error, Platform::NtfsBackupTree::releaseMounts(target.deviceNode))) {
        LOG_ERROR << "Could not unmount " << target.deviceNode << " to write it: " << Utils::osErrorDescription(error);
        context.cause = Utils::ErrorInfo::fromOSError(error, "unmount of " + target.deviceNode);
        return CouldNotCopyFiles;
    }
    context.sourceTree = Platform::NtfsBackupTree::open(sourceDevice, false);
    if (!Platform::checked(error, context.sourceTree != nullptr)) {
        LOG_ERROR << "Could not open " << sourceDevice << " (" << source.guidPath()
                  << "): " << Utils::osErrorDescription(error);
        context.cause = Utils::ErrorInfo::fromOSError(error, "open " + sourceDevice);
        return CouldNotCopyFiles;
    }
    context.targetTree = Platform::NtfsBackupTree::open(target.deviceNode, true);
    if (!Platform::checked(error, context.targetTree != nullptr)) {
        LOG_ERROR << "Could not open " << target.deviceNode << " (" << entry.newVolume->guidPath()
                  << ") for writing: " << Utils::osErrorDescription(error);
        context.cause = Utils::ErrorInfo::fromOSError(error, "open " + target.deviceNode + " for writing");
        context.sourceTree.reset();
        return CouldNotCopyFiles;
    }
    LOG_INFO << "Copying the files of " << source.guidPath() << " from " << sourceDevice << " into "
             << target.deviceNode;
    return OK;
}

}  // namespace

ErrorCode PerformerImpl::scanSourceFiles(PerformContext& context, PerformerActionManager& manager,
                                         PerformerAction& action)
{
    SourceEntry* entry = fileStepEntry(*this, action, kScan.checkText);
    if (!entry || !context.fileCopier)
        return InternalError;
    const OSVolume& source = *action.source->simpleVolume->osVolume;
    if (source.fileSystemType == FileSystemType::NTFS) {
        const ErrorCode opened = openNtfsVolumes(context, source, *entry);
        if (opened != OK)
            return opened;
        const Result setup =
            context.fileCopier->setup(*context.sourceTree, "/", *context.targetTree, "/", source.usedSize);
        if (setup != resOK) {
            LOG_ERROR << kScan.startFailure << static_cast<i32>(setup);
            return CouldNotCopyFiles;
        }
        return runFileStep(context, manager, action, kScan);
    }
    std::string sourceRoot;
    i32 error = Platform::ERROR_SUCCESS;
    if (!volumeRoot(source.guidPath(), false, sourceRoot, error)) {
        LOG_ERROR << "Could not reach " << source.guidPath() << ": " << Utils::osErrorDescription(error);
        context.cause = Utils::ErrorInfo::fromOSError(error, "open " + source.guidPath());
        return CouldNotCopyFiles;
    }
    // The new volume by its GUID path: its letters were taken away.
    std::string targetRoot;
    if (!volumeRoot(entry->newVolume->guidPath(), true, targetRoot, error)) {
        LOG_ERROR << "Could not reach " << entry->newVolume->guidPath() << " for writing: "
                  << Utils::osErrorDescription(error);
        context.cause = Utils::ErrorInfo::fromOSError(error, "open " + entry->newVolume->guidPath() + " for writing");
        return CouldNotCopyFiles;
    }
    const Result setup = context.fileCopier->setup(sourceRoot, targetRoot, source.usedSize);
    if (setup != resOK) {
        LOG_ERROR << kScan.startFailure << static_cast<i32>(setup);
        return CouldNotCopyFiles;
    }
    return runFileStep(context, manager, action, kScan);
}

ErrorCode PerformerImpl::createTargetDirectories(PerformContext& context, PerformerActionManager& manager,
                                                 PerformerAction& action)
{
    if (!fileStepEntry(*this, action, kDirectories.checkText) || !context.fileCopier)
        return InternalError;
    return runFileStep(context, manager, action, kDirectories);
}

ErrorCode PerformerImpl::copyFiles(PerformContext& context, PerformerActionManager& manager, PerformerAction& action)
{
    if (!fileStepEntry(*this, action, kCopy.checkText) || !context.fileCopier)
        return InternalError;
    return runFileStep(context, manager, action, kCopy);
}

ErrorCode PerformerImpl::setTargetDirPermissions(PerformContext& context, PerformerActionManager& manager,
                                                 PerformerAction& action)
{
    if (!fileStepEntry(*this, action, kPermissions.checkText) || !context.fileCopier)
        return InternalError;
    const ErrorCode finished = runFileStep(context, manager, action, kPermissions);
    if (finished != OK || !context.targetTree)
        return finished;
    // The last file step of an NTFS source: the label goes with the files, then both volumes
    // are let go, so that the later steps find the new one whole.
    const std::string label = context.sourceTree ? context.sourceTree->label() : std::string();
    i32 error = Platform::ERROR_SUCCESS;
    if (!label.empty() && !Platform::checked(error, context.targetTree->setLabel(label))) {
        LOG_ERROR << "Could not label " << context.targetTree->device() << " \"" << label
                  << "\": " << Utils::osErrorDescription(error);
        const Utils::ErrorInfo cause =
            Utils::ErrorInfo::fromOSError(error, "label of " + context.targetTree->device());
        closeNtfsVolumes(context);
        context.cause = cause;
        return CouldNotCopyFiles;
    }
    return closeNtfsVolumes(context);
}

}  // namespace Clone
