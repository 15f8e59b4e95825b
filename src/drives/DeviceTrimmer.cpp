#include "drives/DeviceTrimmer.h"

#include "devices/DeviceManagerImpl.h"
#include "devices/WinDev.h"
#include "drives/DeviceTrimmerThreadATA.h"
#include "drives/DeviceTrimmerThreadFSCTL.h"
#include "platform/OSVersion.h"
#include "runtime/Log.h"
#include "runtime/Mutex.h"

#include <cstring>

namespace TRIM {

namespace {

// The shared manager: one pointer and its count, under one lock that exists before the first
// job (a function-local static is made on first use, safely across threads).
struct SharedManager {
    Threads::Mutex lock;
    Devices::DeviceManager* manager = nullptr;
    i32 count = 0;
};

SharedManager& shared()
{
    static SharedManager instance;
    return instance;
}

}  // namespace

Devices::DeviceManager* acquireSharedDeviceManager()
{
    SharedManager& s = shared();
    Threads::MutexLocker lock(s.lock);
    if (!s.manager) {
        s.manager = Devices::Win32::createDeviceManager();
        s.manager->refresh();
    }
    ++s.count;
    return s.manager;
}

void releaseSharedDeviceManager(Devices::DeviceManager* manager)
{
    SharedManager& s = shared();
    Threads::MutexLocker lock(s.lock);
    if (!manager || manager != s.manager)
        return;
    if (--s.count <= 0) {
        s.count = 0;
        delete s.manager;
        s.manager = nullptr;
    }
}

DeviceTrimmerThread* createDeviceTrimmerThread(Devices::PhysicalDevice* drive, i32 parameter)
{
    Platform::OSVersion version = Platform::osVersion();
    if (version.major > 6 || (version.major == 6 && version.minor >= 2))
        return new DeviceTrimmerThreadFSCTL(drive, parameter);
    return new DeviceTrimmerThreadATA(drive, parameter);
}

DeviceTrimmerImpl::DeviceTrimmerImpl(const char* identifier)
    : m_deviceManager(acquireSharedDeviceManager()),
      m_identifier(identifier ? identifier : ""),
      m_factory(createDeviceTrimmerThread)
{
}

DeviceTrimmerImpl::~DeviceTrimmerImpl()
{
    // The worker reads the drive objects of the shared manager: it ends before the manager may.
    m_job.stop();
    releaseSharedDeviceManager(m_deviceManager);
}

Result DeviceTrimmerImpl::start()
{
    if (m_job.active())
        return resBusy;
    // The status text stays until the new worker publishes its own.
    Threads::JobStatus<TrimProgress>& copy = m_job.status();
    copy.result = resOK;
    copy.cause = {};
    copy.progress.done = copy.progress.total = 0;
    copy.progress.state = tsIdle;
    copy.progress.reports.clear();
    Devices::PhysicalDevice* drive = m_deviceManager->findPhysicalDevice(m_identifier.c_str());
    if (!drive)
        return resNotFound;
    if (!m_job.start(std::unique_ptr<DeviceTrimmerThread>(m_factory(drive, m_parameter)))) {
        m_job.status().result = resInvalidParameter;
        return resInvalidParameter;
    }
    poll();
    // A started run answers resOK here. What the first poll copied depends on how far the
    // worker has got (its "not done yet" result while it initialises, or an early verdict);
    // callers read the run's outcome through result(), and one that drops a job whose start
    // failed must not drop a run that is going.
    return resOK;
}

Result DeviceTrimmerImpl::cancel()
{
    // The worker's own result stands: resCancelled when it stopped on the request, its real
    // outcome when it had finished (or failed) before the request was seen.
    return m_job.cancel() ? resOK : resInactive;
}

void DeviceTrimmerImpl::poll() { m_job.poll(); }

float DeviceTrimmerImpl::progress()
{
    poll();
    return trimProgressFraction(m_job.status().progress);
}

Result DeviceTrimmerImpl::result()
{
    poll();
    return m_job.status().result;
}

Utils::ErrorInfo DeviceTrimmerImpl::cause()
{
    poll();
    return m_job.status().cause;
}

TrimState DeviceTrimmerImpl::state()
{
    poll();
    return m_job.status().progress.state;
}

Result DeviceTrimmerImpl::statusText(char* buffer, i32 size)
{
    poll();
    const std::string& text = m_job.status().progress.text;
    if (!buffer || static_cast<i64>(text.size()) + 1 > size)
        return resOutOfSpace;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return resOK;
}

Result DeviceTrimmerImpl::setParameter(i32 value)
{
    if (value < kMinParameter || value > kMaxParameter)
        return resOutOfBounds;
    m_parameter = value;
    return resOK;
}

i32 DeviceTrimmerImpl::checkSupport()
{
    Devices::PhysicalDevice* drive = m_deviceManager->findPhysicalDevice(m_identifier.c_str());
    if (!drive)
        return 0;
    switch (drive->getBusType()) {
        case Devices::btATAPI:
        case Devices::btSATA:
        case Devices::btUSB:
        case Devices::btSCSI:
        case Devices::btFireWire:
            break;
        default:
            return 0;
    }
    u8 identify[512] = {};
    {
        WinDev::WinDev device(drive->getUniquePath());
        if (device.identify(identify) != resOK)
            return 0;
    }
    // Word 169 bit 0: DATA SET MANAGEMENT with TRIM supported.
    if ((identify[169 * 2] & 0x01) == 0)
        return 0;
    const u32 count = drive->getLogicalDeviceCount();
    if (count == 0)
        return 1;
    i32 answer = 1;
    for (u32 i = 0; i < count; ++i) {
        const char* id = drive->getLogicalDeviceIdentifier(i);
        Devices::LogicalDevice* volume = id ? m_deviceManager->findLogicalDevice(id) : nullptr;
        if (!volume)
            continue;
        const char* holder = volume->getPhysicalDeviceIdentifier(0);
        if (volume->getPhysicalDeviceCount() != 1 || !holder || std::strcmp(holder, drive->getIdentifier()) != 0)
            answer = 2;
        else if (volume->getMountPointCount() == 0)
            answer = 1;
        else if (volume->getMountPointCount() > 1)
            answer = 2;
        else
            return 3;
    }
    return answer;
}

DeviceTrimmer::DeviceTrimmer(const char* identifier) : m_impl(std::make_unique<DeviceTrimmerImpl>(identifier)) {}

DeviceTrimmer::~DeviceTrimmer() = default;

}  // namespace TRIM
