// The new volumes of a clone run: waiting for them, removing their mount points, and finding
// their device names.
#include "disk/PerformerImpl.h"

#include "disk/CloneDeviceImpl.h"
#include "disk/CloneGlobalVolumeName.h"
#include "disk/ClonePartitionImpl.h"
#include "disk/PerformContext.h"
#include "disk/PerformerAction.h"
#include "disk/PerformerActionManager.h"
#include "platform/Errors.h"
#include "platform/VolumeModel.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"
#include "runtime/UTF.h"

#include <algorithm>

namespace Clone {

namespace {

// The time between two looks at the system's volumes.
constexpr u32 kPollMilliseconds = 500;

}  // namespace

ErrorCode PerformerImpl::findNewVolume(PerformContext& context, PerformerActionManager& manager,
                                       PerformerAction& action)
{
    if (!action.source || !target)
        return InternalError;
    SourceEntry* entry = sourceEntryOf(*action.source);
    if (!entry)
        return InternalError;
    std::vector<std::unique_ptr<OSVolume>> volumes;
    for (u64 attempt = 0; attempt < action.count; ++attempt) {
        manager.setProgress(action, attempt);
        context.reportProgress(manager);
        if (context.cancel)
            return Canceled;
        sleep(kPollMilliseconds);
        if (OSVolume::enumerate(volumes) == resOK) {
            // The new partition is known by its disk and where it starts.
            auto found = std::find_if(volumes.begin(), volumes.end(), [&](const std::unique_ptr<OSVolume>& v) {
                return v->firstExtentDiskNumber() == static_cast<i32>(target->deviceNumber) &&
                       v->firstExtentOffset() == entry->targetOffset;
            });
            if (found != volumes.end()) {
                entry->newVolume = std::move(*found);
                volumes.erase(found);
            }
        }
        if (entry->newVolume)
            break;
    }
    return entry->newVolume ? OK : CouldNotFindNewVolumes;
}

ErrorCode PerformerImpl::unmountNewVolume(PerformContext&, PerformerAction& action)
{
    if (!action.source)
        return InternalError;
    SourceEntry* entry = sourceEntryOf(*action.source);
    if (!entry)
        return InternalError;
    if (!entry->newVolume) {
        LOG_WARNING << "No new OS volume for partition " << action.source->identifier;
        return InternalError;
    }
    // The clone's volumes are reached by their GUID paths; letters and folders the system gave
    // them would show a second copy of the source's volumes.
    for (const std::string& mountPoint : entry->newVolume->mountPoints)
        if (!Platform::deleteVolumeMountPoint(mountPoint))
            LOG_WARNING << "DeleteVolumeMountPoint " << mountPoint << ": "
                        << Utils::osErrorDescription(Platform::lastError());
    return OK;
}

ErrorCode PerformerImpl::findNewGlobalName(PerformContext& context, PerformerActionManager& manager,
                                           PerformerAction& action)
{
    if (!action.source || !target)
        return InternalError;
    SourceEntry* entry = sourceEntryOf(*action.source);
    if (!entry)
        return InternalError;
    for (u64 attempt = 0; attempt < action.count; ++attempt) {
        manager.setProgress(action, attempt);
        context.reportProgress(manager);
        if (context.cancel)
            return Canceled;
        sleep(kPollMilliseconds);
        std::vector<GlobalVolumeName> names;
        GlobalVolumeName::enumerate(names);
        for (const GlobalVolumeName& name : names)
            if (name.diskNumber == target->deviceNumber && name.offset == entry->targetOffset)
                entry->newGlobalName = Utils::toUTF8(name.name);
        if (!entry->newGlobalName.empty())
            return OK;
    }
    return entry->newGlobalName.empty() ? CouldNotFindNewGlobalNames : OK;
}

}  // namespace Clone
