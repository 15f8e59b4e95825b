/*
 * Emulates a set of storage devices loaded from a machine file and answers Windows-style device
 * control requests on them. forFile keeps one EmulatedMachine per file path in a map guarded by a
 * single mutex. open hands out either a volume handle or a drive handle, and a drive handle holds
 * a share on an EmulatedDrive until it is destroyed. A drive handle's control checks each request
 * in a fixed order (known code, injected fault for its kind, transport refusal), then decodes the
 * caller's buffers into ATA register sets or SCSI command blocks. It runs them on the drive and
 * writes the results back in the Windows layouts. Failures return false and leave the Windows
 * error as the thread's last OS error.
 */
#include "platform/EmulatedMachine.h"

#include "platform/Errors.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace Platform {

namespace {

// The request paths report failure through this, so each false they return comes with its error
// already recorded for errorOf to pick up.
bool fail(i32 error)
{
    setLastError(error);
    return false;
}

// A handle on an emulated drive: decodes the request blocks for the drive's transport.
class EmulatedDriveHandle : public Device {
public:
    // The handle holds shared ownership of the drive, so the drive stays alive while the handle
    // lives. exclusive must match what acquire was given, because the destructor gives the share
    // back the same way.
    EmulatedDriveHandle(const std::string& path, std::shared_ptr<EmulatedDrive> drive, bool exclusive)
        : m_path(path), m_drive(std::move(drive)), m_exclusive(exclusive)
    {
    }
    ~EmulatedDriveHandle() override { m_drive->release(m_exclusive); }

    const std::string& path() const override { return m_path; }

    bool control(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned,
                 DirectData direct) override
    {
        // A code with no kind is unknown and is refused before the drive sees it. The kind text is
        // also what the drive's requestFault uses to decide whether to fail this kind of request.
        const char* kind = requestKind(code);
        if (!kind)
            return fail(ERROR_INVALID_FUNCTION);
        // An injected fault is checked before the transport, so a drive set to fail a kind of
        // request fails it with that error even when its transport would refuse the request
        // anyway.
        if (i32 fault = m_drive->requestFault(kind))
            return fail(fault);
        if (i32 refusal = transportRefusal(code))
            return fail(refusal);
        // Every case below is reached only after transportRefusal returned 0, so the handlers only
        // see requests that the drive's transport carries.
        switch (code) {
        case IOCTL_ATA_PASS_THROUGH_DIRECT:
            return ataDirect(in, inSize, out, outSize, returned, direct);
        case IOCTL_ATA_PASS_THROUGH:
            return ataBuffered(in, inSize, out, outSize, returned);
        case IOCTL_SCSI_PASS_THROUGH_DIRECT:
            return scsi(in, inSize, out, outSize, returned, direct);
        case SMART_SEND_DRIVE_COMMAND:
        case SMART_RCV_DRIVE_DATA:
            return smart(in, inSize, out, outSize, returned);
        case IOCTL_STORAGE_QUERY_PROPERTY:
            return storageQuery(in, inSize, out, outSize, returned);
        case IOCTL_STORAGE_GET_MEDIA_TYPES_EX:
            return mediaTypes(out, outSize, returned);
        case IOCTL_DISK_GET_CACHE_INFORMATION:
            return getCache(out, outSize, returned);
        case IOCTL_DISK_SET_CACHE_INFORMATION:
            return setCache(in, inSize);
        case IOCTL_STORAGE_PREDICT_FAILURE:
            return predictFailure(out, outSize, returned);
        default:
            return fail(ERROR_INVALID_FUNCTION);
        }
    }

private:
    static const char* requestKind(u32 code)
    {
        switch (code) {
        case IOCTL_ATA_PASS_THROUGH_DIRECT:
            return "ata-direct";
        case IOCTL_ATA_PASS_THROUGH:
            return "ata-buffered";
        case IOCTL_SCSI_PASS_THROUGH_DIRECT:
            return "scsi";
        case SMART_SEND_DRIVE_COMMAND:
        case SMART_RCV_DRIVE_DATA:
            return "smart";
        case IOCTL_STORAGE_QUERY_PROPERTY:
            return "storage-query";
        case IOCTL_STORAGE_GET_MEDIA_TYPES_EX:
            return "media-types";
        case IOCTL_DISK_GET_CACHE_INFORMATION:
            return "get-cache";
        case IOCTL_DISK_SET_CACHE_INFORMATION:
            return "set-cache";
        case IOCTL_STORAGE_PREDICT_FAILURE:
            return "predict-failure";
        default:
            return nullptr;
        }
    }

    // The Windows error a request fails with because the drive's transport does not carry it.
    i32 transportRefusal(u32 code) const
    {
        // Example: a drive with transport ataBuffered gets ERROR_INVALID_PARAMETER for a direct
        // ATA request, but it is served for buffered ATA and SMART. A scsi drive refuses both ATA
        // forms with ERROR_INVALID_FUNCTION but takes SCSI pass-through.
        MachineTransport t = m_drive->record().transport;
        switch (code) {
        case IOCTL_ATA_PASS_THROUGH_DIRECT:
            if (t == MachineTransport::ataBuffered)
                return ERROR_INVALID_PARAMETER;
            return t == MachineTransport::ata ? 0 : ERROR_INVALID_FUNCTION;
        case IOCTL_ATA_PASS_THROUGH:
            return (t == MachineTransport::ata || t == MachineTransport::ataBuffered) ? 0 : ERROR_INVALID_FUNCTION;
        case SMART_SEND_DRIVE_COMMAND:
        case SMART_RCV_DRIVE_DATA:
            return (t == MachineTransport::ata || t == MachineTransport::ataBuffered || t == MachineTransport::smart)
                       ? 0
                       : ERROR_INVALID_FUNCTION;
        case IOCTL_SCSI_PASS_THROUGH_DIRECT:
            return (t == MachineTransport::smart || t == MachineTransport::none) ? ERROR_INVALID_FUNCTION : 0;
        case IOCTL_DISK_GET_CACHE_INFORMATION:
        case IOCTL_DISK_SET_CACHE_INFORMATION:
            return t == MachineTransport::none ? ERROR_INVALID_FUNCTION : 0;
        case IOCTL_STORAGE_PREDICT_FAILURE:
            // The disk driver answers it through SMART, which only a drive that speaks ATA has.
            return (t == MachineTransport::scsi || t == MachineTransport::none) ? ERROR_INVALID_FUNCTION : 0;
        // Codes with no transport rule, such as the storage query and media types, pass for every
        // transport.
        default:
            return 0;
        }
    }

    static void registersIn(const AtaPassThrough& h, AtaTaskFile& in)
    {
        // Seven task-file bytes are copied. The previous bytes are filled only for a 48-bit
        // command; otherwise in.previous keeps whatever AtaTaskFile starts with.
        std::memcpy(in.current, h.currentTaskFile, 7);
        if (h.ataFlags & ATA_FLAGS_48BIT_COMMAND)
            std::memcpy(in.previous, h.previousTaskFile, 7);
    }

    static void registersOut(const AtaTaskFile& r, AtaPassThrough& h)
    {
        // Both header arrays are cleared before the seven bytes are copied. If an array is longer
        // than seven bytes, its extra bytes go back to the caller as zero rather than as what the
        // caller sent.
        std::memset(h.currentTaskFile, 0, sizeof(h.currentTaskFile));
        std::memset(h.previousTaskFile, 0, sizeof(h.previousTaskFile));
        std::memcpy(h.currentTaskFile, r.current, 7);
        std::memcpy(h.previousTaskFile, r.previous, 7);
    }

    bool ataDirect(const void* in, u32 inSize, void* out, u32 outSize, u32* returned, DirectData direct)
    {
        // Both the input and the output buffer must hold the full header; the data itself travels
        // separately, in direct.
        if (!in || !out || inSize < sizeof(AtaPassThrough) || outSize < sizeof(AtaPassThrough))
            return fail(ERROR_INVALID_PARAMETER);
        AtaPassThrough h;
        std::memcpy(&h, in, sizeof(h));
        // The header must state its own size. The transfer length must also fit in the direct
        // buffer, and that buffer must exist when the length is not zero. Example:
        // dataTransferLength 512 with direct.size 256 fails with ERROR_INVALID_PARAMETER.
        if (h.length != sizeof(h) || h.dataTransferLength > direct.size ||
            (h.dataTransferLength && !direct.data))
            return fail(ERROR_INVALID_PARAMETER);
        // Without a data-in or data-out flag, the drive is given a length of 0 even when the
        // header names one, though the direct pointer is still passed on.
        bool hasData = h.ataFlags & (ATA_FLAGS_DATA_IN | ATA_FLAGS_DATA_OUT);
        AtaTaskFile regs;
        registersIn(h, regs);
        AtaOutcome o = m_drive->executeAta(regs, h.ataFlags & ATA_FLAGS_48BIT_COMMAND, static_cast<u8*>(direct.data),
                                           hasData ? h.dataTransferLength : 0);
        // A timeout fails before the header is written back, so out keeps whatever it held.
        if (o.timedOut)
            return fail(ERROR_SEM_TIMEOUT);
        registersOut(o.registers, h);
        std::memcpy(out, &h, sizeof(h));
        *returned = sizeof(h);
        return true;
    }

    bool ataBuffered(const void* in, u32 inSize, void* out, u32 outSize, u32* returned)
    {
        if (!in || !out || inSize < sizeof(AtaPassThrough) || outSize < sizeof(AtaPassThrough))
            return fail(ERROR_INVALID_PARAMETER);
        AtaPassThrough h;
        std::memcpy(&h, in, sizeof(h));
        bool hasData = h.ataFlags & (ATA_FLAGS_DATA_IN | ATA_FLAGS_DATA_OUT);
        // The end is summed in 64 bits, so a large offset plus a large length cannot wrap past the
        // 32-bit sizes it is checked against. Example: offset sizeof(h) with length 512 needs
        // inSize and outSize of at least sizeof(h) + 512.
        u64 end = static_cast<u64>(h.dataBufferOffset) + h.dataTransferLength;
        // When a data flag is set, the data area must start after the header and end inside both
        // buffers. The offset is not checked when there is no data.
        if (h.length != sizeof(h) ||
            (hasData && (h.dataBufferOffset < sizeof(h) || end > inSize || end > outSize)))
            return fail(ERROR_INVALID_PARAMETER);
        // The drive works on a private copy. Data-out bytes are copied in from the input buffer
        // before the command, and data-in bytes are copied to the output buffer after it.
        std::vector<u8> data(hasData ? h.dataTransferLength : 0);
        if (hasData && (h.ataFlags & ATA_FLAGS_DATA_OUT))
            std::memcpy(data.data(), static_cast<const u8*>(in) + h.dataBufferOffset, data.size());
        AtaTaskFile regs;
        registersIn(h, regs);
        AtaOutcome o = m_drive->executeAta(regs, h.ataFlags & ATA_FLAGS_48BIT_COMMAND, data.data(),
                                           static_cast<u32>(data.size()));
        if (o.timedOut)
            return fail(ERROR_SEM_TIMEOUT);
        registersOut(o.registers, h);
        std::memcpy(out, &h, sizeof(h));
        *returned = sizeof(h);
        // For data-in, the returned count covers everything up to end, including any gap between
        // the header and dataBufferOffset; otherwise it covers only the header.
        if (hasData && (h.ataFlags & ATA_FLAGS_DATA_IN)) {
            std::memcpy(static_cast<u8*>(out) + h.dataBufferOffset, data.data(), data.size());
            *returned = static_cast<u32>(end);
        }
        return true;
    }

    bool scsi(const void* in, u32 inSize, void* out, u32 outSize, u32* returned, DirectData direct)
    {
        if (!in || !out || inSize < sizeof(ScsiPassThroughDirect) || outSize < sizeof(ScsiPassThroughDirect))
            return fail(ERROR_INVALID_PARAMETER);
        ScsiPassThroughDirect h;
        std::memcpy(&h, in, sizeof(h));
        // The CDB length must run from 1 up to the size of cdb, and the sense area must fit inside
        // out. Checking senseInfoOffset against outSize first keeps outSize - senseInfoOffset from
        // wrapping.
        if (h.length != sizeof(h) || h.cdbLength == 0 || h.cdbLength > sizeof(h.cdb) ||
            h.dataTransferLength > direct.size || (h.dataTransferLength && !direct.data) ||
            h.senseInfoOffset > outSize || h.senseInfoLength > outSize - h.senseInfoOffset)
            return fail(ERROR_INVALID_PARAMETER);
        ScsiOutcome o = m_drive->executeScsi(h.cdb, h.cdbLength, static_cast<u8*>(direct.data), h.dataTransferLength);
        if (o.timedOut)
            return fail(ERROR_SEM_TIMEOUT);
        // dataTransferLength is overwritten with what the drive actually moved, so the caller sees
        // a short transfer as a smaller length.
        h.scsiStatus = o.status;
        h.dataTransferLength = o.transferred;
        // Sense data is cut to the caller's sense length. Example: 32 sense bytes from the drive
        // with senseInfoLength 18 copy 18 bytes, and returned becomes senseInfoOffset + 18.
        // Without sense data, returned is the header size only.
        u32 senseCount = std::min<u32>(static_cast<u32>(o.sense.size()), h.senseInfoLength);
        std::memcpy(out, &h, sizeof(h));
        if (senseCount)
            std::memcpy(static_cast<u8*>(out) + h.senseInfoOffset, o.sense.data(), senseCount);
        *returned = senseCount ? h.senseInfoOffset + senseCount : static_cast<u32>(sizeof(h));
        return true;
    }

    bool smart(const void* in, u32 inSize, void* out, u32 outSize, u32* returned)
    {
        // The input is a header followed by the caller's data; the output is a header followed by
        // room for the reply.
        if (!in || !out || inSize < sizeof(SendCmdInParams) || outSize < sizeof(SendCmdOutParams))
            return fail(ERROR_INVALID_PARAMETER);
        SendCmdInParams p;
        std::memcpy(&p, in, sizeof(p));
        AtaTaskFile regs;
        // The IDE register block is spread into current[0] to current[6], features first and
        // command last. The checks below read the registers by those indexes.
        regs.current[0] = p.driveRegs.featuresReg;
        regs.current[1] = p.driveRegs.sectorCountReg;
        regs.current[2] = p.driveRegs.sectorNumberReg;
        regs.current[3] = p.driveRegs.cylLowReg;
        regs.current[4] = p.driveRegs.cylHighReg;
        regs.current[5] = p.driveRegs.driveHeadReg;
        regs.current[6] = p.driveRegs.commandReg;
        // room is the part of out past its header. outSize was checked to be at least that header,
        // so this subtraction cannot wrap.
        u32 room = outSize - static_cast<u32>(sizeof(SendCmdOutParams));
        // No SMART request moves more than 255 sectors, whatever sizes the caller claims.
        std::vector<u8> data(std::clamp<u32>(std::max(p.bufferSize, room), 512, 255 * 512), 0);
        // The drive buffer holds at least one and at most 255 sectors. Example: bufferSize 512
        // with 1024 bytes of room gives 1024 bytes, and bufferSize 0 with no room still gives 512.
        // given copies no more than the input holds past its header, than bufferSize claims, or
        // than the buffer holds; the rest stays zero.
        u32 given = std::min<u32>({inSize - static_cast<u32>(sizeof(SendCmdInParams)), p.bufferSize,
                                   static_cast<u32>(data.size())});
        std::memcpy(data.data(), static_cast<const u8*>(in) + sizeof(SendCmdInParams), given);
        // The whole buffer goes to the drive whatever the command, and the command is never sent
        // as 48-bit.
        AtaOutcome o = m_drive->executeAta(regs, false, data.data(), static_cast<u32>(data.size()));
        if (o.timedOut)
            return fail(ERROR_SEM_TIMEOUT);

        SendCmdOutParams result = {};
        // Bit 0 of the returned command byte marks a failed command here. The reply then carries
        // SMART_IDE_ERROR and the returned features byte, and data is copied only when registers
        // are being returned.
        if (o.registers.current[6] & 0x01) {
            result.driverError = SMART_IDE_ERROR;
            result.ideError = o.registers.current[0];
        }
        u32 count = 0;
        // For command 0xB0 with features 0xDA, the reply carries the eight returned register bytes
        // (the last one zero) instead of data, cut to room.
        bool returnsRegisters = regs.current[6] == 0xB0 && regs.current[0] == 0xDA;
        if (returnsRegisters) {
            IdeRegs back = {o.registers.current[0], o.registers.current[1], o.registers.current[2],
                            o.registers.current[3], o.registers.current[4], o.registers.current[5],
                            o.registers.current[6], 0};
            count = std::min<u32>(room, sizeof(back));
            std::memcpy(static_cast<u8*>(out) + sizeof(result), &back, count);
        } else if (!(o.registers.current[6] & 0x01)) {
            // A log read returns every sector it read; the other data requests one sector.
            u32 moved = p.bufferSize;
            // Example: features 0xD5 with a sector count of 4 moves 2048 bytes, and a count of 0
            // counts as one sector, 512 bytes. The copy is then capped by room and by the size of
            // the drive buffer.
            if (regs.current[6] == 0xB0 && regs.current[0] == 0xD5)
                moved = std::max<u32>(regs.current[1], 1) * 512;
            count = std::min<u32>(room, std::min<u32>(moved, static_cast<u32>(data.size())));
            std::memcpy(static_cast<u8*>(out) + sizeof(result), data.data(), count);
        }
        // The reply's bufferSize and the returned count include only the bytes actually copied
        // after the header.
        result.bufferSize = count;
        std::memcpy(out, &result, sizeof(result));
        *returned = static_cast<u32>(sizeof(result)) + count;
        return true;
    }

    bool storageQuery(const void* in, u32 inSize, void* out, u32 outSize, u32* returned)
    {
        // Only 8 input bytes are required. A shorter query is read into a zeroed struct, so any
        // fields it lacks read as 0.
        if (!in || inSize < 8 || !out)
            return fail(ERROR_INVALID_PARAMETER);
        StoragePropertyQuery q = {};
        std::memcpy(&q, in, std::min<u32>(inSize, sizeof(q)));
        // Only the standard device-property query is answered; any other property or query type
        // gives ERROR_INVALID_FUNCTION.
        if (q.propertyId != StorageDeviceProperty || q.queryType != PropertyStandardQuery)
            return fail(ERROR_INVALID_FUNCTION);
        const MachineDrive& s = m_drive->record();
        StorageDeviceDescriptor d = {};
        d.version = sizeof(d);
        d.busType = s.busType;
        std::string texts;
        // Each non-empty text is appended with a terminating NUL, and its offset is counted from
        // the start of the descriptor; an empty text keeps offset 0. Example: vendor "ABC" gets
        // sizeof(d), and the model then starts at sizeof(d) + 4.
        auto place = [&](const std::string& text, u32& offset) {
            if (text.empty())
                return;
            offset = static_cast<u32>(sizeof(d) + texts.size());
            texts += text;
            texts += '\0';
        };
        place(s.vendor, d.vendorIdOffset);
        place(s.model, d.productIdOffset);
        place(s.firmware, d.productRevisionOffset);
        place(encodeDescriptorSerial(s.serial), d.serialNumberOffset);
        d.size = static_cast<u32>(sizeof(d) + texts.size());
        const u8* header = reinterpret_cast<const u8*>(&d);
        std::vector<u8> block(header, header + sizeof(d));
        block.insert(block.end(), texts.begin(), texts.end());
        // A short buffer gets the block cut to outSize bytes, and returned reports how many were
        // written. Below 8 bytes, the request fails with ERROR_INSUFFICIENT_BUFFER instead.
        u32 count = std::min<u32>(d.size, outSize);
        if (count < 8)
            return fail(ERROR_INSUFFICIENT_BUFFER);
        std::memcpy(out, block.data(), count);
        *returned = count;
        return true;
    }

    // The drive's caches: look-ahead is always on, the write cache is the drive's own flag; a
    // SET FEATURES switch is not kept over a power cycle, so the parameters are not savable.
    bool getCache(void* out, u32 outSize, u32* returned)
    {
        // A buffer that is too small is refused outright rather than filled in part.
        if (!out || outSize < sizeof(DiskCacheInformation))
            return fail(ERROR_INSUFFICIENT_BUFFER);
        DiskCacheInformation info = {};
        info.parametersSavable = 0;
        info.readCacheEnabled = 1;
        info.writeCacheEnabled = m_drive->writeCacheEnabled() ? 1 : 0;
        std::memcpy(out, &info, sizeof(info));
        *returned = sizeof(info);
        return true;
    }

    // Switches the write cache the way the disk driver does for an ATA drive: SET FEATURES.
    bool setCache(const void* in, u32 inSize)
    {
        if (!in || inSize < sizeof(DiskCacheInformation))
            return fail(ERROR_INVALID_PARAMETER);
        DiskCacheInformation info;
        std::memcpy(&info, in, sizeof(info));
        AtaTaskFile regs;
        // The features byte is 0x02 when info.writeCacheEnabled is set and 0x82 when it is clear;
        // no other field of the request is used.
        regs.current[0] = info.writeCacheEnabled ? 0x02 : 0x82;
        regs.current[6] = 0xEF;
        AtaOutcome o = m_drive->executeAta(regs, false, nullptr, 0);
        if (o.timedOut)
            return fail(ERROR_SEM_TIMEOUT);
        // A failed-command bit from the drive becomes ERROR_IO_DEVICE. Nothing is written back to
        // the caller, even on success.
        if (o.registers.current[6] & 0x01)
            return fail(ERROR_IO_DEVICE);
        return true;
    }

    // The failure prediction of an ATA drive: SMART RETURN STATUS gives the verdict, SMART READ
    // DATA the vendor-specific bytes (zeros when it cannot be read).
    bool predictFailure(void* out, u32 outSize, u32* returned)
    {
        if (!out || outSize < sizeof(StoragePredictFailure))
            return fail(ERROR_INSUFFICIENT_BUFFER);
        AtaTaskFile regs;
        // The cylinder bytes stay set for both runs; only the features byte changes, to 0xD0, for
        // the data read.
        regs.current[0] = 0xDA;
        regs.current[3] = 0x4F;
        regs.current[4] = 0xC2;
        regs.current[6] = 0xB0;
        AtaOutcome status = m_drive->executeAta(regs, false, nullptr, 0);
        if (status.timedOut)
            return fail(ERROR_SEM_TIMEOUT);
        if (status.registers.current[6] & 0x01)
            return fail(ERROR_IO_DEVICE);
        StoragePredictFailure reply = {};
        // The verdict is true only when the drive returns the cylinder pair 0xF4 and 0x2C; any
        // other pair reads as no failure predicted.
        reply.predictFailure = status.registers.current[3] == 0xF4 && status.registers.current[4] == 0x2C;
        regs.current[0] = 0xD0;
        AtaOutcome data = m_drive->executeAta(regs, false, reply.vendorSpecific, sizeof(reply.vendorSpecific));
        // A failed or timed-out data read does not fail the request: the verdict is still
        // returned, with zeroed vendor bytes.
        if (data.timedOut || (data.registers.current[6] & 0x01))
            std::memset(reply.vendorSpecific, 0, sizeof(reply.vendorSpecific));
        std::memcpy(out, &reply, sizeof(reply));
        *returned = sizeof(reply);
        return true;
    }

    static bool mediaTypes(void* out, u32 outSize, u32* returned)
    {
        if (!out || outSize < 8)
            return fail(ERROR_INSUFFICIENT_BUFFER);
        // The reply is eight bytes: FILE_DEVICE_DISK followed by a zero word.
        u32 words[2] = {FILE_DEVICE_DISK, 0};
        std::memcpy(out, words, sizeof(words));
        *returned = sizeof(words);
        return true;
    }

    std::string m_path;
    std::shared_ptr<EmulatedDrive> m_drive;
    bool m_exclusive;
};

// A handle on an emulated volume: it only answers that it is a volume.
class EmulatedVolumeHandle : public Device {
public:
    explicit EmulatedVolumeHandle(const std::string& path) : m_path(path) {}

    const std::string& path() const override { return m_path; }

    // Only the volume-dirty query is answered, always with four zero bytes; the input buffer is
    // ignored.
    bool control(u32 code, const void*, u32, void* out, u32 outSize, u32* returned, DirectData) override
    {
        if (code != FSCTL_IS_VOLUME_DIRTY)
            return fail(ERROR_INVALID_FUNCTION);
        if (!out || outSize < 4)
            return fail(ERROR_INSUFFICIENT_BUFFER);
        std::memset(out, 0, 4);
        *returned = 4;
        return true;
    }

private:
    std::string m_path;
};

}  // namespace

namespace {

// A function-local static is built on the first call, so forFile and release do not depend on the
// order in which other statics are initialised.
std::mutex& machinesMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, std::shared_ptr<EmulatedMachine>>& machines()
{
    static std::map<std::string, std::shared_ptr<EmulatedMachine>> all;
    return all;
}

}  // namespace

// The entry is taken out of the map under the lock, but the attachment is released after the lock
// is dropped, so other machine calls are not blocked meanwhile. An unknown path does nothing.
// Holders of the shared pointer keep the object alive, and the next forFile builds a new machine.
void EmulatedMachine::release(const std::string& path)
{
    std::shared_ptr<EmulatedMachine> machine;
    {
        std::lock_guard<std::mutex> lock(machinesMutex());
        auto it = machines().find(path);
        if (it == machines().end())
            return;
        machine = std::move(it->second);
        machines().erase(it);
    }
    if (machine->m_attachment)
        machine->m_attachment->release();
}

MachineAttachment& EmulatedMachine::attachment()
{
    // The machine-map mutex also guards building the attachment, so concurrent first calls create
    // only one. It is built from the drive records as they stand at that moment.
    std::lock_guard<std::mutex> lock(machinesMutex());
    if (!m_attachment) {
        std::vector<MachineDrive> records;
        for (const auto& entry : m_drives)
            records.push_back(entry.second->record());
        m_attachment = std::make_unique<MachineAttachment>(records);
    }
    return *m_attachment;
}

std::shared_ptr<EmulatedMachine> EmulatedMachine::forFile(const std::string& path)
{
    std::lock_guard<std::mutex> lock(machinesMutex());
    auto& machines = Platform::machines();
    // operator[] inserts an empty slot for a new path, which is then filled. Because the machine
    // is constructed under the lock, a slow load blocks every other forFile and release call. A
    // machine whose file failed to load stays cached until release.
    std::shared_ptr<EmulatedMachine>& machine = machines[path];
    if (!machine)
        machine = std::make_shared<EmulatedMachine>(path);
    return machine;
}

EmulatedMachine::EmulatedMachine(const std::string& path)
{
    MachineFile file;
    // When loading fails, m_error holds the message from loadMachineFile and the machine keeps no
    // drives or volumes.
    m_loaded = loadMachineFile(path, file, m_error);
    if (!m_loaded)
        return;
    for (const MachineDrive& d : file.drives) {
        // The partition table goes into a new image before anything opens the drive (opening
        // creates a blank image).
        if (!d.table.empty() && d.mediaPresent)
            prepareDriveImage(d);
        // A later drive with the same path replaces the earlier one in the map.
        m_drives[d.path] = std::make_shared<EmulatedDrive>(d);
    }
    for (const MachineVolume& v : file.volumes)
        m_volumes.push_back(v.path);
}

// Paths come back in the map's sorted order, unlike volumePaths, which keeps the file's order.
std::vector<std::string> EmulatedMachine::drivePaths() const
{
    std::vector<std::string> paths;
    for (const auto& entry : m_drives)
        paths.push_back(entry.first);
    return paths;
}

std::vector<std::string> EmulatedMachine::volumePaths() const
{
    return m_volumes;
}

std::shared_ptr<EmulatedDrive> EmulatedMachine::drive(const std::string& path) const
{
    auto it = m_drives.find(path);
    return it == m_drives.end() ? nullptr : it->second;
}

// Volumes are looked up before drives, and the access mask is not used. A share mode of 0 asks for
// exclusive use; when acquire refuses, the open fails with ERROR_SHARING_VIOLATION.
std::unique_ptr<Device> EmulatedMachine::open(const std::string& path, u32, u32 shareMode)
{
    if (std::find(m_volumes.begin(), m_volumes.end(), path) != m_volumes.end())
        return std::make_unique<EmulatedVolumeHandle>(path);
    std::shared_ptr<EmulatedDrive> d = drive(path);
    if (!d) {
        setLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    bool exclusive = shareMode == 0;
    if (!d->acquire(exclusive)) {
        setLastError(ERROR_SHARING_VIOLATION);
        return nullptr;
    }
    return std::make_unique<EmulatedDriveHandle>(path, d, exclusive);
}

}  // namespace Platform
