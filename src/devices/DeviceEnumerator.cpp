/*
 * Narrows the platform listing to one interface class, building a DeviceInfo for each matching
 * record in listing order.
 */
#include "devices/DeviceEnumerator.h"

namespace Devices::Win32 {

DeviceEnumerator::DeviceEnumerator(EInterfaceClass interfaceClass,
                                   const std::vector<Platform::StorageRecord>& listing)
{
    for (const Platform::StorageRecord& record : listing)
        if (interfaceClassOf(record.storageClass) == interfaceClass)
            m_records.emplace_back(interfaceClass, record);
}

}  // namespace Devices::Win32
