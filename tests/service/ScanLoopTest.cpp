// The scan loop of TrovikService run in process on the edition's OEM block, with a clock that
// each 100 ms sleep moves on, TRIM jobs that end when the test says, SMART answers the test
// chooses, and the drives of a small machine file.
#include "devices/DeviceModel.h"
#include "framework/Group.h"
#include "framework/OEMGroup.h"
#include "framework/StoreWindowsRegistry.h"
#include "platform/emulated/EmulatedMachine.h"
#include "platform/EventLog.h"
#include "platform/ServiceControl.h"
#include "runtime/Timestamp.h"
#include "service/TrovikServiceApp.h"
#include "platform/Registry.h"
#include "support/LoopbackSMTPServer.h"
#include "support/CaptureLog.h"
#include "support/TempRoot.h"
#include "ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>

namespace ScanLoopTestUnit {  // the unit's own names: test binaries are unity builds

using ServiceTest::readFile;
using ServiceTest::writeStore;

namespace {

const char* const kMachine = R"(<?xml version="1.0" encoding="UTF-8"?>
<machine name="loop-test">
  <drive path="/dev/veldrin/sda" image="sda.img" size="8M" model="WORN SSD" serial="W1" firmware="F1" port="0"/>
  <drive path="/dev/veldrin/sdb" image="sdb.img" size="8M" model="GOOD SSD" serial="G1" firmware="F1" port="1"/>
</machine>
)";

const char* const kSchedules = "HKLM\\SOFTWARE\\Veldrin\\Trovik\\Schedules";
const char* const kSMARTPoll = "HKLM\\SOFTWARE\\Veldrin\\Trovik\\SMARTPoll";

struct JobState {
    Result startResult = resOK;
    bool running = true;
    Result result = resOK;
    int cancels = 0;
    std::string cause;  // what the ended run says kept its volumes, or why it failed
};

class FakeJob : public Service::TrimJob {
public:
    FakeJob(std::string identifier, JobState& state) : m_identifier(std::move(identifier)), m_state(state) {}
    Result start() override { return m_state.startResult; }
    void poll() override {}
    bool isRunning() override { return m_state.running; }
    Result result() override { return m_state.result; }
    Result cancel() override
    {
        ++m_state.cancels;
        m_state.running = false;
        if (m_state.result == resOK)
            m_state.result = resCancelled;
        return resOK;
    }
    std::string identifier() override { return m_identifier; }
    std::string cause() override { return m_state.cause; }

private:
    std::string m_identifier;
    JobState& m_state;
};

// The loop's machine: both clocks move 100 ms per sleep, and each sleep first runs the test's
// step for that wake-up. A test may set the wall clock anywhere; the steady one only goes on.
class FakeBackend : public Service::ServiceBackend {
public:
    u64 now = (Utils::Timestamp::nowMicroseconds() / 1000000) * 1000000;
    u64 steady = 1000000000000ull;
    u32 wakeUps = 0;
    std::function<void(u32 wakeUp)> step;
    JobState job;
    std::map<std::string, Service::SmartCheck> smart;
    std::vector<std::pair<std::string, u64>> checks;
    // Runs when a TRIM job is made, between the schedules' load and their save.
    std::function<void()> onCreateJob;
    int jobsMade = 0;
    // What attaching the machine's drives fails with (0: it works).
    i32 attachError = 0;
    int attaches = 0;
    // Run as the drives are listed, and as the machine's drives are attached.
    std::function<void()> onListDrives;
    std::function<void()> onAttach;

    u64 nowMicroseconds() override { return now; }
    u64 steadyMicroseconds() override { return steady; }
    // Time passing: both clocks go on.
    void pass(u64 microseconds)
    {
        now += microseconds;
        steady += microseconds;
    }
    void sleepMilliseconds(u32 milliseconds) override
    {
        pass(milliseconds * 1000ull);
        ++wakeUps;
        if (step)
            step(wakeUps);
    }
    std::unique_ptr<Service::TrimJob> createTrimJob(const std::string& identifier) override
    {
        ++jobsMade;
        if (onCreateJob)
            onCreateJob();
        return std::make_unique<FakeJob>(identifier, job);
    }
    std::unique_ptr<Devices::DeviceManager> createDeviceManager() override
    {
        if (onListDrives)
            onListDrives();
        return Service::ServiceBackend::createDeviceManager();
    }
    bool attachDrives(i32& error) override
    {
        ++attaches;
        if (onAttach)
            onAttach();
        error = attachError;
        return attachError == 0;
    }
    Service::SmartCheck checkDeviceSMART(Devices::PhysicalDevice& drive) override
    {
        const std::string key = Service::TrovikServiceApp::deviceKey(drive);
        checks.emplace_back(key, now);
        auto it = smart.find(key);
        return it == smart.end() ? Service::scHealthy : it->second;
    }
};

class Harness : public Service::TrovikServiceApp {
public:
    Harness() : Service::TrovikServiceApp("Trovik.oem") {}
    using ServiceApplication::setState;

    void setOEM(const std::string& name, const OEM::Variant& value)
    {
        OEM::Group& settings = oem().group("Settings");
        settings.removeValue(name);
        settings.addValue(name, value);
    }
    void removeOEM(const std::string& name) { oem().group("Settings").removeValue(name); }

    // initialize, then the loop on this thread as the service thread runs it.
    void runLoop()
    {
        ASSERT_TRUE(initialize());
        setState(Service::ssRunning);
        run();
        cleanup();
    }
};

i32 storedLastExec(const std::string& group)
{
    std::unique_ptr<Configuration::Group> tree = Configuration::createRegistryStore(kSchedules)->load();
    return tree ? tree->getGroup(group)->getValue("LastExec")->asInteger() : -1;
}

class ScanLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::ofstream(m_root.path() + "/machine.xml") << kMachine;
        makeApp();
    }

    // A service program of its own, as a new start of the service makes it.
    void makeApp()
    {
        m_app.reset();
        m_app = std::make_unique<Harness>();
        auto backend = std::make_unique<FakeBackend>();
        m_backend = backend.get();
        m_app->setBackend(std::move(backend));
        m_app->setOEM("ServiceScanInterval", OEM::Variant(5));
        m_app->setOEM("SMARTStartupDelay", OEM::Variant(0));
        m_app->setOEM("SMARTPollInterval", OEM::Variant(10));
        m_app->configure();
    }
    void TearDown() override
    {
        m_app.reset();
        // Undoes the machine's loop devices now rather than at the end of the process.
        Platform::EmulatedMachine::release(m_root.path() + "/machine.xml");
    }

    // A daily schedule whose window is open at the fake clock's time.
    void scheduleNow(const std::string& drive)
    {
        const std::time_t now = static_cast<std::time_t>(m_backend->now / 1000000);
        std::tm local{};
        localtime_r(&now, &local);
        writeStore(kSchedules, [&](Configuration::Group& g) {
            Configuration::Group* group = g.getGroup(drive);
            group->getValue("ScheduleType")->setInteger(1);
            group->getValue("ScheduleData")->setString(std::to_string(local.tm_hour * 3600 + local.tm_min * 60));
            group->getValue("LastExec")->setInteger(0);
            group->getValue("Enabled")->setInteger(1);
        });
    }

    std::vector<std::string> events() const
    {
        std::vector<std::string> out;
        for (const std::string& line : ServiceTest::lines(readFile(Platform::eventLogFilePath("TrovikService")))) {
            const std::size_t at = line.find(" 0x");
            out.push_back(at == std::string::npos ? line : line.substr(at + 1));
        }
        return out;
    }
    // The events of that id ("0x8002000C"), in order.
    std::vector<std::string> events(const std::string& id) const
    {
        std::vector<std::string> out;
        for (const std::string& line : events())
            if (line.rfind(id + " ", 0) == 0)
                out.push_back(line);
        return out;
    }

    TestSupport::TempRoot m_root{"loop"};
    ServiceTest::EnvironmentGuard m_machine{"VELDRIN_MACHINE", m_root.path() + "/machine.xml"};
    std::unique_ptr<Harness> m_app;
    FakeBackend* m_backend = nullptr;
};

}  // namespace

TEST_F(ScanLoop, OEMValuesAreCheckedAndClamped)
{
    const struct {
        const char* what;
        std::function<void(Harness&)> set;
        u32 scanInterval;
    } cases[] = {
        {"0 gives 5", [](Harness& a) { a.setOEM("ServiceScanInterval", OEM::Variant(0)); }, 5},
        {"42 stays", [](Harness& a) { a.setOEM("ServiceScanInterval", OEM::Variant(42)); }, 42},
        {"3600 gives 600", [](Harness& a) { a.setOEM("ServiceScanInterval", OEM::Variant(3600)); }, 600},
        {"-1 gives 600", [](Harness& a) { a.setOEM("ServiceScanInterval", OEM::Variant(-1)); }, 600},
        {"a text gives 600", [](Harness& a) { a.setOEM("ServiceScanInterval", OEM::Variant("30")); }, 600},
        {"missing gives 600", [](Harness& a) { a.removeOEM("ServiceScanInterval"); }, 600},
    };
    for (const auto& c : cases) {
        c.set(*m_app);
        m_app->configure();
        EXPECT_EQ(m_app->scanInterval(), c.scanInterval) << c.what;
    }
    // A start-up delay that is missing or not an integer is 0: the first poll is due at once.
    m_app->setOEM("SMARTStartupDelay", OEM::Variant("soon"));
    m_app->configure();
    EXPECT_EQ(m_app->nextSmartPoll(), static_cast<i64>(m_backend->steady));
    m_app->setOEM("SMARTStartupDelay", OEM::Variant(30));
    m_app->configure();
    EXPECT_EQ(m_app->nextSmartPoll(), static_cast<i64>(m_backend->steady + 30000000));
}

TEST_F(ScanLoop, StopDuringAJobCancelsItBeforeTheServiceStops)
{
    scheduleNow("WORN SSD (W1)");
    scheduleNow("GHOST SSD (X1)");
    m_backend->step = [this](u32 wakeUp) {
        if (wakeUp == 5)
            m_app->handleControl(Platform::SERVICE_CONTROL_STOP);
    };
    m_app->runLoop();
    EXPECT_EQ(m_backend->job.cancels, 1);
    EXPECT_EQ(events(), std::vector<std::string>({
                            "0x40020001 The service was started.",
                            "0x40020005 Optimization of WORN SSD (W1) started.",
                            "0x80020007 Optimization of WORN SSD (W1) failed with error Cancelled.",
                            "0x40020002 The service was stopped.",
                        }));
    EXPECT_GT(storedLastExec("WORN SSD (W1)"), 0);
    EXPECT_EQ(storedLastExec("GHOST SSD (X1)"), 0);
}

TEST_F(ScanLoop, AFinishedJobIsReapedWithItsResult)
{
    const struct {
        Result startResult;
        Result result;
        std::vector<std::string> middle;
        bool executed;
        std::string cause = std::string();
    } cases[] = {
        {resOK, resOK, {"0x40020005 Optimization of WORN SSD (W1) started.", "0x40020006 Optimization of WORN SSD (W1) completed."}, true},
        {resOK, resNotMounted, {"0x40020005 Optimization of WORN SSD (W1) started.", "0x80020007 Optimization of WORN SSD (W1) failed with error NotMounted."}, true},
        // What kept the volume follows the result's name: the missing capability, the holder of
        // a copy of its mount.
        {resOK, resSharingViolation, {"0x40020005 Optimization of WORN SSD (W1) started.", "0x80020007 Optimization of WORN SSD (W1) failed with error SharingViolation: this process cannot read the host's mount namespace (/proc/1: Permission denied); it needs the capability to look at process 1 (CAP_SYS_PTRACE)."}, true,
         "this process cannot read the host's mount namespace (/proc/1: Permission denied); it needs the capability to look at process 1 (CAP_SYS_PTRACE)"},
        {resOK, resSharingViolation, {"0x40020005 Optimization of WORN SSD (W1) started.", "0x80020007 Optimization of WORN SSD (W1) failed with error SharingViolation: a copy of its mount is held in another mount namespace, out of reach of an unmount here, by sleep (4242)."}, true,
         "a copy of its mount is held in another mount namespace, out of reach of an unmount here, by sleep (4242)."},
        {resBusy, resOK, {}, false},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(Platform::eventLogFilePath("TrovikService"));
        scheduleNow("WORN SSD (W1)");
        m_backend->job = JobState{c.startResult, true, c.result, 0, c.cause};
        bool sawManagerDropped = false;
        // Each case starts a scan interval after the last one.
        m_backend->pass(10000000);
        m_backend->wakeUps = 0;
        m_backend->step = [&](u32 wakeUp) {
            if (wakeUp == 3)
                m_backend->job.running = false;
            if (wakeUp == 6) {
                sawManagerDropped = !m_app->hasDeviceManager() && m_app->jobCount() == 0;
                m_app->handleControl(Platform::SERVICE_CONTROL_STOP);
            }
        };
        m_app->runLoop();
        std::vector<std::string> expected{"0x40020001 The service was started."};
        expected.insert(expected.end(), c.middle.begin(), c.middle.end());
        expected.push_back("0x40020002 The service was stopped.");
        EXPECT_EQ(events(), expected);
        EXPECT_EQ(m_backend->job.cancels, 0);
        EXPECT_TRUE(sawManagerDropped);
        EXPECT_EQ(storedLastExec("WORN SSD (W1)") > 0, c.executed);
    }
}

TEST_F(ScanLoop, PollsMissedWhilePausedAreMadeUpOnePerScan)
{
    writeStore(kSMARTPoll, [](Configuration::Group& g) {
        g.getValue("FromAddress")->setString("nobody");
        g.getValue("EnabledDevice0")->setString("WORN SSD (W1)");
        g.getValue("EnabledDevice1")->setString("GOOD SSD (G1)");
    });
    m_backend->smart = {{"WORN SSD (W1)", Service::scThresholdExceeded}, {"GOOD SSD (G1)", Service::scUnknown}};
    const u64 start = m_backend->now;
    m_backend->step = [this](u32 wakeUp) {
        if (wakeUp == 10)
            m_app->handleControl(Platform::SERVICE_CONTROL_PAUSE);
        if (wakeUp == 610)  // 61 s after the start
            m_app->handleControl(Platform::SERVICE_CONTROL_CONTINUE);
        if (wakeUp == 900)
            m_app->handleControl(Platform::SERVICE_CONTROL_STOP);
    };
    m_app->runLoop();

    std::vector<u64> polls;
    for (const auto& [key, at] : m_backend->checks)
        if (key == "WORN SSD (W1)")
            polls.push_back((at - start) / 100000);  // tenths of a second after the start
    // The first poll at the first wake-up; none while paused; then one per 5-second scan until
    // the due time has caught up with the clock, then one every 10 seconds.
    ASSERT_GE(polls.size(), 6u);
    EXPECT_EQ(polls[0], 1u);
    EXPECT_EQ(polls[1], 610u);
    for (std::size_t i = 2; i < 6; ++i)
        EXPECT_EQ(polls[i] - polls[i - 1], 50u) << i;

    const std::vector<std::string> log = events();
    std::size_t exceeded = 0, unknown = 0, incomplete = 0;
    for (const std::string& line : log) {
        exceeded += line == "0x8002000B WORN SSD (W1) SMART threshold exceeded.";
        unknown += line == "0x8002000E The SMART status of GOOD SSD (G1) could not be read.";
        incomplete += line == "0x8002000D Mail configuration is incomplete.";
    }
    EXPECT_EQ(exceeded, polls.size());
    EXPECT_EQ(unknown, polls.size());
    EXPECT_EQ(incomplete, polls.size());  // the alerts only: the start-up mail is off
    EXPECT_NE(std::find(log.begin(), log.end(), "0x40020003 The service was paused."), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "0x40020004 The service was resumed."), log.end());
}

TEST_F(ScanLoop, ControlsActOnlyInTheStatesThatAcceptThem)
{
    using Service::ServiceState;
    const struct {
        const char* what;
        ServiceState from;
        u32 control;
        ServiceState to;
        const char* event;  // the event the control writes, or none
    } cases[] = {
        {"pause a running service", Service::ssRunning, Platform::SERVICE_CONTROL_PAUSE, Service::ssPaused,
         "0x40020003 The service was paused."},
        {"resume a paused service", Service::ssPaused, Platform::SERVICE_CONTROL_CONTINUE, Service::ssRunning,
         "0x40020004 The service was resumed."},
        {"stop a paused service", Service::ssPaused, Platform::SERVICE_CONTROL_STOP, Service::ssStopPending, nullptr},
        {"pause a paused service", Service::ssPaused, Platform::SERVICE_CONTROL_PAUSE, Service::ssPaused, nullptr},
        {"resume a running service", Service::ssRunning, Platform::SERVICE_CONTROL_CONTINUE, Service::ssRunning, nullptr},
        {"pause a stopping service", Service::ssStopPending, Platform::SERVICE_CONTROL_PAUSE, Service::ssStopPending, nullptr},
        {"resume a stopping service", Service::ssStopPending, Platform::SERVICE_CONTROL_CONTINUE, Service::ssStopPending,
         nullptr},
        {"interrogate", Service::ssRunning, Platform::SERVICE_CONTROL_INTERROGATE, Service::ssRunning, nullptr},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(Platform::eventLogFilePath("TrovikService"));
        m_app->setState(c.from);
        m_app->handleControl(c.control);
        EXPECT_EQ(m_app->state(), c.to) << c.what;
        EXPECT_EQ(events(), c.event ? std::vector<std::string>{c.event} : std::vector<std::string>{}) << c.what;
    }
}

TEST_F(ScanLoop, AnEventSourceThatCannotBeOpenedIsReportedOnceAndNothingIsWritten)
{
    m_app->setOEM("ServiceName", OEM::Variant("bad/name"));
    m_app->configure();
    testing::internal::CaptureStdout();
    m_app->reportEvent(Service::evServiceStarted, Platform::EVENTLOG_INFORMATION_TYPE);
    m_app->reportEvent(Service::evServiceStopped, Platform::EVENTLOG_INFORMATION_TYPE);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error.RegisterEventSource: Could not register as event source - Error 123\n");
    EXPECT_FALSE(std::filesystem::exists(Platform::eventLogFolder() + "/bad"));
}

// A mail server that stalls holds one poll for one bounded send at most: the poll's further
// mails are not tried. Each failed mail's event, in the log file and on syslog, says why.
TEST_F(ScanLoop, APollWaitsForAtMostOneStalledMailAndEachEventSaysWhy)
{
    MailTest::LoopbackSMTPServer server(MailTest::LoopbackSMTPServer::Mode::StallAfterData, 3);
    ASSERT_FALSE(server.server().empty());
    std::filesystem::create_directories(m_root.path() + "/run");
    ServiceTest::DatagramListener syslog(Platform::syslogSocketPath());
    ASSERT_TRUE(syslog.ok());
    writeStore(kSMARTPoll, [&](Configuration::Group& g) {
        g.getValue("FromAddress")->setString("service@example.org");
        g.getValue("ToAddress")->setString("admin@example.org");
        g.getValue("MailServer")->setString(server.server());
        g.getValue("StartupMail")->setInteger(1);
        g.getValue("EnabledDevice0")->setString("WORN SSD (W1)");
        g.getValue("EnabledDevice1")->setString("GOOD SSD (G1)");
    });
    m_backend->smart = {{"WORN SSD (W1)", Service::scThresholdExceeded}, {"GOOD SSD (G1)", Service::scThresholdExceeded}};
    m_app->setMailTimeouts(2000, 1500, 1);
    m_backend->step = [this](u32 wakeUp) {
        if (wakeUp == 2)
            m_app->handleControl(Platform::SERVICE_CONTROL_STOP);
    };
    m_app->runLoop();

    const std::vector<std::string> failed = events("0x8002000C");
    // The start-up mail timed out; both alerts were not tried.
    ASSERT_EQ(failed.size(), 3u);
    EXPECT_EQ(server.messages().size(), 1u);
    EXPECT_NE(failed[0].find("0x8002000C An email could not be sent (server response timeout)"), std::string::npos) << failed[0];
    for (std::size_t i = 1; i < failed.size(); ++i)
        EXPECT_NE(failed[i].find("(not tried after an earlier failure in this poll: server response timeout)"), std::string::npos)
            << failed[i];

    bool onSyslog = false;
    std::string seen;
    for (std::string datagram = syslog.receive(); !datagram.empty() && !onSyslog; datagram = syslog.receive(500)) {
        seen += datagram + "\n";
        onSyslog = datagram.find("An email could not be sent (server response timeout)") != std::string::npos;
    }
    EXPECT_TRUE(onSyslog) << seen;
}

// A registry file that cannot be read is named in one event per store, with the reason, and is
// left exactly as it was.
TEST_F(ScanLoop, AnUnreadableRegistryFileIsReportedOnceAndLeftAlone)
{
    const std::string file = Platform::registryFilePath(Platform::HKEY_LOCAL_MACHINE);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    const std::string damaged = "<?xml version=\"1.0\"?>\n<Registry Root=\"HKEY_LOCAL_MACHINE\"><Key Name=\"SOFTWARE\">";
    std::ofstream(file, std::ios::binary) << damaged;
    m_backend->step = [this](u32 wakeUp) {
        if (wakeUp == 200)  // four scans
            m_app->handleControl(Platform::SERVICE_CONTROL_STOP);
    };
    m_app->runLoop();

    const std::vector<std::string> unreadable = events("0x8002000F");
    ASSERT_EQ(unreadable.size(), 2u);
    const std::string reason = ": The configuration registry database is corrupt. (1009) The file is left as it is.";
    EXPECT_EQ(unreadable[0], std::string("0x8002000F The settings ") + "SOFTWARE\\Veldrin\\Trovik\\Schedules" +
                                 " could not be read from " + file + reason);
    EXPECT_EQ(unreadable[1], std::string("0x8002000F The settings ") + "SOFTWARE\\Veldrin\\Trovik\\SMARTPoll" +
                                 " could not be read from " + file + reason);
    EXPECT_EQ(readFile(file), damaged);
}

// A request to read the settings again (SIGHUP) reads the stores at the next wake-up, not at
// the next scan interval.
TEST_F(ScanLoop, ARequestToReadTheSettingsAgainReadsTheStoresAtTheNextWakeUp)
{
    u32 startedAt = 0;
    m_backend->onCreateJob = [&] { startedAt = m_backend->wakeUps; };
    m_backend->step = [this](u32 wakeUp) {
        if (wakeUp == 5)
            scheduleNow("WORN SSD (W1)");
        if (wakeUp == 10)
            m_app->handleControl(Platform::SERVICE_CONTROL_PARAMCHANGE);
        if (wakeUp == 30)  // the next scan would come at wake-up 51
            m_app->handleControl(Platform::SERVICE_CONTROL_STOP);
    };
    m_app->runLoop();
    EXPECT_EQ(startedAt, 10u);
    EXPECT_GT(storedLastExec("WORN SSD (W1)"), 0);
}

// A schedule whose run cannot be recorded is not started again at every scan: the failure is
// logged and reported once with its cause, and the record is saved at a later scan.
TEST_F(ScanLoop, ARunThatCannotBeRecordedIsNotStartedAgain)
{
    scheduleNow("WORN SSD (W1)");
    const std::string file = Platform::registryFilePath(Platform::HKEY_LOCAL_MACHINE);
    // The registry file cannot be read or written while a job is made (a folder stands in its
    // place), and is back by the next wake-up: every save after a start fails.
    bool spoiled = false;
    m_backend->onCreateJob = [&] {
        std::filesystem::rename(file, file + ".aside");
        std::filesystem::create_directory(file);
        spoiled = true;
    };
    m_backend->step = [&](u32 wakeUp) {
        if (spoiled) {
            std::filesystem::remove(file);
            std::filesystem::rename(file + ".aside", file);
            spoiled = false;
        }
        if (wakeUp == 200)  // four scans
            m_app->handleControl(Platform::SERVICE_CONTROL_STOP);
    };
    TestSupport::CaptureLog log;
    m_app->runLoop();
    EXPECT_EQ(m_backend->jobsMade, 1);
    const std::vector<std::string> notSaved = events("0x80020010");
    EXPECT_EQ(notSaved, std::vector<std::string>({"0x80020010 The run of the schedule of WORN SSD (W1) could not be "
                                                  "recorded in " +
                                                  file +
                                                  ": The file or device could not be opened. (110) It is not started "
                                                  "again before its next due time."}));
    EXPECT_TRUE(log.contains(Log::llError, "Could not store schedule registry in " + file));
    // Recorded by the next scan's save.
    EXPECT_GT(storedLastExec("WORN SSD (W1)"), 0);
}

// A wall clock set back a day (a real-time clock ahead at boot, corrected later) holds no SMART
// poll: the waits between polls count on the steady clock.
TEST_F(ScanLoop, AClockSetBackADayHoldsNoSMARTPoll)
{
    writeStore(kSMARTPoll, [](Configuration::Group& g) {
        g.getValue("FromAddress")->setString("nobody");
        g.getValue("EnabledDevice0")->setString("WORN SSD (W1)");
    });
    m_backend->step = [this](u32 wakeUp) {
        if (wakeUp == 20)
            m_backend->now -= 86400ull * 1000000;
        if (wakeUp == 400)  // 40 s
            m_app->handleControl(Platform::SERVICE_CONTROL_STOP);
    };
    m_app->runLoop();
    // One poll every 10 s from the first wake-up on.
    EXPECT_EQ(m_backend->checks.size(), 4u);
}

// A daily TRIM that ran while the clock was a day ahead is recorded as made when the clock has
// been set back, and runs again the next day rather than a day later.
TEST_F(ScanLoop, AClockSetBackADayHoldsNoDailyTRIM)
{
    scheduleNow("WORN SSD (W1)");
    const u32 aheadRun = static_cast<u32>(m_backend->now / 1000000 + 86400);
    writeStore(kSchedules, [&](Configuration::Group& g) {
        g.getGroup("WORN SSD (W1)")->getValue("LastExec")->setInteger(static_cast<i32>(aheadRun));
    });
    auto stopAt = [this](u32 last) {
        m_backend->wakeUps = 0;
        m_backend->step = [this, last](u32 wakeUp) {
            if (wakeUp == last)
                m_app->handleControl(Platform::SERVICE_CONTROL_STOP);
        };
    };
    stopAt(20);
    TestSupport::CaptureLog log;
    m_app->runLoop();
    EXPECT_EQ(m_backend->jobsMade, 0);
    const u32 stored = static_cast<u32>(storedLastExec("WORN SSD (W1)"));
    EXPECT_LE(stored, m_backend->now / 1000000);
    EXPECT_GE(stored + 5, m_backend->now / 1000000);
    EXPECT_TRUE(log.contains(Log::llWarning, "it is taken as made now"));

    // The next day, in the window again.
    m_backend->pass(86400ull * 1000000 - 2000000);
    m_backend->job.running = false;
    stopAt(20);
    m_app->runLoop();
    EXPECT_EQ(m_backend->jobsMade, 1);
}

// A wall clock stepped back a day and set right a minute later runs the daily TRIM once, whether
// the run was made at the stepped-back time or before the step (its LastExec then lies a day
// ahead and is saved as made at the stepped-back time): the store keeps that date (what is
// shown), but while the service runs the twelve hours since a run it started count on its
// steady clock.
TEST_F(ScanLoop, AClockSteppedBackADayAndSetRightRunsTheDailyTRIMOnce)
{
    const u64 day = 86400ull * 1000000;
    for (u32 stepBack : {0u, 100u}) {  // the wake-up at which the clock goes back a day
        SCOPED_TRACE(stepBack == 0 ? "stepped back before the run" : "stepped back after the run");
        makeApp();
        const u64 start = m_backend->now / 1000000;
        scheduleNow("WORN SSD (W1)");
        if (stepBack == 0)
            m_backend->now -= day;
        m_backend->step = [&](u32 wakeUp) {
            if (wakeUp == stepBack)
                m_backend->now -= day;
            if (wakeUp == 600)  // a minute on, the clock is set right
                m_backend->now += day;
            if (wakeUp == 1200)
                m_app->handleControl(Platform::SERVICE_CONTROL_STOP);
        };
        m_app->runLoop();
        EXPECT_EQ(m_backend->jobsMade, 1);
        const u64 stored = static_cast<u32>(storedLastExec("WORN SSD (W1)"));
        EXPECT_GE(stored, start - 86400);
        EXPECT_LE(stored, start - 86400 + 60) << "the store keeps the stepped-back date";
    }
}

// A FIFO in place of a state file neither blocks the loop (nor the schedule lock it holds) nor
// is touched: the loop reports the file it cannot read and stops when asked.
TEST_F(ScanLoop, AFIFOInPlaceOfAStateFileIsRefusedWithoutWaiting)
{
    const std::string registry = Platform::registryFilePath(Platform::HKEY_LOCAL_MACHINE);
    const struct {
        const char* what;
        std::string fifo;
        bool eventsReadable;
    } cases[] = {
        {"the registry file", registry, true},
        {"the event log", Platform::eventLogFilePath("TrovikService"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::create_directories(std::filesystem::path(c.fifo).parent_path());
        std::filesystem::remove(c.fifo);
        ASSERT_EQ(::mkfifo(c.fifo.c_str(), 0600), 0);
        m_backend->wakeUps = 0;
        m_backend->step = [this](u32 wakeUp) {
            if (wakeUp == 100)  // two scans
                m_app->handleControl(Platform::SERVICE_CONTROL_STOP);
        };
        std::atomic<bool> ended{false};
        std::thread loop([&] {
            m_app->runLoop();
            ended = true;
        });
        for (int i = 0; i < 2000 && !ended; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const bool endedInTime = ended;
        // Lets every reader or writer that waits on the FIFO go, so that the test ends.
        while (!ended) {
            const int fd = ::open(c.fifo.c_str(), O_RDWR | O_NONBLOCK);
            (void)!::write(fd, "x", 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::close(fd);
        }
        loop.join();
        EXPECT_TRUE(endedInTime) << "the loop waited on the FIFO";
        struct stat st {};
        EXPECT_EQ(::lstat(c.fifo.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        if (c.eventsReadable) {
            const std::vector<std::string> unreadable = events("0x8002000F");
            ASSERT_EQ(unreadable.size(), 2u);
            EXPECT_EQ(unreadable[0], "0x8002000F The settings SOFTWARE\\Veldrin\\Trovik\\Schedules could not be read from " +
                                         registry + ": The file or device could not be opened. (110) The file is left as it is.");
        }
        std::filesystem::remove(c.fifo);
    }
}

// The start-up mail through a relay that answers each connection as its script says; the loop
// runs until the wake-up given (the clock moves 100 ms per wake-up, so a minute is 600).
struct MailRun {
    std::vector<std::string> notSent;  // the "could not be sent" events
    std::size_t delivered = 0;
    int connections = 0;
};

MailRun runStartupMail(Harness& app, FakeBackend& backend,
                       const std::vector<MailTest::LoopbackSMTPServer::Script>& scripts, u32 wakeUps,
                       const std::function<std::vector<std::string>()>& notSentEvents)
{
    MailTest::LoopbackSMTPServer server(scripts);
    EXPECT_FALSE(server.server().empty());
    writeStore(kSMARTPoll, [&](Configuration::Group& g) {
        g.getValue("FromAddress")->setString("service@example.org");
        g.getValue("ToAddress")->setString("admin@example.org");
        g.getValue("MailServer")->setString(server.server());
        g.getValue("StartupMail")->setInteger(1);
    });
    // One poll: the start-up mail is the only mail.
    app.setOEM("SMARTPollInterval", OEM::Variant(86400));
    app.configure();
    app.setMailTimeouts(2000, 5000, 2);
    backend.step = [&](u32 wakeUp) {
        if (wakeUp == wakeUps)
            app.handleControl(Platform::SERVICE_CONTROL_STOP);
    };
    app.runLoop();
    MailRun run;
    run.notSent = notSentEvents();
    run.connections = server.connectionsTaken();
    for (const std::string& data : server.messages())
        run.delivered += data.find("Subject:") != std::string::npos;
    return run;
}

// A relay that refuses for now (a 4xx reply, a 421 greeting, a connection it closes) gets the
// same mail again a minute later, which it then takes: one mail, no event. A 5xx reply is final:
// the mail is not tried again and the event carries the server's own words.
TEST_F(ScanLoop, AMailRefusedForNowIsSentAgainAndARefusalForGoodSaysWhy)
{
    using Script = MailTest::LoopbackSMTPServer::Script;
    const struct {
        const char* what;
        std::vector<Script> scripts;
        std::size_t delivered;
        int connections;
        std::vector<std::string> notSent;
    } cases[] = {
        {"greylisted at RCPT", {{{"RCPT", "451 4.7.1 Greylisted, please try again later"}}, {}}, 1, 2, {}},
        {"busy at the greeting", {{{"greeting", "421 4.3.2 Too busy, try later"}}, {}}, 1, 2, {}},
        {"hung up after MAIL", {{{"MAIL", "close"}}, {}}, 1, 2, {}},
        {"refused for good at RCPT",
         {{{"RCPT", "550 5.1.1 No such user here"}}},
         0,
         1,
         {"0x8002000C An email could not be sent (the server answered \"550 5.1.1 No such user here\"). Please check "
          "your configuration."}},
        {"refused for good at MAIL",
         {{{"MAIL", "530 5.7.0 Must issue a STARTTLS command first"}}},
         0,
         1,
         {"0x8002000C An email could not be sent (the server answered \"530 5.7.0 Must issue a STARTTLS command "
          "first\"). Please check your configuration."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(Platform::eventLogFilePath("TrovikService"));
        makeApp();
        const MailRun run = runStartupMail(*m_app, *m_backend, c.scripts, 1000, [this] { return events("0x8002000C"); });
        EXPECT_EQ(run.delivered, c.delivered);
        EXPECT_EQ(run.connections, c.connections);
        EXPECT_EQ(run.notSent, c.notSent);
        EXPECT_EQ(m_app->waitingMailCount(), 0u);
    }
}

// A relay that never takes the mail is tried with a growing pause and given up after the last
// try, with one event; a connection it closed is reported as that, not as a socket error.
TEST_F(ScanLoop, AMailARelayNeverTakesIsGivenUpAfterItsLastTry)
{
    using Script = MailTest::LoopbackSMTPServer::Script;
    std::vector<Script> scripts(Service::kMailAttempts - 1, Script{{"RCPT", "451 4.7.1 Greylisted, please try again later"}});
    scripts.push_back({{"MAIL", "close"}});
    TestSupport::CaptureLog log;
    // 31 minutes of pauses: 1 + 2 + 4 + 8 + 16.
    const MailRun run = runStartupMail(*m_app, *m_backend, scripts, 19000, [this] { return events("0x8002000C"); });
    EXPECT_EQ(run.delivered, 0u);
    EXPECT_EQ(run.connections, static_cast<int>(Service::kMailAttempts));
    EXPECT_EQ(run.notSent, std::vector<std::string>({"0x8002000C An email could not be sent (the server closed the "
                                                     "connection after \"250-loopback 250 HELP\"; given up after 6 "
                                                     "tries). Please check your configuration."}));
    for (const char* pause : {"trying again in 60 s", "trying again in 120 s", "trying again in 240 s",
                              "trying again in 480 s", "trying again in 960 s"})
        EXPECT_TRUE(log.contains(Log::llWarning, pause)) << pause;
}

// Drives that cannot be attached (their record finds no room in a full state folder) hold a due
// TRIM back: one event says so and why, no job is made and the run is not recorded; once they
// attach, within the schedule's window, the run is made.
TEST_F(ScanLoop, ADueTrimWaitsForDrivesThatCouldNotBeAttached)
{
    scheduleNow("WORN SSD (W1)");
    m_backend->attachError = Platform::ERROR_DISK_FULL;
    i32 lastExecWhileDetached = -1;
    m_backend->step = [&](u32 wakeUp) {
        if (wakeUp == 160) {  // three scans
            EXPECT_EQ(m_backend->jobsMade, 0);
            lastExecWhileDetached = storedLastExec("WORN SSD (W1)");
            m_backend->attachError = 0;
        }
        if (wakeUp == 220)
            m_app->handleControl(Platform::SERVICE_CONTROL_STOP);
    };
    m_app->runLoop();
    EXPECT_EQ(lastExecWhileDetached, 0);
    EXPECT_EQ(events("0x80020012"),
              std::vector<std::string>({"0x80020012 The machine's drives could not be attached: There is not "
                                        "enough space on the disk. (112) The due optimization of WORN SSD (W1) "
                                        "was not run; it is tried again at the next scan while its time lasts."}));
    EXPECT_EQ(events("0x40020005"), std::vector<std::string>({"0x40020005 Optimization of WORN SSD (W1) started."}));
    EXPECT_EQ(m_backend->jobsMade, 1);
    EXPECT_GT(storedLastExec("WORN SSD (W1)"), 0);
}

// A stop that comes during a scan with a TRIM due (while the drives are listed, or while the
// machine is attached) is looked at before the next step: the machine is not attached after it,
// no run is started and none is recorded.
TEST_F(ScanLoop, AStopDuringAScanStartsNoDueTrim)
{
    const struct {
        const char* when;
        bool whileListing;
        int attaches;
    } cases[] = {
        {"while the drives are listed", true, 0},
        {"while the machine is attached", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        makeApp();
        std::filesystem::remove(Platform::eventLogFilePath("TrovikService"));
        scheduleNow("WORN SSD (W1)");
        const auto stop = [this] { m_app->handleControl(Platform::SERVICE_CONTROL_STOP); };
        (c.whileListing ? m_backend->onListDrives : m_backend->onAttach) = stop;
        // Bounds the loop should the stop not be heard at all.
        m_backend->step = [&](u32 wakeUp) {
            if (wakeUp == 200)
                stop();
        };
        m_app->runLoop();
        EXPECT_LT(m_backend->wakeUps, 200u);
        EXPECT_EQ(m_backend->attaches, c.attaches);
        EXPECT_EQ(m_backend->jobsMade, 0);
        EXPECT_EQ(events(), std::vector<std::string>({
                                "0x40020001 The service was started.",
                                "0x40020002 The service was stopped.",
                            }));
        EXPECT_EQ(storedLastExec("WORN SSD (W1)"), 0);
    }
}

}  // namespace ScanLoopTestUnit
