/*
 * Maps the numeric result codes and file-system kinds to their names by indexing tables. Each
 * table's order must match the enum values in ErrorCode.h. A value past the end of a table gives a
 * fixed text instead of a read beyond it.
 */
#include "disk/model/ErrorCode.h"

namespace Clone {

const char* errorCodeName(u32 code)
{
    // Entry N names code N. A code added to the enum must be inserted here at the same position,
    // or every later name shifts.
    static const char* const kNames[] = {
        "OK",
        "Busy",
        "Canceled",
        "CannotChangeBootableForGPTPartition",
        "CannotChangePartitionScheme",
        "CannotCloneToSameDevice",
        "CannotCloneWindowsToDifferentPartitionScheme",
        "CannotCopyMSReservedToMBR",
        "CannotFormatFilesystem",
        "CouldNotAdjustMountedDevicesRegistry",
        "CouldNotCopyFiles",
        "CouldNotCopyFilesIOError",
        "CouldNotCreateVolumeSnapshot",
        "CouldNotEnableBackupPrivilege",
        "CouldNotFindBCDRegistry",
        "CouldNotFindNewVolumes",
        "CouldNotFindNewGlobalNames",
        "CouldNotFindSystemRegistry",
        "CouldNotInitializeVSS",
        "CouldNotLoadBCDRegistry",
        "CouldNotLoadSystemRegistry",
        "CouldNotModifyBCDRegistry",
        "CouldNotOpenSourceDevice",
        "CouldNotOpenTargetDevice",
        "CouldNotReadMountedDevicesRegistry",
        "CouldNotReadSource",
        "CouldNotReadTarget",
        "CouldNotReloadTargetLayout",
        "CouldNotWriteTarget",
        "InstanceNotFromSameManager",
        "InternalError",
        "InvalidParameter",
        "InvalidSourceIndex",
        "NoFreePrimarySlot",
        "NoSource",
        "NoTarget",
        "NoTargetPartitionScheme",
        "NotEnoughSpaceOnTarget",
        "NotResizable",
        "NotSupported",
        "SizeTooLow",
        "SourceIsNotWindowsBootVolume",
        "SourceIsNotWindowsSystemVolume",
        "TargetAlreadyHasBootablePartition",
        "TargetLayoutDamaged",
        "TargetNotEmpty",
        "TooManyBootablePartitions",
        "TooManyPartitions",
    };
    // The 48 names cover codes 0 to 47. Code 48 or above returns an empty text.
    return code < sizeof(kNames) / sizeof(kNames[0]) ? kNames[code] : "";
}

const char* fileSystemTypeName(u32 type)
{
    static const char* const kNames[] = {"FAT12", "FAT16", "FAT32", "exFAT", "NTFS", "UDF", "Unknown"};
    // Seven names cover 0 to 6. From 7 on, "Undefined" is returned, which differs from "Unknown",
    // a real kind.
    return type < sizeof(kNames) / sizeof(kNames[0]) ? kNames[type] : "Undefined";
}

}  // namespace Clone
