// TRIM of each volume's free space through the volume itself: the free space is taken by a
// work file that is sized, never written, and the ranges the file system's own map gives it are
// discarded through the volume's block device, so no drive geometry, partition table or ATA
// command is involved. A volume whose mount can give no such file is skipped before anything is
// made on it.
#pragma once

#include "drives/DeviceTrimmerThread.h"

namespace TRIM {

class DeviceTrimmerThreadFSCTL : public DeviceTrimmerThread {
public:
    DeviceTrimmerThreadFSCTL(Devices::PhysicalDevice* drive, i32 parameter);
    ~DeviceTrimmerThreadFSCTL() override;

protected:
    Result doTrim() override;

private:
    Result trimVolumes();
    Result trimVolume(VolumeEntry& volume);
};

}  // namespace TRIM
