// The over-provisioning analysis: whether the over-provisioning of a drive can be changed by
// moving the end of one of its NTFS volumes, and by how much. It answers the smallest, largest,
// current and recommended amounts, each with the volume size and free space that would result.
// It only reads: the volume's partition comes from the clone model (the manager's, as of its
// last drive refresh), its file system from the same model (an ntfs-3g mount is NTFS there), its
// free space from the file system as the model's read measured it. It looks at no mounted file
// system itself. GUI thread only.
#pragma once

#include "disk/model/ErrorCode.h"
#include "runtime/Types.h"

#include <string>
#include <vector>

namespace Clone {
class Manager;
}
namespace Devices {
class LogicalDevice;
}

// The names are also the suffixes of the page's description texts.
enum OverprovisionStatus : i32 {
    CanOverprovision = 0,
    DeviceNotFound = 2,
    NotSimpleLayout = 4,
    NotMounted = 5,
    UnsupportedFilesystem = 6,
    CannotBeChanged = 7,
    // The sizes allow a change, but the platform cannot resize the volume while it is mounted.
    NoLiveResize = 8,
    // The volume's file system did not answer the look at its free space (a FUSE daemon
    // stopped): nothing is measured.
    NotAnswering = 9,
};

// "CanOverprovision" ... "NotAnswering"; other values give the empty text.
const char* overprovisionStatusName(OverprovisionStatus status);

// Byte counts; one GB is 1,000,000,000 bytes. Each group gives the volume's size, its free
// bytes and the unallocated bytes behind its partition up to the limit.
struct OverprovisionInfo {
    OverprovisionStatus status = CannotBeChanged;
    u64 BaselineSize = 0;  // the largest size the partition could have
    u64 MinOP_VolumeSize = 0;
    u64 MinOP_VolumeFree = 0;
    u64 MinOP_OPSize = 0;
    u64 MaxOP_VolumeSize = 0;
    u64 MaxOP_VolumeFree = 0;
    u64 MaxOP_OPSize = 0;
    u64 CurOP_VolumeSize = 0;
    u64 CurOP_VolumeFree = 0;
    u64 CurOP_OPSize = 0;
    u64 RecOP_VolumeSize = 0;
    u64 RecOP_VolumeFree = 0;
    u64 RecOP_OPSize = 0;
};

// What the arithmetic needs of one partition of the drive.
struct OverprovisionPartition {
    u64 offset = 0;
    u64 size = 0;
};

// The sizes of a volume whose partition is partitions[index], from the drive's size in bytes,
// its partitions (any order), the file system's total and free bytes, the volume's size and the
// drive's factory over-provisioning. Fills every size and the status (CanOverprovision or
// CannotBeChanged); pure arithmetic.
OverprovisionInfo computeOverprovision(u64 driveBytes, const std::vector<OverprovisionPartition>& partitions,
                                       size_t index, u64 totalBytes, u64 freeBytes, u64 volumeSize,
                                       u64 factoryOverprovision);

namespace TrovikApp {

// The analysis of a volume (null allowed) on a clone model (the page passes the manager's).
OverprovisionInfo analyzeOverprovision(Devices::LogicalDevice* volume, u64 factoryOverprovision,
                                       const Clone::Manager& model);

}  // namespace TrovikApp
