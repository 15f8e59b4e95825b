// TRIM through the file system: each volume's free space is filled with work files and the
// file system is asked to trim the space of each one; it translates the file's clusters to the
// drive itself, so no geometry, partition table or ATA command is involved.
#pragma once

#include "drives/DeviceTrimmerThread.h"

namespace TRIM {

class DeviceTrimmerThreadFSCTL : public DeviceTrimmerThread {
public:
    DeviceTrimmerThreadFSCTL(Devices::PhysicalDevice* drive, i32 parameter);
    ~DeviceTrimmerThreadFSCTL() override;

protected:
    Result doTrim() override;
    // The file system trims what the files free; their clusters need not be theirs for sure.
    bool workFilesNeedClusters() const override { return false; }

private:
    Result trimVolume(const VolumeEntry& volume);
};

}  // namespace TRIM
