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
    WorkFiles files;
    u64 bytes = 0;
    Result result = createWorkFiles(volume, files, &bytes);
    if (result == resOutOfSpace)
        return resOK;
    if (result != resOK)
        return result;
    for (std::unique_ptr<Platform::WorkFile>& file : files) {
        // Between work files too: a cancel waits for one request at most.
        if (stopRequested()) {
            result = resCancelled;
            break;
        }
        u64 size = 0;
        if (!file->size(size)) {
            i32 code = Platform::lastError();
            LOG_WARNING << "Could not get workfile size: " << Utils::osErrorDescription(code);
            result = Utils::mapOSError(code);
            break;
        }
        if (!file->trimSpace(volume.mountPoint)) {
            i32 code = Platform::lastError();
            LOG_WARNING << "Could not trim workfile: " << Utils::osErrorDescription(code);
            result = Utils::mapOSError(code);
            break;
        }
        m_done += size;
        publishStatus();
    }
    files.clear();
    return result;
}

}  // namespace TRIM
