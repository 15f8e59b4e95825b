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
    // The work files' bytes: done grows by the bytes of each range handed on.
    std::vector<u64> planned;
    u64 total = 0;
    for (const VolumeEntry& volume : m_volumes) {
        u64 totalFree = 0, available = 0;
        i32 code = 0;
        if (!Platform::getDiskFreeSpace(volume.mountPoint, totalFree, available, code)) {
            if (skipUnanswered(volume, code)) {
                planned.push_back(0);
                continue;
            }
            result = failOS(code, "Could not get " + volume.mountPoint + " free space");
            reportFailure(volume, result);
            return result;
        }
        planned.push_back(plannedBytes(volume));
        total += planned.back();
    }
    m_total = total;
    for (size_t i = 0; i < m_volumes.size(); ++i) {
        VolumeEntry& volume = m_volumes[i];
        // Between volumes a stop request is honoured at once.
        if (stopRequested())
            return resCancelled;
        m_workingText = volume.mountPoint;
        const u64 base = m_done;
        if (reportOf(volume).result == resTimeout)
            continue;
        result = trimVolume(volume);
        if (result == resOK)
            m_done = std::min(total, base + planned[i]);
        m_result = result;
        publishStatus();
        if (result != resOK)
            break;
    }
    return result;
}

Result DeviceTrimmerThreadFSCTL::trimVolume(VolumeEntry& volume)
{
    u64 bytes = 0;
    return forEachWorkFile(volume, &bytes, [&](Platform::WorkFile& file) {
        // The volume's block device is open only while its work file's ranges are discarded.
        VolumeHold hold(volume);
        Result opened = openVolume(volume);
        if (opened != resOK)
            return opened;
        // Exactly the ranges the file system gave the work file are discarded, on the volume's
        // block device: never the file system's own trim of its free space, which on some file
        // systems reaches clusters in use.
        if (!Platform::sameBlockDevice(volume.handle->path(), file.device())) {
            LOG_ERROR << "The work file " << file.path() << " lies on " << file.device() << ", not on "
                      << volume.handle->path() << "; nothing is discarded";
            return resLayoutValidationFailed;
        }
        u64 trimmed = 0;
        for (const Platform::FileExtent& e : file.extents()) {
            const u64 first = (e.physical + 511) / 512 * 512;
            const u64 end = (e.physical + e.length) / 512 * 512;
            if (end <= first)
                continue;
            i32 code = 0;
            // A range the kernel refuses for a moment is tried again; a few pages still
            // refused are left out, more fail the volume with the cause in words.
            u64 leftOut = 0;
            std::string detail;
            if (!Platform::checked(code, volume.handle->discardAround(first, end - first, volume.mountPoint,
                                                                      [this] { return stopRequested(); }, leftOut,
                                                                      detail))) {
                if (code == Platform::ERROR_OPERATION_ABORTED && stopRequested())
                    return resCancelled;
                LOG_WARNING << "Could not trim workfile: " << Utils::osErrorDescription(code);
                return failOS(code, "trim of " + file.path(),
                              code == Platform::ERROR_FILE_LEVEL_TRIM_NOT_SUPPORTED ? resNotSupported : resOK, detail);
            }
            trimmed += end - first - leftOut;
            m_done += end - first;
            publishStatus();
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
