/*
 * Relays the page's calls to one resize job: every look polls the job first, so its status copy is
 * fresh, and a start that fails leaves a finished, failed status behind.
 */
#include "ui/engine/DevicePartitioner.h"

#include "devices/DeviceModel.h"
#include "runtime/Log.h"

namespace TrovikApp {

bool DevicePartitioner::start(Devices::LogicalDevice* volume, u64 targetBytes)
{
    // Stops any earlier worker and clears its status, so nothing of it mixes into the new run's.
    cancelAndDelete();
    m_hasRun = true;
    if (m_job.start(std::make_unique<DevicePartitionerThread>(volume, targetBytes)))
        return true;
    // A worker that never ran must not read as a resize that succeeded.
    LOG_WARNING << "Could not start the partitioner of " << (volume && volume->getIdentifier() ? volume->getIdentifier() : "");
    auto& status = m_job.status();
    // Clears the earlier fields before marking the run finished with an internal error.
    status = {};
    status.progress.state = psFinished;
    status.progress.result = resInternalError;
    status.result = resInternalError;
    return false;
}

void DevicePartitioner::getProgress(PartitionerProgress& out)
{
    m_job.poll();
    if (m_hasRun)
        out = m_job.status().progress;
}

Utils::ErrorInfo DevicePartitioner::cause()
{
    m_job.poll();
    return m_job.status().cause;
}

bool DevicePartitioner::isFinished()
{
    m_job.poll();
    return !m_job.active();
}

void DevicePartitioner::stopAndWait()
{
    m_job.cancel();
}

void DevicePartitioner::cancelAndDelete()
{
    m_job.stop();
    m_job.status() = {};
    m_hasRun = false;
}

}  // namespace TrovikApp
