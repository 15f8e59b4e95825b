/*
 * Forwards each query of the public Partition to its PartitionImpl, turning the impl's device and
 * volume pointers into their public objects, or null when the impl has none. fileSystemName alone
 * reaches beyond the partition: it asks the owning disk's manager for the system volumes and
 * returns the name of the first one that starts at this partition's offset on this disk.
 */
#include "disk/model/ClonePartition.h"

#include "disk/model/CloneDeviceImpl.h"
#include "disk/model/CloneManagerImpl.h"
#include "disk/model/CloneOSVolume.h"
#include "disk/model/ClonePartitionImpl.h"
#include "disk/model/CloneSimpleVolumeImpl.h"

namespace Clone {

const char* Partition::identifier() const
{
    return m_impl->identifier.c_str();
}

Device* Partition::device() const
{
    return m_impl->device ? m_impl->device->publicObject() : nullptr;
}

SimpleVolume* Partition::simpleVolume() const
{
    return m_impl->simpleVolume ? m_impl->simpleVolume->publicObject() : nullptr;
}

PartitionScheme Partition::partitionScheme() const
{
    return m_impl->partitionScheme;
}

u64 Partition::offset() const
{
    return m_impl->offset;
}

u64 Partition::size() const
{
    return m_impl->size;
}

bool Partition::isBootable() const
{
    return m_impl->isBootable();
}

bool Partition::isMBRPrimary() const
{
    return m_impl->primary;
}

bool Partition::isMBRLogical() const
{
    return m_impl->logical;
}

Disk::GPTPartitionType Partition::gptPartitionType() const
{
    return m_impl->gptType;
}

std::string Partition::fileSystemName() const
{
    const DeviceImpl* disk = m_impl->device;
    const ManagerImpl* manager = disk ? disk->manager : nullptr;
    if (!manager)
        return std::string();
    // Only a volume's first extent is compared, so a volume spanning several extents is found only
    // from the partition where it starts; a partition without a disk or manager gets an empty
    // name.
    for (const auto& volume : manager->osVolumes)
        if (volume->firstExtentDiskNumber() == static_cast<i32>(disk->deviceNumber) &&
            volume->firstExtentOffset() == m_impl->offset)
            return volume->fileSystemName;
    return std::string();
}

}  // namespace Clone
