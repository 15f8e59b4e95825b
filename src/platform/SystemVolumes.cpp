/*
 * Forwards the system-volume and swap queries to the storage backend.
 */
#include "platform/SystemVolumes.h"

#include "platform/StorageBackend.h"

namespace Platform {

bool systemVolumeMountPoints(std::vector<std::string>& out)
{
    return storageBackend()->systemMountFolders(out);
}

bool driveHoldsSystemVolume(const std::string& drivePath, bool& holds)
{
    // holds is preset to false so it has a defined value even when the backend fails without
    // setting it.
    holds = false;
    return storageBackend()->driveHoldsSystemVolume(drivePath, holds);
}

bool activeSwapDevices(std::vector<std::string>& out)
{
    // The list is cleared first, so it holds only this call's devices.
    out.clear();
    return storageBackend()->activeSwapDevices(out);
}

}  // namespace Platform
