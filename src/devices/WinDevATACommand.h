// The drive query facade's first implementation: ATA commands sent through a device-operation
// manager bound to the facade's shared handle, which finds out how the drive is reached (ATA
// pass-through, ATA over SCSI, SMART requests only). Answers identity, IDENTIFY data, SMART
// enable and disable, SMART data and thresholds, the general-purpose and SMART logs, the
// off-line routine and self-test start and the SMART threshold status.
//
// A command the drive aborts (ERR or DF in the returned status) is a failure (resIOError), so
// no caller takes a buffer the drive never filled for data.
#pragma once

#include "devices/DeviceOperationManager.h"
#include "devices/WinDev.h"

#include <memory>

namespace WinDev {

class WinDevATACommand : public WinDevImplementation {
public:
    WinDevATACommand(const std::string& path, WinDevHandleProvider* provider);
    ~WinDevATACommand() override;

    // The manager on the facade's handle, made on first use.
    DevOp::DeviceOperationManager& getOperationManager();

    void releaseHandle() override;
    Result enableSMART() override;
    Result disableSMART() override;
    Result readSMARTData(u8* out) override;
    Result identify(u8* out) override;
    Result readSMARTThresholds(u8* out) override;
    Result readLogExt(u8 logAddress, u32 page, u8* out) override;
    Result reservedOperation(u32 first, u32 second) override;
    Result smartReadLog(u8 logAddress, u32 page, u8* out) override;
    Result smartWriteLog(u8 logAddress, const u8* in) override;
    Result smartExecuteOfflineImmediate(u8 subCommand) override;
    Result smartReturnStatus(bool& thresholdExceeded) override;

private:
    // Logs the request, runs the command and judges its outcome: a transport failure passes
    // unchanged (resInvalidRequestType becomes resNotSupported), a drive abort becomes
    // resIOError. Logs the failure or the success.
    Result run(DevOp::ATACommand& command, const std::string& request);

    std::unique_ptr<DevOp::DeviceOperationManager> m_operationManager;
};

}  // namespace WinDev
