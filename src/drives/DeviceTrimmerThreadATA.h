// TRIM through ATA DATA SET MANAGEMENT: each volume's free space is taken by a work file that
// is sized, never written; the clusters it holds are turned into drive LBA ranges with the volume's own geometry
// (partition offset from the drive's table, data offset and cluster size from the boot
// sector or superblock), and DATA SET MANAGEMENT commands with the TRIM bit go straight to the drive.
//
// Nothing is trimmed on a volume whose mapping has not been proved first: a check file of
// random bytes is written there, its clusters are mapped the same way, and the drive's blocks
// at those LBAs, read with READ DMA EXT, must hold the same bytes. A mapping the file system
// cannot give (no block map, a hole, data not yet placed) proves nothing and is never used.
#pragma once

#include "devices/DeviceOperationManager.h"
#include "drives/DeviceTrimmerThread.h"

#include <memory>
#include <vector>

namespace TRIM {

class DeviceTrimmerThreadATA : public DeviceTrimmerThread {
public:
    struct VolumeLayout {
        VolumeEntry volume;
        u64 partitionOffset = 0;  // bytes from the start of the drive
        u64 partitionLength = 0;
        u64 dataOffset = 0;  // bytes from the start of the drive to cluster 0
        u64 clusterCount = 0;
        u32 clusterSize = 0;
        bool proven = false;  // the check file's blocks read back as written
        // Why a volume that was not proved is not trimmed (too little space for the check file,
        // no block map, or a file system whose geometry is not known).
        VolumeOutcome skip = VolumeOutcome::notReached;
    };
    struct ClusterRun {
        u64 lcn;
        u64 length;
    };
    struct LBARange {
        u64 first;
        u64 count;
    };

    // Ranges of one DATA SET MANAGEMENT entry hold at most this many blocks.
    static constexpr u64 kMaxRangeBlocks = 0xFFFF;
    // READ DMA EXT pieces of the check read.
    static constexpr u64 kReadPieceBlocks = 64;

    DeviceTrimmerThreadATA(Devices::PhysicalDevice* drive, i32 parameter);
    ~DeviceTrimmerThreadATA() override;

    // Cluster size, data offset within the volume and cluster count from a volume's first
    // 512 bytes. resCorruptedFileSystem for a boot sector whose geometry cannot be right;
    // resInternalError for an unknown file-system type.
    static Result readBootSector(i32 fileSystem, const u8* boot, VolumeLayout& layout);
    // The same for ext2/3/4 and xfs from the volume's first kSuperblockBytes (block size,
    // block 0 at the volume's start, block count). resNotSupported for any other file system.
    static constexpr u32 kSuperblockBytes = 4096;
    static Result readSuperblock(const std::string& fileSystem, const u8* start, VolumeLayout& layout);
    // Cluster runs to drive ranges of at most 65535 blocks, in order.
    static std::vector<LBARange> toRanges(const std::vector<ClusterRun>& runs, const VolumeLayout& layout,
                                          u32 blockSize);

    const std::vector<VolumeLayout>& layouts() const { return m_layouts; }

protected:
    Result doTrim() override;
    Result trimVolumes();
    Result openDrive() override;
    void closeHandles() override;

    virtual Result analyzeDrive();
    Result validateLayout();

    std::vector<VolumeLayout> m_layouts;

private:
    Result createCheckFile(const VolumeLayout& layout, std::unique_ptr<Platform::WorkFile>& out);
    Result getFileExtents(const VolumeLayout& layout, const Platform::WorkFile& file, std::vector<ClusterRun>& runs);
    Result getFileExtentsAsLBA(const VolumeLayout& layout, const Platform::WorkFile& file,
                               std::vector<LBARange>& ranges);
    // Reads the ranges in order until at least wanted bytes are read.
    Result readRanges(const std::vector<LBARange>& ranges, std::vector<u8>& data, size_t wanted);
    Result readSectors(u64 first, u64 count, std::vector<u8>& data);
    Result trimVolume(const VolumeLayout& layout);
    Result sendTrimRanges(const std::vector<LBARange>& ranges);

    std::unique_ptr<DevOp::DeviceOperationManager> m_deviceOps;
};

}  // namespace TRIM
