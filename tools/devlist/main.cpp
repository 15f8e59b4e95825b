// devlist: prints what the device manager lists for a machine file (or, without one, for this
// host, read only): every drive and volume with its properties, for people to look at.
//
//   devlist [machine.xml]
//
// With a machine file the drives are attached and mounted while the listing is made, and
// released before the program ends.
#include "devices/DeviceManagerImpl.h"
#include "devices/DeviceProperties.h"
#include "platform/emulated/EmulatedMachine.h"
#include "platform/emulated/MachineFile.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

const char* const kNames[] = {
    "DeviceClass", "DeviceType", "BusType", "UniquePath", "HardwareVendor", "HardwareModel", "HardwareSerial",
    "HardwareRevision", "PortNumber", "DevicePresent", "MediaPresent", "MediaSerial", "Ready", "ReadOnly",
    "ReadAccess", "WriteAccess", "BlockSize", "BlockCount", "OptimalBlockCount", "PropertyIdentifier",
    "Formatted", "VolumeLabel", "VolumeSerial", "FreeBlockCount", "UsedBlockCount", "FreeReservedBlockCount",
    "LogicalDeviceCount", "PhysicalDeviceCount", "MountCount", "MountPoints"};

void print(Devices::Device& device)
{
    Utils::TextVariables properties;
    Devices::getDeviceProperties(device, properties);
    std::printf("%s\n", device.getIdentifier());
    for (const char* name : kNames)
        if (properties.contains(name))
            std::printf("    %-24s %s\n", name, properties.get(name).c_str());
    for (const char* prefix : {"LogicalDevice", "PhysicalDevice", "MountPoint"})
        for (int i = 0; i < 64; ++i) {
            std::string name = prefix + std::to_string(i);
            if (properties.contains(name))
                std::printf("    %-24s %s\n", name.c_str(), properties.get(name).c_str());
        }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 2 || (argc == 2 && std::string(argv[1]).rfind("-", 0) == 0)) {
        std::fprintf(stderr, "usage: devlist [machine.xml]\n");
        return 2;
    }
    std::string machine;
    std::unique_ptr<Platform::ScopedStorageBackend> scope;
    if (argc == 2) {
        char resolved[4096];
        machine = realpath(argv[1], resolved) ? resolved : argv[1];
        // A machine file that cannot be read is an error, never a machine without drives.
        Platform::MachineFile file;
        std::string error;
        if (!Platform::loadMachineFile(machine, file, error)) {
            std::fprintf(stderr, "devlist: %s\n", error.c_str());
            return 1;
        }
        scope = std::make_unique<Platform::ScopedStorageBackend>(Platform::EmulatedMachine::forFile(machine));
    }
    {
        std::unique_ptr<Devices::DeviceManager> manager(Devices::Win32::createDeviceManager());
        manager->refresh();
        std::printf("== %u drives\n", manager->getPhysicalDeviceCount());
        for (u32 i = 0; i < manager->getPhysicalDeviceCount(); ++i)
            print(*manager->getPhysicalDevice(i));
        std::printf("== %u volumes\n", manager->getLogicalDeviceCount());
        for (u32 i = 0; i < manager->getLogicalDeviceCount(); ++i)
            print(*manager->getLogicalDevice(i));
    }
    if (!machine.empty())
        Platform::EmulatedMachine::release(machine);
    return 0;
}
