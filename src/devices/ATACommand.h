// Request objects of the device-operation layer and the ATA command family.
//
// An ATA command carries the task-file registers to send, the registers the device returns and
// a data buffer of whole 512-byte sectors. Callers build one of the command classes, set its
// registers, hand it to DeviceOperationManager::execute and read the returned registers and
// data from the same object. The layer never judges the ATA status: callers do.
#pragma once

#include "devices/PageBuffer.h"
#include "base/Types.h"
#include "platform/StorageCommands.h"
#include "runtime/ErrorInfo.h"

#include <iosfwd>
#include <string>

namespace DevOp {

enum EOperationType : i32 { otATA = 0, otSCSI = 1 };
enum EDataDirection : i32 { dirNone = 0, dirOut = 1, dirIn = 2 };
enum EMasterSlave : i32 { msUndefined = 0, msMaster = 1, msSlave = 2 };

// The base of every request.
class Operation {
public:
    explicit Operation(EOperationType type) : m_operationType(type) {}
    virtual ~Operation() = default;
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    // Called by the manager before sending, and after it with the outcome.
    virtual void beforeExecute() {}
    virtual void afterSuccess() {}
    virtual void afterFailure() {}

    EOperationType getOperationType() const { return m_operationType; }

    // The request as text, for log lines.
    virtual void describe(std::ostream& os) const = 0;
    std::string describeText() const;

    // Why the last execute failed (the OS error of the request, or the sense a SCSI command
    // came back with); a record without failure after a success.
    const Utils::ErrorInfo& cause() const { return m_cause; }
    void setCause(Utils::ErrorInfo cause) { m_cause = std::move(cause); }

private:
    EOperationType m_operationType;
    Utils::ErrorInfo m_cause;
};

// The common base of the ATA and SCSI families.
class IOCTLOperation : public Operation {
public:
    using Operation::Operation;
};

// Register positions inside the four 7-byte register blocks.
enum ATARegister : int {
    regFeatures = 0,  // input
    regError = 0,     // output
    regSectorCount = 1,
    regLBALow = 2,
    regLBAMid = 3,
    regLBAHigh = 4,
    regDevice = 5,
    regCommand = 6,  // input
    regStatus = 6,   // output
};

constexpr u8 kStatusERR = Platform::AtaStatus::ERR;
constexpr u8 kStatusDF = Platform::AtaStatus::DF;
constexpr u8 kDeviceDEV = 0x10;

class ATACommand : public IOCTLOperation {
public:
    ATACommand(u32 commandCode, EDataDirection direction, bool is48Bit, bool isDMA);

    virtual bool isValid() const = 0;
    void describe(std::ostream& os) const override;

    // Resizes the data buffer to n sectors, keeping what fits of the old contents.
    void setBufferSectors(u16 n);
    bool setSectorCount(u16 n);
    u16 getSectorCount() const;
    bool setTransferSectors(u16 n);
    bool setLBA(u64 lba);
    u64 getLBA() const;
    u64 getResultLBA() const;
    void setMasterSlave(EMasterSlave ms);
    EMasterSlave getMasterSlave() const { return m_masterSlave; }
    void setLBAMode();

    bool hasError() const { return m_outputCurrent[regStatus] & kStatusERR; }
    bool hasDeviceFault() const { return m_outputCurrent[regStatus] & kStatusDF; }
    u8 getError() const { return hasError() ? m_outputCurrent[regError] : 0; }
    u8 getStatus() const { return m_outputCurrent[regStatus]; }

    u32 getCommandCode() const { return m_commandCode; }
    EDataDirection getDataDirection() const { return m_direction; }
    bool is48Bit() const { return m_is48Bit; }
    bool isDMA() const { return m_isDMA; }
    bool isDRDYRequired() const { return m_drdyRequired; }
    u32 getTimeout() const { return m_timeout; }
    void setTimeout(u32 seconds) { m_timeout = seconds; }
    u8* getBuffer() { return m_buffer.data(); }
    const u8* getBuffer() const { return m_buffer.data(); }
    u16 getBufferSectors() const { return m_bufferSectors; }

    u8* inputCurrent() { return m_inputCurrent; }
    u8* inputPrevious() { return m_inputPrevious; }
    u8* outputCurrent() { return m_outputCurrent; }
    u8* outputPrevious() { return m_outputPrevious; }
    const u8* inputCurrent() const { return m_inputCurrent; }
    const u8* inputPrevious() const { return m_inputPrevious; }
    const u8* outputCurrent() const { return m_outputCurrent; }
    const u8* outputPrevious() const { return m_outputPrevious; }

    // Whether the caller reads the output registers of a successful command. Over SCSI/ATA
    // translation the registers only come back when they are asked for (CK_COND).
    bool wantsResultRegisters() const { return m_wantsResultRegisters; }
    void setWantsResultRegisters(bool wants) { m_wantsResultRegisters = wants; }

private:
    u8 m_inputCurrent[7] = {};
    u8 m_inputPrevious[7] = {};
    u8 m_outputCurrent[7] = {};
    u8 m_outputPrevious[7] = {};
    u32 m_commandCode;
    bool m_drdyRequired = true;
    EDataDirection m_direction;
    bool m_is48Bit;
    bool m_isDMA;
    u32 m_timeout = 10;
    PageBuffer m_buffer;
    u16 m_bufferSectors = 0;
    EMasterSlave m_masterSlave = msUndefined;
    bool m_wantsResultRegisters = false;
};

class ATACommandIdentifyDevice : public ATACommand {
public:
    ATACommandIdentifyDevice();
    bool isValid() const override { return true; }
};

// DATA SET MANAGEMENT with the TRIM bit: its buffer holds 64 range entries per sector, each
// 6 bytes of starting LBA and 2 bytes of sector count (little-endian); all zeros is empty.
class ATACommandDataSetManagement : public ATACommand {
public:
    static constexpr int kEntriesPerSector = 64;

    ATACommandDataSetManagement();
    bool isValid() const override { return true; }
    void describe(std::ostream& os) const override;

    void resetRanges();
    void setRangeSectors(u16 n);
    int findFreeEntry() const;
    bool setEntry(int index, const u8 entry[8]);
    bool getEntry(int index, u8 entry[8]) const;
    // Builds the 8-byte entry for a range and stores it.
    bool setRange(int index, u64 lba, u16 count);
    int getNumberOfEntries() const { return kEntriesPerSector * getBufferSectors(); }
    u64 getEntryLBA(int index) const;
    u16 getEntrySectors(int index) const;
};

class ATACommandReadLogExt : public ATACommand {
public:
    ATACommandReadLogExt();
    bool isValid() const override { return getSectorCount() != 0; }

    void setLogAddress(u8 address) { inputCurrent()[regLBALow] = address; }
    u8 getLogAddress() const { return inputCurrent()[regLBALow]; }
    void setPageNumber(u16 page);
    u16 getPageNumber() const;
    void setSingleSector();
};

class ATACommandSmart : public ATACommand {
public:
    explicit ATACommandSmart(u8 subCommand);
    bool isValid() const override { return true; }
    void describe(std::ostream& os) const override;

    static EDataDirection smartDirection(u8 subCommand);

    u8 getSubCommand() const { return inputCurrent()[regFeatures]; }
    void setLogAddress(u8 address) { inputCurrent()[regLBALow] = address; }
    u8 getLogAddress() const { return inputCurrent()[regLBALow]; }
    void setAutosave(bool on);
    bool isAutosave() const;
};

// READ DMA EXT. Its sector count counts the drive's logical blocks (512 bytes unless set), and
// the buffer (in 512-byte sectors) must hold exactly that many blocks.
class ATACommandReadDMAExt : public ATACommand {
public:
    ATACommandReadDMAExt();
    // A multiple of 512 bytes; others are ignored.
    void setLogicalBlockSize(u32 bytes)
    {
        if (bytes != 0 && bytes % 512 == 0)
            m_logicalBlockSize = bytes;
    }
    u32 getLogicalBlockSize() const { return m_logicalBlockSize; }
    bool isValid() const override
    {
        return getSectorCount() != 0 &&
               static_cast<u64>(getSectorCount()) * m_logicalBlockSize == static_cast<u64>(getBufferSectors()) * 512;
    }

private:
    u32 m_logicalBlockSize = 512;
};

}  // namespace DevOp
