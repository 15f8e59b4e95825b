#include "platform/VolumeLock.h"

#include "platform/AtomicFile.h"
#include "platform/DeviceIo.h"
#include "platform/Errors.h"
#include "platform/FileIO.h"
#include "platform/MountInfo.h"
#include "platform/Paths.h"
#include "platform/PlatformLog.h"
#include "platform/Privileges.h"
#include "platform/Process.h"
#include "platform/RecordLines.h"
#include "platform/StorageBackend.h"
#include "platform/linux/VolumeMount.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sched.h>
#include <unistd.h>

namespace Platform {

namespace {

std::string canonical(const std::string& path)
{
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

// Whether the kernel tells a descriptor's mount id (statx's STATX_MNT_ID, from Linux 5.8 on).
bool mountIdsOnDescriptors()
{
    struct statx sx {};
    return ::statx(AT_FDCWD, "/", AT_STATX_DONT_SYNC, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID);
}

// Why the take refuses a volume whose mount folder could not be held (err: holdFolder's errno),
// for the user. ENOSYS: the kernel lacks a call that holding it takes (openat2, mount ids on
// descriptors), which no retry changes.
std::string folderNotHeld(const std::string& folder, int err)
{
    if (err == ENOSYS)
        return "its mount folder " + folder + " cannot be held by a descriptor on this kernel, which is too old: "
               "NTFS volumes are trimmed only on Linux 5.8 and later";
    return "its mount folder " + folder + " could not be held by a descriptor (" + std::strerror(err) + ")";
}

void stepReached(const char* step)
{
    if (VolumeLockSteps::mountStepReached)
        VolumeLockSteps::mountStepReached(step);
}

// How long an exclusive open keeps trying after an unmount: a FUSE file system's daemon lets go
// of the device shortly after its mount is gone, not at once, and later still on a busy machine.
constexpr auto kReleaseWait = std::chrono::seconds(30);

// How often, and after what pause, a busy unmount of the volume is tried again: about half a
// second in all, which an instant's look outlasts and a holder does not.
constexpr int kBusyUnmountTries = 10;
constexpr auto kBusyUnmountPause = std::chrono::milliseconds(50);

// How long a copy of the volume's mount in another namespace may stay before it names its
// holders: a sandbox being set up holds a copy of every mount for the moment it takes to let go
// of those it does not keep (a new namespace starts with all of them).
constexpr auto kSettingUp = std::chrono::seconds(2);

// Whether a process other than this one has the block device open. A FUSE daemon keeps the
// device open (without an exclusive claim) for a moment after its mount is gone, and writes its
// last changes then; it must be gone before the erase begins.
// This process's id as /proc names it: in the host's mount namespace that /proc may belong to
// another process-id namespace than the process's own.
std::string selfInProc()
{
    char target[64];
    const ssize_t n = ::readlink("/proc/self", target, sizeof(target) - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::to_string(::getpid());
}

bool heldByOtherProcess(dev_t device)
{
    const ProcessLookRight look;
    const std::string self = selfInProc();
    bool held = false;
    for (const std::string& pid : processIds()) {
        if (pid == self)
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
    return held;
}

// Whether the mount is of a file system that the kernel lists without device numbers of its own
// although it lives on block devices, and whose source is the device it was mounted from.
bool namedByItsDevice(const MountEntry& entry)
{
    return entry.type == "btrfs";
}

// The entries of a mount table that mount the block device at path: by the device numbers the
// kernel gives the mount; a FUSE mount, whose numbers are its own, where its daemon holds the
// device and was started for it (never by a source name, which its maker chooses); a file
// system of the kernel's that lives on block devices but has no numbers of its own (btrfs) by
// its source, which the kernel names. Any other mount without numbers of its own (tmpfs, ramfs,
// overlay) is never the volume's, whatever source its maker gave it ("mount -t tmpfs /dev/sdb1
// f" names the device but holds files of its own). A path that is no block device (an image
// file) is matched by the sources' names.
struct DeviceOfMounts {
    explicit DeviceOfMounts(const std::string& path) : source(canonical(path))
    {
        struct stat st {};
        isBlock = ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
        device = isBlock ? st.st_rdev : 0;
    }
    bool mounts(const MountEntry& entry) const
    {
        if (!isBlock)
            return !entry.source.empty() && entry.source[0] == '/' && canonical(entry.source) == source;
        if (entry.major == ::major(device) && entry.minor == ::minor(device))
            return true;
        if (entry.major != 0 || entry.source.empty() || entry.source[0] != '/')
            return false;
        if (isFuseMount(entry))
            return fuseMountServes(entry, device);
        if (!namedByItsDevice(entry))
            return false;
        struct stat st {};
        return ::stat(entry.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device;
    }
    std::string source;
    bool isBlock = false;
    dev_t device = 0;
};

// The mounts of the block device at path, in mount order.
std::vector<MountEntry> mountsOf(const std::string& path)
{
    std::vector<MountEntry> mounts;
    const DeviceOfMounts of(path);
    for (MountEntry& entry : readMountInfo())
        if (of.mounts(entry))
            mounts.push_back(std::move(entry));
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


// A process as the take sees it: its name, what it holds of the volume, and its command line.
struct Holder {
    std::string pid;
    std::string name;
    bool fuse = false;                // has /dev/fuse open: a FUSE daemon
    bool device = false;              // has the volume's block device open
    std::vector<std::string> things;  // "file f", "working folder f", "device d"
};

std::string firstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string linkTarget(const std::string& link)
{
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?");
}

std::vector<std::string> commandLine(const std::string& pid)
{
    const ProcessLookRight look;
    std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0'))
        args.push_back(arg);
    return args;
}

// The processes that hold the block device or something on the volume (whose files have the
// device numbers in volumes): open files, working or root folders, the device itself.
std::vector<Holder> scanHolders(dev_t device, const std::vector<dev_t>& volumes)
{
    const ProcessLookRight look;
    const auto onVolume = [&](dev_t dev) { return std::find(volumes.begin(), volumes.end(), dev) != volumes.end(); };
    std::vector<Holder> found;
    for (const std::string& pid : processIds()) {
        Holder h;
        h.pid = pid;
        const std::string base = "/proc/" + h.pid;
        for (const char* place : {"cwd", "root"}) {
            struct stat st {};
            if (::stat((base + "/" + place).c_str(), &st) == 0 && onVolume(st.st_dev) &&
                !(std::strcmp(place, "root") == 0 && linkTarget(base + "/root") == "/"))
                h.things.push_back(std::string(std::strcmp(place, "cwd") == 0 ? "working folder " : "root folder ") +
                                   linkTarget(base + "/" + place));
        }
        // A program started from the volume, and files of it mapped into memory (a library, a
        // file whose descriptor was closed after mmap): they keep the volume busy as open files do.
        std::string program;
        {
            struct stat st {};
            if (::stat((base + "/exe").c_str(), &st) == 0 && onVolume(st.st_dev)) {
                program = linkTarget(base + "/exe");
                h.things.push_back("program " + program);
            }
        }
        {
            std::ifstream maps(base + "/maps");
            std::string line;
            while (std::getline(maps, line)) {
                // "start-end perms offset major:minor inode path", the numbers in hexadecimal.
                std::istringstream fields(line);
                std::string range, perms, offset, numbers, inode, file;
                if (!(fields >> range >> perms >> offset >> numbers >> inode) || inode == "0")
                    continue;
                std::getline(fields >> std::ws, file);
                const size_t colon = numbers.find(':');
                if (colon == std::string::npos || file.empty() || file == program)
                    continue;
                const dev_t dev = ::makedev(std::strtoul(numbers.substr(0, colon).c_str(), nullptr, 16),
                                            std::strtoul(numbers.substr(colon + 1).c_str(), nullptr, 16));
                const std::string mapped = "mapped file " + file;
                if (onVolume(dev) && std::find(h.things.begin(), h.things.end(), mapped) == h.things.end())
                    h.things.push_back(mapped);
            }
        }
        const std::string fdFolder = base + "/fd";
        if (DIR* fds = ::opendir(fdFolder.c_str())) {
            while (dirent* fd = ::readdir(fds)) {
                if (fd->d_name[0] == '.')
                    continue;
                const std::string link = fdFolder + "/" + fd->d_name;
                struct stat st {};
                if (::stat(link.c_str(), &st) != 0)
                    continue;
                if (S_ISCHR(st.st_mode) && st.st_rdev == ::makedev(10, 229)) {
                    h.fuse = true;
                } else if (S_ISBLK(st.st_mode) && st.st_rdev == device) {
                    if (!h.device)
                        h.things.push_back("device " + linkTarget(link));
                    h.device = true;
                } else if (onVolume(st.st_dev) && !S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) {
                    const std::string file = "file " + linkTarget(link);
                    if (std::find(h.things.begin(), h.things.end(), file) == h.things.end())
                        h.things.push_back(file);
                }
            }
            ::closedir(fds);
        }
        if (!h.things.empty()) {
            h.name = firstLine(base + "/comm");
            found.push_back(std::move(h));
        }
    }
    return found;
}

// The mount's own flags from its options in the table ("rw,nosuid,nodev,noatime").
unsigned long mountFlags(const std::string& options)
{
    static const std::pair<const char*, unsigned long> names[] = {
        {"ro", MS_RDONLY},          {"nosuid", MS_NOSUID},         {"nodev", MS_NODEV},
        {"noexec", MS_NOEXEC},      {"noatime", MS_NOATIME},       {"nodiratime", MS_NODIRATIME},
        {"relatime", MS_RELATIME},  {"strictatime", MS_STRICTATIME}, {"nosymfollow", MS_NOSYMFOLLOW},
    };
    unsigned long flags = 0;
    std::istringstream in(options);
    std::string word;
    while (std::getline(in, word, ','))
        for (const auto& [name, flag] : names)
            if (word == name)
                flags |= flag;
    return flags;
}

// Whether the block device at path is mounted at the folder read-only: the mount, or the file
// system it shows (a FUSE daemon or the kernel that found the device refusing writes mounts it
// read-only whatever it was asked for).
bool mountedReadOnlyAt(const std::string& path, const std::string& folder)
{
    for (const MountEntry& e : mountsOf(path))
        if (e.folder == folder && ((mountFlags(e.options) & MS_RDONLY) || (mountFlags(e.superOptions) & MS_RDONLY)))
            return true;
    return false;
}

// The file system's options a kernel mount is made with again: those the table shows, but for
// read-only or not (a flag of the call).
std::string kernelMountData(const std::string& superOptions)
{
    std::string data;
    std::istringstream in(superOptions);
    std::string word;
    while (std::getline(in, word, ','))
        if (word != "rw" && word != "ro" && !word.empty())
            data += (data.empty() ? "" : ",") + word;
    return data;
}

ino_t namespaceOf(const std::string& link)
{
    struct stat st {};
    return ::stat(link.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The mount table of the process with that id as /proc names it; empty when it cannot be read.
std::vector<MountEntry> mountTableOf(const std::string& pid)
{
    const ProcessLookRight look;
    std::ifstream in("/proc/" + pid + "/mountinfo");
    std::ostringstream text;
    text << in.rdbuf();
    return parseMountInfo(text.str());
}

// Where a mount sits in its parent's file system: the parent's root joined with the mount's
// folder below the parent's folder. The same place in two namespaces gives the same text, whatever
// their folders are called.
std::string placeInParent(const MountEntry& mount, const MountEntry& parent)
{
    std::string below = mount.folder;
    if (parent.folder != "/")
        below = mount.folder.compare(0, parent.folder.size(), parent.folder) == 0 ? mount.folder.substr(parent.folder.size())
                                                                                 : mount.folder;
    return (parent.root == "/" ? std::string() : parent.root) + below;
}

const MountEntry* mountWithId(const std::vector<MountEntry>& table, unsigned id)
{
    for (const MountEntry& m : table)
        if (m.id == id)
            return &m;
    return nullptr;
}

// A copy of the volume's mount that outlives the unmount here, for the give-back: a process of
// its namespace and its mounts of the volume there.
struct SurvivingCopy {
    std::vector<std::string> pids;
    std::vector<VolumeLock::TakenMount> mounts;  // folder and root of each
};

// The processes of other mount namespaces that hold a copy of one of the volume's mounts
// (mounts, as this namespace's table here lists them) which an unmount here does not reach.
// The kernel carries an unmount to the mounts on the same place of the parent mount's peers and
// slaves, never along the mount's own peer group: a copy is reached only where its parent is a
// peer or a slave (or a slave's peer, and so on) of the parent of one of the volume's mounts here,
// it sits on the same place of that file system, and nothing is mounted on or inside it. A
// copy in a sandbox or container made with private propagation, or one of a mount that is shared
// under a private parent, stays when the mounts here go, and the FUSE daemon that serves the
// volume keeps its device as long as it does. With mounts empty (after the unmount) every copy
// counts. Each such namespace as "name (pid), ...", the namespaces joined by "; "; empty when
// there is none. Every namespace's table is read once, through the first of its processes; the
// first namespace found holding a copy (its processes and mounts of the volume) is kept in
// survivor when one is given.
std::string copiesElsewhere(const std::string& path, const std::vector<MountEntry>& mounts,
                            SurvivingCopy* survivor = nullptr)
{
    const ProcessLookRight look;
    const DeviceOfMounts of(path);
    const ino_t here = namespaceOf("/proc/thread-self/ns/mnt");
    struct Space {
        std::vector<MountEntry> table;
        std::vector<std::string> processes;
    };
    std::map<ino_t, Space> spaces;
    std::vector<ino_t> order;
    std::vector<std::pair<ino_t, std::string>> members;
    for (const std::string& pid : processIds()) {
        const ino_t space = namespaceOf("/proc/" + pid + "/ns/mnt");
        if (space == 0 || space == here)
            continue;
        if (spaces.find(space) == spaces.end()) {
            Space s;
            s.table = mountTableOf(pid);
            spaces.emplace(space, std::move(s));
            order.push_back(space);
        }
        members.emplace_back(space, pid);
    }
    // The peer groups the unmount propagates through: those of the parents of the volume's mounts
    // here, then those of mounts that are slaves of one of them and shared themselves.
    const std::vector<MountEntry> own = mounts.empty() ? std::vector<MountEntry>() : readMountInfo();
    std::vector<unsigned> groups;
    std::vector<std::string> places;
    for (const MountEntry& m : mounts) {
        const MountEntry* parent = mountWithId(own, m.parent);
        if (!parent)
            continue;
        places.push_back(placeInParent(m, *parent));
        if (parent->sharedGroup != 0 && std::find(groups.begin(), groups.end(), parent->sharedGroup) == groups.end())
            groups.push_back(parent->sharedGroup);
    }
    const auto inGroups = [&groups](unsigned g) { return g != 0 && std::find(groups.begin(), groups.end(), g) != groups.end(); };
    for (bool grew = !groups.empty(); grew;) {
        grew = false;
        const auto widen = [&](const std::vector<MountEntry>& table) {
            for (const MountEntry& m : table)
                if (inGroups(m.masterGroup) && m.sharedGroup != 0 && !inGroups(m.sharedGroup)) {
                    groups.push_back(m.sharedGroup);
                    grew = true;
                }
        };
        widen(own);
        for (const auto& entry : spaces)
            widen(entry.second.table);
    }
    const auto reached = [&](const MountEntry& copy, const std::vector<MountEntry>& table) {
        const MountEntry* parent = mountWithId(table, copy.parent);
        if (!parent || !(inGroups(parent->sharedGroup) || inGroups(parent->masterGroup)))
            return false;
        if (std::find(places.begin(), places.end(), placeInParent(copy, *parent)) == places.end())
            return false;
        return std::none_of(table.begin(), table.end(), [&copy](const MountEntry& m) { return m.parent == copy.id; });
    };
    std::vector<ino_t> holding;
    for (ino_t space : order) {
        Space& s = spaces[space];
        bool holds = false;
        for (const MountEntry& m : s.table)
            holds = holds || (of.mounts(m) && !reached(m, s.table));
        if (!holds)
            continue;
        holding.push_back(space);
        if (survivor && survivor->mounts.empty()) {
            for (const auto& [member, pid] : members)
                if (member == space)
                    survivor->pids.push_back(pid);
            for (const MountEntry& m : s.table)
                if (of.mounts(m)) {
                    VolumeLock::TakenMount copy;
                    copy.folder = m.folder;
                    copy.root = m.root.empty() ? std::string("/") : m.root;
                    survivor->mounts.push_back(copy);
                }
        }
    }
    for (const auto& [space, pid] : members)
        if (std::find(holding.begin(), holding.end(), space) != holding.end())
            spaces[space].processes.push_back(firstLine("/proc/" + pid + "/comm") + " (" + pid + ")");
    // A namespace is named by a few of its processes: enough to find the sandbox it belongs to.
    constexpr size_t kNamed = 6;
    std::string said;
    for (ino_t space : holding) {
        const std::vector<std::string>& processes = spaces[space].processes;
        std::string names;
        for (size_t i = 0; i < processes.size() && i < kNamed; ++i)
            names += (i ? ", " : "") + processes[i];
        if (processes.size() > kNamed)
            names += " and " + std::to_string(processes.size() - kNamed) + " more";
        said += (said.empty() ? "" : "; ") + names;
    }
    return said;
}

// A detached copy of the mount that shows the folder in the mount namespace of the process with
// that id (as /proc names it), or -1 with errno: the calling thread goes into that namespace for
// the copy and comes back to its own at once (its working folder too). A mount of another
// namespace cannot be copied from outside it, but a detached copy can be attached anywhere.
int cloneInNamespaceOf(const std::string& pid, const std::string& folder)
{
    const int back = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    const int there = ::open(("/proc/" + pid + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    const int cwd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    int copy = -1;
    int err = 0;
    // A thread that shares its folders with the others may not change its mount namespace.
    if (back < 0 || there < 0 || ::unshare(CLONE_FS) != 0 || ::setns(there, CLONE_NEWNS) != 0) {
        err = errno;
    } else {
        // Reached there without a link on the way: a link put in the folder's path leads nowhere.
        const int at = LinuxMount::openFolder(folder);
        copy = at < 0 ? -1 : ::open_tree(at, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH);
        err = errno;
        if (at >= 0)
            ::close(at);
        if (::setns(back, CLONE_NEWNS) != 0) {
            LOG_ERROR << "Could not return to the thread's mount namespace after copying a mount of " << pid << ": "
                      << std::strerror(errno);
            if (copy >= 0)
                ::close(copy);
            copy = -1;
            err = EPERM;
        }
        if (cwd >= 0 && ::fchdir(cwd) != 0)
            LOG_WARNING << "Could not return to the thread's working folder: " << std::strerror(errno);
    }
    for (int fd : {back, there, cwd})
        if (fd >= 0)
            ::close(fd);
    errno = err;
    return copy;
}

// Why the volume's mounts cannot be taken where one of them is hidden under a mount that is not
// the volume's (a tmpfs mounted over its folder): an unmount at that folder would take that
// mount away instead, and whatever it holds with it. Empty when none is.
std::string hiddenUnder(const std::string& path)
{
    const DeviceOfMounts of(path);
    const std::vector<MountEntry> table = readMountInfo();
    for (const MountEntry& m : table) {
        if (!of.mounts(m))
            continue;
        for (const MountEntry& over : table)
            if (over.parent == m.id && over.folder == m.folder && !of.mounts(over))
                return "its mount at " + m.folder + " is hidden under another mount (" + over.type + " from " +
                       over.source + ")";
    }
    return std::string();
}

// A mount as the take undoes it and gives it back.
VolumeLock::TakenMount takenMount(const MountEntry& entry)
{
    struct statvfs st {};
    const bool readOnly = ::statvfs(entry.folder.c_str(), &st) == 0 && (st.f_flag & ST_RDONLY);
    VolumeLock::TakenMount taken;
    taken.folder = entry.folder;
    taken.root = entry.root.empty() ? std::string("/") : entry.root;
    taken.readOnly = readOnly;
    taken.flags = mountFlags(entry.options) | (readOnly ? MS_RDONLY : 0);
    taken.type = entry.type;
    taken.superOptions = entry.superOptions;
    if (!LinuxMount::folderIdentity(entry.folder, taken.folderDevice, taken.folderInode))
        LOG_WARNING << "Could not tell the folder " << entry.folder << " beneath its mounts: " << std::strerror(errno);
    return taken;
}

// A placeholder as the table shows one: a tmpfs of the placeholders' source that can hold no file
// but its root (one inode), so that taking it off loses nothing, whoever made it.
bool isPlaceholder(const MountEntry& e)
{
    if (e.type != "tmpfs" || e.source != LinuxMount::kPlaceholderSource)
        return false;
    std::istringstream options(e.superOptions);
    for (std::string word; std::getline(options, word, ',');)
        if (word == "nr_inodes=1")
            return true;
    return false;
}

using LinuxMount::HeldFolder;

// A folder that is not held: every step through it fails.
const HeldFolder& noFolder()
{
    static const HeldFolder none;
    return none;
}

// Takes the placeholder with that id off the held folder where it is the folder's top mount and,
// with a device number, shows that file system (a mount made after it went may have got its
// id), never whatever else is on top by then (a mount someone made on it meanwhile). Through a
// descriptor of the placeholder itself, lazily: a process with its working folder in it is left
// in an empty, read-only folder.
bool unmountTop(const HeldFolder& at, unsigned id, unsigned long long device = 0)
{
    const std::string folder = at.path();
    const unsigned top = at.topId();
    if (id == 0 || top != id) {
        LOG_ERROR << "Not unmounting the top mount of " << folder << ": it is mount " << top << ", not mount " << id;
        errno = EBUSY;
        return false;
    }
    stepReached("take the placeholder off");
    if (at.detachTop(id, device))
        return true;
    const int err = errno;
    if (err == EBUSY)
        LOG_ERROR << "Not unmounting the top mount of " << folder << ": it is not the placeholder mount " << id
                  << " that was made there (another mount is on top, or one that got its id since)";
    else
        LOG_ERROR << "Could not take the placeholder off " << folder << ": " << std::strerror(err);
    errno = err;
    return false;
}

// The mounts at exactly the folder, from the top one down to the lowest.
std::vector<MountEntry> stackAt(const std::vector<MountEntry>& mounts, const std::string& folder)
{
    std::vector<MountEntry> stack;
    MountEntry at;
    if (folder.empty() || !topMountAt(mounts, folder, at))
        return stack;
    for (;;) {
        stack.push_back(at);
        const auto below = std::find_if(mounts.begin(), mounts.end(), [&at, &folder](const MountEntry& e) {
            return e.id == at.parent && e.folder == folder;
        });
        if (below == mounts.end() || stack.size() > mounts.size())
            return stack;
        at = *below;
    }
}

// The mounts at the held folder, from the top one down to the lowest: told from what shows there
// (its id, through the descriptor) and one reading of the table, so that a folder above it
// renamed meanwhile changes nothing.
std::vector<MountEntry> stackOf(const HeldFolder& at)
{
    std::vector<MountEntry> stack;
    const unsigned top = at.topId();
    if (top == 0 || top == at.parentMountId())
        return stack;
    const std::vector<MountEntry> table = readMountInfo();
    for (const MountEntry* e = mountWithId(table, top); e && stack.size() <= table.size();) {
        stack.push_back(*e);
        const MountEntry* below = mountWithId(table, e->parent);
        e = below && below->folder == e->folder ? below : nullptr;
    }
    return stack;
}

// Mounts lifted off a folder are never held only as descriptors, which a kill would close and
// lose (and a tmpfs's files with them): each is kept attached below this folder, as "<pid>-<n>",
// beside the record "<pid>-<n>.lift" of the folder it came from and of the process that lifted
// it, until it is back on that folder. What a process that ended left there goes back at the
// next start (putBackLiftedMounts).
std::string liftedFolder()
{
    // As the mount table names it: the kept copies are attached there without following links.
    return canonical(runtimeFolder()) + "/lifted";
}

constexpr const char* kLiftSuffix = ".lift";

// Lets go of a kept copy: its mount, its folder, then its record.
void releaseKept(const std::string& kept)
{
    stepReached("release the kept copy");
    if (::umount2(kept.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0 && errno != EINVAL && errno != ENOENT)
        LOG_WARNING << "Could not let go of the kept copy at " << kept << ": " << std::strerror(errno);
    ::rmdir(kept.c_str());
    ::unlink((kept + kLiftSuffix).c_str());
}

// Keeps the detached mount copy (with the mounts inside it) attached below the lifted folder, as
// one lifted off the held folder, its record written first; the kept copy's folder, or empty
// with errno. The descriptor stays the caller's.
std::string keepCopy(const HeldFolder& at, int copy)
{
    static std::atomic<unsigned> counter{0};
    const std::string folder = at.path();
    if (copy < 0 || folder.empty()) {
        errno = copy < 0 ? EBADF : ENOENT;
        return std::string();
    }
    const std::string store = liftedFolder();
    ::mkdir(runtimeFolder().c_str(), 0755);
    if (::mkdir(store.c_str(), 0700) != 0 && errno != EEXIST)
        return std::string();
    const std::string pid = selfInProc();
    const std::string kept = store + "/" + pid + "-" + std::to_string(counter++);
    std::string record = "folder " + escapeRecordField(folder) + "\npid " + pid + "\nstart " +
                         processStartTicks(std::atol(pid.c_str())) + "\nboot " + bootIdentity() + "\n";
    // The folder itself, so that the copy goes back onto that folder only.
    if (at.device() != 0 || at.inode() != 0)
        record += "device " + std::to_string(at.device()) + "\ninode " + std::to_string(at.inode()) + "\n";
    if (!writeFileAtomically(kept + kLiftSuffix, record, 0600))
        return std::string();
    int err = 0;
    if (::mkdir(kept.c_str(), 0700) != 0 && errno != EEXIST)
        err = errno;
    else if (!LinuxMount::attachMount(copy, kept, false))
        err = errno;
    if (err == 0)
        return kept;
    ::rmdir(kept.c_str());
    ::unlink((kept + kLiftSuffix).c_str());
    errno = err;
    return std::string();
}

// Keeps a copy of the held folder's top mount, where it is the mount with that id (with the
// mounts inside it), as keepCopy does; the kept copy's folder, or empty with errno.
std::string keepTop(const HeldFolder& at, unsigned id)
{
    const int copy = at.copyTop(id, true);
    stepReached("keep a copy");
    const std::string kept = keepCopy(at, copy);
    const int err = errno;
    if (copy >= 0)
        ::close(copy);
    errno = err;
    return kept;
}

// Attaches a copy of the kept mount (with the mounts inside it) on top of the held folder; false
// with errno.
bool attachKept(const std::string& kept, const HeldFolder& at)
{
    const int copy = ::open_tree(AT_FDCWD, kept.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE);
    stepReached("put a kept copy back");
    const bool ok = copy >= 0 && at.attach(copy, false);
    const int err = errno;
    if (copy >= 0)
        ::close(copy);
    errno = err;
    return ok;
}

// Mounts made on a placeholder (a user's, an automounter's), lifted off the folder while the
// placeholder goes: the folders of their kept copies, the lowest first, and what they are for
// the log.
struct Lifted {
    std::vector<std::string> kept;
    std::string said;
};

// Lifts every mount that sits on the mount with that id at the held folder (with below 0, every
// mount at the folder), the top one first: a copy of each (with the mounts inside it) is kept
// attached below the lifted folder, then the mount itself is detached, so that what is open on
// it goes on working on the same file system. False where one could not be lifted; those lifted
// stay in lifted.
bool liftOff(const HeldFolder& at, unsigned below, Lifted& lifted)
{
    const std::string folder = at.path();
    const std::vector<MountEntry> stack = stackOf(at);
    const auto bottom = below == 0 ? stack.end()
                                   : std::find_if(stack.begin(), stack.end(), [below](const MountEntry& e) { return e.id == below; });
    if (below != 0 && bottom == stack.end())
        return true;
    std::vector<std::string> kept;
    bool ok = true;
    for (auto m = stack.begin(); m != bottom && ok; ++m) {
        const std::string copy = keepTop(at, m->id);
        bool detached = false;
        if (!copy.empty()) {
            stepReached("lift");
            detached = at.detachTop(m->id);
        }
        if (!detached) {
            LOG_ERROR << "Could not lift the mount " << m->type << " " << m->source << " off the placeholder at "
                      << folder << ": " << std::strerror(errno);
            if (!copy.empty())
                releaseKept(copy);
            ok = false;
            break;
        }
        kept.insert(kept.begin(), copy);
        lifted.said = m->type + " " + m->source + (lifted.said.empty() ? "" : ", ") + lifted.said;
    }
    lifted.kept.insert(lifted.kept.begin(), kept.begin(), kept.end());
    return ok;
}

// Attaches the lifted mounts on top of the held folder again, the lowest first, lets go of each
// kept copy once it is back, and says so. A copy that cannot be put back stays kept for the next
// start.
void putBack(const HeldFolder& at, Lifted& lifted)
{
    if (lifted.kept.empty())
        return;
    const std::string folder = at.path();
    bool all = true;
    for (const std::string& kept : lifted.kept) {
        if (!attachKept(kept, at)) {
            LOG_ERROR << "Could not put a mount made on the placeholder at " << folder << " back on the folder ("
                      << std::strerror(errno) << "); it stays kept at " << kept << " for the next start";
            all = false;
            continue;
        }
        releaseKept(kept);
    }
    if (all)
        LOG_NOTICE << "Kept what was mounted on " << folder << " while its volume was away (" << lifted.said
                   << "): it stays mounted on top of the folder";
    lifted.kept.clear();
}

// How a mount on the placeholder ended when it was to take the placeholder's place.
enum class Replaced {
    done,      // it is in the placeholder's place
    notQuite,  // it stands on the folder, but the placeholder is still there (under or over it)
    putBack,   // it could not take the place and is back where it was, on top of the folder
    lost,      // it is on the folder no more: kept below the runtime folder for the next start
};

// A detached copy of a mount of the held folder (the volume, which the folder no longer shows)
// could not take the placeholder's place: it goes back where it was, on top of what shows at the
// folder (the placeholder, or the folder itself). Where even that cannot be, it is kept attached
// below the runtime folder with a record of the folder, so that the next start puts it back
// there: never left held by a descriptor alone, which would let the mount go with it.
Replaced backWhereItWas(const HeldFolder& at, int copy, const std::string& why)
{
    const std::string folder = at.path();
    stepReached("put the mount back where it was");
    if (at.attach(copy, false)) {
        LOG_ERROR << "The mount at " << folder << " could not take the placeholder's place (" << why
                  << "): it is back where it was, on top of the folder";
        return Replaced::putBack;
    }
    const std::string attachError = std::strerror(errno);
    const std::string kept = keepCopy(at, copy);
    if (!kept.empty())
        LOG_ERROR << "The mount at " << folder << " could not take the placeholder's place (" << why
                  << ") nor go back onto the folder (" << attachError << "): it is kept at " << kept
                  << ", and the next start puts it back on the folder";
    else
        LOG_ERROR << "The mount at " << folder << " could not take the placeholder's place (" << why
                  << ") nor go back onto the folder (" << attachError << "), and could not be kept ("
                  << std::strerror(errno) << "): it is mounted nowhere";
    return Replaced::lost;
}

// The mount with the id mount, on top of the held folder and sitting on the placeholder with that
// id, takes the placeholder's place with those flags: a copy of it goes beneath the placeholder,
// the mount itself is detached (what is open on it goes on reading and writing the same file
// system) and the placeholder comes off. Nothing is done where another mount is on top by then:
// that one would be copied and detached in its place. At every moment the folder shows either the
// file system or the read-only placeholder, so a write there fails or lands on the volume, never
// in the folder below. Where the kernel cannot mount beneath another mount, the placeholder
// comes off just before the copy is attached. Every step goes through the held folder, and the
// copy is held until the mount stands on the folder again (backWhereItWas).
Replaced replacePlaceholder(const HeldFolder& at, unsigned long flags, unsigned placeholder, unsigned mount,
                            unsigned long long device = 0)
{
    const std::string folder = at.path();
    const int copy = mount == 0 ? -1 : at.copyTop(mount, false);
    if (copy < 0) {
        LOG_ERROR << "Not taking the placeholder at " << folder << " away: mount " << mount
                  << " could not be copied from the top of the folder (" << std::strerror(errno) << ")";
        return Replaced::notQuite;
    }
    Replaced result = Replaced::notQuite;
    if (!LinuxMount::setMountFlags(copy, std::string(), flags)) {
        LOG_ERROR << "Could not give the mount at " << folder << " its flags: " << std::strerror(errno);
    } else if (stepReached("detach the mount on the placeholder"), !at.detachTop(mount)) {
        LOG_ERROR << "Not taking the placeholder at " << folder << " away: mount " << mount
                  << " could not be detached from the top of the folder (" << std::strerror(errno) << ")";
    } else if (stepReached("attach beneath the placeholder"), at.attach(copy, true)) {
        result = unmountTop(at, placeholder, device) ? Replaced::done : Replaced::notQuite;
    } else {
        const std::string beneath = std::strerror(errno);
        LOG_NOTICE << "Could not mount beneath the placeholder at " << folder << " (" << beneath
                   << "); it comes off first";
        if (!unmountTop(at, placeholder, device))
            result = backWhereItWas(at, copy, "it could not go beneath the placeholder (" + beneath +
                                                  "), and the placeholder could not come off");
        else if (at.attach(copy, false))
            result = Replaced::done;
        else
            result = backWhereItWas(at, copy, std::string("it could not be attached to the folder (") +
                                                  std::strerror(errno) + ")");
    }
    ::close(copy);
    return result;
}

// Takes the placeholder with that id off the held folder, wherever it is in the folder's mounts.
// What was mounted on it is kept: the lowest of those mounts takes the placeholder's place (a
// volume given back onto it, or one whose unmount was refused after the placeholder went beneath
// it, with its own flags), the others stay on top of it. False when it is not there, or where
// what was on it could not take its place. device as unmountTop's.
bool takePlaceholderOff(const HeldFolder& at, unsigned placeholder, unsigned long long device = 0)
{
    const std::vector<MountEntry> stack = stackOf(at);
    if (placeholder == 0 ||
        std::none_of(stack.begin(), stack.end(), [placeholder](const MountEntry& e) { return e.id == placeholder; }))
        return false;
    if (stack.front().id == placeholder)
        return unmountTop(at, placeholder, device);
    // All but the one right on the placeholder are lifted; that one takes its place.
    const auto on = std::find_if(stack.begin(), stack.end(), [placeholder](const MountEntry& e) {
        return e.parent == placeholder;
    });
    Lifted lifted;
    bool ok = on == stack.end() || liftOff(at, on->id, lifted);
    if (ok && on != stack.end())
        ok = replacePlaceholder(at, mountFlags(on->options), placeholder, on->id, device) == Replaced::done;
    putBack(at, lifted);
    return ok;
}

// The id of the placeholder this take mounted at the folder, 0 where it is gone (someone took it
// off): told by its unique id where the kernel has one, for a mount made after it went may have
// its id in the table. Whatever has that id is the placeholder only where it is one of the
// folder's mounts and shows the placeholder's file system (where a copy of it is held, its
// device number: no other file system has that number while the copy is held; else a
// placeholder's source and shape). Where the kernel did not tell its id, the top placeholder of
// the folder's mounts.
template <typename Ids>
unsigned placeholderOf(const Ids& ids, const std::string& folder, const HeldFolder& at)
{
    const auto known = ids.find(folder);
    const std::vector<MountEntry> stack = stackOf(at);
    if (known != ids.end() && known->second.id != 0) {
        const unsigned id = tableIdOfUnique(known->second.unique, known->second.id);
        const unsigned long long device = known->second.device;
        for (const MountEntry& e : stack)
            if (e.id == id && id != 0)
                return (device != 0 ? ::makedev(e.major, e.minor) == device : isPlaceholder(e)) ? id : 0;
        return 0;
    }
    for (const MountEntry& e : stack)
        if (isPlaceholder(e))
            return e.id;
    return 0;
}

// The device number of the placeholder's file system this take holds a copy of at the folder;
// 0 where none is held.
template <typename Ids>
unsigned long long placeholderDevice(const Ids& ids, const std::string& folder)
{
    const auto known = ids.find(folder);
    return known == ids.end() ? 0 : known->second.device;
}

// A detached copy of the held folder's top mount where that is the placeholder with that id, as
// the table shows it, with its file system's device number; -1 where it is not.
int copyOfTopPlaceholder(const HeldFolder& at, unsigned id, unsigned long long& device)
{
    const int copy = id == 0 ? -1 : at.copyTop(id, false);
    if (copy < 0)
        return -1;
    struct stat st {};
    if (::fstat(copy, &st) == 0 && at.topId() == id)
        for (const MountEntry& e : readMountInfo())
            if (e.id == id && isPlaceholder(e) && ::makedev(e.major, e.minor) == st.st_dev) {
                device = st.st_dev;
                return copy;
            }
    ::close(copy);
    return -1;
}

// The volume at path was just mounted at the held folder (its mount there has the id volume) on
// top of mounts someone made on the placeholder while its file system started. Those mounts, and
// any made on the volume since, are lifted into lifted (the lowest first) and the volume goes
// right onto the placeholder, from where it takes the placeholder's place as usual; the caller
// puts the lifted mounts back on top of it. The volume's new id, or 0 where it could not be
// moved (what was lifted is in lifted all the same; a volume detached that could not go onto the
// placeholder is put back as backWhereItWas does).
unsigned ontoPlaceholder(const std::string& path, const HeldFolder& at, unsigned volume, unsigned placeholder,
                         Lifted& lifted)
{
    if (!liftOff(at, volume, lifted) || at.topId() != volume)
        return 0;
    const std::string folder = at.path();
    // The volume is held by a detached copy while the mounts beneath it are lifted.
    const int copy = at.copyTop(volume, false);
    if (copy < 0) {
        LOG_ERROR << "Could not copy the mount of " << path << " at " << folder << ": " << std::strerror(errno);
        return 0;
    }
    unsigned moved = 0;
    stepReached("detach the volume off the mounts made on the placeholder");
    if (!at.detachTop(volume)) {
        LOG_ERROR << "Could not take the mount of " << path << " at " << folder << " off the mounts made beneath it: "
                  << std::strerror(errno);
    } else {
        liftOff(at, placeholder, lifted);
        stepReached("attach the volume on the placeholder");
        if (!at.attach(copy, false)) {
            LOG_ERROR << "Could not mount " << path << " at " << folder << " again: " << std::strerror(errno);
            backWhereItWas(at, copy, "it could not be attached on the placeholder");
        } else {
            const unsigned top = at.topId();
            const std::vector<MountEntry> table = readMountInfo();
            const MountEntry* e = mountWithId(table, top);
            if (e && e->parent == placeholder)
                moved = top;
        }
    }
    ::close(copy);
    return moved;
}

// A detached copy of the folder of the volume's mount that shows the file system's folder root
// (as folderShowing names it), reached through that very mount: its folder opened without a
// link on the way and proven by the mount's id, the folder inside it without leaving the mount.
// -1 with errno.
int copyOfVolumeMount(const MountEntry& mount, const std::string& root)
{
    const int at = LinuxMount::openFolder(mount.folder);
    if (at < 0)
        return -1;
    if (LinuxMount::mountIdAt(at, std::string()) != mount.id) {
        ::close(at);
        errno = EBUSY;
        return -1;
    }
    const std::string above = mount.root == "/" ? std::string() : mount.root;
    const std::string inside = root == mount.root ? std::string() : root.substr(above.size() + 1);
    int shown = at;
    if (!inside.empty()) {
        struct open_how how {};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV;
        shown = static_cast<int>(::syscall(SYS_openat2, at, inside.c_str(), &how, sizeof how));
    }
    const int copy = shown < 0 ? -1 : ::open_tree(shown, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH);
    const int err = errno;
    if (shown >= 0 && shown != at)
        ::close(shown);
    ::close(at);
    errno = err;
    return copy;
}

// A volume mounted afresh is mounted first at a folder of this process's own below the runtime
// folder, which no user can change, and then moved onto its folder through the held descriptor:
// no path handed to the daemon or the kernel reaches a user's folders. The staging folder is a
// private mount of its own (a mount whose parent is shared cannot be moved),
// "<pid>-<start>-<n>", with the folder's own path below it; the daemon is started there and
// given that path without its leading "/", so that its command line names the folder as one
// typed relative to "/" would (a FUSE mount is told by its daemon's command line, and the
// daemon works in "/" once it runs in the background). What a process that ended left there
// goes at the next start (dropLeftStages).
std::string stagingRoot()
{
    return canonical(runtimeFolder()) + "/mounting";
}

// Removes the folder and the empty folders below it, never a file and never in another file
// system (a mount left there).
void removeFolders(const std::string& folder, dev_t device)
{
    if (DIR* dir = ::opendir(folder.c_str())) {
        std::vector<std::string> below;
        while (dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            struct stat st {};
            if (name != "." && name != ".." && ::lstat((folder + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                st.st_dev == device)
                below.push_back(folder + "/" + name);
        }
        ::closedir(dir);
        for (const std::string& b : below)
            removeFolders(b, device);
    }
    ::rmdir(folder.c_str());
}

class Stage {
public:
    Stage() = default;
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;
    ~Stage() { release(); }

    // Makes the staging folder for the folder; false with errno.
    bool make(const std::string& folder)
    {
        static std::atomic<unsigned> counter{0};
        const std::string root = stagingRoot();
        ::mkdir(runtimeFolder().c_str(), 0755);
        if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        const std::string self = selfInProc();
        m_base = root + "/" + self + "-" + processStartTicks(std::atol(self.c_str())) + "-" + std::to_string(counter++);
        if (::mkdir(m_base.c_str(), 0700) != 0)
            return false;
        struct stat st {};
        ::lstat(m_base.c_str(), &st);
        m_device = st.st_dev;
        if (::mount(m_base.c_str(), m_base.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return false;
        m_bound = true;
        if (::mount(nullptr, m_base.c_str(), nullptr, MS_PRIVATE, nullptr) != 0)
            return false;
        m_folder = m_base;
        m_name.clear();
        std::istringstream steps(folder);
        for (std::string step; std::getline(steps, step, '/');) {
            if (step.empty())
                continue;
            m_folder += "/" + step;
            m_name += (m_name.empty() ? "" : "/") + step;
            if (::mkdir(m_folder.c_str(), 0700) != 0 && errno != EEXIST)
                return false;
        }
        return !m_name.empty();
    }
    // Where the volume is mounted: the staging folder, the folder's path relative to it, and the
    // whole path.
    const std::string& base() const { return m_base; }
    const std::string& name() const { return m_name; }
    const std::string& folder() const { return m_folder; }

    // Moves the mount with that id at the staging folder onto the held folder; false with errno
    // (the mount stays where it is).
    bool moveOnto(const HeldFolder& at, unsigned id) const
    {
        const int mount = ::open_tree(AT_FDCWD, m_folder.c_str(), OPEN_TREE_CLOEXEC);
        if (mount < 0)
            return false;
        bool ok = false;
        if (id == 0 || LinuxMount::mountIdAt(mount, std::string()) != id)
            errno = EBUSY;
        else
            ok = at.attach(mount, false);
        const int err = errno;
        ::close(mount);
        errno = err;
        return ok;
    }
    // Whether the file system mounted at the staging folder answers a look through it within
    // kMountAnswerLimit: a FUSE daemon that died after it mounted the volume (or stopped) leaves
    // a mount that fails or holds every call, which must never be put on the folder in the
    // volume's place. False with errno: ETIMEDOUT where it does not answer, else the look's own
    // (ENOTCONN for a daemon that is gone).
    bool answers() const
    {
        MountedSpace space;
        errno = mountedSpaceWithin(m_folder, space);
        return errno == 0;
    }
    // Takes whatever is mounted at the staging folder off.
    void dropMount() const
    {
        if (!m_folder.empty())
            ::umount2(m_folder.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    }
    // Lets go of the staging folder: its private mount, then the folders. Lazily where nothing
    // is mounted in it any more (the daemon may still work in it for a moment, until it goes
    // into the background); where something still is, it stays for the next start.
    void release()
    {
        if (m_base.empty())
            return;
        const std::string below = m_base + "/";
        const std::vector<MountEntry> table = readMountInfo();
        const bool holds = std::any_of(table.begin(), table.end(), [&below](const MountEntry& e) {
            return e.folder.compare(0, below.size(), below) == 0;
        });
        if (m_bound && (holds || ::umount2(m_base.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0)) {
            LOG_WARNING << "Could not let go of the staging folder " << m_base << ": "
                        << (holds ? std::string("something is still mounted in it") : std::string(std::strerror(errno)))
                        << "; it goes at the next start";
            m_base.clear();
            return;
        }
        removeFolders(m_base, m_device);
        m_base.clear();
        m_bound = false;
    }

private:
    std::string m_base;
    std::string m_name;
    std::string m_folder;
    dev_t m_device = 0;
    bool m_bound = false;
};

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
    while (!m_placeheld.empty())
        removePlaceholder(m_placeheld.back());
    letGoOfFolders();
    leaveHostMounts();
}

bool VolumeLock::enterHostMounts(const std::string& path)
{
    const ProcessLookRight look;
    if (m_ownMounts >= 0)
        return true;
    // Process 1's namespace is the host's. Reading its link passes the kernel's ptrace access
    // check: a process with fewer capabilities than process 1 needs CAP_SYS_PTRACE for it (and
    // under a /proc with hidepid=invisible does not even see process 1 without it). Not being
    // able to tell is not being in the same namespace: the take would then unmount only this
    // process's copies while the host's daemon kept the volume.
    const ino_t host = namespaceOf("/proc/1/ns/mnt");
    const int unread = errno;
    const ino_t own = namespaceOf("/proc/thread-self/ns/mnt");
    if (host == 0) {
        // Where only the link is refused (a confined process may not look at process 1 at all),
        // its mount table still tells: a mount belongs to one namespace, so the same root mount
        // means the same namespace.
        const std::vector<MountEntry> hostMounts = mountTableOf("1");
        const std::vector<MountEntry> ownMounts = readMountInfo();
        const auto rootId = [](const std::vector<MountEntry>& mounts) {
            unsigned id = 0;
            for (const MountEntry& m : mounts)
                if (m.folder == "/")
                    id = m.id;  // the last one listed is the top
            return id;
        };
        if (!hostMounts.empty() && rootId(hostMounts) != 0 && rootId(hostMounts) == rootId(ownMounts))
            return true;
        // A volume this process mounted in its own namespace, of which the host's has no mount,
        // is taken here (the other namespaces' copies are looked for before the unmount).
        const DeviceOfMounts of(path);
        const auto mounted = [&of](const std::vector<MountEntry>& mounts) {
            return std::any_of(mounts.begin(), mounts.end(), [&of](const MountEntry& m) { return of.mounts(m); });
        };
        if (!hostMounts.empty() && !mounted(hostMounts) && mounted(ownMounts)) {
            LOG_INFO << path << " is mounted in this process's own mount namespace only; it is taken there";
            return true;
        }
        m_holders = hostMounts.empty()
                        ? std::string("this process cannot read the host's mount namespace (/proc/1: ") +
                              std::strerror(unread) + "); it needs the capability to look at process 1 (CAP_SYS_PTRACE)"
                        : std::string("this process cannot read the host's mount namespace (/proc/1/ns/mnt: ") +
                              std::strerror(unread) +
                              ") and has mounts of its own; it needs the capability to look at process 1 "
                              "(CAP_SYS_PTRACE)";
        LOG_WARNING << "Could not read the host's mount namespace: " << std::strerror(unread);
        return fail(ERROR_ACCESS_DENIED);
    }
    if (own == 0 || host == own)
        return true;
    const bool mountedHere = !mountsOf(path).empty();
    // A thread that shares its folders with the others may not change its mount namespace:
    // this one gets its own first (its root and working folder only, the process keeps its).
    const int self = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    const int target = ::open("/proc/1/ns/mnt", O_RDONLY | O_CLOEXEC);
    int err = 0;
    if (self < 0 || target < 0)
        err = errno;
    else if (::unshare(CLONE_FS) != 0 || ::setns(target, CLONE_NEWNS) != 0)
        err = errno;
    if (target >= 0)
        ::close(target);
    if (err != 0) {
        if (self >= 0)
            ::close(self);
        m_holders = std::string("this process has mounts of its own and may not reach the host's (") +
                    std::strerror(err) + ")";
        LOG_WARNING << "Could not enter the host's mount namespace: " << std::strerror(err);
        return fail(ERROR_ACCESS_DENIED);
    }
    m_ownMounts = self;
    m_thread = ::syscall(SYS_gettid);
    if (mountedHere && mountsOf(path).empty()) {
        // Mounted by this process in its own namespace only: that is where it is taken.
        leaveHostMounts();
        LOG_INFO << path << " is mounted in this process's own mount namespace only; it is taken there";
        return true;
    }
    LOG_INFO << "Working in the host's mount namespace";
    return true;
}

void VolumeLock::leaveHostMounts()
{
    if (m_ownMounts < 0)
        return;
    if (::syscall(SYS_gettid) != m_thread)
        LOG_ERROR << "A volume taken in the host's mount namespace was let go by another thread";
    else if (::setns(m_ownMounts, CLONE_NEWNS) != 0)
        LOG_ERROR << "Could not return to the process's mount namespace: " << std::strerror(errno);
    ::close(m_ownMounts);
    m_ownMounts = -1;
}

bool VolumeLock::open(const std::string& path)
{
    close();
    m_unmounted.clear();
    letGoOfFolders();
    m_holders.clear();
    if (!enterHostMounts(path))
        return false;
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

std::string VolumeLock::hiddenUnderAnotherMount(const std::string& path) { return hiddenUnder(path); }

bool VolumeLock::unmountAll()
{
    // Mounts stacked on one folder come off one at a time; the table is read again after each.
    for (int round = 0; round < 64; ++round) {
        std::vector<MountEntry> mounts = mountsOf(m_path);
        // Before anything is unmounted: a copy of a mount elsewhere that the unmount would not
        // reach keeps the volume, mounted here or not.
        if (round == 0 && !checkCopies(mounts))
            return false;
        if (mounts.empty())
            return true;
        if (round == 0) {
            const std::string hidden = hiddenUnder(m_path);
            if (!hidden.empty()) {
                m_holders = hidden;
                LOG_WARNING << m_path << " is not taken: " << hidden;
                return fail(ERROR_SHARING_VIOLATION);
            }
        }
        if (round == 0 && storageBackend()->refusesUnmount(m_path)) {
            return fail(ERROR_SHARING_VIOLATION);
        }
        if (round == 0 && !checkHolders(mounts))
            return false;
        const MountEntry& last = mounts.back();
        Unmounted gone = takenMount(last);
        // Held from where the volume's mount stands before anything is unmounted: every later
        // step at the folder goes through it, never through its path looked up again.
        if (!holdFolder(gone, last.id)) {
            m_holders = folderNotHeld(last.folder, errno);
            LOG_WARNING << m_path << " is not taken: " << m_holders;
            return fail(ERROR_SHARING_VIOLATION);
        }
        const HeldFolder& held = heldAt(last.folder);
        // The lowest of the volume's mounts on a folder comes off last: what it sat on stays.
        m_satOn[last.folder] = last.parent;
        // The folder shows the read-only placeholder from the moment the volume goes.
        placeBeneath(last, mounts);
        // By its id: where someone's mount covers the volume's at the folder, an unmount of the
        // folder would take theirs.
        const unsigned top = held.topId();
        if (top != last.id) {
            LOG_WARNING << "Could not unmount " << last.folder << ": the volume's mount there is under another mount ("
                        << top << ")";
            return fail(ERROR_SHARING_VIOLATION);
        }
        // A look into the volume by another process (a scan of open files that follows /proc's
        // links to them, a stat of a path on it) holds its mount for an instant and makes the
        // unmount busy: a busy unmount is tried again for a moment before it counts, and a holder
        // that stays is named as before.
        stepReached("unmount the volume");
        bool unmounted = held.unmountTop(last.id);
        for (int tries = 0; !unmounted && errno == EBUSY && tries < kBusyUnmountTries; ++tries) {
            std::this_thread::sleep_for(kBusyUnmountPause);
            unmounted = held.unmountTop(last.id);
        }
        if (!unmounted) {
            const int err = errno;
            LOG_WARNING << "Could not unmount " << last.folder << ": " << std::strerror(err);
            if (err == EBUSY)
                checkHolders(mounts);
            return fail(err == EBUSY ? ERROR_SHARING_VIOLATION : errorFromErrno(err));
        }
        LOG_INFO << m_path << ": unmounted " << last.folder << " at " << sinceTake() << " ms";
        m_unmounted.push_back(std::move(gone));
    }
    return fail(ERROR_SHARING_VIOLATION);
}

bool VolumeLock::checkHolders(const std::vector<MountEntry>& mounts, bool daemonOnly)
{
    struct stat node {};
    if (::fstat(m_fd, &node) != 0 || !S_ISBLK(node.st_mode))
        return true;
    std::vector<dev_t> volumes;
    std::vector<std::string> folders;
    for (const MountEntry& m : mounts) {
        struct stat st {};
        if (::stat(m.folder.c_str(), &st) == 0 && std::find(volumes.begin(), volumes.end(), st.st_dev) == volumes.end())
            volumes.push_back(st.st_dev);
        folders.push_back(canonical(m.folder));
    }
    const std::string self = selfInProc();
    // A program that only has the device open may be probing it (a listing of the drives, as
    // another run does before it waits for the drive, or udev's blkid after a change): such a
    // holder lets go within milliseconds, so it is named only when it still holds the device a
    // moment later. Any other holder is named at once.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::string named;
    for (;;) {
        named.clear();
        bool onlyDevices = true;
        for (Holder& h : scanHolders(node.st_rdev, volumes)) {
            if (h.fuse && h.device) {
                // The daemon that serves the volume: its command line mounts it again as the user
                // had it (its own options), naming the folder it was started for.
                captureDaemon(h.pid, folders);
                continue;
            }
            if (daemonOnly)
                continue;
            for (const std::string& thing : h.things) {
                // This process's own handle of the device is the one the take works through.
                if (h.pid == self && thing.rfind("device ", 0) == 0)
                    continue;
                onlyDevices = onlyDevices && thing.rfind("device ", 0) == 0;
                named += (named.empty() ? "" : ", ") + h.name + " (" + h.pid + "): " + thing;
            }
        }
        if (named.empty() || !onlyDevices || std::chrono::steady_clock::now() >= until)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (daemonOnly)
        return true;
    LOG_INFO << m_path << ": holders looked for in " << sinceTake() << " ms";
    if (named.empty())
        return true;
    m_holders = named;
    LOG_WARNING << m_path << " is held: " << named;
    return fail(ERROR_SHARING_VIOLATION);
}

bool VolumeLock::checkCopies(const std::vector<MountEntry>& mounts)
{
    // A sandbox being set up holds a copy of every mount for a moment: only a copy still held
    // kSettingUp later names its holders.
    const auto until = std::chrono::steady_clock::now() + kSettingUp;
    std::string copies = copiesElsewhere(m_path, mounts);
    while (!copies.empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        copies = copiesElsewhere(m_path, mounts);
    }
    LOG_INFO << m_path << ": other mount namespaces looked at in " << sinceTake() << " ms";
    if (copies.empty())
        return true;
    m_holders = "a copy of its mount is held in another mount namespace, out of reach of an unmount here, by " + copies;
    LOG_WARNING << m_path << " is held: " << m_holders;
    return fail(ERROR_SHARING_VIOLATION);
}

long long VolumeLock::sinceTake() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_takeStart)
        .count();
}

bool VolumeLock::placeheld(const std::string& folder) const
{
    return std::find(m_placeheld.begin(), m_placeheld.end(), folder) != m_placeheld.end();
}

void VolumeLock::captureDaemon(const std::string& pid, const std::vector<std::string>& folders)
{
    const ProcessLookRight look;
    std::vector<std::string> args = commandLine(pid);
    // Its two names, the device and the folder, stand apart from its options.
    const std::vector<size_t> names = commandLineNames(args);
    if (names.size() != 2)
        return;
    std::string& device = args[names[0]];
    std::string& folder = args[names[1]];
    // A name typed relative to the daemon's working folder at its start: that folder where the
    // daemon still works there, else the volume's mount folder the name ends with (ntfs-3g works
    // in "/" once it runs in the background).
    const std::string cwd = linkTarget("/proc/" + pid + "/cwd");
    auto resolved = [&cwd](const std::string& name) {
        return name[0] == '/' ? canonical(name) : canonical(cwd + "/" + name);
    };
    std::string found;
    if (std::find(folders.begin(), folders.end(), resolved(folder)) != folders.end()) {
        found = folder[0] == '/' ? folder : resolved(folder);
    } else if (folder[0] != '/') {
        // The name without its "." and leading ".." steps is the end of the folder's path.
        std::string tail;
        std::istringstream steps(folder);
        for (std::string step; std::getline(steps, step, '/');)
            if (!step.empty() && step != "." && !(step == ".." && tail.empty()))
                tail += "/" + step;
        for (const std::string& f : folders)
            if (!tail.empty() && f.size() > tail.size() && f.compare(f.size() - tail.size(), tail.size(), tail) == 0) {
                if (!found.empty()) {
                    LOG_INFO << "The folder " << folder << " that the daemon " << pid << " of " << m_path
                             << " names fits more than one of its mounts";
                    return;
                }
                found = f;
            }
    }
    if (found.empty())
        return;
    folder = found;
    if (device[0] != '/')
        device = m_path;
    m_daemon = args;
    m_daemonFolder = found;
}

void VolumeLock::removePlaceholder(const std::string& name)
{
    // A copy: the name may be the very entry that goes.
    const std::string folder = name;
    auto at = std::find(m_placeheld.begin(), m_placeheld.end(), folder);
    if (at == m_placeheld.end())
        return;
    m_placeheld.erase(at);
    const unsigned id = placeholderOf(m_placeholderIds, folder, heldAt(folder));
    // The copy of the placeholder is held until it is off.
    const PlaceholderId held = m_placeholderIds[folder];
    m_placeholderIds.erase(folder);
    // By its own id, never whatever is on top of the folder: that may be the user's volume, or
    // a mount someone made on the placeholder, which stays.
    if (!takePlaceholderOff(heldAt(folder), id, held.device))
        LOG_WARNING << "The placeholder at " << folder << " is gone";
}

void VolumeLock::pinPlaceholder(const std::string& folder)
{
    const auto known = m_placeholderIds.find(folder);
    if (known == m_placeholderIds.end() || known->second.held)
        return;
    unsigned long long device = 0;
    const int copy = copyOfTopPlaceholder(heldAt(folder), known->second.id, device);
    if (copy < 0) {
        LOG_INFO << "Could not hold a copy of the placeholder at " << folder
                 << "; it is told by its id and its shape only";
        return;
    }
    known->second.held = std::shared_ptr<int>(new int(copy), [](int* fd) {
        ::close(*fd);
        delete fd;
    });
    known->second.device = device;
}

void VolumeLock::placeBeneath(const MountEntry& mount, const std::vector<MountEntry>& volumeMounts)
{
    if (!m_placeholders || placeheld(mount.folder))
        return;
    // Another of the volume's mounts on the same folder shows once this one is gone: the
    // placeholder goes beneath the last of them.
    if (std::count_if(volumeMounts.begin(), volumeMounts.end(),
                      [&mount](const MountEntry& e) { return e.folder == mount.folder; }) > 1)
        return;
    // Only under the top mount of the folder, and not under one with mounts inside it: its
    // unmount fails then, and the placeholder could come out from under it again only with
    // those mounts detached.
    const std::vector<MountEntry> all = readMountInfo();
    MountEntry top;
    if (!topMountAt(all, mount.folder, top) || top.id != mount.id ||
        std::any_of(all.begin(), all.end(), [&mount](const MountEntry& e) { return e.parent == mount.id; }))
        return;
    PlaceholderId id;
    if (LinuxMount::mountPlaceholder(heldAt(mount.folder), true, &id.id, &id.unique)) {
        m_placeheld.push_back(mount.folder);
        m_placeholderIds[mount.folder] = id;
        m_beneath = true;
    } else {
        LOG_INFO << "Could not put a placeholder beneath the volume at " << mount.folder << " ("
                 << std::strerror(errno) << "); it goes over the folder after the unmount";
    }
}

bool VolumeLock::lock()
{
    if (m_fd < 0) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (m_locked)
        return true;
    // Each step is logged with the time since the take began: a volume kept away long on a
    // loaded machine shows where the time went.
    m_takeStart = std::chrono::steady_clock::now();
    m_survivorPids.clear();
    m_survivors.clear();
    if (!unmountAll())
        return false;
    if (m_placeholders) {
        for (const Unmounted& u : m_unmounted) {
            // A placeholder put beneath the volume is the folder's top mount now.
            if (std::find(m_placeheld.begin(), m_placeheld.end(), u.folder) != m_placeheld.end()) {
                pinPlaceholder(u.folder);
                continue;
            }
            // An empty read-only file system: a write there fails with EROFS instead of landing
            // in the folder below, where it would vanish once the volume is back.
            PlaceholderId id;
            if (LinuxMount::mountPlaceholder(heldAt(u.folder), false, &id.id, &id.unique)) {
                m_placeheld.push_back(u.folder);
                m_placeholderIds[u.folder] = id;
                pinPlaceholder(u.folder);
            }
            else {
                LOG_WARNING << "Could not close " << u.folder << " while its volume is away: " << std::strerror(errno);
            }
        }
    }
    // The exclusive open proves that nobody holds the partition any more. Linux lets only one
    // exclusive holder into a disk: kept here, the partition's claim would refuse the drive's own
    // exclusive open, which from then on keeps every partition from being mounted or claimed. So
    // the claim is given up at once and the volume is held through the shared handle.
    if (!m_placeheld.empty())
        LOG_INFO << m_path << ": folders closed while it is away at " << sinceTake() << " ms";
    // Until the device is free: a FUSE daemon lets go of it a moment after its last mount is
    // gone. A copy of the volume's mount left in another mount namespace (one the unmount did not
    // reach, or one made after the copies were looked for) keeps it for as long as that namespace
    // lives: the other namespaces are looked at again every 100 ms while the volume is held, and
    // a copy still there kSettingUp after it was first seen names its holders at once; the
    // volume is then given back from that copy (mountAgain).
    const auto until = std::chrono::steady_clock::now() + kReleaseWait;
    auto nextLook = std::chrono::steady_clock::now();
    bool copySeen = false;
    auto copySince = nextLook;
    struct stat st {};
    const bool block = ::fstat(m_fd, &st) == 0 && S_ISBLK(st.st_mode);
    bool free = false;
    for (;;) {
        if (!block || !heldByOtherProcess(st.st_rdev)) {
            if (!free)
                LOG_INFO << m_path << ": no other process holds the device at " << sinceTake() << " ms";
            free = true;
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
                LOG_INFO << m_path << ": taken, claimed and flushed at " << sinceTake() << " ms";
                return true;
            }
            if (errno != EBUSY)
                return fail(errorFromErrno(errno));
        }
        const auto now = std::chrono::steady_clock::now();
        if (block && now >= nextLook) {
            nextLook = now + std::chrono::milliseconds(100);
            SurvivingCopy survivor;
            const std::string copies = copiesElsewhere(m_path, {}, &survivor);
            if (copies.empty()) {
                copySeen = false;
            } else if (!copySeen) {
                copySeen = true;
                copySince = now;
            } else if (now - copySince >= kSettingUp) {
                m_survivorPids = survivor.pids;
                m_survivors = survivor.mounts;
                m_holders = "a copy of its mount is held in another mount namespace, which the unmount here did not "
                            "reach, by " + copies;
                LOG_WARNING << m_path << " is held after its unmount at " << sinceTake() << " ms: " << m_holders;
                return fail(ERROR_SHARING_VIOLATION);
            }
        }
        if (now >= until) {
            LOG_WARNING << m_path << ": still held by another process at " << sinceTake() << " ms";
            return fail(ERROR_SHARING_VIOLATION);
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

VolumeLock::Taking VolumeLock::plannedTake()
{
    Taking taking;
    const std::vector<MountEntry> mounts = mountsOf(m_path);
    for (const MountEntry& entry : mounts)
        taking.mounts.push_back(takenMount(entry));
    if (m_fd >= 0 && !taking.mounts.empty()) {
        checkHolders(mounts, true);
        taking.daemon = m_daemon;
        taking.daemonFolder = m_daemonFolder;
    }
    return taking;
}

bool VolumeLock::mountBackAsTaken(const std::string& path, const Taking& taken, const std::string& fileSystem,
                                  const std::map<std::string, LinuxMount::HeldFolder>& held)
{
    VolumeLock lock;
    lock.m_path = path;
    for (const auto& [folder, h] : held) {
        HeldFolder copy = h.duplicate();
        if (copy.held())
            lock.m_held.emplace(folder, std::move(copy));
    }
    // Given back in the order lock would have unmounted them: the last mount first.
    lock.m_unmounted.assign(taken.mounts.rbegin(), taken.mounts.rend());
    lock.m_daemon = taken.daemon;
    lock.m_daemonFolder = taken.daemonFolder;
    lock.m_fileSystem = fileSystem;
    return lock.mountAgain();
}

std::vector<std::string> VolumeLock::unmountedFolders() const
{
    std::vector<std::string> folders;
    for (const Unmounted& u : m_unmounted)
        folders.push_back(u.folder);
    return folders;
}

unsigned VolumeLock::volumeMountAt(const std::string& folder, unsigned on) const
{
    for (const MountEntry& e : mountsOf(m_path))
        if (e.folder == folder && (on == 0 || e.parent == on))
            return e.id;
    return 0;
}

bool VolumeLock::mountAsBefore(const Unmounted& u, const std::string& working, const std::string& name)
{
    const std::string at = working + "/" + name;
    if (u.type.rfind("fuse", 0) == 0) {
        if (m_daemon.empty())
            return false;
        std::vector<std::string> args(m_daemon.begin() + 1, m_daemon.end());
        for (std::string& a : args)
            if (a == m_daemonFolder)
                a = name;
        // A FUSE daemon that served the volume before may still hold the device a moment.
        LinuxMount::waitUntilReleased(m_path);
        Process daemon;
        // It parses the volume: it goes without the right to look at other processes.
        daemon.setWithoutLookRight(true);
        if (!daemon.start(m_daemon[0], args, working, 0)) {
            LOG_WARNING << "Could not start " << m_daemon[0] << " to mount " << m_path << " again";
            return false;
        }
        daemon.closeInput();
        daemon.waitForEnd();
        if (daemon.exitCode() != 0 || volumeMountAt(at, 0) == 0) {
            LOG_WARNING << m_daemon[0] << " could not mount " << m_path << " for " << u.folder << " again ("
                        << daemon.exitCode() << ")";
            return false;
        }
    } else if (!u.type.empty()) {
        if (::mount(m_path.c_str(), at.c_str(), u.type.c_str(), u.flags, kernelMountData(u.superOptions).c_str()) != 0) {
            LOG_WARNING << "Could not mount " << m_path << " (" << u.type << ") for " << u.folder
                        << " with its options again: " << std::strerror(errno);
            return false;
        }
    } else {
        return false;
    }
    return true;
}

VolumeLock::Settled VolumeLock::settle(const Unmounted& u, unsigned volume)
{
    const HeldFolder& held = heldAt(u.folder);
    // A mount made on the folder in the instant the volume came back sits on the volume: it is
    // lifted while the volume settles, and stays on top of it.
    Lifted above;
    liftOff(held, volume, above);
    Settled settled = Settled::notQuite;
    if (held.topId() != volume) {
        if (!mountWithId(readMountInfo(), volume)) {
            LOG_ERROR << "The mount of " << m_path << " at " << u.folder << " is gone";
            settled = Settled::failed;
        } else {
            LOG_WARNING << "The mount of " << m_path << " at " << u.folder << " is not on top of the folder: it keeps "
                        << "the flags it was mounted with";
        }
    } else if (!placeheld(u.folder)) {
        if (held.setTopFlags(volume, u.flags))
            settled = Settled::done;
        else
            LOG_WARNING << "Could not give " << u.folder << " its mount flags again: " << std::strerror(errno);
    } else {
        // Where the volume cannot take the placeholder's place but stays on the folder, the
        // placeholder stays known: it is taken off at the end of the give-back all the same.
        switch (replacePlaceholder(held, u.flags, placeholderOf(m_placeholderIds, u.folder, held), volume,
                                   placeholderDevice(m_placeholderIds, u.folder))) {
        case Replaced::done:
            settled = Settled::done;
            m_placeheld.erase(std::find(m_placeheld.begin(), m_placeheld.end(), u.folder));
            m_placeholderIds.erase(u.folder);
            break;
        case Replaced::notQuite:
            break;
        case Replaced::putBack:
        case Replaced::lost:
            settled = Settled::failed;
            break;
        }
    }
    putBack(held, above);
    return settled;
}

bool VolumeLock::mountOne(Unmounted& u)
{
    // Where the kernel could not put the placeholder beneath the volume, it cannot put the
    // volume beneath the placeholder either: the placeholder comes off first, but only once the
    // volume is ready to go onto the folder (a bind tries beneath it first, and takes it off
    // where that fails): where the give-back fails before, it stays for the next start.
    const HeldFolder& held = heldAt(u.folder);
    const std::vector<MountEntry> mounts = mountsOf(m_path);
    // A bind: a detached copy of a mount of the volume (copy), with this mount's own flags, put
    // beneath the placeholder (or at the bare folder).
    const auto bind = [this, &u, &held](int copy, const std::string& source) {
        stepReached("bind the volume");
        bool ok = copy >= 0 && LinuxMount::setMountFlags(copy, std::string(), u.flags);
        if (ok && placeheld(u.folder)) {
            m_placeheld.erase(std::find(m_placeheld.begin(), m_placeheld.end(), u.folder));
            const unsigned id = placeholderOf(m_placeholderIds, u.folder, held);
            const PlaceholderId placeholder = m_placeholderIds[u.folder];
            m_placeholderIds.erase(u.folder);
            if (held.attach(copy, true))
                ok = takePlaceholderOff(held, id, placeholder.device);
            else
                ok = takePlaceholderOff(held, id, placeholder.device) && held.attach(copy, false);
        } else if (ok) {
            ok = held.attach(copy, false);
        }
        const int err = errno;
        if (copy >= 0)
            ::close(copy);
        if (!ok) {
            LOG_WARNING << "Could not bind " << source << " at " << u.folder << " again: " << std::strerror(err);
            setLastError(errorFromErrno(err));
        }
        return ok;
    };
    // The volume stayed mounted in another namespace only, which keeps its device: the file
    // system cannot be mounted afresh (its FUSE daemon still holds the device), so the mount
    // comes back as a bind of that copy.
    if (mounts.empty() && !m_survivors.empty()) {
        for (const TakenMount& c : m_survivors) {
            MountEntry copy;
            copy.folder = c.folder;
            copy.root = c.root;
            const std::string source = folderShowing(copy, u.root);
            if (source.empty())
                continue;
            // Through the first of that namespace's processes that is still there.
            for (const std::string& pid : m_survivorPids) {
                const int fd = cloneInNamespaceOf(pid, source);
                if (fd >= 0) {
                    LOG_INFO << "Mounting " << m_path << " at " << u.folder << " again from its mount at " << source
                             << " in the mount namespace of " << pid;
                    return bind(fd, source);
                }
                LOG_INFO << "Could not copy the mount of " << m_path << " at " << source
                         << " in the mount namespace of " << pid << ": " << std::strerror(errno);
            }
            break;
        }
    }
    if (mounts.empty()) {
        if (u.root != "/") {
            // A mount of one folder of the file system, and no mount of the whole of it to bind
            // that folder from.
            setLastError(ERROR_GEN_FAILURE);
            return false;
        }
        // Mounted at a folder of this process's own first (no path handed to the daemon or the
        // kernel reaches a user's folders), then moved onto the held folder, on top of the
        // placeholder, and put in its place with its own flags.
        stepReached("mount the volume");
        Stage stage;
        if (!stage.make(u.folder)) {
            LOG_WARNING << "Could not make a folder of this process's own to mount " << m_path << " at before it goes to "
                        << u.folder << ": " << std::strerror(errno);
            setLastError(ERROR_GEN_FAILURE);
            return false;
        }
        if (!mountAsBefore(u, stage.base(), stage.name()) &&
            !mountVolumeFor(m_path, stage.base(), stage.name(), u.readOnly, m_fileSystem))
            return false;
        stepReached("move the volume onto its folder");
        // A mount keeps its id when it is moved: by it the volume is told on its folder.
        const unsigned staged = volumeMountAt(stage.folder(), 0);
        if (!stage.answers()) {
            LOG_ERROR << "The mount of " << m_path << " made for " << u.folder << " does not answer ("
                      << std::strerror(errno) << "; its daemon may have died or stopped): it is taken off again, "
                      << "and nothing is moved onto the folder";
            stage.dropMount();
            setLastError(ERROR_GEN_FAILURE);
            return false;
        }
        if (!m_beneath)
            removePlaceholder(u.folder);
        if (!stage.moveOnto(held, staged)) {
            const int err = errno;
            LOG_ERROR << "Could not move " << m_path << " onto " << u.folder << " (" << std::strerror(err)
                      << "): it is taken off again, and nothing is mounted anywhere else";
            stage.dropMount();
            setLastError(err == ESTALE ? ERROR_PATH_NOT_FOUND : ERROR_GEN_FAILURE);
            return false;
        }
        stage.release();
        // Where the folder is now: a folder above it may have been renamed meanwhile.
        const std::string here = held.path();
        if (!here.empty() && here != u.folder) {
            LOG_WARNING << "The folder " << u.folder << " was renamed to " << here << " while " << m_path
                        << " was being mounted: the volume is on it there";
            folderMoved(u.folder, here);
            u.folder = here;
        }
        if (volumeMountedBack)
            volumeMountedBack(u.folder);
        // The volume's new mount by its id: someone may have mounted something on the folder
        // since, which stays on top.
        const unsigned placeholder = placeheld(u.folder) ? placeholderOf(m_placeholderIds, u.folder, held) : 0;
        const std::vector<MountEntry> table = readMountInfo();
        const MountEntry* moved = mountWithId(table, staged);
        unsigned volume = moved && (placeholder == 0 || moved->parent == placeholder) ? staged : 0;
        // Mounted on the placeholder while the file system started: those mounts go back on top of
        // the volume once it is in the placeholder's place.
        Lifted meanwhile;
        const unsigned above = placeholder != 0 && volume == 0 && moved ? staged : 0;
        if (above != 0) {
            LOG_NOTICE << "Something was mounted on the placeholder at " << u.folder << " while " << m_path
                       << " was being mounted there: the volume goes beneath it, and it stays on top";
            volume = ontoPlaceholder(m_path, held, above, placeholder, meanwhile);
        }
        if (volume == 0) {
            LOG_WARNING << "The mount of " << m_path << " at " << u.folder << " is gone";
            putBack(held, meanwhile);
            setLastError(ERROR_GEN_FAILURE);
            return false;
        }
        // Back at its folder: a flag it could not get again or a placeholder left under it (taken
        // off at the end of the give-back) does not make the volume lost; a volume that could not
        // take the placeholder's place, or is no longer on the folder, is not given back.
        const Settled settled = settle(u, volume);
        if (settled == Settled::notQuite)
            LOG_WARNING << m_path << " is mounted at " << u.folder << " again, but not quite as it was";
        putBack(held, meanwhile);
        if (settled == Settled::failed) {
            LOG_ERROR << m_path << " could not be given back onto " << u.folder << " as it was";
            setLastError(ERROR_GEN_FAILURE);
            return false;
        }
        return true;
    }
    for (const MountEntry& mount : mounts) {
        const std::string source = folderShowing(mount, u.root);
        if (source.empty())
            continue;
        return bind(copyOfVolumeMount(mount, u.root), source);
    }
    setLastError(ERROR_GEN_FAILURE);
    return false;
}

bool VolumeLock::mountAgain()
{
    // Giving the volumes back is work that finishes: it comes after a cancel or a program's stop
    // as often as not, and a stop must not leave a volume away from its folder. Its looks at the
    // folders keep their own bound; a wait inside it ends only once a stop has stood for the
    // finishing bound.
    const FinishingScope finishing("giving " + m_path + " back to its folders");
    std::vector<Unmounted> pending(m_unmounted.rbegin(), m_unmounted.rend());
    m_unmounted.clear();
    m_notGivenBack.clear();
    const auto notBack = [this](const std::string& folder, const std::string& why) {
        m_notGivenBack += (m_notGivenBack.empty() ? "" : "; ") + folder + ": " + why;
    };
    if (pending.empty()) {
        while (!m_placeheld.empty())
            removePlaceholder(m_placeheld.back());
        return true;
    }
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
    // Folders renamed while the volume was away: where each is now.
    std::map<std::string, std::string> moved;
    // Mounts stacked on one folder went last first: they come back first first.
    for (Unmounted u : pending) {
        const auto movedTo = moved.find(u.folder);
        if (movedTo != moved.end())
            u.folder = movedTo->second;
        // Onto the folder the volume left, wherever it is now, and never onto another one that
        // its path reaches now (a link put in place of a folder on the way, a folder made anew).
        const std::string was = u.folder;
        const std::string here = folderNow(u);
        if (here.empty() && errno == ETIMEDOUT) {
            LOG_WARNING << "Not mounting " << m_path << " back at " << u.folder << ": the file system the folder is "
                        << "in does not answer (its FUSE daemon may be stopped); nothing is mounted elsewhere";
            notBack(u.folder, "the file system this folder is in does not answer, so the volume was not mounted back "
                              "there; the next start mounts it back");
            error = ERROR_TIMEOUT;
            all = false;
            continue;
        }
        if (here.empty()) {
            LOG_WARNING << "Not mounting " << m_path << " back at " << u.folder << ": the folder there is no longer "
                        << "the one the volume left (it was renamed or replaced, or a link leads to it now); nothing "
                        << "is mounted elsewhere";
            notBack(u.folder, "the folder was replaced while the volume was away (or a link leads to it now), so the "
                              "volume was mounted nowhere; a start after the folder is back mounts it there");
            error = ERROR_PATH_NOT_FOUND;
            all = false;
            continue;
        }
        if (here != u.folder) {
            LOG_WARNING << "The folder " << u.folder << " was renamed to " << here << " while " << m_path
                        << " was away: the volume goes back onto it there";
            folderMoved(u.folder, here);
            u.folder = here;
            moved[was] = here;
        }
        const HeldFolder& held = heldAt(u.folder);
        const std::vector<std::string> now = mountPointsOf(m_path);
        if (std::find(now.begin(), now.end(), u.folder) != now.end())
            continue;
        // Mounts someone made on the placeholder while the volume was away are lifted off it
        // while the volume comes back, and put on top of the folder again then.
        Lifted lifted;
        const unsigned placeholder = placeheld(u.folder) ? placeholderOf(m_placeholderIds, u.folder, held) : 0;
        if (placeheld(u.folder) && placeholder == 0) {
            // Someone took the placeholder off: the volume goes to the bare folder, beneath
            // whatever was mounted there since.
            m_placeheld.erase(std::find(m_placeheld.begin(), m_placeheld.end(), u.folder));
            m_placeholderIds.erase(u.folder);
            // What the volume sat on, where that was a mount at the folder itself, stays beneath.
            const std::vector<MountEntry> stack = stackOf(held);
            const auto satOn = m_satOn.find(u.folder);
            const unsigned base = satOn == m_satOn.end() ? 0 : satOn->second;
            const bool baseHere =
                base != 0 && std::any_of(stack.begin(), stack.end(), [base](const MountEntry& e) { return e.id == base; });
            const bool covered = !stack.empty() && !(baseHere && stack.front().id == base);
            LOG_WARNING << "The placeholder at " << u.folder << " was taken off while " << m_path
                        << " was away: the volume is mounted at the bare folder"
                        << (covered ? ", beneath what was mounted there since" : "");
            if (covered)
                liftOff(held, baseHere ? base : 0, lifted);
        } else if (placeholder != 0) {
            liftOff(held, placeholder, lifted);
        }
        if (!mountOne(u)) {
            error = lastError();
            all = false;
            notBack(u.folder, "the volume could not be given back to it as it was; the next start sets it right");
        } else if (!u.readOnly && mountedReadOnlyAt(m_path, u.folder)) {
            // The file system was mounted afresh read-only (its daemon found the device refusing
            // writes: the drive turned read-only meanwhile): it is back, but not as it was.
            LOG_WARNING << m_path << " is mounted at " << u.folder << " again, but read-only: the device refuses "
                        << "writes now";
            notBack(u.folder, "the volume came back read-only, because the drive refuses writes now");
            error = ERROR_WRITE_PROTECT;
            all = false;
        }
        if (u.folder != was)
            moved[was] = u.folder;
        putBack(held, lifted);
    }
    // A placeholder over a folder the volume could not be given back to stays: it is what tells
    // the next start's sweep that the volume belongs there (as after a run killed while the
    // volume was away), at any folder, and it keeps the folder from being written meanwhile,
    // where files would be hidden once the volume is mounted over them again. Those over folders
    // where the volume is back go.
    const std::vector<std::string> back = all ? std::vector<std::string>() : mountPointsOf(m_path);
    while (!m_placeheld.empty()) {
        const std::string folder = m_placeheld.back();
        if (all || std::find(back.begin(), back.end(), folder) != back.end()) {
            removePlaceholder(folder);
            continue;
        }
        m_placeheld.pop_back();
        m_placeholderIds.erase(folder);
        LOG_WARNING << "The placeholder over " << folder << " stays until the next start mounts " << m_path
                    << " back there";
    }
    letGoOfFolders();
    if (!all)
        return fail(error);
    return true;
}

bool VolumeLock::holdFolder(Unmounted& gone, unsigned volume)
{
    if (m_held.count(gone.folder))
        return true;
    HeldFolder held;
    if (!held.open(gone.folder, gone.folderDevice, gone.folderInode))
        return false;
    // The folder held is the one the volume's mount stands on. A kernel that gives no mount ids
    // on descriptors (before 5.8) can never prove it.
    if (held.topId() != volume) {
        errno = mountIdsOnDescriptors() ? EBUSY : ENOSYS;
        return false;
    }
    gone.folderDevice = held.device();
    gone.folderInode = held.inode();
    m_held.emplace(gone.folder, std::move(held));
    return true;
}

const LinuxMount::HeldFolder& VolumeLock::heldAt(const std::string& folder) const
{
    const auto held = m_held.find(folder);
    return held == m_held.end() ? noFolder() : held->second;
}

std::string VolumeLock::folderNow(const Unmounted& u)
{
    // Held since the take; or (a volume a process that ended left away) opened now as the
    // record names it: its folder reached without a link on the way, proven by its device and
    // inode where they were noted.
    if (!m_held.count(u.folder)) {
        HeldFolder held;
        if (!held.open(u.folder, u.folderDevice, u.folderInode))
            return std::string();
        m_held.emplace(u.folder, std::move(held));
    }
    const HeldFolder& held = heldAt(u.folder);
    return held.stillThere() ? held.path() : std::string();
}

void VolumeLock::folderMoved(const std::string& from, const std::string& to)
{
    std::replace(m_placeheld.begin(), m_placeheld.end(), from, to);
    // Moved whole: a reference to an entry stays good.
    const auto rekey = [&from, &to](auto& map) {
        auto node = map.extract(from);
        if (node.empty())
            return;
        map.erase(to);
        node.key() = to;
        map.insert(std::move(node));
    };
    rekey(m_placeholderIds);
    rekey(m_satOn);
    rekey(m_held);
}

void VolumeLock::letGoOfFolders()
{
    m_held.clear();
}

void VolumeLock::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_locked = false;
}

LinuxMount::HeldFolder VolumeLock::holdLeftFolder(const TakenMount& mount)
{
    HeldFolder held;
    if (!held.open(mount.folder, mount.folderDevice, mount.folderInode))
        LOG_WARNING << "Could not hold the folder " << mount.folder << " as the one a volume left: "
                    << std::strerror(errno) << "; nothing is done there";
    return held;
}

bool VolumeLock::leftPlaceholderAt(const HeldFolder& held)
{
    return held.held() && placeholderOf(std::map<std::string, PlaceholderId>(), held.path(), held) != 0;
}

bool VolumeLock::removeLeftPlaceholder(const HeldFolder& held)
{
    if (!held.held())
        return false;
    // Every placeholder at the folder, however deep: mounts made on one (the volume, where the
    // process ended between putting it beneath the volume and unmounting the volume; a user's
    // mount made while the volume was away) stay, the lowest of them in its place.
    bool removed = false;
    for (int round = 0; round < 16; ++round) {
        const unsigned id = placeholderOf(std::map<std::string, PlaceholderId>(), held.path(), held);
        if (id == 0 || !takePlaceholderOff(held, id))
            break;
        removed = true;
    }
    if (removed)
        LOG_NOTICE << "Took a left placeholder off " << held.path();
    return removed;
}

bool VolumeLock::removeLeftPlaceholder(const std::string& folder)
{
    TakenMount mount;
    mount.folder = folder;
    return removeLeftPlaceholder(holdLeftFolder(mount));
}

std::vector<std::string> VolumeLock::liftOffLeftPlaceholder(const HeldFolder& held)
{
    Lifted lifted;
    const std::string folder = held.path();
    const unsigned id = held.held() ? placeholderOf(std::map<std::string, PlaceholderId>(), folder, held) : 0;
    if (id != 0 && !liftOff(held, id, lifted))
        LOG_WARNING << "Not every mount made on the left placeholder at " << folder << " could be lifted off it";
    if (!lifted.kept.empty())
        LOG_INFO << "Lifted " << lifted.said << " off the left placeholder at " << folder
                 << " while the volume comes back beneath it";
    return lifted.kept;
}

std::vector<std::string> VolumeLock::liftOffFolder(const HeldFolder& held)
{
    Lifted lifted;
    const std::string folder = held.path();
    if (held.held() && !liftOff(held, 0, lifted))
        LOG_WARNING << "Not every mount at " << folder << " could be lifted off it";
    if (!lifted.kept.empty())
        LOG_INFO << "Lifted " << lifted.said << " off " << folder << " while the volume comes back beneath it";
    return lifted.kept;
}

void VolumeLock::putBackLifted(const HeldFolder& held, const std::vector<std::string>& kept)
{
    if (kept.empty())
        return;
    Lifted lifted;
    lifted.kept = kept;
    lifted.said = std::to_string(kept.size()) + " mount(s)";
    putBack(held, lifted);
}

void VolumeLock::dropLeftStages()
{
    const std::string root = stagingRoot();
    DIR* dir = ::opendir(root.c_str());
    if (!dir)
        return;
    std::vector<std::string> left;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        const size_t first = name.find('-');
        const size_t second = first == std::string::npos ? std::string::npos : name.find('-', first + 1);
        if (second == std::string::npos)
            continue;
        const std::string pid = name.substr(0, first);
        // Made by a process that still runs: it lets go of it itself.
        if (processStartTicks(std::atol(pid.c_str())) == name.substr(first + 1, second - first - 1))
            continue;
        left.push_back(root + "/" + name);
    }
    ::closedir(dir);
    for (const std::string& base : left) {
        struct stat st {};
        if (::lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        // What is mounted below it goes with its private mount: a volume a kill left there lets
        // go of its device, and is mounted back where it belongs.
        for (const MountEntry& m : readMountInfo())
            if (m.folder == base) {
                LOG_NOTICE << "Letting go of the staging folder " << base << " of a process that ended";
                if (::umount2(base.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0)
                    LOG_WARNING << "Could not let go of the staging folder " << base << ": " << std::strerror(errno);
                break;
            }
        if (::lstat(base.c_str(), &st) == 0)
            removeFolders(base, st.st_dev);
    }
}

void VolumeLock::putBackLiftedMounts()
{
    const std::string store = liftedFolder();
    DIR* dir = ::opendir(store.c_str());
    if (!dir)
        return;
    struct Left {
        std::string kept;
        std::string pid;
        unsigned long number = 0;
    };
    std::vector<Left> left;
    const std::string self = selfInProc();
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        const size_t suffix = name.rfind(kLiftSuffix);
        const size_t dash = name.find('-');
        if (suffix == std::string::npos || suffix + std::strlen(kLiftSuffix) != name.size() || dash == std::string::npos ||
            dash > suffix)
            continue;
        Left l;
        l.kept = store + "/" + name.substr(0, suffix);
        l.pid = name.substr(0, dash);
        l.number = std::strtoul(name.substr(dash + 1, suffix - dash - 1).c_str(), nullptr, 10);
        // This process's own lifts are put back by the work that made them.
        if (l.pid != self)
            left.push_back(l);
    }
    ::closedir(dir);
    // A process lifts the top mount first: the last lifted of a process goes back first.
    std::sort(left.begin(), left.end(), [](const Left& a, const Left& b) {
        return a.pid != b.pid ? a.pid < b.pid : a.number > b.number;
    });
    for (const Left& l : left) {
        std::string folder, pid, start, boot, device, inode;
        for (const RecordLine& line : readWholeRecordLines(l.kept + kLiftSuffix, [](const RecordLine& r) {
                 return r.words.size() == 1 && (r.kind == "folder" || r.kind == "pid" || r.kind == "start" || r.kind == "boot" ||
                                                ((r.kind == "device" || r.kind == "inode") && isRecordNumber(r.words[0])));
             })) {
            if (line.kind == "folder")
                folder = recordField(line.words[0]);
            else if (line.kind == "pid")
                pid = line.words[0];
            else if (line.kind == "start")
                start = line.words[0];
            else if (line.kind == "device")
                device = line.words[0];
            else if (line.kind == "inode")
                inode = line.words[0];
            else
                boot = line.words[0];
        }
        // Lifted by a process that still runs: it puts them back itself.
        if (pid == l.pid && boot == bootIdentity() && !start.empty() && processStartTicks(std::atol(pid.c_str())) == start)
            continue;
        const std::vector<MountEntry> table = readMountInfo();
        MountEntry copy;
        if (!topMountAt(table, l.kept, copy) || copy.folder != l.kept) {
            releaseKept(l.kept);
            continue;
        }
        if (folder.empty() || folder[0] != '/') {
            LOG_WARNING << "The kept mount at " << l.kept << " names no folder it came from; it stays there";
            continue;
        }
        // Still on its folder (the process ended before it detached it, or after it put it
        // back): the kept copy only goes.
        const std::vector<MountEntry> stack = stackAt(table, folder);
        if (std::any_of(stack.begin(), stack.end(), [&copy](const MountEntry& m) {
                return m.major == copy.major && m.minor == copy.minor && m.root == copy.root;
            })) {
            releaseKept(l.kept);
            continue;
        }
        // Only onto the folder it was lifted off, held as the record names it (a record of an
        // older writer does not say which that was: its path it is, reached without a link on
        // the way).
        HeldFolder held;
        if (!held.open(folder, std::strtoull(device.c_str(), nullptr, 10), std::strtoull(inode.c_str(), nullptr, 10))) {
            LOG_WARNING << "Not putting the mount " << copy.type << " " << copy.source << " kept at " << l.kept
                        << " back on " << folder << ": the folder there is no longer the one it was lifted off (it "
                        << "was renamed or replaced, or a link leads to it now); it stays kept";
            continue;
        }
        if (!attachKept(l.kept, held)) {
            LOG_WARNING << "Could not put the mount " << copy.type << " " << copy.source << " kept at " << l.kept
                        << " back on " << folder << ": " << std::strerror(errno) << "; it stays kept";
            continue;
        }
        releaseKept(l.kept);
        LOG_NOTICE << "Put the mount " << copy.type << " " << copy.source << " back on " << folder
                   << ", lifted off it by the ended process " << l.pid;
    }
}

bool VolumeLock::mountedReadOnly(const std::string& folder)
{
    struct statvfs st {};
    return ::statvfs(folder.c_str(), &st) == 0 && (st.f_flag & ST_RDONLY);
}

std::string VolumeLock::writableFolder(const std::string& path, const std::string& fallback)
{
    const std::vector<MountEntry> mounts = mountsOf(path);
    if (mounts.empty())
        return mountedReadOnly(fallback) ? std::string() : fallback;
    // A mount hidden under another one (a tmpfs over its folder) shows that one's files, not the
    // volume's.
    const DeviceOfMounts of(path);
    const std::vector<MountEntry> table = readMountInfo();
    const auto hidden = [&](const MountEntry& e) {
        return std::any_of(table.begin(), table.end(), [&](const MountEntry& over) {
            return over.parent == e.id && over.folder == e.folder && !of.mounts(over);
        });
    };
    std::vector<std::string> writable;
    for (const MountEntry& e : mounts) {
        const bool whole = e.root.empty() || e.root == "/";
        if (whole && !hidden(e) && !(mountFlags(e.options) & MS_RDONLY) && !(mountFlags(e.superOptions) & MS_RDONLY))
            writable.push_back(e.folder.back() == '/' ? e.folder : e.folder + "/");
    }
    std::sort(writable.begin(), writable.end());
    return writable.empty() ? std::string() : writable.front();
}

DriveRunLock::~DriveRunLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool DriveRunLock::acquire(const std::string& drive, const std::function<bool()>& stop)
{
    const std::string folder = runtimeFolder();
    ::mkdir(folder.c_str(), 0755);
    std::string name = drive;
    std::replace(name.begin(), name.end(), '/', '_');
    std::replace(name.begin(), name.end(), '\\', '_');
    // Not through a link, and a FIFO or folder in its place is refused without waiting.
    m_path = folder + "/drive" + name + ".lock";
    m_fd = openRegularFile(m_path, O_RDWR | O_CREAT, 0600);
    if (m_fd < 0)
        return false;
    if (lockExclusiveHearingStop(m_fd, stop, "Waiting for another run on " + drive + " to end"))
        return true;
    const i32 error = lastError();
    ::close(m_fd);
    m_fd = -1;
    setLastError(error);
    return false;
}

}  // namespace Platform
