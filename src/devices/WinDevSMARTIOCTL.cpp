/*
 * Sends SMART and IDENTIFY commands as disk driver requests built from a Request record. Each
 * public method fills the record with the request code, block lengths, buffer sizes and ATA
 * register values. send turns the record into an input block and a preset reply block, issues it
 * on the handle and judges the driver status in the reply header. Methods that return data copy
 * one sector from just after the reply header into the caller's buffer, and only on resOK.
 */
#include "devices/WinDevSMARTIOCTL.h"

#include "devices/DevOpFunctions.h"
#include "platform/Errors.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"

#include <cstring>

namespace WinDev {

namespace {

constexpr u32 kInHeader = sizeof(Platform::SendCmdInParams);
constexpr u32 kOutHeader = sizeof(Platform::SendCmdOutParams);
constexpr u8 kSmart = 0xB0;

}  // namespace

const char* WinDevSMARTIOCTL::failSeparator(const Request& r)
{
    // The status and off-line requests put a blank before the colon.
    return r.statusRequest || (r.command == kSmart && r.features == 0xD4) ? " : " : ": ";
}

WinDevSMARTIOCTL::WinDevSMARTIOCTL(const std::string& path, WinDevHandleProvider* provider)
    : WinDevImplementation(path, provider)
{
}

Result WinDevSMARTIOCTL::send(const Request& r, const std::string& text, std::vector<u8>& reply)
{
    // Both blocks are zero-filled and get their header copied to the start, so each Request's
    // inLength and outLength must be at least the input and output header sizes.
    std::vector<u8> in(r.inLength, 0);
    Platform::SendCmdInParams params = {};
    params.bufferSize = r.requestBufferSize;
    params.driveRegs.featuresReg = r.features;
    params.driveRegs.sectorCountReg = r.sectorCount;
    params.driveRegs.sectorNumberReg = r.sectorNumber;
    // SMART commands carry the signature the ATA standard requires in the cylinder low and high
    // registers; IDENTIFY leaves them zero.
    if (r.command == kSmart) {
        params.driveRegs.cylLowReg = 0x4F;
        params.driveRegs.cylHighReg = 0xC2;
    }
    params.driveRegs.commandReg = r.command;
    std::memcpy(in.data(), &params, sizeof(params));
    reply.assign(r.outLength, 0);
    Platform::SendCmdOutParams preset = {};
    preset.bufferSize = r.replyBufferSize;
    std::memcpy(reply.data(), &preset, sizeof(preset));

    LOG_DEBUG << getPath() << text;
    u32 returned = 0;
    // Cleared first so that lastCause never reports an earlier request; the not-supported answers
    // below leave it empty.
    keepCause({});
    if (i32 code = Platform::deviceRequest(getHandle(), r.code, in.data(), r.inLength, reply.data(), r.outLength,
                                           &returned)) {
        LOG_ERROR << getPath() << text << failSeparator(r) << Utils::osErrorLogText(code);
        // Invalid-function and not-supported codes, and for the status request also an I/O device
        // error, answer resNotSupported without keeping a cause.
        if (code == Platform::ERROR_INVALID_FUNCTION || code == Platform::ERROR_NOT_SUPPORTED ||
            (r.statusRequest && code == Platform::ERROR_IO_DEVICE))
            return resNotSupported;
        keepCause(Utils::ErrorInfo::fromOSError(code, getPath() + text));
        return lastCause().result;
    }
    Platform::SendCmdOutParams status;
    std::memcpy(&status, reply.data(), sizeof(status));
    // The driver reports the drive's outcome in the reply header: a nonzero driver or IDE error is
    // resIOError even though the request itself succeeded, and both codes go into the kept cause.
    if (status.driverError != 0 || status.ideError != 0) {
        LOG_ERROR << getPath() << text << failSeparator(r) << "driver error "
                  << static_cast<u32>(status.driverError) << ", IDE error " << static_cast<u32>(status.ideError);
        keepCause(Utils::ErrorInfo::fromResult(resIOError, getPath() + text + ": driver error " +
                                                               std::to_string(status.driverError) + ", IDE error " +
                                                               std::to_string(status.ideError)));
        return resIOError;
    }
    // The off-line request's success text ends with a blank, like its failure separator.
    LOG_DEBUG << getPath() << text << (r.features == 0xD4 && r.command == kSmart ? " OK " : " OK");
    return resOK;
}

Result WinDevSMARTIOCTL::identify(u8* out)
{
    std::vector<u8> reply;
    Result result = send({Platform::SMART_RCV_DRIVE_DATA, 544, 528, 512, 512, 0, 0, 0, 0xEC, false},
                         " DIOCTL SMART_RCV_DRIVE_DATA ID_CMD", reply);
    // out must hold one ATA sector; it is untouched on failure.
    if (result == resOK)
        std::memcpy(out, reply.data() + kOutHeader, DevOp::kAtaSectorSize);
    return result;
}

Result WinDevSMARTIOCTL::enableSMART()
{
    std::vector<u8> reply;
    return send({Platform::SMART_SEND_DRIVE_COMMAND, 544, 528, 512, 512, 0xD8, 0, 0, kSmart, false},
                " DIOCTL SMART_SEND_DRIVE_COMMAND ENABLE_SMART", reply);
}

Result WinDevSMARTIOCTL::disableSMART()
{
    std::vector<u8> reply;
    return send({Platform::SMART_SEND_DRIVE_COMMAND, 544, 528, 512, 512, 0xD9, 0, 0, kSmart, false},
                " DIOCTL SMART_SEND_DRIVE_COMMAND DISABLE_SMART", reply);
}

Result WinDevSMARTIOCTL::readSMARTData(u8* out)
{
    std::vector<u8> reply;
    Result result = send({Platform::SMART_RCV_DRIVE_DATA, 544, 528, 512, 512, 0xD0, 0, 0, kSmart, false},
                         " DIOCTL SMART_RCV_DRIVE_DATA READ_ATTRIBUTES", reply);
    if (result == resOK)
        std::memcpy(out, reply.data() + kOutHeader, DevOp::kAtaSectorSize);
    return result;
}

Result WinDevSMARTIOCTL::readSMARTThresholds(u8* out)
{
    std::vector<u8> reply;
    Result result = send({Platform::SMART_RCV_DRIVE_DATA, 544, 528, 512, 512, 0xD1, 0, 0, kSmart, false},
                         " DIOCTL SMART_RCV_DRIVE_DATA READ_THRESHOLDS", reply);
    if (result == resOK)
        std::memcpy(out, reply.data() + kOutHeader, DevOp::kAtaSectorSize);
    return result;
}

Result WinDevSMARTIOCTL::smartReadLog(u8 logAddress, u32 page, u8* out)
{
    // The transfer runs from the log's first page to the one asked for; its length is an 8-bit
    // sector count, so a longer one is refused rather than sent as another count.
    if (page >= 255) {
        LOG_ERROR << getPath() << " DIOCTL SMART_RCV_DRIVE_DATA SMART_READ_LOG: page " << page
                  << " does not fit the sector count";
        return resInvalidParameter;
    }
    // Example: page 2 asks for sector count 3 (pages 0 to 2), a reply of 544 + 1024 = 1568 bytes
    // with a reply buffer size of 1536, and copies the third sector, which starts 1024 bytes after
    // the reply header.
    u32 length = 544 + page * DevOp::kAtaSectorSize;
    std::vector<u8> reply;
    Result result = send({Platform::SMART_RCV_DRIVE_DATA, 544, length, 512, 512 + page * DevOp::kAtaSectorSize, 0xD5,
                          static_cast<u8>(page + 1), logAddress, kSmart, false},
                         " DIOCTL SMART_RCV_DRIVE_DATA SMART_READ_LOG", reply);
    if (result == resOK)
        std::memcpy(out, reply.data() + kOutHeader + page * DevOp::kAtaSectorSize, DevOp::kAtaSectorSize);
    return result;
}

// Writing a log through these requests is not offered: resNotImplemented whatever the arguments.
Result WinDevSMARTIOCTL::smartWriteLog(u8, const u8*)
{
    return resNotImplemented;
}

Result WinDevSMARTIOCTL::smartExecuteOfflineImmediate(u8 subCommand)
{
    std::vector<u8> reply;
    std::string text = " DIOCTL SMART_SEND_DRIVE_COMMAND EXECUTE_OFFLINE_DIAGS " + std::to_string(subCommand);
    // subCommand goes into the sector number register and into the log text, so each off-line
    // routine or self-test is logged by its number.
    return send({Platform::SMART_SEND_DRIVE_COMMAND, 544, 528, 512, 512, 0xD4, 0, subCommand, kSmart, false}, text,
                reply);
}

Result WinDevSMARTIOCTL::smartReturnStatus(bool& thresholdExceeded)
{
    std::vector<u8> reply;
    // The status request sends no data and expects an eight-byte register block back; send judges
    // its failures with the status-request codes.
    Result result = send({Platform::SMART_SEND_DRIVE_COMMAND, 32, 24, 0, 8, 0xDA, 0, 0, kSmart, true},
                         " DIOCTL SMART_SEND_DRIVE_COMMAND RETURN_SMART_STATUS", reply);
    if (result == resOK)
        thresholdExceeded = reply[kOutHeader + 3] == 0xF4 && reply[kOutHeader + 4] == 0x2C;
    return result;
}

}  // namespace WinDev
