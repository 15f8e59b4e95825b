// Dropping what the kernel caches of a drive's blocks before the drive is read again. A drive's
// whole-disk device and each of its partition devices keep caches of their own, which the
// kernel does not keep in step: what a mounted file system wrote through its partition's device
// stays unseen through the whole-disk device as long as that device keeps what an earlier read
// brought in. A reader that must see the drive as it is now drops the caches first.
#pragma once

#include <string>

namespace Platform {

// Writes out what the drive's partition devices and its whole-disk device hold unwritten
// (fsync), then drops the whole-disk device's cache (BLKFLSBUF; where that is refused, as it is
// without CAP_SYS_ADMIN, the cached pages are dropped by POSIX_FADV_DONTNEED), so the next read
// of the drive's device comes from the drive. drivePath is the device model's path of the
// drive (a machine file's drive reaches its loop device). True when the cache was dropped or
// the drive has none (an image file, whose cache is its own); false, with a warning in the log
// and the last OS error set, when nothing could be dropped: what is read next may be old.
bool dropDriveCache(const std::string& drivePath);

}  // namespace Platform
