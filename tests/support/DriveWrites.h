// What TRIM's tests and benchmarks measure on an emulated drive: the bytes written to its loop
// device, and free space that holds data (a file written and deleted); and where its first
// volume is mounted.
#pragma once

#include "base/Types.h"
#include "devices/DeviceModel.h"
#include "platform/StorageBackend.h"

#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace TestSupport {

// The bytes written to the loop device an emulated drive is attached as, its partitions
// included (field 7 of its stat: sectors written); 0 when it is not attached.
inline u64 loopBytesWritten(const std::string& drivePath)
{
    std::string loop;
    i32 error = 0;
    if (!Platform::storageBackend()->driveLoopDevice(drivePath, loop, error))
        return 0;
    std::ifstream in("/sys/block/" + loop.substr(loop.rfind('/') + 1) + "/stat");
    u64 field[7] = {};
    for (u64& f : field)
        in >> f;
    return field[6] * 512;
}

// The folder the drive's first volume is mounted at, as the manager lists it; empty when the
// drive, its volume or a mount of it is missing.
inline std::string firstVolumeMount(Devices::DeviceManager& manager, const char* driveId)
{
    Devices::PhysicalDevice* drive = manager.findPhysicalDevice(driveId);
    if (!drive || drive->getLogicalDeviceCount() == 0)
        return {};
    Devices::LogicalDevice* volume = manager.findLogicalDevice(drive->getLogicalDeviceIdentifier(0));
    if (!volume || volume->getMountPointCount() == 0)
        return {};
    return volume->getMountPoint(0);
}

// Writes a file of mebibytes MiB to the volume mounted at mount and deletes it, so that its free
// space holds blocks the drive stores.
inline void dirtyFreeSpace(const std::string& mount, int mebibytes = 256)
{
    const std::string path = mount + "dirt.bin";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> chunk(1 << 20, 'x');
    for (int i = 0; i < mebibytes; ++i)
        if (::write(fd, chunk.data(), chunk.size()) < 0)
            break;
    ::fsync(fd);
    ::close(fd);
    ::unlink(path.c_str());
    ::sync();
}

}  // namespace TestSupport
