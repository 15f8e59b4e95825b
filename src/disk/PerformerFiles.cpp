// The file steps of a clone run: scan, folders, files and folder security, each one step of the
// file copier polled until it ends.
// Not written yet: every routine logs and answers InternalError.
#include "disk/PerformerImpl.h"

#include "disk/PerformContext.h"
#include "disk/PerformerAction.h"
#include "disk/PerformerActionManager.h"
#include "runtime/Log.h"

namespace Clone {

ErrorCode PerformerImpl::scanSourceFiles(PerformContext&, PerformerActionManager&, PerformerAction& action)
{
    LOG_ERROR << "scanSourceFiles is not available (" << action.text() << ")";
    return InternalError;
}

ErrorCode PerformerImpl::createTargetDirectories(PerformContext&, PerformerActionManager&, PerformerAction& action)
{
    LOG_ERROR << "createTargetDirectories is not available (" << action.text() << ")";
    return InternalError;
}

ErrorCode PerformerImpl::copyFiles(PerformContext&, PerformerActionManager&, PerformerAction& action)
{
    LOG_ERROR << "copyFiles is not available (" << action.text() << ")";
    return InternalError;
}

ErrorCode PerformerImpl::setTargetDirPermissions(PerformContext&, PerformerActionManager&, PerformerAction& action)
{
    LOG_ERROR << "setTargetDirPermissions is not available (" << action.text() << ")";
    return InternalError;
}

}  // namespace Clone
