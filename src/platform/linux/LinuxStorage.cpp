/*
 * Reads the Linux host's storage picture from sysfs, /proc, the mount table and libblkid, and
 * turns it into backend records: one disk record per whole disk, followed by volume records for
 * its partitions or for a file system on the whole disk. Volume names come from the partition
 * layout (partitionVolumeName) or from a file system UUID. Mount folders are tied to block devices
 * through each mount's sysfs uevent or its source. Geometry and free space come from block ioctls
 * and mountedSpaceWithin. The system-volume helpers walk sysfs from the mounts of a few fixed
 * folders, and from active swap partitions, down to whole disks, so that a drive can be checked
 * against them; failures are reported with setLastError codes.
 */
#include "platform/linux/LinuxStorage.h"

#include "platform/Paths.h"
#include "platform/Errors.h"
#include "platform/FileIO.h"
#include "platform/MountInfo.h"
#include "platform/PartitionTable.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <blkid/blkid.h>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace Platform {

namespace {

// Only the first line is read, and trailing spaces are trimmed; a missing or unreadable file gives
// an empty string.
std::string readLine(const std::string& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n'))
        line.pop_back();
    return line;
}

// A missing or empty file gives 0, the same as a real zero. strtoull stops at the first non-digit,
// so "1024 extra" reads as 1024.
u64 readNumber(const std::string& file)
{
    std::string text = readLine(file);
    return text.empty() ? 0 : std::strtoull(text.c_str(), nullptr, 10);
}

// Follows every symlink, so a sysfs link such as /sys/block/sda becomes the device's full path
// under /sys/devices, which enumeratorFor parses; any failure gives an empty string.
std::string realPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// Names are sorted so that enumeration order is the same on every run; a folder that cannot be
// opened gives an empty list.
std::vector<std::string> folderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return names;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// rfind starting at position 0 can only match at the very start, so this is a prefix test.
bool startsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// The Windows enumerator name for the bus a disk sits on, from its sysfs device path.
std::string enumeratorFor(const std::string& sysPath, u32& port)
{
    port = 0;
    size_t ata = sysPath.find("/ata");
    // USB is tested before ATA, so a path holding both is reported as USBSTOR. SATA paths also
    // hold "/host", which is why ATA is tested before the SCSI case.
    if (sysPath.find("/usb") != std::string::npos)
        return "USBSTOR";
    if (ata != std::string::npos) {
        // The digits right after "/ata" give a one-based number that becomes a zero-based port
        // masked to 8 bits, e.g. ".../ata3/host2/..." gives port 2; no digits gives 0.
        u32 number = static_cast<u32>(std::strtoul(sysPath.c_str() + ata + 4, nullptr, 10));
        port = number ? (number - 1) & 0xFF : 0;
        return "IDE";
    }
    if (sysPath.find("/nvme") != std::string::npos || sysPath.find("/host") != std::string::npos)
        return "SCSI";
    if (sysPath.find("/virtio") != std::string::npos)
        return "VIRTIO";
    return "BLOCK";
}

// The kernel name of the partition of a disk with that number ("loop3p1", "sda1").
std::string partitionKernelName(const std::string& disk, u32 number)
{
    // A partition appears in sysfs as a subfolder of its disk whose name starts with the disk's
    // name and which holds a "partition" file with its number, e.g. disk "sda" and number 2 give
    // "sda2". The first match in sorted order wins, and none gives an empty string.
    for (const std::string& name : folderEntries("/sys/block/" + disk)) {
        std::string folder = "/sys/block/" + disk + "/" + name;
        if (startsWith(name, disk.c_str()) && pathExists(folder + "/partition") &&
            readNumber(folder + "/partition") == number)
            return name;
    }
    return std::string();
}

}  // namespace

// Packs the "major:minor" text of the sysfs dev file into one number, major above bit 20 and the
// low 20 bits of minor, e.g. "8:16" gives (8<<20)|16 = 8388624; unparsable or missing text gives
// 0xFFFFFFFF.
u32 linuxDiskNumber(const std::string& kernelName)
{
    std::string dev = readLine("/sys/block/" + kernelName + "/dev");
    unsigned major = 0, minor = 0;
    if (std::sscanf(dev.c_str(), "%u:%u", &major, &minor) != 2)
        return 0xFFFFFFFF;
    return (major << 20) | (minor & 0xFFFFF);
}

namespace {

// A file system without a UUID gets no name, and callers treat an empty name as no volume.
std::string wholeDiskVolumeName(const FileSystemInfo& fs)
{
    return fs.uuid.empty() ? std::string() : "Volume{" + fs.uuid + "}";
}

// The block device a mount line stands on: the kernel's device numbers, or for a FUSE mount of
// a block device its source. This only lists where a volume shows; what is taken, unmounted or
// mounted over as a volume's is matched again, by the daemon that holds the device, when it is
// taken (a listing made for every device would have to look through every process each time).
std::string mountDevice(const MountEntry& m)
{
    // A non-zero major names the kernel device directly. Its DEVNAME is accepted only when that
    // node exists under /dev.
    if (m.major != 0) {
        // The kernel's name of the device; /dev/block links exist only where udev runs.
        std::ifstream uevent("/sys/dev/block/" + std::to_string(m.major) + ":" + std::to_string(m.minor) + "/uevent");
        std::string line;
        while (std::getline(uevent, line))
            if (startsWith(line, "DEVNAME=") && pathExists("/dev/" + line.substr(8)))
                return "/dev/" + line.substr(8);
    }
    struct stat st;
    // Otherwise the source counts only if it is a block device under /dev. It is resolved so that
    // links such as /dev/disk/by-uuid entries compare equal to kernel node names; an empty result
    // means the mount is not on a block device.
    if (startsWith(m.source, "/dev/") && ::stat(m.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
        return realPath(m.source);
    return std::string();
}

// Gives every folder exactly one trailing slash, so "/mnt/a" and "/mnt/a/" compare equal; an empty
// folder becomes "/".
std::string withSlash(const std::string& folder)
{
    return (!folder.empty() && folder.back() == '/') ? folder : folder + "/";
}

// The volume name of a block device node: from its partition entry, or for a whole disk from
// its file system.
bool volumeNameOfDevice(const std::string& node, std::string& name)
{
    struct stat st;
    if (::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return false;
    // Resolving the device numbers gives the device's sysfs folder. For a partition that folder
    // lies inside its disk's folder.
    std::string sys = realPath("/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                               std::to_string(minor(st.st_rdev)));
    if (sys.empty())
        return false;
    if (pathExists(sys + "/partition")) {
        u32 number = static_cast<u32>(readNumber(sys + "/partition"));
        std::string disk = sys.substr(0, sys.rfind('/'));
        // Two steps up the path give the disk's kernel name, e.g. ".../block/sda/sda1" gives
        // "/dev/sda".
        disk = "/dev/" + disk.substr(disk.rfind('/') + 1);
        PartitionLayout layout;
        // The disk's partition table is read again and the entry is matched by the number from
        // sysfs; a number not in the table gives no name.
        if (!readPartitionLayout(disk, layout))
            return false;
        for (const PartitionEntry& e : layout.entries)
            if (e.number == number) {
                name = partitionVolumeName(layout, e);
                return !name.empty();
            }
        return false;
    }
    FileSystemInfo fs;
    if (!probeFileSystem(node, fs))
        return false;
    name = wholeDiskVolumeName(fs);
    return !name.empty();
}

}  // namespace

// Whole-disk kernel names from /sys/block in sorted order, skipping any name that starts with one
// of the listed prefixes (loop, RAM, zram, optical, floppy, device-mapper and md devices).
std::vector<std::string> listLinuxDisks()
{
    std::vector<std::string> disks;
    for (const std::string& name : folderEntries("/sys/block")) {
        if (startsWith(name, "loop") || startsWith(name, "ram") || startsWith(name, "zram") ||
            startsWith(name, "sr") || startsWith(name, "fd") || startsWith(name, "dm-") || startsWith(name, "md"))
            continue;
        disks.push_back(name);
    }
    return disks;
}

// Returns month-day-year with no leading zeros and a four-digit year, or an empty string when
// neither form is found.
std::string kernelBuildDate(const std::string& version)
{
    // Debian and others: "(yyyy-mm-dd)".
    for (size_t open = version.find('('); open != std::string::npos; open = version.find('(', open + 1)) {
        unsigned y = 0, m = 0, d = 0;
        char close = 0;
        // All four fields must be filled, with ')' right after the day and month and day in range;
        // otherwise the search moves to the next '('.
        if (std::sscanf(version.c_str() + open, "(%4u-%2u-%2u%c", &y, &m, &d, &close) == 4 && close == ')' &&
            m >= 1 && m <= 12 && d >= 1 && d <= 31)
            return std::to_string(m) + "-" + std::to_string(d) + "-" + std::to_string(y);
    }
    // The kernel's own form: "... Tue Feb  1 10:00:00 UTC 2024".
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::vector<std::string> words;
    std::string word;
    // Splits on spaces and tabs. The appended space flushes the last word.
    for (char c : version + " ") {
        if (c == ' ' || c == '\t') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    // After a month name and its day, the first later word of four characters that starts with a
    // digit is taken as the year, so a time such as "10:00:00" is passed over. A day out of range
    // finds no year, and the scan goes on.
    for (size_t i = 0; i + 1 < words.size(); ++i)
        for (unsigned m = 0; m < 12; ++m) {
            if (words[i] != kMonths[m])
                continue;
            unsigned d = static_cast<unsigned>(std::strtoul(words[i + 1].c_str(), nullptr, 10));
            for (size_t j = i + 2; j < words.size(); ++j)
                if (words[j].size() == 4 && std::isdigit(static_cast<unsigned char>(words[j][0])) && d >= 1 && d <= 31)
                    return std::to_string(m + 1) + "-" + std::to_string(d) + "-" + words[j];
        }
    return std::string();
}

void describeDriver(StorageRecord& record, const std::string& sysfsDevice)
{
    // The driver name is the last part of the sysfs driver link's target. When the link does not
    // resolve, the name set earlier stays.
    std::string driver = realPath(sysfsDevice + "/driver");
    if (!driver.empty())
        record.driverName = driver.substr(driver.rfind('/') + 1);
    struct utsname names;
    if (::uname(&names) == 0) {
        record.providerName = "Linux";
        // Provider, version and date all describe the running kernel.
        record.driverVersion = names.release;
        record.driverDate = kernelBuildDate(names.version);
    }
}

// Appends the disk record first and then its volume records, in partition-table order.
void appendLinuxDiskRecords(const std::string& kernelName, const DiskIdentity* identity,
                            std::vector<StorageRecord>& records)
{
    std::string sysPath = realPath("/sys/block/" + kernelName);
    std::string node = "/dev/" + kernelName;
    StorageRecord disk;
    disk.storageClass = StorageClass::disk;
    disk.deviceObjectName = node;
    disk.className = "DiskDrive";
    // A first guess of the driver name, the kernel name up to its first digit (e.g. "nvme0n1"
    // gives "nvme"). describeDriver replaces it when the driver link resolves.
    disk.driverName = kernelName.substr(0, kernelName.find_first_of("0123456789"));
    disk.dataPath = node;
    // A supplied identity wins; without one, bus, port, instance id and removability are taken
    // from sysfs.
    if (identity) {
        disk.interfacePath = identity->interfacePath;
        disk.instanceId = identity->instanceId;
        disk.enumeratorName = identity->enumeratorName;
        disk.portNumber = identity->portNumber;
        disk.removable = identity->removable;
    } else {
        disk.interfacePath = node;
        disk.enumeratorName = enumeratorFor(sysPath, disk.portNumber);
        disk.instanceId = disk.enumeratorName + "\\DISK\\" + sysPath;
        disk.removable = readNumber("/sys/block/" + kernelName + "/removable") != 0;
    }
    // The identity's disk number is used unless it holds 0xFFFFFFFF, which is also
    // linuxDiskNumber's failure value.
    u32 diskNumber = identity && identity->diskNumber != 0xFFFFFFFF ? identity->diskNumber : linuxDiskNumber(kernelName);
    // sysfs counts size in 512-byte units whatever the sector size, e.g. 1953525168 units give
    // 1000204886016 bytes.
    u64 size = readNumber("/sys/block/" + kernelName + "/size") * 512;

    std::vector<StorageRecord> volumes;
    PartitionLayout layout;
    // A zero-size disk, such as an empty card reader, still gets a record, but with no extents and
    // no volumes.
    if (size > 0 && readPartitionLayout(node, layout)) {
        for (const PartitionEntry& e : layout.entries) {
            // Every entry, containers included, is an extent of the disk, but containers get no
            // volume record.
            disk.extents.push_back({diskNumber, e.offset, e.length});
            if (e.container)
                continue;
            std::string part = partitionKernelName(kernelName, e.number);
            std::string name = partitionVolumeName(layout, e);
            // An entry is skipped when sysfs has no partition with its number or the layout gives
            // it no name.
            if (part.empty() || name.empty())
                continue;
            StorageRecord v;
            v.storageClass = StorageClass::volume;
            v.instanceId = "STORAGE\\VOLUME\\" + name;
            v.deviceObjectName = "/dev/" + part;
            v.className = "Volume";
            v.driverName = "volume";
            v.interfacePath = v.dataPath = v.deviceObjectName;
            v.extents.push_back({diskNumber, e.offset, e.length});
            v.removable = disk.removable;
            v.partitionNumber = static_cast<i32>(e.number);
            volumes.push_back(v);
        }
        FileSystemInfo fs;
        // A whole-disk volume is made only when the layout was read but found no partition scheme,
        // and the file system has a UUID.
        if (layout.scheme.empty() && probeFileSystem(node, fs) && !wholeDiskVolumeName(fs).empty()) {
            // A file system on the whole disk: one volume over all of it.
            disk.extents.push_back({diskNumber, 0, size});
            StorageRecord v;
            v.storageClass = StorageClass::volume;
            v.instanceId = "STORAGE\\VOLUME\\" + wholeDiskVolumeName(fs);
            v.deviceObjectName = node;
            v.className = "Volume";
            v.driverName = "volume";
            v.interfacePath = v.dataPath = node;
            v.extents.push_back({diskNumber, 0, size});
            v.removable = disk.removable;
            v.partitionNumber = 0;
            volumes.push_back(v);
        }
    }
    describeDriver(disk, sysPath + "/device");
    for (StorageRecord& v : volumes)
        describeDriver(v, std::string());
    records.push_back(disk);
    records.insert(records.end(), volumes.begin(), volumes.end());
}

bool linuxVolumeName(const std::string& path, const DeviceFilter& allowed, std::string& name)
{
    // name is cleared at once and is set only on success; every failure path also sets a last
    // error.
    name.clear();
    if (path.empty()) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // The path may be the folder of a FUSE mount whose daemon stopped answering, which would
    // hold the stat for good: it is looked at on a thread that is given up on.
    struct Looked {
        bool found = false;
        bool block = false;
        std::string resolved;
    };
    Looked looked;
    // answered is false when the probe gave no answer in time; the lambda holds its own copy of
    // path because the thread may outlive this call.
    const bool answered = lookAtMount<Looked>(
        path,
        [path] {
            Looked l;
            struct stat st;
            l.found = ::stat(path.c_str(), &st) == 0;
            l.block = l.found && S_ISBLK(st.st_mode);
            if (l.found)
                l.resolved = realPath(path);
            return l;
        },
        looked);
    if (answered && !looked.found) {
        setLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    // A block device node is named directly. The filter sees the resolved path, while the probe
    // gets the path as given.
    if (answered && looked.block) {
        if (allowed(looked.resolved) && volumeNameOfDevice(path, name))
            return true;
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // A folder: the volume mounted there, the last mount on top winning. A folder that does not
    // answer is named as the mount table names it: its volume is still listed there.
    std::string folder = withSlash(answered ? looked.resolved : path);
    std::string device;
    std::vector<MountEntry> mounts;
    readMountInfo(mounts);
    // The loop keeps the last matching entry, so the topmost mount wins. If that top mount has no
    // block device, device ends up empty and no name is given.
    for (const MountEntry& m : mounts)
        if (withSlash(m.folder) == folder) {
            std::string d = mountDevice(m);
            device = d;
        }
    if (!device.empty() && allowed(device) && volumeNameOfDevice(device, name))
        return true;
    setLastError(ERROR_INVALID_PARAMETER);
    return false;
}

// A device mounted at several folders gives each of them; the set removes duplicates and sorts the
// result.
std::vector<std::string> linuxMountFolders(const DeviceFilter& allowed)
{
    std::set<std::string> folders;
    std::vector<MountEntry> mounts;
    readMountInfo(mounts);
    for (const MountEntry& m : mounts) {
        std::string device = mountDevice(m);
        if (!device.empty() && allowed(device))
            folders.insert(withSlash(m.folder));
    }
    return std::vector<std::string>(folders.begin(), folders.end());
}

bool queryGeometry(const std::string& path, u32& blockSize, u64& blockCount)
{
    blockSize = 0;
    blockCount = 0;
    if (path.empty()) {
        setLastError(ERROR_NOT_READY);
        return false;
    }
    // A FIFO at an image path would hold the open (and a stopping program) until a partner came.
    int fd = openImageOrDevice(path, O_RDONLY);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    // For a block device both the logical sector size and the byte size must be readable, e.g. 512
    // and 1000204886016 bytes give 1953525168 blocks.
    if (ok && S_ISBLK(st.st_mode)) {
        int sector = 0;
        u64 bytes = 0;
        ok = ::ioctl(fd, BLKSSZGET, &sector) == 0 && ::ioctl(fd, BLKGETSIZE64, &bytes) == 0 && sector > 0;
        if (ok) {
            blockSize = static_cast<u32>(sector);
            blockCount = bytes / blockSize;
        }
    } else if (ok && S_ISREG(st.st_mode)) {
        // A regular file counts in 512-byte blocks, dropping any partial tail, so 1000 bytes give
        // 1 block. Any other kind of node fails.
        blockSize = 512;
        blockCount = static_cast<u64>(st.st_size) / 512;
    } else {
        ok = false;
    }
    if (!ok)
        setLastErrorFromErrno();
    ::close(fd);
    // An empty result, such as a file under 512 bytes, is ERROR_NOT_READY, with both outputs zero.
    if (ok && blockCount == 0) {
        blockSize = 0;
        setLastError(ERROR_NOT_READY);
        return false;
    }
    return ok;
}

bool probeFileSystem(const std::string& path, FileSystemInfo& info)
{
    info = FileSystemInfo();
    blkid_probe probe = blkid_new_probe_from_filename(path.c_str());
    if (!probe)
        return false;
    // Partition probing is off, so only file system superblocks are looked for. safeprobe returns
    // 0 only for one unambiguous result.
    blkid_probe_enable_partitions(probe, 0);
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
    bool found = blkid_do_safeprobe(probe) == 0;
    auto value = [&](const char* key) {
        const char* data = nullptr;
        size_t length = 0;
        if (blkid_probe_lookup_value(probe, key, &data, &length) == 0 && data)
            return std::string(data);
        return std::string();
    };
    if (found) {
        info.type = value("TYPE");
        info.label = value("LABEL");
        info.uuid = value("UUID");
    }
    blkid_free_probe(probe);
    // Success needs a type; label and UUID may be empty.
    if (info.type.empty())
        return false;
    // The serial comes from the UUID's hex digits. For vfat or exfat "ABCD-1234" gives 8 digits
    // and 0xABCD1234; for ntfs 16 digits give the last 8 as the low 32 bits.
    std::string hex;
    for (char c : info.uuid)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            hex += c;
    if ((info.type == "vfat" || info.type == "exfat") && hex.size() == 8) {
        info.hasSerial = true;
        info.serial = static_cast<u32>(std::strtoul(hex.c_str(), nullptr, 16));
    } else if (info.type == "ntfs" && hex.size() == 16) {
        info.hasSerial = true;
        info.serial = static_cast<u32>(std::strtoul(hex.substr(8).c_str(), nullptr, 16));
    }
    return true;
}

bool getDiskFreeSpace(const std::string& folder, u64& totalFree, u64& availableToCaller)
{
    // A FUSE daemon that stopped answering would hold the statvfs for good.
    MountedSpace space;
    // Any non-zero result is failure, and the outputs are then left untouched.
    if (mountedSpaceWithin(folder, space) != 0)
        return false;
    totalFree = space.free;
    availableToCaller = space.available;
    return true;
}

// The running system's own volumes: the folders it is mounted at, the disks below them and its
// swap areas.
namespace {

// Only mounts at exactly these folders count as the running system's.
const char* const kSystemFolders[] = {"/", "/boot", "/boot/efi", "/usr", "/var"};

// The whole disks ("major:minor") a block device lies on: the device itself when it is a disk,
// its disk when it is a partition, and for a mapped device (LVM, crypt, RAID) the disks of
// every device below it.
void wholeDisks(const std::string& number, std::set<std::string>& disks, int depth = 0)
{
    char resolved[PATH_MAX];
    // The depth limit ends the walk through stacked devices after 8 levels, so a loop in the links
    // cannot recurse forever.
    if (depth > 8 || !::realpath(("/sys/dev/block/" + number).c_str(), resolved))
        return;
    const std::string folder = resolved;
    std::vector<std::string> below;
    // Each entry in slaves is a device under this one; its dev file gives its "major:minor" for
    // the next step down.
    if (DIR* slaves = ::opendir((folder + "/slaves").c_str())) {
        while (dirent* e = ::readdir(slaves))
            if (e->d_name[0] != '.')
                below.push_back(firstLineOf(folder + "/slaves/" + e->d_name + "/dev"));
        ::closedir(slaves);
    }
    if (!below.empty()) {
        for (const std::string& device : below)
            wholeDisks(device, disks, depth + 1);
        return;
    }
    struct stat st;
    // A partition's folder lies inside its disk's folder, so the parent's dev names the disk, e.g.
    // "8:1" gives "8:0".
    if (::stat((folder + "/partition").c_str(), &st) == 0)
        disks.insert(firstLineOf(folder.substr(0, folder.rfind('/')) + "/dev"));
    else
        disks.insert(firstLineOf(folder + "/dev"));
}

// Matches the "major:minor" text of sysfs dev files, e.g. 8 and 0 give "8:0".
std::string deviceNumber(unsigned major, unsigned minor)
{
    return std::to_string(major) + ":" + std::to_string(minor);
}

}  // namespace

// Folders come out in mount-table order with a trailing slash; a folder mounted more than once is
// listed more than once.
bool linuxSystemMountFolders(std::vector<std::string>& out)
{
    out.clear();
    std::vector<MountEntry> entries;
    if (!readMountInfo(entries))
        return false;
    for (const MountEntry& entry : entries)
        for (const char* folder : kSystemFolders)
            if (entry.folder == folder)
                out.push_back(withSlash(entry.folder));
    return true;
}

bool linuxDriveHoldsSystemVolume(const std::string& drivePath, bool& holds)
{
    holds = false;
    struct stat drive;
    if (::stat(drivePath.c_str(), &drive) != 0) {
        setLastErrorFromErrno();
        return false;
    }
    if (!S_ISBLK(drive.st_mode)) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::vector<MountEntry> entries;
    std::vector<std::string> swaps;
    // Fails when either the mount table or /proc/swaps cannot be read.
    if (!readMountInfo(entries) || !linuxSwapDevices(swaps))
        return false;
    std::set<std::string> disks;
    for (const MountEntry& entry : entries)
        for (const char* folder : kSystemFolders)
            if (entry.folder == folder) {
                // A file system without a block device of its own (btrfs shows major 0) is
                // found by its source.
                struct stat source;
                if (entry.major != 0)
                    wholeDisks(deviceNumber(entry.major, entry.minor), disks);
                else if (::stat(entry.source.c_str(), &source) == 0 && S_ISBLK(source.st_mode))
                    wholeDisks(deviceNumber(::major(source.st_rdev), ::minor(source.st_rdev)), disks);
            }
    for (const std::string& swap : swaps) {
        struct stat st;
        if (::stat(swap.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
            wholeDisks(deviceNumber(::major(st.st_rdev), ::minor(st.st_rdev)), disks);
    }
    std::set<std::string> own;
    // The drive's own whole disks are found the same way, so a partition node such as /dev/sda2
    // matches a root on /dev/sda1: both give "8:0".
    wholeDisks(deviceNumber(::major(drive.st_rdev), ::minor(drive.st_rdev)), own);
    for (const std::string& disk : own)
        holds = holds || disks.count(disk) > 0;
    return true;
}

// /proc/swaps missing gives ERROR_FILE_NOT_FOUND.
bool linuxSwapDevices(std::vector<std::string>& out)
{
    out.clear();
    std::ifstream swaps("/proc/swaps");
    if (!swaps) {
        setLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    std::string line;
    std::getline(swaps, line);  // the heading
    while (std::getline(swaps, line)) {
        std::istringstream fields(line);
        std::string device, type;
        // Only swap partitions are kept, not swap files, and the device field is unescaped by the
        // mount-table rule.
        if (fields >> device >> type && type == "partition")
            out.push_back(unescapeMountField(device));
    }
    return true;
}

}  // namespace Platform
