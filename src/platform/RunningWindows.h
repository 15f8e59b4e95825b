// The running Windows a machine acts as: its version, its system volume and folder, its drive
// letters and the registry hives it keeps on its volumes. A backend without one (the host's
// disks) has none; a machine file describes it (<windows>, see MachineFile.h).
#pragma once

#include "base/Types.h"

#include <string>
#include <vector>

namespace Platform {

// A volume of the machine named by its drive and its entry's number in the drive's table.
struct MachineVolumeRef {
    std::string drive;
    u32 partition = 0;
};

struct MachineLetter {
    char letter = 'C';
    MachineVolumeRef volume;
};

struct MachineHive {
    std::string key;   // "\REGISTRY\MACHINE\SYSTEM"
    MachineVolumeRef volume;
    std::string path;  // inside the volume, '\'-separated, without a leading '\'
};

// The running Windows of the machine.
struct MachineWindows {
    std::string version;  // "major.minor"; empty: the machine's os-version
    MachineVolumeRef systemVolume;
    std::string systemDirectory = "\\Windows\\System32";
    std::vector<MachineLetter> letters;
    std::vector<MachineHive> hives;
};

}  // namespace Platform
