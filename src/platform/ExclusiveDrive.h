// A whole drive opened for exclusive use, as an erase needs it: nobody else may open the drive
// while this object lives, its blocks are written with pwrite and flushed with fsync, its
// commands (DATA SET MANAGEMENT, READ DMA EXT, IDENTIFY) go through the device seam, and once
// the erase is over the kernel is told to read the drive's layout again.
//
// On a machine file only the machine's own drives can be opened: an emulated drive is held
// exclusively in the machine's bookkeeping and its blocks are reached through its loop device
// (opened with O_EXCL, so a mounted partition or another exclusive holder refuses the open), or
// through its image where it is not attached. Its writes meet the machine file's failing blocks
// (and a test's write gate) as the drive's own ATA writes do. Without a machine file the path
// is a host block device.
#pragma once

#include "platform/DeviceIo.h"
#include "platform/ExclusiveTarget.h"
#include "base/Types.h"

#include <memory>
#include <string>

namespace Platform {

class ExclusiveDrive {
public:
    ExclusiveDrive() = default;
    ~ExclusiveDrive();
    ExclusiveDrive(const ExclusiveDrive&) = delete;
    ExclusiveDrive& operator=(const ExclusiveDrive&) = delete;

    // False with the last OS error: ERROR_FILE_NOT_FOUND for a path the machine does not list,
    // ERROR_SHARING_VIOLATION when the drive or its block device is held by someone else,
    // ERROR_NOT_READY for a drive without a medium.
    bool open(const std::string& path);
    void close();
    bool isOpen() const { return m_fd >= 0; }

    const std::string& path() const { return m_path; }
    // The block device or image the blocks are written through.
    const std::string& dataPath() const { return m_dataPath; }
    // The handle the drive's commands are sent over.
    DeviceHandle controlHandle() const { return m_hold ? m_hold->control() : kInvalidDeviceHandle; }
    u32 blockSize() const { return m_blockSize; }
    u64 size() const { return m_size; }

    // Writes may bypass the page cache: buffers must then be aligned to this many bytes.
    static constexpr u32 kBufferAlignment = 4096;

    // pwrite of the whole length at a byte offset, repeated on partial transfers. done is what
    // was written; false with the last OS error on failure. On a machine drive a write that
    // touches failing blocks writes the blocks before them and fails with the machine file's
    // error.
    bool write(u64 offset, const void* data, u32 length, u32& done);
    // fsync: everything written reaches the medium.
    bool flush();
    // Flushes, drops the cached blocks (commands such as TRIM change the medium behind the
    // cache) and has the kernel read the partition table again (BLKRRPART), so that partitions
    // that no longer exist lose their device nodes. A plain image needs only the flush.
    bool updateLayout();

    // The Windows error of the last call that failed on this object (also left as the last OS
    // error); 0 before any failed.
    i32 error() const { return m_error; }

private:
    // Keeps the error for error() and as the last OS error; answers false.
    bool fail(i32 error);

    std::string m_path;
    std::string m_dataPath;
    std::shared_ptr<ExclusiveHold> m_hold;  // the drive's own handle and write faults
    int m_fd = -1;
    bool m_blockDevice = false;
    u32 m_blockSize = 512;
    u64 m_size = 0;
    i32 m_error = 0;
};

}  // namespace Platform
