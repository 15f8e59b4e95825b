// The SCSI command family: a command descriptor block, a data buffer and, after execution, the
// decoded sense data.
#pragma once

#include "devices/ATACommand.h"
#include "devices/SCSISense.h"

namespace DevOp {

enum ECDBSize : u32 { cdb6 = 0, cdb10 = 1, cdb12 = 2, cdb16 = 3, cdb32 = 4 };

class SCSICommand : public IOCTLOperation {
public:
    SCSICommand(u32 opcode, EDataDirection direction, u32 cdbSizeClass);

    void describe(std::ostream& os) const override;

    void setBufferSize(u32 n);
    u32 getBufferSize() const { return m_bufferSize; }
    u8* getBuffer() { return m_buffer.data(); }
    const u8* getBuffer() const { return m_buffer.data(); }

    // 6, 10, 12, 16 or 32 by the size class; 0 for any other class.
    u32 getCDBLength() const;
    u8* getCDB() { return m_cdb; }
    const u8* getCDB() const { return m_cdb; }
    u32 getOpcode() const { return m_opcode; }
    EDataDirection getDataDirection() const { return m_direction; }
    u32 getTimeout() const { return m_timeout; }
    void setTimeout(u32 seconds) { m_timeout = seconds; }
    const SCSISense& getSense() const { return m_sense; }
    void setSense(const SCSISense& sense) { m_sense = sense; }

private:
    u8 m_cdb[32] = {};
    SCSISense m_sense;
    u32 m_opcode;
    EDataDirection m_direction;
    u32 m_cdbSizeClass;
    u32 m_timeout = 4;
    PageBuffer m_buffer;
    u32 m_bufferSize = 0;
};

class SCSICommandInquiry : public SCSICommand {
public:
    SCSICommandInquiry();

    // Asks for a vital product data page (EVPD set for pages other than 0).
    void setVPDPage(u8 page);
    u8 getPageCode() const { return getCDB()[2]; }
};

// "INQUIRY", "ATA PASS THROUGH 16", ...; "<UNKNOWN>" otherwise.
std::string scsiCommandName(u32 opcode);

}  // namespace DevOp
