// The drive query facade's second implementation: the disk driver's SMART requests
// (SMART_RCV_DRIVE_DATA for requests that return data, SMART_SEND_DRIVE_COMMAND for the
// others) on the facade's shared handle. Serves drives whose driver refuses ATA pass-through
// but passes SMART and IDENTIFY requests.
//
// A reply whose driver status carries a driver error or an IDE error is a failure
// (resIOError): the drive did not deliver what the request asked for.
#pragma once

#include "devices/WinDev.h"

#include <vector>

namespace WinDev {

class WinDevSMARTIOCTL : public WinDevImplementation {
public:
    WinDevSMARTIOCTL(const std::string& path, WinDevHandleProvider* provider);

    Result enableSMART() override;
    Result disableSMART() override;
    Result readSMARTData(u8* out) override;
    Result identify(u8* out) override;
    Result readSMARTThresholds(u8* out) override;
    Result smartReadLog(u8 logAddress, u32 page, u8* out) override;
    Result smartWriteLog(u8 logAddress, const u8* in) override;
    Result smartExecuteOfflineImmediate(u8 subCommand) override;
    Result smartReturnStatus(bool& thresholdExceeded) override;

private:
    struct Request {
        u32 code;
        u32 inLength;
        u32 outLength;
        u32 requestBufferSize;
        u32 replyBufferSize;
        u8 features;
        u8 sectorCount;
        u8 sectorNumber;
        u8 command;
        bool statusRequest;  // the failure codes of the status request
    };

    static const char* failSeparator(const Request& request);
    // Sends one request and judges it; on resOK reply holds the whole reply block.
    Result send(const Request& request, const std::string& text, std::vector<u8>& reply);
};

}  // namespace WinDev
