// The volume model of the platform layer: the machine's volumes as the Windows volume
// functions show them, answered from Linux's partitions, mounts and file systems.
//
// Each volume (a partition with a stable identity) has a 16-byte volume GUID derived from the
// partition's identity (the GPT partition GUID, or the MBR disk signature and the partition's
// offset) that never equals the partition GUID itself, a \Device\HarddiskVolumeN name (numbered
// from 1 over the machine's drives and their table entries, in order), its extents, its mount
// points (a drive letter "C:\" where the machine's running Windows gives one, then the Linux
// folders it is mounted at), its file-system name from the boot sector and its sizes from
// statvfs. A volume that no folder shows is mounted privately and read-only for its figures
// and files; one whose file system cannot be mounted answers ERROR_UNRECOGNIZED_VOLUME.
//
// Volume names are "\\?\Volume{GUID}\" and "\\?\GLOBALROOT\Device\HarddiskVolumeN\"; both
// reach the volume's files with a path behind them. With a machine file only its volumes
// exist.
#pragma once

#include "base/Types.h"
#include "platform/RunningWindows.h"
#include "platform/PartitionTable.h"
#include "platform/StorageBackend.h"
#include "platform/VolumeRecord.h"

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace Platform {

// The file system of a volume cannot be read (Windows's value).
constexpr i32 ERROR_UNRECOGNIZED_VOLUME = 1005;

// The volume GUID of a table entry as 36 characters, lower case; empty when the entry has no
// identity (an MBR table without a signature, a GPT entry without a GUID).
std::string volumeGuidText(const PartitionLayout& layout, const PartitionEntry& entry);

// A 36-character GUID text in the Windows byte layout (the three leading fields little-endian).
// False for a text that is not a GUID.
bool guidTextBytes(const std::string& text, std::array<u8, 16>& bytes);

// The data Windows keeps for a partition's volume in the MountedDevices key: 12 bytes for an
// MBR partition (disk signature, then byte offset, both little-endian), "DMIO:ID:" and the
// partition GUID for a GPT one; empty without an identity.
std::vector<u8> mountedDevicesData(const PartitionLayout& layout, const PartitionEntry& entry);

// The volumes of a list of drives, in order: table is where each drive's partition table is
// read (an image file or a device node), numbers count on from firstNumber, disk numbers are
// the drives' own. windows, when given, gives letters.
struct VolumeSource {
    std::string drivePath;
    std::string table;
    u32 diskNumber = 0;
};
std::vector<VolumeRecord> buildVolumeRecords(const std::vector<VolumeSource>& drives, const MachineWindows* windows,
                                             u32 firstNumber = 1);

// The Linux device node of a partition of a disk node ("/dev/loop3" and 2: "/dev/loop3p2",
// "/dev/sda" and 2: "/dev/sda2"); empty when it does not exist.
std::string partitionNode(const std::string& diskNode, u32 number);
// The name the kernel gives the disk's partition of this number, node or not: "/dev/loop3" ->
// "/dev/loop3p1", "/dev/sda" -> "/dev/sda1".
std::string partitionNodeName(const std::string& diskNode, u32 number);

// What the Windows volume functions answer, through the process's storage backend. Each
// returns false with the last OS error set.

// FindFirstVolume/FindNextVolume: every volume's name "\\?\Volume{GUID}\", in order.
bool listVolumeNames(std::vector<std::string>& names);
// GetVolumePathNamesForVolumeName: the letter root ("C:\") first, then the mount folders.
bool getVolumePathNames(const std::string& volumeName, std::vector<std::string>& paths);
// GetVolumeInformation: "NTFS", "FAT", "FAT32", "exFAT", or the Linux type of other file
// systems; ERROR_UNRECOGNIZED_VOLUME where there is none.
bool getVolumeFileSystemName(const std::string& rootPath, std::string& name);
// GetDiskFreeSpaceEx: total bytes and all free bytes of the file system (unmounted volumes
// through a private read-only mount). The look at the folder is bounded as lookAtMount bounds
// it: a file system that does not answer fails with ERROR_TIMEOUT.
bool getVolumeSpace(const std::string& rootPath, u64& totalBytes, u64& freeBytes);
// QueryDosDevice: "Volume{GUID}" and "C:" give "\Device\HarddiskVolumeN".
bool queryDosDevice(const std::string& deviceName, std::vector<std::string>& targets);
// A volume path ("\\?\Volume{GUID}\...", "\\?\GLOBALROOT\Device\HarddiskVolumeN\...",
// "C:\...") as the Linux path of that file; a volume without a mount folder is mounted
// privately.
bool resolveVolumePath(const std::string& path, std::string& linuxPath);
// The same for writing into the volume: a volume without a mount folder is mounted privately
// for reading and writing.
bool resolveVolumePathForWriting(const std::string& path, std::string& linuxPath);
// DeleteVolumeMountPoint: "C:\" drops the letter for this process, a mount folder is
// unmounted.
bool deleteVolumeMountPoint(const std::string& mountPoint);
// The volume a volume path, letter path or mount folder names; rest receives what follows it
// ('\'-separated, without a leading separator).
bool findVolume(const std::string& path, VolumeRecord& volume, std::string* rest = nullptr);

// The system's device name of the volume with that number, "\Device\HarddiskVolumeN": what
// QueryDosDevice answers for it and what the running Windows's hive list names its files by.
std::string volumeDeviceName(u32 number);

// Whether a path is a volume name ("\\?\Volume{" or "\\?\GLOBALROOT\Device\HarddiskVolume"
// at its start), which only volume targets answer.
bool isVolumeName(const std::string& path);

// A target for a volume name without a path behind it ("\\?\Volume{GUID}",
// "\\?\GLOBALROOT\Device\HarddiskVolumeN"), answering the device-number and extent
// requests; extentsError gives what the volume's extent request fails with (0: it answers). Null when the path
// names none of the volumes (error ERROR_FILE_NOT_FOUND) or is no volume name at all (error 0).
std::unique_ptr<StorageTarget> openVolumeTarget(const std::vector<VolumeRecord>& volumes, const std::string& path,
                                                const std::function<i32(const VolumeRecord&)>& extentsError,
                                                i32& error);

// GetSystemDirectory: the running Windows's system folder with its volume's letter
// ("C:\Windows\System32"); ERROR_FILE_NOT_FOUND without a running Windows.
bool getSystemDirectory(std::string& directory);
// GetVolumePathName for a letter path: "C:\Windows" gives "C:\". False for other paths.
bool letterVolumePathName(const std::string& path, std::string& root);

}  // namespace Platform
