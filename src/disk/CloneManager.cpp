/*
 * Forwards the clone manager's public calls to ManagerImpl, which is created with a pointer back
 * to this object, and hands out devices as the public objects of its device list.
 */
#include "disk/CloneManager.h"

#include "disk/CloneDeviceImpl.h"
#include "disk/CloneManagerImpl.h"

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
    // An index past the list answers null.
    return index < m_impl->devices.size() ? m_impl->devices[index]->publicObject() : nullptr;
}

Device* Manager::deviceByIdentifier(const char* identifier) const
{
    DeviceImpl* found = m_impl->findDevice(identifier);
    return found ? found->publicObject() : nullptr;
}

}  // namespace Clone
