// One Windows volume as the system reports it: its volume GUID, the disk extents it occupies,
// its mount points, its file system and sizes, and its entry in the MountedDevices key. The
// clone model matches the file systems it finds on its disks to these by disk number and
// offset.
#pragma once

#include "base/Types.h"
#include "disk/model/CloneDiskExtent.h"
#include "disk/model/ErrorCode.h"
#include "runtime/ErrorInfo.h"
#include "runtime/Guid.h"
#include "runtime/Result.h"

#include <memory>
#include <string>
#include <vector>

namespace Clone {

class OSVolume {
public:
    OSVolume();
    ~OSVolume();
    OSVolume(const OSVolume&) = delete;
    OSVolume& operator=(const OSVolume&) = delete;

    // GUID zero, no extents, sizes 0, type Unknown, no MountedDevices data, no mount points,
    // answering.
    void reset();
    // Reset, keep the GUID, load.
    Result loadByGuid(const Utils::Guid& volumeGuid);
    // Reads everything the system knows of the volume with the stored GUID.
    Result load();
    // Refills the list with every volume. A volume that cannot be read is left out with an
    // error line naming it; only a failed volume listing fails the enumeration, and its OS
    // error goes into cause when one is given.
    static Result enumerate(std::vector<std::unique_ptr<OSVolume>>& list, Utils::ErrorInfo* cause = nullptr);

    // "\\?\Volume{" + GUID text + "}".
    std::string guidPath() const;
    u32 mountPointCount() const { return static_cast<u32>(mountPoints.size()); }
    // Empty past the count.
    std::string mountPoint(u32 index) const;
    // The first mount folder ("/..."); empty when only a letter or nothing shows the volume.
    std::string mountFolder() const;
    // -1 without extents.
    i32 firstExtentDiskNumber() const;
    // All bits set without extents.
    u64 firstExtentOffset() const;
    // 0 out of range.
    u64 extentLength(u32 index) const;
    // The MountedDevices data as "%02x" bytes separated by one blank.
    std::string locationDataText() const;
    // The volume's lines of the layout dump, each starting with indent blanks.
    void dump(u32 indent, std::vector<std::string>& lines) const;

    Utils::Guid guid;
    FileSystemType fileSystemType = FileSystemType::Unknown;
    // The file system as the system names it ("NTFS", "exFAT", "ext4"); empty when it gave none.
    std::string fileSystemName;
    u64 totalSize = 0;
    u64 freeSize = 0;
    u64 usedSize = 0;
    // The file system mounted at one of its folders did not answer the look at its sizes within
    // its bound (a FUSE daemon stopped): the sizes above are not the file system's.
    bool notAnswering = false;
    std::vector<u8> mountedDevicesData;  // at most 1,024 bytes
    std::vector<std::string> mountPoints;
    std::vector<DiskExtent> extents;
};

// The file-system type a volume's file-system name stands for ("NTFS", "FAT32", "FAT",
// "exFAT", "UDF"; exact); Unknown for any other name.
FileSystemType fileSystemTypeOfName(const std::string& name);

}  // namespace Clone
