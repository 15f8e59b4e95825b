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

#include <functional>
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
    // Discards a byte range as discard does, and tries again what the kernel refuses for a
    // moment. With a file system mounted, the kernel first drops its cached pages of the range
    // and refuses (EBUSY) while some of them are in use: the file system's recently freed
    // metadata blocks, until its journal lets go of them. So a refused range is tried again
    // after the file system mounted at syncFolder and the device are flushed, split until only
    // the refused pages are left, and those are tried up to kDiscardRetries times more with
    // doubling waits; stop ends a wait. At most kDiscardPagesLeftOut pages may stay refused:
    // they are left out (logged) and leftOut gives their bytes. False with the last OS error:
    // ERROR_BUSY when more pages stayed refused (detail then says how many, in words),
    // ERROR_OPERATION_ABORTED when stop answered true, else as discard.
    bool discardAround(u64 offset, u64 length, const std::string& syncFolder, const std::function<bool()>& stop,
                       u64& leftOut, std::string& detail);
    // The partition the volume lies in, as the kernel knows it.
    bool partitionRecord(PartitionRecord& record) const;

private:
    VolumeHandle(int fd, std::string path, std::string drivePath);

    int m_fd;
    std::string m_path;
    std::string m_disk;  // the whole disk holding the partition ("/dev/loop3")
};

// How often the refused pages of a discard are tried again, and how many may be left out.
constexpr int kDiscardRetries = 8;
constexpr u64 kDiscardPagesLeftOut = 16;

// A test's hook, defined only in a test program: called before each discard ioctl of a
// volume (device path, byte offset, length); an errno value answers the discard in place of
// the kernel, 0 lets it go to the kernel.
int discardRefusal(const std::string& device, u64 offset, u64 length) __attribute__((weak));

// The partition table of a machine drive (by the drive's device path, "/dev/veldrin/sda").
// False with the last OS error when the drive is not attached or its table cannot be read.
bool readDrivePartitions(const std::string& drivePath, PartitionLayout& layout);

// The file system of the volume mounted at a folder, named as the Windows volume query names
// it: "NTFS", "FAT" or "FAT32" (from the boot sector), "exFAT"; other file systems by their
// Linux type. False with the last OS error when nothing of the machine is mounted there, and
// with ERROR_TIMEOUT when the folder's path does not resolve within kMountAnswerLimit (a FUSE
// file system above it does not answer).
bool volumeFileSystemName(const std::string& mountFolder, std::string& name);

}  // namespace Platform
