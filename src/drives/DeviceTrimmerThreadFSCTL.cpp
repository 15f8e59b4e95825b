#include "drives/DeviceTrimmerThreadFSCTL.h"

#include "platform/Errors.h"
#include "platform/StorageRecords.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"

namespace TRIM {

DeviceTrimmerThreadFSCTL::DeviceTrimmerThreadFSCTL(Devices::PhysicalDevice* drive, i32 parameter)
    : DeviceTrimmerThread(drive, parameter)
{
}

DeviceTrimmerThreadFSCTL::~DeviceTrimmerThreadFSCTL()
{
    requestStop();
    join();
}

Result DeviceTrimmerThreadFSCTL::doTrim()
{
    Result result = beginTrim();
    if (result != resOK)
        return result;
    u64 total = 0;
    for (const VolumeEntry& volume : m_volumes) {
        u64 totalFree = 0, available = 0;
        if (!Platform::getDiskFreeSpace(volume.mountPoint, totalFree, available)) {
            i32 code = Platform::lastError();
            LOG_ERROR << "Could not get " << volume.mountPoint << " free space: " << code;
            return Utils::mapOSError(code);
        }
        total += totalFree;
    }
    m_total = total;
    for (const VolumeEntry& volume : m_volumes) {
        // Between volumes a stop request is honoured at once.
        if (stopRequested())
            return resCancelled;
        m_workingText = volume.mountPoint;
        result = trimVolume(volume);
        m_result = result;
        publishStatus();
        if (result != resOK)
            break;
    }
    return result;
}

Result DeviceTrimmerThreadFSCTL::trimVolume(const VolumeEntry& volume)
{
    u64 bytes = 0;
    return forEachWorkFile(volume, &bytes, [&](Platform::WorkFile& file) {
        u64 size = 0;
        if (!file.size(size)) {
            i32 code = Platform::lastError();
            LOG_WARNING << "Could not get workfile size: " << Utils::osErrorDescription(code);
            return Utils::mapOSError(code);
        }
        if (!file.trimSpace(volume.mountPoint)) {
            i32 code = Platform::lastError();
            LOG_WARNING << "Could not trim workfile: " << Utils::osErrorDescription(code);
            return Utils::mapOSError(code);
        }
        m_done += size;
        publishStatus();
        return resOK;
    });
}

}  // namespace TRIM
