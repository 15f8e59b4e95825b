// TRIM of each volume's free space through the volume itself: the free space is filled with
// work files, and the clusters each one holds (the file system's block map, proved sector by
// sector on the volume's block device) are discarded through that device, so no drive
// geometry, partition table or ATA command is involved. A volume whose file system gives no
// block map is skipped before it is filled.
#pragma once

#include "drives/DeviceTrimmerThread.h"

namespace TRIM {

class DeviceTrimmerThreadFSCTL : public DeviceTrimmerThread {
public:
    DeviceTrimmerThreadFSCTL(Devices::PhysicalDevice* drive, i32 parameter);
    ~DeviceTrimmerThreadFSCTL() override;

protected:
    Result doTrim() override;
    // Only clusters the files really hold are discarded.
    bool workFilesNeedClusters() const override { return true; }

private:
    Result trimVolumes();
    Result trimVolume(const VolumeEntry& volume);
};

}  // namespace TRIM
