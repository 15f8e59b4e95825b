// One volume of the volume model as plain data: what the Windows volume queries answer about
// it (its GUID, its \Device\HarddiskVolumeN number, its extents, letter and mount folders, its
// entry in the MountedDevices key), and the Linux device node its blocks are read through.
#pragma once

#include "base/Types.h"
#include "platform/StorageRecords.h"

#include <string>
#include <vector>

namespace Platform {

struct VolumeRecord {
    std::string guid;                      // 36 characters, lower case, without braces
    u32 number = 0;                        // N of \Device\HarddiskVolumeN, from 1
    std::string deviceNode;                // "/dev/loop3p1"
    std::string drivePath;                 // the drive it lies on, as the machine names it
    u32 partitionNumber = 0;               // its entry's number in the drive's table
    std::vector<StorageExtent> extents;    // disk number, offset and length on that disk
    std::string letter;                    // "C" where the running Windows gives it one
    std::vector<std::string> mountFolders; // Linux folders, each ending with '/'
    std::vector<u8> mountedDevicesData;    // 12 bytes (MBR) or "DMIO:ID:" + GUID (GPT)
};

}  // namespace Platform
