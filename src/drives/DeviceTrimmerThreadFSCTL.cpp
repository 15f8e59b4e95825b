#include "drives/DeviceTrimmerThreadFSCTL.h"

#include "platform/ErrorReturning.h"
#include "platform/Errors.h"
#include "platform/StorageRecords.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"

#include <algorithm>

namespace TRIM {

DeviceTrimmerThreadFSCTL::DeviceTrimmerThreadFSCTL(Devices::PhysicalDevice* drive, i32 parameter)
    : DeviceTrimmerThread(drive, parameter)
{
}

DeviceTrimmerThreadFSCTL::~DeviceTrimmerThreadFSCTL()
{
    cancelAndJoin();
}

Result DeviceTrimmerThreadFSCTL::doTrim()
{
    return finishTrim(trimVolumes());
}

Result DeviceTrimmerThreadFSCTL::trimVolumes()
{
    Result result = beginTrim();
    if (result != resOK)
        return result;
    // Every byte of the work files counts twice: once when it is written, once when its place
    // has been proved and trimmed.
    std::vector<u64> planned;
    u64 total = 0;
    for (const VolumeEntry& volume : m_volumes) {
        u64 totalFree = 0, available = 0;
        i32 code = 0;
        if (!Platform::getDiskFreeSpace(volume.mountPoint, totalFree, available, code)) {
            result = failOS(code, "Could not get " + volume.mountPoint + " free space");
            reportFailure(volume, result);
            return result;
        }
        planned.push_back(plannedBytes(volume));
        total += 2 * planned.back();
    }
    m_total = total;
    for (size_t i = 0; i < m_volumes.size(); ++i) {
        const VolumeEntry& volume = m_volumes[i];
        // Between volumes a stop request is honoured at once.
        if (stopRequested())
            return resCancelled;
        m_workingText = volume.mountPoint;
        const u64 base = m_done;
        result = trimVolume(volume);
        if (result == resOK)
            m_done = std::min(total, base + 2 * planned[i]);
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
        // The clusters the file holds, proved sector by sector on the volume's block device, are
        // discarded there: never the file system's own trim of its free space, which on some
        // file systems reaches clusters in use.
        u64 trimmed = 0;
        const u64 base = m_done;
        i32 code = 0;
        if (!Platform::checked(code, file.trimSpace(*volume.handle, trimmed,
                                                    [&](u64 proved) { return fillProgress(base, proved); }))) {
            LOG_WARNING << "Could not trim workfile: " << Utils::osErrorDescription(code);
            if (code == Platform::ERROR_OPERATION_ABORTED)
                return resCancelled;
            Utils::ErrorInfo cause = Utils::ErrorInfo::fromOSError(code, "trim of " + file.path());
            if (code == Platform::ERROR_INVALID_DATA)
                cause.result = resLayoutValidationFailed;
            else if (code == Platform::ERROR_NOT_SUPPORTED)
                cause.result = resNotSupported;
            return fail(std::move(cause));
        }
        if (trimmed == 0) {
            LOG_WARNING << "No ranges were trimmed";
            return resUnhandledOSError;
        }
        reportOf(volume).bytes += trimmed;
        LOG_INFO << "Trimmed " << trimmed << " bytes of " << volume.mountPoint << " held by " << file.path();
        return resOK;
    });
}

}  // namespace TRIM
