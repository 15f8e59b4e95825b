// The host's device-change watch: a libudev netlink monitor of whole disks, read without
// blocking. The Linux backend answers device changes with it.
#pragma once

#include "platform/StorageBackend.h"

#include <memory>

namespace Platform {

// A watch that reports a disk added or removed since its last poll; it reports nothing when
// udev cannot be reached (logged).
std::unique_ptr<DeviceChangeWatch> linuxDiskWatch();

}  // namespace Platform
