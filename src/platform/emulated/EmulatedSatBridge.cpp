/*
 * Translates SCSI to ATA for an emulated drive. executeScsi intercepts 16-byte ATA PASS-THROUGH
 * commands and hands every other CDB to the drive's own SCSI handler. A pass-through CDB is
 * unpacked into an ATA task file and sent to the drive's ATA handler. When the record's satDevices
 * setting puts no device at the addressed position, the bridge answers with an abort instead. The
 * resulting registers return in sense data when the command failed or the caller asked for them,
 * in fixed or descriptor format as the drive record chooses.
 */
#include "platform/emulated/EmulatedSatBridge.h"

#include "platform/StorageCommands.h"

namespace Platform {

namespace {

// The ASCQ of "ATA pass through information available" (ASC 0x00).
constexpr u8 kPassThroughInformation = 0x1D;

}  // namespace

EmulatedSatBridge::EmulatedSatBridge(EmulatedDrive& drive) : m_drive(drive) {}

ScsiOutcome EmulatedSatBridge::executeScsi(const u8* cdb, u32 cdbLength, u8* data, u32 dataSize)
{
    // A pass-through opcode with fewer than 16 CDB bytes goes to the drive like any other command.
    if (cdbLength >= 16 && cdb[0] == ScsiOpcode::ATA_PASS_THROUGH_16)
        return ataPassThrough16(cdb, data, dataSize);
    return m_drive.executeScsi(cdb, cdbLength, data, dataSize);
}

ScsiOutcome EmulatedSatBridge::ataPassThrough16(const u8* cdb, u8* data, u32 dataSize)
{
    const MachineDrive& record = m_drive.record();
    // Byte 1 bit 0 is the extend flag, which brings in the previous register bytes from CDB bytes
    // 3, 5, 7, 9 and 11. Byte 2 bit 5 asks for the registers back even on success.
    bool extend = cdb[1] & 0x01;
    bool ckCond = cdb[2] & 0x20;
    AtaTaskFile in;
    in.current[rFeatures] = cdb[4];
    in.current[rCount] = cdb[6];
    in.current[rLow] = cdb[8];
    in.current[rMid] = cdb[10];
    in.current[rHigh] = cdb[12];
    in.current[rDevice] = cdb[13];
    in.current[rCommand] = cdb[14];
    if (extend) {
        in.previous[rFeatures] = cdb[3];
        in.previous[rCount] = cdb[5];
        in.previous[rLow] = cdb[7];
        in.previous[rMid] = cdb[9];
        in.previous[rHigh] = cdb[11];
    }
    // Bit 4 of the device register addresses the slave. The drive is told it is addressed as a
    // distinct slave only under the distinct setting.
    bool slave = in.current[rDevice] & 0x10;
    bool present = true;
    switch (record.satDevices) {
    case MachineSatDevices::master:
        present = !slave;
        break;
    case MachineSatDevices::slave:
        present = slave;
        break;
    case MachineSatDevices::both:
    case MachineSatDevices::distinct:
        break;
    }

    AtaOutcome ata;
    if (present) {
        ata = m_drive.executeAta(in, extend, data, dataSize, slave && record.satDevices == MachineSatDevices::distinct);
        // A timeout or transport error is passed up as it is, with no status or sense.
        if (ata.timedOut || ata.error) {
            ScsiOutcome o;
            o.timedOut = ata.timedOut;
            o.error = ata.error;
            return o;
        }
    } else {
        // No device answers there: the bridge aborts the command itself.
        ata.registers = in;
        ata.registers.current[rError] = AtaError::ABORT;
        ata.registers.current[rStatus] = AtaStatus::ERROR;
    }
    bool failed = ata.registers.current[rStatus] & AtaStatus::ERR;
    ScsiOutcome o;
    // A success without a register request returns only the transfer, with the outcome's default
    // status.
    if (!failed && !ckCond) {
        o.transferred = dataSize;
        return o;
    }
    o = registersInSense(ata.registers, extend, failed);
    // A failed command keeps the outcome's default transfer; a successful one that asked for its
    // registers still reports its data.
    if (!failed)
        o.transferred = dataSize;
    return o;
}

ScsiOutcome EmulatedSatBridge::registersInSense(const AtaTaskFile& r, bool extend, bool failed) const
{
    ScsiOutcome o;
    // A failure reports ABORTED COMMAND with ASCQ 0. A register return on success reports
    // RECOVERED ERROR with the pass-through-information ASCQ.
    u8 key = failed ? SenseKey::ABORTED_COMMAND : SenseKey::RECOVERED_ERROR;
    u8 ascq = failed ? 0x00 : kPassThroughInformation;
    o.status = ScsiStatus::CHECK_CONDITION;
    if (m_drive.record().fixedSense) {
        o.sense.assign(18, 0);
        o.sense[0] = 0xF0;  // current, fixed format, information field valid
        o.sense[2] = key;
        o.sense[3] = r.current[rError];
        o.sense[4] = r.current[rStatus];
        o.sense[5] = r.current[rDevice];
        o.sense[6] = r.current[rCount];
        o.sense[7] = 10;
        if (extend) {
            // With extend set, byte 8 flags the extended form and notes whether the upper count or
            // any upper LBA byte is nonzero, since this format carries only the current bytes.
            o.sense[8] |= 0x80;
            if (r.previous[rCount])
                o.sense[8] |= 0x40;
            if (r.previous[rLow] || r.previous[rMid] || r.previous[rHigh])
                o.sense[8] |= 0x20;
        }
        o.sense[9] = r.current[rLow];
        o.sense[10] = r.current[rMid];
        o.sense[11] = r.current[rHigh];
        o.sense[12] = 0x00;
        o.sense[13] = ascq;
    } else {
        // Descriptor format with the ATA Status Return descriptor.
        o.sense = {0x72, key, 0x00, ascq, 0, 0, 0, 14,
                   0x09, 0x0C, static_cast<u8>(extend ? 1 : 0), r.current[rError],
                   r.previous[rCount], r.current[rCount], r.previous[rLow], r.current[rLow],
                   r.previous[rMid], r.current[rMid], r.previous[rHigh], r.current[rHigh],
                   r.current[rDevice], r.current[rStatus]};
    }
    return o;
}

}  // namespace Platform
