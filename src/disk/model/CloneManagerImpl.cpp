/*
 * Builds and holds the clone model's inventory. rescan empties every list, refreshes a Win32
 * device manager without CD-ROMs or floppies, enumerates the OS volumes and global volume names,
 * then analyses each physical disk into a DeviceImpl. Analysed disks go to devices. Refused ones,
 * reset to identifier and refusal, go to refusedDevices. The result is written to the debug log as
 * a layout dump.
 */
#include "disk/model/CloneManagerImpl.h"

#include "devices/DeviceManagerImpl.h"
#include "disk/model/CloneDeviceImpl.h"
#include "runtime/Log.h"

#include <cstring>

namespace Clone {

ManagerImpl::ManagerImpl(Manager* owner) : owner(owner) {}

ManagerImpl::~ManagerImpl()
{
    deleteDevices();
    deleteOSVolumes();
    globalVolumeNames.clear();
}

void ManagerImpl::deleteDevices()
{
    devices.clear();
    refusedDevices.clear();
}

void ManagerImpl::deleteOSVolumes()
{
    osVolumes.clear();
}

// Everything is emptied first, so a failed device refresh or volume listing returns with an empty
// inventory rather than a mix of old and new entries.
Result ManagerImpl::rescan()
{
    deleteDevices();
    deleteOSVolumes();
    globalVolumeNames.clear();

    std::unique_ptr<Devices::DeviceManager> deviceManager(Devices::Win32::createDeviceManager());
    deviceManager->setEnumerateCDROMs(false);
    deviceManager->setEnumerateFloppies(false);
    Result result = deviceManager->refresh();
    if (result != resOK)
        return result;

    result = OSVolume::enumerate(osVolumes);
    if (result != resOK) {
        deleteOSVolumes();
        return result;
    }
    GlobalVolumeName::enumerate(globalVolumeNames);

    for (u32 i = 0; i < deviceManager->getPhysicalDeviceCount(); ++i) {
        auto disk = std::make_unique<DeviceImpl>(this);
        Devices::PhysicalDevice* device = deviceManager->getPhysicalDevice(i);
        // The identifier is set on a freshly reset disk before analyse, which expects it to be
        // there.
        disk->reset();
        disk->identifier = device->getIdentifier();
        if (disk->analyse(*device) != resOK) {
            disk->reset();
            // A table past the disk's end, a disk without a table it reads that is in use, or a
            // damaged extended partition chain is shown with its reason; any other failure
            // leaves the disk out, its log line the only word.
            if (disk->refusal.refused())
                refusedDevices.push_back(std::move(disk));
            continue;
        }
        devices.push_back(std::move(disk));
    }
    deviceManager.reset();
    dumpLayout();
    return resOK;
}

DeviceImpl* ManagerImpl::findDevice(const char* identifier) const
{
    if (!identifier || devices.empty())
        return nullptr;
    // The length is compared first, so a prefix does not match: "disk1" does not find a disk named
    // "disk10".
    const size_t length = std::strlen(identifier);
    for (const auto& d : devices)
        if (d->identifier.size() == length && std::memcmp(d->identifier.data(), identifier, length) == 0)
            return d.get();
    return nullptr;
}

Result ManagerImpl::refreshOSVolumes()
{
    return OSVolume::enumerate(osVolumes);
}

// OS volumes are dumped with a two-space indent. Refused disks and global volume names are not
// part of the dump.
std::vector<std::string> ManagerImpl::layoutLines() const
{
    std::vector<std::string> lines;
    lines.push_back("BEGIN Layout");
    lines.push_back(std::to_string(osVolumes.size()) + " OS volumes");
    for (size_t i = 0; i < osVolumes.size(); ++i) {
        lines.push_back("OS volume " + std::to_string(i));
        osVolumes[i]->dump(2, lines);
    }
    lines.push_back(std::to_string(devices.size()) + " devices");
    for (size_t i = 0; i < devices.size(); ++i) {
        lines.push_back("Device " + std::to_string(i));
        devices[i]->dump(lines);
    }
    lines.push_back("END Layout");
    return lines;
}

void ManagerImpl::dumpLayout() const
{
    for (const std::string& line : layoutLines())
        Log::LogRecord("Clone::Manager", 0, Log::llDebug) << line;
}

}  // namespace Clone
