/*
 * Forwards each call of the public performer to its PerformerImpl. Its only work of its own is
 * translating between public and implementation objects. A Device or Partition passed in is handed
 * on as its impl(), and null is passed on as null. A source partition coming back is turned into
 * its public object, and null stays null.
 */
#include "disk/engine/Performer.h"

#include "disk/model/CloneDevice.h"
#include "disk/model/ClonePartition.h"
#include "disk/model/ClonePartitionImpl.h"
#include "disk/engine/PerformerImpl.h"

namespace Clone {

ErrorCode Performer::reset()
{
    return m_impl->reset();
}

ErrorCode Performer::setTarget(Device* device)
{
    // A null device is passed on as a null implementation rather than dereferenced, so
    // PerformerImpl::setTarget decides what an empty target means.
    return m_impl->setTarget(device ? device->impl() : nullptr);
}

ErrorCode Performer::setTargetPartitionScheme(PartitionScheme scheme)
{
    return m_impl->setTargetPartitionScheme(scheme);
}

PartitionScheme Performer::targetPartitionScheme() const
{
    return m_impl->targetPartitionScheme();
}

void Performer::setClearTarget(bool clear)
{
    m_impl->setClearTarget(clear);
}

bool Performer::clearTarget() const
{
    return m_impl->clearTarget();
}

ErrorCode Performer::addSource(Partition* partition)
{
    // A source partition is translated the same way, so a null partition reaches addSource as
    // null.
    return m_impl->addSource(partition ? partition->impl() : nullptr);
}

u32 Performer::sourceCount() const
{
    return m_impl->sourceCount();
}

Partition* Performer::sourcePartition(u32 index) const
{
    PartitionImpl* partition = m_impl->sourcePartition(index);
    // The implementation answers with its own partition object, and the caller gets the public
    // object tied to it.
    return partition ? partition->publicObject() : nullptr;
}

ErrorCode Performer::setSourceSize(u32 index, u64 bytes)
{
    return m_impl->setSourceSize(index, bytes);
}

u64 Performer::sourceSize(u32 index) const
{
    return m_impl->sourceSize(index);
}

ErrorCode Performer::setSourceActive(u32 index, bool active)
{
    return m_impl->setSourceActive(index, active);
}

bool Performer::sourceActive(u32 index) const
{
    return m_impl->sourceActive(index);
}

ErrorCode Performer::setSourceBootVolume(u32 index, bool bootVolume)
{
    return m_impl->setSourceBootVolume(index, bootVolume);
}

bool Performer::sourceBootVolume(u32 index) const
{
    return m_impl->sourceBootVolume(index);
}

ErrorCode Performer::setSourceSystemVolume(u32 index, bool systemVolume)
{
    return m_impl->setSourceSystemVolume(index, systemVolume);
}

bool Performer::sourceSystemVolume(u32 index) const
{
    return m_impl->sourceSystemVolume(index);
}

void Performer::setEventHandler(PerformerEventHandler* handler)
{
    m_impl->setEventHandler(handler);
}

ErrorCode Performer::setReplaceActive(bool replace)
{
    return m_impl->setReplaceActive(replace);
}

bool Performer::replaceActive() const
{
    return m_impl->replaceActive();
}

bool Performer::isPerforming() const
{
    return m_impl->isPerforming();
}

ErrorCode Performer::validate()
{
    return m_impl->validate();
}

Utils::ErrorInfo Performer::failureCause() const
{
    return m_impl->failureCause();
}

std::vector<std::string> Performer::sourcesNeedingCheck() const
{
    return m_impl->sourcesNeedingCheck();
}

ErrorCode Performer::perform()
{
    return m_impl->perform();
}

}  // namespace Clone
