/*
 * Maps an action type number to its display name through a table indexed by the enum's values.
 */
#include "disk/engine/ActionType.h"

namespace Clone {

const char* actionTypeName(u32 type)
{
    // The entries must stay in ActionType's order, one per value, since the value is the index;
    // any value of 19 or more gives "<Unknown>".
    static const char* const kNames[kActionTypeCount] = {
        "Idle",
        "ValidateSetup",
        "EnableBackupPrivilege",
        "CreateWriter",
        "InitializeVSS",
        "CreateSnapshot",
        "CreateFilesystem",
        "RawCopyPartition",
        "UpdatePartitionTable",
        "FindNewVolume",
        "UnmountNewVolume",
        "FindNewGlobalName",
        "ScanSourceFiles",
        "CreateTargetDirectories",
        "CopyFiles",
        "SetTargetDirPermissions",
        "AdjustMountRegistry",
        "AdjustBCD",
        "AdjustBootINI",
    };
    return type < kActionTypeCount ? kNames[type] : "<Unknown>";
}

}  // namespace Clone
