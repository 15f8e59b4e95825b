#include "platform/WorkFileRecord.h"

#include "platform/AtomicFile.h"
#include "platform/Errors.h"
#include "platform/FileIO.h"
#include "platform/FileKind.h"
#include "platform/MountInfo.h"
#include "platform/Paths.h"
#include "platform/PlatformLog.h"
#include "platform/Privileges.h"
#include "platform/Process.h"
#include "platform/RecordLines.h"
#include "platform/StorageBackend.h"
#include "platform/StorageRecords.h"
#include "platform/VolumeLock.h"
#include "platform/WorkFile.h"
#include "platform/emulated/MachineAttachment.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

// libntfs-3g's headers are C and define min and max as macros.
extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/device_io.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/mft.h>
#include <ntfs-3g/runlist.h>
#include <ntfs-3g/volume.h>
}
#undef min
#undef max

namespace Platform {

namespace {

constexpr const char* kSuffix = ".record";

// Whether a file of the records' folder is a record by its name.
bool isRecordName(const std::string& name)
{
    const std::string suffix = kSuffix;
    return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The records that live work files of this process hold.
std::mutex& activeRecordsMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::set<std::string>& activeRecords()
{
    static std::set<std::string> paths;
    return paths;
}

bool recordActive(const std::string& path)
{
    std::lock_guard<std::mutex> lock(activeRecordsMutex());
    return activeRecords().count(path) != 0;
}

// A work file's name as recorded: "trovik.bin" (the proof of a volume's mapping) or
// "trovik.<n>.bin", never another name and never a path out of the volume's root.
bool isWorkFileName(const std::string& name)
{
    const std::string head = "trovik.", tail = ".bin";
    if (name == "trovik.bin")
        return true;
    if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    const std::string number = name.substr(head.size(), name.size() - head.size() - tail.size());
    return number.size() <= 4 && number.find_first_not_of("0123456789") == std::string::npos;
}

// A folder of a file system as the mount table shows a mount's root: "/", or plain components
// below it, none of which leads out of the file system ("..") when a bind is made from it.
bool plainRoot(const std::string& root)
{
    if (root == "/")
        return true;
    std::istringstream parts(root.substr(1));
    for (std::string part; std::getline(parts, part, '/');)
        if (part.empty() || part == "." || part == "..")
            return false;
    return root.back() != '/';
}

// The key that seals daemon lines: random bytes in the runtime folder, made by the first writer
// that needs it, readable by this user alone (the runtime folder is emptied at every boot, so a
// record of another boot carries no daemon line that runs). False when there is none to trust.
bool sealKey(std::string& key)
{
    constexpr size_t kSize = 32;
    const std::string path = runtimeFolder() + "/workfiles.key";
    auto read = [&path, &key]() {
        const int fd = openRegularFile(path, O_RDONLY);
        if (fd < 0)
            return false;
        struct stat st {};
        char bytes[kSize + 1];
        const bool own = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
        const ssize_t n = own ? ::read(fd, bytes, sizeof bytes) : -1;
        ::close(fd);
        if (!own)
            LOG_WARNING << path << " is not this user's alone; no daemon line is sealed or trusted";
        key.assign(bytes, n > 0 ? static_cast<size_t>(n) : 0);
        return own && key.size() == kSize;
    };
    if (read())
        return true;
    if (errno != ENOENT)
        return false;
    std::string bytes(kSize, '\0');
    if (::getrandom(bytes.data(), kSize, 0) != static_cast<ssize_t>(kSize))
        return false;
    // Written whole under another name and linked in: two writers that start together end up
    // with the same key, whichever linked first.
    const std::string fresh = path + ".new-" + std::to_string(::getpid());
    const int fd = openRegularFile(fresh, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, bytes.data(), kSize) == static_cast<ssize_t>(kSize);
    ::close(fd);
    if (written && ::link(fresh.c_str(), path.c_str()) != 0 && errno != EEXIST)
        LOG_WARNING << "Could not keep the key of work-file records: " << std::strerror(errno);
    ::unlink(fresh.c_str());
    return read();
}

// The seal of a record's daemon line: a keyed digest of the device, the folder and the command
// line, in hexadecimal; empty without a key. A line someone changed in the record (an option
// added, a program swapped) no longer matches it.
std::string daemonSeal(const WorkFileRecord::Fields& f)
{
    std::string key;
    if (f.daemon.empty() || !sealKey(key))
        return std::string();
    std::string text = f.device + '\0' + f.daemonFolder;
    for (const std::string& word : f.daemon)
        text += '\0' + word;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (!::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
                text.size(), digest, &length))
        return std::string();
    static const char hex[] = "0123456789abcdef";
    std::string seal;
    for (unsigned i = 0; i < length; ++i)
        seal += std::string{hex[digest[i] >> 4], hex[digest[i] & 15]};
    return seal;
}

// Whether a daemon line's first word is a seal (a path, which an older writer put first, begins
// with "/").
bool isSeal(const std::string& word)
{
    return word.size() == 64 && word.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The record's fields. A line a kill, a full disk or damage left unreadable is logged and
// skipped; a record without its owner's process id names nothing that can be undone.
bool parseRecord(const std::string& path, WorkFileRecord::Fields& f)
{
    // Paths are written escaped (a mount folder may hold a line end); an absolute one only.
    auto recordedPath = [](const std::string& text, std::string& out) {
        return unescapeRecordField(text, out) && isRecordPath(out);
    };
    auto accept = [&recordedPath](const RecordLine& line) {
        const std::string& k = line.kind;
        std::string path;
        if (k == "volume" || k == "filesystem" || k == "boot")
            return line.rest.find('/') == std::string::npos;
        if (k == "device" || k == "folder" || k == "unplaced")
            return recordedPath(line.rest, path);
        if (k == "file")
            return isWorkFileName(line.rest);
        if (k == "pid")
            return isRecordPid(line.rest);
        if (k == "inode" || k == "start" || k == "sequence" || k == "deleting")
            return isRecordNumber(line.rest);
        if (k == "clusters")  // "clusters <first> <count>"
            return line.words.size() == 2 && isRecordNumber(line.words[0]) && isRecordNumber(line.words[1]) &&
                   line.words[1] != "0";
        if (k == "born" || k == "named")  // nanoseconds since 1970, or NTFS's 100-ns ticks since 1601: 19 digits
            return !line.rest.empty() && line.rest.size() <= 20 &&
                   line.rest.find_first_not_of("0123456789") == std::string::npos;
        if (k == "mount") {
            // "mount ro|rw <folder>", and where the writer knew how it was mounted
            // "<flags> <type> <root> [<file system options>]" after it.
            const std::vector<std::string>& w = line.words;
            if (w.empty() || (w[0] != "ro" && w[0] != "rw"))
                return false;
            if (w.size() <= 2)
                return recordedPath(afterFirstWord(line.rest), path);
            std::string type, root, options;
            return (w.size() == 5 || w.size() == 6) && recordedPath(w[1], path) && isRecordNumber(w[2]) &&
                   unescapeRecordField(w[3], type) && !type.empty() && type.find('/') == std::string::npos &&
                   recordedPath(w[4], root) && plainRoot(root) &&
                   (w.size() == 5 || unescapeRecordField(w[5], options));
        }
        if (k == "identity")  // "identity <type> <uuid>": the file system the volume held
            return line.words.size() == 2 && unescapeRecordField(line.words[0], path) &&
                   unescapeRecordField(line.words[1], path);
        if (k == "partition")  // "partition <drive> <offset>": where on which drive the volume lay
            return line.words.size() == 2 && unescapeRecordField(line.words[0], path) && !path.empty() &&
                   line.words[1].size() <= 20 && !line.words[1].empty() &&
                   line.words[1].find_first_not_of("0123456789") == std::string::npos;
        if (k == "folderid")  // "folderid <folder> <device> <inode>": the folder a mount left
            return line.words.size() == 3 && recordedPath(line.words[0], path) && isRecordNumber(line.words[1]) &&
                   isRecordNumber(line.words[2]);
        if (k == "daemon") {
            // "daemon [<seal>] <folder it names> <program> <argument>...", each field escaped.
            std::string field;
            const size_t first = !line.words.empty() && isSeal(line.words[0]) ? 1 : 0;
            if (line.words.size() < first + 2 || !recordedPath(line.words[first], path))
                return false;
            for (const std::string& w : line.words)
                if (!unescapeRecordField(w, field))
                    return false;
            return true;
        }
        return false;
    };
    // A line cut short (its line end missing) is skipped: the record says only what its whole
    // lines say.
    std::vector<RecordedMount> folders;  // the folders' own device and inode, by folder
    for (const RecordLine& line : readWholeRecordLines(path, accept)) {
        const std::string& k = line.kind;
        if (k == "volume")
            f.volume = line.rest;
        else if (k == "device")
            unescapeRecordField(line.rest, f.device);
        else if (k == "folder")
            unescapeRecordField(line.rest, f.folder);
        else if (k == "unplaced") {
            std::string folder;
            unescapeRecordField(line.rest, folder);
            f.unplaced.push_back(folder);
        }
        else if (k == "filesystem")
            f.fileSystem = line.rest;
        else if (k == "file")
            f.file = line.rest;
        else if (k == "inode")
            f.inode = std::strtoull(line.rest.c_str(), nullptr, 10);
        else if (k == "born")
            f.born = std::strtoull(line.rest.c_str(), nullptr, 10);
        else if (k == "sequence")
            f.sequence = std::strtoull(line.rest.c_str(), nullptr, 10);
        else if (k == "deleting") {
            f.deletionBegun = true;
            f.deleting = std::strtoull(line.rest.c_str(), nullptr, 10);
        }
        else if (k == "named")
            f.named = std::strtoull(line.rest.c_str(), nullptr, 10);
        else if (k == "pid")
            f.pid = std::strtol(line.rest.c_str(), nullptr, 10);
        else if (k == "start")
            f.start = line.rest;
        else if (k == "clusters")
            f.clusters.emplace_back(std::strtoull(line.words[0].c_str(), nullptr, 10),
                                    std::strtoull(line.words[1].c_str(), nullptr, 10));
        else if (k == "boot")
            f.boot = line.rest;
        else if (k == "mount") {
            const std::vector<std::string>& w = line.words;
            RecordedMount m;
            m.readOnly = w[0] == "ro";
            if (w.size() <= 2) {
                unescapeRecordField(afterFirstWord(line.rest), m.folder);
            } else {
                unescapeRecordField(w[1], m.folder);
                m.flags = std::strtoul(w[2].c_str(), nullptr, 10);
                unescapeRecordField(w[3], m.type);
                unescapeRecordField(w[4], m.root);
                if (w.size() == 6)
                    unescapeRecordField(w[5], m.superOptions);
            }
            f.mounts.push_back(m);
        } else if (k == "identity") {
            unescapeRecordField(line.words[0], f.identityType);
            unescapeRecordField(line.words[1], f.identityUuid);
        } else if (k == "partition") {
            unescapeRecordField(line.words[0], f.drive);
            f.partitionOffset = std::strtoull(line.words[1].c_str(), nullptr, 10);
        } else if (k == "folderid") {
            RecordedMount m;
            unescapeRecordField(line.words[0], m.folder);
            m.folderDevice = std::strtoull(line.words[1].c_str(), nullptr, 10);
            m.folderInode = std::strtoull(line.words[2].c_str(), nullptr, 10);
            folders.push_back(m);
        } else if (k == "daemon") {
            const size_t first = isSeal(line.words[0]) ? 1 : 0;
            f.daemonSeal = first ? line.words[0] : std::string();
            unescapeRecordField(line.words[first], f.daemonFolder);
            f.daemon.clear();
            for (size_t i = first + 1; i < line.words.size(); ++i) {
                std::string arg;
                unescapeRecordField(line.words[i], arg);
                f.daemon.push_back(arg);
            }
        }
    }
    for (RecordedMount& m : f.mounts)
        for (const RecordedMount& id : folders)
            if (id.folder == m.folder) {
                m.folderDevice = id.folderDevice;
                m.folderInode = id.folderInode;
            }
    return f.pid > 0;
}

// Whether the record names its work file by more than its name (its inode or its birth): only
// such a file is ever removed as the run's.
bool namesFileById(const WorkFileRecord::Fields& f) { return !f.file.empty() && (f.inode != 0 || f.born != 0); }

// Whether the process that wrote a record still runs it: the same boot, a process of that id
// that started when the record says, and (for this process) a live work file that holds it.
bool ownerRuns(const std::string& path, const WorkFileRecord::Fields& f)
{
    if (f.boot != bootIdentity() || processStartTicks(f.pid) != f.start)
        return false;
    if (f.pid == static_cast<long>(::getpid()))
        return recordActive(path);
    return true;
}

// The device node that holds the recorded volume now: the recorded node while it still holds
// it, else the machine's volume of that stable name; empty when none does.
std::string currentDevice(const WorkFileRecord::Fields& f)
{
    std::string name;
    if (f.volume.empty() || (getVolumeName(f.device, name) && name == f.volume))
        return f.device;
    for (const StorageRecord& r : listStorageRecords()) {
        if (r.storageClass != StorageClass::volume || r.deviceObjectName.empty())
            continue;
        if (getVolumeName(r.deviceObjectName, name) && name == f.volume)
            return r.deviceObjectName;
    }
    return std::string();
}

bool isDrive(const StorageRecord& r)
{
    return r.storageClass != StorageClass::volume && r.storageClass != StorageClass::hiddenVolume;
}

// The drive that holds the volume at device as a partition (its instance id) and the partition's
// byte offset on it; false where the listing shows no such volume, or no drive for it.
bool partitionPlace(const std::string& device, std::string& drive, u64& offset)
{
    drive.clear();
    offset = 0;
    const std::vector<StorageRecord> records = listStorageRecords();
    for (const StorageRecord& v : records) {
        if (isDrive(v) || v.extents.empty() || v.deviceObjectName.empty() ||
            (v.deviceObjectName != device && !sameBlockDevice(v.deviceObjectName, device)))
            continue;
        for (const StorageRecord& d : records)
            for (const StorageExtent& e : d.extents)
                if (isDrive(d) && !d.instanceId.empty() && e.diskNumber == v.extents[0].diskNumber) {
                    drive = d.instanceId;
                    offset = v.extents[0].offset;
                    return true;
                }
    }
    return false;
}

// Whether the recorded volume is proven gone or replaced, so that nothing its record names can
// be found or put back any more (why says how): the partition it was on holds another file system
// than the one recorded (node: the volume of its stable name now), or, where no volume has that
// name now, its drive is attached and holds no partition at that offset, or one of another name.
// A volume that may still come back (its drive is not attached now, or cannot be read) is not.
bool volumeReplaced(const WorkFileRecord::Fields& f, const std::string& node, std::string& why)
{
    if (!node.empty()) {
        FileSystemInfo fs;
        if (f.identityUuid.empty() || !probeFileSystem(node, fs) || fs.uuid.empty() ||
            (fs.type == f.identityType && fs.uuid == f.identityUuid))
            return false;
        why = node + " holds another file system now (" + fs.type + " " + fs.uuid + ", not " + f.identityType + " " +
              f.identityUuid + ")";
        return true;
    }
    if (f.drive.empty())
        return false;
    const std::vector<StorageRecord> records = listStorageRecords();
    for (const StorageRecord& d : records) {
        if (!isDrive(d) || d.instanceId != f.drive)
            continue;
        // Only a drive whose partitions are listed tells: an image not attached lists none, nor
        // does a drive whose table cannot be read now.
        struct stat st {};
        if (d.deviceObjectName.empty() || ::stat(d.deviceObjectName.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) ||
            d.extents.empty())
            return false;
        for (const StorageExtent& e : d.extents) {
            if (e.offset != f.partitionOffset)
                continue;
            for (const StorageRecord& v : records)
                if (!isDrive(v) && !v.extents.empty() && v.extents[0].diskNumber == e.diskNumber &&
                    v.extents[0].offset == e.offset) {
                    why = "the partition at byte " + std::to_string(e.offset) + " of its drive is another volume now (" +
                          v.deviceObjectName + ")";
                    return true;
                }
            // A partition there that the listing shows no volume of (a container, one without an
            // identity) may still be the volume's.
            return false;
        }
        why = "its drive has no partition at byte " + std::to_string(f.partitionOffset) + " any more";
        return true;
    }
    return false;
}

std::string joined(const std::string& folder, const std::string& name)
{
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// What became of a record's work file in the sweep: gone (or never there, or not the record's:
// nothing is left to do); kept, as it cannot be reached now; waiting, on an NTFS volume mounted
// again, for a run that takes the volume.
enum class Removal { done, kept, waiting };

// The file reference the in-process removal checks: the MFT record's number, with its sequence
// number in the top 16 bits where the record has it.
u64 fileReference(const WorkFileRecord::Fields& f)
{
    return f.sequence != 0 && f.sequence <= 0xffff && f.inode < (1ull << 48) ? f.inode | (f.sequence << 48) : f.inode;
}

// The wall clock as file systems stamp a file's birth (their coarse clock), in ns since 1970.
u64 coarseNow()
{
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return static_cast<u64>(now.tv_sec) * 1000000000ull + static_cast<u64>(now.tv_nsec);
}

// Whether the open file is the work file of a record that named it but never noted its inode:
// a run ended while the file system held the file's creation (frozen) makes it once it thaws.
// Only an empty regular file of this user with one link, born when or after the name was
// recorded, is taken for it.
bool madeAfterItWasNamed(int fd, const struct stat& st, u64 named)
{
    if (!S_ISREG(st.st_mode) || st.st_size != 0 || st.st_blocks != 0 || st.st_nlink != 1 || st.st_uid != ::geteuid())
        return false;
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME) || sx.stx_btime.tv_sec < 0)
        return false;
    return static_cast<u64>(sx.stx_btime.tv_sec) * 1000000000ull + sx.stx_btime.tv_nsec >= named;
}

// Removes the record's work file through the volume's mount at folder. found says whether the
// name led to the record's file (false: nothing is there, or something else is). False when the
// record must stay.
bool removeThroughMount(const WorkFileRecord::Fields& f, const std::string& folder,
                        bool namedOnly, bool& found)
{
    found = false;
    const std::string path = joined(folder, f.file);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;
        // A name that no longer opens (a link, or an entry the file system cannot read) stays,
        // and so does the record, so that the file is not forgotten.
        LOG_WARNING << "The left-over work file " << path << " cannot be opened: errno " << errno
                    << "; its record is kept";
        return false;
    }
    struct stat st {};
    bool same = ::fstat(fd, &st) == 0;
    if (namedOnly) {
        same = same && madeAfterItWasNamed(fd, st, f.named);
    } else {
        // Before its inode was recorded the file was still empty: one of that birth with data is
        // not it.
        same = same && S_ISREG(st.st_mode) &&
               (f.inode != 0 ? st.st_ino == f.inode : st.st_size == 0 && st.st_blocks == 0) &&
               workFileBirth(fd) == f.born;
    }
    ::close(fd);
    if (!same) {
        LOG_WARNING << path << " is not the work file its record names; it is left alone";
        return true;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        LOG_WARNING << "Could not remove the left-over work file " << path << ": errno " << errno
                    << "; its record is kept";
        return false;
    }
    found = true;
    LOG_NOTICE << "Removed " << path << ", left by the ended process " << f.pid
               << (namedOnly ? " while the file system held its creation" : "");
    return true;
}

// libntfs-3g's device layer for a look at a volume that ntfs-3g has mounted: read only, and
// without the lock on the device that libntfs-3g's own opening takes (ntfs-3g holds it for
// writing, and the read lock would be refused).
int openToLook(ntfs_device* dev, int)
{
    if (NDevOpen(dev)) {
        errno = EBUSY;
        return -1;
    }
    const int fd = ::open(dev->d_name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    auto* own = static_cast<int*>(std::malloc(sizeof(int)));
    if (!own) {
        ::close(fd);
        errno = ENOMEM;
        return -1;
    }
    *own = fd;
    dev->d_private = own;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode))
        NDevSetBlock(dev);
    NDevSetReadOnly(dev);
    NDevSetOpen(dev);
    return 0;
}

ntfs_device_operations* lookingOperations()
{
    static ntfs_device_operations operations = [] {
        ntfs_device_operations o = ntfs_device_unix_io_ops;
        o.open = openToLook;
        return o;
    }();
    return &operations;
}

// What a killed deletion left of the record's work file on its NTFS volume, mounted again, as the
// disk holds it: nothing there can be read (unknown); the file's record is free, or is another
// file's now (gone: its record number and sequence, or its birth, do not match); or it is still
// in use, holding the bytes of those of its clusters that are still marked in use (a file that
// ntfs-3g has since given one of the clusters it freed counts it too).
enum class LeftRecord { unknown, gone, holds };

u64 markedClusters(ntfs_volume* vol, s64 lcn, s64 count)
{
    u64 marked = 0;
    std::vector<u8> bits(64 * 1024);
    for (s64 done = 0; done < count;) {
        const s64 first = lcn + done;
        const s64 byte = first / 8;
        const s64 bytes = std::min<s64>(static_cast<s64>(bits.size()), (first + (count - done) + 7) / 8 - byte);
        if (ntfs_attr_pread(vol->lcnbmp_na, byte, bytes, bits.data()) != bytes)
            return marked + static_cast<u64>(count - done);  // unread: counted as held
        const s64 end = std::min(lcn + count, (byte + bytes) * 8);
        for (s64 c = first; c < end; ++c)
            marked += (bits[static_cast<size_t>(c / 8 - byte)] >> (c % 8)) & 1;
        done = end - lcn;
    }
    return marked;
}

LeftRecord leftFileRecord(const std::string& device, const WorkFileRecord::Fields& f, u64& bytes)
{
    bytes = 0;
    ntfs_device* dev = ntfs_device_alloc(device.c_str(), 0, lookingOperations(), nullptr);
    if (!dev)
        return LeftRecord::unknown;
    ntfs_volume* vol = ntfs_device_mount(dev, NTFS_MNT_RDONLY);
    if (!vol) {
        ntfs_device_free(dev);
        return LeftRecord::unknown;
    }
    LeftRecord left = LeftRecord::unknown;
    MFT_RECORD* m = nullptr;
    if (ntfs_file_record_read(vol, static_cast<MFT_REF>(f.inode), &m, nullptr) == 0) {
        const bool same = (m->flags & MFT_RECORD_IN_USE) && m->base_mft_record == 0 &&
                          (f.sequence == 0 || le16_to_cpu(m->sequence_number) == f.sequence);
        std::free(m);
        left = same ? LeftRecord::holds : LeftRecord::gone;
    }
    ntfs_inode* ni = left == LeftRecord::holds ? ntfs_inode_open(vol, static_cast<MFT_REF>(f.inode)) : nullptr;
    if (left == LeftRecord::holds && !ni)
        left = LeftRecord::unknown;
    if (ni && f.born != 0 && static_cast<u64>(sle64_to_cpu(ni->creation_time)) != f.born)
        left = LeftRecord::gone;
    if (ni && left == LeftRecord::holds) {
        ntfs_attr_search_ctx* ctx = ntfs_attr_get_search_ctx(ni, nullptr);
        bool ok = ctx != nullptr;
        while (ok && ntfs_attrs_walk(ctx) == 0) {
            if (!ctx->attr->non_resident)
                continue;
            runlist_element* rl = ntfs_mapping_pairs_decompress(vol, ctx->attr, nullptr);
            ok = rl != nullptr;
            for (const runlist_element* r = rl; ok && r->length; ++r)
                if (r->lcn >= 0)
                    bytes += markedClusters(vol, r->lcn, r->length) * vol->cluster_size;
            std::free(rl);
        }
        if (ctx)
            ntfs_attr_put_search_ctx(ctx);
        if (!ok)
            left = LeftRecord::unknown;
    }
    if (ni)
        ntfs_inode_close(ni);
    ntfs_umount(vol, FALSE);
    return left;
}

// Removes the work file a record names from the volume at device, mounted or not, and gives
// back the clusters the record names that no file holds.
Removal removeFile(const WorkFileRecord::Fields& f, const std::string& device, const SweepNotices& notices,
                   bool& removedThroughMount)
{
    removedThroughMount = false;
    if (f.file.empty() && f.clusters.empty())
        return Removal::done;
    // The name is recorded before the file is made, with the time it was recorded and the birth
    // the maker gives the file where it can (NTFS), the file's inode once it exists. A record
    // with neither inode nor birth was left before a file of the run had that name, or while the
    // file system held its creation: a file there now is taken for the run's only when it is an
    // empty file of this user made since the name was recorded (it may be a user's: the run found
    // the name taken and was stopped before it went on to the next). A record of an earlier
    // writer, without that time, leaves whatever has the name alone: at worst an empty work file
    // stays behind, which no later run mistakes for its own.
    const bool namedOnly = !f.file.empty() && f.inode == 0 && f.born == 0;
    if (namedOnly && f.named == 0) {
        LOG_NOTICE << f.file << " on " << device << " was named by the ended process " << f.pid
                   << " before it made a file of that name; whatever has the name now is left alone";
        if (f.clusters.empty())
            return Removal::done;
    }
    const std::vector<std::string> folders = VolumeLock::mountPointsOf(device);
    if (folders.empty()) {
        // A volume taken out of its mounts for the work (NTFS) is reached in this process.
        if (f.fileSystem != "NTFS") {
            LOG_WARNING << "The left-over work file " << f.file << " of " << device
                        << " cannot be reached: the volume is not mounted; its record is kept";
            return Removal::kept;
        }
        if (!removeNtfsFile(device, namedOnly ? std::string() : f.file, fileReference(f), f.born, f.clusters)) {
            LOG_WARNING << "Could not remove the left-over work file " << f.file << " from " << device << ": "
                        << lastError() << "; its record is kept";
            return Removal::kept;
        }
        return Removal::done;
    }
    // Mounted again (the system mounts its volumes at boot): the file goes through the mount
    // where its name still leads to it. What no name reaches on an NTFS volume (clusters a killed
    // sizing marked in use, a file record a killed deletion left without its name) cannot be
    // read or freed beside ntfs-3g: the record stays for the next run that takes the volume,
    // which finishes the work in this process.
    const bool ntfs = f.fileSystem == "NTFS";
    // Whether the record names something left for the next take, and the bytes of space that
    // holds at most: a file record whose deletion had freed every cluster holds none.
    bool left = ntfs && !f.clusters.empty();
    u64 waiting = 0;
    if (!f.clusters.empty()) {
        u64 count = 0;
        for (const auto& range : f.clusters)
            count += range.second;
        MountedSpace space;
        if (ntfs)
            waiting += mountedSpaceWithin(folders.front(), space) == 0 ? count * space.unit : 0;
        else
            LOG_WARNING << device << " is mounted again: the " << count << " clusters that the ended process "
                        << f.pid << " recorded as being taken cannot be checked, and those that no file holds stay in use";
    }
    if (!f.file.empty() && (!namedOnly || f.named != 0)) {
        bool found = false;
        if (!namedOnly && f.born == 0) {
            LOG_NOTICE << f.file << " on " << device << " was recorded by the ended process " << f.pid
                       << " with its inode only; a file that got that inode since cannot be told from it, so it is left alone";
        } else if (!removeThroughMount(f, folders.front(), namedOnly, found)) {
            return Removal::kept;
        }
        removedThroughMount = found;
        // Its deletion had begun: the name went first, and the file's record may still hold
        // its clusters. What it still holds is read beside the mount; where it cannot be, the
        // record says what it held at most.
        if (!found && ntfs && f.deletionBegun && f.inode != 0) {
            u64 held = 0;
            // Once the record says every cluster is free, a cluster in use is another file's.
            const LeftRecord what = f.deleting == 0 ? LeftRecord::holds : leftFileRecord(device, f, held);
            held = std::min(held, f.deleting);
            switch (what) {
                case LeftRecord::gone:
                    LOG_NOTICE << "The file record " << f.inode << " on " << device << " that the work file of the "
                               << "ended process " << f.pid << " left is no longer its own; nothing of it waits";
                    break;
                case LeftRecord::holds:
                    left = true;
                    waiting += held;
                    break;
                case LeftRecord::unknown:
                    left = true;
                    waiting += f.deleting;
                    break;
            }
        }
    }
    if (!left)
        return Removal::done;
    if (waiting == 0) {
        LOG_NOTICE << device << " is mounted again at " << folders.front() << ": the work file of the ended process "
                   << f.pid << " left a file record without a name, which holds no space; the next TRIM of the volume "
                   << "frees it, and the record is kept until then";
        return Removal::waiting;
    }
    LOG_WARNING << device << " is mounted again at " << folders.front() << ": up to " << waiting
                << " bytes that the work file of the ended process " << f.pid
                << " held wait to be given back until the next TRIM of the volume takes it; the record is kept";
    if (notices.spaceWaiting)
        notices.spaceWaiting(device, folders.front(), waiting);
    return Removal::waiting;
}

// Whether the volume may be mounted back at a recorded folder: a real folder (no link), with no
// mount on or below it, and empty, as the folder a volume was taken out of is. A record that
// names a folder of the user's (damaged or planted) never hides its files under the volume.
bool mountBackPlace(const std::string& folder)
{
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    const std::string below = folder.back() == '/' ? folder : folder + "/";
    for (const MountEntry& e : readMountInfo())
        if (e.folder == folder || e.folder.compare(0, below.size(), below) == 0)
            return false;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return false;
    bool empty = true;
    while (dirent* e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            empty = false;
    ::closedir(dir);
    return empty;
}

std::string withoutTrailingSlash(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

// Whether two paths name the same place: as written, or once links are followed.
bool samePath(const std::string& a, const std::string& b)
{
    if (withoutTrailingSlash(a) == withoutTrailingSlash(b))
        return true;
    char ra[PATH_MAX], rb[PATH_MAX];
    return ::realpath(a.c_str(), ra) && ::realpath(b.c_str(), rb) && std::strcmp(ra, rb) == 0;
}

// The programs that serve an NTFS volume as the user mounts it: ntfs-3g, or the mount helper
// that is ntfs-3g under another name; by name (found on the search path, as the default mount
// finds it) or at the places Debian installs them.
bool isNtfsProgram(const std::string& program)
{
    static const char* const known[] = {"ntfs-3g", "mount.ntfs", "mount.ntfs-3g",
                                        "/bin/ntfs-3g", "/usr/bin/ntfs-3g", "/sbin/mount.ntfs",
                                        "/sbin/mount.ntfs-3g", "/usr/sbin/mount.ntfs", "/usr/sbin/mount.ntfs-3g"};
    return std::find(std::begin(known), std::end(known), program) != std::end(known);
}

// Whether a record's daemon command line may be run to mount its volume back: the record is a
// file anyone who can write the state folder could have planted, so only ntfs-3g is run, with
// the recorded device and the recorded folder as the two names it is given (its options are
// the user's), and that folder one the volume was taken out of. why says what is wrong.
bool isNtfsDaemon(const WorkFileRecord::Fields& f, std::string& why)
{
    // Only the line as the live daemon had it when the record was written: no option added or
    // changed since (one that deletes Windows's hibernation file, or that lets set-id programs
    // and devices on the volume work).
    const std::string seal = daemonSeal(f);
    if (f.daemonSeal.empty() || seal.empty() || f.daemonSeal != seal) {
        why = "its command line is not sealed as the one the daemon had when the record was written";
        return false;
    }
    if (!isNtfsProgram(f.daemon[0])) {
        why = "it is not ntfs-3g";
        return false;
    }
    std::vector<std::string> names;
    for (size_t i = 1; i < f.daemon.size(); ++i) {
        const std::string& a = f.daemon[i];
        if (a == "-o") {
            ++i;
            continue;
        }
        if (!a.empty() && a[0] == '-')
            continue;
        names.push_back(a);
    }
    if (names.size() != 2 || !samePath(names[0], f.device) || names[1] != f.daemonFolder) {
        why = "its command line does not name the recorded device and folder";
        return false;
    }
    if (std::none_of(f.mounts.begin(), f.mounts.end(),
                     [&f](const RecordedMount& m) { return samePath(m.folder, f.daemonFolder); })) {
        why = "the folder it names is none the volume was taken out of";
        return false;
    }
    return true;
}

// Whether a folder the record names is still where the volume belongs, so that it may be
// mounted back there. A folder of the machine's attachments only while the live attachment that
// made it still names it as the volume's mount (the folder of an ended program's attachment is
// nobody's mount point any more; its placeholder is off, and the folder goes with the
// attachment's other folders). Any other folder only when the ended run's placeholder stood
// over it: the run took the volume from there, and nobody has mounted anything there since. A
// line that was planted or damaged into naming another folder mounts nothing.
bool stillTheVolumesFolder(const std::string& folder, const std::string& device, bool placeheld, long pid)
{
    if (MachineAttachment::isAttachmentFolder(folder)) {
        if (MachineAttachment::liveAttachmentMount(folder, device))
            return true;
        LOG_NOTICE << "Not mounting " << device << " back at " << folder << ", left by the ended process " << pid
                   << ": it is a folder of an attachment that has ended";
        return false;
    }
    if (placeheld)
        return true;
    LOG_WARNING << "Not mounting " << device << " back at " << folder << ", named by the record of the ended process "
                << pid << ": no placeholder of that run stands there, so the volume was not taken from it";
    return false;
}

// Notes in the record at that path, replaced whole, that a sweep is about to take the placeholder
// off the folder: from then until the volume is back the folder is bare, and a sweep killed
// meanwhile leaves nothing else that says the volume was taken from there.
// noted is the record as parsed, with the notes made so far; it is written from its fields, as
// every rewrite of a record is, so that a line that was cut stays out of it.
std::string recordText(const WorkFileRecord::Fields& f, const std::string& seal);
bool noteUnplaced(const std::string& record, WorkFileRecord::Fields& noted, const std::string& folder)
{
    noted.unplaced.push_back(folder);
    return writeFileAtomically(record, recordText(noted, noted.daemonSeal), 0600);
}

// Mounts the volume back at the folders it was taken out of and is not mounted at now. Only an
// NTFS volume is ever taken out of its mounts for a work file, and only at the folders where the
// run found it: a record of another file system, or whose folders do not include the one the
// run worked through, mounts nothing. Folders that running work holds (a placeholder of its
// own) are left to it. False where the record must stay: the volume was left unmounted at a
// folder where something else is mounted now, or at one whose placeholder a sweep took off (the
// record at that path notes it before the placeholder comes off, so that a sweep killed before
// the volume is back leaves it to the next one).
bool mountBack(const WorkFileRecord::Fields& f, const std::string& device, const std::set<std::string>& heldByRuns,
               const std::string& record)
{
    const std::string worked = withoutTrailingSlash(f.folder);
    // A record without a whole mount line for the folder the run worked at (a line cut or
    // damaged) cannot say how the volume was mounted there, so it is not mounted back; the
    // placeholder the run left over that folder goes all the same.
    if (!worked.empty() && !heldByRuns.count(worked) &&
        std::none_of(f.mounts.begin(), f.mounts.end(),
                     [&worked](const RecordedMount& m) { return withoutTrailingSlash(m.folder) == worked; }) &&
        VolumeLock::removeLeftPlaceholder(worked))
        LOG_WARNING << "Not mounting " << device << " back at " << worked << ", left unmounted by the ended process "
                    << f.pid << ": its record has no whole mount line for that folder, so how it was mounted is not "
                    << "known; the placeholder over the folder is taken off";
    if (f.mounts.empty())
        return true;
    const bool proven = f.fileSystem == "NTFS" &&
                        std::any_of(f.mounts.begin(), f.mounts.end(),
                                    [&worked](const RecordedMount& m) { return withoutTrailingSlash(m.folder) == worked; });
    if (!proven) {
        LOG_WARNING << "The record of the ended process " << f.pid << " names mounts of " << device
                    << " that no run of it undoes (" << f.fileSystem << ", worked at " << f.folder
                    << "); nothing is mounted";
        return true;
    }
    const std::vector<std::string> now = VolumeLock::mountPointsOf(device);
    VolumeLock::Taking taken;
    std::set<std::string> placeheld;
    bool done = true;
    // Mounts made on a placeholder the ended process left (a user's tmpfs) are lifted off it, so
    // that the volume comes back beneath them; they go back on top of the folder at the end,
    // whether the volume could be mounted or not.
    // Each folder is held once, as the sweep first opens it, and every step there goes through
    // it (the lifted mounts' return too).
    std::map<std::string, LinuxMount::HeldFolder> held;
    struct PutBack {
        std::map<std::string, std::pair<const LinuxMount::HeldFolder*, std::vector<std::string>>> lifted;
        ~PutBack()
        {
            for (const auto& [folder, kept] : lifted)
                VolumeLock::putBackLifted(*kept.first, kept.second);
        }
    } putBack;
    WorkFileRecord::Fields withNotes = f;
    for (const RecordedMount& m : f.mounts) {
        if (heldByRuns.count(withoutTrailingSlash(m.folder))) {
            LOG_WARNING << "Not mounting " << device << " back at " << m.folder << ": a running TRIM has a volume away there";
            continue;
        }
        // Only onto the folder the volume left: one renamed or replaced since, or reached through a
        // link now, is not touched, and the record stays. Unless nothing waits there: the folder
        // of an attachment that has ended is nobody's mount point (it went with the attachment's
        // other folders), and where the volume stands at that path now it is back already.
        LinuxMount::HeldFolder& folder = held[m.folder];
        if (!folder.held())
            folder = VolumeLock::holdLeftFolder(m);
        if (!folder.held()) {
            held.erase(m.folder);
            const bool endedAttachment = MachineAttachment::isAttachmentFolder(m.folder) &&
                                         !MachineAttachment::liveAttachmentMount(m.folder, device);
            if (endedAttachment || std::find(now.begin(), now.end(), m.folder) != now.end()) {
                LOG_NOTICE << "Nothing waits for " << device << " at " << m.folder << ", left by the ended process "
                           << f.pid << ": "
                           << (endedAttachment ? "it was a folder of an attachment that has ended"
                                               : "the volume is mounted there again");
                continue;
            }
            LOG_WARNING << "Not mounting " << device << " back at " << m.folder << ", left unmounted by the ended process "
                        << f.pid << ": the folder there is no longer the one the volume left (it was renamed or "
                        << "replaced, or a link leads to it now); nothing is mounted elsewhere, and its record is kept";
            done = false;
            continue;
        }
        std::vector<std::string> kept = VolumeLock::liftOffLeftPlaceholder(folder);
        if (!kept.empty())
            putBack.lifted[m.folder] = {&folder, std::move(kept)};
        const bool noted = std::any_of(f.unplaced.begin(), f.unplaced.end(), [&m](const std::string& u) {
            return withoutTrailingSlash(u) == withoutTrailingSlash(m.folder);
        });
        const bool stood = VolumeLock::leftPlaceholderAt(folder);
        if (!noted && stood && !noteUnplaced(record, withNotes, m.folder)) {
            LOG_WARNING << "Not mounting " << device << " back at " << m.folder << ": the record " << record
                        << " cannot note that its placeholder comes off (" << std::strerror(errno)
                        << "); the placeholder and the record stay";
            done = false;
            continue;
        }
        // The read-only placeholder the ended process left over the folder goes first. Where an
        // earlier sweep noted that it took it off, the folder is the volume's all the same. One
        // that stays (what was on it could not be lifted or take its place) keeps the record:
        // the volume is not back.
        if (!VolumeLock::removeLeftPlaceholder(folder) && stood) {
            LOG_WARNING << "Not mounting " << device << " back at " << m.folder << ", left unmounted by the ended process "
                        << f.pid << ": the placeholder there could not be taken off; its record is kept";
            done = false;
            continue;
        }
        if (stood || noted)
            placeheld.insert(m.folder);
        if (std::find(now.begin(), now.end(), m.folder) != now.end())
            continue;
        // Looked at where the held folder is now: its path may lead elsewhere since.
        const std::string here = folder.path();
        if (isMountPoint(here)) {
            // Mounted on since the placeholder went (the user took it off and mounted something
            // at the bare folder): where the folder is still a live attachment's mount of the
            // volume, those mounts are lifted off and go back on top of the volume; any other
            // folder is not proven the volume's, and the record stays.
            if (!MachineAttachment::isAttachmentFolder(m.folder) ||
                !MachineAttachment::liveAttachmentMount(m.folder, device)) {
                LOG_WARNING << "Not mounting " << device << " back at " << m.folder << ", left unmounted by the ended process "
                            << f.pid << ": something else is mounted there now, and nothing proves that the folder is "
                            << "still the volume's; its record is kept";
                done = false;
                continue;
            }
            std::vector<std::string> lifted = VolumeLock::liftOffFolder(folder);
            auto& all = putBack.lifted[m.folder];
            all.first = &folder;
            all.second.insert(all.second.end(), lifted.begin(), lifted.end());
            if (isMountPoint(here)) {
                LOG_WARNING << "Not mounting " << device << " back at " << m.folder
                            << ": what is mounted there could not be lifted off; its record is kept";
                done = false;
                continue;
            }
        }
        if (!stillTheVolumesFolder(m.folder, device, placeheld.count(m.folder) != 0, f.pid))
            continue;
        if (!mountBackPlace(here)) {
            LOG_WARNING << "Not mounting " << device << " back at " << m.folder
                        << ": it is no empty folder without mounts, as the volume left it"
                        << (placeheld.count(m.folder) ? "; its record is kept" : "");
            // Its placeholder is off: the record is all that says the volume belongs there.
            if (placeheld.count(m.folder))
                done = false;
            continue;
        }
        RecordedMount back = m;
        // Only ntfs-3g mounts are taken, and only the flags a mount's own options name come
        // back: a record that says otherwise gets the defaults.
        if (back.type != "fuseblk" && back.type != "fuse")
            back.type.clear();
        back.flags &= MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME | MS_NODIRATIME | MS_RELATIME |
                      MS_STRICTATIME | MS_NOSYMFOLLOW;
        taken.mounts.push_back(back);
    }
    if (taken.mounts.empty())
        return done;
    std::string why;
    if (f.daemon.empty())
        ;  // a record of an older writer, or a volume no daemon was found for: the defaults
    else if (!isNtfsDaemon(f, why))
        LOG_WARNING << "The record of the ended process " << f.pid << " names " << f.daemon[0]
                    << " as the daemon of " << device << ", which is not run: " << why
                    << "; the volume is mounted back with the defaults";
    else {
        taken.daemon = f.daemon;
        taken.daemonFolder = f.daemonFolder;
        // The volume's node may have another name since (another boot): the daemon mounts it.
        for (size_t i = 1; i < taken.daemon.size(); ++i)
            if (taken.daemon[i] == f.device)
                taken.daemon[i] = device;
    }
    if (VolumeLock::mountBackAsTaken(device, taken, std::string(), held)) {
        LOG_NOTICE << "Mounted " << device << " back as it was, left unmounted by the ended process " << f.pid;
    } else {
        // Where its placeholder is off and the volume is not there, the record stays, for the next
        // sweep to mount it there. One that is back, but not quite as it was (read-only, the
        // device refusing writes now), is said and needs nothing more.
        const std::vector<std::string> back = VolumeLock::mountPointsOf(device);
        const bool unplaced = std::any_of(taken.mounts.begin(), taken.mounts.end(), [&](const RecordedMount& m) {
            return placeheld.count(m.folder) != 0 && std::find(back.begin(), back.end(), m.folder) == back.end();
        });
        LOG_WARNING << "Could not mount " << device << " back at every folder it was taken out of: " << lastError()
                    << (unplaced ? "; its record is kept" : "");
        if (unplaced)
            done = false;
    }
    return done;
}

// Leaves out of the fields the work file and the clusters: only the mounts to give back stay.
void forgetFile(WorkFileRecord::Fields& f)
{
    f.file.clear();
    f.inode = f.born = f.sequence = f.deleting = f.named = 0;
    f.deletionBegun = false;
    f.clusters.clear();
}

// The record's lines, with the daemon line's seal as given. Replaced whole, so that a kill never
// leaves half a record.
std::string recordText(const WorkFileRecord::Fields& f, const std::string& seal)
{
    std::ostringstream text;
    text << "volume " << f.volume << "\ndevice " << escapeRecordField(f.device) << "\nfolder "
         << escapeRecordField(f.folder) << "\nfilesystem "
         << f.fileSystem << "\npid " << f.pid << "\nstart " << f.start << "\nboot " << f.boot << "\n";
    // On lines of their own, which a reader that does not know them skips.
    if (!f.identityType.empty() && !f.identityUuid.empty())
        text << "identity " << escapeRecordField(f.identityType) << " " << escapeRecordField(f.identityUuid) << "\n";
    if (!f.drive.empty())
        text << "partition " << escapeRecordField(f.drive) << " " << f.partitionOffset << "\n";
    if (!f.file.empty())
        text << "file " << f.file << "\n";
    if (f.inode != 0)
        text << "inode " << f.inode << "\n";
    if (f.born != 0)
        text << "born " << f.born << "\n";
    if (f.sequence != 0)
        text << "sequence " << f.sequence << "\n";
    if (f.named != 0)
        text << "named " << f.named << "\n";
    if (f.deletionBegun)
        text << "deleting " << f.deleting << "\n";
    for (const RecordedMount& m : f.mounts) {
        text << "mount " << (m.readOnly ? "ro " : "rw ") << escapeRecordField(m.folder);
        if (!m.type.empty()) {
            text << " " << m.flags << " " << escapeRecordField(m.type) << " " << escapeRecordField(m.root);
            if (!m.superOptions.empty())
                text << " " << escapeRecordField(m.superOptions);
        }
        text << "\n";
        // On a line of its own, which a reader that does not know it skips.
        if (m.folderDevice != 0 || m.folderInode != 0)
            text << "folderid " << escapeRecordField(m.folder) << " " << m.folderDevice << " " << m.folderInode << "\n";
    }
    // The folders whose left placeholder a sweep took off: a record written again keeps them.
    for (const std::string& folder : f.unplaced)
        text << "unplaced " << escapeRecordField(folder) << "\n";
    for (const auto& [first, count] : f.clusters)
        text << "clusters " << first << " " << count << "\n";
    if (!f.daemon.empty() && !f.daemonFolder.empty()) {
        text << "daemon " << (seal.empty() ? std::string() : seal + " ") << escapeRecordField(f.daemonFolder);
        for (const std::string& arg : f.daemon)
            text << " " << escapeRecordField(arg);
        text << "\n";
    }
    return text.str();
}

}  // namespace

u64 workFileBirth(int fd)
{
    u64 raw = 0;
    if (::fgetxattr(fd, "system.ntfs_crtime", &raw, sizeof raw) == static_cast<ssize_t>(sizeof raw))
        return le64toh(raw);
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
        return static_cast<u64>(sx.stx_btime.tv_sec) * 1000000000ull + sx.stx_btime.tv_nsec;
    int generation = 0;
    if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0)
        return static_cast<u32>(generation);
    return 0;
}

std::string workFileRecordFolder()
{
    return stateFolder() + "/workfiles";
}

WorkFileRecord::WorkFileRecord(std::string path) : m_path(std::move(path))
{
    std::lock_guard<std::mutex> lock(activeRecordsMutex());
    activeRecords().insert(m_path);
}

WorkFileRecord::~WorkFileRecord()
{
    {
        std::lock_guard<std::mutex> lock(activeRecordsMutex());
        activeRecords().erase(m_path);
    }
    if (!m_keep)
        ::unlink(m_path.c_str());
}

std::unique_ptr<WorkFileRecord> WorkFileRecord::begin(const std::string& device, const std::string& folder,
                                                      const std::string& fileSystem, const std::string& file,
                                                      const std::vector<RecordedMount>& mounts,
                                                      const std::vector<std::string>& daemon,
                                                      const std::string& daemonFolder)
{
    static std::atomic<unsigned> counter{0};
    const std::string store = workFileRecordFolder();
    ::mkdir(stateFolder().c_str(), 0755);
    if (::mkdir(store.c_str(), 0700) != 0 && errno != EEXIST) {
        setLastErrorFromErrno();
        return nullptr;
    }
    const long pid = static_cast<long>(::getpid());
    std::unique_ptr<WorkFileRecord> record(
        new WorkFileRecord(store + "/" + std::to_string(pid) + "-" + std::to_string(counter++) + kSuffix));
    Fields& f = record->m_fields;
    getVolumeName(device, f.volume);
    // What proves later that the volume is gone for good, or another one now.
    FileSystemInfo fs;
    if (probeFileSystem(device, fs) && !fs.uuid.empty()) {
        f.identityType = fs.type;
        f.identityUuid = fs.uuid;
    }
    partitionPlace(device, f.drive, f.partitionOffset);
    f.device = device;
    f.folder = folder;
    f.fileSystem = fileSystem;
    f.pid = pid;
    f.start = processStartTicks(pid);
    f.boot = bootIdentity();
    f.file = file;
    if (!file.empty())
        f.named = coarseNow();
    f.mounts = mounts;
    f.daemon = daemon;
    f.daemonFolder = daemonFolder;
    if (!record->save())
        return nullptr;
    return record;
}

bool WorkFileRecord::setFile(const std::string& name, u64 born)
{
    m_fields.file = name;
    m_fields.inode = 0;
    m_fields.born = born;
    m_fields.sequence = 0;
    m_fields.deleting = 0;
    m_fields.deletionBegun = false;
    m_fields.named = coarseNow();
    return save();
}

bool WorkFileRecord::fileDeleted()
{
    forgetFile(m_fields);
    return save();
}

void WorkFileRecord::clustersHeld()
{
    if (m_fields.clusters.empty())
        return;
    m_fields.clusters.clear();
    if (!save())
        LOG_WARNING << "Could not write the record " << m_path << " without the clusters its work file holds now: "
                    << lastError();
}

bool WorkFileRecord::addClusters(const std::vector<std::pair<u64, u64>>& ranges)
{
    m_fields.clusters.insert(m_fields.clusters.end(), ranges.begin(), ranges.end());
    return save();
}

bool WorkFileRecord::setInode(u64 inode, u64 born, u64 sequence)
{
    m_fields.inode = inode;
    m_fields.born = born;
    m_fields.sequence = sequence;
    return save();
}

bool WorkFileRecord::deletionBegins(u64 bytes)
{
    m_fields.deletionBegun = true;
    m_fields.deleting = bytes;
    return save();
}

bool WorkFileRecord::clustersFreed()
{
    m_fields.deleting = 0;
    return save();
}

namespace {

// The last record write that failed, per volume (device node), numbered in the order they
// failed: what a step of the work that failed for it says instead of its own error.
struct Unwritten {
    u64 number = 0;
    std::string path;
    i32 error = 0;
};
std::mutex& unwrittenMutex()
{
    static std::mutex mutex;
    return mutex;
}
std::map<std::string, Unwritten>& unwrittenByDevice()
{
    static std::map<std::string, Unwritten> unwritten;
    return unwritten;
}
u64& unwrittenCount()
{
    static u64 count = 0;
    return count;
}

void noteUnwritten(const std::string& device, const std::string& path, i32 error)
{
    std::lock_guard<std::mutex> lock(unwrittenMutex());
    unwrittenByDevice()[device] = Unwritten{++unwrittenCount(), path, error};
}

}  // namespace

bool WorkFileRecord::save()
{
    // A test's hook may fail the write as a full disk would.
    if (WorkFileRecordWrites::recordWriteReached) {
        if (const int err = WorkFileRecordWrites::recordWriteReached(m_path)) {
            setLastError(errorFromErrno(err));
            noteUnwritten(m_fields.device, m_path, lastError());
            return false;
        }
    }
    // Sealed, so that a later sweep runs only what the live daemon had on its command line.
    if (writeFileAtomically(m_path, recordText(m_fields, daemonSeal(m_fields)), 0600))
        return true;
    const i32 error = lastError();
    noteUnwritten(m_fields.device, m_path, error);
    setLastError(error);
    return false;
}

u64 recordWritesMark()
{
    std::lock_guard<std::mutex> lock(unwrittenMutex());
    return unwrittenCount();
}

UnwrittenRecord unwrittenRecordSince(const std::string& device, u64 mark)
{
    std::lock_guard<std::mutex> lock(unwrittenMutex());
    const auto found = unwrittenByDevice().find(device);
    if (found == unwrittenByDevice().end() || found->second.number <= mark)
        return UnwrittenRecord();
    return UnwrittenRecord{found->second.path, found->second.error};
}

std::string unwrittenRecordCause(const UnwrittenRecord& unwritten)
{
    if (unwritten.error == ERROR_DISK_FULL)
        return "the disk of the state folder is full: the work file's record " + unwritten.path +
               " could not be written (" + systemErrorText(ERROR_DISK_FULL) + ")";
    return "the work file's record " + unwritten.path + " could not be written (" + systemErrorText(unwritten.error) +
           ")";
}

namespace {

std::vector<std::string> recordPaths()
{
    std::vector<std::string> records;
    const std::string store = workFileRecordFolder();
    DIR* dir = ::opendir(store.c_str());
    if (!dir)
        return records;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (isRecordName(name))
            records.push_back(store + "/" + name);
    }
    ::closedir(dir);
    return records;
}

// Whether the record names a work file (by more than its name) or clusters on the NTFS volume at
// device, whose stable name is wanted (empty: not known), for a process that has ended. The
// owner's process is looked for last: most records are of other volumes.
bool leftoverOn(const std::string& path, const WorkFileRecord::Fields& f, const std::string& device,
                const std::string& wanted)
{
    if (f.fileSystem != "NTFS" || (!namesFileById(f) && f.clusters.empty()))
        return false;
    const bool ours = !wanted.empty() && !f.volume.empty() ? f.volume == wanted
                                                             : f.device == device || sameBlockDevice(f.device, device);
    return ours && !ownerRuns(path, f);
}

}  // namespace

bool workFileLeftoversWaitFor(const std::string& device)
{
    // Asked at every NTFS run's start and end: without records, the volume's name (a read of the
    // drive's partition table) is not needed.
    const std::vector<std::string> records = recordPaths();
    if (records.empty())
        return false;
    std::string wanted;
    getVolumeName(device, wanted);
    for (const std::string& path : records) {
        WorkFileRecord::Fields f;
        if (parseRecord(path, f) && leftoverOn(path, f, device, wanted))
            return true;
    }
    return false;
}

int finishLeftoversOnTakenVolume(const std::string& device,
                                 const std::function<bool(const TakenVolumeLeftover&)>& finish)
{
    const std::string store = workFileRecordFolder();
    const std::vector<std::string> records = recordPaths();
    if (records.empty())
        return 0;
    // The sweeps' lock: another process's sweep may hold it for as long as it mounts volumes
    // back, and the run does not wait for that; what is left waits for the next take.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    FileLock lock(store + "/.lock", FileLock::Exclusive, [until] { return std::chrono::steady_clock::now() >= until; });
    if (!lock.locked()) {
        LOG_NOTICE << "The records of left-over work files are busy; those of " << device << " wait for its next take";
        return 0;
    }
    std::string wanted;
    getVolumeName(device, wanted);
    int finished = 0;
    for (const std::string& path : records) {
        WorkFileRecord::Fields f;
        if (!parseRecord(path, f) || !leftoverOn(path, f, device, wanted))
            continue;
        // As the sweep: a name recorded without the file's birth or inode removes nothing.
        TakenVolumeLeftover leftover;
        leftover.file = namesFileById(f) ? f.file : std::string();
        leftover.reference = fileReference(f);
        leftover.born = f.born;
        leftover.clusters = f.clusters;
        leftover.pid = f.pid;
        if (!finish(leftover))
            continue;
        ++finished;
        if (f.mounts.empty()) {
            ::unlink(path.c_str());
            continue;
        }
        // The mounts the ended run took the volume out of stay for the sweep, which mounts it
        // back where it is missing; the daemon line keeps the seal it was written with.
        forgetFile(f);
        if (!writeFileAtomically(path, recordText(f, f.daemonSeal), 0600))
            LOG_WARNING << "Could not rewrite the record " << path << " of the finished work file: " << lastError();
    }
    return finished;
}

int removeWorkFileLeftovers(const std::string& device, const std::function<bool()>& stopRequested)
{
    return removeWorkFileLeftovers(device, stopRequested, SweepNotices());
}

int removeWorkFileLeftovers(const std::string& device, const std::function<bool()>& stopRequested,
                            const SweepNotices& notices)
{
    const std::string store = workFileRecordFolder();
    DIR* dir = ::opendir(store.c_str());
    if (!dir)
        return 0;
    // Held while records are swept, so that two sweeps do not take the same leftover. Another
    // sweep may be halted while it holds it: the wait hears the stop, and a wait of a second is
    // told. Without the lock nothing is swept.
    const std::string lockFile = store + "/.lock";
    const auto began = std::chrono::steady_clock::now();
    bool told = false;
    // Asked only between tries of a lock that another process holds.
    const std::function<bool()> waiting = [&] {
        if (!told && notices.waiting && std::chrono::steady_clock::now() - began >= std::chrono::seconds(1)) {
            told = true;
            notices.waiting(lockFile);
        }
        return stopRequested && stopRequested();
    };
    FileLock lock(lockFile, FileLock::Exclusive, waiting);
    if (!lock.locked()) {
        ::closedir(dir);
        const i32 error = lastError();
        if (error == ERROR_OPEN_FAILED || error == ERROR_CANT_RESOLVE_FILENAME) {
            const std::string kind = fileKindText(lockFile);
            static std::atomic<bool> reported{false};
            if (!reported.exchange(true))
                LOG_ERROR << "The left-over work files are not swept: their lock " << lockFile
                          << " is not a regular file (" << kind << ")";
            if (notices.refused)
                notices.refused(lockFile, kind);
        }
        setLastError(error);
        return 0;
    }
    // A volume a killed give-back left at its staging folder lets go of its device first.
    VolumeLock::dropLeftStages();
    std::vector<std::string> records;
    std::set<std::string> written;  // records a killed writer left temporary files of
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (isRecordName(name))
            records.push_back(store + "/" + name);
        const std::size_t temporary = name.find(std::string(kSuffix) + ".partial-");
        if (temporary != std::string::npos)
            written.insert(store + "/" + name.substr(0, temporary + std::string(kSuffix).size()));
    }
    ::closedir(dir);
    // A run killed while it replaced its record leaves the new record's temporary file; only
    // those whose writer is gone go.
    for (const std::string& record : written)
        removeLeftoverTemporaries(record);
    std::string wantedName;
    if (!device.empty())
        getVolumeName(device, wantedName);
    // Each record is read once. The folders of volumes that running work has taken away: their
    // placeholders are theirs.
    std::map<std::string, std::pair<bool, WorkFileRecord::Fields>> parsed;
    std::set<std::string> heldByRuns;
    for (const std::string& path : records) {
        auto& [readable, f] = parsed[path];
        readable = parseRecord(path, f);
        if (readable && ownerRuns(path, f))
            for (const RecordedMount& m : f.mounts)
                heldByRuns.insert(withoutTrailingSlash(m.folder));
    }
    int removed = 0;
    for (const std::string& path : records) {
        if (stopRequested && stopRequested()) {
            LOG_NOTICE << "The sweep of left-over work files stops on request; the rest stay for a later sweep";
            break;
        }
        const WorkFileRecord::Fields& f = parsed[path].second;
        if (!parsed[path].first) {
            // A record cut short before its first save names nothing.
            ::unlink(path.c_str());
            continue;
        }
        if (ownerRuns(path, f))
            continue;
        if (!device.empty() && f.device != device && (wantedName.empty() || f.volume != wantedName))
            continue;
        const std::string node = currentDevice(f);
        // A volume that is gone for good, or another one now, leaves nothing to remove or to put
        // back: its record would otherwise stay at every start.
        if (std::string why; volumeReplaced(f, node, why)) {
            LOG_NOTICE << "The record " << path << " of the ended process " << f.pid << " for " << f.device
                       << " is removed: " << why;
            ::unlink(path.c_str());
            continue;
        }
        if (node.empty()) {
            LOG_INFO << "The volume of the left-over work file " << f.file << " (" << f.volume
                     << ") is not here; its record is kept";
            continue;
        }
        bool removedThroughMount = false;
        const Removal removal = removeFile(f, node, notices, removedThroughMount);
        if (removal == Removal::kept)
            continue;
        // A record whose file or clusters wait for the volume's next take stays for that run;
        // the volume goes back where it was all the same.
        if (mountBack(f, node, heldByRuns, path) && removal == Removal::done)
            ::unlink(path.c_str());
        if ((removal == Removal::done && namesFileById(f)) || removedThroughMount)
            ++removed;
    }
    // Mounts that an ended process had lifted off a folder go back last, on top of the volumes
    // mounted back above.
    VolumeLock::putBackLiftedMounts();
    return removed;
}

}  // namespace Platform
