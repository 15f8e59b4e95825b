#include "platform/linux/VolumeMount.h"

#include "platform/Errors.h"
#include "platform/FileIO.h"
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

int runTool(const std::vector<std::string>& arguments, const std::string& input, const std::string& workingFolder)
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
        if (!workingFolder.empty() && ::chdir(workingFolder.c_str()) != 0)
            ::_exit(127);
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

namespace {

// A folder to mount at: its path, or a working folder and the folder's name relative to it. A
// FUSE daemon is started in the working folder and given the relative name, so that its
// command line names the folder as the mount ends up (see mountVolumeFor).
struct Target {
    std::string working;
    std::string name;
    std::string path() const { return working.empty() ? name : working + "/" + name; }
};

int runFuseTool(const std::vector<std::string>& arguments, const Target& at)
{
    return runTool(arguments, std::string(), at.working);
}

bool mountTarget(const std::string& node, const std::string& fs, const Target& at, bool readOnly)
{
    const std::string folder = at.path();
    if (fs == "ext4")
        return ::mount(node.c_str(), folder.c_str(), "ext4", readOnly ? MS_RDONLY : 0, "") == 0;
    if (fs == "vfat")
        return runFuseTool({"fusefat", "-o", std::string(readOnly ? "ro" : "rw+") + ",fsname=" + node, node, at.name}, at) == 0 &&
               isMountPoint(folder);
    if (fs == "exfat")
        return (readOnly ? runFuseTool({"mount.exfat-fuse", "-o", "ro", node, at.name}, at)
                         : runFuseTool({"mount.exfat-fuse", node, at.name}, at)) == 0 &&
               isMountPoint(folder);
    if (fs == "ntfs")
        return (readOnly ? runFuseTool({"ntfs-3g", "-o", "ro", node, at.name}, at) : runFuseTool({"ntfs-3g", node, at.name}, at)) == 0 &&
               isMountPoint(folder);
    return false;
}

bool mountAnyTarget(const std::string& node, const std::string& fs, const Target& at, bool readOnly)
{
    if (fs == "ext4" || fs == "vfat" || fs == "exfat" || fs == "ntfs")
        return mountTarget(node, fs, at, readOnly);
    return ::mount(node.c_str(), at.path().c_str(), fs.c_str(), readOnly ? MS_RDONLY : 0, "") == 0;
}

}  // namespace

bool mountReadOnly(const std::string& node, const std::string& fs, const std::string& folder)
{
    return mountTarget(node, fs, Target{std::string(), folder}, true);
}

bool mountFileSystem(const std::string& node, const std::string& fs, const std::string& folder)
{
    return mountTarget(node, fs, Target{std::string(), folder}, false);
}

bool mountAny(const std::string& node, const std::string& fs, const std::string& folder, bool readOnly)
{
    return mountAnyTarget(node, fs, Target{std::string(), folder}, readOnly);
}

const char* const kPlaceholderSource = "trovik-placeholder";

namespace {

// Older kernel headers lack it (Linux 6.5 added it).
#ifndef MOVE_MOUNT_BENEATH
constexpr unsigned kMoveMountBeneath = 0x00000200;
#else
constexpr unsigned kMoveMountBeneath = MOVE_MOUNT_BENEATH;
#endif

// The path of a descriptor's own link: a path lookup follows it to what the descriptor holds.
std::string fdPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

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

bool mountPlaceholder(const HeldFolder& folder, bool beneath, unsigned* id, unsigned long long* unique)
{
    unsigned made = 0;
    unsigned long long madeUnique = 0;
    const int mount = newPlaceholder();
    if (mount < 0) {
        // A kernel without the new mount calls can mount over a folder only: through a
        // descriptor of what shows there, proven to stand on the folder.
        if (beneath)
            return false;
        const int at = folder.provenTop();
        if (at < 0)
            return false;
        const bool ok = ::mount(kPlaceholderSource, fdPath(at).c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                                "size=4k,nr_inodes=1,mode=0555") == 0;
        const int err = errno;
        ::close(at);
        if (!ok) {
            errno = err;
            return false;
        }
        const int shown = folder.top();
        made = shown >= 0 ? mountIdAt(shown, std::string()) : 0;
        madeUnique = shown >= 0 ? uniqueMountIdAt(shown, std::string()) : 0;
        if (shown >= 0)
            ::close(shown);
    } else {
        // Its id before it is attached: nothing mounted on the folder meanwhile can pass for it.
        made = mountIdAt(mount, std::string());
        madeUnique = uniqueMountIdAt(mount, std::string());
        const bool ok = folder.attach(mount, beneath);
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
    // The mount's id needs no fresh attributes from the file system (a FUSE daemon that does not
    // answer would hold the call).
    if (::statx(fd, path.c_str(), (path.empty() ? AT_EMPTY_PATH : 0) | AT_STATX_DONT_SYNC, STATX_MNT_ID, &sx) == 0 &&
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

namespace {

// Moves the detached mount onto the place the descriptor at holds (over what is mounted there, or
// beneath the mount on top of it), then closes at; false with errno.
bool moveOnto(int mount, int at, bool beneath)
{
    const bool ok = ::move_mount(mount, "", at, "",
                                 MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH | (beneath ? kMoveMountBeneath : 0)) == 0;
    const int err = errno;
    ::close(at);
    errno = err;
    return ok;
}

}  // namespace

bool attachMount(int fd, const std::string& folder, bool beneath)
{
    const int at = openFolder(folder);
    return at >= 0 && moveOnto(fd, at, beneath);
}

int openFolder(const std::string& folder)
{
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, folder.c_str(), &how, sizeof how);
    return static_cast<int>(fd);
}

namespace {

// A folder's path split into the folder it is in and its name there; false (EINVAL) for the
// root, a relative path or a name that is no single step.
bool splitFolder(const std::string& folder, std::string& parent, std::string& name)
{
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || path == "/" || slash == std::string::npos) {
        errno = EINVAL;
        return false;
    }
    name = path.substr(slash + 1);
    parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    if (name == "." || name == "..") {
        errno = EINVAL;
        return false;
    }
    return true;
}

// The device and inode of the folder with that name in the folder held by parent, beneath
// whatever is mounted on it; false with errno.
bool identityIn(int parent, const std::string& name, unsigned long long& device, unsigned long long& inode)
{
    // A copy of the parent's mount without the mounts inside it: there the folder shows itself,
    // not what is mounted on it.
    const int bare = ::open_tree(parent, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH);
    if (bare < 0)
        return false;
    struct stat st {};
    const bool ok = ::fstatat(bare, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const int err = ok ? (S_ISDIR(st.st_mode) ? 0 : ENOTDIR) : errno;
    ::close(bare);
    if (err != 0) {
        errno = err;
        return false;
    }
    device = st.st_dev;
    inode = st.st_ino;
    return true;
}

// The folder of the mount that holds the path (the longest mount folder it is below), as the
// table names it.
std::string mountHolding(const std::string& path)
{
    std::string holding = "/";
    for (const MountEntry& e : readMountInfo()) {
        const std::string below = e.folder == "/" ? std::string("/") : e.folder + "/";
        if ((path == e.folder || path.compare(0, below.size(), below) == 0) && e.folder.size() > holding.size())
            holding = e.folder;
    }
    return holding;
}

// Runs a call that looks a name up in a folder of the file system mounted at mount (which may be
// a FUSE mount whose daemon has stopped answering: the kernel holds the call until it answers,
// and only a fatal signal ends the wait) on a thread of its own, and gives up on it after
// kMountAnswerLimit, as lookAtMount does: while a call given up on is held, every later one at
// that file system fails at once. The calling thread's stop is not heard: a look is no wait, and
// the work that looks (a volume's take, its give-back) must not count a file system that answers
// within the bound as one that does not, least of all while it gives a volume back under a stop.
// With opens, what the call answers is a descriptor, closed where it comes back after it was
// given up on. What the call answers, with its errno; -1 with ETIMEDOUT where it was given up on.
int lookWithin(const std::string& mount, const std::function<int()>& look, bool opens)
{
    if (mountLookHeld(mount)) {
        errno = ETIMEDOUT;
        return -1;
    }
    struct Answer {
        int value = -1;
        int error = 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + kMountAnswerLimit;
    Answer out;
    if (runHearingStop<Answer>(
            [look] {
                Answer a;
                a.value = look();
                a.error = errno;
                return a;
            },
            [mount, opens](Answer& a) {
                if (opens && a.value >= 0)
                    ::close(a.value);
                noteMountLookHeld(mount, false);
            },
            [deadline] { return std::chrono::steady_clock::now() >= deadline; }, out,
            std::chrono::milliseconds(0))) {
        errno = out.error;
        return out.value;
    }
    noteMountLookHeld(mount, true);
    errno = ETIMEDOUT;
    return -1;
}

// The same for a look in the held folder: the call is given a descriptor of its own of it
// (closed when the call ends), so that nothing of the caller's is used by a call given up on.
int lookInHeld(int parent, const std::function<int(int)>& look, bool opens)
{
    const int own = ::fcntl(parent, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return -1;
    const std::string mount = mountHolding(heldPath(parent));
    return lookWithin(
        mount,
        [own, look] {
            const int value = look(own);
            const int err = errno;
            ::close(own);
            errno = err;
            return value;
        },
        opens);
}

}  // namespace

bool folderIdentity(const std::string& folder, unsigned long long& device, unsigned long long& inode)
{
    std::string parentPath, name;
    if (!splitFolder(folder, parentPath, name))
        return false;
    const int parent = openFolder(parentPath);
    if (parent < 0)
        return false;
    const bool ok = identityIn(parent, name, device, inode);
    const int err = errno;
    ::close(parent);
    errno = err;
    return ok;
}

HeldFolder::~HeldFolder() { close(); }

HeldFolder::HeldFolder(HeldFolder&& other) noexcept { *this = std::move(other); }

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept
{
    if (this != &other) {
        close();
        m_parent = other.m_parent;
        m_name = std::move(other.m_name);
        m_device = other.m_device;
        m_inode = other.m_inode;
        other.m_parent = -1;
    }
    return *this;
}

void HeldFolder::close()
{
    if (m_parent >= 0)
        ::close(m_parent);
    m_parent = -1;
}

bool HeldFolder::open(const std::string& path, unsigned long long device, unsigned long long inode)
{
    std::string parentPath, name;
    if (!splitFolder(path, parentPath, name))
        return false;
    const int parent = lookWithin(mountHolding(parentPath), [parentPath] { return openFolder(parentPath); }, true);
    return parent >= 0 && adopt(parent, name, device, inode);
}

bool HeldFolder::adopt(int parent, const std::string& name, unsigned long long device, unsigned long long inode)
{
    close();
    if (parent < 0 || name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        if (parent >= 0)
            ::close(parent);
        errno = EINVAL;
        return false;
    }
    m_parent = parent;
    m_name = name;
    m_device = device;
    m_inode = inode;
    // Not noted (a record of an older writer): the folder there now is the one held, and proven
    // from here on.
    if (m_device == 0 && m_inode == 0 && !identityNow(m_device, m_inode)) {
        const int err = errno;
        close();
        errno = err;
        return false;
    }
    if (!stillThere()) {
        const int err = errno;
        close();
        errno = err;
        return false;
    }
    return true;
}

HeldFolder HeldFolder::duplicate() const
{
    HeldFolder copy;
    if (m_parent >= 0) {
        copy.m_parent = ::fcntl(m_parent, F_DUPFD_CLOEXEC, 0);
        copy.m_name = m_name;
        copy.m_device = m_device;
        copy.m_inode = m_inode;
    }
    return copy;
}

std::string HeldFolder::path() const
{
    if (m_parent < 0)
        return std::string();
    const std::string parent = heldPath(m_parent);
    return parent.empty() ? parent : (parent == "/" ? "" : parent) + "/" + m_name;
}

bool HeldFolder::stillThere() const
{
    if (m_parent < 0) {
        errno = EBADF;
        return false;
    }
    unsigned long long device = 0, inode = 0;
    if (!identityNow(device, inode))
        return false;
    if (device != m_device || inode != m_inode) {
        errno = ESTALE;
        return false;
    }
    return true;
}

bool HeldFolder::identityNow(unsigned long long& device, unsigned long long& inode) const
{
    struct Identity {
        unsigned long long device = 0;
        unsigned long long inode = 0;
    };
    // Handed back through a shared place: a call given up on may come back after this one ended.
    auto found = std::make_shared<Identity>();
    const std::string name = m_name;
    const int ok = lookInHeld(
        m_parent, [found, name](int parent) { return identityIn(parent, name, found->device, found->inode) ? 1 : 0; },
        false);
    if (ok != 1)
        return false;
    device = found->device;
    inode = found->inode;
    return true;
}

int HeldFolder::top() const
{
    if (m_parent < 0) {
        errno = EBADF;
        return -1;
    }
    const std::string name = m_name;
    return lookInHeld(
        m_parent,
        [name](int parent) {
            struct open_how how {};
            how.flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
            how.resolve = RESOLVE_NO_SYMLINKS;
            return static_cast<int>(::syscall(SYS_openat2, parent, name.c_str(), &how, sizeof how));
        },
        true);
}

unsigned HeldFolder::topId() const
{
    const int fd = top();
    if (fd < 0)
        return 0;
    const unsigned id = mountIdAt(fd, std::string());
    ::close(fd);
    return id;
}

unsigned HeldFolder::parentMountId() const
{
    return m_parent < 0 ? 0 : mountIdAt(m_parent, std::string());
}

int HeldFolder::provenTop() const
{
    const int fd = top();
    if (fd < 0)
        return fd;
    // The folder itself, or the root of a mount on it (another mount than the held folder's):
    // a look at the folder itself may reach the file system the held folder is in.
    const unsigned long long device = m_device, inode = m_inode;
    const int self = lookInHeld(
        m_parent,
        [fd, device, inode](int) {
            struct stat st {};
            return ::fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode ? 1 : 0;
        },
        false);
    if (self == 1 || (self == 0 && mountIdAt(fd, std::string()) != mountIdAt(m_parent, std::string()) && stillThere()))
        return fd;
    const int err = self < 0 ? errno : ESTALE;
    ::close(fd);
    errno = err;
    return -1;
}

namespace {

// The descriptor of the top where it is the mount with that id, and shows the file system
// with that device number where one is given; -1 (EBUSY) where it is not.
int topWithId(const HeldFolder& folder, unsigned id, unsigned long long device)
{
    const int fd = folder.top();
    if (fd < 0)
        return -1;
    struct stat st {};
    if (id != 0 && mountIdAt(fd, std::string()) == id &&
        (device == 0 || (::fstat(fd, &st) == 0 && st.st_dev == device)))
        return fd;
    ::close(fd);
    errno = EBUSY;
    return -1;
}

}  // namespace

bool HeldFolder::detachTop(unsigned id, unsigned long long device) const
{
    const int fd = topWithId(*this, id, device);
    if (fd < 0)
        return false;
    // The descriptor's own link: the mount it holds, not whatever a path names by now.
    const bool ok = ::umount2(fdPath(fd).c_str(), MNT_DETACH) == 0;
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

bool HeldFolder::unmountTop(unsigned id) const
{
    // A descriptor held on the mount would make it busy: the name is walked from the held folder
    // instead, and a mount point's name cannot change meanwhile.
    const int fd = topWithId(*this, id, 0);
    if (fd < 0)
        return false;
    ::close(fd);
    const std::string name = m_name;
    return lookInHeld(
               m_parent,
               [name](int parent) {
                   return ::umount2(("/proc/self/fd/" + std::to_string(parent) + "/" + name).c_str(), UMOUNT_NOFOLLOW);
               },
               false) == 0;
}

int HeldFolder::copyTop(unsigned id, bool recursive) const
{
    const int fd = topWithId(*this, id, 0);
    if (fd < 0)
        return -1;
    const int copy = ::open_tree(fd, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH | (recursive ? AT_RECURSIVE : 0));
    const int err = errno;
    ::close(fd);
    errno = err;
    return copy;
}

bool HeldFolder::setTopFlags(unsigned id, unsigned long flags) const
{
    const int fd = topWithId(*this, id, 0);
    if (fd < 0)
        return false;
    const bool ok = setMountFlags(fd, std::string(), flags);
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

bool HeldFolder::attach(int mount, bool beneath) const
{
    const int at = provenTop();
    return at >= 0 && moveOnto(mount, at, beneath);
}

std::string HeldFolder::throughHeld() const
{
    return fdPath(m_parent) + "/" + m_name;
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

namespace {

bool mountVolumeAt(const std::string& node, const LinuxMount::Target& at, bool readOnly, const std::string& fileSystem)
{
    FileSystemInfo fs;
    fs.type = fileSystem;
    if (fs.type.empty() && (!probeFileSystem(node, fs) || fs.type.empty())) {
        setLastError(ERROR_UNRECOGNIZED_VOLUME);
        return false;
    }
    // A FUSE daemon that served the volume before may still hold the device a moment.
    LinuxMount::waitUntilReleased(node);
    if (!LinuxMount::mountAnyTarget(node, fs.type, at, readOnly)) {
        LOG_WARNING << "Could not mount " << node << " (" << fs.type << ") at " << at.path() << " again";
        setLastError(ERROR_GEN_FAILURE);
        return false;
    }
    return true;
}

}  // namespace

bool mountVolume(const std::string& node, const std::string& folder, bool readOnly, const std::string& fileSystem)
{
    return mountVolumeAt(node, LinuxMount::Target{std::string(), folder}, readOnly, fileSystem);
}

bool mountVolumeFor(const std::string& node, const std::string& working, const std::string& name, bool readOnly,
                    const std::string& fileSystem)
{
    return mountVolumeAt(node, LinuxMount::Target{working, name}, readOnly, fileSystem);
}

}  // namespace Platform
