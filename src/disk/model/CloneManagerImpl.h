// The inventory of the clone model: every disk the last rescan could analyse, every Windows
// volume and every global volume name, always of one and the same rescan. A disk it refused
// (its table names space past the disk's end, or it has no table but is in use) is listed
// apart, with the refusal and nothing else: no clone reads or plans it, and the page can say
// why.
#pragma once

#include "disk/model/CloneGlobalVolumeName.h"
#include "disk/model/CloneOSVolume.h"
#include "runtime/Result.h"

#include <memory>
#include <string>
#include <vector>

namespace Clone {

class DeviceImpl;
class Manager;

class ManagerImpl {
public:
    explicit ManagerImpl(Manager* owner);
    ~ManagerImpl();
    ManagerImpl(const ManagerImpl&) = delete;
    ManagerImpl& operator=(const ManagerImpl&) = delete;

    // Rebuilds the inventory and writes the layout dump.
    Result rescan();
    // The first disk whose identifier is exactly the text; null otherwise.
    DeviceImpl* findDevice(const char* identifier) const;
    // Re-enumerates the OS volumes only.
    Result refreshOSVolumes();
    // The inventory as log lines at debug level, from "Clone::Manager" line 0.
    void dumpLayout() const;
    // The lines of the dump.
    std::vector<std::string> layoutLines() const;
    void deleteDevices();
    void deleteOSVolumes();

    Manager* owner;
    std::vector<std::unique_ptr<DeviceImpl>> devices;
    // Reset disks (identifier and refusal only), in the device manager's order.
    std::vector<std::unique_ptr<DeviceImpl>> refusedDevices;
    std::vector<std::unique_ptr<OSVolume>> osVolumes;
    std::vector<GlobalVolumeName> globalVolumeNames;
};

}  // namespace Clone
