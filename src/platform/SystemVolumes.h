// Where the running system lives, for the callers that must never erase it: the mount folders
// of the system's volumes, each ending with '/'.
//
// On the host these are the folders /, /boot, /boot/efi, /usr and /var where they are mount
// points, and the devices of active swap areas are not folders, so they are given by their
// device paths. On an emulated machine they are the mounted volumes the machine file marks with
// system="yes" (an emulated machine never shows the host's own system), read from the live mount
// table, so every process answers the same whichever of them attached the machine's drives.
#pragma once

#include <string>
#include <vector>

namespace Platform {

// False, with the last OS error set, when the mount table cannot be read.
bool systemVolumeMountPoints(std::vector<std::string>& out);

// Whether the drive at that path (as the drive enumeration names it) holds a system volume or
// an active swap area: on an emulated machine a volume the machine file marks with
// system="yes", mounted or not; on the host a disk below one of the system's mounts or swap
// areas (partitions and mapped devices followed down to their disks). False, with the last OS
// error set, when it cannot be found out; callers that would destroy data then refuse.
bool driveHoldsSystemVolume(const std::string& drivePath, bool& holds);

// The device paths of the active swap areas (/proc/swaps); empty on an emulated machine.
bool activeSwapDevices(std::vector<std::string>& out);

}  // namespace Platform
