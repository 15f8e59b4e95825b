#include "platform/OSVersion.h"

#include "platform/DeviceIo.h"
#include "platform/MachineFile.h"
#include "platform/PlatformLog.h"

#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>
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

namespace {

// The machine file's text; empty when it cannot be read.
std::string fileText(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return in ? text.str() : std::string();
}

OSVersion readOSVersion(const std::string& file)
{
    OSVersion version;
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

// The answer for the last machine file asked about, kept with the text it was read from, so that
// callers do not parse the whole file on every call. The text, not the file's change time, tells
// whether the file was written anew: a rewrite within one tick of the file system's clock
// leaves the time as it was.
struct KnownVersion {
    std::mutex mutex;
    std::string file;
    std::string text;
    OSVersion version;
};

KnownVersion& knownVersion()
{
    static KnownVersion known;
    return known;
}

}  // namespace

OSVersion osVersion()
{
    std::string file = machineFilePath();
    if (file.empty())
        return OSVersion();
    std::string text = fileText(file);
    KnownVersion& known = knownVersion();
    std::lock_guard<std::mutex> lock(known.mutex);
    if (text.empty() || file != known.file || text != known.text) {
        known.version = readOSVersion(file);
        known.file = file;
        known.text = std::move(text);
    }
    return known.version;
}

}  // namespace Platform
