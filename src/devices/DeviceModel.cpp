/*
 * Out-of-line, defaulted virtual destructors for the device and the device manager interfaces.
 */
#include "devices/DeviceModel.h"

namespace Devices {

Device::~Device() = default;
DeviceManager::~DeviceManager() = default;

}  // namespace Devices
