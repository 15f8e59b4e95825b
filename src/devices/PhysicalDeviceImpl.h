// A drive of the device model: chooses its device path from the record, derives its type and
// bus type, reads its identity (storage descriptor, then the drive's own IDENTIFY data where
// it answers), its geometry and medium serial, and makes readers and writers over its blocks.
#pragma once

#include "devices/DeviceImplBase.h"
#include "devices/DeviceInfo.h"

#include <string>
#include <vector>

namespace Devices::Win32 {

class PhysicalDeviceImpl : public DeviceImplBase<PhysicalDevice> {
public:
    PhysicalDeviceImpl(DeviceManager* manager, const DeviceInfo& record, std::vector<std::string> volumes);

    void refresh() override;
    bool isHardwareDevice() override { return true; }
    bool containsPath(const char* path) override;

    EPhysicalDeviceType getDeviceType() override { return m_deviceType; }
    const char* getHardwareVendor() override { return m_vendor.c_str(); }
    const char* getHardwareModel() override { return m_model.c_str(); }
    const char* getHardwareSerial() override { return m_serial.c_str(); }
    const char* getHardwareRevision() override { return m_revision.c_str(); }
    const char* getMediaSerial() override { return m_mediaSerial.c_str(); }
    bool isDevicePresent() override { return m_devicePresent; }
    bool isMediaPresent() override { return m_ready; }
    EBusType getBusType() override { return m_busType; }
    u32 getStorageBusType() override { return m_storageBusType; }
    u32 getLogicalDeviceCount() override { return static_cast<u32>(m_volumes.size()); }
    const char* getLogicalDeviceIdentifier(u32 index) override;
    i32 getPortNumber() override { return static_cast<i32>(m_portNumber); }

    // The bus type of an enumerator name; exact, case-sensitive comparison.
    static EBusType busTypeOf(const std::string& enumeratorName);
    // The serial text of a storage descriptor: hexadecimal digit pairs, each 16-bit word's two
    // characters swapped; leading blanks dropped; empty when more than one character is a
    // control or non-ASCII character.
    static std::string decodeDescriptorSerial(const std::string& text);
    // Whether a serial read from a descriptor can be a drive's serial: at most one control or
    // non-ASCII character.
    static bool isPlausibleSerial(const std::string& serial);

private:
    // 0, or the OS error that kept the descriptor from being read.
    i32 readStorageDescriptor();
    Result readIdentify(std::vector<u8>& data);
    bool readMediaSerial();

    std::string m_devicePath;
    u32 m_portNumber = 0;
    EPhysicalDeviceType m_deviceType = pdtUnknown;
    std::string m_vendor, m_model, m_serial, m_revision, m_mediaSerial;
    bool m_devicePresent = false;
    EBusType m_busType = btUnknown;
    u32 m_storageBusType = 0;
    std::vector<std::string> m_volumes;
};

}  // namespace Devices::Win32
