// Names of the device model's enumerations, for log lines and property maps.
//
// The enumerations are the device model's; until that model exists they are declared here.
// The property map of a device (getDeviceProperties) needs the device model and text
// variables and is not built yet.
#pragma once

#include "runtime/Types.h"

#include <iosfwd>
#include <string>

namespace Devices {

enum EDeviceClass : i32 { dcUnknown = 0, dcPhysical = 1, dcLogical = 2, dcVirtual = 3 };
enum EPhysicalDeviceType : i32 {
    pdtUnknown = 0,
    pdtFixedDisk = 1,
    pdtRemovableDisk = 2,
    pdtCDDVD = 3,
    pdtFloppy = 4,
    pdtOther = 5,
};
enum ELogicalDeviceType : i32 {
    ldtUnknown = 0,
    ldtFixedDisk = 1,
    ldtRemovableDisk = 2,
    ldtCDDVD = 3,
    ldtFloppy = 4,
    ldtOther = 5,
};
enum EBusType : i32 {
    btUnknown = 0,
    btATAPI = 1,
    btUSB = 2,
    btFireWire = 3,
    btSCSI = 4,
    btSATA = 5,
    btFloppy = 6,
    btLoopback = 7,
    btOther = 8,
};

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

}  // namespace Devices
