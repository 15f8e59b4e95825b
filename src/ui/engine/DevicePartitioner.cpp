#include "ui/engine/DevicePartitioner.h"

namespace TrovikApp {

bool DevicePartitioner::start(Devices::LogicalDevice* volume, u64 targetBytes)
{
    cancelAndDelete();
    m_thread = std::make_unique<DevicePartitionerThread>(volume, targetBytes);
    if (m_thread->start())
        return true;
    // A worker that never ran must not read as a resize that succeeded.
    m_thread->failToStart();
    return false;
}

void DevicePartitioner::getProgress(PartitionerProgress& out)
{
    if (m_thread)
        m_thread->getStatus(out);
}

bool DevicePartitioner::isFinished()
{
    return !m_thread || !m_thread->isRunning();
}

void DevicePartitioner::stopAndWait()
{
    if (!m_thread)
        return;
    m_thread->requestStop();
    m_thread->join();
}

void DevicePartitioner::cancelAndDelete()
{
    stopAndWait();
    m_thread.reset();
}

}  // namespace TrovikApp
