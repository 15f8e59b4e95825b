// The boot fixes of a clone run: the cloned system's MountedDevices key, its boot configuration
// store, and the boot.ini check of the oldest systems.
// Not written yet: every routine logs and answers InternalError.
#include "disk/PerformerImpl.h"

#include "disk/PerformContext.h"
#include "disk/PerformerAction.h"
#include "disk/PerformerActionManager.h"
#include "runtime/Log.h"

namespace Clone {

ErrorCode PerformerImpl::adjustMountRegistry(PerformContext&, PerformerAction& action)
{
    LOG_ERROR << "adjustMountRegistry is not available (" << action.text() << ")";
    return InternalError;
}

ErrorCode PerformerImpl::adjustBCD(PerformContext&, PerformerAction& action)
{
    LOG_ERROR << "adjustBCD is not available (" << action.text() << ")";
    return InternalError;
}

ErrorCode PerformerImpl::adjustBootINI(PerformContext&, PerformerAction& action)
{
    LOG_ERROR << "adjustBootINI is not available (" << action.text() << ")";
    return InternalError;
}

}  // namespace Clone
