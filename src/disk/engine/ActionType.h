// The steps of a clone run, in the order a run can take them. Each step but Idle has one
// routine of the performer; Idle is reported once when a run has ended well.
#pragma once

#include "base/Types.h"

namespace Clone {

enum class ActionType : u32 {
    Idle = 0,
    ValidateSetup = 1,
    EnableBackupPrivilege = 2,
    CreateWriter = 3,
    InitializeVSS = 4,
    CreateSnapshot = 5,
    CreateFilesystem = 6,
    RawCopyPartition = 7,
    UpdatePartitionTable = 8,
    FindNewVolume = 9,
    UnmountNewVolume = 10,
    FindNewGlobalName = 11,
    ScanSourceFiles = 12,
    CreateTargetDirectories = 13,
    CopyFiles = 14,
    SetTargetDirPermissions = 15,
    AdjustMountRegistry = 16,
    AdjustBCD = 17,
    AdjustBootINI = 18,
};

// The number of action types (Idle included): the size of a routine table.
inline constexpr u32 kActionTypeCount = 19;

// "Idle" ... "AdjustBootINI"; "<Unknown>" for any other value.
const char* actionTypeName(u32 type);
inline const char* actionTypeName(ActionType type)
{
    return actionTypeName(static_cast<u32>(type));
}

}  // namespace Clone
