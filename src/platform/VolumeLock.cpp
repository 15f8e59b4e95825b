#include "platform/VolumeLock.h"

#include "platform/DeviceIo.h"
#include "platform/Errors.h"
#include "platform/MountInfo.h"
#include "platform/StorageBackend.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace Platform {

namespace {

std::string canonical(const std::string& path)
{
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

// How long an exclusive open keeps trying after an unmount: a FUSE file system's daemon lets go
// of the device shortly after its mount is gone, not at once, and later still on a busy machine.
constexpr auto kReleaseWait = std::chrono::seconds(30);

// Whether a process other than this one has the block device open. A FUSE daemon keeps the
// device open (without an exclusive claim) for a moment after its mount is gone, and writes its
// last changes then; it must be gone before the erase begins.
bool heldByOtherProcess(dev_t device)
{
    const std::string self = std::to_string(::getpid());
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return false;
    bool held = false;
    while (dirent* entry = ::readdir(proc)) {
        std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self)
            continue;
        std::string fdFolder = "/proc/" + pid + "/fd";
        DIR* fds = ::opendir(fdFolder.c_str());
        if (!fds)
            continue;
        while (dirent* fd = ::readdir(fds)) {
            struct stat st {};
            if (fd->d_name[0] != '.' && ::stat((fdFolder + "/" + fd->d_name).c_str(), &st) == 0 &&
                S_ISBLK(st.st_mode) && st.st_rdev == device) {
                held = true;
                break;
            }
        }
        ::closedir(fds);
        if (held)
            break;
    }
    ::closedir(proc);
    return held;
}

// The mounts of the block device at path, in mount order (kernel mounts by device number, FUSE
// mounts by their source).
std::vector<MountEntry> mountsOf(const std::string& path)
{
    std::vector<MountEntry> mounts;
    struct stat st {};
    bool isBlock = ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
    const std::string source = canonical(path);
    for (MountEntry& entry : readMountInfo()) {
        bool sameDevice = isBlock && entry.major == ::major(st.st_rdev) && entry.minor == ::minor(st.st_rdev);
        bool sameSource = !entry.source.empty() && entry.source[0] == '/' && canonical(entry.source) == source;
        if (sameDevice || sameSource)
            mounts.push_back(std::move(entry));
    }
    return mounts;
}

// The folder below a mount of the file system that shows the file system's folder root: the
// mount itself when it shows that folder, a folder inside it when it shows one above; empty
// when it shows neither.
std::string folderShowing(const MountEntry& mount, const std::string& root)
{
    if (mount.root == root)
        return mount.folder;
    const std::string above = mount.root == "/" ? std::string() : mount.root;
    if (root.size() > above.size() && root.compare(0, above.size(), above) == 0 && root[above.size()] == '/')
        return mount.folder + root.substr(above.size());
    return std::string();
}

}  // namespace

bool VolumeLock::fail(i32 error)
{
    m_error = error;
    setLastError(error);
    return false;
}

VolumeLock::~VolumeLock()
{
    close();
}

bool VolumeLock::open(const std::string& path)
{
    close();
    m_unmounted.clear();
    m_fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (m_fd < 0) {
        return fail(errorFromErrno(errno));
    }
    m_path = path;
    // A partition's start, kept while its node is there: after the erase the node may be gone.
    m_startKnown = false;
    struct stat st {};
    if (::fstat(m_fd, &st) == 0 && S_ISBLK(st.st_mode)) {
        const std::string sys = "/sys/dev/block/" + std::to_string(::major(st.st_rdev)) + ":" +
                                std::to_string(::minor(st.st_rdev)) + "/start";
        if (FILE* file = std::fopen(sys.c_str(), "r")) {
            unsigned long long sectors = 0;
            if (std::fscanf(file, "%llu", &sectors) == 1) {
                m_start = static_cast<u64>(sectors) * 512;
                m_startKnown = true;
            }
            std::fclose(file);
        }
    }
    return true;
}

bool VolumeLock::startOffset(u64& bytes) const
{
    bytes = m_start;
    return m_startKnown;
}

std::vector<std::string> VolumeLock::mountPointsOf(const std::string& path)
{
    std::vector<std::string> folders;
    for (const MountEntry& entry : mountsOf(path))
        folders.push_back(entry.folder);
    return folders;
}

bool VolumeLock::unmountAll()
{
    // Mounts stacked on one folder come off one at a time; the table is read again after each.
    for (int round = 0; round < 64; ++round) {
        std::vector<MountEntry> mounts = mountsOf(m_path);
        if (mounts.empty())
            return true;
        if (round == 0 && storageBackend()->refusesUnmount(m_path)) {
            return fail(ERROR_SHARING_VIOLATION);
        }
        const MountEntry& last = mounts.back();
        struct statvfs st {};
        const bool readOnly = ::statvfs(last.folder.c_str(), &st) == 0 && (st.f_flag & ST_RDONLY);
        if (::umount2(last.folder.c_str(), 0) != 0) {
            return fail(errno == EBUSY ? ERROR_SHARING_VIOLATION : errorFromErrno(errno));
        }
        m_unmounted.push_back({last.folder, last.root.empty() ? std::string("/") : last.root, readOnly});
    }
    return fail(ERROR_SHARING_VIOLATION);
}

bool VolumeLock::lock()
{
    if (m_fd < 0) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (m_locked)
        return true;
    if (!unmountAll())
        return false;
    // The exclusive open proves that nobody holds the partition any more. Linux lets only one
    // exclusive holder into a disk: kept here, the partition's claim would refuse the drive's own
    // exclusive open, which from then on keeps every partition from being mounted or claimed. So
    // the claim is given up at once and the volume is held through the shared handle.
    auto until = std::chrono::steady_clock::now() + kReleaseWait;
    struct stat st {};
    if (::fstat(m_fd, &st) == 0 && S_ISBLK(st.st_mode)) {
        while (heldByOtherProcess(st.st_rdev)) {
            if (std::chrono::steady_clock::now() >= until) {
                return fail(ERROR_SHARING_VIOLATION);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    for (;;) {
        int fd = ::open(m_path.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
        if (fd >= 0) {
            // What the unmounted file system (or a FUSE daemon that has just let go) left in the
            // partition's cache is written now, not by writeback in the middle of the erase.
            bool flushed = ::fsync(fd) == 0 && ::ioctl(fd, BLKFLSBUF, 0) == 0;
            int err = errno;
            ::close(fd);
            if (!flushed) {
                return fail(errorFromErrno(err));
            }
            m_locked = true;
            return true;
        }
        int err = errno;
        if (err != EBUSY || std::chrono::steady_clock::now() >= until) {
            return fail(err == EBUSY ? ERROR_SHARING_VIOLATION : errorFromErrno(err));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool VolumeLock::dismount()
{
    if (m_fd < 0) {
        return fail(ERROR_INVALID_HANDLE);
    }
    return unmountAll();
}

std::vector<std::string> VolumeLock::unmountedFolders() const
{
    std::vector<std::string> folders;
    for (const Unmounted& u : m_unmounted)
        folders.push_back(u.folder);
    return folders;
}

bool VolumeLock::mountOne(const std::string& folder, const std::string& root, bool readOnly)
{
    const std::vector<MountEntry> mounts = mountsOf(m_path);
    if (mounts.empty()) {
        if (root != "/") {
            // A mount of one folder of the file system, and no mount of the whole of it to bind
            // that folder from.
            setLastError(ERROR_GEN_FAILURE);
            return false;
        }
        return storageBackend()->mountVolume(m_path, folder, readOnly, m_fileSystem);
    }
    for (const MountEntry& mount : mounts) {
        const std::string source = folderShowing(mount, root);
        if (source.empty())
            continue;
        if (::mount(source.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            setLastError(errorFromErrno(errno));
            return false;
        }
        // A bind takes the flags of the mount it comes from; read-only is set on the new one.
        if (readOnly && ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            setLastError(errorFromErrno(errno));
            return false;
        }
        return true;
    }
    setLastError(ERROR_GEN_FAILURE);
    return false;
}

bool VolumeLock::mountAgain()
{
    std::vector<Unmounted> pending(m_unmounted.rbegin(), m_unmounted.rend());
    m_unmounted.clear();
    if (pending.empty())
        return true;
    struct stat st {};
    if (::stat(m_path.c_str(), &st) != 0) {
        return fail(errno == ENOENT ? ERROR_FILE_NOT_FOUND : errorFromErrno(errno));
    }
    // Where nothing of the file system is mounted any more, a mount of all of it comes back
    // first, so that the others can be bound to it.
    if (mountsOf(m_path).empty()) {
        auto whole = std::find_if(pending.begin(), pending.end(), [](const Unmounted& u) { return u.root == "/"; });
        if (whole != pending.end())
            std::rotate(pending.begin(), whole, whole + 1);
    }
    bool all = true;
    i32 error = 0;
    // Mounts stacked on one folder went last first: they come back first first.
    for (const Unmounted& u : pending) {
        const std::vector<std::string> now = mountPointsOf(m_path);
        if (std::find(now.begin(), now.end(), u.folder) != now.end())
            continue;
        if (!mountOne(u.folder, u.root, u.readOnly)) {
            error = lastError();
            all = false;
        }
    }
    if (!all)
        return fail(error);
    return true;
}

void VolumeLock::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_locked = false;
}

}  // namespace Platform
