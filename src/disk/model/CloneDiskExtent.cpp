/*
 * Asks an opened volume for the disk areas it occupies with one fixed-size request, then copies
 * the returned records into DiskExtent values. The caller gets 0 and the list, or the request's
 * error with an empty list.
 */
#include "disk/model/CloneDiskExtent.h"

#include "platform/Errors.h"

#include <cstring>

namespace Clone {

i32 queryVolumeExtents(Platform::DeviceHandle volume, std::vector<DiskExtent>& extents)
{
    extents.clear();
    constexpr u32 kRoom = 129;
    std::vector<u8> buffer(sizeof(Platform::VolumeDiskExtentsHeader) + kRoom * sizeof(Platform::DiskExtentRecord));
    u32 returned = 0;
    if (const i32 error = Platform::deviceRequest(volume, Platform::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0,
                                                  buffer.data(), static_cast<u32>(buffer.size()), &returned))
        return error;
    Platform::VolumeDiskExtentsHeader header;
    std::memcpy(&header, buffer.data(), sizeof(header));
    u32 count = header.numberOfDiskExtents;
    // The count must fit the buffer, and the returned bytes must cover every record it claims. For
    // example, a count of 2 needs the header plus two records' bytes. Testing the count first
    // keeps the product small.
    if (count > kRoom || returned < sizeof(header) + count * sizeof(Platform::DiskExtentRecord))
        return Platform::ERROR_INVALID_DATA;
    for (u32 i = 0; i < count; ++i) {
        Platform::DiskExtentRecord r;
        std::memcpy(&r, buffer.data() + sizeof(header) + i * sizeof(r), sizeof(r));
        extents.push_back({r.diskNumber, r.startingOffset, r.extentLength});
    }
    return 0;
}

}  // namespace Clone
