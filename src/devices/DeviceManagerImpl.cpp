/*
 * Holds the drives, volumes and image-backed devices and rebuilds the drive and volume lists on
 * each refresh. A refresh takes the platform listing, rebuilds the mount-point table, and turns
 * records into DeviceInfo values keyed by "PD:" or "LD:" plus the instance ID. It then links
 * drives to their volumes and creates one object per volume and per drive that survived linking.
 * Image devices are kept in a separate list, added and removed by path, and survive refreshes.
 * Returned pointers stay owned by the manager.
 */
#include "devices/DeviceManagerImpl.h"

#include "devices/DeviceEnumerator.h"
#include "devices/LogicalDeviceImpl.h"
#include "devices/PhysicalDeviceImpl.h"
#include "devices/VirtualDeviceImpl.h"
#include "platform/ErrorReturning.h"
#include "platform/DeviceIo.h"
#include "platform/Errors.h"
#include "platform/StorageBackend.h"
#include "platform/StorageRecords.h"
#include "runtime/FileSystem.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace Devices::Win32 {

namespace {

// Searches linearly by exact identifier. A null identifier finds nothing, and among duplicates the
// first in list order wins.
template <typename T>
T* findIn(const std::vector<std::unique_ptr<T>>& devices, const char* identifier)
{
    if (!identifier)
        return nullptr;
    for (const auto& device : devices)
        if (std::strcmp(device->getIdentifier(), identifier) == 0)
            return device.get();
    return nullptr;
}

// An out-of-range index gives nullptr instead of failing.
template <typename T>
T* at(const std::vector<std::unique_ptr<T>>& devices, u32 index)
{
    return index < devices.size() ? devices[index].get() : nullptr;
}

// Callers reach this only with an optical or floppy drive, so the default branch serves icFloppy.
const std::set<std::string>& namedPaths(const DeviceInfo& record)
{
    switch (record.interfaceClass) {
    case icCDROM:
        return record.CDROMDIPath;
    case icWriteOnceDisk:
        return record.WriteOnceDiskDIPath;
    default:
        return record.FloppyDIPath;
    }
}

// Gives the set's name for the error log, matching namedPaths case by case.
const char* pathsName(EInterfaceClass interfaceClass)
{
    switch (interfaceClass) {
    case icCDROM:
        return "CDROMDIPaths";
    case icWriteOnceDisk:
        return "WriteOnceDiskDIPaths";
    default:
        return "FloppyDIPaths";
    }
}

}  // namespace

// The caller owns the returned manager.
DeviceManager* createDeviceManager()
{
    return std::make_unique<DeviceManagerImpl>().release();
}

// True when inner lies on the same disk within outer's byte range, ends included, so an extent
// equal to outer counts as inside. For example, outer at offset 0 with length 100 holds inner at
// offset 40 with length 60, because 100 <= 100.
bool extentInside(const DiskExtent& inner, const DiskExtent& outer)
{
    return inner.DiskNumber == outer.DiskNumber && inner.Offset >= outer.Offset &&
           inner.Offset + inner.Length <= outer.Offset + outer.Length;
}

// Erases each extent that contains an extent listed after it, testing only later positions against
// position i. After an erase, i stays put because the next extent has moved into that slot. For
// example, disk 0 [0,1000) followed by [100,200) reduces to [100,200), and two equal extents
// reduce to the later one.
void dropContainerExtents(std::vector<DiskExtent>& extents)
{
    size_t i = 0;
    while (i < extents.size()) {
        bool removed = false;
        for (size_t j = i + 1; j < extents.size(); ++j)
            if (extentInside(extents[j], extents[i])) {
                extents.erase(extents.begin() + static_cast<std::ptrdiff_t>(i));
                removed = true;
                break;
            }
        if (!removed)
            ++i;
    }
}

// Records the pair in both directions so either side can be looked up.
void DeviceLinks::add(const std::string& drive, const std::string& volume)
{
    driveToVolumes.emplace(drive, volume);
    volumeToDrives.emplace(volume, drive);
}

// An unknown drive gives an empty list.
std::vector<std::string> DeviceLinks::volumesOf(const std::string& drive) const
{
    std::vector<std::string> ids;
    auto range = driveToVolumes.equal_range(drive);
    for (auto it = range.first; it != range.second; ++it)
        ids.push_back(it->second);
    return ids;
}

std::vector<std::string> DeviceLinks::drivesOf(const std::string& volume) const
{
    std::vector<std::string> ids;
    auto range = volumeToDrives.equal_range(volume);
    for (auto it = range.first; it != range.second; ++it)
        ids.push_back(it->second);
    return ids;
}

// Links drives to volumes and erases from drives each one that cannot be linked, so the caller
// builds objects only for drives left in the map. Disks link by extent containment and are kept
// even with no volumes. An optical or floppy drive needs exactly one interface path and a volume
// whose name, read through lookup, equals its own; otherwise it is logged and dropped. Any other
// class is dropped, and volumes are never removed.
DeviceLinks linkDrivesAndVolumes(std::map<std::string, DeviceInfo>& drives,
                                 const std::map<std::string, DeviceInfo>& volumes, const VolumeNameLookup& lookup)
{
    DeviceLinks links;
    for (auto it = drives.begin(); it != drives.end();) {
        const std::string& driveId = it->first;
        DeviceInfo& drive = it->second;
        // The extents are copied so that trimming container extents leaves the drive's record
        // unchanged.
        std::vector<DiskExtent> extents = drive.extents;
        dropContainerExtents(extents);
        bool keep = true;
        switch (drive.interfaceClass) {
        case icDisk: {
            // Each volume once, in the order the volumes lie on the drive: the volume records'
            // keys are the system's instance names, whose order changes from one start to the
            // next and means nothing to a user.
            std::vector<std::pair<u64, std::string>> inside;
            // A volume links when any of its extents lies inside any of the drive's remaining
            // extents. Its sort key is the lowest offset among those matches, so volumes at
            // offsets 1 MiB and 500 MiB link in that order whatever their IDs.
            for (const auto& [volumeId, volume] : volumes) {
                std::optional<u64> first;
                for (const DiskExtent& d : extents)
                    for (const DiskExtent& v : volume.extents)
                        if (extentInside(v, d) && (!first || v.Offset < *first))
                            first = v.Offset;
                if (first)
                    inside.emplace_back(*first, volumeId);
            }
            // Pairs sort by offset, and equal offsets sort by volume ID.
            std::sort(inside.begin(), inside.end());
            for (const auto& entry : inside)
                links.add(driveId, entry.second);
            break;
        }
        case icCDROM:
        case icWriteOnceDisk:
        case icFloppy: {
            const std::set<std::string>& paths = namedPaths(drive);
            // With zero or several paths the drive has no single name to match, so it is dropped.
            if (paths.size() != 1) {
                LOG_ERROR << "Unhandled number of " << pathsName(drive.interfaceClass) << ":";
                drive.dump();
                keep = false;
                break;
            }
            std::string driveName;
            bool found = false;
            // A name that could not be read matches nothing.
            if (lookup(*paths.begin(), driveName) && !driveName.empty()) {
                // The first volume whose one interface path resolves to the same name wins.
                // Volumes with zero or several paths, or with a name that cannot be read or is
                // empty, are skipped.
                for (const auto& [volumeId, volume] : volumes) {
                    std::string volumeName;
                    if (volume.VolumeDIPath.size() != 1 || !lookup(*volume.VolumeDIPath.begin(), volumeName) ||
                        volumeName.empty())
                        continue;
                    if (volumeName == driveName) {
                        links.add(driveId, volumeId);
                        found = true;
                        break;
                    }
                }
            }
            if (!found) {
                LOG_ERROR << "Could not find volume for:";
                drive.dump();
                keep = false;
            }
            break;
        }
        default:
            keep = false;
            break;
        }
        // erase returns the following element, so the loop advances whether or not the drive was
        // kept.
        it = keep ? std::next(it) : drives.erase(it);
    }
    return links;
}

// An empty machine-file name means the host's own drives are used.
DeviceManagerImpl::DeviceManagerImpl()
{
    const std::string machine = Platform::storageBackend()->machineFile();
    LOG_NOTICE << "Device manager on " << (machine.empty() ? "the host's drives" : "machine file ") << machine;
}

// Empties the lists explicitly in this order: drives, volumes, image devices, then the mount-point
// table.
DeviceManagerImpl::~DeviceManagerImpl()
{
    m_physical.clear();
    m_logical.clear();
    m_virtual.clear();
    m_mountPoints.clear();
}

PhysicalDevice* DeviceManagerImpl::findPhysicalDevice(const char* identifier)
{
    return findIn(m_physical, identifier);
}

PhysicalDevice* DeviceManagerImpl::getPhysicalDevice(u32 index)
{
    return at(m_physical, index);
}

LogicalDevice* DeviceManagerImpl::findLogicalDevice(const char* identifier)
{
    return findIn(m_logical, identifier);
}

LogicalDevice* DeviceManagerImpl::getLogicalDevice(u32 index)
{
    return at(m_logical, index);
}

VirtualDevice* DeviceManagerImpl::findVirtualDevice(const char* identifier)
{
    return findIn(m_virtual, identifier);
}

VirtualDevice* DeviceManagerImpl::getVirtualDevice(u32 index)
{
    return at(m_virtual, index);
}

// Rejects a null path, a zero block size, an end before the start, and an image whose normalized
// path is already found as an identifier. Normalizing the separators first means two spellings
// that differ only in separators count as one image. The new device's own offsets are checked
// again, and it is discarded if its end lies before its start.
Result DeviceManagerImpl::addVirtualDevice(const char* imagePath, u64 startOffset, u64 endOffset, u32 blockSize)
{
    if (!imagePath || blockSize == 0 || endOffset < startOffset)
        return resInvalidParameter;
    std::string path(imagePath);
    Files::normalizeSeparators(path);
    if (findVirtualDevice(path.c_str()))
        return resInvalidParameter;
    auto device = std::make_unique<VirtualDeviceImpl>(this, path, startOffset, endOffset, blockSize);
    if (device->getEndOffset() < device->getStartOffset())
        return resInvalidParameter;
    m_virtual.push_back(std::move(device));
    return resOK;
}

// Removes the first image device whose path equals the normalized path, and any pointer to it
// becomes invalid. A null or unknown path gives resNotFound.
Result DeviceManagerImpl::removeVirtualDevice(const char* imagePath)
{
    if (!imagePath)
        return resNotFound;
    std::string path(imagePath);
    Files::normalizeSeparators(path);
    for (auto it = m_virtual.begin(); it != m_virtual.end(); ++it)
        if (path == (*it)->getImagePath()) {
            m_virtual.erase(it);
            return resOK;
        }
    return resNotFound;
}

// Takes ownership of the raw pointer and deletes it at scope end; a null pointer is harmless.
void DeviceManagerImpl::releaseBlockReader(Utils::BlockReader* reader)
{
    std::unique_ptr<Utils::BlockReader> owned(reader);
}

void DeviceManagerImpl::releaseBlockWriter(Utils::BlockWriter* writer)
{
    std::unique_ptr<Utils::BlockWriter> owned(writer);
}

// Fills the table from volume name to mounted folder, which matchMountPoints searches. A folder
// whose volume name cannot be read is logged and left out.
void DeviceManagerImpl::buildMountPointMap()
{
    m_mountPoints.clear();
    for (const std::string& folder : Platform::listMountFolders()) {
        std::string name;
        i32 error = 0;
        if (Platform::getVolumeName(folder, name, error)) {
            LOG_DEBUG << "buildMountPointMap: DR=" << folder << " VN=" << name;
            m_mountPoints.emplace(name, folder);
        } else {
            LOG_DEBUG << "GetVolumeNameForVolumeMountPointW '" << folder << "': " << Utils::osErrorLogText(error);
        }
    }
}

// Replaces the output with every folder stored under volumeName. An empty name returns no folders
// without searching the table.
void DeviceManagerImpl::matchMountPoints(const std::string& volumeName, std::vector<std::string>& mountPoints) const
{
    mountPoints.clear();
    LOG_DEBUG << "Matching MP for " << volumeName;
    if (volumeName.empty())
        return;
    auto range = m_mountPoints.equal_range(volumeName);
    for (auto it = range.first; it != range.second; ++it) {
        LOG_DEBUG << "Matched " << volumeName << " to " << it->second;
        mountPoints.push_back(it->second);
    }
}

// Rebuilds drives and volumes from scratch, so pointers to earlier drive and volume objects become
// invalid, while image devices are kept. Always returns resOK.
Result DeviceManagerImpl::refresh()
{
    // The listing first: on a machine file it attaches and mounts the machine's drives, and
    // the mount-point table must see those mounts.
    std::vector<Platform::StorageRecord> listing = Platform::listStorageRecords();
    buildMountPointMap();
    m_physical.clear();
    m_logical.clear();

    std::map<std::string, DeviceInfo> drives, volumes;
    for (EInterfaceClass c : {icDisk, icCDROM, icWriteOnceDisk, icFloppy, icVolume, icHiddenVolume}) {
        // Floppy and both kinds of optical drives are listed only when their switches are on, and
        // volumes are always listed.
        if (c == icFloppy && !m_enumerateFloppies)
            continue;
        if ((c == icCDROM || c == icWriteOnceDisk) && !m_enumerateCDROMs)
            continue;
        DeviceEnumerator enumerator(c, listing);
        for (size_t i = 0; i < enumerator.count(); ++i) {
            const DeviceInfo& record = enumerator.at(i);
            // Volumes without an instance ID all share the empty key, and drives without one all
            // share "PD:". emplace keeps the first record under a key and drops later ones.
            if (c == icVolume || c == icHiddenVolume)
                volumes.emplace(record.InstanceID.empty() ? std::string() : "LD:" + record.InstanceID, record);
            else
                drives.emplace("PD:" + record.InstanceID, record);
        }
    }
    for (const auto& entry : volumes)
        entry.second.dump();
    for (const auto& entry : drives)
        entry.second.dump();

    // The lookup reads a volume's name from an interface path and discards the OS error.
    DeviceLinks links = linkDrivesAndVolumes(drives, volumes, [](const std::string& path, std::string& name) {
        i32 error = 0;
        return Platform::getVolumeName(path, name, error);
    });
    // Objects are created in the maps' key order, which becomes the order for index lookups.
    for (const auto& [id, record] : volumes)
        m_logical.push_back(std::make_unique<LogicalDeviceImpl>(this, record, links.drivesOf(id)));
    for (const auto& [id, record] : drives)
        m_physical.push_back(std::make_unique<PhysicalDeviceImpl>(this, record, links.volumesOf(id)));
    // Logs each drive with its volumes and their mount points, then each volume with its mount
    // points and drives.
    logMaps();
    return resOK;
}

void DeviceManagerImpl::logMaps()
{
    LOG_DEBUG << "==BEGIN PHYSICAL DEVICE MAP==";
    for (const auto& drive : m_physical) {
        LOG_DEBUG << "  " << drive->getIdentifier();
        for (u32 i = 0; i < drive->getLogicalDeviceCount(); ++i) {
            const char* id = drive->getLogicalDeviceIdentifier(i);
            LOG_DEBUG << "    " << id;
            // A linked volume ID with no volume object prints without mount points.
            if (LogicalDevice* volume = findLogicalDevice(id))
                for (u32 m = 0; m < volume->getMountPointCount(); ++m)
                    LOG_DEBUG << "      " << volume->getMountPoint(m);
        }
    }
    LOG_DEBUG << "==END PHYSICAL DEVICE MAP==";
    LOG_DEBUG << "==BEGIN LOGICAL DEVICE MAP==";
    for (const auto& volume : m_logical) {
        LOG_DEBUG << "  " << volume->getIdentifier();
        for (u32 m = 0; m < volume->getMountPointCount(); ++m)
            LOG_DEBUG << "    " << volume->getMountPoint(m);
        for (u32 i = 0; i < volume->getPhysicalDeviceCount(); ++i)
            LOG_DEBUG << "    " << volume->getPhysicalDeviceIdentifier(i);
    }
    LOG_DEBUG << "==END LOGICAL DEVICE MAP==";
}

}  // namespace Devices::Win32
