#include "drives/DeviceTrimmerThread.h"

#include "platform/ErrorReturning.h"
#include "platform/Errors.h"
#include "platform/FileKind.h"
#include "platform/MountInfo.h"
#include "platform/StorageRecords.h"
#include "platform/VolumeLock.h"
#include "platform/WorkFileRecord.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace TRIM {

namespace {

// The cause the page shows for a volume unmounted or detached while the run worked on it.
std::string wentAway(const DeviceTrimmerThread::VolumeEntry& volume)
{
    return "The volume " + volume.mountPoint + " went away during the run.";
}

i32 fileSystemType(const std::string& name)
{
    if (name == "NTFS")
        return fsNTFS;
    if (name == "FAT")
        return fsFAT;
    if (name == "FAT32")
        return fsFAT32;
    if (name == "exFAT")
        return fsExFAT;
    return name.empty() ? fsUnknown : fsOther;
}

// The FAT family's FUSE drivers tell nobody where a file lies: no work file is made on them.
bool givesNoBlockMap(i32 type)
{
    return type == fsFAT || type == fsFAT32 || type == fsExFAT;
}

// The other file systems whose extent map gives offsets on the volume's device. btrfs (and any
// other that spans devices or maps files to logical addresses of its own) is not taken.
bool mapsToDevice(const std::string& name)
{
    return name == "ext2" || name == "ext3" || name == "ext4" || name == "xfs";
}

std::string text(const char* s)
{
    return s ? s : "";
}

// Why a drive whose blocks cannot be read lists no volume, where its image is the reason: a FIFO,
// a socket or a folder at the image's path is never opened (it would hold the run until a partner
// came). Named with what stands there, for the event log and the page; empty otherwise.
std::string unreadableImage(const std::string& drivePath)
{
    for (const Platform::StorageRecord& record : Platform::listStorageRecords()) {
        if (record.storageClass != Platform::StorageClass::disk || record.interfacePath != drivePath ||
            record.dataPath.empty())
            continue;
        struct stat st {};
        if (::stat(record.dataPath.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))
            return std::string();
        return "Its image " + record.dataPath + " is " + Platform::fileKindText(record.dataPath) +
               ", not a regular file or block device";
    }
    return std::string();
}

}  // namespace

std::string unansweredCause()
{
    return "its file system does not answer: nothing came back within " +
           std::to_string(Platform::kMountAnswerLimit.count()) + " s";
}

UnreachedMount unreachedMount(const std::string& volumePath)
{
    UnreachedMount found;
    if (volumePath.empty())
        return found;
    for (std::string folder : Platform::VolumeLock::mountPointsOf(volumePath)) {
        if (folder.empty())
            continue;
        if (folder.back() != '/')
            folder += '/';
        // A daemon that stopped answering would hold the look for good: it is bounded.
        int error = 0;
        if (!Platform::lookAtMount<int>(
                folder,
                [folder] {
                    struct stat st {};
                    return ::stat(folder.c_str(), &st) == 0 ? 0 : errno;
                },
                error)) {
            found.folder = folder;
            found.code = Platform::ERROR_TIMEOUT;
            found.cause = unansweredCause();
            return found;
        }
        if (error == 0)
            continue;
        found.folder = folder;
        found.code = Platform::errorFromErrno(error);
        // ENOTCONN: the FUSE daemon that served the mount has ended and left its entry behind.
        found.cause = error == ENOTCONN ? "its mount at " + folder +
                                              " no longer reaches its file system: the program that served it has "
                                              "ended; unmount it and mount the volume again"
                                        : "its mount at " + folder + " cannot be reached: " +
                                              Utils::osErrorDescription(found.code);
        return found;
    }
    return found;
}

std::string lockRefusal(const std::string& name, const std::string& path, i32 error)
{
    if (error == Platform::ERROR_OPEN_FAILED || error == Platform::ERROR_CANT_RESOLVE_FILENAME)
        return name + " " + path + " is not a regular file (" + Platform::fileKindText(path) + ")";
    std::string reason = Utils::osErrorDescription(error);
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' '))
        reason.pop_back();
    return name + " " + path + " could not be taken: " + reason;
}

VolumeOutcome volumeSkip(const std::string& fileSystem, u64 freeBytes)
{
    const i32 type = fileSystemType(fileSystem);
    if (type == fsUnknown || (type == fsOther && !mapsToDevice(fileSystem)))
        return VolumeOutcome::fileSystemNotHandled;
    // Any file system but the FAT family is tried, and its mount decides.
    if (givesNoBlockMap(type))
        return VolumeOutcome::noBlockMap;
    if (freeBytes < DeviceTrimmerThread::kKeepFree + DeviceTrimmerThread::kMinWorkFile)
        return VolumeOutcome::tooLittleSpace;
    return VolumeOutcome::notReached;
}

DeviceTrimmerThread::DeviceTrimmerThread(Devices::PhysicalDevice* drive, i32 parameter)
    : m_drive(drive), m_parameter(parameter)
{
    m_checkData.reserve(4096);
    publishStatus();
    m_driveIdentifier = text(drive->getIdentifier());
    m_drivePath = text(drive->getUniquePath());
    m_blockSize = drive->getBlockSize();
    // The volumes are chosen by the run once it holds the drive (run()), on the worker's thread:
    // choosing them looks at their mounts, and a file system that does not answer would hold the
    // thread that makes the worker (the window's, for a Start pressed on the TRIM page).
}

DeviceTrimmerThread::~DeviceTrimmerThread() { cancelAndJoin(); }

Result DeviceTrimmerThread::chooseVolumes()
{
    const u32 count = m_drive->getLogicalDeviceCount();
    if (count == 0) {
        LOG_ERROR << "Device " << m_driveIdentifier << " logical device count is 0";
        const std::string image = m_drive->isReady() ? std::string() : unreadableImage(m_drivePath);
        if (image.empty())
            return resUnsupportedLayout;
        LOG_ERROR << "The drive " << m_driveIdentifier << " cannot be read: " << image;
        Utils::ErrorInfo cause = Utils::ErrorInfo::fromResult(resUnsupportedLayout, "read of " + m_drivePath);
        cause.detail = image;
        return fail(std::move(cause));
    }
    Devices::DeviceManager* manager = m_drive->getDeviceManager();
    u32 mountPoints = 0;
    for (u32 i = 0; i < count; ++i) {
        std::string id = text(m_drive->getLogicalDeviceIdentifier(i));
        Devices::LogicalDevice* volume = manager->findLogicalDevice(id.c_str());
        if (!volume) {
            LOG_ERROR << "Could not get logical device instance for " << id;
            return resUnsupportedLayout;
        }
        if (volume->getPhysicalDeviceCount() != 1) {
            LOG_ERROR << "Logical device " << id << " is backed in more than one PhysicalDevice";
            return resUnsupportedLayout;
        }
        std::string holder = text(volume->getPhysicalDeviceIdentifier(0));
        if (holder != m_driveIdentifier) {
            LOG_ERROR << "Logical device " << id << " PDID 0 " << holder << " doesn't match ID " << m_driveIdentifier;
            return resUnsupportedLayout;
        }
        VolumeReport report;
        report.identifier = id;
        const std::vector<std::string> folders = mountPointsOf(volume);
        if (folders.empty()) {
            // Mounted, but under another mount that hides it (a tmpfs over its folder): the
            // listing sees that mount there, not the volume. Not taken: an unmount there would
            // take that mount away instead.
            const std::string path = text(volume->getUniquePath());
            const std::string hidden = path.empty() ? std::string() : Platform::VolumeLock::hiddenUnderAnotherMount(path);
            if (!hidden.empty()) {
                LOG_WARNING << "Logical device " << id << " is not trimmed: " << hidden;
                report.outcome = VolumeOutcome::inUse;
                report.cause = hidden;
                const std::vector<std::string> mounted = Platform::VolumeLock::mountPointsOf(path);
                if (!mounted.empty())
                    report.mountPoint = mounted.front() + "/";
                m_reports.push_back(report);
                continue;
            }
            // The mount table may still list it at a folder that does not reach its file system
            // (its FUSE daemon has ended, or does not answer): the report says where and why.
            const UnreachedMount unreached = unreachedMount(path);
            report.mountPoint = unreached.folder;
            report.cause = unreached.cause;
            if (unreached.code == Platform::ERROR_TIMEOUT) {
                LOG_WARNING << "Logical device " << id << " at " << unreached.folder
                            << " is skipped: " << unreached.cause;
                report.outcome = VolumeOutcome::failed;
                report.result = resTimeout;
            } else {
                LOG_WARNING << "Logical device " << id << " is not mounted"
                            << (unreached.cause.empty() ? "" : ": ") << unreached.cause;
                report.outcome = VolumeOutcome::notMounted;
            }
            m_reports.push_back(report);
            continue;
        }
        VolumeEntry entry;
        entry.identifier = id;
        entry.uniquePath = text(volume->getUniquePath());
        entry.mountPoint = folders.front();
        report.mountPoint = entry.mountPoint;
        if (entry.uniquePath.empty()) {
            LOG_ERROR << "Logical device " << id << " unique path is not set";
            return resInternalError;
        }
        std::string name;
        i32 code = 0;
        const bool named = Platform::volumeFileSystemName(entry.mountPoint, name, code);
        if (!named && code == Platform::ERROR_TIMEOUT) {
            // A file system above the folder does not answer: the folder's path does not resolve.
            // The run goes past the volume and says so, as for a mount that does not answer.
            LOG_WARNING << "Logical device " << id << " at " << entry.mountPoint
                        << " is skipped: " << unansweredCause();
            report.outcome = VolumeOutcome::failed;
            report.result = resTimeout;
            report.cause = unansweredCause();
            m_reports.push_back(report);
            continue;
        }
        if (!named) {
            LOG_WARNING << "GetVolumeInformation failed for " << id << " mount point " << entry.mountPoint << ": "
                        << code;
            report.outcome = VolumeOutcome::notMounted;
            m_reports.push_back(report);
            continue;
        }
        report.fileSystem = name;
        entry.fileSystem = fileSystemType(name);
        entry.fileSystemName = name;
        if (volumeSkip(name, kFreeNotMeasured) == VolumeOutcome::fileSystemNotHandled) {
            LOG_ERROR << "FileSystem " << name << " not supported for " << id << " mount point " << entry.mountPoint;
            report.outcome = VolumeOutcome::fileSystemNotHandled;
            m_reports.push_back(report);
            continue;
        }
        // Nothing can be written there, a work file least of all; the drive's other volumes are
        // still trimmed. Read-only is the file system's mounts' word: a read-only bind of one of
        // its folders (a container's, a sandbox's) does not make it so while a read-write mount of
        // all of it is left, and the work goes through that mount.
        const std::string writable = Platform::VolumeLock::writableFolder(entry.uniquePath, entry.mountPoint);
        if (writable.empty()) {
            LOG_WARNING << "Volume " << id << " at " << entry.mountPoint << " is mounted read-only; it is not trimmed";
            report.outcome = VolumeOutcome::readOnly;
            m_reports.push_back(report);
            continue;
        }
        entry.mountPoint = report.mountPoint = writable;
        entry.report = m_reports.size();
        m_reports.push_back(report);
        m_volumes.push_back(entry);
        mountPoints += static_cast<u32>(folders.size());
    }
    // A drive none of whose volumes can be trimmed says why: one that does not answer, else not
    // mounted, or a file system that is not handled.
    if (mountPoints == 0 && leftOutResult(m_reports) != resOK)
        return failForLeftOut();
    return mountPoints == 0 ? skippedResult(m_reports) : resOK;
}

std::vector<std::string> DeviceTrimmerThread::mountPointsOf(Devices::LogicalDevice* volume) const
{
    std::vector<std::string> folders;
    for (u32 i = 0; i < volume->getMountPointCount(); ++i)
        folders.push_back(text(volume->getMountPoint(i)));
    std::string name;
    const std::string path = text(volume->getUniquePath());
    // A volume the platform cannot name keeps the listing's folders.
    if (!m_listedUnderLock || path.empty() || !Platform::getVolumeName(path, name))
        return folders;
    folders.clear();
    for (const std::string& folder : Platform::listMountFolders()) {
        std::string mounted;
        if (Platform::getVolumeName(folder, mounted) && mounted == name)
            folders.push_back(folder);
    }
    return folders;
}

float trimProgressFraction(const TrimProgress& progress)
{
    return progress.total == 0 ? 0.0f
                               : static_cast<float>(std::min(1.0, static_cast<double>(progress.done) /
                                                                      static_cast<double>(progress.total)));
}

void DeviceTrimmerThread::getStatus(Result& result, float& progress, TrimState& state, std::string& text)
{
    const Status s = status();
    result = s.result;
    state = s.progress.state;
    text = s.progress.text;
    progress = trimProgressFraction(s.progress);
}

void DeviceTrimmerThread::getReports(VolumeReports& reports) { reports = progress().reports; }

Result DeviceTrimmerThread::finishTrim(Result result)
{
    // A run that went past a volume did not trim every volume: it ends with that volume's result,
    // and its cause names the volumes it left out and says why, for the page and the event log.
    if (result == resOK && leftOutResult(m_reports) != resOK) {
        result = failForLeftOut();
    } else if (result == resOK && !m_reports.empty() && !anyTrimmed(m_reports)) {
        result = skippedResult(m_reports);
        LOG_WARNING << "No volume of " << m_driveIdentifier << " was trimmed";
    }
    update([this](Status& s) { s.progress.reports = m_reports; });
    return result;
}

Result DeviceTrimmerThread::failForLeftOut()
{
    const Result left = leftOutResult(m_reports);
    Utils::ErrorInfo cause = Utils::ErrorInfo::fromResult(left, "TRIM of " + m_driveIdentifier);
    cause.detail = leftOutCause(m_reports, left, [](const VolumeReport& r) {
        return r.mountPoint.empty() ? r.identifier : r.mountPoint;
    });
    LOG_WARNING << "Not every volume of " << m_driveIdentifier << " was trimmed: " << cause.detail;
    return fail(std::move(cause));
}

void DeviceTrimmerThread::reportFailure(const VolumeEntry& volume, Result result)
{
    VolumeReport& report = reportOf(volume);
    report.outcome = VolumeOutcome::failed;
    report.result = result;
    if (m_cause.failed() && m_cause.result == result)
        report.cause = Utils::errorReason(m_cause);
    if (result == resAlreadyExists && !m_fileInTheWay.empty()) {
        report.file = m_fileInTheWay;
        report.holder = m_fileHolder;
    }
}

bool DeviceTrimmerThread::skipUnanswered(const VolumeEntry& volume, i32 code)
{
    if (code != Platform::ERROR_TIMEOUT)
        return false;
    VolumeReport& report = reportOf(volume);
    report.outcome = VolumeOutcome::failed;
    report.result = resTimeout;
    report.cause = unansweredCause();
    LOG_WARNING << volume.mountPoint << " is skipped: " << report.cause;
    return true;
}

void DeviceTrimmerThread::reached(const VolumeEntry&, const Platform::WorkFile&, WorkPhase) {}

u64 DeviceTrimmerThread::plannedBytes(const VolumeEntry& volume)
{
    u64 totalFree = 0, available = 0;
    if (!Platform::getDiskFreeSpace(volume.mountPoint, totalFree, available) ||
        volumeSkip(reportOf(volume).fileSystem, available) == VolumeOutcome::tooLittleSpace)
        return 0;
    return available - kKeepFree;
}

Platform::WorkFilePlace DeviceTrimmerThread::workFilePlace(const VolumeEntry& volume)
{
    Platform::WorkFilePlace place{volume.uniquePath, volume.mountPoint, volume.fileSystemName};
    if (!place.folder.empty() && place.folder.back() != '/')
        place.folder += '/';
    return place;
}

Result DeviceTrimmerThread::fail(Utils::ErrorInfo cause)
{
    m_cause = std::move(cause);
    return m_cause.result;
}

Result DeviceTrimmerThread::failNotGivenBack(Result result, i32 code, const VolumeEntry& volume,
                                             const std::string& notGivenBack)
{
    const std::string before = m_cause.failed() && m_cause.result == result ? Utils::errorReason(m_cause) : "";
    LOG_ERROR << "Could not give " << volume.mountPoint << " back as it was (the run ends "
              << Utils::resultName(result) << "): " << notGivenBack;
    Utils::ErrorInfo cause = Utils::ErrorInfo::fromOSError(code, "Could not give " + volume.mountPoint + " back as it was");
    cause.result = result;
    std::string detail = before;
    while (!detail.empty() && (detail.back() == '.' || detail.back() == ' '))
        detail.pop_back();
    cause.detail = detail.empty() ? notGivenBack : detail + "; and " + notGivenBack;
    return fail(std::move(cause));
}

Result DeviceTrimmerThread::failOS(i32 code, const std::string& what, Result as, const std::string& detail)
{
    LOG_ERROR << what << ": " << Utils::osErrorLogText(code);
    Utils::ErrorInfo cause = Utils::ErrorInfo::fromOSError(code, what);
    if (as != resOK)
        cause.result = as;
    if (!detail.empty())
        cause.detail = detail;
    return fail(std::move(cause));
}

void DeviceTrimmerThread::publishStatus()
{
    update([this](Status& s) {
        s.progress.state = m_state;
        s.result = m_result;
        s.cause = m_result != resOK && m_cause.result == m_result ? m_cause : Utils::ErrorInfo{};
        s.progress.done = m_done;
        s.progress.total = m_total;
        s.progress.text = m_workingText;
    });
}

int DeviceTrimmerThread::run()
{
    const auto ticks = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::srand(static_cast<unsigned>(::getpid()) ^ ticks);
    // Two runs on one drive, in this process or another, go one after the other: neither takes
    // a volume out of its mounts while the other works on it.
    Platform::DriveRunLock driveLock;
    const bool held = driveLock.acquire(m_drivePath, [this] { return stopRequested(); });
    if (held) {
        // What was listed before the drive was ours may have changed meanwhile: a run that has
        // just ended gave back a volume it had out of its mounts.
        LOG_INFO << "Listing the volumes of " << m_driveIdentifier << " again now that the run holds the drive";
        m_volumes.clear();
        m_reports.clear();
        m_listedUnderLock = true;
        m_constructorResult = chooseVolumes();
    }
    if (held) {
        m_result = doTrim();
    } else if (stopRequested()) {
        m_result = resCancelled;
    } else {
        // Without the lock another run could take a volume of the drive out of its mounts
        // while this one works on it: nothing is trimmed. The cause names the file and what
        // stands there, for the event log and the page.
        const i32 error = Platform::lastError();
        const std::string refusal = lockRefusal("run lock", driveLock.path(), error);
        m_result = failOS(error, "The drive " + m_driveIdentifier + " was not trimmed: its " + refusal,
                          resUnhandledOSError, "Its " + refusal);
    }
    publishStatus();
    m_state = tsStopping;
    publishStatus();
    closeHandles();
    m_state = tsIdle;
    publishStatus();
    return 0;
}

Result DeviceTrimmerThread::beginTrim()
{
    if (m_constructorResult != resOK)
        return m_constructorResult;
    m_result = resNotImplemented;
    m_cause = {};
    m_done = m_total = 0;
    m_state = tsInitializing;
    publishStatus();
    Result result = openDrive();
    if (result != resOK)
        return result;
    // A volume that cannot be opened fails the run before any volume is worked on; none is
    // kept open beyond its check.
    for (VolumeEntry& volume : m_volumes) {
        VolumeHold hold(volume);
        result = openVolume(volume);
        if (result != resOK)
            return result;
    }
    Platform::removeWorkFileLeftovers();
    if (stopRequested())
        return resCancelled;
    return resOK;
}

Result DeviceTrimmerThread::openHandle(const std::string& path, std::unique_ptr<Platform::Device>& out)
{
    i32 code = 0;
    out = Platform::openDevice(path, Platform::GENERIC_READ_WRITE_ACCESS,
                               Platform::FILE_SHARE_READ | Platform::FILE_SHARE_WRITE | Platform::FILE_SHARE_DELETE,
                               code);
    if (out)
        return resOK;
    LOG_ERROR << "Could not open " << path << ": " << code;
    Utils::ErrorInfo cause = Utils::ErrorInfo::fromOSError(code, "open " + path);
    cause.result = code == Platform::ERROR_ACCESS_DENIED || code == Platform::ERROR_SHARING_VIOLATION
                       ? resAccessDenied
                       : resUnhandledOSError;
    return fail(std::move(cause));
}

Result DeviceTrimmerThread::openDrive() { return openHandle(m_drivePath, m_driveHandle); }

Result DeviceTrimmerThread::openVolumeHandle(const VolumeEntry& volume, std::shared_ptr<Platform::VolumeHandle>& out)
{
    i32 code = 0;
    out = Platform::openVolumeHandle(volume.uniquePath, code);
    if (out)
        return resOK;
    LOG_ERROR << "Could not open " << volume.uniquePath << ": " << code;
    Utils::ErrorInfo cause = Utils::ErrorInfo::fromOSError(code, "open " + volume.uniquePath);
    cause.result = code == Platform::ERROR_ACCESS_DENIED || code == Platform::ERROR_SHARING_VIOLATION
                       ? resAccessDenied
                       : resUnhandledOSError;
    return fail(std::move(cause));
}

Result DeviceTrimmerThread::openVolume(VolumeEntry& volume)
{
    volume.handle.reset();
    return openVolumeHandle(volume, volume.handle);
}

void DeviceTrimmerThread::closeHandles()
{
    m_driveHandle.reset();
    for (VolumeEntry& volume : m_volumes)
        volume.handle.reset();
}

Result DeviceTrimmerThread::createWorkFiles(const VolumeEntry& volume, WorkFiles& files, u64* totalBytes)
{
    *totalBytes = 0;
    u64 totalFree = 0, available = 0;
    i32 code = 0;
    const Platform::WorkFilePlace place = workFilePlace(volume);
    std::string detail;
    // Space that the work file of an ended run still holds on a volume mounted again before a
    // sweep could reach it is given back first (the volume is taken for it as for a work file),
    // and is then trimmed with the rest of the free space. Where it cannot be now, it waits for
    // the next run; this one goes on with the space there is.
    if (!Platform::WorkFile::finishLeftovers(place, detail))
        LOG_WARNING << "What ended runs left on " << volume.mountPoint << " waits for a later run: "
                    << Platform::lastError() << (detail.empty() ? "" : ", ") << detail;
    if (!Platform::getDiskFreeSpace(volume.mountPoint, totalFree, available, code)) {
        if (skipUnanswered(volume, code))
            return resTimeout;
        return failOS(code, "Could not get " + volume.mountPoint + " free space");
    }
    if (volumeSkip(reportOf(volume).fileSystem, available) == VolumeOutcome::tooLittleSpace) {
        LOG_WARNING << volume.mountPoint << " AvailFree " << available << " TotalFree " << totalFree
                    << " - Not enough free space";
        return resOutOfSpace;
    }
    std::unique_ptr<Platform::WorkFile> file =
        Platform::createWorkFile(place, available - kKeepFree, kKeepFree, detail, code, [this] { return stopRequested(); });
    if (!file) {
        // A stop heard while a frozen file system held the creation: the run ends without it.
        if (code == Platform::ERROR_OPERATION_ABORTED && stopRequested())
            return resCancelled;
        switch (code) {
            case Platform::ERROR_NOT_SUPPORTED:
                LOG_WARNING << "The mount of " << volume.mountPoint << " (" << volume.fileSystemName
                            << ") gives no sized, mapped work file";
                return resNotSupported;
            case Platform::ERROR_SHARING_VIOLATION:
                m_inUse = detail;
                return resSharingViolation;
            case Platform::ERROR_DISK_FULL:
                // With free space beyond what stays free, detail says why none of it could be used.
                m_inUse = detail;
                LOG_WARNING << volume.mountPoint << " - Not enough free space" << (detail.empty() ? "" : ": ")
                            << detail;
                return resOutOfSpace;
            default:
                return failOS(code, "Could not create the work file on " + volume.mountPoint);
        }
    }
    *totalBytes = file->size();
    files.push_back(std::move(file));
    return resOK;
}

Result DeviceTrimmerThread::forEachWorkFile(const VolumeEntry& volume, u64* totalBytes,
                                            const std::function<Result(Platform::WorkFile&)>& step)
{
    VolumeReport& report = reportOf(volume);
    if (givesNoBlockMap(volume.fileSystem)) {
        LOG_WARNING << "The file system of " << volume.mountPoint << " gives no block map; it is not trimmed";
        report.outcome = VolumeOutcome::noBlockMap;
        return resOK;
    }
    m_inUse.clear();
    // One work file per volume at a time, whichever process makes it.
    Platform::WorkFileVolumeLock lock(volume.uniquePath, [this] { return stopRequested(); });
    if (lock.stopped())
        return resCancelled;
    if (!lock.held()) {
        // Another process may be making its work file there: the volume is in use; the
        // drive's other volumes are still trimmed.
        report.outcome = VolumeOutcome::inUse;
        report.cause = "its " + lockRefusal("work-file lock", lock.path(), lock.error());
        LOG_WARNING << volume.mountPoint << " is skipped: " << report.cause;
        return resOK;
    }
    WorkFiles files;
    Result result = createWorkFiles(volume, files, totalBytes);
    switch (result) {
        case resOutOfSpace:
            report.outcome = VolumeOutcome::tooLittleSpace;
            report.cause = m_inUse;
            return resOK;
        case resNotSupported:
            report.outcome = VolumeOutcome::fileSystemNotHandled;
            return resOK;
        case resSharingViolation:
            report.outcome = VolumeOutcome::inUse;
            report.cause = m_inUse;
            return resOK;
        case resTimeout:
            // Left out, its file system not answering (the report says so); a step that timed
            // out otherwise fails the volume.
            if (leftOut(report))
                return resOK;
            break;
        default:
            break;
    }
    if (result == resOK) {
        for (std::unique_ptr<Platform::WorkFile>& file : files) {
            reached(volume, *file, WorkPhase::sized);
            if (stopRequested()) {
                result = resCancelled;
                break;
            }
            i32 code = 0;
            // Ranges are handed on only while the volume is where the file was made.
            if (!Platform::checked(code, file->onVolume())) {
                result = failOS(code, volume.mountPoint + " went away during the run", resOK, wentAway(volume));
                break;
            }
            result = step(*file);
            if (result != resOK)
                break;
            reached(volume, *file, WorkPhase::handedOn);
        }
    }
    for (std::unique_ptr<Platform::WorkFile>& file : files) {
        i32 code = 0;
        if (Platform::checked(code, file->close()))
            continue;
        if (result != resOK) {
            // The run ends for another reason (a stop, a step that failed), and its volume did not
            // go back as it was: its result says so beside that reason, where and why.
            if (!file->notGivenBack().empty())
                result = failNotGivenBack(result, code, volume, file->notGivenBack());
            continue;
        }
        // A stop heard while a frozen file system held the deletion: the file goes once the
        // volume thaws.
        if (code == Platform::ERROR_OPERATION_ABORTED && stopRequested())
            result = resCancelled;
        else if (!file->notGivenBack().empty())
            // The file went, but the volume is not back as it was: the run says where and why.
            result = failOS(code, "Could not give " + volume.mountPoint + " back as it was", resOK, file->notGivenBack());
        else
            result = failOS(code, code == Platform::ERROR_DEV_NOT_EXIST
                                      ? volume.mountPoint + " went away during the run; its work file " + file->path() +
                                            " is removed later"
                                      : "Could not delete the work file " + file->path(),
                               resOK, code == Platform::ERROR_DEV_NOT_EXIST ? wentAway(volume) : file->unwrittenRecord());
    }
    if (result == resOK)
        report.outcome = VolumeOutcome::trimmed;
    else
        reportFailure(volume, result);
    return result;
}

}  // namespace TRIM
