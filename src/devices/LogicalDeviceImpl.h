// A volume of the device model: finds its stable name and mount points, probes how it can be
// opened, reads its geometry, label, serial and free space, and makes readers and writers over
// its blocks.
#pragma once

#include "devices/DeviceImplBase.h"
#include "devices/DeviceInfo.h"

#include <string>
#include <vector>

namespace Devices::Win32 {

class DeviceManagerImpl;

class LogicalDeviceImpl : public DeviceImplBase<LogicalDevice> {
public:
    LogicalDeviceImpl(DeviceManagerImpl* manager, const DeviceInfo& record, std::vector<std::string> drives);

    void refresh() override;
    bool isHardwareDevice() override { return true; }
    bool containsPath(const char* path) override;

    ELogicalDeviceType getDeviceType() override { return m_deviceType; }
    u32 getDeviceNameCount() override { return static_cast<u32>(m_deviceNames.size()); }
    // Null for an index at or beyond the count, as every other indexed getter answers.
    const char* getDeviceName(u32 index) override
    {
        return index < m_deviceNames.size() ? m_deviceNames[index].c_str() : nullptr;
    }
    u32 getMountPointCount() override { return static_cast<u32>(m_mountPoints.size()); }
    const char* getMountPoint(u32 index) override;
    u32 getPhysicalDeviceCount() override { return static_cast<u32>(m_drives.size()); }
    const char* getPhysicalDeviceIdentifier(u32 index) override;
    const char* getVolumeLabel() override { return m_label.c_str(); }
    const char* getVolumeSerial() override { return m_serial.c_str(); }
    bool isFormatted() override { return m_formatted; }
    u64 getFreeBlockCount() override { return m_freeBlocks; }
    u64 getUsedBlockCount() override { return m_usedBlocks; }
    u64 getFreeReservedBlockCount() override { return m_freeReservedBlocks; }

private:
    void renewNames();
    bool probeAccess();
    void clearVolumeInformation();

    DeviceManagerImpl* m_managerImpl;
    std::string m_volumePath;
    bool m_removable = false;
    ELogicalDeviceType m_deviceType = ldtUnknown;
    std::vector<std::string> m_mountPoints;
    std::vector<std::string> m_deviceNames;
    std::vector<std::string> m_drives;
    std::string m_label, m_serial;
    bool m_formatted = false;
    u64 m_freeBlocks = 0, m_usedBlocks = 0, m_freeReservedBlocks = 0;
    i32 m_partitionNumber = -1;
    bool m_valid = false;
};

}  // namespace Devices::Win32
