/*
 * Probes the HarddiskVolume device names by number. It keeps each volume that opens and reports
 * exactly one disk extent, with that extent's disk number, offset and length.
 */
#include "disk/model/CloneGlobalVolumeName.h"

#include "disk/model/CloneDiskExtent.h"
#include "platform/DeviceIo.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"
#include "runtime/UTF.h"

namespace Clone {

std::string globalVolumePath(u32 number)
{
    return "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume" + std::to_string(number);
}

void GlobalVolumeName::enumerate(std::vector<GlobalVolumeName>& list)
{
    list.clear();
    const u32 share = Platform::FILE_SHARE_READ | Platform::FILE_SHARE_WRITE | Platform::FILE_SHARE_DELETE;
    u32 misses = 0;
    // Only misses end the loop. A successful open sets the counter back to zero, so a volume
    // numbered up to 1024 past the last one opened is still reached.
    for (u32 n = 0; misses < kMaximumMisses; ++n) {
        const std::string name = globalVolumePath(n);
        std::unique_ptr<Platform::Device> volume = Platform::openDevice(name, Platform::GENERIC_READ_ACCESS, share);
        if (!volume) {
            ++misses;
            continue;
        }
        misses = 0;
        std::vector<DiskExtent> extents;
        // A failed extent query and a volume with other than one extent are only logged. The
        // volume is left out and the scan goes on.
        if (i32 error = queryVolumeExtents(volume.get(), extents)) {
            LOG_ERROR << "IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS " << name << ": " << Utils::osErrorDescription(error);
        } else if (extents.size() == 1) {
            GlobalVolumeName entry;
            entry.name = Utils::fromUTF8(name);
            entry.volumeNumber = n;
            entry.diskNumber = extents.front().diskNumber;
            entry.offset = extents.front().startingOffset;
            entry.length = extents.front().extentLength;
            list.push_back(entry);
        } else {
            LOG_ERROR << "Volume " << n << " has " << extents.size() << " extents";
        }
    }
}

}  // namespace Clone
