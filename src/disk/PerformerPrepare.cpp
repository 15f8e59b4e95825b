// The preparation actions of a clone run: backup privileges, the exclusively opened target, the
// snapshot program and one snapshot per NTFS source.
// Not written yet: every routine logs and answers InternalError.
#include "disk/PerformerImpl.h"

#include "disk/PerformContext.h"
#include "disk/PerformerAction.h"
#include "disk/PerformerActionManager.h"
#include "runtime/Log.h"

namespace Clone {

ErrorCode PerformerImpl::enableBackupPrivilege(PerformContext&)
{
    LOG_ERROR << "enableBackupPrivilege is not available";
    return InternalError;
}

ErrorCode PerformerImpl::createWriter(PerformContext&)
{
    LOG_ERROR << "createWriter is not available";
    return InternalError;
}

ErrorCode PerformerImpl::initializeVSS(PerformContext&)
{
    LOG_ERROR << "initializeVSS is not available";
    return InternalError;
}

ErrorCode PerformerImpl::createSnapshot(PerformContext&, PerformerAction& action)
{
    LOG_ERROR << "createSnapshot is not available (" << action.text() << ")";
    return InternalError;
}

}  // namespace Clone
