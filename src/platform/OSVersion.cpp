#include "platform/OSVersion.h"

#include "platform/DeviceIo.h"
#include "platform/MachineFile.h"
#include "runtime/Log.h"

#include <cctype>
#include <string>

namespace Platform {

namespace {

bool readNumber(const char*& p, u32& value)
{
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return false;
    u64 v = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        v = v * 10 + static_cast<u64>(*p - '0');
        if (v > 0xFFFF)
            return false;
        ++p;
    }
    value = static_cast<u32>(v);
    return true;
}

}  // namespace

bool parseOSVersion(const char* text, OSVersion& version)
{
    if (!text)
        return false;
    OSVersion v;
    const char* p = text;
    if (!readNumber(p, v.major))
        return false;
    v.minor = 0;
    if (*p == '.') {
        ++p;
        if (!readNumber(p, v.minor))
            return false;
    }
    if (*p != '\0')
        return false;
    version = v;
    return true;
}

OSVersion osVersion()
{
    OSVersion version;
    std::string file = machineFilePath();
    if (file.empty())
        return version;
    MachineFile machine;
    std::string error;
    if (!loadMachineFile(file, machine, error))
        return version;
    // The running Windows's own version wins over the machine's os-version.
    std::string text = machine.hasWindows && !machine.windows.version.empty() ? machine.windows.version
                                                                              : machine.osVersion;
    if (text.empty())
        return version;
    if (!parseOSVersion(text.c_str(), version))
        LOG_WARNING << "Machine file " << file << " names no usable Windows version: " << text;
    return version;
}

}  // namespace Platform
