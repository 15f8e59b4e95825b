/*
 * A public facade that forwards every query to ManagerImpl, turning implementation objects into
 * their public objects and out-of-range indices into null. Performers are created and destroyed
 * here in pairs.
 */
#include "disk/engine/CloneManager.h"

#include "disk/model/CloneDeviceImpl.h"
#include "disk/model/CloneManagerImpl.h"
#include "disk/engine/Performer.h"
#include "disk/engine/PerformerImpl.h"

namespace Clone {

Manager::Manager() : m_impl(std::make_unique<ManagerImpl>(this)) {}

Manager::~Manager() = default;

Result Manager::rescan()
{
    return m_impl->rescan();
}

u32 Manager::deviceCount() const
{
    return static_cast<u32>(m_impl->devices.size());
}

Device* Manager::device(u32 index) const
{
    // The public object handed out belongs to the implementation kept in devices, so it lives only
    // as long as that entry.
    return index < m_impl->devices.size() ? m_impl->devices[index]->publicObject() : nullptr;
}

Device* Manager::deviceByIdentifier(const char* identifier) const
{
    DeviceImpl* found = m_impl->findDevice(identifier);
    return found ? found->publicObject() : nullptr;
}

u32 Manager::refusedDeviceCount() const
{
    return static_cast<u32>(m_impl->refusedDevices.size());
}

Device* Manager::refusedDevice(u32 index) const
{
    return index < m_impl->refusedDevices.size() ? m_impl->refusedDevices[index]->publicObject() : nullptr;
}

Performer* Manager::createPerformer()
{
    // The implementation owns its public object; destroyPerformer deletes it again.
    return std::make_unique<PerformerImpl>(m_impl.get()).release()->handle.get();
}

void Manager::destroyPerformer(Performer* performer)
{
    // impl() leads back to the PerformerImpl that createPerformer released, and wrapping it in a
    // unique_ptr deletes it. The performer pointer is invalid afterwards.
    if (performer)
        std::unique_ptr<PerformerImpl>(performer->impl()).reset();
}

}  // namespace Clone
