#include "platform/MountInfo.h"

#include "platform/PlatformLog.h"
#include "platform/Process.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <cerrno>
#include <cstdint>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace Platform {

std::string unescapeMountField(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            int v = 0;
            bool octal = true;
            for (size_t k = 1; k <= 3; ++k) {
                char c = s[i + k];
                if (c < '0' || c > '7') {
                    octal = false;
                    break;
                }
                v = v * 8 + (c - '0');
            }
            if (octal) {
                out += static_cast<char>(v);
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

namespace {

// A line's fields as the kernel writes them: separated by one space each. Any other blank (a
// vertical tab, a form feed, a carriage return) is part of a field: the kernel escapes only
// space, tab, newline and backslash, so a folder's name may hold the others raw.
std::vector<std::string> splitAtSpaces(const std::string& line)
{
    std::vector<std::string> fields;
    size_t from = 0;
    for (;;) {
        const size_t space = line.find(' ', from);
        fields.push_back(line.substr(from, space == std::string::npos ? std::string::npos : space - from));
        if (space == std::string::npos)
            return fields;
        from = space + 1;
    }
}

bool readNumber(const std::string& field, unsigned& value)
{
    if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos || field.size() > 9)
        return false;
    value = static_cast<unsigned>(std::strtoul(field.c_str(), nullptr, 10));
    return true;
}

// One line: id, parent, major:minor, root, folder, the mount's options, optional fields up to a
// lone "-", then exactly the type, the source and the file system's options. False for a line
// that is not whole: it is skipped, never read as some other mount.
bool parseLine(const std::string& line, MountEntry& m)
{
    const std::vector<std::string> f = splitAtSpaces(line);
    if (f.size() < 10)
        return false;
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-")
        ++dash;
    if (dash + 4 != f.size())
        return false;
    const std::string& numbers = f[2];
    const size_t colon = numbers.find(':');
    if (!readNumber(f[0], m.id) || !readNumber(f[1], m.parent) || colon == std::string::npos ||
        !readNumber(numbers.substr(0, colon), m.major) || !readNumber(numbers.substr(colon + 1), m.minor))
        return false;
    if (f[3].empty() || f[4].empty() || f[dash + 1].empty())
        return false;
    for (size_t i = 6; i < dash; ++i) {
        if (f[i].rfind("shared:", 0) == 0)
            m.sharedGroup = static_cast<unsigned>(std::strtoul(f[i].c_str() + 7, nullptr, 10));
        else if (f[i].rfind("master:", 0) == 0)
            m.masterGroup = static_cast<unsigned>(std::strtoul(f[i].c_str() + 7, nullptr, 10));
    }
    m.root = unescapeMountField(f[3]);
    m.folder = unescapeMountField(f[4]);
    m.options = unescapeMountField(f[5]);
    m.type = unescapeMountField(f[dash + 1]);
    m.source = unescapeMountField(f[dash + 2]);
    m.superOptions = unescapeMountField(f[dash + 3]);
    return true;
}

}  // namespace

std::vector<MountEntry> parseMountInfo(const std::string& text)
{
    std::vector<MountEntry> entries;
    size_t from = 0;
    while (from < text.size()) {
        // Lines end at a newline only (a newline inside a field is escaped).
        size_t end = text.find('\n', from);
        if (end == std::string::npos)
            end = text.size();
        MountEntry m;
        if (parseLine(text.substr(from, end - from), m))
            entries.push_back(std::move(m));
        from = end + 1;
    }
    return entries;
}

bool readMountInfo(std::vector<MountEntry>& entries)
{
    entries.clear();
    // The thread's own table: the take of a volume may run in the host's mount namespace on one
    // thread while the process stays in its own.
    std::ifstream in("/proc/thread-self/mountinfo");
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    entries = parseMountInfo(text.str());
    return true;
}

std::vector<MountEntry> readMountInfo()
{
    std::vector<MountEntry> entries;
    readMountInfo(entries);
    return entries;
}

namespace {

// The looks given up on per folder and not yet come back. A look that comes back before the one
// that gave up on it notes so counts -1 for a moment: a folder is held while its count is above 0.
std::mutex& heldLooksMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, long>& heldLooks()
{
    static std::map<std::string, long> looks;
    return looks;
}

// Folders are kept without their trailing slash, as the mount table names them.
std::string lookKey(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

}  // namespace

int mountedSpaceWithin(const std::string& folder, MountedSpace& out)
{
    struct Answer {
        int error = 0;
        MountedSpace space;
    };
    Answer got;
    if (!lookAtMount<Answer>(
            folder,
            [folder] {
                Answer a;
                struct statvfs s {};
                if (::statvfs(folder.c_str(), &s) != 0) {
                    a.error = errno;
                    return a;
                }
                const u64 unit = s.f_frsize;
                a.space = {unit, static_cast<u64>(s.f_blocks) * unit, static_cast<u64>(s.f_bfree) * unit,
                           static_cast<u64>(s.f_bavail) * unit};
                return a;
            },
            got))
        return ETIMEDOUT;
    if (got.error != 0) {
        setLastErrorFromErrno(got.error);
        return got.error;
    }
    out = got.space;
    setLastError(ERROR_SUCCESS);
    return 0;
}

bool mountLookHeld(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(heldLooksMutex());
    const auto it = heldLooks().find(lookKey(folder));
    return it != heldLooks().end() && it->second > 0;
}

void noteMountLookHeld(const std::string& folder, bool held)
{
    std::lock_guard<std::mutex> lock(heldLooksMutex());
    const std::string key = lookKey(folder);
    long& count = heldLooks()[key];
    const bool wasHeld = count > 0;
    count += held ? 1 : -1;
    if (!wasHeld && count > 0)
        LOG_WARNING << "The file system mounted at " << folder << " has not answered for "
                    << kMountAnswerLimit.count() << " s: it is left out until it answers again";
    else if (wasHeld && count <= 0)
        LOG_NOTICE << "The file system mounted at " << folder << " answers again";
    if (count == 0)
        heldLooks().erase(key);
}

bool isMountPoint(const std::string& folder)
{
    for (const MountEntry& e : readMountInfo())
        if (e.folder == folder)
            return true;
    return false;
}

bool topMountAt(const std::vector<MountEntry>& mounts, const std::string& folder, MountEntry& top)
{
    bool found = false;
    for (const MountEntry& e : mounts) {
        if (e.folder != folder)
            continue;
        const bool covered = std::any_of(mounts.begin(), mounts.end(), [&e](const MountEntry& o) {
            return o.folder == e.folder && o.parent == e.id && o.id != e.id;
        });
        if (!covered) {
            top = e;
            found = true;
        }
    }
    return found;
}

namespace {

// Older headers lack them (Linux 6.8 added both): the statx field and the statmount call, whose
// number is the same on every architecture.
constexpr unsigned kStatxUniqueMountId = 0x00004000U;
constexpr long kStatmountCall = 457;
constexpr unsigned long long kStatmountMountBasics = 0x00000002ULL;

// The first version of statmount's request, and the start of its answer up to the table's ids.
struct MountIdRequest {
    uint32_t size;
    uint32_t spare;
    uint64_t mountId;
    uint64_t param;
};
struct MountStatus {
    uint32_t size;
    uint32_t spare1;
    uint64_t mask;
    uint32_t deviceMajor;
    uint32_t deviceMinor;
    uint64_t magic;
    uint32_t flags;
    uint32_t fileSystemType;
    uint64_t mountId;
    uint64_t parentId;
    uint32_t tableId;
    uint32_t tableParentId;
};

}  // namespace

unsigned long long uniqueMountIdAt(int fd, const std::string& path)
{
    if (MountIdHooks::withoutUniqueIds && MountIdHooks::withoutUniqueIds())
        return 0;
    struct statx sx {};
    if (::statx(fd, path.c_str(), (path.empty() ? AT_EMPTY_PATH : 0) | AT_SYMLINK_NOFOLLOW, kStatxUniqueMountId,
                &sx) == 0 &&
        (sx.stx_mask & kStatxUniqueMountId))
        return sx.stx_mnt_id;
    return 0;
}

unsigned tableIdOfUnique(unsigned long long unique, unsigned fallback)
{
    if (unique == 0)
        return fallback;
    MountIdRequest request {};
    request.size = sizeof request;
    request.mountId = unique;
    request.param = kStatmountMountBasics;
    // The whole answer of the newest kernels fits (its fixed part is 512 bytes; no strings are
    // asked for).
    alignas(8) unsigned char answer[2048] = {};
    if (::syscall(kStatmountCall, &request, answer, sizeof answer, 0) != 0)
        return errno == ENOENT ? 0 : fallback;
    MountStatus status {};
    std::copy(answer, answer + sizeof status, reinterpret_cast<unsigned char*>(&status));
    return (status.mask & kStatmountMountBasics) ? status.tableId : fallback;
}

namespace {

std::string realFolder(const std::string& path)
{
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

std::string linkOf(const std::string& link)
{
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Whether the process has /dev/fuse and the block device open: a FUSE daemon serving it.
bool fuseDaemonOf(const std::string& pid, dev_t device)
{
    const std::string folder = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(folder.c_str());
    if (!fds)
        return false;
    bool fuse = false, holds = false;
    while (dirent* fd = ::readdir(fds)) {
        // Only descriptors of device nodes are looked at: a stat through the link of a file on a
        // FUSE mount waits on that mount's daemon, which may be stopped or be this process.
        const std::string path = folder + "/" + fd->d_name;
        struct stat st {};
        if (fd->d_name[0] == '.' || linkOf(path).rfind("/dev/", 0) != 0 || ::stat(path.c_str(), &st) != 0)
            continue;
        fuse = fuse || (S_ISCHR(st.st_mode) && st.st_rdev == makedev(10, 229));
        holds = holds || (S_ISBLK(st.st_mode) && st.st_rdev == device);
    }
    ::closedir(fds);
    return fuse && holds;
}

}  // namespace

std::vector<size_t> commandLineNames(const std::vector<std::string>& args)
{
    std::vector<size_t> names;
    bool optionsEnded = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.empty())
            continue;
        if (optionsEnded || a[0] != '-')
            names.push_back(i);
        else if (a == "--")
            optionsEnded = true;
        else if (a == "-o" || a == "--options")
            ++i;
    }
    return names;
}

bool isFuseMount(const MountEntry& mount)
{
    return mount.type == "fuse" || mount.type.rfind("fuse.", 0) == 0;
}

bool fuseMountServes(const MountEntry& mount, dev_t device)
{
    struct stat st {};
    if (!isFuseMount(mount) || mount.source.empty() || ::stat(mount.source.c_str(), &st) != 0 ||
        !S_ISBLK(st.st_mode) || st.st_rdev != device)
        return false;
    const std::string folder = realFolder(mount.folder);
    for (const std::string& pid : processIds()) {
        if (!fuseDaemonOf(pid, device))
            continue;
        std::vector<std::string> args;
        {
            std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
            for (std::string arg; std::getline(in, arg, '\0');)
                args.push_back(arg);
        }
        const std::vector<size_t> names = commandLineNames(args);
        if (names.size() != 2)
            continue;
        // Names typed relative to the daemon's working folder at its start: that folder where it
        // still works there, else the end of the mount's folder (a daemon in the background
        // works in "/").
        const std::string cwd = linkOf("/proc/" + pid + "/cwd");
        const auto resolved = [&cwd](const std::string& name) {
            return realFolder(name[0] == '/' ? name : cwd + "/" + name);
        };
        struct stat named {};
        if (::stat(resolved(args[names[0]]).c_str(), &named) != 0 || !S_ISBLK(named.st_mode) ||
            named.st_rdev != device)
            continue;
        const std::string& name = args[names[1]];
        if (resolved(name) == folder)
            return true;
        if (name[0] == '/')
            continue;
        std::string tail;
        std::istringstream steps(name);
        for (std::string step; std::getline(steps, step, '/');)
            if (!step.empty() && step != "." && !(step == ".." && tail.empty()))
                tail += "/" + step;
        if (!tail.empty() && folder.size() > tail.size() &&
            folder.compare(folder.size() - tail.size(), tail.size(), tail) == 0)
            return true;
    }
    return false;
}

}  // namespace Platform
