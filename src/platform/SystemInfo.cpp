/*
 * Reads the host name, kernel release and current directory through POSIX calls, and fills the OS
 * version fields from uname.
 */
#include "platform/SystemInfo.h"

#include "platform/Errors.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

namespace Platform {

std::string computerName()
{
    char name[HOST_NAME_MAX + 1] = {};
    // One byte less than the zeroed buffer is passed, so the last byte stays NUL even when the
    // name is cut short.
    if (gethostname(name, sizeof(name) - 1) != 0)
        return std::string();
    return name;
}

bool osVersion(OSVersionInfo& info)
{
    utsname names{};
    if (uname(&names) != 0) {
        setLastErrorFromErrno();
        return false;
    }
    // "6.1.0-13-amd64": the first three numbers of the release.
    u32 numbers[3] = {0, 0, 0};
    const char* p = names.release;
    // "6.1.0-13-amd64" parses to 6, then 1, then 0. The third number may end on any character.
    // Text such as "6.1" stops after the second number and leaves the build at 0.
    for (int i = 0; i < 3 && *p; ++i) {
        char* end = nullptr;
        numbers[i] = static_cast<u32>(std::strtoul(p, &end, 10));
        // A position with no digits stops the parse; its number and every later one stay 0.
        if (end == p || (*end != '.' && i < 2))
            break;
        p = *end ? end + 1 : end;
    }
    info.majorVersion = numbers[0];
    info.minorVersion = numbers[1];
    info.buildNumber = numbers[2];
    info.csdVersion = names.version;
    info.servicePackMajor = 0;
    info.servicePackMinor = 0;
    info.suiteMask = 0;
    // 1 is the workstation type.
    info.productType = 1;
    return true;
}

std::string currentDirectory()
{
    std::vector<char> buffer(PATH_MAX + 1);
    if (!getcwd(buffer.data(), buffer.size())) {
        setLastErrorFromErrno();
        return std::string();
    }
    return buffer.data();
}

}  // namespace Platform
