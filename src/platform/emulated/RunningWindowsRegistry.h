// The registry values an emulated machine's running Windows keeps about its volumes, written
// when the machine is loaded so that the registry shows what that Windows would.
#pragma once

#include "platform/RunningWindows.h"
#include "platform/VolumeRecord.h"

#include <vector>

namespace Platform {

// The running Windows's registry values for the volumes: the hive list
// (SYSTEM\CurrentControlSet\Control\hivelist, "\Device\HarddiskVolumeN\" + path) and the
// MountedDevices key ("\??\Volume{GUID}" and "\DosDevices\C:" values). False when the registry
// cannot be written.
bool publishRunningWindows(const MachineWindows& windows, const std::vector<VolumeRecord>& volumes);

}  // namespace Platform
