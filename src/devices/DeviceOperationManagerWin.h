// The device-operation manager's implementation over the platform layer's device-control
// requests: the open cascade, device-type detection, the probe of access methods, the choice
// of master or slave behind a translation layer, and the pass-through requests that carry ATA
// and SCSI commands (direct and buffered ATA pass-through, SCSI pass-through with the two
// ATA-over-SCSI wrappers, and the SMART requests of the probe).
#pragma once

#include "devices/DeviceOperationManager.h"
#include "devices/SCSICommand.h"

#include <functional>
#include <string>

namespace DevOp {

class DeviceOperationManagerWin : public DeviceOperationManagerImpl {
public:
    DeviceOperationManagerWin() = default;
    ~DeviceOperationManagerWin() override;

    Result open(const std::string& path, bool exclusive) override;
    Result setHandle(const std::string& path, Platform::DeviceHandle handle, bool exclusive, bool writeAccess,
                     bool readAccess, bool fourthFlag) override;
    Result execute(Operation& operation) override;
    Platform::DeviceHandle getHandle() const override { return m_handle; }
    bool isSMARTOnly() const override { return m_smartOnly; }
    const char* getPath() const override { return m_path.c_str(); }

    // -1 when none was chosen, 0 for the master, 1 for the slave.
    int getPresetDeviceNumber() const { return m_presetDeviceNumber; }
    // -1 before the first ATA command, then 0 for the direct and 1 for the buffered form.
    int getATAForm() const { return m_ataForm; }
    i32 getLastOSError() const { return m_cause.osError; }

    // The pass-through primitives.
    Result ataPassThroughDirect(ATACommand& command);
    Result ataPassThrough(ATACommand& command);
    Result executeSCSI(SCSICommand& command);

    // Chooses master or slave from the storage descriptor, the IDENTIFY texts and the path;
    // stores the choice as the preset device number.
    bool chooseDeviceNumber(const u8* masterIdentify, const u8* slaveIdentify);

private:
    bool openCascade(const std::string& path, bool exclusive);
    bool determineDeviceType();
    void probe();
    // Logs the attempt, sends one probe command and logs its outcome.
    bool probeWith(const char* kind, const std::string& description, const std::function<Result()>& send);
    bool probeATADirect();
    bool probeATAIndirect();
    bool probeATAOverSCSI();
    bool probeOneDeviceNumber(bool slave, u8* identify);
    bool probeSMARTIdentify();
    bool probeSMARTStatus();
    bool probeSCSI();
    bool smartEnable();
    bool smartRequest(u32 code, u8 features, u8 command, u32 inBufferSize, u32 outSize);
    void closeHandle();

    Result executeATA(ATACommand& command);
    Result executeATAOverSCSI(ATACommand& command);
    Result executeATAOverSCSICC(ATACommand& command);
    // Keeps and logs the OS error of a failed request for the operation and answers its result.
    Result failRequest(const char* what, Operation& operation, i32 error);
    // Keeps the OS error of a failed request of the probe or the open.
    void keepOSError(i32 error, const std::string& what);

    bool m_ownsHandle = false;
    bool m_smartOnly = false;
    bool m_pseudoPassThrough = false;
    std::unique_ptr<Platform::Device> m_ownedDevice;
    Platform::DeviceHandle m_handle = Platform::kInvalidDeviceHandle;
    std::string m_path;
    int m_presetDeviceNumber = -1;
    int m_ataForm = -1;
};

}  // namespace DevOp
