/*
 * Builds the 10-byte 0xCC pseudo pass-through CDB from the current ATA registers only, then reuses
 * the ATA PASS-THROUGH(16) buffer preparation and completion.
 */
#include "devices/SCSICommandATAPassThroughCC.h"

#include "platform/StorageCommands.h"

namespace DevOp {

SCSICommandATAPassThroughCC::SCSICommandATAPassThroughCC(ATACommand& command)
    : SCSICommand(Platform::ScsiOpcode::PSEUDO_ATA_PASS_THROUGH, command.getDataDirection(), cdb10), m_command(command)
{
}

void SCSICommandATAPassThroughCC::beforeExecute()
{
    const u8* cur = m_command.inputCurrent();
    u8* cdb = getCDB();
    cdb[0] = Platform::ScsiOpcode::PSEUDO_ATA_PASS_THROUGH;
    // Bytes 1 and 9 stay zero. No protocol, transfer or timeout is set, so the SCSI default
    // timeout of 4 applies.
    cdb[1] = 0;
    cdb[2] = cur[regFeatures];
    cdb[3] = cur[regSectorCount];
    cdb[4] = cur[regLBALow];
    cdb[5] = cur[regLBAMid];
    cdb[6] = cur[regLBAHigh];
    cdb[7] = cur[regDevice];
    cdb[8] = cur[regCommand];
    cdb[9] = 0;
    prepareATAOverSCSIBuffer(*this, m_command);
}

void SCSICommandATAPassThroughCC::afterSuccess()
{
    completeATAOverSCSI(*this, m_command);
}

void SCSICommandATAPassThroughCC::afterFailure()
{
    if (getBufferSize())
        setBufferSize(0);
}

}  // namespace DevOp
