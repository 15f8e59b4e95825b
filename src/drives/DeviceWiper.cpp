#include "drives/DeviceWiper.h"

#include "runtime/Log.h"
#include "runtime/Timestamp.h"

namespace TrovikApp {

DeviceWiper::DeviceWiper(Devices::PhysicalDevice* device, WipeMode mode) : m_mode(mode), m_device(device) {}

DeviceWiper::~DeviceWiper()
{
    if (m_thread) {
        m_thread->requestStop();
        m_thread->join();
    }
}

Result DeviceWiper::start(bool strictLock)
{
    if (m_thread)
        return resBusy;
    m_result = resOK;
    m_current = m_total = 0;
    m_lastPoll = 0;
    m_thread = std::make_unique<DeviceWiperThread>(m_device, strictLock, m_mode);
    if (!m_thread->start()) {
        LOG_ERROR << "Could not start the wiper thread";
        m_result = resInvalidParameter;
        m_thread.reset();
    }
    return resOK;
}

Result DeviceWiper::cancel()
{
    if (!m_thread)
        return resInactive;
    m_thread->requestStop();
    m_thread->join();
    m_lastPoll = 0;
    poll();
    if (m_result == resOK)
        m_result = resCancelled;
    return resOK;
}

void DeviceWiper::poll()
{
    if (!m_thread)
        return;
    u64 now = Utils::Timestamp::nowMicroseconds();
    if (m_lastPoll != 0 && now / 1000 - m_lastPoll / 1000 < kPollIntervalMs)
        return;
    m_lastPoll = now;
    refresh();
}

void DeviceWiper::refresh()
{
    // Whether the worker has ended is asked before its status is copied, so that the copy of an
    // ended worker is its final one.
    bool ended = !m_thread->isRunning();
    m_thread->getStatus(m_result, m_current, m_total);
    if (ended) {
        m_thread->join();
        m_thread.reset();
    }
}

}  // namespace TrovikApp
