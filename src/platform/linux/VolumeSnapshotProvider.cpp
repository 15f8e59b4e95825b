#include "platform/linux/VolumeSnapshotProvider.h"

#include "platform/linux/OpenFiles.h"

#include "platform/AtomicFile.h"
#include "platform/DeviceIo.h"
#include "platform/Errors.h"
#include "platform/FileIO.h"
#include "platform/FileKind.h"
#include "platform/linux/LinuxStorage.h"
#include "platform/linux/LoopDevice.h"
#include "platform/MountInfo.h"
#include "platform/linux/NtfsBackupTree.h"
#include "platform/Paths.h"
#include "platform/PlatformLog.h"
#include "platform/Privileges.h"
#include "platform/Process.h"
#include "platform/RecordLines.h"
#include "platform/StorageBackend.h"
#include "platform/StorageRecords.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Platform {

namespace {

constexpr const char* kRecordName = "record";
constexpr const char* kImageName = "image";
constexpr const char* kMountName = "mnt";
// How long a busy remount or unmount is tried again, and how long a FUSE daemon is given to
// let go of a loop device once its mount is gone.
constexpr int kRetries = 40;
constexpr auto kRetryPause = std::chrono::milliseconds(50);

void pause()
{
    std::this_thread::sleep_for(kRetryPause);
}

bool fail(i32 error, const char* failedStep, std::string& step)
{
    setLastError(error);
    step = failedStep;
    return false;
}

// A step that needed the store's lock and failed: where the lock's file was refused, the step
// says which file and what stands there, so that the client can tell a person what to remove.
bool failWithoutStoreLock(i32 error, const char* failedStep, std::string& step)
{
    fail(error, failedStep, step);
    const std::string refusal = VolumeSnapshotProvider::storeLockRefusal(error);
    if (!refusal.empty())
        step += ": " + refusal;
    setLastError(error);
    return false;
}

// A process's start time (clock ticks after boot), so that a reused process id is not taken
// for the process that wrote a record; empty when the process does not exist.
std::string processStartTime(long pid)
{
    const ProcessLookRight look;
    std::string stat = firstLineOf("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return std::string();
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // Fields after the command: state is field 3, the start time field 22.
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index == 22)
            return field;
    }
    return std::string();
}

// Whether the process that wrote a record still runs: same id and same start time (an id
// alone may have been given to another process since).
bool processRuns(long pid, const std::string& started)
{
    if (started.empty())
        return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    return processStartTime(pid) == started;
}

// Unmounts a folder, trying again while it is busy; lazily at the end when lazy is set.
bool unmount(const std::string& folder, bool lazy)
{
    for (int attempt = 0; attempt < kRetries && isMountPoint(folder); ++attempt) {
        if (::umount2(folder.c_str(), 0) == 0)
            return true;
        if (errno != EBUSY)
            break;
        pause();
    }
    if (!isMountPoint(folder))
        return true;
    if (lazy && ::umount2(folder.c_str(), MNT_DETACH) == 0)
        return true;
    setLastErrorFromErrno(EBUSY);
    return false;
}

// Waits until the loop device no longer shows the image (a FUSE daemon lets go of it a moment
// after its mount is gone).
void waitForDetach(const std::string& loop, const std::string& image)
{
    std::string backing = "/sys/block/" + loop.substr(loop.rfind('/') + 1) + "/loop/backing_file";
    for (int attempt = 0; attempt < kRetries * 2 && firstLineOf(backing) == image; ++attempt)
        pause();
}

// Runs a tool and waits for it; true when it exits with 0. Its output is read and dropped.
// started (when given) learns the tool's process id before the wait.
bool runTool(const std::vector<std::string>& arguments, const std::function<void(long)>& started = {})
{
    Process process;
    std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    if (!process.start(arguments.front(), rest, std::string(), 1 << 20))
        return false;
    if (started)
        started(process.processId());
    std::vector<char> buffer(1 << 16);
    auto drain = [&] {
        for (Process::Stream s : {Process::stdOutput, Process::stdError}) {
            u32 done = 0;
            while (u32 n = process.available(s)) {
                if (!process.read(s, buffer.data(), std::min<u32>(n, static_cast<u32>(buffer.size())), done) || !done)
                    break;
            }
        }
    };
    while (!process.hasEnded()) {
        drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    drain();
    process.closePipes();
    if (process.exitCode() != 0) {
        setLastError(ERROR_GEN_FAILURE);
        return false;
    }
    return true;
}

// The loop devices that present the machine's drive images (the storage backend's answer):
// the only block devices a snapshot may be taken of. False with the last OS error where the
// volumes would be the host's own.
bool machineLoopDevices(std::vector<std::string>& loops)
{
    i32 error = 0;
    if (!storageBackend()->attachedLoopDevices(loops, error)) {
        setLastError(error ? error : ERROR_NOT_SUPPORTED);
        return false;
    }
    return true;
}

bool isMachineDevice(const std::vector<std::string>& loops, const std::string& device)
{
    for (const std::string& loop : loops) {
        if (device == loop)
            return true;
        if (device.size() > loop.size() + 1 && device.compare(0, loop.size() + 1, loop + "p") == 0 &&
            device.find_first_not_of("0123456789", loop.size() + 1) == std::string::npos)
            return true;
    }
    return false;
}

// The block devices of the machine's loop devices: each whole device and its partitions.
std::vector<std::string> machineBlockDevices(const std::vector<std::string>& loops)
{
    std::vector<std::string> devices;
    for (const std::string& loop : loops) {
        devices.push_back(loop);
        std::string name = loop.substr(loop.rfind('/') + 1);
        DIR* dir = ::opendir(("/sys/block/" + name).c_str());
        if (!dir)
            continue;
        while (dirent* e = ::readdir(dir)) {
            std::string entry = e->d_name;
            if (entry.rfind(name + "p", 0) == 0)
                devices.push_back("/dev/" + entry);
        }
        ::closedir(dir);
    }
    return devices;
}

// The volume a snapshot request names: its block device and the folder it is mounted at
// (empty when it is not mounted).
struct SourceVolume {
    std::string device;
    std::string mountFolder;
};

bool resolveVolume(const std::string& volumePath, SourceVolume& volume)
{
    std::vector<std::string> loops;
    if (!machineLoopDevices(loops))
        return false;
    std::string path = volumePath;
    // A volume's GUID path ("\\?\Volume{...}\", as the clone names its sources) is its
    // stable name.
    if (path.rfind("\\\\?\\Volume{", 0) == 0) {
        path.erase(0, 4);
        if (path.back() == '\\')
            path.pop_back();
    }
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.empty()) {
        setLastError(ERROR_INVALID_NAME);
        return false;
    }
    std::vector<MountEntry> mounts = readMountInfo();
    if (path.rfind("Volume{", 0) == 0) {
        // The devices are the machine's own already; this process need not have attached them
        // (the volume-name request answers only for the attaching process's own drives).
        const DeviceFilter any = [](const std::string&) { return true; };
        for (const std::string& device : machineBlockDevices(loops)) {
            std::string name;
            if (linuxVolumeName(device, any, name) && name == path) {
                volume.device = device;
                break;
            }
        }
    } else if (path.rfind("/dev/", 0) == 0) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            volume.device = resolvedPath(path);
            if (!isMachineDevice(loops, volume.device)) {
                setLastError(ERROR_ACCESS_DENIED);
                return false;
            }
        }
    } else if (path.front() == '/') {
        std::string folder = resolvedPath(path);
        for (const MountEntry& e : mounts) {
            if (e.folder != folder)
                continue;
            if (!isMachineDevice(loops, e.source)) {
                setLastError(ERROR_ACCESS_DENIED);
                return false;
            }
            volume.device = e.source;
        }
    }
    if (volume.device.empty()) {
        setLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    for (const MountEntry& e : mounts)
        if (e.source == volume.device)
            volume.mountFolder = e.folder;
    return true;
}

// True when a machine volume is mounted at the folder.
bool isMachineMount(const std::string& folder)
{
    std::vector<std::string> loops;
    i32 error = 0;
    if (!storageBackend()->attachedLoopDevices(loops, error))
        return false;
    for (const MountEntry& e : readMountInfo())
        if (e.folder == folder && isMachineDevice(loops, e.source))
            return true;
    return false;
}

// The mount flags to keep when a folder's mount is remounted.
unsigned long mountFlags(const std::string& folder)
{
    struct statvfs st;
    if (::statvfs(folder.c_str(), &st) != 0)
        return 0;
    unsigned long flags = 0;
    const std::pair<unsigned long, unsigned long> kept[] = {
        {ST_NOSUID, MS_NOSUID},   {ST_NODEV, MS_NODEV},         {ST_NOEXEC, MS_NOEXEC},
        {ST_NOATIME, MS_NOATIME}, {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME},
        {ST_RDONLY, MS_RDONLY}};
    for (const auto& k : kept)
        if (st.f_flag & k.first)
            flags |= k.second;
    return flags;
}

// How writes to the source volume are held off while it is copied.
enum class Hold { none, freeze, readOnly };

bool remount(const std::string& folder, unsigned long flags)
{
    for (int attempt = 0; attempt < kRetries; ++attempt) {
        if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | flags, nullptr) == 0)
            return true;
        // A file open for writing (or one whose release a FUSE daemon has not seen yet).
        if (errno != EBUSY)
            break;
        pause();
    }
    setLastErrorFromErrno();
    return false;
}

bool holdWrites(const std::string& folder, Hold& hold)
{
    hold = Hold::none;
    unsigned long flags = mountFlags(folder);
    if (flags & MS_RDONLY)
        return true;
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        setLastErrorFromErrno();
        return false;
    }
    ::syncfs(fd);
    int rc = ::ioctl(fd, FIFREEZE, 0);
    int error = errno;
    ::close(fd);
    if (rc == 0) {
        hold = Hold::freeze;
        return true;
    }
    if (error != EOPNOTSUPP && error != ENOTTY && error != EINVAL) {
        setLastErrorFromErrno(error);
        return false;
    }
    if (!remount(folder, flags | MS_RDONLY))
        return false;
    hold = Hold::readOnly;
    return true;
}

// Gives the folder's writes back. changed (when given) tells whether the volume was held until
// now: frozen, or mounted read-only.
bool releaseWrites(const std::string& folder, Hold hold, bool* changed = nullptr)
{
    if (changed)
        *changed = false;
    if (hold == Hold::freeze) {
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            setLastErrorFromErrno();
            return false;
        }
        int rc = ::ioctl(fd, FITHAW, 0);
        int error = errno;
        ::close(fd);
        if (rc != 0 && error != EINVAL) {  // EINVAL: not frozen
            setLastErrorFromErrno(error);
            return false;
        }
        if (changed)
            *changed = rc == 0;
        return true;
    }
    if (hold == Hold::readOnly) {
        const unsigned long flags = mountFlags(folder);
        if (!remount(folder, flags & ~static_cast<unsigned long>(MS_RDONLY)))
            return false;
        if (changed)
            *changed = (flags & MS_RDONLY) != 0;
    }
    return true;
}

// The bytes of a machine volume as they lie in a regular file: the machine's volumes are
// partitions of loop devices over drive images, and a copy straight from the image file is done
// by the kernel (copy_file_range: no trip through this process, large reads ahead, shared
// extents where the file system has them). The image is found from the loop device and checked
// against it (same file, by device and inode).
struct BackingFile {
    int fd = -1;
    u64 offset = 0;  // where the volume's first byte lies in the file
    ~BackingFile()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

bool openBackingFile(const std::string& device, int deviceFd, BackingFile& backing)
{
    struct stat st {};
    if (::fstat(deviceFd, &st) != 0 || !S_ISBLK(st.st_mode))
        return false;
    std::string node = resolvedPath("/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                                    std::to_string(minor(st.st_rdev)));
    u64 start = 0;
    if (pathExists(node + "/partition")) {
        start = std::strtoull(firstLineOf(node + "/start").c_str(), nullptr, 10) * 512;
        node = node.substr(0, node.rfind('/'));
    }
    const std::string file = firstLineOf(node + "/loop/backing_file");
    const std::string loop = "/dev/" + node.substr(node.rfind('/') + 1);
    if (file.empty() || file.front() != '/')
        return false;
    const int loopFd = ::open(loop.c_str(), O_RDONLY | O_CLOEXEC);
    if (loopFd < 0)
        return false;
    loop_info64 info {};
    const bool known = ::ioctl(loopFd, LOOP_GET_STATUS64, &info) == 0;
    ::close(loopFd);
    if (!known)
        return false;
    backing.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat fileSt {};
    if (backing.fd < 0 || ::fstat(backing.fd, &fileSt) != 0 || !S_ISREG(fileSt.st_mode) ||
        fileSt.st_dev != static_cast<dev_t>(info.lo_device) || fileSt.st_ino != static_cast<ino_t>(info.lo_inode)) {
        LOG_INFO << "The snapshot of " << device << " is read through the device: " << file
                 << " is not its loop device's image";
        return false;
    }
    backing.offset = info.lo_offset + start;
    return true;
}

// The bytes of a copy's ranges (offset, length) in all.
u64 rangeBytes(const std::vector<std::pair<u64, u64>>& ranges)
{
    u64 total = 0;
    for (const auto& range : ranges)
        total += range.second;
    return total;
}

// The most one kernel copy call is asked for, so that the copy's progress is told as it moves.
constexpr u64 kKernelCopyStep = 64u << 20;

// Copies the byte ranges (offset, length) of the volume from its image file into the snapshot's
// image at the same offsets; what the image file holds as holes stays holes. False with errno set
// where the kernel does not copy between the two files (another file system, one without the
// call) or the image file cannot be read.
bool kernelCopy(const BackingFile& backing, int out, const std::vector<std::pair<u64, u64>>& ranges,
                const CopyProgress& progress)
{
    const u64 total = rangeBytes(ranges);
    u64 before = 0;  // the bytes of the ranges already copied
    for (const auto& [offset, length] : ranges) {
        const u64 end = offset + length;
        for (u64 at = offset; at < end;) {
            // The next stretch of data of the image file.
            const off_t dataAt = ::lseek(backing.fd, static_cast<off_t>(backing.offset + at), SEEK_DATA);
            if (dataAt < 0 && errno == ENXIO)
                break;  // nothing but holes up to the file's end
            if (dataAt < 0)
                return false;
            const u64 from = static_cast<u64>(dataAt) - backing.offset;
            if (from >= end)
                break;
            const off_t holeAt = ::lseek(backing.fd, dataAt, SEEK_HOLE);
            const u64 to = holeAt < 0 ? end : std::min<u64>(end, static_cast<u64>(holeAt) - backing.offset);
            loff_t in = dataAt, target = static_cast<loff_t>(from);
            for (u64 left = to - from; left > 0;) {
                const ssize_t n =
                    ::copy_file_range(backing.fd, &in, out, &target, std::min<u64>(left, kKernelCopyStep), 0);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    if (n == 0)
                        errno = EIO;  // the image file ends inside the volume
                    return false;
                }
                left -= static_cast<u64>(n);
                if (progress)
                    progress(before + (to - left - offset), total);
            }
            at = to;
        }
        before += length;
        if (progress)
            progress(before, total);
    }
    return true;
}

// Writes out what the page cache holds unwritten of the device (a file system's last writes
// before it was held), so that its image file has them: what a direct read of the device does.
bool writeOutDevice(int deviceFd)
{
    return ::sync_file_range(deviceFd, 0, 0,
                             SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0;
}

// The snapshot's image made by the kernel from the volume's image file: the byte ranges of the
// volume copied (no ranges: the whole volume), the rest holes. The copy goes through the page
// cache, where the clone reads it again right after; it is not synced, as it lives only as long
// as the snapshot (a sweep deletes what a crash leaves). False where the volume has no image file
// or the kernel does not copy it; no image is left then, and the caller copies through the device.
bool copyFromImageFile(const std::string& device, const std::string& image, std::vector<std::pair<u64, u64>> ranges,
                       const CopyProgress& progress)
{
    const int in = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    BackingFile backing;
    u64 size = 0;
    const bool found = ::ioctl(in, BLKGETSIZE64, &size) == 0 && writeOutDevice(in) && openBackingFile(device, in, backing);
    ::close(in);
    if (!found)
        return false;
    if (ranges.empty())
        ranges.emplace_back(0, size);
    const int out = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0)
        return false;
    const bool ok = ::ftruncate(out, static_cast<off_t>(size)) == 0 && kernelCopy(backing, out, ranges, progress);
    const int error = errno;
    ::close(out);
    if (!ok) {
        LOG_INFO << "The snapshot of " << device << " is copied through the device: " << std::strerror(error);
        ::unlink(image.c_str());
    }
    return ok;
}

bool allZero(const char* data, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (data[i])
            return false;
    return true;
}

// Copies every block of the device into a new sparse image: from the volume's image file where
// the kernel copies it, else through the device, where all-zero blocks stay holes.
bool blockCopy(const std::string& device, const std::string& image, const CopyProgress& progress)
{
    if (copyFromImageFile(device, image, {}, progress))
        return true;
    int in = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        setLastErrorFromErrno();
        return false;
    }
    int out = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        setLastErrorFromErrno();
        ::close(in);
        return false;
    }
    u64 size = 0;
    bool ok = ::ioctl(in, BLKGETSIZE64, &size) == 0 && ::ftruncate(out, static_cast<off_t>(size)) == 0;
    std::vector<char> buffer(1 << 20);
    for (u64 offset = 0; ok && offset < size;) {
        size_t want = static_cast<size_t>(std::min<u64>(buffer.size(), size - offset));
        ssize_t n = ::pread(in, buffer.data(), want, static_cast<off_t>(offset));
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            ok = false;
            if (n == 0)
                errno = EIO;
            break;
        }
        if (!allZero(buffer.data(), static_cast<size_t>(n))) {
            for (ssize_t written = 0; written < n;) {
                ssize_t w = ::pwrite(out, buffer.data() + written, static_cast<size_t>(n - written),
                                     static_cast<off_t>(offset) + written);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0) {
                    ok = false;
                    break;
                }
                written += w;
            }
        }
        offset += static_cast<u64>(n);
        if (progress)
            progress(offset, size);
    }
    if (ok)
        ok = ::fsync(out) == 0;
    int error = errno;
    ::close(in);
    ::close(out);
    if (!ok)
        setLastErrorFromErrno(error ? error : EIO);
    return ok;
}

// Opens a file for a copy's large transfers past the page cache where it allows that (a file
// system without direct transfers does not); direct set accordingly.
int openForCopy(const std::string& path, int flags, bool& direct)
{
    direct = true;
    int fd = ::open(path.c_str(), flags | O_DIRECT | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EINVAL) {
        direct = false;
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    }
    return fd;
}

// What the copy says of a volume whose bitmap marks runs of its files' clusters free: how many
// runs ("1 run", "3 runs") and the files they belong to, by name, where they are known.
std::string bitmapWarning(u64 runs, const std::vector<std::string>& files)
{
    std::string text = "its cluster bitmap marks " + std::to_string(runs) + (runs == 1 ? " run" : " runs") + " of ";
    if (files.empty()) {
        text += "its files' clusters";
    } else {
        text += files.size() == 1 ? "the clusters of its file " : "the clusters of its files ";
        for (size_t i = 0; i < files.size(); ++i)
            text += (i == 0 ? "" : ", ") + files[i];
    }
    return text + " free; " + (files.size() == 1 ? "it was" : "they were") + " copied all the same";
}

// Copies the byte ranges of an NTFS volume that hold anything (its clusters in use and the
// boot sector's backup after them) into a new sparse image of the device's size; the rest stays
// holes. From the volume's image file where the kernel copies it; else through the device, past
// the page cache where both sides allow it (filling fresh cache pages through this process costs
// more than the transfer).
// cause: why the volume cannot be copied, in words for the user, where it is its own damage.
// warning: what the copy found wrong with a volume it copied all the same, in words for the user.
bool ntfsCopy(const std::string& device, const std::string& image, std::string& cause, std::string& warning,
              const CopyProgress& progress)
{
    std::vector<std::pair<u64, u64>> ranges;
    u64 unmarkedRuns = 0;
    std::vector<std::string> unmarkedFiles;
    if (!NtfsBackupTree::usedRanges(device, ranges, &unmarkedRuns, &unmarkedFiles)) {
        if (lastError() == ERROR_INVALID_DATA)
            cause = NtfsBackupTree::kBitmapMismatchCause;
        return false;
    }
    if (unmarkedRuns > 0)
        warning = bitmapWarning(unmarkedRuns, unmarkedFiles);
    if (copyFromImageFile(device, image, ranges, progress))
        return true;
    const u64 total = rangeBytes(ranges);
    u64 before = 0;  // the bytes of the ranges already copied
    bool directIn = false, directOut = false;
    const int in = openForCopy(device, O_RDONLY, directIn);
    if (in < 0) {
        setLastErrorFromErrno();
        return false;
    }
    const int out = openForCopy(image, O_WRONLY | O_CREAT | O_EXCL, directOut);
    if (out < 0) {
        setLastErrorFromErrno();
        ::close(in);
        return false;
    }
    constexpr size_t kBytes = 4u << 20;
    void* memory = nullptr;
    u64 size = 0;
    bool ok = ::posix_memalign(&memory, 4096, kBytes) == 0 && ::ioctl(in, BLKGETSIZE64, &size) == 0 &&
              ::ftruncate(out, static_cast<off_t>(size)) == 0;
    if (!memory)
        errno = ENOMEM;
    char* buffer = static_cast<char*>(memory);
    for (const auto& [offset, length] : ranges) {
        for (u64 done = 0; ok && done < length;) {
            const size_t want = static_cast<size_t>(std::min<u64>(kBytes, length - done));
            const off_t at = static_cast<off_t>(offset + done);
            const ssize_t n = ::pread(in, buffer, want, at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (n == 0)
                    errno = EIO;
                ok = false;
                break;
            }
            for (ssize_t written = 0; written < n;) {
                const ssize_t w = ::pwrite(out, buffer + written, static_cast<size_t>(n - written), at + written);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0) {
                    if (w == 0)
                        errno = EIO;
                    ok = false;
                    break;
                }
                written += w;
            }
            done += static_cast<u64>(n);
            if (progress)
                progress(before + done, total);
        }
        if (!ok)
            break;
        before += length;
    }
    if (ok)
        ok = ::fsync(out) == 0;
    const int error = errno;
    std::free(memory);
    ::close(in);
    ::close(out);
    if (!ok)
        setLastErrorFromErrno(error ? error : EIO);
    return ok;
}

bool copyVolume(const std::string& device, const std::string& fs, const std::string& image, std::string& cause,
                std::string& warning, const CopyProgress& progress)
{
    if (fs == "ntfs")
        return ntfsCopy(device, image, cause, warning, progress);
    return blockCopy(device, image, progress);
}

bool mountSnapshot(const std::string& loop, const std::string& fs, const std::string& folder)
{
    std::vector<std::string> args;
    if (fs == "ntfs")
        args = {"ntfs-3g", "-o", "ro", loop, folder};
    else if (fs == "vfat")
        args = {"fusefat", "-o", "ro,fsname=" + loop, loop, folder};
    else
        args = {"mount.exfat-fuse", "-o", "ro", loop, folder};
    if (!runTool(args))
        return false;
    if (!isMountPoint(folder)) {
        setLastError(ERROR_GEN_FAILURE);
        return false;
    }
    return true;
}

// What a snapshot's record names.
struct Record {
    long pid = 0;
    std::string started;
    Hold hold = Hold::none;  // the writes of heldFolder are held and not released yet
    std::string heldFolder;
    long toolPid = 0;
    std::string toolStarted;
    std::vector<std::pair<std::string, std::string>> mounts;  // folder, device
    std::string loop, image;

    bool ownerRuns() const { return pid > 0 && processRuns(pid, started); }
};

// Whether a line of a snapshot's record has the fields its kind is written with (paths escaped).
bool snapshotRecordLine(const RecordLine& line)
{
    const std::vector<std::string>& w = line.words;
    if (line.kind == "pid" || line.kind == "tool")
        return (w.size() == 1 || w.size() == 2) && isRecordPid(w[0]) && (w.size() == 1 || isRecordNumber(w[1]));
    if (line.kind == "hold")
        return w.size() == 2 && (w[0] == "freeze" || w[0] == "readonly") && isRecordPath(recordField(w[1]));
    if (line.kind == "released")
        return w.empty();
    if (line.kind == "loop")
        return w.size() == 2 && isRecordLoopDevice(w[0]) && isRecordPath(recordField(w[1]));
    if (line.kind == "mount")
        return w.size() == 2 && isRecordPath(recordField(w[0])) && isRecordPath(recordField(w[1]));
    if (line.kind == "volume")
        return w.size() == 1 && isRecordPath(recordField(w[0]));
    return false;
}

// What the readable lines of a snapshot's record name; a damaged line is logged and skipped.
Record readRecord(const std::string& folder)
{
    Record r;
    for (const RecordLine& line : readWholeRecordLines(folder + "/" + kRecordName, snapshotRecordLine)) {
        const std::vector<std::string>& w = line.words;
        if (line.kind == "pid") {
            r.pid = std::atol(w[0].c_str());
            r.started = w.size() > 1 ? w[1] : std::string();
        } else if (line.kind == "hold") {
            r.hold = w[0] == "freeze" ? Hold::freeze : Hold::readOnly;
            r.heldFolder = recordField(w[1]);
        } else if (line.kind == "released") {
            r.hold = Hold::none;
        } else if (line.kind == "tool") {
            r.toolPid = std::atol(w[0].c_str());
            r.toolStarted = w.size() > 1 ? w[1] : std::string();
        } else if (line.kind == "loop") {
            r.loop = w[0];
            r.image = recordField(w[1]);
        } else if (line.kind == "mount") {
            r.mounts.emplace_back(recordField(w[0]), recordField(w[1]));
        }
    }
    return r;
}

// The snapshot folders of the store.
std::vector<std::string> snapshotFolders()
{
    std::vector<std::string> folders;
    std::string store = snapshotStoreFolder();
    DIR* dir = ::opendir(store.c_str());
    if (!dir)
        return folders;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name.rfind(kSnapshotNamePrefix, 0) != 0)
            continue;
        // Only a real folder of the store is a snapshot: a link of that name may lead to a
        // user's folder, whose "image" and "record" an undo would delete.
        struct stat st {};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
            LOG_WARNING << "Skipping " << store << "/" << name << " in the snapshot store: it is not a folder";
            continue;
        }
        folders.push_back(store + "/" + name);
    }
    ::closedir(dir);
    return folders;
}

// How the writes of a volume's folder are held by the snapshots of running processes other
// than the one in ownFolder; none when no such snapshot holds them. Called under the store's
// lock, so that no hold is taken or given back meanwhile.
Hold heldByOthers(const std::string& heldFolder, const std::string& ownFolder)
{
    for (const std::string& folder : snapshotFolders()) {
        if (folder == ownFolder)
            continue;
        Record r = readRecord(folder);
        if (r.hold != Hold::none && r.heldFolder == heldFolder && r.ownerRuns())
            return r.hold;
    }
    return Hold::none;
}

// Ends a tool that the record of a killed helper names as still reading the volume (helpers
// that copied through a tool noted it), and waits until it is gone; a process id given to
// another process since is left alone.
void endTool(long pid, const std::string& started)
{
    const ProcessLookRight look;
    if (pid <= 0 || started.empty() || !processRuns(pid, started))
        return;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    // Gone, or a zombie its parent has not reaped yet: either way it reads nothing any more.
    auto ended = [&] {
        std::string stat = firstLineOf("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        return !processRuns(pid, started) || (close != std::string::npos && stat.compare(close + 1, 3, " Z ") == 0);
    };
    for (int attempt = 0; attempt < kRetries * 4 && !ended(); ++attempt)
        pause();
}

// Undoes what the record of a snapshot names, in reverse order of making. Called under the
// store's lock. A volume whose writes the snapshot held is given back only when no snapshot of
// a running process holds it too: the last hold to go gives it back. True when a volume held
// until now takes writes again (the record's hold folder names it).
bool undoRecord(const std::string& folder, const Record& r)
{
    endTool(r.toolPid, r.toolStarted);
    bool givenBack = false;
    // Only a volume of the machine is given back: the folder may hold another mount by now.
    if (r.hold != Hold::none && isMachineMount(r.heldFolder) && heldByOthers(r.heldFolder, folder) == Hold::none) {
        bool thawed = false;
        bool madeWritable = false;
        releaseWrites(r.heldFolder, Hold::freeze, &thawed);
        if (mountFlags(r.heldFolder) & MS_RDONLY)
            releaseWrites(r.heldFolder, Hold::readOnly, &madeWritable);
        givenBack = thawed || madeWritable;
        if (givenBack)
            LOG_NOTICE << "Gave back the writes of " << r.heldFolder << ", which the snapshot " << folder
                       << " of ended process " << r.pid << " held";
        else if (mountFlags(r.heldFolder) & MS_RDONLY)
            LOG_WARNING << "Could not give back the writes of " << r.heldFolder << ", which the snapshot " << folder
                        << " of ended process " << r.pid << " held: " << lastError();
    }
    // Only the snapshot's own mount folder, and only while it holds the mount of the recorded
    // device: the record may be damaged, or the folder hold another mount by now.
    for (auto it = r.mounts.rbegin(); it != r.mounts.rend(); ++it) {
        if (it->first != folder + "/" + kMountName)
            LOG_WARNING << "Not undoing the mount at " << it->first << " that the snapshot " << folder << " names";
        else if (isRecordedMount(it->first, it->second))
            unmount(it->first, true);
        else if (isMountPoint(it->first))
            LOG_WARNING << "Not undoing the mount at " << it->first << ": it is not of " << it->second;
    }
    if (!r.loop.empty()) {
        LoopDevice::detachLeftover(r.loop, r.image);
        waitForDetach(r.loop, r.image);
    }
    ::unlink((folder + "/" + kImageName).c_str());
    removeLeftoverTemporaries(folder + "/" + kRecordName);
    ::unlink((folder + "/" + kRecordName).c_str());
    ::rmdir((folder + "/" + kMountName).c_str());
    ::rmdir(folder.c_str());
    return givenBack;
}

void undoRecord(const std::string& folder) { undoRecord(folder, readRecord(folder)); }

// The store's lock, held while leftovers are swept and while a snapshot's record is begun, so
// that a sweep never takes a snapshot being made for a leftover. Another process may be halted
// while it holds it: the wait hears the thread's stop, and a stopped wait holds nothing. A lock
// file that is not a regular file is refused (said once).
class StoreLock {
public:
    enum Mode { wait, noWait };
    explicit StoreLock(Mode mode = wait) : m_fd(openRegularFile(snapshotStoreFolder() + "/.lock", O_RDWR | O_CREAT))
    {
        if (m_fd < 0) {
            const i32 error = lastError();
            static std::atomic<bool> reported{false};
            if ((error == ERROR_OPEN_FAILED || error == ERROR_CANT_RESOLVE_FILENAME) && !reported.exchange(true))
                LOG_ERROR << "The snapshot store's lock " << snapshotStoreFolder()
                          << "/.lock is not a regular file: no left-over snapshot is undone and no snapshot is "
                             "begun while it stands";
            setLastError(error);
            return;
        }
        // Held by another process, a lock taken without waiting is left for a later try.
        if (mode == noWait ? ::flock(m_fd, LOCK_EX | LOCK_NB) != 0
                           : !lockExclusiveHearingStop(m_fd, {}, "Waiting for the snapshot store's lock, which another "
                                                                 "process holds")) {
            if (mode == noWait)
                setLastErrorFromErrno();
            const i32 error = lastError();
            ::close(m_fd);
            m_fd = -1;
            setLastError(error);
        }
    }
    ~StoreLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    bool held() const { return m_fd >= 0; }

private:
    int m_fd;
};

}  // namespace

std::string snapshotStoreFolder()
{
    return stateFolder() + "/snapshots";
}

std::string VolumeSnapshotProvider::storeLockRefusal(i32 error)
{
    if (error != ERROR_OPEN_FAILED && error != ERROR_CANT_RESOLVE_FILENAME)
        return std::string();
    const std::string lock = snapshotStoreFolder() + "/.lock";
    const std::string kind = fileKindText(lock);
    if (kind == "a regular file" || kind == "nothing")
        return std::string();
    return "The snapshot store's lock file " + lock + " is " + kind + ", not a regular file";
}

VolumeSnapshotProvider::VolumeSnapshotProvider() = default;

VolumeSnapshotProvider::~VolumeSnapshotProvider()
{
    std::string step;
    if (exists() && !remove(step))
        discard();
}

bool VolumeSnapshotProvider::prepareStore()
{
    std::string store = snapshotStoreFolder();
    if (!ensureFolder(store))
        return false;
    StoreLock lock;
    if (!lock.held())
        return false;
    DIR* dir = ::opendir(store.c_str());
    if (!dir) {
        setLastErrorFromErrno();
        return false;
    }
    ::closedir(dir);
    sweepLocked();
    return true;
}

void VolumeSnapshotProvider::sweepLeftovers()
{
    struct stat st;
    if (::stat(snapshotStoreFolder().c_str(), &st) != 0)
        return;
    StoreLock lock;
    if (lock.held())
        sweepLocked();
}

std::vector<GivenBackVolume> VolumeSnapshotProvider::sweepLeftoversWithoutWaiting()
{
    struct stat st;
    if (::stat(snapshotStoreFolder().c_str(), &st) != 0)
        return {};
    // Records are replaced whole, so they are read without the lock; the lock is taken only
    // where one names an ended process, and the sweep reads them again under it.
    bool left = false;
    for (const std::string& folder : snapshotFolders())
        if (!readRecord(folder).ownerRuns()) {
            left = true;
            break;
        }
    if (!left)
        return {};
    StoreLock lock(StoreLock::noWait);
    if (!lock.held()) {
        LOG_INFO << "The snapshots that ended processes left are swept later: the snapshot store's lock is "
                    "held by another process";
        return {};
    }
    return sweepLocked();
}

std::vector<GivenBackVolume> VolumeSnapshotProvider::sweepLocked()
{
    std::vector<GivenBackVolume> givenBack;
    for (const std::string& folder : snapshotFolders()) {
        Record r = readRecord(folder);
        if (r.ownerRuns())
            continue;
        LOG_NOTICE << "Undoing the snapshot " << folder << " of ended process " << r.pid;
        if (undoRecord(folder, r))
            givenBack.push_back({r.heldFolder, r.pid});
    }
    return givenBack;
}

bool VolumeSnapshotProvider::note(const std::string& line)
{
    const std::string file = m_folder + "/" + kRecordName;
    return appendWholeRecordLine(file, m_record, line, "snapshot record");
}

bool VolumeSnapshotProvider::create(const std::string& volumePath, const std::string& name, std::string& step,
                                    const CopyProgress& progress)
{
    if (exists())
        return fail(ERROR_ALREADY_EXISTS, "CreateSnapshot", step);
    m_failureDetail.clear();
    m_warning.clear();
    SourceVolume source;
    if (!resolveVolume(volumePath, source)) {
        step = "ResolveVolume";
        return false;
    }
    FileSystemInfo fs;
    if (!probeFileSystem(source.device, fs) || (fs.type != "ntfs" && fs.type != "vfat" && fs.type != "exfat"))
        return fail(ERROR_NOT_SUPPORTED, "CheckFileSystem", step);

    std::string folder = snapshotStoreFolder() + "/" + kSnapshotNamePrefix + name;
    // The client takes the snapshot's path as one blank-separated word.
    if (folder.find_first_of(" \t\r\n") != std::string::npos)
        return fail(ERROR_INVALID_NAME, "CreateSnapshotFolder", step);
    if (!ensureFolder(snapshotStoreFolder())) {
        step = "CreateSnapshotFolder";
        return false;
    }
    {
        StoreLock lock;
        if (!lock.held())
            return failWithoutStoreLock(lastError(), "CreateSnapshotFolder", step);
        if (::mkdir(folder.c_str(), 0700) != 0) {
            setLastErrorFromErrno();
            step = "CreateSnapshotFolder";
            return false;
        }
        m_folder = folder;
        m_record.clear();
        long pid = ::getpid();
        if (!note("pid " + std::to_string(pid) + " " + processStartTime(pid))) {
            // Nothing is made yet but the folder; the store's lock is held, so no discard.
            const i32 error = lastError();
            ::rmdir(folder.c_str());
            m_folder.clear();
            return fail(error, "WriteSnapshotRecord", step);
        }
    }
    if (!note("volume " + escapeRecordField(source.device))) {
        const i32 error = lastError();
        discard();
        return fail(error, "WriteSnapshotRecord", step);
    }
    std::string image = folder + "/" + kImageName;

    Hold hold = Hold::none;
    if (!source.mountFolder.empty()) {
        bool held = false;
        i32 error = 0;
        const char* failedStep = "HoldWrites";
        auto recordFailed = [&] {
            held = false;
            error = lastError();
            failedStep = "WriteSnapshotRecord";
        };
        const std::string heldField = escapeRecordField(source.mountFolder);
        {
            // Holds are taken and given back under the store's lock: a snapshot of a volume
            // that another running snapshot holds takes a hold of its own on the same terms, and
            // the volume takes writes again only when the last hold goes.
            StoreLock lock;
            if (lock.held())
                sweepLocked();
            hold = lock.held() ? heldByOthers(source.mountFolder, m_folder) : Hold::none;
            if (!lock.held()) {
                // Stopped while another process held the store: nothing is held.
                error = lastError();
            } else if (hold != Hold::none) {
                held = note(std::string("hold ") + (hold == Hold::freeze ? "freeze " : "readonly ") + heldField);
                if (!held)
                    recordFailed();
            } else if (!(mountFlags(source.mountFolder) & MS_RDONLY) && !note("hold readonly " + heldField)) {
                // Noted before it is done, so that a sweep after a kill gives the volume back.
                recordFailed();
            } else {
                held = holdWrites(source.mountFolder, hold);
                error = lastError();
                if (held && hold == Hold::freeze && !note("hold freeze " + heldField)) {
                    recordFailed();
                    releaseWrites(source.mountFolder, hold);
                } else if (!held) {
                    // No other snapshot may join a hold that was never taken. Should this line
                    // not be written either, the discard below gives the volume back.
                    (void)note("released");
                    if (error == errorFromErrno(EBUSY))
                        m_failureDetail = openFilesOn(source.mountFolder, true);
                }
            }
        }
        if (!held) {
            discard();
            return failWithoutStoreLock(error, failedStep, step);
        }
    }
    std::string copyCause;
    std::string copyWarning;
    bool copied = copyVolume(source.device, fs.type, image, copyCause, copyWarning, progress);
    i32 copyError = lastError();
    bool released = true;
    i32 releaseError = 0;
    const char* releaseStep = "ReleaseWrites";
    if (!source.mountFolder.empty()) {
        // Giving the volume back is work that finishes: a stop does not cut its wait for the
        // store's lock short, and without that lock nothing is given back, since another
        // snapshot may be joining this hold right now. The volume then stays held, and the
        // record stays for the sweep of a later start.
        const FinishingScope finishing("giving back the writes of " + source.mountFolder + " after its snapshot");
        StoreLock lock;
        if (!lock.held()) {
            released = false;
            releaseError = lastError();
            m_keepRecord = true;
        } else {
            released = heldByOthers(source.mountFolder, m_folder) != Hold::none || releaseWrites(source.mountFolder, hold);
            releaseError = lastError();
        }
        // A record that still names the hold would let another snapshot join a hold that is
        // gone: the snapshot fails instead.
        if (released && !note("released")) {
            released = false;
            releaseError = lastError();
            releaseStep = "WriteSnapshotRecord";
        }
    }
    if (!copied) {
        discard();
        fail(copyError, "CopyVolume", step);
        if (!copyCause.empty())
            step += ": " + copyCause;
        return false;
    }
    if (!released) {
        discard();
        return failWithoutStoreLock(releaseError, releaseStep, step);
    }

    m_loop = std::make_unique<LoopDevice>();
    if (!m_loop->attachReadOnly(image)) {
        i32 error = lastError();
        discard();
        return fail(error, "AttachSnapshot", step);
    }
    std::string mountFolder = folder + "/" + kMountName;
    if (!note("loop " + m_loop->path() + " " + escapeRecordField(resolvedPath(image))) ||
        !note("mount " + escapeRecordField(mountFolder) + " " + escapeRecordField(m_loop->path()))) {
        i32 error = lastError();
        discard();
        return fail(error, "WriteSnapshotRecord", step);
    }
    if (::mkdir(mountFolder.c_str(), 0700) != 0) {
        i32 error = setLastErrorFromErrno();
        discard();
        return fail(error, "MountSnapshot", step);
    }
    if (!mountSnapshot(m_loop->path(), fs.type, mountFolder)) {
        i32 error = lastError();
        discard();
        return fail(error, "MountSnapshot", step);
    }
    m_fileSystem = fs.type;
    m_path = mountFolder + "/";
    m_warning = copyWarning;
    return true;
}

bool VolumeSnapshotProvider::remove(std::string& step)
{
    if (!exists())
        return fail(ERROR_NOT_FOUND, "DeleteSnapshot", step);
    std::string mountFolder = m_folder + "/" + kMountName;
    if (!unmount(mountFolder, false)) {
        step = "UnmountSnapshot";
        return false;
    }
    discard();
    return true;
}

// Undoes everything the record names (a lazy unmount where the folder is busy) and forgets the
// snapshot.
void VolumeSnapshotProvider::discard()
{
    if (m_folder.empty())
        return;
    if (m_loop) {
        std::string loop = m_loop->path();
        std::string image = resolvedPath(m_folder + "/" + kImageName);
        unmount(m_folder + "/" + kMountName, true);
        m_loop->detach();
        if (!loop.empty())
            waitForDetach(loop, image);
        m_loop.reset();
    }
    if (!m_keepRecord) {
        // Undoing is work that finishes, under the store's lock alone: without it a hold that
        // another snapshot joins could be given back under it.
        const FinishingScope finishing("undoing the snapshot " + m_folder);
        StoreLock lock;
        if (lock.held())
            undoRecord(m_folder);
        else
            m_keepRecord = true;
    }
    if (m_keepRecord)
        LOG_WARNING << "The snapshot " << m_folder
                    << " is left as its record names it (a volume it holds stays held): the sweep of a later start "
                       "undoes it once this process has ended";
    m_keepRecord = false;
    m_folder.clear();
    m_record.clear();
    m_path.clear();
    m_fileSystem.clear();
}

}  // namespace Platform
