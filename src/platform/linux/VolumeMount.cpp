#include "platform/linux/VolumeMount.h"

#include "platform/Errors.h"
#include "platform/MountInfo.h"
#include "platform/PlatformLog.h"
#include "platform/Privileges.h"
#include "platform/StorageRecords.h"
#include "platform/VolumeModel.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <climits>
#include <linux/mount.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Platform {

namespace LinuxMount {

int runTool(const std::vector<std::string>& arguments, const std::string& input)
{
    std::vector<char*> argv;
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    // The tools and FUSE daemons started here parse the drives' volumes: they go without the
    // right to look at other processes (see dropLookRightForPrograms). Where it cannot be taken
    // from them they still run, since the volumes must be mounted; that is said once.
    static std::atomic<bool> told{false};
    if (!lookRightDroppableForPrograms() && !told.exchange(true))
        LOG_WARNING << "The programs started to mount volumes keep the right to look at other processes "
                       "(CAP_SYS_PTRACE): this process lacks CAP_SETPCAP to take it from them";
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return -1;
    }
    if (pid == 0) {
        dropLookRightForPrograms();
        ::dup2(pipeFds[0], 0);
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[0]);
    size_t done = 0;
    while (done < input.size()) {
        ssize_t n = ::write(pipeFds[1], input.data() + done, input.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::close(pipeFds[1]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void waitUntilReleased(const std::string& node)
{
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int fd = ::open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return;
        }
        if (errno != EBUSY)
            return;
        ::usleep(10000);
    }
}

bool mountReadOnly(const std::string& node, const std::string& fs, const std::string& folder)
{
    if (fs == "ext4")
        return ::mount(node.c_str(), folder.c_str(), "ext4", MS_RDONLY, "") == 0;
    if (fs == "vfat")
        return runTool({"fusefat", "-o", "ro,fsname=" + node, node, folder}) == 0 && isMountPoint(folder);
    if (fs == "exfat")
        return runTool({"mount.exfat-fuse", "-o", "ro", node, folder}) == 0 && isMountPoint(folder);
    if (fs == "ntfs")
        return runTool({"ntfs-3g", "-o", "ro", node, folder}) == 0 && isMountPoint(folder);
    return false;
}

bool mountFileSystem(const std::string& node, const std::string& fs, const std::string& folder)
{
    if (fs == "ext4")
        return ::mount(node.c_str(), folder.c_str(), "ext4", 0, "") == 0;
    if (fs == "vfat")
        return runTool({"fusefat", "-o", "rw+,fsname=" + node, node, folder}) == 0 && isMountPoint(folder);
    if (fs == "exfat")
        return runTool({"mount.exfat-fuse", node, folder}) == 0 && isMountPoint(folder);
    if (fs == "ntfs")
        return runTool({"ntfs-3g", node, folder}) == 0 && isMountPoint(folder);
    return false;
}

bool mountAny(const std::string& node, const std::string& fs, const std::string& folder, bool readOnly)
{
    if (fs == "ext4" || fs == "vfat" || fs == "exfat" || fs == "ntfs")
        return readOnly ? mountReadOnly(node, fs, folder) : mountFileSystem(node, fs, folder);
    return ::mount(node.c_str(), folder.c_str(), fs.c_str(), readOnly ? MS_RDONLY : 0, "") == 0;
}

const char* const kPlaceholderSource = "trovik-placeholder";

namespace {

// Older kernel headers lack it (Linux 6.5 added it).
#ifndef MOVE_MOUNT_BENEATH
constexpr unsigned kMoveMountBeneath = 0x00000200;
#else
constexpr unsigned kMoveMountBeneath = MOVE_MOUNT_BENEATH;
#endif

// A new placeholder file system, not attached anywhere yet; -1 with errno.
int newPlaceholder()
{
    const int fs = ::fsopen("tmpfs", FSOPEN_CLOEXEC);
    if (fs < 0)
        return -1;
    int mount = -1;
    if (::fsconfig(fs, FSCONFIG_SET_STRING, "source", kPlaceholderSource, 0) == 0 &&
        ::fsconfig(fs, FSCONFIG_SET_STRING, "size", "4k", 0) == 0 &&
        ::fsconfig(fs, FSCONFIG_SET_STRING, "nr_inodes", "1", 0) == 0 &&
        ::fsconfig(fs, FSCONFIG_SET_STRING, "mode", "0555", 0) == 0 &&
        ::fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0)
        mount = ::fsmount(fs, FSMOUNT_CLOEXEC,
                          MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
    const int err = errno;
    ::close(fs);
    errno = err;
    return mount;
}

}  // namespace

bool mountPlaceholder(const std::string& folder, bool beneath, unsigned* id, unsigned long long* unique)
{
    unsigned made = 0;
    unsigned long long madeUnique = 0;
    const int mount = newPlaceholder();
    if (mount < 0) {
        // A kernel without the new mount calls can mount over a folder only.
        if (beneath || ::mount(kPlaceholderSource, folder.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                               "size=4k,nr_inodes=1,mode=0555") != 0)
            return false;
        made = mountIdAt(AT_FDCWD, folder);
        madeUnique = uniqueMountIdAt(AT_FDCWD, folder);
    } else {
        // Its id before it is attached: nothing mounted on the folder meanwhile can pass for it.
        made = mountIdAt(mount, std::string());
        madeUnique = uniqueMountIdAt(mount, std::string());
        const bool ok = attachMount(mount, folder, beneath);
        const int err = errno;
        ::close(mount);
        errno = err;
        if (!ok)
            return false;
    }
    if (id)
        *id = made;
    if (unique)
        *unique = madeUnique;
    return true;
}

unsigned mountIdAt(int fd, const std::string& path)
{
    struct statx sx {};
    if (::statx(fd, path.c_str(), path.empty() ? AT_EMPTY_PATH : 0, STATX_MNT_ID, &sx) == 0 &&
        (sx.stx_mask & STATX_MNT_ID))
        return static_cast<unsigned>(sx.stx_mnt_id);
    if (!path.empty()) {
        // A kernel without the statx field: the table's top mount of the folder.
        MountEntry top;
        if (topMountAt(readMountInfo(), path, top))
            return top.id;
    }
    return 0;
}

int cloneMount(const std::string& folder)
{
    return ::open_tree(AT_FDCWD, folder.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
}

bool setMountFlags(int fd, const std::string& path, unsigned long flags)
{
    struct mount_attr attr {};
    attr.attr_clr = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC |
                    MOUNT_ATTR_NODIRATIME | MOUNT_ATTR_NOSYMFOLLOW | MOUNT_ATTR__ATIME;
    static const std::pair<unsigned long, u_int64_t> kinds[] = {
        {MS_RDONLY, MOUNT_ATTR_RDONLY},       {MS_NOSUID, MOUNT_ATTR_NOSUID},
        {MS_NODEV, MOUNT_ATTR_NODEV},         {MS_NOEXEC, MOUNT_ATTR_NOEXEC},
        {MS_NODIRATIME, MOUNT_ATTR_NODIRATIME}, {MS_NOSYMFOLLOW, MOUNT_ATTR_NOSYMFOLLOW},
    };
    for (const auto& [flag, attribute] : kinds)
        if (flags & flag)
            attr.attr_set |= attribute;
    attr.attr_set |= (flags & MS_NOATIME)    ? MOUNT_ATTR_NOATIME
                     : (flags & MS_RELATIME) ? MOUNT_ATTR_RELATIME
                                             : MOUNT_ATTR_STRICTATIME;
    if (fd >= 0)
        return ::mount_setattr(fd, "", AT_EMPTY_PATH, &attr, sizeof attr) == 0;
    return ::mount_setattr(AT_FDCWD, path.c_str(), 0, &attr, sizeof attr) == 0;
}

bool attachMount(int fd, const std::string& folder, bool beneath)
{
    const int at = openFolder(folder);
    if (at < 0)
        return false;
    const bool ok = ::move_mount(fd, "", at, "",
                                 MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH | (beneath ? kMoveMountBeneath : 0)) == 0;
    const int err = errno;
    ::close(at);
    errno = err;
    return ok;
}

int openFolder(const std::string& folder)
{
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, folder.c_str(), &how, sizeof how);
    return static_cast<int>(fd);
}

bool folderIdentity(const std::string& folder, unsigned long long& device, unsigned long long& inode)
{
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || path == "/" || slash == std::string::npos) {
        errno = EINVAL;
        return false;
    }
    const std::string name = path.substr(slash + 1);
    const int parent = openFolder(slash == 0 ? std::string("/") : path.substr(0, slash));
    if (parent < 0)
        return false;
    // A copy of the parent's mount without the mounts inside it: there the folder shows itself,
    // not what is mounted on it.
    const int bare = ::open_tree(parent, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH);
    int err = errno;
    ::close(parent);
    if (bare < 0) {
        errno = err;
        return false;
    }
    struct stat st {};
    const bool ok = ::fstatat(bare, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    err = ok ? (S_ISDIR(st.st_mode) ? 0 : ENOTDIR) : errno;
    ::close(bare);
    if (err != 0) {
        errno = err;
        return false;
    }
    device = st.st_dev;
    inode = st.st_ino;
    return true;
}

std::string heldPath(int fd)
{
    char target[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
    if (n <= 0 || target[0] != '/')
        return std::string();
    std::string path(target, static_cast<size_t>(n));
    // A place no longer reachable from the root is named with this mark.
    const std::string unreachable = " (deleted)";
    if (path.size() > unreachable.size() &&
        path.compare(path.size() - unreachable.size(), unreachable.size(), unreachable) == 0)
        return std::string();
    return path;
}

bool detachHeld(int fd)
{
    // The descriptor's own link: the mount it holds, not whatever its path names by now.
    return ::umount2(("/proc/self/fd/" + std::to_string(fd)).c_str(), MNT_DETACH) == 0;
}

}  // namespace LinuxMount

bool mountVolume(const std::string& node, const std::string& folder, bool readOnly, const std::string& fileSystem)
{
    FileSystemInfo fs;
    fs.type = fileSystem;
    if (fs.type.empty() && (!probeFileSystem(node, fs) || fs.type.empty())) {
        setLastError(ERROR_UNRECOGNIZED_VOLUME);
        return false;
    }
    // A FUSE daemon that served the volume before may still hold the device a moment.
    LinuxMount::waitUntilReleased(node);
    if (!LinuxMount::mountAny(node, fs.type, folder, readOnly)) {
        LOG_WARNING << "Could not mount " << node << " (" << fs.type << ") at " << folder << " again";
        setLastError(ERROR_GEN_FAILURE);
        return false;
    }
    return true;
}

}  // namespace Platform
