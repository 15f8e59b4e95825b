// One area of a disk that a Windows volume occupies, as the volume's extent request gives it.
#pragma once

#include "base/Types.h"
#include "platform/DeviceIo.h"

#include <vector>

namespace Clone {

struct DiskExtent {
    u32 diskNumber = 0;
    u64 startingOffset = 0;  // bytes
    u64 extentLength = 0;    // bytes
};

// The extents of an opened volume: IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS with room for 129
// extents (3,104 bytes). 0, or the Windows error the request failed with.
i32 queryVolumeExtents(Platform::DeviceHandle volume, std::vector<DiskExtent>& extents);

}  // namespace Clone
