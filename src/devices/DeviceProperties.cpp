/*
 * Turns device-model enumerations into their enumerator names and gathers a device's properties
 * into named text values. Each print function indexes a fixed name table by the enumeration's
 * numeric value, and the matching to-string function runs it into a string stream.
 * getDeviceProperties writes the properties every device has, then uses the device class to cast
 * to the physical or logical interface and add that kind's own properties.
 */
#include "devices/DeviceProperties.h"

#include "runtime/StringUtils.h"

#include <ostream>
#include <sstream>

namespace Devices {

namespace {

// Works for any table size, since N is taken from the array. For example, kDeviceClassNames has 4
// entries, so 2 prints "dcLogical", while 7 or -1 print "(EDeviceClass)7" or "(EDeviceClass)-1".
template <size_t N>
void printName(std::ostream& os, i32 value, const char* const (&names)[N], const char* typeName)
{
    // The sign test comes first so a negative value is never converted to a huge size_t and used
    // as an index.
    if (value >= 0 && static_cast<size_t>(value) < N)
        os << names[value];
    else
        os << "(" << typeName << ")" << value;
}

// Each table is indexed by the enumeration's numeric value, so the order of entries must follow
// the order of the enumerators.
const char* const kDeviceClassNames[] = {"dcUnknown", "dcPhysical", "dcLogical", "dcVirtual"};
const char* const kPhysicalTypeNames[] = {"pdtUnknown", "pdtFixedDisk", "pdtRemovableDisk",
                                          "pdtCDDVD",   "pdtFloppy",    "pdtOther"};
const char* const kLogicalTypeNames[] = {"ldtUnknown", "ldtFixedDisk", "ldtRemovableDisk",
                                         "ldtCDDVD",   "ldtFloppy",    "ldtOther"};
const char* const kBusTypeNames[] = {"btUnknown", "btATAPI",  "btUSB",      "btFireWire", "btSCSI",
                                     "btSATA",    "btFloppy", "btLoopback", "btOther"};

// Lets one print function serve both stream output and string results, so the two never disagree
// about a name.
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

void getDeviceProperties(Device& device, Utils::TextVariables& out)
{
    // Null strings from the device become empty values rather than being passed to std::string,
    // which must not be built from a null pointer.
    auto text = [](const char* value) { return std::string(value ? value : ""); };
    out.set("BlockCount", device.getBlockCount());
    out.set("BlockSize", device.getBlockSize());
    out.set("Identifier", text(device.getIdentifier()));
    out.set("DeviceClass", deviceClassToString(device.getDeviceClass()));
    out.set("OptimalBlockCount", device.getOptimalBlockCount());
    out.set("PropertyIdentifier", text(device.getPropertyIdentifier()));
    out.set("ReadOnly", device.isReadOnly());
    out.set("Ready", device.isReady());
    out.set("ReadAccess", device.hasReadAccess());
    out.set("WriteAccess", device.hasWriteAccess());
    out.set("UniquePath", text(device.getUniquePath()));

    // Only dcPhysical and dcLogical add further properties; any other class stops after the common
    // ones.
    if (device.getDeviceClass() == dcPhysical) {
        PhysicalDevice& drive = static_cast<PhysicalDevice&>(device);
        out.set("BusType", busTypeToString(drive.getBusType()));
        out.set("DevicePresent", drive.isDevicePresent());
        out.set("DeviceType", physicalDeviceTypeToString(drive.getDeviceType()));
        // The hardware texts are trimmed of surrounding whitespace before they are stored.
        out.set("HardwareModel", Utils::trim(text(drive.getHardwareModel())));
        out.set("HardwareRevision", Utils::trim(text(drive.getHardwareRevision())));
        out.set("HardwareSerial", Utils::trim(text(drive.getHardwareSerial())));
        out.set("HardwareVendor", Utils::trim(text(drive.getHardwareVendor())));
        out.set("LogicalDeviceCount", drive.getLogicalDeviceCount());
        out.set("PortNumber", drive.getPortNumber());
        std::string mountPoints;
        DeviceManager* manager = drive.getDeviceManager();
        // The key suffix is the drive's own index, so a volume the manager cannot find leaves a
        // gap, for example LogicalDevice0 and LogicalDevice2 with no LogicalDevice1.
        for (u32 i = 0; i < drive.getLogicalDeviceCount(); ++i) {
            const char* id = drive.getLogicalDeviceIdentifier(i);
            LogicalDevice* volume = manager && id ? manager->findLogicalDevice(id) : nullptr;
            if (!volume)
                continue;
            out.set("LogicalDevice" + std::to_string(i), text(id));
            for (u32 m = 0; m < volume->getMountPointCount(); ++m) {
                if (!mountPoints.empty())
                    mountPoints += ' ';
                mountPoints += text(volume->getMountPoint(m));
            }
        }
        out.set("MountPoints", mountPoints);
        out.set("MediaPresent", drive.isMediaPresent());
        out.set("MediaSerial", text(drive.getMediaSerial()));
    } else if (device.getDeviceClass() == dcLogical) {
        LogicalDevice& volume = static_cast<LogicalDevice&>(device);
        out.set("DeviceType", logicalDeviceTypeToString(volume.getDeviceType()));
        out.set("Formatted", volume.isFormatted());
        out.set("FreeBlockCount", volume.getFreeBlockCount());
        out.set("FreeReservedBlockCount", volume.getFreeReservedBlockCount());
        out.set("MountCount", volume.getMountPointCount());
        std::string mountPoints;
        for (u32 i = 0; i < volume.getMountPointCount(); ++i) {
            out.set("MountPoint" + std::to_string(i), text(volume.getMountPoint(i)));
            if (!mountPoints.empty())
                mountPoints += ' ';
            mountPoints += text(volume.getMountPoint(i));
        }
        out.set("MountPoints", mountPoints);
        out.set("PhysicalDeviceCount", volume.getPhysicalDeviceCount());
        for (u32 i = 0; i < volume.getPhysicalDeviceCount(); ++i)
            out.set("PhysicalDevice" + std::to_string(i), text(volume.getPhysicalDeviceIdentifier(i)));
        out.set("UsedBlockCount", volume.getUsedBlockCount());
        out.set("VolumeLabel", text(volume.getVolumeLabel()));
        out.set("VolumeSerial", text(volume.getVolumeSerial()));
    }
}

}  // namespace Devices
