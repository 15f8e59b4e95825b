#include "snapshot/VolumeSnapshot.h"

#include "platform/Errors.h"
#include "platform/Paths.h"
#include "runtime/ErrorMap.h"

VolumeSnapshot::VolumeSnapshot(std::ostream& diagnostics) : m_diagnostics(diagnostics) {}

VolumeSnapshot::~VolumeSnapshot()
{
    releaseAll();
}

void VolumeSnapshot::report(const std::string& step)
{
    m_diagnostics << "[" << m_volume << "] " << step << ": " << Utils::osErrorDescription(Platform::lastError());
    // Who keeps the volume from being held, so that the user can close it and try again.
    if (m_components && !m_components->failureDetail().empty())
        m_diagnostics << " Open for writing: " << m_components->failureDetail();
    m_diagnostics << std::endl;
}

Result VolumeSnapshot::setVolume(const std::string& volume)
{
    if (m_components)
        return resInvalidConfiguration;
    m_volume = volume;
    if (volume.size() < 2)
        return resOK;
    m_volumePath = volume;
    if (m_volumePath.back() != Platform::kPathSeparator)
        m_volumePath += Platform::kPathSeparator;
    return resOK;
}

Result VolumeSnapshot::create()
{
    if (m_components)
        return resInvalidConfiguration;
    m_components = std::make_unique<Platform::VolumeSnapshotProvider>();
    m_snapshotId = Utils::Guid::generate();
    // One line for each step of 1/200 of the copy, whatever the copy's own pace.
    u64 lastStep = 0;
    u64 lastDone = 0;
    bool reported = false;
    Platform::CopyProgress progress;
    if (m_progressLines)
        progress = [&](u64 done, u64 total) {
            const u64 at = total ? static_cast<u64>(static_cast<double>(done) / static_cast<double>(total) * 200) : 0;
            if (reported && (done == lastDone || (at == lastStep && done != total)))
                return;
            reported = true;
            lastStep = at;
            lastDone = done;
            m_diagnostics << kProgressWord << ' ' << done << ' ' << total << std::endl;
        };
    std::string step;
    if (!m_components->create(m_volumePath, m_snapshotId.toString(), step, progress)) {
        report(step);
        releaseAll();
        return resUnhandledOSError;
    }
    m_devicePath = m_components->path();
    // A volume copied all the same but found damaged: told to the client, whose log the
    // helper's own does not reach, before the reply.
    if (!m_components->warning().empty())
        m_diagnostics << "[" << m_volume << "] " << kWarningStep << ": " << m_components->warning() << std::endl;
    return resOK;
}

Result VolumeSnapshot::remove()
{
    if (!m_components || m_devicePath.empty())
        return resInvalidConfiguration;
    std::string step;
    if (!m_components->remove(step)) {
        report(step);
        return resUnhandledOSError;
    }
    m_devicePath.clear();
    return resOK;
}

void VolumeSnapshot::releaseAll()
{
    if (!m_devicePath.empty())
        remove();
    // A snapshot that stayed busy is unmounted lazily by the provider's destructor.
    m_components.reset();
    m_devicePath.clear();
    m_snapshotId = Utils::Guid();
}
