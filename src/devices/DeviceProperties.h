// The properties of a device of the device model as named text values, and the names of the
// model's enumerations, for log lines and property maps.
#pragma once

#include "devices/DeviceModel.h"
#include "runtime/TextVariables.h"

#include <iosfwd>
#include <string>

namespace Devices {

// Each writes the enumerator name, or "(EDeviceClass)" ... followed by the number for a value
// outside the enumeration.
void printDeviceClass(std::ostream& os, EDeviceClass value);
void printPhysicalDeviceType(std::ostream& os, EPhysicalDeviceType value);
void printLogicalDeviceType(std::ostream& os, ELogicalDeviceType value);
void printBusType(std::ostream& os, EBusType value);

std::string deviceClassToString(EDeviceClass value);
std::string physicalDeviceTypeToString(EPhysicalDeviceType value);
std::string logicalDeviceTypeToString(ELogicalDeviceType value);
std::string busTypeToString(EBusType value);

// Adds every property of the device to out under fixed names ("BlockCount", "HardwareModel",
// "MountPoint0" ...). Names out already holds keep their values.
void getDeviceProperties(Device& device, Utils::TextVariables& out);

}  // namespace Devices
