// The contents of the new partitions: a new NTFS file system, or a sector copy of the source.
// Not written yet: every routine logs and answers InternalError.
#include "disk/PerformerImpl.h"

#include "disk/PerformContext.h"
#include "disk/PerformerAction.h"
#include "disk/PerformerActionManager.h"
#include "runtime/Log.h"

namespace Clone {

ErrorCode PerformerImpl::createFilesystem(PerformContext&, PerformerAction& action)
{
    LOG_ERROR << "createFilesystem is not available (" << action.text() << ")";
    return InternalError;
}

ErrorCode PerformerImpl::rawCopyPartition(PerformContext&, PerformerActionManager&, PerformerAction& action)
{
    LOG_ERROR << "rawCopyPartition is not available (" << action.text() << ")";
    return InternalError;
}

}  // namespace Clone
