#include "service/ServiceBackend.h"

#include "devices/DeviceManagerImpl.h"
#include "devices/DeviceOperationManager.h"
#include "devices/WinDev.h"
#include "runtime/Log.h"
#include "runtime/Timestamp.h"

#include <chrono>
#include <thread>

namespace Service {

u64 ServiceBackend::nowMicroseconds() { return Utils::Timestamp::nowMicroseconds(); }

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

std::unique_ptr<TrimJob> ServiceBackend::createTrimJob(const std::string& identifier)
{
    LOG_WARNING << "TRIM jobs are not available; no job for " << identifier;
    return nullptr;
}

SmartCheck ServiceBackend::checkDeviceSMART(Devices::PhysicalDevice& drive)
{
    const std::string path = drive.getUniquePath();
    {
        DevOp::DeviceOperationManager device(path);
        if (device.getPersistentResult() != resOK) {
            LOG_ERROR << "Could not open " << drive.getIdentifier() << ": " << static_cast<u32>(device.getPersistentResult());
            return scUnknown;
        }
    }
    WinDev::WinDev query(path);
    bool exceeded = false;
    const Result result = query.smartReturnStatus(exceeded);
    if (result != resOK) {
        LOG_WARNING << "Could not read the SMART status of " << drive.getIdentifier() << ": " << static_cast<u32>(result);
        return scUnknown;
    }
    return exceeded ? scThresholdExceeded : scHealthy;
}

}  // namespace Service
