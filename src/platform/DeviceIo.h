// The device-control seam of the platform layer.
//
// Callers open a storage device (a drive, a volume or an image-backed emulated drive) by path
// and send it control requests: a control code plus input and output byte blocks laid out as
// the Windows storage interfaces define them. The answer is what the Windows driver would give:
// success with a byte count, or failure with a Windows error number, given back with the answer
// (deviceRequest) or left as the calling thread's last OS error (deviceIoControl).
//
// The byte layouts below are our own definitions of the published Windows structures in their
// 32-bit form. The two "direct" requests carry a data-buffer pointer inside the structure; a
// 32-bit field cannot hold a pointer here, so that field stays zero and the data buffer travels
// beside the blocks as DirectData.
//
// Devices are opened through the process's storage backend (StorageBackend): with a machine
// file only that file's emulated drives can be opened and the host's devices are unreachable;
// otherwise paths go to the Linux backend.
#pragma once

#include "base/Types.h"
#include "platform/StorageDescriptor.h"

#include <cstddef>
#include <memory>
#include <string>

namespace Platform {

// Control codes (Windows values).
enum : u32 {
    IOCTL_SCSI_PASS_THROUGH_DIRECT = 0x0004D014,
    IOCTL_ATA_PASS_THROUGH = 0x0004D02C,
    IOCTL_ATA_PASS_THROUGH_DIRECT = 0x0004D030,
    SMART_SEND_DRIVE_COMMAND = 0x0007C084,
    SMART_RCV_DRIVE_DATA = 0x0007C088,
    FSCTL_IS_VOLUME_DIRTY = 0x00090078,
    IOCTL_STORAGE_GET_MEDIA_TYPES_EX = 0x002D0C04,
    IOCTL_STORAGE_QUERY_PROPERTY = 0x002D1400,
    IOCTL_STORAGE_PREDICT_FAILURE = 0x002D1100,
    IOCTL_DISK_GET_CACHE_INFORMATION = 0x000740D4,
    IOCTL_DISK_SET_CACHE_INFORMATION = 0x0007C0D8,
    IOCTL_STORAGE_GET_DEVICE_NUMBER = 0x002D1080,
    IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS = 0x00560000,
};

// Access masks and share modes of an open (Windows values).
enum : u32 {
    FILE_READ_DATA = 0x0001,
    FILE_WRITE_DATA = 0x0002,
    GENERIC_READ_ACCESS = 0x00120089,
    GENERIC_READ_WRITE_ACCESS = 0x0012019F,
    GENERIC_READ_WRITE_EXECUTE_ACCESS = 0x001201BF,
    ALL_ACCESS = 0x001F01FF,
    FILE_SHARE_READ = 0x1,
    FILE_SHARE_WRITE = 0x2,
    FILE_SHARE_DELETE = 0x4,
};

// Flags and values used inside the blocks (Windows values).
enum : u16 {
    ATA_FLAGS_DRDY_REQUIRED = 0x01,
    ATA_FLAGS_DATA_IN = 0x02,
    ATA_FLAGS_DATA_OUT = 0x04,
    ATA_FLAGS_48BIT_COMMAND = 0x08,
    ATA_FLAGS_USE_DMA = 0x10,
};
enum : u8 {
    SCSI_IOCTL_DATA_OUT = 0,
    SCSI_IOCTL_DATA_IN = 1,
    SCSI_IOCTL_DATA_UNSPECIFIED = 2,
};
enum : u32 {
    FILE_DEVICE_DISK = 7,
    FILE_DEVICE_DISK_FILE_SYSTEM = 8,
    StorageDeviceProperty = 0,
    PropertyStandardQuery = 0,
    BusTypeUnknown = 0,
    BusTypeScsi = 1,
    BusTypeAtapi = 2,
    BusTypeAta = 3,
    BusTypeUsb = 7,
    BusTypeSata = 11,
    BusTypeNvme = 17,
    SMART_IDE_ERROR = 1,
};

// A timed-out request (ERROR_SEM_TIMEOUT), as the Windows storage stack reports it.
constexpr i32 ERROR_SEM_TIMEOUT = 121;

#pragma pack(push, 1)

// ATA_PASS_THROUGH_EX and ATA_PASS_THROUGH_DIRECT: one 40-byte layout. In the buffered form
// dataBufferOffset is the offset of the data behind the header; in the direct form it is the
// (unused, zero) pointer field.
struct AtaPassThrough {
    u16 length;
    u16 ataFlags;
    u8 pathId;
    u8 targetId;
    u8 lun;
    u8 reservedAsUchar;
    u32 dataTransferLength;
    u32 timeOutValue;
    u32 reservedAsUlong;
    u32 dataBufferOffset;
    u8 previousTaskFile[8];
    u8 currentTaskFile[8];
};
static_assert(sizeof(AtaPassThrough) == 40);

// SCSI_PASS_THROUGH_DIRECT (44 bytes); dataBuffer is the unused pointer field.
struct ScsiPassThroughDirect {
    u16 length;
    u8 scsiStatus;
    u8 pathId;
    u8 targetId;
    u8 lun;
    u8 cdbLength;
    u8 senseInfoLength;
    u8 dataIn;
    u8 padding[3];
    u32 dataTransferLength;
    u32 timeOutValue;
    u32 dataBuffer;
    u32 senseInfoOffset;
    u8 cdb[16];
};
static_assert(sizeof(ScsiPassThroughDirect) == 44);

// IDEREGS.
struct IdeRegs {
    u8 featuresReg;
    u8 sectorCountReg;
    u8 sectorNumberReg;
    u8 cylLowReg;
    u8 cylHighReg;
    u8 driveHeadReg;
    u8 commandReg;
    u8 reserved;
};
static_assert(sizeof(IdeRegs) == 8);

// SENDCMDINPARAMS without its data: 32 bytes, the buffer follows.
struct SendCmdInParams {
    u32 bufferSize;
    IdeRegs driveRegs;
    u8 driveNumber;
    u8 reserved[3];
    u32 reservedWords[4];
};
static_assert(sizeof(SendCmdInParams) == 32);

// SENDCMDOUTPARAMS without its data: 16 bytes, the buffer follows.
struct SendCmdOutParams {
    u32 bufferSize;
    u8 driverError;
    u8 ideError;
    u8 reserved[2];
    u32 reservedWords[2];
};
static_assert(sizeof(SendCmdOutParams) == 16);

// STORAGE_PROPERTY_QUERY (12 bytes).
struct StoragePropertyQuery {
    u32 propertyId;
    u32 queryType;
    u8 additionalParameters[4];
};
static_assert(sizeof(StoragePropertyQuery) == 12);

// STORAGE_DEVICE_DESCRIPTOR header (40 bytes); the texts follow, NUL-terminated, at offsets
// counted from the start of the descriptor (0 = not present).
struct StorageDeviceDescriptor {
    u32 version;
    u32 size;
    u8 deviceType;
    u8 deviceTypeModifier;
    u8 removableMedia;
    u8 commandQueueing;
    u32 vendorIdOffset;
    u32 productIdOffset;
    u32 productRevisionOffset;
    u32 serialNumberOffset;
    u32 busType;
    u32 rawPropertiesLength;
    u8 rawDeviceProperties[4];
};
static_assert(sizeof(StorageDeviceDescriptor) == 40);

// DISK_CACHE_INFORMATION (24 bytes). The three flags are one byte each; the retention
// priorities and prefetch figures are kept as the driver reports them.
struct DiskCacheInformation {
    u8 parametersSavable;
    u8 readCacheEnabled;
    u8 writeCacheEnabled;
    u8 padding;
    u32 readRetentionPriority;
    u32 writeRetentionPriority;
    u16 disablePrefetchTransferLength;
    u8 prefetchScalar;
    u8 padding2;
    u16 prefetchMinimum;
    u16 prefetchMaximum;
    u16 prefetchMaximumBlocks;
    u8 padding3[2];
};
static_assert(sizeof(DiskCacheInformation) == 24);

// STORAGE_PREDICT_FAILURE (516 bytes): whether the drive predicts its failure (its SMART
// threshold status), followed by 512 vendor-specific bytes (the SMART data sector of an ATA
// drive).
struct StoragePredictFailure {
    u32 predictFailure;
    u8 vendorSpecific[512];
};
static_assert(sizeof(StoragePredictFailure) == 516);

// STORAGE_DEVICE_NUMBER (12 bytes): the device type (FILE_DEVICE_DISK), the disk's number and
// the partition's number (0 for a whole disk, 0xFFFFFFFF where there is none).
struct StorageDeviceNumber {
    u32 deviceType;
    u32 deviceNumber;
    u32 partitionNumber;
};
static_assert(sizeof(StorageDeviceNumber) == 12);

// VOLUME_DISK_EXTENTS: an 8-byte header (the count, then padding) followed by DISK_EXTENT
// records of 24 bytes (disk number, padding, starting offset, length).
struct VolumeDiskExtentsHeader {
    u32 numberOfDiskExtents;
    u32 padding;
};
static_assert(sizeof(VolumeDiskExtentsHeader) == 8);
struct DiskExtentRecord {
    u32 diskNumber;
    u32 padding;
    u64 startingOffset;
    u64 extentLength;
};
static_assert(sizeof(DiskExtentRecord) == 24);

#pragma pack(pop)

// The data buffer of a direct request (ATA or SCSI pass-through direct); empty otherwise.
struct DirectData {
    void* data = nullptr;
    u32 size = 0;
};

// An opened storage device. Destroying it closes it.
class Device {
public:
    Device() = default;
    virtual ~Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // One control request: 0, or the Windows error it failed with and *returned = 0 (the part
    // written where a partial answer says ERROR_MORE_DATA).
    virtual i32 request(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned,
                        DirectData direct) = 0;

    // The same, the error left as the last OS error: false on failure.
    bool control(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned, DirectData direct);

    virtual const std::string& path() const = 0;
};

// What callers hold while they do not own the device: a borrowed pointer.
using DeviceHandle = Device*;
constexpr DeviceHandle kInvalidDeviceHandle = nullptr;

// Opens a device with a Windows access mask and share mode. Null, with the last OS error set,
// on failure (ERROR_FILE_NOT_FOUND for an unknown path, ERROR_SHARING_VIOLATION when the share
// mode cannot be granted).
std::unique_ptr<Device> openDevice(const std::string& path, u32 access, u32 shareMode);
// The same with the error given back in error (0 on success) instead of as the last OS error.
std::unique_ptr<Device> openDevice(const std::string& path, u32 access, u32 shareMode, i32& error);

// DeviceIoControl: sends one request to an opened device. An invalid handle fails with
// ERROR_INVALID_HANDLE.
bool deviceIoControl(DeviceHandle device, u32 code, const void* in, u32 inSize, void* out, u32 outSize,
                     u32* returned, DirectData direct = {});
// The same, answering 0 or the Windows error the request failed with; the calling thread's
// last OS error is left alone.
i32 deviceRequest(DeviceHandle device, u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned,
                  DirectData direct = {});

// The machine file of the process's storage backend; empty when the host's devices are used.
std::string machineFilePath();

}  // namespace Platform
