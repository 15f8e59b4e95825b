#include "platform/DeviceIo.h"

#include "platform/DeviceIoLinux.h"
#include "platform/EmulatedMachine.h"
#include "platform/Errors.h"

#include <cstdio>
#include <cstdlib>

namespace Platform {

std::string machineFilePath()
{
    const char* value = std::getenv("VELDRIN_MACHINE");
    return value ? std::string(value) : std::string();
}

std::unique_ptr<Device> openDevice(const std::string& path, u32 access, u32 shareMode)
{
    std::string machine = machineFilePath();
    if (!machine.empty())
        return EmulatedMachine::forFile(machine)->open(path, access, shareMode);
    return openLinuxDevice(path, access, shareMode);
}

bool deviceIoControl(DeviceHandle device, u32 code, const void* in, u32 inSize, void* out, u32 outSize,
                     u32* returned, DirectData direct)
{
    if (returned)
        *returned = 0;
    if (device == kInvalidDeviceHandle) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    u32 count = 0;
    bool ok = device->control(code, in, inSize, out, outSize, &count, direct);
    if (returned)
        *returned = ok ? count : 0;
    return ok;
}

std::string encodeDescriptorSerial(const std::string& serial)
{
    std::string padded = serial;
    if (padded.size() % 2)
        padded += ' ';
    std::string text;
    char pair[3];
    for (size_t i = 0; i < padded.size(); i += 2) {
        std::snprintf(pair, sizeof(pair), "%02x", static_cast<unsigned char>(padded[i + 1]));
        text += pair;
        std::snprintf(pair, sizeof(pair), "%02x", static_cast<unsigned char>(padded[i]));
        text += pair;
    }
    return text;
}

}  // namespace Platform
