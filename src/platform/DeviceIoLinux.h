// The Linux backend of the device-control seam: a block device opened by its node.
//
// SCSI pass-through goes to the drive as SG_IO; the SMART requests become HDIO_DRIVE_CMD and
// HDIO_DRIVE_TASK; the storage queries are answered from sysfs. The two ATA pass-through forms
// are reported as not supported (ERROR_INVALID_FUNCTION), so that callers reach ATA drives
// through SCSI/ATA translation, which libata provides for every ATA drive. Needs root; tests
// never reach it.
#pragma once

#include "platform/DeviceIo.h"

namespace Platform {

// Opens a device node. A share mode of 0 becomes an exclusive open (O_EXCL), which a mounted or
// otherwise busy drive refuses with ERROR_SHARING_VIOLATION.
std::unique_ptr<Device> openLinuxDevice(const std::string& path, u32 access, u32 shareMode);

}  // namespace Platform
