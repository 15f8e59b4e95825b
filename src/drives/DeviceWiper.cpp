#include "drives/DeviceWiper.h"

#include "runtime/Log.h"

#include <memory>

namespace TrovikApp {

DeviceWiper::DeviceWiper(Devices::PhysicalDevice* device, WipeMode mode) : m_mode(mode), m_device(device) {}

DeviceWiper::~DeviceWiper() = default;

Result DeviceWiper::start(bool strictLock)
{
    if (m_job.active())
        return resBusy;
    m_job.status() = {};
    if (!m_job.start(std::make_unique<DeviceWiperThread>(m_device, strictLock, m_mode))) {
        LOG_ERROR << "Could not start the wiper thread";
        m_job.status().result = resInvalidParameter;
    }
    return resOK;
}

Result DeviceWiper::cancel()
{
    if (!m_job.cancel())
        return resInactive;
    if (m_job.status().result == resOK)
        m_job.status().result = resCancelled;
    return resOK;
}

void DeviceWiper::poll() { m_job.poll(); }

}  // namespace TrovikApp
