// The emulated machine named by VELDRIN_MACHINE: its drives and volumes, and the handles that
// open them. A handle decodes the control requests of the device seam (ATA pass-through direct
// and buffered, SCSI pass-through with ATA PASS-THROUGH(16) on bridges, the SMART requests,
// the storage queries) the way the machine file's transport says the drive answers, and hands
// the commands to the drive's personality (EmulatedDrive).
//
// One machine object per machine file lives for the whole process, so that drive state (SMART
// switched off, a running self-test, open handles) is shared by every handle of the process.
// A machine file that cannot be read gives a machine without drives.
#pragma once

#include "platform/DeviceIo.h"
#include "platform/EmulatedDrive.h"
#include "platform/MachineAttachment.h"

#include <map>
#include <memory>
#include <vector>

namespace Platform {

class EmulatedMachine {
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

    // The Linux view of the machine's drives (loop devices and mounts), made on first use.
    MachineAttachment& attachment();

private:
    bool m_loaded = false;
    std::string m_error;
    std::map<std::string, std::shared_ptr<EmulatedDrive>> m_drives;
    std::vector<std::string> m_volumes;
    std::unique_ptr<MachineAttachment> m_attachment;
};

}  // namespace Platform
