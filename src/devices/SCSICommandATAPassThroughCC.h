// The pseudo ATA pass-through (opcode 0xCC, 10-byte CDB) that some bridges understand: 28-bit
// registers only. Registers and data come back as with ATA PASS-THROUGH(16).
#pragma once

#include "devices/SCSICommandATAPassThrough.h"

namespace DevOp {

class SCSICommandATAPassThroughCC : public SCSICommand {
public:
    explicit SCSICommandATAPassThroughCC(ATACommand& command);

    void beforeExecute() override;
    void afterSuccess() override;
    void afterFailure() override;

private:
    ATACommand& m_command;
};

}  // namespace DevOp
