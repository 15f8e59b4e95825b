#include "service/ServiceApplication.h"

#include "platform/Errors.h"
#include "platform/FileIO.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/ServiceControl.h"
#include "runtime/CaseMapping.h"
#include "runtime/Log.h"
#include "runtime/Thread.h"
#include "runtime/UTF.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>

namespace Service {

namespace {

const char* const kEventSourceKeyPrefix = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
constexpr u32 kServiceAutoStart = 2;
// Error, warning and information events.
constexpr u32 kTypesSupported = 7;

// The thread that runs the service body, as the service manager's thread runs the service
// main function on Windows.
class ServiceBodyThread : public Threads::Thread {
public:
    explicit ServiceBodyThread(std::function<void()> body) : m_body(std::move(body)) { setName("ServiceBody"); }
    ~ServiceBodyThread() override { join(); }

protected:
    int run() override
    {
        m_body();
        return 0;
    }

private:
    std::function<void()> m_body;
};

// A stop signal taken while the program got ready, before its control thread listened.
std::atomic<bool> g_stopTakenAtStart{false};

// Whether a stop signal (SIGTERM, SIGINT, SIGQUIT) has come while the program gets ready. The
// program blocks the control signals before anything else, so one that came waits pending until
// the control thread takes it; a wait of the start (for a lock another process holds) would not
// end before then. Asked during such a wait, a pending one is taken here and remembered, and the
// service body then stops before it runs. Every other signal stays pending for the control thread.
bool takeStopSignalAtStart()
{
    if (g_stopTakenAtStart)
        return true;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    const timespec none{0, 0};
    const int signal = sigtimedwait(&set, nullptr, &none);
    if (signal > 0) {
        LOG_INFO << "Stop signal " << signal << " came while the program got ready";
        g_stopTakenAtStart = true;
    }
    return g_stopTakenAtStart;
}

}  // namespace

ServiceApplication* ServiceApplication::serviceInstance = nullptr;

ServiceApplication::ServiceApplication(const std::string& oemFileName, Controller::StartWaits::Notice waiting)
    : Application::Controller(oemFileName, Controller::StartWaits{&takeStopSignalAtStart, std::move(waiting)})
{
    serviceInstance = this;
}

ServiceApplication::~ServiceApplication()
{
    if (serviceInstance == this)
        serviceInstance = nullptr;
}

int ServiceApplication::main(int argc, char** argv)
{
    configure();
    m_configurationLocked = true;

    bool ok = true;
    if (argc == 1) {
        ok = runAsService();
    } else {
        for (int i = 1; i < argc && ok; ++i) {
            const std::string argument = Utils::toLower(argv[i] ? argv[i] : "");
            if (argument == "/install")
                ok = install();
            else if (argument == "/remove")
                ok = uninstall();
            else if (argument == "/start")
                ok = startService();
            else if (argument == "/stop")
                ok = stopService();
            else if (argument == "/pause")
                ok = pauseService();
            else if (argument == "/resume")
                ok = resumeService();
            else if (argument == "/simulate")
                ok = simulate();
            else if (argument == "/help" || argument == "--help" || argument == "-h")
                printUsage();
            else {
                printUsage();
                ok = false;
            }
        }
    }
    beforeExit();
    return ok ? 0 : 1;
}

void ServiceApplication::setServiceNames(const std::u16string& name, const std::u16string& displayName,
                                         const std::u16string& description)
{
    if (m_configurationLocked)
        return;
    m_serviceName = name;
    m_displayName = displayName;
    m_description = description;
}

void ServiceApplication::setAutoStart()
{
    if (!m_configurationLocked)
        m_startType = kServiceAutoStart;
}

void ServiceApplication::setErrorControl(u32 errorControl)
{
    if (!m_configurationLocked)
        m_errorControl = errorControl;
}

void ServiceApplication::setDocumentation(const std::string& address)
{
    if (!m_configurationLocked)
        m_documentation = address;
}

void ServiceApplication::setStopTimeout(u32 seconds)
{
    if (!m_configurationLocked)
        m_stopTimeoutSeconds = seconds;
}

// ---------------------------------------------------------------------------------------------
// Switches

bool ServiceApplication::failed(const char* id, const char* text, const char* logText, i32 code)
{
    LOG_ERROR << logText << code;
    reportError(id, text, static_cast<u32>(code));
    return false;
}

bool ServiceApplication::install()
{
    if (i32 e = Platform::openServiceManager(); e != Platform::ERROR_SUCCESS)
        return failed("Error.OpenSCManager", "Could not access Service Control Manager", "Could not open SC Manager: ", e);

    // A unit needs a name; one too long for the manager's table is refused, not cut, so that the
    // service is never installed under a name the program does not answer to.
    if (m_serviceName.empty() || m_serviceName.size() > kMaxServiceNameLength)
        return failed("Error.CreateService", "Could not create service", "Could not create service: ",
                      Platform::ERROR_INVALID_NAME);

    Platform::ServiceDefinition definition;
    definition.name = Utils::toUTF8(m_serviceName);
    std::u16string description = m_description;
    if (description.size() > kMaxServiceDescriptionLength)
        description.resize(kMaxServiceDescriptionLength);
    definition.description = Utils::toUTF8(description);
    // The program's path exactly as the system has it: the controller's copy has its
    // separators normalised, so a folder named "a\b" would read as "a/b" and pass the check
    // below while the unit named a program that is not there.
    definition.executablePath = Platform::modulePath();
    definition.autoStart = m_startType == kServiceAutoStart;
    definition.documentation = m_documentation;
    definition.stopTimeoutSeconds = m_stopTimeoutSeconds;
    // The service manager refuses a command holding a quote or a backslash however it is
    // escaped: such a unit would be installed and never run.
    if (!Platform::isUnitExecutablePath(definition.executablePath)) {
        const std::string text = "The program's path cannot be the command of a service (it holds a quote, a "
                                 "backslash or a control character): " +
                                 definition.executablePath;
        LOG_ERROR << text;
        reportError("Error.ServicePath", text.c_str(), static_cast<u32>(Platform::ERROR_INVALID_NAME));
        return false;
    }
    if (i32 e = Platform::createService(definition); e != Platform::ERROR_SUCCESS)
        return failed("Error.CreateService", "Could not create service", "Could not create service: ", e);
    return registerEventSource();
}

bool ServiceApplication::openManagerAndService(std::string& name)
{
    if (i32 e = Platform::openServiceManager(); e != Platform::ERROR_SUCCESS)
        return failed("Error.OpenSCManager", "Could not access Service Control Manager", "Could not open SC Manager: ", e);
    name = Utils::toUTF8(m_serviceName);
    if (i32 e = Platform::openService(name); e != Platform::ERROR_SUCCESS)
        return failed("Error.OpenService", "Could not open service", "Could not open service: ", e);
    return true;
}

bool ServiceApplication::startService()
{
    std::string name;
    if (!openManagerAndService(name))
        return false;
    if (i32 e = Platform::startService(name); e != Platform::ERROR_SUCCESS)
        return failed("Error.StartService", "Could not start service", "Could not start service: ", e);
    return true;
}

namespace {

struct ControlSwitch {
    u32 control;
    const char* id;
    const char* text;
    const char* logText;
};

const ControlSwitch kStop{Platform::SERVICE_CONTROL_STOP, "Error.StopService", "Could not stop service",
                          "Could not stop service: "};
const ControlSwitch kPause{Platform::SERVICE_CONTROL_PAUSE, "Error.PauseService", "Could not pause service",
                           "Could not pause service: "};
const ControlSwitch kResume{Platform::SERVICE_CONTROL_CONTINUE, "Error.ResumeService", "Could not resume service",
                            "Could not resume service: "};

}  // namespace

bool ServiceApplication::uninstall()
{
    std::string name;
    if (!openManagerAndService(name))
        return false;
    // A running service is stopped first: a deleted unit would leave it running unmanaged.
    if (i32 e = Platform::controlService(name, Platform::SERVICE_CONTROL_STOP); e != Platform::ERROR_SUCCESS)
        return failed(kStop.id, kStop.text, kStop.logText, e);
    if (i32 e = Platform::deleteService(name); e != Platform::ERROR_SUCCESS)
        return failed("Error.DeleteService", "Could not delete service", "Could not delete service: ", e);
    return unregisterEventSource();
}

bool ServiceApplication::stopService() { return sendControl(kStop.control, kStop.id, kStop.text, kStop.logText); }
bool ServiceApplication::pauseService() { return sendControl(kPause.control, kPause.id, kPause.text, kPause.logText); }
bool ServiceApplication::resumeService()
{
    return sendControl(kResume.control, kResume.id, kResume.text, kResume.logText);
}

bool ServiceApplication::sendControl(u32 control, const char* id, const char* text, const char* logText)
{
    std::string name;
    if (!openManagerAndService(name))
        return false;
    if (i32 e = Platform::controlService(name, control); e != Platform::ERROR_SUCCESS)
        return failed(id, text, logText, e);
    return true;
}

bool ServiceApplication::runAsService()
{
    if (!Platform::startedByServiceManager())
        return failed("Error.RunService", "Could not run service", "Could not run service: ",
                      Platform::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return runBody(true);
}

bool ServiceApplication::simulate()
{
    m_simulate = true;
    return runBody(false);
}

bool ServiceApplication::runBody(bool underManager)
{
    m_statusHandle = underManager;
    {
        std::lock_guard<std::mutex> lock(m_doneMutex);
        m_done = false;
    }
    m_initializeFailed = false;
    // A stop that came during the program's start ends the service before it runs.
    m_stopEarly = g_stopTakenAtStart.exchange(false);
    // Starting from before the control thread listens: a stop it takes at once (one that came
    // while the program was getting ready) is a stop during the start, never one in no state.
    setState(ssStartPending);
    // The control thread takes the signals; the body runs on a thread of its own, and this
    // thread waits for doneEvent.
    Platform::ServiceControlThread control([this](u32 code) { handleControl(code); });
    ServiceBodyThread body([this] { serviceBody(); });
    if (!body.start()) {
        LOG_ERROR << "Could not start the service thread";
        return false;
    }
    waitForDone();
    body.join();
    control.stop();
    return !m_initializeFailed;
}

// ---------------------------------------------------------------------------------------------
// The service body and its controls

void ServiceApplication::serviceBody()
{
    // Every wait of the body for a lock of another process (the registry's, a store's, a
    // drive's) ends once a stop came, so that a halted holder never keeps the service running.
    const Platform::ThreadStopScope stopScope([this] { return m_stopEarly.load() || state() == ssStopPending; });
    setState(ssStartPending);
    reportStatus();
    if (initialize()) {
        // A stop that came while starting ends the service before it runs.
        bool running = false;
        {
            std::lock_guard<std::mutex> lock(m_startMutex);
            if (!m_stopEarly) {
                setState(ssRunning);
                running = true;
            }
        }
        if (running) {
            reportStatus();
            run();
        } else {
            LOG_INFO << "Stopped while starting";
        }
    } else {
        // A service that could not start ends with a failure the manager can see.
        m_initializeFailed = true;
        m_exitCode = static_cast<u32>(Platform::ERROR_SERVICE_SPECIFIC_ERROR);
    }
    setState(ssStopPending);
    reportStatus();
    cleanup();
    setState(ssStopped);
    reportStatus();
    signalDone();
}

void ServiceApplication::signalDone()
{
    std::lock_guard<std::mutex> lock(m_doneMutex);
    m_done = true;
    m_doneEvent.notify_all();
}

void ServiceApplication::waitForDone()
{
    std::unique_lock<std::mutex> lock(m_doneMutex);
    m_doneEvent.wait(lock, [this] { return m_done; });
}

void ServiceApplication::run()
{
    while (state() != ssStopPending)
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
}

void ServiceApplication::handleControl(u32 control)
{
    // A control is only acted on in a state that accepts it, so a late PAUSE or CONTINUE can
    // never take a stopping service back to running or paused.
    std::unique_lock<std::mutex> starting(m_startMutex);
    const ServiceState current = state();
    if (control != Platform::SERVICE_CONTROL_STOP)
        starting.unlock();
    switch (control) {
    case Platform::SERVICE_CONTROL_STOP:
        if (!m_acceptStop)
            break;
        if (current == ssRunning || current == ssPaused) {
            if (onStop())
                setState(ssStopPending);
        } else if (current == ssStartPending || current == ssNone) {
            if (onStop())
                m_stopEarly = true;
        }
        break;
    case Platform::SERVICE_CONTROL_PAUSE:
        if (m_acceptPauseContinue && current == ssRunning && onPause())
            setState(ssPaused);
        break;
    case Platform::SERVICE_CONTROL_CONTINUE:
        if (m_acceptPauseContinue && current == ssPaused && onContinue())
            setState(ssRunning);
        break;
    case Platform::SERVICE_CONTROL_PARAMCHANGE:
        if (current == ssRunning || current == ssPaused)
            onParamChange();
        break;
    default:
        break;
    }
    reportStatus();
}

void ServiceApplication::reportStatus()
{
    const ServiceState current = state();
    if (current == ssNone)
        return;
    u32 currentState = Platform::SERVICE_STOPPED;
    u32 accepted = 0;
    std::string notify;
    switch (current) {
    case ssStartPending:
        currentState = Platform::SERVICE_START_PENDING;
        notify = "STATUS=Starting";
        break;
    case ssRunning:
        currentState = Platform::SERVICE_RUNNING;
        accepted = (m_acceptStop ? u32(Platform::SERVICE_ACCEPT_STOP) : 0u) |
                   (m_acceptPauseContinue ? u32(Platform::SERVICE_ACCEPT_PAUSE_CONTINUE) : 0u);
        notify = "READY=1\nSTATUS=Running";
        break;
    case ssPaused:
        currentState = Platform::SERVICE_PAUSED;
        accepted = (m_acceptStop ? u32(Platform::SERVICE_ACCEPT_STOP) : 0u) | u32(Platform::SERVICE_ACCEPT_PAUSE_CONTINUE);
        notify = "STATUS=Paused";
        break;
    case ssStopPending:
        currentState = Platform::SERVICE_STOP_PENDING;
        notify = "STOPPING=1\nSTATUS=Stopping";
        break;
    default:
        currentState = Platform::SERVICE_STOPPED;
        notify = m_initializeFailed ? "STATUS=Stopped: the service could not be initialized" : "STATUS=Stopped";
        break;
    }
    if (m_simulate) {
        LOG_DEBUG << "Simulated SetServiceStatus: State=" << currentState << " ControlsAccepted=" << accepted
                  << " WaitHint=" << m_waitHint << " ExitCode=" << m_exitCode.load();
        return;
    }
    if (!m_statusHandle)
        return;
    if (i32 e = Platform::notifyServiceManager(notify); e != Platform::ERROR_SUCCESS)
        LOG_ERROR << "Could not report service status: " << e;
}

// ---------------------------------------------------------------------------------------------
// Output

void ServiceApplication::reportError(const char* id, const char* text, u32 code)
{
    std::printf("%s: %s - Error %u\n", id, text, code);
    std::fflush(stdout);
}

void ServiceApplication::printUsage()
{
    std::printf("%s [/help | /install | /remove | /start | /stop | /pause | /resume]\n", executableName().c_str());
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------------
// Events

std::string ServiceApplication::eventSourceKey() const { return kEventSourceKeyPrefix + Utils::toUTF8(m_serviceName); }

bool ServiceApplication::registerEventSource()
{
    Platform::HKEY key = nullptr;
    i32 e = Platform::regCreateKeyEx(Platform::HKEY_LOCAL_MACHINE, eventSourceKey(), Platform::REG_OPTION_NON_VOLATILE,
                                     Platform::KEY_ALL_ACCESS, &key, nullptr);
    if (e != Platform::ERROR_SUCCESS) {
        LOG_ERROR << "Could not create event source registry key: " << e;
        return false;
    }
    const std::string file = Platform::modulePath();
    e = Platform::regSetValueEx(key, "EventMessageFile", Platform::REG_SZ, reinterpret_cast<const u8*>(file.c_str()),
                                static_cast<u32>(file.size() + 1));
    if (e == Platform::ERROR_SUCCESS) {
        const u8 types[4] = {kTypesSupported, 0, 0, 0};
        e = Platform::regSetValueEx(key, "TypesSupported", Platform::REG_DWORD, types, sizeof types);
    }
    Platform::regCloseKey(key);
    if (e != Platform::ERROR_SUCCESS) {
        LOG_ERROR << "Could not write to event source registry key: " << e;
        return false;
    }
    return true;
}

bool ServiceApplication::unregisterEventSource()
{
    const i32 e = Platform::regDeleteKey(Platform::HKEY_LOCAL_MACHINE, eventSourceKey());
    if (e == Platform::ERROR_SUCCESS || e == Platform::ERROR_FILE_NOT_FOUND)
        return true;
    LOG_ERROR << "Could not delete event source registry key: " << e;
    return false;
}

std::string ServiceApplication::messageText(u32) const { return std::string(); }

void ServiceApplication::reportEvent(u32 eventId, u16 eventType, std::initializer_list<std::string> texts)
{
    std::lock_guard<std::mutex> lock(m_eventMutex);
    if (m_eventSourceFailed)
        return;
    if (!m_eventSource) {
        m_eventSource = Platform::EventSource::open(Utils::toUTF8(m_serviceName));
        if (!m_eventSource) {
            m_eventSourceFailed = true;
            reportError("Error.RegisterEventSource", "Could not register as event source",
                        static_cast<u32>(Platform::lastError()));
            return;
        }
    }
    std::vector<std::string> strings{Utils::toUTF8(m_serviceName)};
    for (const std::string& text : texts) {
        if (text.empty())
            break;
        strings.push_back(text);
    }
    std::string format = messageText(eventId);
    if (format.empty()) {
        // An id without a text still leaves its strings in the log.
        for (std::size_t i = 1; i <= strings.size(); ++i)
            format += (i > 1 ? " %" : "%") + std::to_string(i);
    }
    if (i32 e = m_eventSource->report(eventType, eventId, expandMessage(format, strings)); e != Platform::ERROR_SUCCESS)
        LOG_ERROR << "Could not report event: " << e;
}

std::string expandMessage(const std::string& format, const std::vector<std::string>& strings)
{
    std::string out;
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c != '%' || i + 1 >= format.size()) {
            out += c;
            continue;
        }
        const char next = format[i + 1];
        if (next == '%') {
            out += '%';
            ++i;
            continue;
        }
        if (next < '1' || next > '9') {
            out += c;
            continue;
        }
        std::size_t n = static_cast<std::size_t>(next - '0');
        ++i;
        if (i + 1 < format.size() && format[i + 1] >= '0' && format[i + 1] <= '9') {
            n = n * 10 + static_cast<std::size_t>(format[i + 1] - '0');
            ++i;
        }
        if (n <= strings.size())
            out += strings[n - 1];
    }
    return out;
}

}  // namespace Service
