// The device-operation manager: one opened drive that single ATA and SCSI commands are sent to.
//
// The facade opens a device path (or adopts a handle the caller opened), and its
// implementation finds out once how the drive can be reached (the probe): ATA pass-through,
// ATA over a SCSI translation layer, the SMART requests only, or SCSI. A failure while opening
// is kept as the persistent result and returned by every later request.
#pragma once

#include "devices/ATACommand.h"
#include "platform/DeviceIo.h"
#include "runtime/ErrorInfo.h"
#include "runtime/Result.h"

#include <memory>
#include <string>

namespace DevOp {

// What the device turned out to be.
enum EDevOpDeviceType : i32 {
    ddtNone = 0,
    ddtVolume = 1,
    ddtATA = 2,
    ddtSCSI = 3,
    ddtATAOverSCSI = 4,
};

// How commands reach it.
enum EAccessMethod : i32 {
    amNone = 0,
    amATADirect = 1,
    amATAIndirect = 2,
    amSCSI = 3,
    amATAOverSCSI = 4,
    amIOCTLOnly = 7,
};

// The implementation interface behind the facade.
class DeviceOperationManagerImpl {
public:
    DeviceOperationManagerImpl() = default;
    virtual ~DeviceOperationManagerImpl() = default;
    DeviceOperationManagerImpl(const DeviceOperationManagerImpl&) = delete;
    DeviceOperationManagerImpl& operator=(const DeviceOperationManagerImpl&) = delete;

    virtual Result open(const std::string& path, bool exclusive) = 0;
    virtual Result setHandle(const std::string& path, Platform::DeviceHandle handle, bool exclusive, bool writeAccess,
                             bool readAccess, bool fourthFlag) = 0;
    virtual Result execute(Operation& operation) = 0;
    virtual Platform::DeviceHandle getHandle() const = 0;
    virtual bool isSMARTOnly() const = 0;
    virtual const char* getPath() const = 0;

    EDevOpDeviceType getDeviceType() const { return m_deviceType; }
    EAccessMethod getAccessMethod() const { return m_accessMethod; }
    bool isExclusive() const { return m_exclusive; }
    bool hasWriteAccess() const { return m_writeAccess; }
    bool hasReadAccess() const { return m_readAccess; }
    bool getFourthFlag() const { return m_fourthFlag; }
    // Why the last open, adoption or request failed.
    const Utils::ErrorInfo& lastCause() const { return m_cause; }

protected:
    Utils::ErrorInfo m_cause;
    bool m_exclusive = false;
    bool m_writeAccess = false;
    bool m_readAccess = false;
    bool m_fourthFlag = false;
    EDevOpDeviceType m_deviceType = ddtNone;
    EAccessMethod m_accessMethod = amNone;
};

// The implementation over the platform layer's device-control requests.
std::unique_ptr<DeviceOperationManagerImpl> createDeviceOperationManagerImpl();

class DeviceOperationManager {
public:
    // Opens the path (shared access) and probes the device.
    explicit DeviceOperationManager(const std::string& path);
    // Adopts a handle the caller opened and keeps owning.
    DeviceOperationManager(const std::string& path, Platform::DeviceHandle handle);
    ~DeviceOperationManager();
    DeviceOperationManager(const DeviceOperationManager&) = delete;
    DeviceOperationManager& operator=(const DeviceOperationManager&) = delete;

    // Sends one operation. The result covers the system request only; the ATA registers or the
    // SCSI sense are read from the operation, and the cause of a failure from its cause().
    Result execute(Operation& operation);

    Result getPersistentResult() const { return m_persistentResult; }
    // Why the device could not be opened; a record without failure when it was.
    const Utils::ErrorInfo& getPersistentCause() const { return m_persistentCause; }
    Platform::DeviceHandle getHandle() const;
    EDevOpDeviceType getDeviceType() const;
    EAccessMethod getAccessMethod() const;
    bool isExclusive() const;
    bool hasWriteAccess() const;
    bool hasReadAccess() const;
    bool getFourthFlag() const;
    bool isSMARTOnly() const;
    // Null without implementation.
    const char* getPath() const;

private:
    void keepOpenResult(Result result);

    std::unique_ptr<DeviceOperationManagerImpl> m_impl;
    Result m_persistentResult = resOK;
    Utils::ErrorInfo m_persistentCause;
};

}  // namespace DevOp
