// What the program logs about the machine it runs on: the computer's name and the operating
// system's version, in the fields the Windows version query gives (kernel release numbers as
// major, minor and build; the kernel's build text in place of the service-pack text).
#pragma once

#include "base/Types.h"

#include <string>

namespace Platform {

struct OSVersionInfo {
    u32 majorVersion = 0;
    u32 minorVersion = 0;
    u32 buildNumber = 0;
    std::string csdVersion;
    u16 servicePackMajor = 0;
    u16 servicePackMinor = 0;
    u16 suiteMask = 0;
    u8 productType = 0;  // 1 workstation, 2 domain controller, 3 server
};

// The host name; empty when it cannot be read.
std::string computerName();
// False when the system does not answer.
bool osVersion(OSVersionInfo& info);
// The current directory ("/" at the root); empty on failure, with the last OS error set.
std::string currentDirectory();

}  // namespace Platform
