// A SCSI/ATA Translation bridge in front of an emulated ATA drive, the way a USB or SAS bridge
// sits in front of a real one: ATA PASS-THROUGH(16) becomes an ATA command to the drive behind
// it, with the registers returned in sense data when the command asks for them (CK_COND) or
// fails; every other SCSI command goes to the drive's own SCSI answers. The machine file says
// which devices answer behind the bridge and whether it reports fixed or descriptor sense.
#pragma once

#include "platform/emulated/EmulatedDrive.h"

namespace Platform {

class EmulatedSatBridge {
public:
    explicit EmulatedSatBridge(EmulatedDrive& drive);

    // One SCSI command (CDB of cdbLength bytes) sent to the bridge.
    ScsiOutcome executeScsi(const u8* cdb, u32 cdbLength, u8* data, u32 dataSize);

private:
    ScsiOutcome ataPassThrough16(const u8* cdb, u8* data, u32 dataSize);
    // The sense data of a pass-through command that returns the ATA registers.
    ScsiOutcome registersInSense(const AtaTaskFile& registers, bool extend, bool failed) const;

    EmulatedDrive& m_drive;
};

}  // namespace Platform
