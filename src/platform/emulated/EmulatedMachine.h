// The storage backend of a machine file: its drives and volumes, and the targets that open
// them. A drive target refuses the requests its machine-file transport does not carry and
// hands the rest to the drive's personality (EmulatedDrive), through a SAT bridge
// (EmulatedSatBridge) where the file puts one in front of it. The request blocks themselves are
// decoded above, in DeviceRequests.
//
// One machine object per machine file lives for the whole process, so that drive state (SMART
// switched off, a running self-test, open handles) is shared by every handle of the process.
// A machine file that cannot be read gives a machine without drives, and an error in the log
// that names the file, the line and the reason.
#pragma once

#include "platform/DeviceIo.h"
#include "platform/emulated/EmulatedDrive.h"
#include "platform/emulated/EmulatedNtfsModel.h"
#include "platform/linux/LinuxStorage.h"
#include "platform/emulated/MachineAttachment.h"
#include "platform/StorageBackend.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace Platform {

class EmulatedMachine : public StorageBackend {
public:
    // The machine of that file, loaded on first use.
    static std::shared_ptr<EmulatedMachine> forFile(const std::string& path);
    // Forgets the machine of that file: once its last user lets go, its loop devices and
    // mounts are undone. The next forFile loads it afresh.
    static void release(const std::string& path);

    explicit EmulatedMachine(const std::string& path);

    bool loaded() const { return m_loaded; }
    const std::string& loadError() const { return m_error; }

    std::vector<std::string> drivePaths() const;
    std::vector<std::string> volumePaths() const;
    // The drive at that path; null when the machine has none there.
    std::shared_ptr<EmulatedDrive> drive(const std::string& path) const;

    // Opens a drive or volume with a Windows access mask and share mode; null with the last OS
    // error set (ERROR_FILE_NOT_FOUND, ERROR_SHARING_VIOLATION) on failure.
    std::unique_ptr<Device> open(const std::string& path, u32 access, u32 shareMode);

    // The backend: a drive is listed as its loop device and partitions where the machine may
    // attach it, else as a plain image without volumes; only the machine's own loop devices
    // give volume names and mount folders.
    std::string machineFile() const override { return m_path; }
    std::string machineFileError() const override { return m_loaded ? std::string() : m_error; }
    bool attachDrives(i32& error) override;
    std::unique_ptr<StorageTarget> openTarget(const std::string& path, u32 access, u32 shareMode,
                                              i32& error) override;
    std::vector<StorageRecord> storageRecords() override;
    bool volumeName(const std::string& path, std::string& name, i32& error) override;
    std::vector<std::string> mountFolders() override;
    // The volumes of the attached drives; numbers and GUIDs come from the drives' tables, so
    // they are the same whether or not the drives are attached.
    std::vector<VolumeRecord> volumes() override;
    const MachineWindows* runningWindows() const override { return m_hasWindows ? &m_windows : nullptr; }
    bool removeMountPoint(const std::string& mountPoint, i32& error) override;
    bool volumeFolder(const VolumeRecord& volume, std::string& folder, i32& error) override;
    bool writableVolumeFolder(const VolumeRecord& volume, std::string& folder, i32& error) override;

    // Exclusive opens go to the drive's loop device (attached first where the machine may be),
    // else to its image, with the drive's injected write faults.
    bool exclusiveSource(const std::string& drivePath, ExclusiveSource& source, i32& error) override;
    std::shared_ptr<BlockWriteGuard> writeGuard(const std::string& path) override;
    std::string driveBlockDevice(const std::string& drivePath) override;
    bool driveLoopDevice(const std::string& drivePath, std::string& loop, i32& error) override;
    // The machine's own volumes are the partitions of the loop devices this process attached
    // (or borrowed); attachedLoopDevices finds the images' loop devices in every process.
    bool ownVolumeDisk(const std::string& node, std::string& disk, i32& error) override;
    bool attachedLoopDevices(std::vector<std::string>& loops, i32& error) override;
    bool refusesUnmount(const std::string& node) override;
    // The volumes the machine file marks with system="yes" (never the host's own system), from
    // the file and the live mount table; no swap areas.
    bool systemMountFolders(std::vector<std::string>& folders) override;
    bool driveHoldsSystemVolume(const std::string& drivePath, bool& holds) override;
    bool activeSwapDevices(std::vector<std::string>& devices) override;
    // The running Windows's version when the file names one, else its os-version, else 10.0;
    // read again once the file's text has changed.
    OSVersion osVersion() override;
    // Watches the machine file's text; a change lets the machine of the file go (release).
    std::unique_ptr<DeviceChangeWatch> watchDeviceChanges() override;

    // The disk number of a drive: its place among the drives in path order, from 0.
    u32 diskNumber(const std::string& drivePath) const;

    // The Linux view of the machine's drives (loop devices and mounts), made on first use.
    MachineAttachment& attachment();

    // The NTFS volume model with that device path; null when the machine has none.
    std::shared_ptr<EmulatedNtfsModel> ntfsModel(const std::string& path) const;
    bool listFolder(const std::string& directory, std::vector<FindData>& entries, i32& error) override;

private:
    DeviceFilter ownDevices();
    // The volumes of the drives' tables as they stand now (see volumes()).
    std::vector<VolumeRecord> volumeIdentities();

    std::string m_path;
    bool m_loaded = false;
    std::string m_error;
    std::map<std::string, std::shared_ptr<EmulatedDrive>> m_drives;
    std::vector<std::string> m_volumes;
    std::unique_ptr<MachineAttachment> m_attachment;
    bool m_hasWindows = false;
    MachineWindows m_windows;
    std::mutex m_identitiesMutex;
    std::string m_identitiesStamp;
    std::vector<VolumeRecord> m_volumeIdentities;  // from the images' tables, numbers kept
    std::vector<std::shared_ptr<EmulatedNtfsModel>> m_ntfsModels;
    std::mutex m_lettersMutex;
    std::set<std::string> m_removedLetters;
    std::mutex m_versionMutex;
    bool m_versionKnown = false;
    std::string m_versionText;  // the file's text the version was read from
    OSVersion m_version;
};

}  // namespace Platform
