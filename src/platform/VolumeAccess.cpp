#include "platform/VolumeAccess.h"

#include "platform/BootRecord.h"
#include "platform/Errors.h"
#include "platform/MountInfo.h"
#include "platform/PlatformLog.h"
#include "platform/StorageBackend.h"
#include "platform/StorageRecords.h"
#include "platform/Paths.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <sstream>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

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

// The source device of the mount at exactly that folder; empty when none. The folder's path is
// resolved through the file systems above it, one of which may be a FUSE mount whose daemon
// does not answer: the lookup is given up on after kMountAnswerLimit (lookAtMount), and then
// false with ERROR_TIMEOUT.
bool mountSource(const std::string& folder, std::string& source)
{
    std::string want = folder;
    while (want.size() > 1 && want.back() == '/')
        want.pop_back();
    if (want.empty()) {
        setLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    // Held looks are known by the folder as the listing names it, with its trailing slash: a
    // folder the listing found not answering is not waited on a second time.
    const std::string held = want.back() == '/' ? want : want + "/";
    std::string real;
    if (!lookAtMount<std::string>(held, [want] { return resolved(want); }, real))
        return false;
    source.clear();
    for (const MountEntry& m : readMountInfo())
        if (m.folder == real)
            source = m.source;  // the last mount at a folder is the one that is seen
    return true;
}

// One discard ioctl on the device open at fd: 0 or the errno.
int discardRange(int fd, const std::string& path, u64 offset, u64 length)
{
    if (discardRefusal)
        if (const int refused = discardRefusal(path, offset, length))
            return refused;
    u64 range[2] = {offset, length};
    return ::ioctl(fd, BLKDISCARD, range) == 0 ? 0 : errno;
}

using ByteRange = std::pair<u64, u64>;  // offset, length

// Discards a range, split in halves at page boundaries where the kernel refuses it as busy
// until only the refused pages (whole or the range's partial ends) are left: those go to busy.
// 0 or the errno of a refusal other than EBUSY.
int discardSplitting(int fd, const std::string& path, const ByteRange& range, u64 page, std::vector<ByteRange>& busy)
{
    const int err = discardRange(fd, path, range.first, range.second);
    if (err != EBUSY)
        return err;
    const u64 end = range.first + range.second;
    if (range.first / page == (end - 1) / page) {
        busy.push_back(range);
        return 0;
    }
    u64 middle = (range.first + range.second / 2) / page * page;
    if (middle <= range.first)
        middle = (range.first / page + 1) * page;
    const int first = discardSplitting(fd, path, {range.first, middle - range.first}, page, busy);
    return first ? first : discardSplitting(fd, path, {middle, end - middle}, page, busy);
}

// Writes down what the file system mounted at the folder and the device keep dirty, so that the
// kernel can drop its cached pages of a range: a missing folder only leaves the device's flush.
void flushForDiscard(const std::string& syncFolder, int deviceFd)
{
    if (!syncFolder.empty()) {
        const int folder = ::open(syncFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            ::syncfs(folder);
            ::close(folder);
        }
    }
    ::fsync(deviceFd);
}

// Waits that long, in short steps; false as soon as stop answers true.
bool waitHearingStop(std::chrono::milliseconds wait, const std::function<bool()>& stop)
{
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        if (stop && stop())
            return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(10), until - std::chrono::steady_clock::now()));
    }
    return !(stop && stop());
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

namespace {

constexpr int kNothingToDiscard = -2;

// The device opened for writing to discard a range (the handle itself stays read-only);
// kNothingToDiscard for an empty range, -1 with the last error set for a range that is not whole
// sectors or a device that does not open.
int openToDiscard(const std::string& path, u64 offset, u64 length)
{
    if (offset % 512 != 0 || length % 512 != 0) {
        setLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (length == 0)
        return kNothingToDiscard;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        setLastErrorFromErrno();
    return fd;
}

}  // namespace

bool VolumeHandle::discard(u64 offset, u64 length)
{
    const int fd = openToDiscard(m_path, offset, length);
    if (fd < 0)
        return fd == kNothingToDiscard;
    const int err = discardRange(fd, m_path, offset, length);
    ::close(fd);
    if (err != 0) {
        LOG_ERROR << "Could not discard " << length << " bytes at " << offset << " of " << m_path << ": errno " << err;
        if (err == EOPNOTSUPP || err == ENOTTY)
            setLastError(ERROR_FILE_LEVEL_TRIM_NOT_SUPPORTED);
        else
            setLastErrorFromErrno(err);
        return false;
    }
    return true;
}

bool VolumeHandle::discardAround(u64 offset, u64 length, const std::string& syncFolder,
                                 const std::function<bool()>& stop, u64& leftOut, std::string& detail)
{
    leftOut = 0;
    detail.clear();
    const int fd = openToDiscard(m_path, offset, length);
    if (fd < 0)
        return fd == kNothingToDiscard;
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    const u64 page = pageSize > 512 ? static_cast<u64>(pageSize) : 512;
    std::vector<ByteRange> pending{{offset, length}}, busy;
    int err = discardRange(fd, m_path, offset, length);
    if (err == EBUSY) {
        LOG_WARNING << "The kernel refused to discard " << length << " bytes at " << offset << " of " << m_path
                    << " for now (some of its cached pages are in use); it is flushed and tried again";
        err = 0;
        for (int retry = 0;; ++retry) {
            flushForDiscard(syncFolder, fd);
            busy.clear();
            for (const ByteRange& range : pending)
                if ((err = discardSplitting(fd, m_path, range, page, busy)) != 0)
                    break;
            if (err != 0 || busy.empty() || retry == kDiscardRetries)
                break;
            if (!waitHearingStop(std::chrono::milliseconds(10 << retry), stop)) {
                ::close(fd);
                LOG_INFO << "Stopped while the refused pages of " << m_path << " were tried again";
                setLastError(ERROR_OPERATION_ABORTED);
                return false;
            }
            // Refused pages that lie side by side are tried again as one range.
            pending.clear();
            for (const ByteRange& range : busy)
                if (!pending.empty() && pending.back().first + pending.back().second == range.first)
                    pending.back().second += range.second;
                else
                    pending.push_back(range);
        }
    }
    ::close(fd);
    if (err != 0) {
        LOG_ERROR << "Could not discard " << length << " bytes at " << offset << " of " << m_path << ": errno " << err;
        if (err == EOPNOTSUPP || err == ENOTTY)
            setLastError(ERROR_FILE_LEVEL_TRIM_NOT_SUPPORTED);
        else
            setLastErrorFromErrno(err);
        return false;
    }
    if (busy.empty())
        return true;
    u64 bytes = 0;
    for (const ByteRange& range : busy)
        bytes += range.second;
    if (busy.size() > kDiscardPagesLeftOut) {
        detail = std::to_string(busy.size()) + " pages (" + std::to_string(bytes) + " bytes) of " + m_path +
                 " stayed in use by its mounted file system through " + std::to_string(kDiscardRetries + 1) +
                 " tries and were not discarded";
        LOG_ERROR << "Could not discard " << length << " bytes at " << offset << " of " << m_path << ": " << detail;
        setLastError(ERROR_BUSY);
        return false;
    }
    for (const ByteRange& range : busy)
        LOG_WARNING << "Left out of the discard: " << range.second << " bytes at " << range.first << " of " << m_path
                    << ", still in use by its mounted file system";
    leftOut = bytes;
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
    std::string source;
    if (!mountSource(mountFolder, source))
        return false;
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
