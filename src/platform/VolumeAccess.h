// What a TRIM needs of a mounted volume of an emulated machine beyond the device model: its
// block device opened for reading (boot sector, proofs of a file's place), flushing and
// discarding the ranges a work file is proved to hold, the file system's name as the
// Windows volume query gives it ("NTFS", "FAT", "FAT32", "exFAT", ...), and the partition it
// lies in, as the kernel sees it and as the drive's own table lists it.
//
// Only the storage backend's own volumes can be opened: a partition of one of the emulated
// machine's loop-attached drives. On the host's disks every open is refused
// (ERROR_ACCESS_DENIED), so nothing here ever reaches a host disk.
#pragma once

#include "platform/PartitionTable.h"
#include "base/Types.h"

#include <memory>
#include <string>

namespace Platform {

// A partition as a partition record gives it: table style ("gpt", "dos"), number, byte offset
// on the drive and byte length.
struct PartitionRecord {
    std::string style;
    u32 number = 0;
    u64 offset = 0;
    u64 length = 0;
};

class VolumeHandle {
public:
    // Opens the block device of a machine volume for reading. Null with the last OS error.
    static std::unique_ptr<VolumeHandle> open(const std::string& path);
    ~VolumeHandle();
    VolumeHandle(const VolumeHandle&) = delete;
    VolumeHandle& operator=(const VolumeHandle&) = delete;

    const std::string& path() const { return m_path; }
    // Reads at a byte offset; got tells how many bytes came. False with the last OS error.
    bool read(u64 offset, void* data, u32 size, u32& got);
    // Writes the volume's cached blocks down to its drive.
    bool flush();
    // Discards a byte range of the volume on its drive (both multiples of 512). False with
    // the last OS error: ERROR_FILE_LEVEL_TRIM_NOT_SUPPORTED where the device does not discard.
    bool discard(u64 offset, u64 length);
    // The partition the volume lies in, as the kernel knows it.
    bool partitionRecord(PartitionRecord& record) const;

private:
    VolumeHandle(int fd, std::string path, std::string drivePath);

    int m_fd;
    std::string m_path;
    std::string m_disk;  // the whole disk holding the partition ("/dev/loop3")
};

// The partition table of a machine drive (by the drive's device path, "/dev/veldrin/sda").
// False with the last OS error when the drive is not attached or its table cannot be read.
bool readDrivePartitions(const std::string& drivePath, PartitionLayout& layout);

// The file system of the volume mounted at a folder, named as the Windows volume query names
// it: "NTFS", "FAT" or "FAT32" (from the boot sector), "exFAT"; other file systems by their
// Linux type. False with the last OS error when nothing of the machine is mounted there.
bool volumeFileSystemName(const std::string& mountFolder, std::string& name);

}  // namespace Platform
