// The controller of one drive erase, used by the erase page on the GUI thread: it starts the
// worker (DeviceWiperThread), cancels it, and copies its result and progress at most every
// 50 ms. The wiper always covers the whole drive.
#pragma once

#include "drives/DeviceWiperThread.h"
#include "drives/WipeMode.h"
#include "runtime/Job.h"
#include "runtime/Result.h"

namespace Devices {
class PhysicalDevice;
}

namespace TrovikApp {

class DeviceWiper {
public:
    // Polls closer together than this (whole milliseconds) copy nothing.
    static constexpr u64 kPollIntervalMs = 50;

    DeviceWiper(Devices::PhysicalDevice* device, WipeMode mode);
    // A worker that still runs is asked to stop and joined.
    ~DeviceWiper();
    DeviceWiper(const DeviceWiper&) = delete;
    DeviceWiper& operator=(const DeviceWiper&) = delete;

    // resBusy while a worker is held; resOK once a worker has started (when it cannot start,
    // result becomes resInvalidParameter and resOK is still returned).
    Result start(bool strictLock);
    // resInactive without a worker. Else stops and joins it; a result of resOK becomes
    // resCancelled.
    Result cancel();
    void poll();

    bool isActive() const { return m_job.active(); }
    WipeMode mode() const { return m_mode; }
    Result result() const { return m_job.status().result; }
    // Why the erase failed (OS error, sense, the step); a record without failure otherwise.
    const Utils::ErrorInfo& cause() const { return m_job.status().cause; }
    u64 current() const { return m_job.status().progress.current; }
    u64 total() const { return m_job.status().progress.total; }
    // How far a run that did not complete got: see WipeProgress.
    u64 reachedBytes() const { return m_job.status().progress.reachedBytes; }
    const std::vector<std::string>& reachedVolumes() const { return m_job.status().progress.reachedVolumes; }
    const std::vector<std::string>& untouchedVolumes() const { return m_job.status().progress.untouchedVolumes; }
    const std::string& unlockedVolume() const { return m_job.status().progress.unlockedVolume; }

private:
    WipeMode m_mode;
    // The worker while it runs, and the copy of its status the last poll took.
    Threads::JobOwner<DeviceWiperThread> m_job{kPollIntervalMs};
    Devices::PhysicalDevice* m_device;
};

}  // namespace TrovikApp
