/*
 * Keeps a removable drive's volumes out of use while the whole drive is written. hold opens each
 * volume's device node and records its device number, and waitUntilUnused looks only at those
 * numbers, scanning every process's open handles under /proc until no other process has one open.
 * dismount unmounts a folder, and release closes what hold opened. rereadLayout asks the kernel to
 * read the partition table of the block device the backend maps the drive to.
 */
#include "platform/StickVolumes.h"

#include "platform/Errors.h"
#include "platform/PlatformLog.h"
#include "platform/Process.h"
#include "platform/StorageBackend.h"

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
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
    // The handle is kept even when fstat fails or the node is no block device; such a volume is
    // held but never waited for.
    m_handles.push_back(fd);
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISBLK(info.st_mode))
        m_devices.push_back(info.st_rdev);
    return true;
}

namespace {

// Whether a process other than this one has one of the block devices open.
bool openElsewhere(const std::vector<dev_t>& devices)
{
    // Compared as a decimal string, the form the entries under /proc take.
    const std::string self = std::to_string(::getpid());
    bool found = false;
    for (const std::string& pid : processIds()) {
        if (found)
            break;
        if (pid == self)
            continue;
        const std::string fdFolder = "/proc/" + pid + "/fd";
        DIR* handles = ::opendir(fdFolder.c_str());
        if (!handles)
            continue;  // gone meanwhile, or not ours to look at
        while (!found) {
            const dirent* handle = ::readdir(handles);
            if (!handle)
                break;
            struct stat info {};
            // stat follows each fd link to what it opens, so a device opened by any path (a
            // /dev/disk link, say) still matches by st_rdev.
            if (handle->d_name[0] == '.' || ::stat((fdFolder + "/" + handle->d_name).c_str(), &info) != 0 ||
                !S_ISBLK(info.st_mode))
                continue;
            found = std::find(devices.begin(), devices.end(), info.st_rdev) != devices.end();
            if (found)
                LOG_DEBUG << "Process " << pid << " still has the volume " << major(info.st_rdev) << ":"
                          << minor(info.st_rdev) << " open";
        }
        ::closedir(handles);
    }
    return found;
}

}  // namespace

bool StickVolumes::waitUntilUnused(int milliseconds)
{
    // With no block device recorded there is nothing to wait for.
    if (m_devices.empty())
        return true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // The deadline is checked only after a scan finds a device still open, so a limit of 0 still
    // scans once. With 20 ms pauses, 1000 ms allows about 50 rounds, fewer when scans are slow.
    while (openElsewhere(m_devices)) {
        if (std::chrono::steady_clock::now() >= end) {
            setLastError(ERROR_SHARING_VIOLATION);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool StickVolumes::dismount(const std::string& mountPoint)
{
    std::string folder = mountPoint;
    // "/media/stick/" becomes "/media/stick", while "/" stays as it is.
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
    m_devices.clear();
}

bool StickVolumes::rereadLayout(const std::string& devicePath)
{
    // A drive of the machine file is its loop device (none while it is a plain image); any other
    // path is itself.
    const std::string blockDevice = storageBackend()->driveBlockDevice(devicePath);
    // Empty for an emulated drive that has no loop device while it is a plain image.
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
