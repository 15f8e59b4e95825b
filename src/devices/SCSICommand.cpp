/*
 * Gives the SCSI command base its CDB, its resizable data buffer and its opcode names. It also
 * sets up INQUIRY on that base, with VPD page selection.
 */
#include "devices/SCSICommand.h"

#include "platform/StorageCommands.h"

#include <ostream>

namespace DevOp {

SCSICommand::SCSICommand(u32 opcode, EDataDirection direction, u32 cdbSizeClass)
    : IOCTLOperation(otSCSI), m_opcode(opcode), m_direction(direction), m_cdbSizeClass(cdbSizeClass)
{
    // The opcode is always CDB byte 0; the rest stays zero until a subclass fills it.
    m_cdb[0] = static_cast<u8>(opcode);
}

void SCSICommand::describe(std::ostream& os) const
{
    os << scsiCommandName(m_opcode);
}

void SCSICommand::setBufferSize(u32 n)
{
    if (n == m_bufferSize)
        return;
    // A failed resize leaves the buffer empty and the size 0, so callers see no buffer rather than
    // a short one. n = 0 releases the buffer, and an unchanged size does nothing.
    m_bufferSize = m_buffer.resize(n) ? n : 0;
}

u32 SCSICommand::getCDBLength() const
{
    switch (m_cdbSizeClass) {
    case cdb6: return 6;
    case cdb10: return 10;
    case cdb12: return 12;
    case cdb16: return 16;
    case cdb32: return 32;
    default: return 0;
    }
}

SCSICommandInquiry::SCSICommandInquiry() : SCSICommand(Platform::ScsiOpcode::INQUIRY, dirIn, cdb6)
{
    // Bytes 3 and 4 hold 0x04, 0x00, which is 1024 read big-endian, the same as the buffer size
    // set below.
    getCDB()[3] = 0x04;
    getCDB()[4] = 0x00;
    setBufferSize(1024);
}

void SCSICommandInquiry::setVPDPage(u8 page)
{
    getCDB()[2] = page;
    // Page 0 clears the EVPD bit again, giving the standard INQUIRY data.
    if (page)
        getCDB()[1] |= 0x01;
    else
        getCDB()[1] &= static_cast<u8>(~0x01);
}

std::string scsiCommandName(u32 opcode)
{
    switch (opcode) {
    case Platform::ScsiOpcode::REQUEST_SENSE: return "REQUEST SENSE";
    case Platform::ScsiOpcode::INQUIRY: return "INQUIRY";
    case Platform::ScsiOpcode::ATA_PASS_THROUGH_16: return "ATA PASS THROUGH 16";
    case Platform::ScsiOpcode::ATA_PASS_THROUGH_12: return "ATA PASS THROUGH 12";
    case Platform::ScsiOpcode::PSEUDO_ATA_PASS_THROUGH: return "PSEUDO ATA PASSTHROUGH";
    default: return "<UNKNOWN>";
    }
}

}  // namespace DevOp
