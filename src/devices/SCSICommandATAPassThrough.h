// ATA PASS-THROUGH(16): carries an ATA command to a drive behind a SCSI/ATA translation layer
// (libata, USB and other bridges). The wrapper builds the CDB from the ATA registers before the
// request and brings registers and data back into the ATA command after it.
//
// A command whose output registers the caller reads (SMART RETURN STATUS) asks for them with
// CK_COND; the translation layer then answers RECOVERED ERROR, ATA PASS-THROUGH INFORMATION
// AVAILABLE (00/1D) with the registers in sense data, which counts as success. Registers are
// taken from the ATA Status Return descriptor, or from the fixed-format sense that libata also
// returns, and are copied as well when the command failed.
#pragma once

#include "devices/SCSICommand.h"

namespace DevOp {

class SCSICommandATAPassThrough : public SCSICommand {
public:
    explicit SCSICommandATAPassThrough(ATACommand& command);

    void beforeExecute() override;
    void afterSuccess() override;
    void afterFailure() override;

    ATACommand& getATACommand() { return m_command; }

private:
    ATACommand& m_command;
};

// The common second half of both ATA-over-SCSI wrappers: sense, registers and data back into
// the ATA command, then the SCSI buffer released.
void completeATAOverSCSI(SCSICommand& scsi, ATACommand& ata);
// The common first half: the SCSI buffer sized to the ATA buffer, filled for data-out.
void prepareATAOverSCSIBuffer(SCSICommand& scsi, const ATACommand& ata);

}  // namespace DevOp
