/*
 * Answers the facade's drive queries by sending ATA commands through a device operation manager
 * built on first use from the shared handle. Each operation builds one command and sends it
 * through run(), which logs, keeps the command's cause and turns error or device-fault bits into
 * resIOError. On success the needed part of the command buffer is copied to the caller.
 * releaseHandle() drops the manager so the next command builds a new one on the current handle.
 */
#include "devices/WinDevATACommand.h"

#include "devices/DevOpFunctions.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"

#include <cstdio>
#include <cstring>

namespace WinDev {

namespace {

constexpr u32 kThresholdBytes = 363;

std::string hex2(u8 value)
{
    // Eight bytes hold "0x", two hex digits and the terminator.
    char text[8];
    std::snprintf(text, sizeof(text), "0x%02x", value);
    return text;
}

}  // namespace

WinDevATACommand::WinDevATACommand(const std::string& path, WinDevHandleProvider* provider)
    : WinDevImplementation(path, provider)
{
}

WinDevATACommand::~WinDevATACommand() = default;

DevOp::DeviceOperationManager& WinDevATACommand::getOperationManager()
{
    // The manager is built with the handle current at first use and reused until releaseHandle()
    // resets it.
    if (!m_operationManager)
        m_operationManager = std::make_unique<DevOp::DeviceOperationManager>(getPath(), getHandle());
    return *m_operationManager;
}

void WinDevATACommand::releaseHandle()
{
    m_operationManager.reset();
}

Result WinDevATACommand::run(DevOp::ATACommand& command, const std::string& request)
{
    LOG_DEBUG << getPath() << request;
    Result result = getOperationManager().execute(command);
    // Kept even on success, so lastCause() always reflects this command.
    keepCause(command.cause());
    if (result != resOK) {
        LOG_ERROR << getPath() << request << ": " << command.cause();
        // resInvalidRequestType becomes resNotSupported so the facade treats it as a decline and
        // asks the next implementation; other failures are real answers.
        return result == resInvalidRequestType ? resNotSupported : result;
    }
    // A command that completed but set the error or device-fault bits still fails; its cause takes
    // resIOError and, when it names nothing, the path and request.
    if (command.hasError() || command.hasDeviceFault()) {
        LOG_ERROR << getPath() << request << ": " << static_cast<i32>(resIOError) << " (status "
                  << hex2(command.getStatus()) << " error " << hex2(command.outputCurrent()[DevOp::regError]) << ")";
        Utils::ErrorInfo cause = command.cause();
        cause.result = resIOError;
        if (cause.what.empty())
            cause.what = getPath() + request;
        keepCause(std::move(cause));
        return resIOError;
    }
    LOG_DEBUG << getPath() << request << " OK";
    return resOK;
}

Result WinDevATACommand::identify(u8* out)
{
    DevOp::ATACommandIdentifyDevice command;
    Result result = run(command, " IDENTIFY");
    if (result == resOK)
        std::memcpy(out, command.getBuffer(), DevOp::kAtaSectorSize);
    return result;
}

Result WinDevATACommand::enableSMART()
{
    DevOp::ATACommandSmart command(0xD8);
    return run(command, " SMARTSUBCOMMAND_ENABLE_OPERATIONS");
}

Result WinDevATACommand::disableSMART()
{
    DevOp::ATACommandSmart command(0xD9);
    return run(command, " SMARTSUBCOMMAND_DISABLE_OPERATIONS");
}

Result WinDevATACommand::readSMARTData(u8* out)
{
    DevOp::ATACommandSmart command(0xD0);
    Result result = run(command, " SMARTSUBCOMMAND_READ_DATA");
    if (result == resOK)
        std::memcpy(out, command.getBuffer(), DevOp::kAtaSectorSize);
    else
        std::memset(out, 0, DevOp::kAtaSectorSize);
    return result;
}

Result WinDevATACommand::readSMARTThresholds(u8* out)
{
    DevOp::ATACommandSmart command(0xD1);
    Result result = run(command, " SMARTSUBCOMMAND_READ_THRESHOLDS");
    // Only kThresholdBytes bytes are copied or zeroed; the rest of the caller's buffer keeps its
    // contents.
    if (result == resOK)
        std::memcpy(out, command.getBuffer(), kThresholdBytes);
    else
        std::memset(out, 0, kThresholdBytes);
    return result;
}

Result WinDevATACommand::readLogExt(u8 logAddress, u32 page, u8* out)
{
    std::string request = " READ LOG EXT " + std::to_string(logAddress) + "," + std::to_string(page);
    // The page number travels in 16 bits (LBA 15:8 and 39:32); a page beyond them cannot be
    // asked for without reading another one.
    if (page > 0xFFFF) {
        LOG_ERROR << getPath() << request << ": page does not fit the command";
        // This refusal is a real answer to the facade, so it fixes READ LOG EXT to this
        // implementation.
        return resInvalidParameter;
    }
    DevOp::ATACommandReadLogExt command;
    // One sector, so the 512 bytes copied below are the whole transfer.
    command.setSingleSector();
    command.setLogAddress(logAddress);
    command.setPageNumber(static_cast<u16>(page));
    Result result = run(command, request);
    if (result == resOK)
        std::memcpy(out, command.getBuffer(), DevOp::kAtaSectorSize);
    return result;
}

Result WinDevATACommand::reservedOperation(u32, u32)
{
    // Declining lets the facade try the next implementation.
    return resNotImplemented;
}

Result WinDevATACommand::smartReadLog(u8 logAddress, u32 page, u8* out)
{
    std::string request = " SMARTSUBCOMMAND_READ_LOG " + std::to_string(logAddress) + "," + std::to_string(page);
    // The transfer runs from the log's first page up to the one asked for, and its length
    // travels in the 8-bit sector count: a longer one would reach the drive as another count.
    if (page >= 255) {
        LOG_ERROR << getPath() << request << " BufferSize too small";
        return resInvalidParameter;
    }
    // Example: page 3 asks for 4 sectors, and the copy below takes bytes 1536 to 2047 of the
    // buffer.
    u16 sectors = static_cast<u16>(page + 1);
    DevOp::ATACommandSmart command(0xD5);
    command.setLogAddress(logAddress);
    command.setTransferSectors(sectors);
    // Guards the copy below, which reads sector number page from the command buffer.
    if (command.getBufferSectors() < sectors) {
        LOG_ERROR << getPath() << request << " BufferSize too small";
        return resInvalidParameter;
    }
    Result result = run(command, request);
    if (result == resOK)
        std::memcpy(out, command.getBuffer() + page * DevOp::kAtaSectorSize, DevOp::kAtaSectorSize);
    return result;
}

Result WinDevATACommand::smartWriteLog(u8 logAddress, const u8* in)
{
    DevOp::ATACommandSmart command(0xD6);
    command.setLogAddress(logAddress);
    // The caller's buffer must hold a full 512-byte sector, all of which is sent.
    std::memcpy(command.getBuffer(), in, DevOp::kAtaSectorSize);
    return run(command, " SMARTSUBCOMMAND_WRITE_LOG " + std::to_string(logAddress));
}

Result WinDevATACommand::smartExecuteOfflineImmediate(u8 subCommand)
{
    DevOp::ATACommandSmart command(0xD4);
    // The sub-command travels in the field set by setLogAddress.
    command.setLogAddress(subCommand);
    return run(command, " SMARTSUBCOMMAND_EXECUTE_OFFLINE_IMMEDIATE " + std::to_string(subCommand));
}

Result WinDevATACommand::smartReturnStatus(bool& thresholdExceeded)
{
    DevOp::ATACommandSmart command(0xDA);
    Result result = run(command, " SMARTSUBCOMMAND_RETURN_STATUS");
    // Cleared before the result check, so any failure reports false.
    thresholdExceeded = false;
    if (result != resOK)
        return result;
    // Only the exact pair 0xF4 in LBA mid and 0x2C in LBA high counts as exceeded; any other
    // register values read as not exceeded.
    thresholdExceeded = command.outputCurrent()[DevOp::regLBAMid] == 0xF4 &&
                        command.outputCurrent()[DevOp::regLBAHigh] == 0x2C;
    return resOK;
}

}  // namespace WinDev
