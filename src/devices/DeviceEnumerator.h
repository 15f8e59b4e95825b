// The devices of one interface class, taken from the platform layer's listing of the machine.
#pragma once

#include "devices/DeviceInfo.h"

#include <vector>

namespace Devices::Win32 {

class DeviceEnumerator {
public:
    // Keeps the records of the listing that belong to the class, in listing order.
    DeviceEnumerator(EInterfaceClass interfaceClass, const std::vector<Platform::StorageRecord>& listing);

    size_t count() const { return m_records.size(); }
    const DeviceInfo& at(size_t index) const { return m_records[index]; }

private:
    std::vector<DeviceInfo> m_records;
};

}  // namespace Devices::Win32
