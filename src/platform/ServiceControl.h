// The service manager as the service program sees it, done the way Linux runs services: a
// systemd unit per service (Type=notify) in the unit folder, enabled, disabled, started and
// stopped through systemctl; pause and resume are SIGUSR1 and SIGUSR2 to the unit's main
// process. The running service learns its controls from signals (SIGTERM, SIGINT and SIGQUIT
// stop it, SIGHUP asks it to re-read its settings) on a thread of its own and reports its state with the notify datagrams on $NOTIFY_SOCKET,
// written by hand. A process without $NOTIFY_SOCKET was not started by the service manager.
//
// Under VELDRIN_ROOT the unit folder is $VELDRIN_ROOT/systemd/system and systemctl is
// $VELDRIN_ROOT/bin/systemctl (the root's own stand-in; missing means every request fails), so
// nothing a test does reaches the host's services.
//
// Every call answers a Windows error number (ERROR_SUCCESS on success), as the service control
// manager's calls leave one.
#pragma once

#include "base/Types.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace Platform {

// Service errors beyond the common numbers; Windows's values.
enum : i32 {
    ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061,
    ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063,
    ERROR_SERVICE_SPECIFIC_ERROR = 1066,
    ERROR_SERVICE_MARKED_FOR_DELETE = 1072,
};

// The control codes a running service receives; Windows's values.
enum : u32 {
    SERVICE_CONTROL_STOP = 1,
    SERVICE_CONTROL_PAUSE = 2,
    SERVICE_CONTROL_CONTINUE = 3,
    SERVICE_CONTROL_INTERROGATE = 4,
    SERVICE_CONTROL_PARAMCHANGE = 6,
};

// The states a service reports and the controls it accepts; Windows's values.
enum : u32 {
    SERVICE_STOPPED = 1,
    SERVICE_START_PENDING = 2,
    SERVICE_STOP_PENDING = 3,
    SERVICE_RUNNING = 4,
    SERVICE_PAUSED = 7,
    SERVICE_ACCEPT_STOP = 1,
    SERVICE_ACCEPT_PAUSE_CONTINUE = 2,
};

// What a unit is made from.
struct ServiceDefinition {
    std::string name;         // the unit is name + ".service"
    std::string description;  // one line; control characters become blanks
    std::string executablePath;
    bool autoStart = false;   // enabled for multi-user.target at install
    // Where the service is documented (an http, https, file, info or man address; left out of
    // the unit when empty or not such an address).
    std::string documentation;
    // How long the manager waits for the service to stop before it kills it.
    u32 stopTimeoutSeconds = 90;
};

// The capabilities a unit leaves the service (its CapabilityBoundingSet).
inline constexpr const char* kServiceCapabilities =
    "CAP_SYS_ADMIN CAP_SYS_RAWIO CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER CAP_FSETID CAP_CHOWN CAP_MKNOD "
    "CAP_SETUID CAP_SETGID CAP_KILL CAP_SYS_RESOURCE CAP_SYS_NICE CAP_SYS_CHROOT CAP_SYS_PTRACE CAP_SETPCAP";

// Whether the path can be the command of a unit: absolute, valid UTF-8, and without control
// characters, quotes or backslashes (the manager refuses a command that holds them, however
// they are escaped).
bool isUnitExecutablePath(const std::string& path);

// The folder that holds the units, and the systemctl program that is run.
std::string serviceUnitFolder();
std::string systemctlProgram();

// Whether the name can name a unit: 1..255 characters of letters, digits and ":-_.\" only
// (no '/', no blank, no control character), not starting with '.'.
bool isValidServiceName(const std::string& name);

// The unit's text: the command, restarted after a failure, with the stop time-out and the
// sandbox that leaves the service its block devices, FUSE mounts and mail. False
// (ERROR_INVALID_NAME) when the path is no unit command (isUnitExecutablePath).
bool serviceUnitText(const ServiceDefinition& definition, std::string& text);

// Checks that units can be kept here (the unit folder exists or can be made).
i32 openServiceManager();
// ERROR_SERVICE_DOES_NOT_EXIST when no unit of that name is installed.
i32 openService(const std::string& name);

// Writes the unit (ERROR_SERVICE_EXISTS when there is one), reloads the manager and enables
// the unit when it starts automatically. A failed enable removes the unit again.
i32 createService(const ServiceDefinition& definition);
// Disables the unit, deletes it and reloads the manager.
i32 deleteService(const std::string& name);
i32 startService(const std::string& name);
// The service's state: SERVICE_RUNNING for an active unit, SERVICE_START_PENDING while it
// starts, SERVICE_STOP_PENDING while it stops, else SERVICE_STOPPED (systemctl show's
// ActiveState; a process paused by SIGUSR1 still counts as running).
i32 queryServiceStatus(const std::string& name, u32& state);
// Sends a control to the running service: STOP through systemctl stop, PAUSE and CONTINUE as
// SIGUSR1 and SIGUSR2 to the unit's main process.
i32 controlService(const std::string& name, u32 control);

// The running service's side.

// True when the process was started by the service manager ($NOTIFY_SOCKET is set).
bool startedByServiceManager();

// Sends one notify datagram ("READY=1", "STATUS=...", several lines allowed) to
// $NOTIFY_SOCKET (a path, or an abstract name written with a leading '@').
i32 notifyServiceManager(const std::string& message);

// Blocks the control signals (SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2) in the calling
// thread, so
// that threads made afterwards inherit the block and only the control thread takes them. Call
// first thing in main, before any thread exists.
void blockServiceControlSignals();

// The thread that turns control signals into control codes: SIGTERM, SIGINT and SIGQUIT give
// STOP, SIGHUP PARAMCHANGE (the daemons' "re-read your settings"), SIGUSR1 PAUSE, SIGUSR2
// CONTINUE. Left to their default action, SIGHUP and SIGQUIT would end the process half-way
// through a TRIM, leaving its work file, mounts and loop devices behind. The handler runs on
// that thread. The signals must be blocked in every thread (blockServiceControlSignals).
class ServiceControlThread {
public:
    using Handler = std::function<void(u32 control)>;

    explicit ServiceControlThread(Handler handler);
    // Stops and joins the thread.
    ~ServiceControlThread();
    ServiceControlThread(const ServiceControlThread&) = delete;
    ServiceControlThread& operator=(const ServiceControlThread&) = delete;

    void stop();

private:
    void loop();

    Handler m_handler;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace Platform
