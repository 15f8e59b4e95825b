// The new volumes of a clone run: waiting for them, removing their mount points, and finding
// their device names.
#include "disk/engine/PerformerImpl.h"

#include "disk/model/CloneDeviceImpl.h"
#include "disk/model/CloneGlobalVolumeName.h"
#include "disk/model/ClonePartitionImpl.h"
#include "disk/engine/PerformContext.h"
#include "disk/engine/PerformerAction.h"
#include "disk/engine/PerformerActionManager.h"
#include "platform/ErrorReturning.h"
#include "platform/Errors.h"
#include "platform/VolumeModel.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"
#include "runtime/UTF.h"

#include <functional>

namespace Clone {

namespace {

// The time between two looks at the system's volumes.
constexpr u32 kPollMilliseconds = 500;

// One attempt per unit of the action's count: a report (where a cancel request is honoured)
// and a look, then, where the look found nothing and attempts remain, a wait through the
// performer's sleeper; OK once a look found what it looks for or the attempts are used up. The
// first look comes at once: the table update has the system read the new layout before it
// ends, so the volume is usually there already, and a wait before it would only add time.
ErrorCode pollAttempts(const PerformerImpl& performer, PerformContext& context, PerformerActionManager& manager,
                       PerformerAction& action, const std::function<bool()>& look)
{
    for (u64 attempt = 0; attempt < action.count; ++attempt) {
        manager.setProgress(action, attempt);
        context.reportProgress(manager);
        if (context.cancel)
            return Canceled;
        if (look())
            break;
        if (attempt + 1 < action.count)
            performer.sleep(kPollMilliseconds);
    }
    return OK;
}

}  // namespace

ErrorCode PerformerImpl::findNewVolume(PerformContext& context, PerformerActionManager& manager,
                                       PerformerAction& action)
{
    if (!action.source || !target)
        return InternalError;
    SourceEntry* entry = sourceEntryOf(*action.source);
    if (!entry)
        return InternalError;
    // The volume listing's failure at the last look, if it failed: a search that ends without
    // the volume gives it as the cause (a volume that did not come has none).
    Utils::ErrorInfo listing;
    const ErrorCode code = pollAttempts(*this, context, manager, action, [&] {
        std::vector<std::unique_ptr<OSVolume>> volumes;
        listing = {};
        if (OSVolume::enumerate(volumes, &listing) != resOK)
            return false;
        // The new partition is known by its disk and where it starts.
        for (std::unique_ptr<OSVolume>& v : volumes)
            if (v->firstExtentDiskNumber() == static_cast<i32>(target->deviceNumber) &&
                v->firstExtentOffset() == entry->targetOffset) {
                entry->newVolume = std::move(v);
                return true;
            }
        return false;
    });
    if (code != OK)
        return code;
    if (entry->newVolume)
        return OK;
    context.keepCause(listing);
    return CouldNotFindNewVolumes;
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
        if (i32 error = Platform::ERROR_SUCCESS; !Platform::checked(error, Platform::deleteVolumeMountPoint(mountPoint)))
            LOG_WARNING << "DeleteVolumeMountPoint " << mountPoint << ": " << Utils::osErrorDescription(error);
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
    const ErrorCode code = pollAttempts(*this, context, manager, action, [&] {
        std::vector<GlobalVolumeName> names;
        GlobalVolumeName::enumerate(names);
        for (const GlobalVolumeName& name : names)
            if (name.diskNumber == target->deviceNumber && name.offset == entry->targetOffset)
                entry->newGlobalName = Utils::toUTF8(name.name);
        return !entry->newGlobalName.empty();
    });
    if (code != OK)
        return code;
    return entry->newGlobalName.empty() ? CouldNotFindNewGlobalNames : OK;
}

}  // namespace Clone
