// The application controller made into a service program: it owns the service's names and
// settings, reads the command line (/install /remove /start /stop /pause /resume /simulate
// /help), installs and removes the service with its event source, asks the service manager to
// start, stop, pause or resume it, runs as the service when the manager starts the program,
// answers the manager's controls, reports the service's state, runs the service body inside a
// console process without the manager (simulation) and writes event-log messages from the
// program's message table. What the service does belongs to the derived program class, which
// fills the hooks.
//
// Three threads meet here: the main thread (command line; it waits for the body to end), the
// service thread that runs initialize, run and cleanup, and the control thread that turns the
// manager's signals into controls and calls the handler. The handler only changes the state
// word and calls the hooks, which set flags; the service thread reads them at its next wake-up.
#pragma once

#include "framework/Controller.h"
#include "platform/EventLog.h"
#include "runtime/Types.h"

#include <atomic>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Service {

enum ServiceState : u32 {
    ssNone = 0,
    ssStartPending = 1,
    ssRunning = 2,
    ssPaused = 3,
    ssStopPending = 4,
    ssStopped = 5,
};

// Longest service name and description kept, in UTF-16 characters; a longer name is refused at
// install, a longer description is cut.
constexpr u32 kMaxServiceNameLength = 511;
constexpr u32 kMaxServiceDescriptionLength = 1023;

class ServiceApplication : public Application::Controller {
public:
    // The process-wide service application: set by the constructor, cleared by the destructor.
    static ServiceApplication* serviceInstance;

    // waiting is told when the program's start has waited a second for a lock that another
    // process holds (see Controller::StartWaits); a stop signal (SIGTERM, SIGINT, SIGQUIT)
    // ends such a wait, and the service then stops before it runs.
    explicit ServiceApplication(const std::string& oemFileName, Controller::StartWaits::Notice waiting = {});
    ~ServiceApplication() override;

    // The whole command line (argv[0] the program); answers the process exit code.
    int main(int argc, char** argv);

    // Each does nothing once the configuration is locked.
    void setServiceNames(const std::u16string& name, const std::u16string& displayName, const std::u16string& description);
    void setAutoStart();
    void setErrorControl(u32 errorControl);
    // Where the installed service says it is documented, and how long the service manager
    // waits for it to stop (it must cover the longest step the service cannot cut short).
    void setDocumentation(const std::string& address);
    void setStopTimeout(u32 seconds);

    // One per switch; true on success.
    bool install();
    bool uninstall();
    bool startService();
    bool stopService();
    bool pauseService();
    bool resumeService();
    bool runAsService();
    bool simulate();

    // Writes one event: the message of the id from the program's table with the service name
    // as "%1" and the texts as "%2", "%3" ... (the list ends at the first empty text).
    void reportEvent(u32 eventId, u16 eventType, std::initializer_list<std::string> texts = {});
    // Sends the current state to the service manager (or logs it in simulation).
    void reportStatus();

    // The event source's registry key, named after the service.
    bool registerEventSource();
    bool unregisterEventSource();

    // The control handler: what the manager's controls (Platform::SERVICE_CONTROL_...) do.
    void handleControl(u32 control);

    ServiceState state() const { return m_state.load(); }
    bool simulating() const { return m_simulate; }
    const std::u16string& serviceName() const { return m_serviceName; }
    const std::u16string& displayName() const { return m_displayName; }
    const std::u16string& description() const { return m_description; }
    u32 startType() const { return m_startType; }
    u32 errorControl() const { return m_errorControl; }
    u32 stopTimeout() const { return m_stopTimeoutSeconds; }
    bool configurationLocked() const { return m_configurationLocked; }

    // The registry key of the event source.
    std::string eventSourceKey() const;

    // Writes id + ": " + text + " - Error " + code and a new line to standard output.
    virtual void reportError(const char* id, const char* text, u32 code);
    virtual bool initialize() { return true; }
    virtual void cleanup() {}
    // Sleeps until the state is ssStopPending.
    virtual void run();
    virtual bool onStop() { return true; }
    virtual bool onPause() { return true; }
    virtual bool onContinue() { return true; }
    // The manager asks the running (or paused) service to re-read its settings.
    virtual void onParamChange() {}
    virtual void configure() {}
    virtual void beforeExit() {}
    virtual void printUsage();

    // The message-table text of an event id ("%1", "%2" ... for the insertion strings); empty
    // for an id the program does not know.
    virtual std::string messageText(u32 eventId) const;

protected:
    void setState(ServiceState state) { m_state.store(state); }
    // A stop came while the service was starting: initialize may end its long steps early.
    bool stopRequestedAtStart() const { return m_stopEarly; }

private:
    // The service body: start pending, initialize, running, run, stop pending, cleanup,
    // stopped; then doneEvent.
    void serviceBody();
    void signalDone();
    void waitForDone();
    // Runs the body with the control thread beside it and waits for its end; false when
    // initialize failed.
    bool runBody(bool underManager);
    bool sendControl(u32 control, const char* id, const char* text, const char* logText);
    // Reaches the manager and the installed service (its unit name in name); false, reported,
    // when either fails.
    bool openManagerAndService(std::string& name);
    // Logs and reports a failed call of the service manager; false.
    bool failed(const char* id, const char* text, const char* logText, i32 code);

    std::u16string m_serviceName = u"DefaultServiceName";
    std::u16string m_displayName = u"Default Service Name";
    std::u16string m_description = u"Default Service Description";
    std::atomic<bool> m_simulate{false};
    bool m_acceptStop = true;
    bool m_acceptPauseContinue = true;
    bool m_configurationLocked = false;
    u32 m_startType = 3;     // SERVICE_DEMAND_START
    u32 m_errorControl = 1;  // SERVICE_ERROR_NORMAL
    u32 m_waitHint = 1000;
    std::string m_documentation;
    u32 m_stopTimeoutSeconds = 90;
    std::atomic<u32> m_exitCode{0};
    std::atomic<ServiceState> m_state{ssNone};
    std::mutex m_doneMutex;
    std::condition_variable m_doneEvent;
    bool m_done = false;
    std::atomic<bool> m_initializeFailed{false};
    std::atomic<bool> m_stopEarly{false};
    // Orders a stop against the body's step from start pending to running, so that a stop
    // taken while starting is seen by the body or finds the service running, never neither.
    std::mutex m_startMutex;
    std::mutex m_eventMutex;
    std::unique_ptr<Platform::EventSource> m_eventSource;
    bool m_eventSourceFailed = false;
    std::atomic<bool> m_statusHandle{false};
};

// Windows's message-compiler text of an event with its insertion strings: "%n" (n from 1) is
// the n-th string (empty when there is none), "%%" a percent sign.
std::string expandMessage(const std::string& format, const std::vector<std::string>& strings);

}  // namespace Service
