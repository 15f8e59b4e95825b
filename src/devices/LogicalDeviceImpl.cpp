/*
 * Models one volume. The constructor takes its first volume path, checks that the volume can be
 * opened, and reads its state once through refresh. refresh rebuilds the volume name, mount points
 * and device names, probes access again and reads the geometry. When the volume has a mount point,
 * it also reads the file system label, serial and free space. containsPath resolves a path to its
 * volume mount point and compares that with the stored mount points after normalising both.
 */
#include "devices/LogicalDeviceImpl.h"

#include "devices/DeviceManagerImpl.h"
#include "platform/ErrorReturning.h"
#include "platform/Errors.h"
#include "platform/FileIO.h"
#include "platform/StorageRecords.h"
#include "platform/VolumeModel.h"
#include "runtime/FileSystem.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"

#include <cstdio>

namespace Devices::Win32 {

namespace {

// A path with its separators normalised and one trailing separator dropped.
std::string comparable(std::string path)
{
    // Only a '/' is checked after normalising, and a single-character path keeps its separator. A
    // mount point with or without its final separator therefore compares equal.
    Files::normalizeSeparators(path);
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

}  // namespace

LogicalDeviceImpl::LogicalDeviceImpl(DeviceManagerImpl* manager, const DeviceInfo& record,
                                     std::vector<std::string> drives)
    : DeviceImplBase(manager, dcLogical),
      m_managerImpl(manager),
      m_removable(record.removable),
      m_drives(std::move(drives)),
      m_partitionNumber(record.partitionNumber)
{
    m_dataPath = record.dataPath;
    // Without a volume path the object stays invalid, and every later refresh returns at once.
    if (record.VolumeDIPath.empty())
        return;
    m_volumePath = *record.VolumeDIPath.begin();
    m_identifier = "LD:" + record.InstanceID;
    if (probeAccess()) {
        m_uniquePath = m_volumePath;
        refresh();
        // Clearing the path makes later refreshes return at once instead of retrying a volume that
        // failed.
        if (!m_valid)
            m_volumePath.clear();
    }
}

void LogicalDeviceImpl::renewNames()
{
    // Names are cleared even when the lookup fails, so stale names never outlive a failed refresh.
    m_deviceNames.clear();
    std::string name;
    i32 error = 0;
    if (Platform::getVolumeName(m_volumePath, name, error)) {
        LOG_DEBUG << "VNFVMP " << m_volumePath << " -> " << name;
        m_mountPoints.clear();
        if (m_managerImpl)
            m_managerImpl->matchMountPoints(name, m_mountPoints);
        m_deviceNames.push_back(name);
        m_deviceNames.push_back(m_volumePath);
        // The DOS device targets of its drive letters, as QueryDosDevice answers them.
        std::vector<std::string> paths;
        if (Platform::getVolumePathNames("\\\\?\\" + name + "\\", paths))
            for (const std::string& p : paths) {
                // Only drive-letter roots of exactly three characters, such as "C:\", qualify; the
                // query is made for the two-character "C:".
                if (p.size() != 3 || p[1] != ':')
                    continue;
                std::vector<std::string> targets;
                i32 dosError = 0;
                if (Platform::queryDosDevice(p.substr(0, 2), targets, dosError))
                    m_deviceNames.insert(m_deviceNames.end(), targets.begin(), targets.end());
                else
                    LOG_WARNING << "QueryDosDeviceA " << p << ": " << Utils::osErrorDescription(dosError);
            }
    } else {
        LOG_WARNING << "VNFVMP " << m_volumePath << " : " << Utils::osErrorLogText(error);
        m_mountPoints.clear();
    }
}

bool LogicalDeviceImpl::probeAccess()
{
    // A volume the machine lists without a block device (an emulated volume) is opened through
    // its own path.
    std::string path = m_dataPath.empty() ? m_volumePath : m_dataPath;
    Devices::Win32::probeAccess(path, m_readAccess, m_writeAccess);
    Platform::FileAttributes attributes;
    i32 error = 0;
    // Access counts as found if the volume opens for reading or at least its attributes can be
    // read.
    if (!m_readAccess && !Platform::getFileAttributes(path, attributes, error)) {
        LOG_WARNING << "CreateFile(" << m_volumePath << "): " << Utils::osErrorLogText(error);
        return false;
    }
    m_deviceType = ldtUnknown;
    // Mount points exist only after renewNames, so the first probe in the constructor always
    // leaves ldtUnknown.
    if (!m_mountPoints.empty())
        m_deviceType = m_removable ? ldtRemovableDisk : ldtFixedDisk;
    return true;
}

void LogicalDeviceImpl::clearVolumeInformation()
{
    m_label.clear();
    m_serial.clear();
    m_freeBlocks = m_usedBlocks = m_freeReservedBlocks = 0;
    m_formatted = false;
}

void LogicalDeviceImpl::refresh()
{
    // Cleared first so every early return leaves the volume invalid.
    m_valid = false;
    if (m_volumePath.empty())
        return;
    renewNames();
    // Runs after renewNames so that the device type can be judged from the fresh mount points.
    if (!probeAccess())
        return;
    std::string root = m_mountPoints.empty() ? std::string() : m_mountPoints.front();
    u32 blockSize = 0;
    u64 blockCount = 0;
    i32 error = 0;
    m_ready = !m_dataPath.empty() && Platform::queryGeometry(m_dataPath, blockSize, blockCount, error);
    // ERROR_NOT_READY is not logged, so a drive without readable media stays quiet.
    if (!m_ready && !m_dataPath.empty() && error != Platform::ERROR_NOT_READY)
        LOG_WARNING << "GDG " << m_volumePath << ": " << Utils::osErrorLogText(error);
    m_readOnly = !m_ready;
    if (!m_ready) {
        m_blockSize = 0;
        m_blockCount = 0;
        clearVolumeInformation();
    } else {
        m_blockSize = blockSize;
        m_blockCount = blockCount;
        clearVolumeInformation();
        if (!root.empty()) {
            Platform::FileSystemInfo fs;
            if (Platform::probeFileSystem(m_dataPath, fs)) {
                m_formatted = true;
                m_label = fs.label;
                if (fs.hasSerial) {
                    char text[16];
                    // Serial 0x1234ABCD is written as "1234:ABCD".
                    std::snprintf(text, sizeof(text), "%04X:%04X", fs.serial >> 16, fs.serial & 0xFFFF);
                    m_serial = text;
                }
            } else {
                LOG_WARNING << "GVI " << m_volumePath << ": no file system";
            }
            u64 totalFree = 0, available = 0;
            if (Platform::getDiskFreeSpace(root, totalFree, available, error)) {
                // Example: a block size of 512 with 1,048,576 bytes free and 524,288 available
                // gives 2048 free blocks and 1024 reserved. With 10,000 blocks in all, 7952 are
                // used. The min calls keep both subtractions from wrapping.
                m_freeBlocks = totalFree / m_blockSize;
                m_freeReservedBlocks = (totalFree - std::min(totalFree, available)) / m_blockSize;
                m_usedBlocks = m_blockCount - std::min(m_blockCount, m_freeBlocks);
            } else {
                LOG_WARNING << "GDFSE " << m_volumePath << ": " << Utils::osErrorLogText(error);
                // Free space that cannot be read marks the volume unformatted, even if a file
                // system was found.
                m_formatted = false;
            }
        }
    }
    m_valid = true;
}

const char* LogicalDeviceImpl::getMountPoint(u32 index)
{
    return index < m_mountPoints.size() ? m_mountPoints[index].c_str() : nullptr;
}

const char* LogicalDeviceImpl::getPhysicalDeviceIdentifier(u32 index)
{
    return index < m_drives.size() ? m_drives[index].c_str() : nullptr;
}

bool LogicalDeviceImpl::containsPath(const char* path)
{
    if (!path || !*path)
        return false;
    std::string volumePath;
    // A path whose volume cannot be resolved counts as outside the volume.
    if (!Platform::getVolumePathName(path, volumePath))
        return false;
    volumePath = comparable(volumePath);
    for (const std::string& mountPoint : m_mountPoints)
        if (comparable(mountPoint) == volumePath)
            return true;
    return false;
}

}  // namespace Devices::Win32
