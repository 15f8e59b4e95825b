/*
 * Each accessor of the public Device reads the matching field or call of its DeviceImpl, so it
 * reports whatever the impl currently holds.
 */
#include "disk/model/CloneDevice.h"

#include "disk/model/CloneDeviceImpl.h"
#include "disk/model/CloneManagerImpl.h"
#include "disk/model/ClonePartitionImpl.h"

namespace Clone {

const char* Device::identifier() const
{
    return m_impl->identifier.c_str();
}

Manager* Device::manager() const
{
    // An impl with no manager gives a null public manager.
    return m_impl->manager ? m_impl->manager->owner : nullptr;
}

u32 Device::partitionCount() const
{
    return m_impl->partitionCount();
}

Partition* Device::partition(u32 index) const
{
    // Bounded by the impl's partitions vector: an index at or past its size gives null.
    return index < m_impl->partitions.size() ? m_impl->partitions[index]->publicObject() : nullptr;
}

u64 Device::size() const
{
    return m_impl->size;
}

u32 Device::sectorSize() const
{
    return m_impl->sectorSize;
}

bool Device::gptEntriesFromBackup() const
{
    return m_impl->gptEntriesFromBackup;
}

PartitionScheme Device::partitionScheme() const
{
    return m_impl->partitionScheme;
}

const LayoutRefusal& Device::refusal() const
{
    return m_impl->refusal;
}

const std::string& Device::path() const
{
    return m_impl->path;
}

}  // namespace Clone
