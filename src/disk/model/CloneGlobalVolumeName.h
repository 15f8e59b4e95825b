// One "\\?\GLOBALROOT\Device\HarddiskVolume" + number device name with the single disk extent
// its volume occupies: it names a partition's volume even when the volume has no GUID path or
// mount point.
#pragma once

#include "base/Types.h"

#include <string>
#include <vector>

namespace Clone {

struct GlobalVolumeName {
    std::u16string name;
    u32 volumeNumber = 0;
    u32 diskNumber = 0;
    u64 offset = 0;
    u64 length = 0;

    // Refills the list: tries the numbers from 0 on and stops after kMaximumMisses numbers in
    // a row that cannot be opened. Volumes with other than one extent are logged and left out.
    static void enumerate(std::vector<GlobalVolumeName>& list);

    static constexpr u32 kMaximumMisses = 1024;
};

// "\\?\GLOBALROOT\Device\HarddiskVolume" + number.
std::string globalVolumePath(u32 number);

}  // namespace Clone
