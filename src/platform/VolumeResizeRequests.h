// The requests that change the size of a mounted NTFS volume and of its partition while it
// stays in use, and the file-system queries that go with them: partition information, NTFS
// volume data, partition growth, volume extension and shrinking, the volume's cluster bitmap,
// a file's cluster runs and cluster moves. Codes are the Windows values; the records are our
// own definitions of the published structures in their 64-bit form (MOVE_FILE_DATA carries a
// handle of this process, which needs 64 bits here).
//
// Linux cannot resize a mounted NTFS volume, so the Linux backend answers every one of them
// with ERROR_INVALID_FUNCTION; the emulated backend answers them for the NTFS volume models a
// machine file describes (EmulatedNtfsModel).
#pragma once

#include "base/Types.h"

namespace Platform {

enum : u32 {
    IOCTL_DISK_GET_PARTITION_INFO_EX = 0x00070048,
    IOCTL_DISK_GROW_PARTITION = 0x0007C0D0,
    FSCTL_GET_NTFS_VOLUME_DATA = 0x00090064,
    FSCTL_GET_VOLUME_BITMAP = 0x0009006F,
    FSCTL_GET_RETRIEVAL_POINTERS = 0x00090073,
    FSCTL_MOVE_FILE = 0x00090074,
    FSCTL_EXTEND_VOLUME = 0x000900F0,
    FSCTL_SHRINK_VOLUME = 0x000901B0,
};

// SHRINK_VOLUME_INFORMATION's request types.
enum : u32 {
    ShrinkPrepare = 1,
    ShrinkCommit = 2,
    ShrinkAbort = 3,
};

// PARTITION_INFORMATION_EX's partition styles.
enum : u32 {
    PARTITION_STYLE_MBR = 0,
    PARTITION_STYLE_GPT = 1,
};

#pragma pack(push, 1)

// NTFS_VOLUME_DATA_BUFFER (96 bytes).
struct NtfsVolumeDataBuffer {
    i64 volumeSerialNumber;
    i64 numberSectors;
    i64 totalClusters;
    i64 freeClusters;
    i64 totalReserved;
    u32 bytesPerSector;
    u32 bytesPerCluster;
    u32 bytesPerFileRecordSegment;
    u32 clustersPerFileRecordSegment;
    i64 mftValidDataLength;
    i64 mftStartLcn;
    i64 mft2StartLcn;
    i64 mftZoneStart;
    i64 mftZoneEnd;
};
static_assert(sizeof(NtfsVolumeDataBuffer) == 96);

// PARTITION_INFORMATION_EX (144 bytes); the style-specific part is kept as bytes.
struct PartitionInformationEx {
    u32 partitionStyle;
    u32 padding;
    i64 startingOffset;
    i64 partitionLength;
    u32 partitionNumber;
    u8 rewritePartition;
    u8 isServicePartition;
    u8 padding2[2];
    u8 styleInformation[112];
};
static_assert(sizeof(PartitionInformationEx) == 144);

// DISK_GROW_PARTITION (16 bytes); a negative BytesToGrow reduces the partition.
struct DiskGrowPartition {
    u32 partitionNumber;
    u32 padding;
    i64 bytesToGrow;
};
static_assert(sizeof(DiskGrowPartition) == 16);

// SHRINK_VOLUME_INFORMATION (24 bytes).
struct ShrinkVolumeInformation {
    u32 shrinkRequestType;
    u32 padding;
    u64 flags;
    i64 newNumberOfSectors;
};
static_assert(sizeof(ShrinkVolumeInformation) == 24);

// VOLUME_BITMAP_BUFFER's header (16 bytes); the bitmap bytes follow, bit i of byte n standing
// for cluster StartingLcn + 8n + i (set: in use).
struct VolumeBitmapHeader {
    i64 startingLcn;
    i64 bitmapSize;  // clusters from StartingLcn to the end of the volume
};
static_assert(sizeof(VolumeBitmapHeader) == 16);

// RETRIEVAL_POINTERS_BUFFER's header (16 bytes) and its extents (16 bytes each). Lcn -1 is a
// sparse run (no clusters).
struct RetrievalPointersHeader {
    u32 extentCount;
    u32 padding;
    i64 startingVcn;
};
static_assert(sizeof(RetrievalPointersHeader) == 16);
struct RetrievalPointerExtent {
    i64 nextVcn;
    i64 lcn;
};
static_assert(sizeof(RetrievalPointerExtent) == 16);

// MOVE_FILE_DATA (32 bytes): fileHandle is the DeviceHandle of the opened file.
struct MoveFileData {
    u64 fileHandle;
    i64 startingVcn;
    i64 startingLcn;
    u32 clusterCount;
    u32 padding;
};
static_assert(sizeof(MoveFileData) == 32);

#pragma pack(pop)

}  // namespace Platform
