/*
 * Makes the next read of a drive come from the drive itself. It resolves the drive to a
 * block-device node, writes out what each partition device and the disk device hold, then drops
 * the disk device's cache. OpenNode closes each descriptor on every return path, and
 * partitionNodes finds a disk's partitions through sysfs by its device number. The flush comes
 * before the drop so that unwritten data reaches the drive before the cache is discarded.
 */
#include "platform/DriveCache.h"

#include "platform/Errors.h"
#include "platform/PlatformLog.h"
#include "platform/StorageBackend.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace Platform {

namespace {

// An open file descriptor, closed on leaving.
class OpenNode {
public:
    // Opened read-only and non-blocking. A failed open leaves m_fd at -1, which callers test
    // through fd().
    explicit OpenNode(const std::string& path) : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}
    ~OpenNode()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    OpenNode(const OpenNode&) = delete;
    OpenNode& operator=(const OpenNode&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// The device nodes of the partitions the kernel lists for the disk of that device number.
std::vector<std::string> partitionNodes(dev_t disk)
{
    std::vector<std::string> nodes;
    // Each subdirectory of /sys/dev/block/MAJOR:MINOR/ that holds a partition file is a partition,
    // and its name is mapped to /dev/name. An unreadable folder gives an empty list, so the flush
    // simply skips partitions.
    const std::string folder =
        "/sys/dev/block/" + std::to_string(major(disk)) + ":" + std::to_string(minor(disk)) + "/";
    DIR* listing = ::opendir(folder.c_str());
    if (!listing)
        return nodes;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        struct stat info {};
        // Skips dot entries and every entry without a partition file.
        if (name.empty() || name[0] == '.' || ::stat((folder + name + "/partition").c_str(), &info) != 0)
            continue;
        nodes.push_back("/dev/" + name);
    }
    ::closedir(listing);
    return nodes;
}

}  // namespace

bool dropDriveCache(const std::string& drivePath)
{
    // An empty node means the drive has no block device behind it.
    const std::string node = storageBackend()->driveBlockDevice(drivePath);
    if (node.empty()) {
        LOG_DEBUG << drivePath << " is a plain image: no device cache to drop";
        return true;
    }
    OpenNode disk(node);
    struct stat info {};
    if (disk.fd() < 0 || ::fstat(disk.fd(), &info) != 0) {
        const int err = errno;
        LOG_WARNING << "The cache of " << drivePath << " (" << node << ") is not dropped: it cannot be opened: "
                    << std::strerror(err) << "; what is read next may be old";
        setLastErrorFromErrno(err);
        return false;
    }
    // A node that opens but is not a block device has no separate device cache, so this counts as
    // success.
    if (!S_ISBLK(info.st_mode)) {
        LOG_DEBUG << node << " is no block device: its cache is the file's own";
        return true;
    }
    // What a partition's device holds unwritten reaches the drive first, or dropping the disk's
    // cache would leave it unseen all the same.
    for (const std::string& partition : partitionNodes(info.st_rdev)) {
        OpenNode part(partition);
        // A partition that cannot be opened or flushed is only logged; the disk's cache is still
        // dropped.
        if (part.fd() < 0 || ::fsync(part.fd()) != 0)
            LOG_WARNING << "What " << partition << " holds unwritten is not written out: " << std::strerror(errno);
    }
    if (::fsync(disk.fd()) != 0)
        LOG_WARNING << "What " << node << " holds unwritten is not written out: " << std::strerror(errno);
    if (::ioctl(disk.fd(), BLKFLSBUF, 0) == 0) {
        LOG_DEBUG << "The cache of " << node << " is dropped";
        return true;
    }
    const int refused = errno;
    // posix_fadvise returns its error number instead of setting errno, so advised, not errno, is
    // logged and set as the last error.
    const int advised = ::posix_fadvise(disk.fd(), 0, 0, POSIX_FADV_DONTNEED);
    if (advised == 0) {
        LOG_DEBUG << "The cache of " << node << " is dropped page by page (BLKFLSBUF: " << std::strerror(refused) << ")";
        return true;
    }
    LOG_WARNING << "The cache of " << drivePath << " (" << node << ") is not dropped (BLKFLSBUF: "
                << std::strerror(refused) << "; POSIX_FADV_DONTNEED: " << std::strerror(advised)
                << "); what is read next may be old";
    setLastErrorFromErrno(advised);
    return false;
}

}  // namespace Platform
