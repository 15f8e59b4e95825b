// Shutting the machine down or restarting it, and the privilege a Windows program must hold for
// that. Linux has no per-process shutdown privilege: enabling it succeeds and is logged once.
//
// The storage backend answers a restart request: the host's goes to the service manager
// (systemctl reboot or poweroff). On an emulated machine nothing is ever restarted: the request is appended to the
// file "restart-requests" in the state folder and refused with ERROR_NOT_SUPPORTED, so a test or
// the demo can see what was asked for.
#pragma once

#include <string>

namespace Platform {

// Always true; the first call logs that Linux has no such privilege.
bool enableShutdownPrivilege();

// Asks the system for a power-off (true) or a reboot (false). False with the last OS error set
// when the request is refused or cannot be made.
bool requestRestart(bool powerOff);

// The file where an emulated machine records the restart requests it refused.
std::string restartRequestFile();

// The two answers of the backends: an emulated machine (named in the log) records the request
// and refuses it with ERROR_NOT_SUPPORTED; the host hands it to the service manager.
bool recordRestartRequest(const std::string& machine, bool powerOff);
bool restartHost(bool powerOff);

}  // namespace Platform
