#include "service/ServiceBackend.h"

#include "devices/DeviceManagerImpl.h"
#include "drives/DeviceTrimmer.h"
#include "drives/Registry.h"
#include "drives/SMARTDevice.h"
#include "runtime/Log.h"
#include "runtime/Timestamp.h"

#include <chrono>
#include <thread>

namespace Service {

u64 ServiceBackend::nowMicroseconds() { return Utils::Timestamp::nowMicroseconds(); }

u64 ServiceBackend::steadyMicroseconds()
{
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

void ServiceBackend::sleepMilliseconds(u32 milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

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

private:
    TRIM::DeviceTrimmer m_trimmer;
};

}  // namespace

std::unique_ptr<TrimJob> ServiceBackend::createTrimJob(const std::string& identifier)
{
    return std::make_unique<DeviceTrimmerJob>(identifier);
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
