#include "platform/VolumeAccess.h"

#include "platform/BootRecord.h"
#include "platform/Errors.h"
#include "platform/MountInfo.h"
#include "platform/PlatformLog.h"
#include "platform/StorageBackend.h"
#include "platform/StorageRecords.h"
#include "platform/Paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <sstream>
#include <sys/ioctl.h>
#include <unistd.h>

namespace Platform {

namespace {

std::string resolved(const std::string& path)
{
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer))
        return buffer;
    return path;
}

bool readSysNumber(const std::string& file, u64& value)
{
    std::ifstream in(file);
    unsigned long long v = 0;
    if (!(in >> v))
        return false;
    value = v;
    return true;
}

// The source device of the mount at exactly that folder; empty when none.
std::string mountSource(const std::string& folder)
{
    std::string want = folder;
    while (want.size() > 1 && want.back() == '/')
        want.pop_back();
    want = resolved(want);
    std::string source;
    for (const MountEntry& m : readMountInfo())
        if (m.folder == want)
            source = m.source;  // the last mount at a folder is the one that is seen
    return source;
}

}  // namespace

std::unique_ptr<VolumeHandle> VolumeHandle::open(const std::string& path)
{
    // Only the backend's own volumes: never a host disk.
    std::string disk;
    i32 error = 0;
    if (!storageBackend()->ownVolumeDisk(path, disk, error)) {
        setLastError(error ? error : ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        setLastErrorFromErrno();
        return nullptr;
    }
    return std::unique_ptr<VolumeHandle>(new VolumeHandle(fd, path, disk));
}

VolumeHandle::VolumeHandle(int fd, std::string path, std::string disk)
    : m_fd(fd), m_path(std::move(path)), m_disk(std::move(disk))
{
}

VolumeHandle::~VolumeHandle()
{
    ::close(m_fd);
}

bool VolumeHandle::read(u64 offset, void* data, u32 size, u32& got)
{
    got = 0;
    while (got < size) {
        ssize_t n = ::pread(m_fd, static_cast<u8*>(data) + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            setLastErrorFromErrno();
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<u32>(n);
    }
    return true;
}

bool VolumeHandle::flush()
{
    if (::fsync(m_fd) != 0) {
        setLastErrorFromErrno();
        return false;
    }
    return true;
}

bool VolumeHandle::discard(u64 offset, u64 length)
{
    if (offset % 512 != 0 || length % 512 != 0) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (length == 0)
        return true;
    // Discarding needs the device open for writing; the handle itself stays read-only.
    int fd = ::open(m_path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        setLastErrorFromErrno();
        return false;
    }
    u64 range[2] = {offset, length};
    const bool ok = ::ioctl(fd, BLKDISCARD, range) == 0;
    const int err = errno;
    ::close(fd);
    if (!ok) {
        LOG_ERROR << "Could not discard " << length << " bytes at " << offset << " of " << m_path << ": errno " << err;
        if (err == EOPNOTSUPP || err == ENOTTY)
            setLastError(ERROR_FILE_LEVEL_TRIM_NOT_SUPPORTED);
        else
            setLastErrorFromErrno(err);
        return false;
    }
    return true;
}

bool VolumeHandle::partitionRecord(PartitionRecord& record) const
{
    std::string sys = "/sys/class/block/" + baseName(resolved(m_path));
    u64 start = 0, sectors = 0, number = 0;
    if (!readSysNumber(sys + "/start", start) || !readSysNumber(sys + "/size", sectors) ||
        !readSysNumber(sys + "/partition", number)) {
        setLastError(ERROR_INVALID_FUNCTION);
        return false;
    }
    PartitionLayout layout;
    if (!readPartitionLayout(m_disk, layout)) {
        setLastError(ERROR_READ_FAULT);
        return false;
    }
    record.style = layout.scheme;
    record.number = static_cast<u32>(number);
    record.offset = start * 512;  // sysfs counts 512-byte sectors whatever the block size
    record.length = sectors * 512;
    return true;
}

bool readDrivePartitions(const std::string& drivePath, PartitionLayout& layout)
{
    std::string loop;
    i32 error = 0;
    if (!storageBackend()->driveLoopDevice(drivePath, loop, error)) {
        setLastError(error ? error : ERROR_NOT_READY);
        return false;
    }
    if (!readPartitionLayout(loop, layout)) {
        setLastError(ERROR_READ_FAULT);
        return false;
    }
    return true;
}

bool volumeFileSystemName(const std::string& mountFolder, std::string& name)
{
    std::string source = mountSource(mountFolder);
    std::string disk;
    i32 error = 0;
    if (source.empty() || !storageBackend()->ownVolumeDisk(source, disk, error)) {
        setLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    FileSystemInfo info;
    if (!probeFileSystem(source, info)) {
        setLastError(ERROR_NOT_READY);
        return false;
    }
    if (info.type == "ntfs") {
        name = "NTFS";
    } else if (info.type == "exfat") {
        name = "exFAT";
    } else if (info.type == "vfat") {
        // FAT32 keeps its FAT size in the 32-bit field; the 16-bit one is then 0.
        std::unique_ptr<VolumeHandle> volume = VolumeHandle::open(source);
        u8 boot[BootRecord::kSize];
        u32 got = 0;
        if (!volume || !volume->read(0, boot, sizeof(boot), got) || got != sizeof(boot)) {
            setLastError(ERROR_READ_FAULT);
            return false;
        }
        name = BootRecord::fatName(boot);
    } else {
        name = info.type;
    }
    return true;
}

}  // namespace Platform
