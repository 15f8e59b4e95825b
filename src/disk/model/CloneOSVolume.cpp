/*
 * Reads what Windows knows of one volume, given its GUID: its MountedDevices registry value, disk
 * extents, path names, file system name and, for a volume mounted on a folder, space figures.
 * enumerate lists the system's volume names and loads each one into its own OSVolume, dropping
 * those that fail. The accessors and dump turn the stored fields into defaults or text. Most load
 * failures reset the object.
 */
#include "disk/model/CloneOSVolume.h"

#include "disk/model/CloneUtils.h"
#include "platform/DeviceIo.h"
#include "platform/ErrorReturning.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/VolumeModel.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"

#include <algorithm>
#include <cstdio>

namespace Clone {

namespace {

// Sharing reading, writing and deleting with everyone lets a volume that other processes hold open
// still be opened.
constexpr u32 kShareAll = Platform::FILE_SHARE_READ | Platform::FILE_SHARE_WRITE | Platform::FILE_SHARE_DELETE;

}  // namespace

// Exact, case-sensitive match on the name the file system reports. "FAT" is taken as FAT16, and
// any other name, such as "ReFS", is Unknown.
FileSystemType fileSystemTypeOfName(const std::string& name)
{
    if (name == "NTFS")
        return FileSystemType::NTFS;
    if (name == "UDF")
        return FileSystemType::UDF;
    if (name == "FAT32")
        return FileSystemType::FAT32;
    if (name == "FAT")
        return FileSystemType::FAT16;
    if (name == "exFAT")
        return FileSystemType::exFAT;
    return FileSystemType::Unknown;
}

OSVolume::OSVolume()
{
    reset();
}

OSVolume::~OSVolume()
{
    reset();
}

void OSVolume::reset()
{
    guid = Utils::Guid();
    extents.clear();
    totalSize = freeSize = usedSize = 0;
    notAnswering = false;
    fileSystemType = FileSystemType::Unknown;
    fileSystemName.clear();
    mountedDevicesData.clear();
    mountPoints.clear();
}

// The GUID is set after the reset, since load builds every path and registry value name from it.
Result OSVolume::loadByGuid(const Utils::Guid& volumeGuid)
{
    reset();
    guid = volumeGuid;
    return load();
}

std::string OSVolume::guidPath() const
{
    return "\\\\?\\Volume{" + guid.toString() + "}";
}

// Requires guid to be set. The load fails on a registry error other than a missing key, a failed
// open, an extent error other than an unsupported request, or a failed path name query. A missing
// file system name or space figure is only logged.
Result OSVolume::load()
{
    const std::string text = guid.toString();
    const std::string braced = "{" + text + "}";

    // The MountedDevices entry is optional: a machine without a running Windows has no key,
    // and a volume without a value simply has no location data.
    Platform::HKEY key = nullptr;
    i32 error = Platform::regOpenKeyEx(Platform::HKEY_LOCAL_MACHINE, "SYSTEM\\MountedDevices", 0, Platform::KEY_READ,
                                       &key);
    if (error == Platform::ERROR_SUCCESS) {
        // There is room for 1024 bytes. On success, length is shrunk to what the value held. If
        // the query does not succeed, the volume simply has no location data.
        std::vector<u8> data(1024);
        u32 type = 0, length = static_cast<u32>(data.size());
        if (Platform::regQueryValueEx(key, "\\??\\Volume" + braced, &type, data.data(), &length) ==
            Platform::ERROR_SUCCESS) {
            data.resize(length);
            mountedDevicesData = data;
        }
        Platform::regCloseKey(key);
    } else if (error != Platform::ERROR_FILE_NOT_FOUND) {
        // Unlike the failures below, this one keeps the GUID after the reset.
        Utils::Guid keep = guid;
        reset();
        guid = keep;
        LOG_ERROR << "RegOpenKeyEx: " << Utils::osErrorDescription(error);
        return Utils::mapOSError(error);
    }

    const std::string path = guidPath();
    std::unique_ptr<Platform::Device> volume =
        Platform::openDevice(path, Platform::GENERIC_READ_ACCESS, kShareAll, error);
    if (!volume) {
        LOG_WARNING << "CreateFile " << path << ": " << Utils::osErrorDescription(error);
        reset();
        return Utils::mapOSError(error);
    }
    error = queryVolumeExtents(volume.get(), extents);
    // A volume whose driver does not support the extent request is kept with no extents, so
    // firstExtentDiskNumber gives -1 for it.
    if (error == Platform::ERROR_INVALID_FUNCTION || error == Platform::ERROR_NOT_SUPPORTED) {
        LOG_WARNING << "Can't get disk extents of " << braced << ": Unsupported function";
        extents.clear();
    } else if (error != 0) {
        LOG_WARNING << "IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS of " << braced << ": " << Utils::osErrorText(error);
        reset();
        return Utils::mapOSError(error);
    }
    // The handle is closed here; the queries that follow work on the root path, which is the GUID
    // path plus a backslash.
    volume.reset();

    const std::string root = path + "\\";
    std::vector<std::string> paths;
    if (!Platform::checked(error, Platform::getVolumePathNames(root, paths))) {
        LOG_ERROR << "GetVolumePathNamesForVolumeName " << root << ": " << Utils::osErrorDescription(error);
        reset();
        return Utils::mapOSError(error);
    }
    mountPoints = paths;

    std::string name;
    if (Platform::checked(error, Platform::getVolumeFileSystemName(root, name))) {
        fileSystemType = fileSystemTypeOfName(name);
        fileSystemName = name;
        // An unrecognised name is still kept in fileSystemName while the type stays Unknown.
        if (fileSystemType == FileSystemType::Unknown)
            LOG_WARNING << "Unhandled FS Name '" << name << "'";
    } else {
        LOG_WARNING << "GetVolumeInformation " << braced << ": " << Utils::osErrorDescription(error);
    }

    // A volume that no folder shows (a drive letter alone is no mount) would be mounted for its
    // figures, and that mount would hold its disk (a clone target then cannot be opened): its
    // figures come from the file system's own metadata instead, where the clone model reads
    // them (SimpleVolumeImpl).
    if (std::none_of(mountPoints.begin(), mountPoints.end(),
                     [](const std::string& point) { return !point.empty() && point.front() == '/'; }))
        return resOK;
    u64 total = 0, free = 0;
    if (Platform::checked(error, Platform::getVolumeSpace(root, total, free))) {
        totalSize = total;
        freeSize = free;
        // The used size cannot go below zero: total 100 with free 120 gives 0, and total 100 with
        // free 30 gives 70.
        usedSize = total - std::min(total, free);
    } else {
        // A file system that does not answer leaves its sizes unknown: the clone model reads
        // them from the file system's own metadata, as for a volume no folder shows.
        notAnswering = error == Platform::ERROR_TIMEOUT;
        // Only ERROR_TIMEOUT marks the volume as not answering. Any other error leaves the sizes
        // at 0 and notAnswering false.
        LOG_WARNING << "GetDiskFreeSpaceEx " << braced << ": " << Utils::osErrorDescription(error);
    }
    return resOK;
}

// A failure to list the volumes fails the whole enumeration, and its cause is copied out when the
// caller passes cause. A volume that fails to load is only logged and left out, so success can
// come with fewer volumes than names.
Result OSVolume::enumerate(std::vector<std::unique_ptr<OSVolume>>& list, Utils::ErrorInfo* cause)
{
    list.clear();
    std::vector<std::string> names;
    i32 error = Platform::ERROR_SUCCESS;
    if (!Platform::checked(error, Platform::listVolumeNames(names))) {
        LOG_ERROR << "FindFirstVolume: " << Utils::osErrorDescription(error);
        const Utils::ErrorInfo info = Utils::ErrorInfo::fromOSError(error, "list of the system's volumes");
        if (cause)
            *cause = info;
        return info.result;
    }
    for (const std::string& name : names) {
        auto volume = std::make_unique<OSVolume>();
        Result result = volume->loadByGuid(Utils::Guid::fromBracedString(name));
        if (result != resOK) {
            // One unreadable volume does not take the others with it.
            LOG_ERROR << "Volume " << name << " could not be read and is left out: " << static_cast<i32>(result);
            continue;
        }
        list.push_back(std::move(volume));
    }
    return resOK;
}

std::string OSVolume::mountPoint(u32 index) const
{
    return index < mountPoints.size() ? mountPoints[index] : std::string();
}

// Returns the first mount point beginning with '/', the same test load uses to decide whether to
// ask for space figures. It is empty when there is none.
std::string OSVolume::mountFolder() const
{
    for (const std::string& point : mountPoints)
        if (!point.empty() && point.front() == '/')
            return point;
    return std::string();
}

// -1 stands for no extents, for example a volume whose extent request was unsupported.
i32 OSVolume::firstExtentDiskNumber() const
{
    return extents.empty() ? -1 : static_cast<i32>(extents.front().diskNumber);
}

u64 OSVolume::firstExtentOffset() const
{
    return extents.empty() ? ~0ull : extents.front().startingOffset;
}

u64 OSVolume::extentLength(u32 index) const
{
    return index < extents.size() ? extents[index].extentLength : 0;
}

// Writes two lowercase hex digits per byte, separated by spaces: bytes 0x0a and 0xff give "0a ff".
// hex has room for the two digits and the terminator.
std::string OSVolume::locationDataText() const
{
    std::string text;
    for (size_t i = 0; i < mountedDevicesData.size(); ++i) {
        char hex[4];
        std::snprintf(hex, sizeof(hex), "%02x", mountedDevicesData[i]);
        if (i)
            text += ' ';
        text += hex;
    }
    return text;
}

// Each line starts with indent spaces. Extent details and mount points are nested two more, and
// "FS did not answer" appears only after a timed-out space query.
void OSVolume::dump(u32 indent, std::vector<std::string>& lines) const
{
    const std::string pad(indent, ' ');
    lines.push_back(pad + "OS Volume {" + guid.toString() + "}");
    for (size_t i = 0; i < extents.size(); ++i) {
        lines.push_back(pad + "Extent " + std::to_string(i));
        lines.push_back(pad + "  Device Number " + std::to_string(extents[i].diskNumber));
        lines.push_back(pad + "  Offset " + CloneUtils::sizeWithText(extents[i].startingOffset));
        lines.push_back(pad + "  Size " + CloneUtils::sizeWithText(extents[i].extentLength));
    }
    lines.push_back(pad + "FS Total Size " + CloneUtils::sizeWithText(totalSize));
    lines.push_back(pad + "FS Free Size " + CloneUtils::sizeWithText(freeSize));
    lines.push_back(pad + "FS Used Size " + CloneUtils::sizeWithText(usedSize));
    if (notAnswering)
        lines.push_back(pad + "FS did not answer");
    lines.push_back(pad + "Filesystem " + fileSystemTypeName(static_cast<u32>(fileSystemType)));
    lines.push_back(pad + "Location data " + locationDataText());
    lines.push_back(pad + std::to_string(mountPoints.size()) + " mount points");
    for (size_t i = 0; i < mountPoints.size(); ++i)
        lines.push_back(pad + "  Mount point " + std::to_string(i) + ": " + mountPoints[i]);
}

}  // namespace Clone
