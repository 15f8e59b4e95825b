/*
 * Handles the shutdown privilege and restart requests. The backend chooses between the two
 * answers: recordRestartRequest for an emulated machine, and restartHost for the host.
 */
#include "platform/SystemPower.h"

#include "platform/Errors.h"
#include "platform/Paths.h"
#include "platform/PlatformLog.h"
#include "platform/Process.h"
#include "platform/ServiceControl.h"
#include "platform/StorageBackend.h"

#include <atomic>
#include <fstream>

namespace Platform {

bool enableShutdownPrivilege()
{
    static std::atomic<bool> logged{false};
    // The atomic exchange lets exactly one caller, on any thread, see false, so the message is
    // logged once per process.
    if (!logged.exchange(true))
        LOG_DEBUG << "The shutdown privilege has no counterpart here; it counts as held";
    return true;
}

std::string restartRequestFile() { return stateFolder() + "/restart-requests"; }

bool requestRestart(bool powerOff)
{
    return storageBackend()->requestRestart(powerOff);
}

bool recordRestartRequest(const std::string& machine, bool powerOff)
{
    const char* what = powerOff ? "poweroff" : "reboot";
    // The state folder is created before the append so the request file can be opened in it.
    ensureFolder(stateFolder());
    // Each refused request appends one line, "poweroff" or "reboot".
    std::ofstream(restartRequestFile(), std::ios::app) << what << "\n";
    LOG_WARNING << "The emulated machine " << machine << " does not " << what
                << "; the request was recorded in " << restartRequestFile();
    // Every call ends with a refusal, even after the request has been recorded.
    setLastError(ERROR_NOT_SUPPORTED);
    return false;
}

bool restartHost(bool powerOff)
{
    Process process;
    // When systemctl cannot be started, the function returns false without setting an error here.
    if (!process.start(systemctlProgram(), {powerOff ? "poweroff" : "reboot"}, std::string(), 0))
        return false;
    process.waitForEnd();
    // The call waits for systemctl to finish, and a non-zero exit counts as a refused request.
    if (process.exitCode() != 0) {
        setLastError(ERROR_GEN_FAILURE);
        return false;
    }
    return true;
}

}  // namespace Platform
