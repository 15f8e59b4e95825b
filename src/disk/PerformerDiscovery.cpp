// The new volumes of a clone run: waiting for them, removing their mount points, and finding
// their device names.
// Not written yet: every routine logs and answers InternalError.
#include "disk/PerformerImpl.h"

#include "disk/PerformContext.h"
#include "disk/PerformerAction.h"
#include "disk/PerformerActionManager.h"
#include "runtime/Log.h"

namespace Clone {

ErrorCode PerformerImpl::findNewVolume(PerformContext&, PerformerActionManager&, PerformerAction& action)
{
    LOG_ERROR << "findNewVolume is not available (" << action.text() << ")";
    return InternalError;
}

ErrorCode PerformerImpl::unmountNewVolume(PerformContext&, PerformerAction& action)
{
    LOG_ERROR << "unmountNewVolume is not available (" << action.text() << ")";
    return InternalError;
}

ErrorCode PerformerImpl::findNewGlobalName(PerformContext&, PerformerActionManager&, PerformerAction& action)
{
    LOG_ERROR << "findNewGlobalName is not available (" << action.text() << ")";
    return InternalError;
}

}  // namespace Clone
