#include "service/ServiceBackend.h"

#include "devices/DeviceManagerImpl.h"
#include "drives/DeviceTrimmer.h"
#include "drives/Registry.h"
#include "drives/SMARTClock.h"
#include "drives/SMARTDevice.h"
#include "drives/TrimReport.h"
#include "platform/StorageBackend.h"
#include "platform/linux/VolumeSnapshotProvider.h"
#include "runtime/ErrorInfo.h"
#include "runtime/Log.h"

namespace Service {

// The real clock and pause are the system clock the SMART states are given.
u64 ServiceBackend::nowMicroseconds() { return SMARTClock::system().nowMicroseconds(); }

u64 ServiceBackend::steadyMicroseconds() { return SMARTClock::system().steadyMicroseconds(); }

void ServiceBackend::sleepMilliseconds(u32 milliseconds) { SMARTClock::system().sleepMilliseconds(milliseconds); }

std::unique_ptr<Devices::DeviceManager> ServiceBackend::createDeviceManager()
{
    std::unique_ptr<Devices::DeviceManager> manager(Devices::Win32::createDeviceManager());
    manager->refresh();
    return manager;
}

namespace {

// The loop's TRIM job: the drive services' job for one drive, with its own worker thread.
class DeviceTrimmerJob : public TrimJob {
public:
    explicit DeviceTrimmerJob(const std::string& identifier) : m_trimmer(identifier.c_str()) {}

    Result start() override { return m_trimmer.start(); }
    void poll() override { m_trimmer.poll(); }
    bool isRunning() override { return m_trimmer.isRunning(); }
    Result result() override { return m_trimmer.result(); }
    Result cancel() override { return m_trimmer.cancel(); }
    std::string identifier() override { return m_trimmer.identifier(); }
    std::string cause() override
    {
        // A run whose volumes were all skipped says what kept them; a failed one its cause.
        const std::string kept = TRIM::skippedCause(m_trimmer.volumeReports(), m_trimmer.result());
        return kept.empty() ? Utils::errorReason(m_trimmer.cause()) : kept;
    }

private:
    TRIM::DeviceTrimmer m_trimmer;
};

}  // namespace

std::unique_ptr<TrimJob> ServiceBackend::createTrimJob(const std::string& identifier)
{
    return std::make_unique<DeviceTrimmerJob>(identifier);
}

bool ServiceBackend::attachDrives(i32& error) { return Platform::storageBackend()->attachDrives(error); }

std::vector<HeldVolume> ServiceBackend::giveBackHeldVolumes()
{
    std::vector<HeldVolume> volumes;
    for (const Platform::GivenBackVolume& volume : Platform::VolumeSnapshotProvider::sweepLeftoversWithoutWaiting())
        volumes.push_back({volume.folder, volume.pid});
    return volumes;
}

SmartCheck ServiceBackend::checkDeviceSMART(Devices::PhysicalDevice& drive)
{
    const std::string path = drive.getUniquePath();
    // The service keeps no definitions: only the drive's own verdict counts. A drive that
    // cannot be opened answers no status, which is the same "unknown" as a refused request.
    Registry definitions;
    SMARTDevice smart(&definitions, path, drive.getBlockCount() * drive.getBlockSize());
    switch (smart.updateSmartStatus()) {
    case 0:
        return scHealthy;
    case 1:
        return scThresholdExceeded;
    default:
        LOG_WARNING << "Could not read the SMART status of " << drive.getIdentifier();
        return scUnknown;
    }
}

}  // namespace Service
