/*
 * Maps the volume names of the Windows storage API onto the volumes of the machine's drives, and
 * resolves them to Linux folders. buildVolumeRecords reads each drive's partition table and gives
 * every usable partition a record with a number, a GUID derived from the partition's identity, the
 * data that names it in mounted-device records, and any letter the running Windows gave it.
 * findVolume is the common lookup behind most of the other entry points: it turns a
 * "\\?\Volume{guid}", a "\\?\GLOBALROOT\Device\HarddiskVolumeN", a drive letter or a Linux mount
 * folder into one of the storage backend's records. The rest answer file system names, free space,
 * path names and device names from that record, setting the last OS error on failure.
 */
#include "platform/VolumeModel.h"

#include "platform/BootRecord.h"
#include "platform/Errors.h"
#include "platform/MountInfo.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace Platform {

namespace {

// Mixed into every partition identity, so that a volume GUID is never its partition's GUID
// (every byte but the last differs).
constexpr std::array<u8, 16> kVolumeMask = {0x56, 0x65, 0x6c, 0x64, 0x72, 0x69, 0x6e, 0x2d,
                                            0x76, 0x6f, 0x6c, 0x75, 0x6d, 0x65, 0x21, 0x00};

const char kVolumePrefix[] = "\\\\?\\Volume{";
const char kGlobalPrefix[] = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume";
const char kDevicePrefix[] = "\\Device\\HarddiskVolume";

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The 32 hex digits of a GUID text in text order; false unless it is exactly 8-4-4-4-12.
bool textOrderBytes(const std::string& text, std::array<u8, 16>& bytes)
{
    // Exactly 32 hex digits plus four dashes; any other length fails before indexing.
    if (text.size() != 36)
        return false;
    size_t b = 0;
    // Dashes sit at 8, 13, 18 and 23, and every group between them has an even length, so a digit
    // pair never straddles a dash or the end: "0a1b2c3d-..." gives bytes[0]=0x0a, bytes[1]=0x1b.
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return false;
            ++i;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
            return false;
        bytes[b++] = static_cast<u8>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16));
        i += 2;
    }
    return true;
}

// Lowercase hex in the same byte order textOrderBytes reads, so the two round-trip; 36 characters
// and the terminator fit in 40.
std::string guidText(const std::array<u8, 16>& b)
{
    char text[40];
    std::snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

// Low byte first: 0x12345678 with 4 bytes appends 78 56 34 12.
void appendLE(std::vector<u8>& out, u64 value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<u8>(value >> (8 * i)));
}

u32 mbrSignature(const PartitionLayout& layout)
{
    // The layout's id is read as hex; an id with no leading hex digits gives 0.
    return static_cast<u32>(std::strtoul(layout.id.c_str(), nullptr, 16));
}

// The number behind a prefix up to the next '\' or the end; false without digits.
bool readVolumeNumber(const std::string& text, size_t at, u32& number, size_t& end)
{
    end = at;
    u64 n = 0;
    // The loop stops once n passes 32 bits, so a long run of digits cannot overflow the u64; the
    // check below then rejects it.
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) && n <= 0xFFFFFFFFull) {
        n = n * 10 + static_cast<u64>(text[end] - '0');
        ++end;
    }
    // The number must have a digit and be followed by nothing or '\': "HarddiskVolume12\x" gives
    // 12 with end at the '\', while "HarddiskVolume12x" fails.
    if (end == at || n > 0xFFFFFFFFull || (end < text.size() && text[end] != '\\'))
        return false;
    number = static_cast<u32>(n);
    return true;
}

std::string afterSeparator(const std::string& text, size_t at)
{
    // at is the separator's index; "C:\dir" with at 2 gives "dir", and a name that ends at at
    // gives an empty rest.
    if (at >= text.size())
        return std::string();
    return text.substr(at + 1);
}

std::string withSlash(const std::string& folder)
{
    // "/mnt/a" becomes "/mnt/a/"; an empty folder becomes "/".
    return (!folder.empty() && folder.back() == '/') ? folder : folder + "/";
}

// An opened volume name: answers where the volume lies.
class VolumeTarget : public VolumeOnlyTarget {
public:
    VolumeTarget(const std::string& path, const VolumeRecord& volume, i32 extentsError)
        : VolumeOnlyTarget(path), m_volume(volume), m_extentsError(extentsError)
    {
    }

    // Only these three controls reach the methods below; any other code is refused with
    // ERROR_INVALID_FUNCTION.
    i32 admit(u32 code) override
    {
        switch (code) {
        case IOCTL_STORAGE_GET_DEVICE_NUMBER:
        case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS:
        case FSCTL_IS_VOLUME_DIRTY:
            return 0;
        default:
            return ERROR_INVALID_FUNCTION;
        }
    }

    i32 deviceNumber(StorageDeviceNumber& out) override
    {
        // One disk and partition number can only be reported for a volume on a single extent.
        if (m_volume.extents.size() != 1)
            return ERROR_INVALID_FUNCTION;
        out.deviceType = FILE_DEVICE_DISK;
        out.deviceNumber = m_volume.extents.front().diskNumber;
        out.partitionNumber = m_volume.partitionNumber;
        return 0;
    }
    i32 volumeExtents(std::vector<StorageExtent>& out) override
    {
        // The error fixed when the target was opened takes precedence, so a caller can make extent
        // queries fail for a chosen volume.
        if (m_extentsError)
            return m_extentsError;
        out = m_volume.extents;
        return 0;
    }

private:
    VolumeRecord m_volume;
    i32 m_extentsError;
};

bool volumeOfNode(const std::string& node, std::string& type)
{
    FileSystemInfo info;
    if (node.empty() || !probeFileSystem(node, info))
        return false;
    type = info.type;
    return true;
}

// The volume a path names and a folder showing its files; rest receives what follows the name.
bool folderOfVolumePath(const std::string& path, std::string& folder, std::string* rest, bool writable = false)
{
    VolumeRecord v;
    if (!findVolume(path, v, rest))
        return false;
    i32 error = 0;
    std::shared_ptr<StorageBackend> backend = storageBackend();
    // The backend chooses the folder, a read-write one when writable is asked for; its error
    // becomes the last OS error, and findVolume has already set its own.
    if (!(writable ? backend->writableVolumeFolder(v, folder, error) : backend->volumeFolder(v, folder, error))) {
        setLastError(error);
        return false;
    }
    return true;
}

}  // namespace

std::string volumeGuidText(const PartitionLayout& layout, const PartitionEntry& entry)
{
    std::array<u8, 16> b{};
    // For GPT the partition's unique id is used in its text order; a malformed id gives no GUID.
    if (layout.scheme == "gpt") {
        if (!textOrderBytes(entry.uniqueId, b))
            return std::string();
    } else if (layout.scheme == "dos" && !layout.id.empty()) {
        // For MBR the disk signature fills bytes 0-3 and the partition's byte offset bytes 4-11,
        // both high byte first, then the four letters fill 12-15; a layout without an id gives no
        // GUID.
        u32 signature = mbrSignature(layout);
        for (int i = 0; i < 4; ++i)
            b[i] = static_cast<u8>(signature >> (24 - 8 * i));
        for (int i = 0; i < 8; ++i)
            b[4 + i] = static_cast<u8>(entry.offset >> (56 - 8 * i));
        b[12] = 'V';
        b[13] = 'L';
        b[14] = 'D';
        b[15] = 'R';
    } else {
        return std::string();
    }
    for (size_t i = 0; i < b.size(); ++i)
        b[i] ^= kVolumeMask[i];
    return guidText(b);
}

// Converts a GUID's text to its binary form: the first three groups are byte-reversed and the last
// eight bytes stay in text order, so "00112233-4455-6677-..." starts 33 22 11 00 55 44 77 66.
bool guidTextBytes(const std::string& text, std::array<u8, 16>& bytes)
{
    std::array<u8, 16> t{};
    if (!textOrderBytes(text, t))
        return false;
    bytes = t;
    bytes[0] = t[3];
    bytes[1] = t[2];
    bytes[2] = t[1];
    bytes[3] = t[0];
    bytes[4] = t[5];
    bytes[5] = t[4];
    bytes[6] = t[7];
    bytes[7] = t[6];
    return true;
}

// GPT gives 24 bytes, the 8 prefix characters without the terminator and then the partition's
// unique id in binary form; MBR gives 12 bytes, the signature and the offset, low byte first. Any
// other scheme, or an unreadable id, gives an empty vector.
std::vector<u8> mountedDevicesData(const PartitionLayout& layout, const PartitionEntry& entry)
{
    std::vector<u8> data;
    if (layout.scheme == "gpt") {
        std::array<u8, 16> guid{};
        if (!guidTextBytes(entry.uniqueId, guid))
            return data;
        const char prefix[] = "DMIO:ID:";
        data.assign(prefix, prefix + 8);
        data.insert(data.end(), guid.begin(), guid.end());
    } else if (layout.scheme == "dos" && !layout.id.empty()) {
        appendLE(data, mbrSignature(layout), 4);
        appendLE(data, entry.offset, 8);
    }
    return data;
}

std::string partitionNodeName(const std::string& diskNode, u32 number)
{
    if (diskNode.empty())
        return std::string();
    // A disk node ending in a digit takes a "p" first: "/dev/sda",1 gives "/dev/sda1" and
    // "/dev/nvme0n1",2 gives "/dev/nvme0n1p2".
    return diskNode + (std::isdigit(static_cast<unsigned char>(diskNode.back())) ? "p" : "") + std::to_string(number);
}

std::string partitionNode(const std::string& diskNode, u32 number)
{
    if (diskNode.empty())
        return std::string();
    const std::string node = partitionNodeName(diskNode, number);
    struct stat st;
    // Empty unless the node exists now and is a block device.
    return (::stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) ? node : std::string();
}

// Numbers run on from firstNumber across all drives in order; container entries and entries
// without a GUID take no number, so the numbers stay contiguous.
std::vector<VolumeRecord> buildVolumeRecords(const std::vector<VolumeSource>& drives, const MachineWindows* windows,
                                             u32 firstNumber)
{
    std::vector<VolumeRecord> volumes;
    u32 number = firstNumber;
    for (const VolumeSource& drive : drives) {
        PartitionLayout layout;
        if (drive.table.empty() || !readPartitionLayout(drive.table, layout))
            continue;
        for (const PartitionEntry& e : layout.entries) {
            if (e.container)
                continue;
            VolumeRecord v;
            v.guid = volumeGuidText(layout, e);
            if (v.guid.empty())
                continue;
            v.number = number++;
            v.drivePath = drive.drivePath;
            v.partitionNumber = e.number;
            v.extents.push_back({drive.diskNumber, e.offset, e.length});
            v.mountedDevicesData = mountedDevicesData(layout, e);
            // Where several letters name the same partition, the last one in the list is kept.
            if (windows)
                for (const MachineLetter& l : windows->letters)
                    if (l.volume.drive == drive.drivePath && l.volume.partition == e.number)
                        v.letter = std::string(1, l.letter);
            volumes.push_back(v);
        }
    }
    return volumes;
}

bool isVolumeName(const std::string& path)
{
    return startsWith(path, kVolumePrefix) || startsWith(path, kGlobalPrefix);
}

// The path must equal one form exactly, with the GUID in lowercase as guidText writes it;
// extentsError is asked only for the volume matched.
std::unique_ptr<StorageTarget> openVolumeTarget(const std::vector<VolumeRecord>& volumes, const std::string& path,
                                                const std::function<i32(const VolumeRecord&)>& extentsError,
                                                i32& error)
{
    error = 0;
    for (const VolumeRecord& v : volumes) {
        std::string byGuid = kVolumePrefix + v.guid + "}";
        std::string byNumber = kGlobalPrefix + std::to_string(v.number);
        if (path == byGuid || path == byNumber)
            return std::make_unique<VolumeTarget>(path, v, extentsError(v));
    }
    // A volume-shaped name that matches nothing is ERROR_FILE_NOT_FOUND; any other path leaves
    // error 0, so the caller can try other kinds of target.
    if (isVolumeName(path))
        error = ERROR_FILE_NOT_FOUND;
    return nullptr;
}

// In every form the last matching record wins, and it is copied out before the local list goes
// away.
bool findVolume(const std::string& path, VolumeRecord& volume, std::string* rest)
{
    std::vector<VolumeRecord> volumes = storageBackend()->volumes();
    std::string tail;
    const VolumeRecord* found = nullptr;
    if (startsWith(path, kVolumePrefix)) {
        // The GUID is lowercased so the match ignores case; it must be followed by '}' and then
        // the end or a '\'.
        size_t close = std::string(kVolumePrefix).size() + 36;
        std::string guid = path.substr(std::string(kVolumePrefix).size(), 36);
        for (char& c : guid)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (path.size() >= close + 1 && path[close] == '}' && (path.size() == close + 1 || path[close + 1] == '\\')) {
            for (const VolumeRecord& v : volumes)
                if (v.guid == guid)
                    found = &v;
            tail = afterSeparator(path, close + 1);
        }
    } else if (startsWith(path, kGlobalPrefix)) {
        u32 number = 0;
        size_t end = 0;
        if (readVolumeNumber(path, std::string(kGlobalPrefix).size(), number, end)) {
            for (const VolumeRecord& v : volumes)
                if (v.number == number)
                    found = &v;
            // "\\?\GLOBALROOT\Device\HarddiskVolume3\a\b" leaves rest "a\b".
            tail = afterSeparator(path, end);
        }
    } else if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])) &&
               (path.size() == 2 || path[2] == '\\')) {
        std::string letter(1, static_cast<char>(std::toupper(static_cast<unsigned char>(path[0]))));
        for (const VolumeRecord& v : volumes)
            if (v.letter == letter)
                found = &v;
        tail = afterSeparator(path, 2);
    } else if (!path.empty() && path[0] == '/') {
        std::string folder = withSlash(path);
        for (const VolumeRecord& v : volumes)
            for (const std::string& f : v.mountFolders)
                if (f == folder)
                    found = &v;
    }
    if (!found) {
        // Also the outcome for a malformed name or an unrecognised form.
        setLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    volume = *found;
    if (rest)
        *rest = tail;
    return true;
}

bool listVolumeNames(std::vector<std::string>& names)
{
    names.clear();
    for (const VolumeRecord& v : storageBackend()->volumes())
        names.push_back(kVolumePrefix + v.guid + "}\\");
    return true;
}

bool getVolumePathNames(const std::string& volumeName, std::vector<std::string>& paths)
{
    paths.clear();
    VolumeRecord v;
    if (!findVolume(volumeName, v))
        return false;
    // The letter's root comes first, then every mount folder.
    if (!v.letter.empty())
        paths.push_back(v.letter + ":\\");
    paths.insert(paths.end(), v.mountFolders.begin(), v.mountFolders.end());
    return true;
}

bool getVolumeFileSystemName(const std::string& rootPath, std::string& name)
{
    name.clear();
    VolumeRecord v;
    if (!findVolume(rootPath, v))
        return false;
    std::string type;
    // A record without a device node cannot be probed: ERROR_NOT_READY, as opposed to an
    // unrecognised file system.
    if (v.deviceNode.empty()) {
        setLastError(ERROR_NOT_READY);
        return false;
    }
    if (!volumeOfNode(v.deviceNode, type)) {
        setLastError(ERROR_UNRECOGNIZED_VOLUME);
        return false;
    }
    if (type == "ntfs") {
        name = "NTFS";
    } else if (type == "exfat") {
        name = "exFAT";
    } else if (type == "vfat") {
        // For FAT the probe's name is not enough: the boot sector is read whole, and
        // BootRecord::fatName names the variant from it; a short read is ERROR_READ_FAULT.
        FILE* f = std::fopen(v.deviceNode.c_str(), "rb");
        u8 boot[BootRecord::kSize];
        bool read = f && std::fread(boot, 1, sizeof(boot), f) == sizeof(boot);
        if (f)
            std::fclose(f);
        if (!read) {
            setLastError(ERROR_READ_FAULT);
            return false;
        }
        name = BootRecord::fatName(boot);
    } else {
        name = type;
    }
    return true;
}

bool getVolumeSpace(const std::string& rootPath, u64& totalBytes, u64& freeBytes)
{
    // Both sizes stay 0 on any failure.
    totalBytes = freeBytes = 0;
    std::string folder;
    if (!folderOfVolumePath(rootPath, folder, nullptr))
        return false;
    // A FUSE daemon that stopped answering would hold the statvfs until it answers again: the
    // look is given up on after kMountAnswerLimit (ERROR_TIMEOUT), and while it is held every
    // later look at the folder fails at once.
    MountedSpace space;
    if (mountedSpaceWithin(folder, space) != 0)
        return false;
    totalBytes = space.total;
    freeBytes = space.free;
    return true;
}

bool queryDosDevice(const std::string& deviceName, std::vector<std::string>& targets)
{
    targets.clear();
    VolumeRecord v;
    // Only "Volume{...}" names, which are given the "\\?\" prefix before the lookup, and bare
    // two-character letters like "C:" are accepted.
    bool isName = startsWith(deviceName, "Volume{") || (deviceName.size() == 2 && deviceName[1] == ':');
    std::string path = startsWith(deviceName, "Volume{") ? "\\\\?\\" + deviceName : deviceName;
    if (!isName || !findVolume(path, v)) {
        setLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    targets.push_back(volumeDeviceName(v.number));
    return true;
}

// 3 gives "\Device\HarddiskVolume3".
std::string volumeDeviceName(u32 number) { return kDevicePrefix + std::to_string(number); }

namespace {

bool resolveVolumePathFor(const std::string& path, std::string& linuxPath, bool writable)
{
    linuxPath.clear();
    std::string folder, rest;
    if (!folderOfVolumePath(path, folder, &rest, writable))
        return false;
    // The rest is joined under the folder with Windows separators turned to slashes:
    // "C:\dir\f.txt" on folder "/mnt/c" gives "/mnt/c/dir/f.txt".
    for (char& c : rest)
        if (c == '\\')
            c = '/';
    linuxPath = withSlash(folder) + rest;
    return true;
}

}  // namespace

bool resolveVolumePath(const std::string& path, std::string& linuxPath)
{
    return resolveVolumePathFor(path, linuxPath, false);
}

bool resolveVolumePathForWriting(const std::string& path, std::string& linuxPath)
{
    return resolveVolumePathFor(path, linuxPath, true);
}

bool deleteVolumeMountPoint(const std::string& mountPoint)
{
    i32 error = 0;
    if (storageBackend()->removeMountPoint(mountPoint, error))
        return true;
    setLastError(error);
    return false;
}

bool getSystemDirectory(std::string& directory)
{
    directory.clear();
    std::shared_ptr<StorageBackend> backend = storageBackend();
    const MachineWindows* windows = backend->runningWindows();
    if (!windows) {
        setLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    std::string folder = windows->systemDirectory;
    // A leading backslash is ensured so the folder can be joined straight after "C:" or the GUID
    // name.
    if (folder.empty() || folder[0] != '\\')
        folder = "\\" + folder;
    for (const VolumeRecord& v : backend->volumes())
        if (v.drivePath == windows->systemVolume.drive && v.partitionNumber == windows->systemVolume.partition) {
            // With letter C and "\Windows\System32" this gives "C:\Windows\System32"; without a
            // letter the volume's GUID name is used.
            directory = (v.letter.empty() ? kVolumePrefix + v.guid + "}" : v.letter + ":") + folder;
            return true;
        }
    setLastError(ERROR_FILE_NOT_FOUND);
    return false;
}

// The text is only checked for shape, not looked up, and the last OS error is not set: "d:\x"
// gives "d:\" and "d:" gives "d:\".
bool letterVolumePathName(const std::string& path, std::string& root)
{
    if (path.size() < 2 || path[1] != ':' || !std::isalpha(static_cast<unsigned char>(path[0])) ||
        (path.size() > 2 && path[2] != '\\'))
        return false;
    root = path.substr(0, 2) + "\\";
    return true;
}

}  // namespace Platform
