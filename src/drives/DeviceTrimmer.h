// A TRIM job: TRIMs the free space of every volume of one drive on a worker thread, and
// answers its caller's polls for state, progress, result and status text. The job lives on
// its caller's thread; it refreshes its copy of the worker's status at most every 50 ms and
// deletes the worker once it has ended. All jobs of a process share one device manager,
// created with the first job and deleted with the last.
#pragma once

#include "devices/DeviceModel.h"
#include "drives/DeviceTrimmerThread.h"
#include "drives/TrimState.h"
#include "runtime/Job.h"
#include "runtime/Result.h"

#include <functional>
#include <memory>
#include <string>

namespace TRIM {

// The job's clock: microseconds since 1970 UTC. Replaceable so that the poll throttle can be
// driven by a test.
using TrimClock = Threads::PollThrottle::Clock;
// Makes a job's worker (not started); replaceable for the same reason.
using TrimThreadFactory = std::function<DeviceTrimmerThread*(Devices::PhysicalDevice*, i32)>;

class DeviceTrimmerImpl {
public:
    static constexpr i32 kDefaultParameter = 2000;
    static constexpr i32 kMinParameter = 1;
    static constexpr i32 kMaxParameter = 2040;
    static constexpr u64 kPollIntervalMs = 50;

    explicit DeviceTrimmerImpl(const char* identifier);
    ~DeviceTrimmerImpl();
    DeviceTrimmerImpl(const DeviceTrimmerImpl&) = delete;
    DeviceTrimmerImpl& operator=(const DeviceTrimmerImpl&) = delete;

    Result start();
    Result cancel();
    float progress();
    Result result();
    // Why the run failed (the step, its OS error or sense); a record without failure otherwise.
    Utils::ErrorInfo cause();
    TrimState state();
    Result statusText(char* buffer, i32 size);
    Result setParameter(i32 value);
    i32 getParameter() const { return m_parameter; }
    bool isRunning() const { return m_job.active(); }
    const char* identifier() const { return m_identifier.c_str(); }
    i32 checkSupport();
    void poll();
    // What the last run did with each volume (empty until its worker has published it).
    const VolumeReports& volumeReports() const { return m_job.status().progress.reports; }

    void setClock(TrimClock clock) { m_job.setClock(std::move(clock)); }
    void setThreadFactory(TrimThreadFactory factory) { m_factory = std::move(factory); }

private:
    Devices::DeviceManager* m_deviceManager;
    std::string m_identifier;
    // The worker while it runs, and the copy of its status the last poll took.
    Threads::JobOwner<DeviceTrimmerThread> m_job{kPollIntervalMs};
    i32 m_parameter = kDefaultParameter;
    TrimThreadFactory m_factory;
};

// The public front of a job: forwards every operation to its implementation.
class DeviceTrimmer {
public:
    explicit DeviceTrimmer(const char* identifier);
    ~DeviceTrimmer();
    DeviceTrimmer(const DeviceTrimmer&) = delete;
    DeviceTrimmer& operator=(const DeviceTrimmer&) = delete;

    Result start() { return m_impl->start(); }
    Result cancel() { return m_impl->cancel(); }
    float progress() { return m_impl->progress(); }
    Result result() { return m_impl->result(); }
    Utils::ErrorInfo cause() { return m_impl->cause(); }
    TrimState state() { return m_impl->state(); }
    Result statusText(char* buffer, i32 size) { return m_impl->statusText(buffer, size); }
    Result setParameter(i32 value) { return m_impl->setParameter(value); }
    i32 getParameter() const { return m_impl->getParameter(); }
    bool isRunning() const { return m_impl->isRunning(); }
    const char* identifier() const { return m_impl->identifier(); }
    // 0 not supported, 1 nothing mounted, 2 layout not simple, 3 can be trimmed.
    i32 checkSupport() { return m_impl->checkSupport(); }
    void poll() { m_impl->poll(); }
    const VolumeReports& volumeReports() const { return m_impl->volumeReports(); }

    DeviceTrimmerImpl& impl() { return *m_impl; }

private:
    std::unique_ptr<DeviceTrimmerImpl> m_impl;
};

// The worker for a drive: the file-level method on Windows 6.2 and later (as the platform or
// the machine file says), DATA SET MANAGEMENT before.
DeviceTrimmerThread* createDeviceTrimmerThread(Devices::PhysicalDevice* drive, i32 parameter);

// The process-wide device manager of the TRIM jobs: made and refreshed by the first acquire,
// deleted by the release that drops the last reference.
Devices::DeviceManager* acquireSharedDeviceManager();
void releaseSharedDeviceManager(Devices::DeviceManager* manager);

}  // namespace TRIM
