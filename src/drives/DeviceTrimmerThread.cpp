#include "drives/DeviceTrimmerThread.h"

#include "platform/Errors.h"
#include "platform/StorageRecords.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <unistd.h>

namespace TRIM {

namespace {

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
    return fsUnknown;
}

std::string text(const char* s)
{
    return s ? s : "";
}

}  // namespace

DeviceTrimmerThread::DeviceTrimmerThread(Devices::PhysicalDevice* drive, i32 parameter)
    : m_drive(drive), m_parameter(parameter)
{
    m_checkData.reserve(4096);
    publishStatus();
    m_driveIdentifier = text(drive->getIdentifier());
    m_drivePath = text(drive->getUniquePath());
    m_blockSize = drive->getBlockSize();
    m_constructorResult = chooseVolumes();
}

DeviceTrimmerThread::~DeviceTrimmerThread()
{
    requestStop();
    join();
}

Result DeviceTrimmerThread::chooseVolumes()
{
    const u32 count = m_drive->getLogicalDeviceCount();
    if (count == 0) {
        LOG_ERROR << "Device " << m_driveIdentifier << " logical device count is 0";
        return resUnsupportedLayout;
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
        if (volume->getMountPointCount() == 0) {
            LOG_WARNING << "Logical device " << id << " is not mounted";
            continue;
        }
        VolumeEntry entry;
        entry.identifier = id;
        entry.uniquePath = text(volume->getUniquePath());
        entry.mountPoint = text(volume->getMountPoint(0));
        if (entry.uniquePath.empty()) {
            LOG_ERROR << "Logical device " << id << " unique path is not set";
            return resInternalError;
        }
        std::string name;
        if (!Platform::volumeFileSystemName(entry.mountPoint, name)) {
            LOG_WARNING << "GetVolumeInformation failed for " << id << " mount point " << entry.mountPoint << ": "
                        << Platform::lastError();
            continue;
        }
        entry.fileSystem = fileSystemType(name);
        if (entry.fileSystem == fsUnknown) {
            LOG_ERROR << "FileSystem " << name << " not supported for " << id << " mount point " << entry.mountPoint;
            continue;
        }
        m_volumes.push_back(entry);
        mountPoints += volume->getMountPointCount();
    }
    return mountPoints == 0 ? resNotMounted : resOK;
}

void DeviceTrimmerThread::getStatus(Result& result, float& progress, TrimState& state, std::string& text)
{
    Threads::MutexLocker lock(m_statusLock);
    result = m_publishedResult;
    state = m_publishedState;
    text = m_publishedText;
    progress = m_publishedTotal == 0
                   ? 0.0f
                   : static_cast<float>(static_cast<double>(m_publishedDone) / static_cast<double>(m_publishedTotal));
}

void DeviceTrimmerThread::publishStatus()
{
    Threads::MutexLocker lock(m_statusLock);
    m_publishedState = m_state;
    m_publishedResult = m_result;
    m_publishedDone = m_done;
    m_publishedTotal = m_total;
    m_publishedText = m_workingText;
}

int DeviceTrimmerThread::run()
{
    const auto ticks = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::srand(static_cast<unsigned>(::getpid()) ^ ticks);
    m_result = doTrim();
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
    m_done = m_total = 0;
    m_state = tsInitializing;
    publishStatus();
    Result result = openVolumes();
    if (result != resOK)
        return result;
    if (stopRequested())
        return resCancelled;
    return resOK;
}

Result DeviceTrimmerThread::openHandle(const std::string& path, std::unique_ptr<Platform::Device>& out)
{
    out = Platform::openDevice(path, Platform::GENERIC_READ_WRITE_ACCESS,
                               Platform::FILE_SHARE_READ | Platform::FILE_SHARE_WRITE | Platform::FILE_SHARE_DELETE);
    if (out)
        return resOK;
    i32 code = Platform::lastError();
    LOG_ERROR << "Could not open " << path << ": " << code;
    return code == Platform::ERROR_ACCESS_DENIED || code == Platform::ERROR_SHARING_VIOLATION ? resAccessDenied
                                                                                            : resUnhandledOSError;
}

Result DeviceTrimmerThread::openVolumes()
{
    Result result = openHandle(m_drivePath, m_driveHandle);
    if (result != resOK)
        return result;
    for (VolumeEntry& volume : m_volumes) {
        std::unique_ptr<Platform::VolumeHandle> handle = Platform::VolumeHandle::open(volume.uniquePath);
        if (!handle) {
            i32 code = Platform::lastError();
            LOG_ERROR << "Could not open " << volume.uniquePath << ": " << code;
            return code == Platform::ERROR_ACCESS_DENIED || code == Platform::ERROR_SHARING_VIOLATION
                       ? resAccessDenied
                       : resUnhandledOSError;
        }
        volume.handle = std::move(handle);
    }
    return resOK;
}

void DeviceTrimmerThread::closeHandles()
{
    m_driveHandle.reset();
    for (VolumeEntry& volume : m_volumes)
        volume.handle.reset();
}

Result DeviceTrimmerThread::createWorkFile(const VolumeEntry& volume, i32 index, u64 size,
                                           std::unique_ptr<Platform::WorkFile>& out)
{
    std::string name = volume.mountPoint;
    if (name.empty() || name.back() != '/')
        name += '/';
    name += "trovik." + std::to_string(index) + ".bin";
    std::unique_ptr<Platform::WorkFile> file = Platform::WorkFile::create(name);
    if (!file) {
        i32 code = Platform::lastError();
        LOG_ERROR << "Could not create " << name << ": " << code;
        // Another run holds a work file of that name on the volume.
        if (code == Platform::ERROR_ALREADY_EXISTS || code == Platform::ERROR_FILE_EXISTS)
            return resAlreadyExists;
        return Utils::mapOSError(code);
    }
    if (!file->reserve(size, workFilesNeedClusters(), [this] { return stopRequested(); })) {
        i32 code = Platform::lastError();
        if (code == Platform::ERROR_OPERATION_ABORTED)
            return resCancelled;
        LOG_ERROR << "Could not resize workfile to " << size << " bytes: " << code;
        return Utils::mapOSError(code);
    }
    out = std::move(file);
    return resOK;
}

Result DeviceTrimmerThread::createWorkFiles(const VolumeEntry& volume, WorkFiles& files, u64* totalBytes)
{
    u64 totalFree = 0, available = 0;
    if (volume.fileSystem == fsNTFS) {
        if (!Platform::getDiskFreeSpace(volume.mountPoint, totalFree, available)) {
            i32 code = Platform::lastError();
            LOG_ERROR << "Could not get " << volume.mountPoint << " free space: " << code;
            return Utils::mapOSError(code);
        }
        if (available < kKeepFree) {
            LOG_WARNING << volume.mountPoint << " AvailFree " << available << " TotalFree " << totalFree
                        << " - Not enough free space";
            return resOutOfSpace;
        }
        std::unique_ptr<Platform::WorkFile> file;
        const u64 size = available - kKeepFree;
        Result result = createWorkFile(volume, 0, size, file);
        if (result != resOK)
            return result;
        *totalBytes = size;
        files.push_back(std::move(file));
        return resOK;
    }
    *totalBytes = 0;
    u64 previous = ~0ull;
    for (i32 n = 0;; ++n) {
        // Each file is made before the next free-space query; a stop request ends the filling
        // early (the files made so far are still used).
        if (!Platform::getDiskFreeSpace(volume.mountPoint, totalFree, available)) {
            i32 code = Platform::lastError();
            LOG_ERROR << "Could not get " << volume.mountPoint << " free space: " << code;
            files.clear();
            return Utils::mapOSError(code);
        }
        // A file that took no space (the file system lengthened it without allocating) would
        // make this loop endless.
        if (available <= kKeepFree || available >= previous || stopRequested())
            break;
        previous = available;
        const u64 size = std::min(available - kKeepFree, kMaxFATWorkFile);
        std::unique_ptr<Platform::WorkFile> file;
        Result result = createWorkFile(volume, n, size, file);
        if (result != resOK) {
            files.clear();
            return result;
        }
        *totalBytes += size;
        files.push_back(std::move(file));
    }
    if (!files.empty())
        return resOK;
    LOG_WARNING << volume.mountPoint << " AvailFree " << available << " TotalFree " << totalFree
                << " - Not enough free space";
    return resOutOfSpace;
}

Result DeviceTrimmerThread::forEachWorkFile(const VolumeEntry& volume, u64* totalBytes,
                                            const std::function<Result(Platform::WorkFile&)>& step)
{
    WorkFiles files;
    Result result = createWorkFiles(volume, files, totalBytes);
    if (result == resOutOfSpace)
        return resOK;
    if (result != resOK)
        return result;
    for (std::unique_ptr<Platform::WorkFile>& file : files) {
        if (stopRequested())
            return resCancelled;
        result = step(*file);
        if (result != resOK)
            break;
    }
    return result;
}

}  // namespace TRIM
