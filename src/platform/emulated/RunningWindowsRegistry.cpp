/*
 * Writes the registry values the running Windows would hold about its volumes, taken from the
 * machine's volume records, in two passes. The first fills the hive list: each hive's value is its
 * volume's device name joined to the hive's file path. The second fills MountedDevices: each
 * volume with mounted-device data gets a value under its GUID name and, when it has a letter, a
 * second value under that letter with the same data. Hives are matched to volumes by drive path
 * and partition number.
 */
#include "platform/emulated/RunningWindowsRegistry.h"

#include "platform/Errors.h"
#include "platform/PlatformLog.h"
#include "platform/Registry.h"
#include "platform/VolumeModel.h"

#include <string>

namespace Platform {

bool publishRunningWindows(const MachineWindows& windows, const std::vector<VolumeRecord>& volumes)
{
    // A linear search. It gives null when no record has both the drive path and the partition
    // number, and the caller then skips that hive.
    auto volumeOf = [&](const MachineVolumeRef& ref) -> const VolumeRecord* {
        for (const VolumeRecord& v : volumes)
            if (v.drivePath == ref.drive && v.partitionNumber == ref.partition)
                return &v;
        return nullptr;
    };
    HKEY key = nullptr;
    i32 error = regCreateKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\hivelist", 0, KEY_ALL_ACCESS,
                               &key, nullptr);
    if (error != ERROR_SUCCESS) {
        LOG_ERROR << "Could not write the hive list of the running Windows: error " << error;
        return false;
    }
    for (const MachineHive& hive : windows.hives) {
        const VolumeRecord* v = volumeOf(hive.volume);
        if (!v) {
            LOG_WARNING << "The hive " << hive.key << " lies on no volume of the machine";
            continue;
        }
        // The size passed below is the text plus one, so the stored REG_SZ data includes the
        // terminating NUL.
        std::string file = volumeDeviceName(v->number) + "\\" + hive.path;
        error = regSetValueEx(key, hive.key, REG_SZ, reinterpret_cast<const u8*>(file.c_str()),
                              static_cast<u32>(file.size() + 1));
        // The first failing write ends the pass. Values already written stay, and the function
        // still closes the key before returning false.
        if (error != ERROR_SUCCESS)
            break;
    }
    regCloseKey(key);
    if (error != ERROR_SUCCESS)
        return false;
    error = regCreateKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\MountedDevices", 0, KEY_ALL_ACCESS, &key, nullptr);
    if (error != ERROR_SUCCESS)
        return false;
    for (const VolumeRecord& v : volumes) {
        // Volumes without mounted-device data get no value at all, not even a letter value.
        if (v.mountedDevicesData.empty())
            continue;
        u32 size = static_cast<u32>(v.mountedDevicesData.size());
        error = regSetValueEx(key, "\\??\\Volume{" + v.guid + "}", REG_BINARY, v.mountedDevicesData.data(), size);
        // The letter value is only tried once the GUID value was written. For letter "C" its name
        // is "\DosDevices\C:".
        if (error == ERROR_SUCCESS && !v.letter.empty())
            error = regSetValueEx(key, "\\DosDevices\\" + v.letter + ":", REG_BINARY, v.mountedDevicesData.data(),
                                  size);
        if (error != ERROR_SUCCESS)
            break;
    }
    regCloseKey(key);
    return error == ERROR_SUCCESS;
}

}  // namespace Platform
