#include "ui/engine/OverprovisionAnalysis.h"

#include "devices/DeviceModel.h"
#include "disk/model/CloneDevice.h"
#include "disk/model/CloneManagerImpl.h"
#include "disk/model/CloneOSVolume.h"
#include "disk/engine/CloneManager.h"
#include "disk/model/ClonePartition.h"
#include "disk/model/CloneSimpleVolume.h"
#include "platform/VolumeModel.h"
#include "runtime/Guid.h"

#include <algorithm>

namespace {

constexpr u64 kGB = 1000000000ull;
// The over-provisioning a change may reach at most, unless the room is already larger.
constexpr u64 kMaximumOverprovision = 64 * kGB;
// Kept free in front of the next partition.
constexpr u64 kGapBeforeNext = 1000000ull;

// A volume's name without the "\\?\" in front and the separator behind, as the layer may
// give it either way ("\\?\Volume{g}\" or "Volume{g}").
std::string volumeNameOf(std::string name)
{
    if (name.rfind("\\\\?\\", 0) == 0)
        name.erase(0, 4);
    if (!name.empty() && name.back() == '\\')
        name.pop_back();
    return name;
}

}  // namespace

const char* overprovisionStatusName(OverprovisionStatus status)
{
    switch (status) {
    case CanOverprovision:
        return "CanOverprovision";
    case DeviceNotFound:
        return "DeviceNotFound";
    case NotSimpleLayout:
        return "NotSimpleLayout";
    case NotMounted:
        return "NotMounted";
    case UnsupportedFilesystem:
        return "UnsupportedFilesystem";
    case CannotBeChanged:
        return "CannotBeChanged";
    case NoLiveResize:
        return "NoLiveResize";
    case NotAnswering:
        return "NotAnswering";
    }
    return "";
}

OverprovisionInfo computeOverprovision(u64 driveBytes, const std::vector<OverprovisionPartition>& partitions,
                                       size_t index, u64 totalBytes, u64 freeBytes, u64 volumeSize,
                                       u64 factoryOverprovision)
{
    OverprovisionInfo info;
    const OverprovisionPartition& p = partitions.at(index);
    const u64 end = p.offset + p.size;
    // The limit: the start of the nearest partition behind this one, else the drive's end.
    u64 limit = driveBytes;
    for (const OverprovisionPartition& q : partitions)
        if (q.offset > p.offset && q.offset < limit)
            limit = q.offset;
    limit = (limit >= kGapBeforeNext && limit - kGapBeforeNext >= end) ? limit - kGapBeforeNext : end;
    const u64 room = limit - end;
    // A file system that reports more free than total bytes counts as wholly free.
    const u64 used = totalBytes > freeBytes ? totalBytes - freeBytes : 0;
    const u64 giveUp = ((freeBytes - freeBytes * 20 / 100) / kGB) * kGB;
    const u64 reachable = room > kMaximumOverprovision ? 0 : std::min(giveUp, kMaximumOverprovision - room);
    // The volume can never give up more than it has.
    const u64 shrink = std::min(reachable, volumeSize);
    // Subtractions below that the figures of a damaged volume could underflow are held at 0.
    auto minus = [](u64 a, u64 b) { return a > b ? a - b : 0; };

    info.BaselineSize = limit - p.offset;
    info.MinOP_VolumeSize = volumeSize + room;
    info.MinOP_VolumeFree = minus(volumeSize + room, used);
    info.MinOP_OPSize = 0;
    info.MaxOP_VolumeSize = volumeSize - shrink;
    info.MaxOP_VolumeFree = minus(volumeSize - shrink, used);
    info.MaxOP_OPSize = room + shrink;
    info.CurOP_VolumeSize = volumeSize;
    info.CurOP_VolumeFree = minus(volumeSize, used);
    info.CurOP_OPSize = room;
    info.status = (room + shrink) / kGB != 0 ? CanOverprovision : CannotBeChanged;

    // A tenth of the reachable maximum, at least 1 GB, at most 6 % of the drive and never more
    // than the maximum; the factory's share counts towards it.
    u64 recommended = (room + shrink) / 10;
    recommended = std::max(recommended, kGB);
    recommended = std::min(recommended, driveBytes * 6 / 100);
    recommended = std::min(recommended, room + shrink);
    const u64 rec = recommended > factoryOverprovision ? recommended - factoryOverprovision : 0;
    info.RecOP_VolumeSize = minus(volumeSize + room, rec);
    info.RecOP_VolumeFree = minus(volumeSize + room, rec + used);
    info.RecOP_OPSize = rec;
    return info;
}

namespace TrovikApp {

OverprovisionInfo analyzeOverprovision(Devices::LogicalDevice* volume, u64 factoryOverprovision,
                                       const Clone::Manager& model)
{
    OverprovisionInfo info;
    if (!volume || volume->getPhysicalDeviceCount() == 0) {
        info.status = DeviceNotFound;
        return info;
    }
    if (volume->getPhysicalDeviceCount() > 1) {
        info.status = NotSimpleLayout;
        return info;
    }
    const char* driveId = volume->getPhysicalDeviceIdentifier(0);
    Devices::DeviceManager* manager = volume->getDeviceManager();
    Devices::PhysicalDevice* drive = driveId && manager ? manager->findPhysicalDevice(driveId) : nullptr;
    Clone::Device* disk = drive ? model.deviceByIdentifier(drive->getIdentifier()) : nullptr;
    if (!disk) {
        info.status = DeviceNotFound;
        return info;
    }
    // The volume's partition: the first whose file system's GUID, written as the volume name,
    // is one of the volume's device names.
    const Clone::Partition* found = nullptr;
    size_t foundIndex = 0;
    std::vector<OverprovisionPartition> partitions;
    for (u32 i = 0; i < disk->partitionCount(); ++i) {
        const Clone::Partition* partition = disk->partition(i);
        partitions.push_back({partition->offset(), partition->size()});
        if (found)
            continue;
        const Clone::SimpleVolume* fs = partition->simpleVolume();
        const char* guidText = fs ? fs->osVolumeGuid() : nullptr;
        Utils::Guid guid;
        if (!guidText || !*guidText || !guid.parse(guidText))
            continue;
        const std::string name = "Volume{" + guid.toString() + "}";
        for (u32 n = 0; n < volume->getDeviceNameCount(); ++n) {
            const char* deviceName = volume->getDeviceName(n);
            if (deviceName && volumeNameOf(deviceName) == name) {
                found = partition;
                foundIndex = i;
                break;
            }
        }
    }
    if (!found) {
        // Only NTFS carries the volume name the partition is matched by: a volume of another
        // file system that is there and mounted is told by its file system, not as missing.
        std::string fileSystem;
        const char* mountPoint = volume->getMountPointCount() > 0 ? volume->getMountPoint(0) : nullptr;
        if (!mountPoint)
            info.status = NotMounted;
        else if (Platform::getVolumeFileSystemName(mountPoint, fileSystem) && fileSystem != "NTFS")
            info.status = UnsupportedFilesystem;
        else
            info.status = DeviceNotFound;
        return info;
    }
    if (volume->getMountPointCount() == 0 || !volume->getMountPoint(0)) {
        info.status = NotMounted;
        return info;
    }
    if (found->simpleVolume()->fileSystemType() != Clone::FileSystemType::NTFS) {
        info.status = UnsupportedFilesystem;
        return info;
    }
    // The file system's figures as the model's read measured them (off the GUI thread, its look
    // at the mount bounded): a file system that did not answer has none to give.
    u64 total = 0, free = 0;
    const char* guidText = found->simpleVolume()->osVolumeGuid();
    if (const Clone::ManagerImpl* impl = model.impl())
        for (const auto& osVolume : impl->osVolumes) {
            if (!guidText || osVolume->guid.toString() != guidText)
                continue;
            if (osVolume->notAnswering) {
                info.status = NotAnswering;
                return info;
            }
            total = osVolume->totalSize;
            free = osVolume->freeSize;
        }
    const u64 driveBytes = static_cast<u64>(drive->getBlockSize()) * drive->getBlockCount();
    return computeOverprovision(driveBytes, partitions, foundIndex, total, free, found->simpleVolume()->size(),
                                factoryOverprovision);
}

}  // namespace TrovikApp
