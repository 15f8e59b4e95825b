// The Linux backend of the storage seam: the host's own disks, opened by their nodes.
//
// SCSI commands go to the drive as SG_IO; ATA commands (the SMART requests) become the
// kernel's drive-command requests, HDIO_DRIVE_CMD and HDIO_DRIVE_TASK, which libata translates;
// the identity is read from sysfs. The two ATA pass-through requests are refused as not
// supported (ERROR_INVALID_FUNCTION), so that callers reach ATA drives through SCSI/ATA
// translation, which libata provides for every ATA drive. Records, volume names and mount
// folders come from LinuxStorage. Needs root for real drives; tests reach it only on plain
// files and read only.
#pragma once

#include "platform/StorageBackend.h"

namespace Platform {

class LinuxBackend : public StorageBackend {
public:
    std::string machineFile() const override { return std::string(); }
    // A share mode of 0 becomes an exclusive open (O_EXCL), which a mounted or otherwise busy
    // drive refuses with ERROR_SHARING_VIOLATION.
    std::unique_ptr<StorageTarget> openTarget(const std::string& path, u32 access, u32 shareMode,
                                              i32& error) override;
    std::vector<StorageRecord> storageRecords() override;
    bool volumeName(const std::string& path, std::string& name, i32& error) override;
    std::vector<std::string> mountFolders() override;
    // The host's volumes, read only: no letters, no private mounts.
    std::vector<VolumeRecord> volumes() override;
    bool volumeFolder(const VolumeRecord& volume, std::string& folder, i32& error) override;

    // An exclusive open reaches the host's device node itself, without injected faults.
    bool exclusiveSource(const std::string& drivePath, ExclusiveSource& source, i32& error) override;
    // The host's drives are no loop devices, and none of its volumes is opened as the
    // backend's own (ERROR_ACCESS_DENIED); nor is a snapshot taken of them (ERROR_NOT_SUPPORTED).
    bool driveLoopDevice(const std::string& drivePath, std::string& loop, i32& error) override;
    bool ownVolumeDisk(const std::string& node, std::string& disk, i32& error) override;
    bool attachedLoopDevices(std::vector<std::string>& loops, i32& error) override;
    // The running system's own volumes and swap areas (LinuxStorage).
    bool systemMountFolders(std::vector<std::string>& folders) override;
    bool driveHoldsSystemVolume(const std::string& drivePath, bool& holds) override;
    bool activeSwapDevices(std::vector<std::string>& devices) override;
    // The service manager restarts the host.
    bool requestRestart(bool powerOff) override;
    // A libudev monitor of whole disks.
    std::unique_ptr<DeviceChangeWatch> watchDeviceChanges() override;
};

// Opens a device node through the Linux backend, whatever backend the process uses.
std::unique_ptr<Device> openLinuxDevice(const std::string& path, u32 access, u32 shareMode);

}  // namespace Platform
