// The clone engine's result codes and file-system kinds, shared by the clone model, the layout
// planners, the performer and the clone page, which shows their names.
#pragma once

#include "base/Types.h"

namespace Clone {

// Every set-up call, validation, action and run of the clone engine answers one of these.
enum ErrorCode : u32 {
    OK = 0,
    Busy = 1,
    Canceled = 2,
    CannotChangeBootableForGPTPartition = 3,
    CannotChangePartitionScheme = 4,
    CannotCloneToSameDevice = 5,
    CannotCloneWindowsToDifferentPartitionScheme = 6,
    CannotCopyMSReservedToMBR = 7,
    CannotFormatFilesystem = 8,
    CouldNotAdjustMountedDevicesRegistry = 9,
    CouldNotCopyFiles = 10,
    CouldNotCopyFilesIOError = 11,
    CouldNotCreateVolumeSnapshot = 12,
    CouldNotEnableBackupPrivilege = 13,
    CouldNotFindBCDRegistry = 14,
    CouldNotFindNewVolumes = 15,
    CouldNotFindNewGlobalNames = 16,
    CouldNotFindSystemRegistry = 17,
    CouldNotInitializeVSS = 18,
    CouldNotLoadBCDRegistry = 19,
    CouldNotLoadSystemRegistry = 20,
    CouldNotModifyBCDRegistry = 21,
    CouldNotOpenSourceDevice = 22,
    CouldNotOpenTargetDevice = 23,
    CouldNotReadMountedDevicesRegistry = 24,
    CouldNotReadSource = 25,
    CouldNotReadTarget = 26,
    CouldNotReloadTargetLayout = 27,
    CouldNotWriteTarget = 28,
    InstanceNotFromSameManager = 29,
    InternalError = 30,
    InvalidParameter = 31,
    InvalidSourceIndex = 32,
    NoFreePrimarySlot = 33,
    NoSource = 34,
    NoTarget = 35,
    NoTargetPartitionScheme = 36,
    NotEnoughSpaceOnTarget = 37,
    NotResizable = 38,
    NotSupported = 39,
    SizeTooLow = 40,
    SourceIsNotWindowsBootVolume = 41,
    SourceIsNotWindowsSystemVolume = 42,
    TargetAlreadyHasBootablePartition = 43,
    TargetLayoutDamaged = 44,
    TargetNotEmpty = 45,
    TooManyBootablePartitions = 46,
    TooManyPartitions = 47,
};

// The code's name ("NotEnoughSpaceOnTarget"); empty for a value outside the table.
const char* errorCodeName(u32 code);

enum class FileSystemType : u32 {
    FAT12 = 0,
    FAT16 = 1,
    FAT32 = 2,
    exFAT = 3,
    NTFS = 4,
    UDF = 5,
    Unknown = 6,
};

// "FAT12" ... "Unknown"; "Undefined" for any other value.
const char* fileSystemTypeName(u32 type);

}  // namespace Clone
