// The file steps of a clone run: scan, folders, files and folder security, each one step of the
// file copier polled until it ends.
#include "disk/PerformerImpl.h"

#include "disk/ClonePartitionImpl.h"
#include "disk/CloneSimpleVolumeImpl.h"
#include "disk/FileCopyManager.h"
#include "disk/PerformContext.h"
#include "disk/PerformerAction.h"
#include "disk/PerformerActionManager.h"
#include "disk/VSSManager.h"
#include "platform/Errors.h"
#include "platform/VolumeModel.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"
#include "runtime/ChildProcess.h"

namespace Clone {

namespace {

constexpr u32 kPollMilliseconds = 100;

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

// The Linux folder of a volume's root for its GUID path.
bool volumeRoot(const std::string& guidPath, bool writable, std::string& folder)
{
    const std::string root = guidPath + "\\";
    return writable ? Platform::resolveVolumePathForWriting(root, folder) : Platform::resolveVolumePath(root, folder);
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
    while (copier.isRunning()) {
        Utils::sleepMilliseconds(kPollMilliseconds);
        const FileCopyManager::Progress progress = copier.progress();
        manager.setCount(action, progress.total);
        manager.setProgress(action, progress.done);
        context.reportProgress(manager);
        if (context.cancel)
            copier.requestStop();
    }
    copier.join();
    const Result result = copier.result();
    if (result == resOK)
        return OK;
    LOG_ERROR << step.failure << static_cast<i32>(result);
    if (result == resCancelled)
        return Canceled;
    if (step.ioErrorOwnCode && result == resIOError)
        return CouldNotCopyFilesIOError;
    return CouldNotCopyFiles;
}

}  // namespace

ErrorCode PerformerImpl::scanSourceFiles(PerformContext& context, PerformerActionManager& manager,
                                         PerformerAction& action)
{
    SourceEntry* entry = fileStepEntry(*this, action, kScan.checkText);
    if (!entry || !context.fileCopier)
        return InternalError;
    const OSVolume& source = *action.source->simpleVolume->osVolume;
    // An NTFS source is copied from its snapshot, so that the files are those of one moment.
    std::string sourceRoot;
    if (source.fileSystemType == FileSystemType::NTFS) {
        sourceRoot = context.snapshotClient ? context.snapshotClient->snapshotPath(source.guidPath()) : std::string();
        if (sourceRoot.empty()) {
            LOG_ERROR << "No snapshot of " << source.guidPath();
            return CouldNotCopyFiles;
        }
    } else if (!volumeRoot(source.guidPath(), false, sourceRoot)) {
        LOG_ERROR << "Could not reach " << source.guidPath() << ": " << Utils::osErrorDescription(Platform::lastError());
        return CouldNotCopyFiles;
    }
    // The new volume by its GUID path: its letters were taken away.
    std::string targetRoot;
    if (!volumeRoot(entry->newVolume->guidPath(), true, targetRoot)) {
        LOG_ERROR << "Could not reach " << entry->newVolume->guidPath() << " for writing: "
                  << Utils::osErrorDescription(Platform::lastError());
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
    return runFileStep(context, manager, action, kPermissions);
}

}  // namespace Clone
