// A drive opened for writing by one holder only, for as long as the holder keeps it: the clone
// target for a whole run, or a drive an erase works on.
//
// On a machine file only the machine's own drives can be opened. The drive is held exclusively
// in the machine's bookkeeping, and its blocks are reached through its loop device, opened with
// O_EXCL (a mounted partition or another exclusive holder refuses the open), or through its
// image where it is not attached, locked (another holder refuses the open). The
// hold also carries the drive's injected write faults (and a test's write gate), which a block
// writer over the handle meets before each write. Without a machine file the path is a host
// block device.
#pragma once

#include "platform/BlockWriteGuard.h"
#include "platform/DeviceIo.h"
#include "platform/FileIO.h"

#include <memory>
#include <string>

namespace Platform {

// What an exclusive open keeps besides the data handle: the drive's own handle (its commands
// and the share-mode bookkeeping) and the drive's write faults. Released when the last owner
// lets go.
class ExclusiveHold : public BlockWriteGuard {
public:
    ExclusiveHold(std::unique_ptr<Device> control, std::shared_ptr<BlockWriteGuard> faults, u32 blockSize);
    ~ExclusiveHold() override;

    DeviceHandle control() const { return m_control.get(); }
    // The machine drive's write faults and gate; nothing for a host device.
    i32 beforeWrite(u64 offset, u64 length, u64& writable) override;

private:
    std::unique_ptr<Device> m_control;
    std::shared_ptr<BlockWriteGuard> m_faults;
    u32 m_blockSize;
};

struct ExclusiveTarget {
    FileHandle handle = kInvalidFileHandle;  // the data handle; the caller owns and closes it
    std::string dataPath;                    // the loop device, image or host device behind it
    bool blockDevice = false;
    u32 blockSize = 512;
    u64 size = 0;  // bytes, whole blocks
    std::shared_ptr<ExclusiveHold> hold;
};

// How a plain image (a drive not attached as a loop device) is held: with an exclusive lock of
// this layer's share modes (nobody may even read it through the layer), or with flock (other
// readers stay possible; another flock holder is refused).
enum class ImageLock { shareModes, flock };

// Opens the drive at path for reading and writing, exclusively; direct asks for writes that
// bypass the page cache where the file system allows it (buffers must then be aligned to 4,096
// bytes). False with the last OS error: ERROR_FILE_NOT_FOUND for a path the machine does not
// list, ERROR_SHARING_VIOLATION when the drive or its block device is held by someone else or
// has a mounted partition, ERROR_NOT_READY for a drive without a medium.
bool openExclusiveTarget(const std::string& path, bool direct, ImageLock imageLock, ExclusiveTarget& target);

}  // namespace Platform
