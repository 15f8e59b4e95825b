/*
 * Translates between ATA commands and the SCSI commands that carry them. The 16-byte wrapper
 * builds its CDB from the ATA input registers in beforeExecute. Both wrappers share
 * prepareATAOverSCSIBuffer before the request and completeATAOverSCSI after success, which moves
 * sense-carried registers and data-in back into the ATA command. After failure only the SCSI
 * buffer is released.
 */
#include "devices/SCSICommandATAPassThrough.h"

#include "platform/StorageCommands.h"
#include "runtime/Log.h"

#include <cstring>

namespace DevOp {

namespace {
// The CK_COND bit of the transfer byte, asking for the output registers in the sense data.
constexpr u8 kCKCond = 0x20;
constexpr u32 kSenseRecoveredError = 0x1;
}  // namespace

SCSICommandATAPassThrough::SCSICommandATAPassThrough(ATACommand& command)
    : SCSICommand(Platform::ScsiOpcode::ATA_PASS_THROUGH_16, command.getDataDirection(), cdb16), m_command(command)
{
}

void SCSICommandATAPassThrough::beforeExecute()
{
    ATACommand& a = m_command;
    // The timeout, like the whole CDB, is taken from the ATA command again on every execution.
    setTimeout(a.getTimeout());
    const u8* cur = a.inputCurrent();
    const u8* prev = a.inputPrevious();
    u8* cdb = getCDB();
    std::memset(cdb, 0, 16);
    cdb[0] = Platform::ScsiOpcode::ATA_PASS_THROUGH_16;

    u8 protocol = 0;
    u8 transfer = 0;
    // The transfer byte takes a different value when the buffer's sector count differs from the
    // sector count register.
    bool lengthDiffers = a.getBufferSectors() != a.getSectorCount();
    // The protocol depends on direction and DMA. For no-data commands it also depends on the
    // command code.
    switch (a.getDataDirection()) {
    case dirNone:
        protocol = a.getCommandCode() == 0x08 ? 0x12 : 0x06;
        transfer = 0x04;
        break;
    case dirOut:
        protocol = a.isDMA() ? 0x16 : 0x0A;
        transfer = lengthDiffers ? 0x07 : 0x06;
        break;
    case dirIn:
        protocol = a.isDMA() ? 0x14 : 0x08;
        transfer = lengthDiffers ? 0x0F : 0x0E;
        break;
    }
    if (a.wantsResultRegisters())
        transfer |= kCKCond;
    // Bit 0 of byte 1 marks a 48-bit command.
    cdb[1] = static_cast<u8>(protocol | (a.is48Bit() ? 0x01 : 0x00));
    cdb[2] = transfer;
    // Previous registers go in bytes 3, 5, 7, 9 and 11 and current ones in bytes 4, 6, 8, 10 and
    // 12. For 28-bit commands the previous values are passed unchanged.
    cdb[3] = prev[regFeatures];
    cdb[4] = cur[regFeatures];
    cdb[5] = prev[regSectorCount];
    cdb[6] = cur[regSectorCount];
    cdb[7] = prev[regLBALow];
    cdb[8] = cur[regLBALow];
    cdb[9] = prev[regLBAMid];
    cdb[10] = cur[regLBAMid];
    cdb[11] = prev[regLBAHigh];
    cdb[12] = cur[regLBAHigh];
    cdb[13] = cur[regDevice];
    cdb[14] = cur[regCommand];
    cdb[15] = 0;
    prepareATAOverSCSIBuffer(*this, a);
}

void SCSICommandATAPassThrough::afterSuccess()
{
    completeATAOverSCSI(*this, m_command);
}

void SCSICommandATAPassThrough::afterFailure()
{
    // After failure the buffer is dropped without copying data or registers back.
    if (getBufferSize())
        setBufferSize(0);
}

void prepareATAOverSCSIBuffer(SCSICommand& scsi, const ATACommand& ata)
{
    // The size is buffer sectors times 512, so 8 sectors give 4096 bytes. Zero sectors release the
    // buffer.
    scsi.setBufferSize(static_cast<u32>(ata.getBufferSectors()) * 512);
    if (ata.getDataDirection() == dirOut && scsi.getBufferSize() && ata.getBuffer())
        std::memcpy(scsi.getBuffer(), ata.getBuffer(), scsi.getBufferSize());
}

void completeATAOverSCSI(SCSICommand& scsi, ATACommand& ata)
{
    SCSISense sense = scsi.getSense();
    std::string description = ata.describeText();
    // 00/1D is ATA PASS-THROUGH INFORMATION AVAILABLE.
    bool passThroughInformation = sense.getASC() == 0x00 && sense.getASCQ() == 0x1D;
    auto copyRegisters = [&]() {
        std::memcpy(ata.outputCurrent(), sense.getATAReturnCurrent(), 7);
        std::memcpy(ata.outputPrevious(), sense.getATAReturnPrevious(), 7);
    };

    if (sense.getSenseKey() == kSenseRecoveredError && passThroughInformation &&
        (sense.hasATAReturn() || sense.takeFixedATAReturn())) {
        // The registers a CK_COND command asked for: the command itself succeeded.
        copyRegisters();
        if (ata.outputCurrent()[regStatus] & kStatusERR)
            LOG_WARNING << "Command " << description << " returned ATA error "
                        << static_cast<int>(ata.outputCurrent()[regError]) << " status "
                        << static_cast<int>(ata.outputCurrent()[regStatus]);
    } else if (sense.getSenseKey() != 0) {
        LOG_WARNING << "Command " << description << " returned sense " << describeSenseText(sense);
        // Keep the device's own registers where the sense carries them, so that the caller sees
        // the real error (ABRT ...); without them the status only says that the command failed.
        bool registers = sense.hasATAReturn();
        // Fixed sense is tried only when byte 4, the status slot that takeFixedATAReturn reads,
        // has the ERR bit set.
        if (!registers && sense.getBytes().size() >= 18 && (sense.getBytes()[4] & kStatusERR))
            registers = sense.takeFixedATAReturn();
        if (registers)
            copyRegisters();
        // Without device registers that show an error, the status is overwritten with 0x81 so the
        // caller still sees a failed command.
        if (!registers || !(ata.outputCurrent()[regStatus] & kStatusERR))
            ata.outputCurrent()[regStatus] = 0x81;
    } else if (sense.getBytes().empty()) {
        LOG_DEBUG << "Command " << description << " returned no sense";
    } else {
        // With sense key 0 and sense bytes present, the registers are copied without checking
        // hasATAReturn.
        copyRegisters();
        if (ata.outputCurrent()[regStatus] & kStatusERR)
            LOG_WARNING << "Command " << description << " returned ATA error "
                        << static_cast<int>(ata.outputCurrent()[regError]) << " status "
                        << static_cast<int>(ata.outputCurrent()[regStatus]);
    }

    // Data-in is copied back at most up to the ATA buffer's room, buffer sectors times 512.
    if (ata.getDataDirection() == dirIn && scsi.getBufferSize() && ata.getBuffer()) {
        size_t n = scsi.getBufferSize();
        size_t room = static_cast<size_t>(ata.getBufferSectors()) * 512;
        std::memcpy(ata.getBuffer(), scsi.getBuffer(), n < room ? n : room);
    }
    // The SCSI buffer is released on every path through completion.
    scsi.setBufferSize(0);
}

}  // namespace DevOp
