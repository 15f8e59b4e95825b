#include "devices/DeviceProperties.h"

#include <ostream>
#include <sstream>

namespace Devices {

namespace {

template <size_t N>
void printName(std::ostream& os, i32 value, const char* const (&names)[N], const char* typeName)
{
    if (value >= 0 && static_cast<size_t>(value) < N)
        os << names[value];
    else
        os << "(" << typeName << ")" << value;
}

const char* const kDeviceClassNames[] = {"dcUnknown", "dcPhysical", "dcLogical", "dcVirtual"};
const char* const kPhysicalTypeNames[] = {"pdtUnknown", "pdtFixedDisk", "pdtRemovableDisk",
                                          "pdtCDDVD",   "pdtFloppy",    "pdtOther"};
const char* const kLogicalTypeNames[] = {"ldtUnknown", "ldtFixedDisk", "ldtRemovableDisk",
                                         "ldtCDDVD",   "ldtFloppy",    "ldtOther"};
const char* const kBusTypeNames[] = {"btUnknown", "btATAPI",  "btUSB",      "btFireWire", "btSCSI",
                                     "btSATA",    "btFloppy", "btLoopback", "btOther"};

template <typename F, typename T>
std::string toText(F print, T value)
{
    std::ostringstream os;
    print(os, value);
    return os.str();
}

}  // namespace

void printDeviceClass(std::ostream& os, EDeviceClass value)
{
    printName(os, value, kDeviceClassNames, "EDeviceClass");
}

void printPhysicalDeviceType(std::ostream& os, EPhysicalDeviceType value)
{
    printName(os, value, kPhysicalTypeNames, "EPhysicalDeviceType");
}

void printLogicalDeviceType(std::ostream& os, ELogicalDeviceType value)
{
    printName(os, value, kLogicalTypeNames, "ELogicalDeviceType");
}

void printBusType(std::ostream& os, EBusType value)
{
    printName(os, value, kBusTypeNames, "EBusType");
}

std::string deviceClassToString(EDeviceClass value) { return toText(printDeviceClass, value); }
std::string physicalDeviceTypeToString(EPhysicalDeviceType value) { return toText(printPhysicalDeviceType, value); }
std::string logicalDeviceTypeToString(ELogicalDeviceType value) { return toText(printLogicalDeviceType, value); }
std::string busTypeToString(EBusType value) { return toText(printBusType, value); }

}  // namespace Devices
