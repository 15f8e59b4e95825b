/*
 * Decodes each control request's in and out blocks, checks their sizes, offsets and lengths, hands
 * the request to the StorageTarget as one of its primitives, then lays the answer back into the
 * out block. request() is the single entry: it filters the code against the known list, asks the
 * target to admit it, dispatches to one private handler, and sets *returned from the count that
 * handler reports. Handlers memcpy the caller's blocks into local structs before reading them, so
 * the blocks need no alignment. A process-wide set of live DeviceRequests, guarded by one mutex,
 * lets a file move name another open device by its handle value.
 */
#include "platform/DeviceRequests.h"

#include "platform/Errors.h"
#include "platform/StorageCommands.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

namespace Platform {

namespace {

// Copies the seven taken registers from the caller's block: features at index 0 through command at
// index 6, the same layout smart() fills. The previous (high-order) registers are read only for a
// 48-bit command.
void registersIn(const AtaPassThrough& h, AtaTaskFile& in)
{
    std::memcpy(in.current, h.currentTaskFile, 7);
    if (h.ataFlags & ATA_FLAGS_48BIT_COMMAND)
        std::memcpy(in.previous, h.previousTaskFile, 7);
}

// Both task files are zeroed before the copy, so any byte past the seven registers answers zero
// rather than what the caller sent. The previous registers come back whether or not the command
// was 48-bit.
void registersOut(const AtaTaskFile& r, AtaPassThrough& h)
{
    std::memset(h.currentTaskFile, 0, sizeof(h.currentTaskFile));
    std::memset(h.previousTaskFile, 0, sizeof(h.previousTaskFile));
    std::memcpy(h.currentTaskFile, r.current, 7);
    std::memcpy(h.previousTaskFile, r.previous, 7);
}

// True for SMART RETURN STATUS: the command register (index 6) holds SMART and the features
// register (index 0) holds RETURN_STATUS. Its answer is the register set, not a data buffer.
bool isSmartReturnStatus(const AtaTaskFile& regs)
{
    return regs.current[6] == AtaOpcode::SMART && regs.current[0] == SmartFeature::RETURN_STATUS;
}

// The codes request() handles. Any other code is refused with ERROR_INVALID_FUNCTION before the
// target is asked to admit it. Five of these codes have no case of their own in the dispatch and
// reach resizeRequest through its default branch: the partition info read, the grow, the NTFS
// volume data read, the extend and the shrink.
bool knownRequest(u32 code)
{
    switch (code) {
    case IOCTL_ATA_PASS_THROUGH_DIRECT:
    case IOCTL_ATA_PASS_THROUGH:
    case IOCTL_SCSI_PASS_THROUGH_DIRECT:
    case SMART_SEND_DRIVE_COMMAND:
    case SMART_RCV_DRIVE_DATA:
    case IOCTL_STORAGE_QUERY_PROPERTY:
    case IOCTL_STORAGE_GET_MEDIA_TYPES_EX:
    case FSCTL_IS_VOLUME_DIRTY:
    case IOCTL_DISK_GET_CACHE_INFORMATION:
    case IOCTL_DISK_SET_CACHE_INFORMATION:
    case IOCTL_STORAGE_PREDICT_FAILURE:
    case IOCTL_STORAGE_GET_DEVICE_NUMBER:
    case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS:
    case IOCTL_DISK_GET_PARTITION_INFO_EX:
    case IOCTL_DISK_GROW_PARTITION:
    case FSCTL_GET_NTFS_VOLUME_DATA:
    case FSCTL_GET_VOLUME_BITMAP:
    case FSCTL_GET_RETRIEVAL_POINTERS:
    case FSCTL_MOVE_FILE:
    case FSCTL_EXTEND_VOLUME:
    case FSCTL_SHRINK_VOLUME:
        return true;
    default:
        return false;
    }
}

// The devices open in this process. A request that names another handle inside its block (a
// file move names the file) is answered only for a handle that is open now.
std::mutex& openDevicesMutex()
{
    // A function-local static, so the mutex exists before the first device is built and needs no
    // order of static initialisation across files.
    static std::mutex mutex;
    return mutex;
}

// Keyed by object address. moveFile reads a caller's handle value as such an address and looks it
// up here before using it.
std::set<const DeviceRequests*>& openDevices()
{
    static std::set<const DeviceRequests*> devices;
    return devices;
}

}  // namespace

// Registers this device as open so moveFile may accept its address as a file handle. The
// registration lasts until the destructor.
DeviceRequests::DeviceRequests(std::unique_ptr<StorageTarget> target) : m_target(std::move(target))
{
    std::lock_guard<std::mutex> lock(openDevicesMutex());
    openDevices().insert(this);
}

// Takes the same mutex that moveFile holds while it uses another device. A device therefore cannot
// leave the set, or be destroyed, in the middle of a move that names it.
DeviceRequests::~DeviceRequests()
{
    std::lock_guard<std::mutex> lock(openDevicesMutex());
    openDevices().erase(this);
}

i32 DeviceRequests::request(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned,
                            DirectData direct)
{
    // count stays 0 unless a handler sets it. Handlers that answer no out block (setCache,
    // moveFile, and the resize commands that only take input) leave it at 0.
    u32 count = 0;
    // An unknown code never reaches the target. A known code still needs admit() to answer 0, and
    // any nonzero answer is returned as the request's error.
    i32 error = knownRequest(code) ? m_target->admit(code) : ERROR_INVALID_FUNCTION;
    if (error == 0) {
        switch (code) {
        case IOCTL_ATA_PASS_THROUGH_DIRECT:
            error = ataDirect(in, inSize, out, outSize, &count, direct);
            break;
        case IOCTL_ATA_PASS_THROUGH:
            error = ataBuffered(in, inSize, out, outSize, &count);
            break;
        case IOCTL_SCSI_PASS_THROUGH_DIRECT:
            error = scsi(in, inSize, out, outSize, &count, direct);
            break;
        case SMART_SEND_DRIVE_COMMAND:
        case SMART_RCV_DRIVE_DATA:
            error = smart(in, inSize, out, outSize, &count);
            break;
        case IOCTL_STORAGE_QUERY_PROPERTY:
            error = storageQuery(in, inSize, out, outSize, &count);
            break;
        case IOCTL_STORAGE_GET_MEDIA_TYPES_EX:
            error = mediaTypes(out, outSize, &count);
            break;
        case FSCTL_IS_VOLUME_DIRTY:
            error = volumeDirty(out, outSize, &count);
            break;
        case IOCTL_DISK_GET_CACHE_INFORMATION:
            error = getCache(out, outSize, &count);
            break;
        case IOCTL_DISK_SET_CACHE_INFORMATION:
            error = setCache(in, inSize);
            break;
        case IOCTL_STORAGE_PREDICT_FAILURE:
            error = predictFailure(out, outSize, &count);
            break;
        case IOCTL_STORAGE_GET_DEVICE_NUMBER:
            error = deviceNumber(out, outSize, &count);
            break;
        case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS:
            error = volumeExtents(out, outSize, &count);
            break;
        case FSCTL_GET_VOLUME_BITMAP:
            error = volumeBitmap(in, inSize, out, outSize, &count);
            break;
        case FSCTL_GET_RETRIEVAL_POINTERS:
            error = retrievalPointers(in, inSize, out, outSize, &count);
            break;
        case FSCTL_MOVE_FILE:
            error = moveFile(in, inSize);
            break;
        default:
            error = resizeRequest(code, in, inSize, out, outSize, &count);
            break;
        }
    }
    // Example: a bitmap request with room for 100 bitmap bytes behind the header, on a larger
    // volume, ends with ERROR_MORE_DATA and count equal to the header size plus 100.
    if (error != 0) {
        // A partial bitmap or run list (ERROR_MORE_DATA) tells how much of it was written: the
        // caller reads that part. Every other failure answers no bytes.
        const bool partial = error == ERROR_MORE_DATA && (code == FSCTL_GET_VOLUME_BITMAP || code == FSCTL_GET_RETRIEVAL_POINTERS);
        *returned = partial ? count : 0;
        return error;
    }
    *returned = count;
    return 0;
}

// The data moves through direct.data, not through the in or out blocks, so only the header is
// copied back. direct.size must cover dataTransferLength, and a nonzero length needs a buffer.
i32 DeviceRequests::ataDirect(const void* in, u32 inSize, void* out, u32 outSize, u32* returned, DirectData direct)
{
    if (!in || !out || inSize < sizeof(AtaPassThrough) || outSize < sizeof(AtaPassThrough))
        return ERROR_INVALID_PARAMETER;
    AtaPassThrough h;
    std::memcpy(&h, in, sizeof(h));
    if (h.length != sizeof(h) || h.dataTransferLength > direct.size || (h.dataTransferLength && !direct.data))
        return ERROR_INVALID_PARAMETER;
    // When neither DATA_IN nor DATA_OUT is set, the target is told 0 bytes even if the header
    // names a length.
    bool hasData = h.ataFlags & (ATA_FLAGS_DATA_IN | ATA_FLAGS_DATA_OUT);
    AtaTaskFile regs, back;
    registersIn(h, regs);
    if (i32 error = m_target->ataCommand(regs, h.ataFlags & ATA_FLAGS_48BIT_COMMAND, static_cast<u8*>(direct.data),
                                         hasData ? h.dataTransferLength : 0, back))
        return error;
    // The header goes back with the registers the drive answered; every other field keeps the
    // caller's value.
    registersOut(back, h);
    std::memcpy(out, &h, sizeof(h));
    *returned = sizeof(h);
    return 0;
}

// Like ataDirect, but the data lies inside the blocks themselves, at dataBufferOffset from the
// start of both the in and the out block. Data to the drive is taken from in; data from the drive
// is written into out at the same offset.
i32 DeviceRequests::ataBuffered(const void* in, u32 inSize, void* out, u32 outSize, u32* returned)
{
    if (!in || !out || inSize < sizeof(AtaPassThrough) || outSize < sizeof(AtaPassThrough))
        return ERROR_INVALID_PARAMETER;
    AtaPassThrough h;
    std::memcpy(&h, in, sizeof(h));
    bool hasData = h.ataFlags & (ATA_FLAGS_DATA_IN | ATA_FLAGS_DATA_OUT);
    // Summed in 64 bits so that an offset and length near the u32 limit cannot wrap and pass the
    // bounds check. Example: an offset of 512 with a 512-byte transfer gives end 1024, so both
    // blocks must hold 1024 bytes and a read answers 1024.
    u64 end = static_cast<u64>(h.dataBufferOffset) + h.dataTransferLength;
    if (h.length != sizeof(h) || (hasData && (h.dataBufferOffset < sizeof(h) || end > inSize || end > outSize)))
        return ERROR_INVALID_PARAMETER;
    // The transfer is staged in a local buffer. A write fills it from in, and a read is copied to
    // out only after the command succeeds. A command without data gets an empty buffer and length
    // 0.
    std::vector<u8> data(hasData ? h.dataTransferLength : 0);
    if (hasData && (h.ataFlags & ATA_FLAGS_DATA_OUT))
        std::memcpy(data.data(), static_cast<const u8*>(in) + h.dataBufferOffset, data.size());
    AtaTaskFile regs, back;
    registersIn(h, regs);
    if (i32 error = m_target->ataCommand(regs, h.ataFlags & ATA_FLAGS_48BIT_COMMAND, data.data(),
                                         static_cast<u32>(data.size()), back))
        return error;
    registersOut(back, h);
    std::memcpy(out, &h, sizeof(h));
    *returned = sizeof(h);
    if (hasData && (h.ataFlags & ATA_FLAGS_DATA_IN)) {
        std::memcpy(static_cast<u8*>(out) + h.dataBufferOffset, data.data(), data.size());
        *returned = static_cast<u32>(end);
    }
    return 0;
}

i32 DeviceRequests::scsi(const void* in, u32 inSize, void* out, u32 outSize, u32* returned, DirectData direct)
{
    if (!in || !out || inSize < sizeof(ScsiPassThroughDirect) || outSize < sizeof(ScsiPassThroughDirect))
        return ERROR_INVALID_PARAMETER;
    ScsiPassThroughDirect h;
    std::memcpy(&h, in, sizeof(h));
    // The CDB length must be 1 to sizeof(cdb), and the data must fit direct.size. The sense area
    // must lie inside out. Its length test is written as length > outSize - offset, which cannot
    // underflow because offset <= outSize is checked first.
    if (h.length != sizeof(h) || h.cdbLength == 0 || h.cdbLength > sizeof(h.cdb) ||
        h.dataTransferLength > direct.size || (h.dataTransferLength && !direct.data) ||
        h.senseInfoOffset > outSize || h.senseInfoLength > outSize - h.senseInfoOffset)
        return ERROR_INVALID_PARAMETER;
    // A zero length or SCSI_IOCTL_DATA_UNSPECIFIED means no data phase, and DATA_IN reads from the
    // device. Any other dataIn value is taken as a write.
    ScsiDirection direction = ScsiDirection::toDevice;
    if (h.dataTransferLength == 0 || h.dataIn == SCSI_IOCTL_DATA_UNSPECIFIED)
        direction = ScsiDirection::none;
    else if (h.dataIn == SCSI_IOCTL_DATA_IN)
        direction = ScsiDirection::fromDevice;
    ScsiReply reply;
    if (i32 error = m_target->scsiCommand(h.cdb, h.cdbLength, direction, static_cast<u8*>(direct.data),
                                          h.dataTransferLength, h.timeOutValue, reply))
        return error;
    // The status and the byte count actually moved replace the caller's values, so a short
    // transfer shows as a smaller dataTransferLength.
    h.scsiStatus = reply.status;
    h.dataTransferLength = reply.transferred;
    // Sense is cut to the caller's senseInfoLength. Example: offset 80, 18 sense bytes and room
    // for 32 answer 98 bytes; with no sense, only the header size is answered.
    u32 senseCount = std::min<u32>(static_cast<u32>(reply.sense.size()), h.senseInfoLength);
    std::memcpy(out, &h, sizeof(h));
    if (senseCount)
        std::memcpy(static_cast<u8*>(out) + h.senseInfoOffset, reply.sense.data(), senseCount);
    *returned = senseCount ? h.senseInfoOffset + senseCount : static_cast<u32>(sizeof(h));
    return 0;
}

// Builds an ATA command from the legacy SMART register block and runs it through a staging buffer,
// always as a 28-bit command. The answer is a SendCmdOutParams header followed by data or, for
// RETURN STATUS, the returned registers.
i32 DeviceRequests::smart(const void* in, u32 inSize, void* out, u32 outSize, u32* returned)
{
    if (!in || !out || inSize < sizeof(SendCmdInParams) || outSize < sizeof(SendCmdOutParams))
        return ERROR_INVALID_PARAMETER;
    SendCmdInParams p;
    std::memcpy(&p, in, sizeof(p));
    AtaTaskFile regs;
    regs.current[0] = p.driveRegs.featuresReg;
    regs.current[1] = p.driveRegs.sectorCountReg;
    regs.current[2] = p.driveRegs.sectorNumberReg;
    regs.current[3] = p.driveRegs.cylLowReg;
    regs.current[4] = p.driveRegs.cylHighReg;
    regs.current[5] = p.driveRegs.driveHeadReg;
    regs.current[6] = p.driveRegs.commandReg;
    // The bytes of out behind the header. This cannot underflow, because outSize was checked
    // against the header size.
    u32 room = outSize - static_cast<u32>(sizeof(SendCmdOutParams));
    // No SMART request moves more than 255 sectors, whatever sizes the caller claims.
    std::vector<u8> data(std::clamp<u32>(std::max(p.bufferSize, room), 512, 255 * 512), 0);
    // The caller data copied in is limited by three sizes: the bytes actually behind the header in
    // in, the declared bufferSize, and the staging size. The rest of the buffer stays zero.
    u32 given = std::min<u32>(
        {inSize - static_cast<u32>(sizeof(SendCmdInParams)), p.bufferSize, static_cast<u32>(data.size())});
    std::memcpy(data.data(), static_cast<const u8*>(in) + sizeof(SendCmdInParams), given);
    AtaTaskFile back;
    if (i32 error = m_target->ataCommand(regs, false, data.data(), static_cast<u32>(data.size()), back))
        return error;

    SendCmdOutParams result = {};
    // ERR set in the status register (index 6) marks the command failed. The error register is
    // then reported and no data is returned, except that RETURN STATUS still returns its
    // registers.
    bool failed = back.current[6] & AtaStatus::ERR;
    if (failed) {
        result.driverError = SMART_IDE_ERROR;
        result.ideError = back.current[0];
    }
    u32 count = 0;
    // RETURN STATUS answers the seven returned registers plus a zero byte as an IdeRegs block, cut
    // to room.
    if (isSmartReturnStatus(regs)) {
        IdeRegs r = {back.current[0], back.current[1], back.current[2], back.current[3],
                     back.current[4], back.current[5], back.current[6], 0};
        count = std::min<u32>(room, sizeof(r));
        std::memcpy(static_cast<u8*>(out) + sizeof(result), &r, count);
    } else if (!failed) {
        // A log read returns every sector it read; the other data requests one buffer.
        u32 moved = p.bufferSize;
        // Example: READ LOG with sector count 4 returns 2048 bytes, and a count of 0 is read as
        // one sector, 512 bytes. Either size is then cut to room and to the staging size.
        if (regs.current[6] == AtaOpcode::SMART && regs.current[0] == SmartFeature::READ_LOG)
            moved = std::max<u32>(regs.current[1], 1) * 512;
        count = std::min<u32>(room, std::min<u32>(moved, static_cast<u32>(data.size())));
        std::memcpy(static_cast<u8*>(out) + sizeof(result), data.data(), count);
    }
    // bufferSize reports only the bytes placed behind the header, so the caller sees the cut size,
    // not the size it asked for.
    result.bufferSize = count;
    std::memcpy(out, &result, sizeof(result));
    *returned = static_cast<u32>(sizeof(result)) + count;
    return 0;
}

// A buffer too small for the whole descriptor gets its beginning, as far as it reaches; one
// too small for the size fields gets nothing.
i32 DeviceRequests::storageQuery(const void* in, u32 inSize, void* out, u32 outSize, u32* returned)
{
    // Only the first 8 bytes of the query are required. The struct is zero-filled first, so a
    // shorter block leaves the later fields zero.
    if (!in || inSize < 8 || !out)
        return ERROR_INVALID_PARAMETER;
    StoragePropertyQuery q = {};
    std::memcpy(&q, in, std::min<u32>(inSize, sizeof(q)));
    // Only a standard query of the device property is answered; every other id or type gets
    // ERROR_INVALID_FUNCTION.
    if (q.propertyId != StorageDeviceProperty || q.queryType != PropertyStandardQuery)
        return ERROR_INVALID_FUNCTION;
    if (outSize < 8)
        return ERROR_INSUFFICIENT_BUFFER;
    StorageIdentity identity;
    if (i32 error = m_target->identity(identity))
        return error;
    // The descriptor is built whole from the target's identity, then cut to outSize.
    std::vector<u8> block = buildStorageDescriptor(identity);
    u32 count = std::min<u32>(static_cast<u32>(block.size()), outSize);
    std::memcpy(out, block.data(), count);
    *returned = count;
    return 0;
}

// Answers two 32-bit words, the disk device type and a zero, without asking the target.
i32 DeviceRequests::mediaTypes(void* out, u32 outSize, u32* returned)
{
    if (!out || outSize < 8)
        return ERROR_INSUFFICIENT_BUFFER;
    u32 words[2] = {FILE_DEVICE_DISK, 0};
    std::memcpy(out, words, sizeof(words));
    *returned = sizeof(words);
    return 0;
}

// Always answers a 4-byte zero word; the target is not consulted.
i32 DeviceRequests::volumeDirty(void* out, u32 outSize, u32* returned)
{
    if (!out || outSize < 4)
        return ERROR_INSUFFICIENT_BUFFER;
    std::memset(out, 0, 4);
    *returned = 4;
    return 0;
}

i32 DeviceRequests::getCache(void* out, u32 outSize, u32* returned)
{
    if (!out || outSize < sizeof(DiskCacheInformation))
        return ERROR_INSUFFICIENT_BUFFER;
    DiskCacheInformation info = {};
    if (i32 error = m_target->getCache(info))
        return error;
    std::memcpy(out, &info, sizeof(info));
    *returned = sizeof(info);
    return 0;
}

// The caller's cache settings go to the target unchanged. Its answer is the request's answer, and
// nothing is written back.
i32 DeviceRequests::setCache(const void* in, u32 inSize)
{
    if (!in || inSize < sizeof(DiskCacheInformation))
        return ERROR_INVALID_PARAMETER;
    DiskCacheInformation info;
    std::memcpy(&info, in, sizeof(info));
    return m_target->setCache(info);
}

i32 DeviceRequests::predictFailure(void* out, u32 outSize, u32* returned)
{
    if (!out || outSize < sizeof(StoragePredictFailure))
        return ERROR_INSUFFICIENT_BUFFER;
    StoragePredictFailure reply = {};
    if (i32 error = m_target->predictFailure(reply))
        return error;
    std::memcpy(out, &reply, sizeof(reply));
    *returned = sizeof(reply);
    return 0;
}

i32 DeviceRequests::deviceNumber(void* out, u32 outSize, u32* returned)
{
    if (!out || outSize < sizeof(StorageDeviceNumber))
        return ERROR_INSUFFICIENT_BUFFER;
    StorageDeviceNumber number = {};
    if (i32 error = m_target->deviceNumber(number))
        return error;
    std::memcpy(out, &number, sizeof(number));
    *returned = sizeof(number);
    return 0;
}

// The header always carries the count; a buffer without room for every extent gets the count
// alone and ERROR_MORE_DATA, as the volume manager answers.
i32 DeviceRequests::volumeExtents(void* out, u32 outSize, u32* returned)
{
    // Example: three extents with room only for the header and one record write the header with
    // count 3 and return ERROR_MORE_DATA. Because this code is not in request()'s partial list,
    // the caller is told 0 bytes.
    if (!out || outSize < sizeof(VolumeDiskExtentsHeader))
        return ERROR_INSUFFICIENT_BUFFER;
    std::vector<StorageExtent> extents;
    if (i32 error = m_target->volumeExtents(extents))
        return error;
    VolumeDiskExtentsHeader header = {static_cast<u32>(extents.size()), 0};
    std::memcpy(out, &header, sizeof(header));
    if (outSize < sizeof(header) + extents.size() * sizeof(DiskExtentRecord)) {
        *returned = sizeof(header);
        return ERROR_MORE_DATA;
    }
    u8* place = static_cast<u8*>(out) + sizeof(header);
    for (const StorageExtent& e : extents) {
        // The second field of each record is written as zero.
        DiskExtentRecord record = {e.diskNumber, 0, e.offset, e.length};
        std::memcpy(place, &record, sizeof(record));
        place += sizeof(record);
    }
    *returned = static_cast<u32>(place - static_cast<u8*>(out));
    return 0;
}

// The fixed-size requests of a live resize.
i32 DeviceRequests::resizeRequest(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned)
{
    // Each case checks its own fixed block size. Reads need a large enough out block
    // (ERROR_INSUFFICIENT_BUFFER); writes need a large enough in block (ERROR_INVALID_PARAMETER).
    switch (code) {
    case IOCTL_DISK_GET_PARTITION_INFO_EX: {
        if (!out || outSize < sizeof(PartitionInformationEx))
            return ERROR_INSUFFICIENT_BUFFER;
        PartitionInformationEx info = {};
        if (i32 error = m_target->partitionInfo(info))
            return error;
        std::memcpy(out, &info, sizeof(info));
        *returned = sizeof(info);
        return 0;
    }
    case FSCTL_GET_NTFS_VOLUME_DATA: {
        if (!out || outSize < sizeof(NtfsVolumeDataBuffer))
            return ERROR_INSUFFICIENT_BUFFER;
        NtfsVolumeDataBuffer data = {};
        if (i32 error = m_target->ntfsVolumeData(data))
            return error;
        std::memcpy(out, &data, sizeof(data));
        *returned = sizeof(data);
        return 0;
    }
    case IOCTL_DISK_GROW_PARTITION: {
        if (!in || inSize < sizeof(DiskGrowPartition))
            return ERROR_INVALID_PARAMETER;
        DiskGrowPartition grow;
        std::memcpy(&grow, in, sizeof(grow));
        return m_target->growPartition(grow);
    }
    case FSCTL_EXTEND_VOLUME: {
        // The in block carries a single 64-bit sector count.
        if (!in || inSize < sizeof(i64))
            return ERROR_INVALID_PARAMETER;
        i64 sectors;
        std::memcpy(&sectors, in, sizeof(sectors));
        return m_target->extendVolume(sectors);
    }
    case FSCTL_SHRINK_VOLUME: {
        if (!in || inSize < sizeof(ShrinkVolumeInformation))
            return ERROR_INVALID_PARAMETER;
        ShrinkVolumeInformation shrink;
        std::memcpy(&shrink, in, sizeof(shrink));
        return m_target->shrinkVolume(shrink);
    }
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

// The header always; as many bitmap bytes as the buffer holds behind it.
i32 DeviceRequests::volumeBitmap(const void* in, u32 inSize, void* out, u32 outSize, u32* returned)
{
    // The in block's first 8 bytes are the starting position handed to the target, and the out
    // block must at least hold the header.
    if (!in || inSize < sizeof(i64))
        return ERROR_INVALID_PARAMETER;
    if (!out || outSize < sizeof(VolumeBitmapHeader))
        return ERROR_INSUFFICIENT_BUFFER;
    i64 start;
    std::memcpy(&start, in, sizeof(start));
    VolumeBitmapHeader header = {};
    u32 written = 0;
    u8* bits = static_cast<u8*>(out) + sizeof(header);
    // The target writes bitmap bytes straight behind the header, up to the remaining space, and
    // reports in written how many it wrote. On ERROR_MORE_DATA the header is still written and the
    // error passed on, so request() answers the partial length.
    i32 error = m_target->volumeBitmap(start, header, bits, outSize - static_cast<u32>(sizeof(header)), written);
    if (error != 0 && error != ERROR_MORE_DATA)
        return error;
    std::memcpy(out, &header, sizeof(header));
    *returned = static_cast<u32>(sizeof(header)) + written;
    return error;
}

// As many extents as fit; ERROR_MORE_DATA when some did not.
i32 DeviceRequests::retrievalPointers(const void* in, u32 inSize, void* out, u32 outSize, u32* returned)
{
    if (!in || inSize < sizeof(i64))
        return ERROR_INVALID_PARAMETER;
    if (!out || outSize < sizeof(RetrievalPointersHeader))
        return ERROR_INSUFFICIENT_BUFFER;
    i64 start;
    std::memcpy(&start, in, sizeof(start));
    i64 first = 0;
    std::vector<RetrievalPointerExtent> extents;
    if (i32 error = m_target->retrievalPointers(start, first, extents))
        return error;
    // Extents that do not fit are dropped from the end, and the header's count is the number
    // written, not the total. Example: room for 2 of 5 extents answers 2 extents, the header size
    // plus two extents' bytes, and ERROR_MORE_DATA.
    const size_t room = (outSize - sizeof(RetrievalPointersHeader)) / sizeof(RetrievalPointerExtent);
    const size_t count = std::min(room, extents.size());
    RetrievalPointersHeader header = {static_cast<u32>(count), 0, first};
    std::memcpy(out, &header, sizeof(header));
    if (count)
        std::memcpy(static_cast<u8*>(out) + sizeof(header), extents.data(), count * sizeof(RetrievalPointerExtent));
    *returned = static_cast<u32>(sizeof(header) + count * sizeof(RetrievalPointerExtent));
    return count < extents.size() ? ERROR_MORE_DATA : 0;
}

i32 DeviceRequests::moveFile(const void* in, u32 inSize)
{
    if (!in || inSize < sizeof(MoveFileData))
        return ERROR_INVALID_PARAMETER;
    MoveFileData move;
    std::memcpy(&move, in, sizeof(move));
    // The handle is only taken for one of this process's open devices, and held open while the
    // move runs.
    std::lock_guard<std::mutex> lock(openDevicesMutex());
    // The handle value is read as a DeviceRequests address and dereferenced only once it is found
    // in the set. A value that names no open device answers ERROR_INVALID_HANDLE.
    auto* file = reinterpret_cast<const DeviceRequests*>(static_cast<uintptr_t>(move.fileHandle));
    if (!openDevices().count(file))
        return ERROR_INVALID_HANDLE;
    // The other device's target is passed as the file. Every device's construction and destruction
    // waits while this call runs, because the mutex is held until it returns.
    return m_target->moveFile(*file->m_target, move.startingVcn, move.startingLcn, move.clusterCount);
}

}  // namespace Platform
