#include "platform/StickVolumes.h"

#include "platform/DeviceIo.h"
#include "platform/EmulatedMachine.h"
#include "platform/Errors.h"
#include "platform/MachineAttachment.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

StickVolumes::~StickVolumes() { release(); }

bool StickVolumes::hold(const std::string& deviceNode)
{
    // Read-only and without O_EXCL: the volume cannot be mounted exclusively meanwhile, and the
    // whole disk can still be opened exclusively by its writer.
    const int fd = ::open(deviceNode.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        setLastErrorFromErrno();
        return false;
    }
    m_handles.push_back(fd);
    return true;
}

bool StickVolumes::dismount(const std::string& mountPoint)
{
    std::string folder = mountPoint;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    if (::umount2(folder.c_str(), UMOUNT_NOFOLLOW) != 0) {
        setLastErrorFromErrno();
        return false;
    }
    return true;
}

void StickVolumes::release()
{
    for (int fd : m_handles)
        ::close(fd);
    m_handles.clear();
}

namespace {

// The block device behind a drive path: a drive of the machine file is its loop device (none
// when it is a plain image); any other path is itself.
std::string blockDeviceOf(const std::string& devicePath)
{
    const std::string machineFile = machineFilePath();
    if (machineFile.empty())
        return devicePath;
    const std::shared_ptr<EmulatedMachine> machine = EmulatedMachine::forFile(machineFile);
    for (const std::string& path : machine->drivePaths())
        if (path == devicePath)
            return machine->attachment().loopPath(path);
    return devicePath;
}

}  // namespace

bool StickVolumes::rereadLayout(const std::string& devicePath)
{
    const std::string blockDevice = blockDeviceOf(devicePath);
    if (blockDevice.empty()) {
        setLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    const int fd = ::open(blockDevice.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        setLastErrorFromErrno();
        return false;
    }
    struct stat info {};
    bool ok = false;
    if (::fstat(fd, &info) != 0) {
        setLastErrorFromErrno();
    } else if (!S_ISBLK(info.st_mode)) {
        setLastError(ERROR_NOT_SUPPORTED);
    } else if (::ioctl(fd, BLKRRPART) != 0) {
        setLastErrorFromErrno();
    } else {
        ok = true;
    }
    ::close(fd);
    return ok;
}

}  // namespace Platform
