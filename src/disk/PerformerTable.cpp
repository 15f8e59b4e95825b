// The partition-table update of a clone run, with the target areas it overwrites saved first and
// written back when a write fails.
// Not written yet: every routine logs and answers InternalError.
#include "disk/PerformerImpl.h"

#include "disk/PerformContext.h"
#include "disk/PerformerAction.h"
#include "disk/PerformerActionManager.h"
#include "runtime/Log.h"

namespace Clone {

ErrorCode PerformerImpl::updatePartitionTable(PerformContext&)
{
    LOG_ERROR << "updatePartitionTable is not available";
    return InternalError;
}

ErrorCode PerformerImpl::writeMBRLayout(PerformContext&)
{
    LOG_ERROR << "writeMBRLayout is not available";
    return InternalError;
}

ErrorCode PerformerImpl::writeGPTLayout(PerformContext&)
{
    LOG_ERROR << "writeGPTLayout is not available";
    return InternalError;
}

ErrorCode PerformerImpl::reloadTargetLayout(PerformContext&)
{
    LOG_ERROR << "reloadTargetLayout is not available";
    return InternalError;
}

ErrorCode PerformerImpl::saveArea(PerformContext&, u64, u32)
{
    LOG_ERROR << "saveArea is not available";
    return InternalError;
}

ErrorCode PerformerImpl::restoreArea(PerformContext&)
{
    LOG_ERROR << "restoreArea is not available";
    return InternalError;
}

}  // namespace Clone
