// TrovikService run end to end: each case copies the program (a build without the OEM block)
// with an OEM file of its own into a folder whose path holds a blank, in a temporary
// VELDRIN_ROOT with a stand-in systemctl, and checks what the program says, asks the service
// manager, reports on the notify socket and writes to the event log.
#include "framework/Group.h"
#include "framework/OEMData.h"
#include "framework/StoreWindowsRegistry.h"
#include "platform/Errors.h"
#include "platform/EventLog.h"
#include "platform/emulated/EmulatedMachine.h"
#include "platform/emulated/MachineAttachment.h"
#include "platform/linux/LoopDevice.h"
#include "platform/linux/VolumeSnapshotProvider.h"
#include "platform/MountInfo.h"
#include "platform/NamedObjects.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/ServiceControl.h"
#include "platform/WorkFileRecord.h"
#include "runtime/CaseMapping.h"
#include "runtime/ErrorMap.h"
#include "runtime/File.h"
#include "support/LockHolder.h"
#include "support/LoopbackSMTPServer.h"
#include "support/PrivateMounts.h"
#include "support/SocketFile.h"
#include "support/TempRoot.h"
#include "support/TmpfsMount.h"
#include "support/ToolRunner.h"
#include "ServiceTestSupport.h"

#include "OEMSource.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <cstdio>
#include <fcntl.h>
#include <linux/capability.h>
#include <memory>
#include <optional>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace TrovikServiceProgramTestUnit {  // the unit's own names: test binaries are unity builds

namespace fs = std::filesystem;
using ServiceTest::DatagramListener;
using ServiceTest::EnvironmentGuard;
using ServiceTest::lines;
using ServiceTest::readFile;
using ServiceTest::writeStore;

namespace {

const char* const kUsage = "TrovikService [/help | /install | /remove | /start | /stop | /pause | /resume]";

std::string settings(const std::string& more = std::string(), bool withSchedulePath = true, int scanInterval = 5)
{
    return std::string(R"(<Group Name="Settings">
        <String Name="RegistryPath" Value="HKCU\SOFTWARE\Veldrin\SvcTest"/>
        <String Name="AppDataPath" Value="Veldrin/SvcTest"/>
        <Bool Name="DebugLogDefault" Value="true"/>
        <String Name="DefaultDebugLogFileName" Value="service-debug.log"/>
        <String Name="SMARTPollRegistryPath" Value="HKLM\SOFTWARE\Veldrin\SvcTest\SMARTPoll"/>
        <String Name="ServiceName" Value="TrovikService"/>
        <String Name="ServiceDisplayName" Value="Veldrin Trovik Service"/>
        <String Name="ServiceDescription" Value="Test service"/>
        <Int32 Name="ServiceScanInterval" Value=")") + std::to_string(scanInterval) + R"("/>
        <Int32 Name="SMARTStartupDelay" Value="0"/>)" +
           (withSchedulePath ? R"(<String Name="ScheduleRegistryPath" Value="HKLM\SOFTWARE\Veldrin\SvcTest\Schedules"/>)"
                             : "") +
           more + "</Group>";
}

struct Outcome {
    u32 exitCode = 0xFFFFFFFF;
    std::vector<std::string> out;
};

class TrovikServiceProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_bin = m_root.path() + "/Program Files/Veldrin";
        fs::create_directories(m_bin);
        fs::copy_file(SERVICE_PROGRAM, program());
        fs::copy(std::string(VELDRIN_SOURCE_DIR) + "/data/lng", m_bin + "/lng", fs::copy_options::recursive);
        writeOEM(settings());
        std::ofstream(m_root.path() + "/empty-machine.xml") << "<machine name=\"empty\"/>\n";
    }

    std::string program() const { return m_bin + "/TrovikService"; }

    void writeOEM(const std::string& body)
    {
        OEM::OEMData data;
        std::string error;
        ASSERT_TRUE(OEMSource::parse("<OEM>" + body + "</OEM>", m_root.path(), data.root(), error)) << error;
        Files::File file(m_bin + "/Service.oem");
        ASSERT_TRUE(file.create(false));
        ASSERT_TRUE(data.write(file));
        file.close();
    }

    void start(const std::vector<std::string>& arguments)
    {
        ASSERT_TRUE(m_process.start(program(), arguments, m_root.path(), 0));
    }

    // Drains the output while waiting for the end, at most the time given.
    bool waitForEnd(int milliseconds = 20000)
    {
        for (int waited = 0; waited < milliseconds; waited += 5) {
            drain();
            if (m_process.hasEnded()) {
                drain();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    void drain()
    {
        char buffer[4096];
        u32 done = 0;
        while (m_process.available(Platform::Process::stdOutput) &&
               m_process.read(Platform::Process::stdOutput, buffer, sizeof buffer, done) && done)
            m_output.append(buffer, done);
        while (m_process.available(Platform::Process::stdError) &&
               m_process.read(Platform::Process::stdError, buffer, sizeof buffer, done) && done) {
        }
    }

    Outcome run(const std::vector<std::string>& arguments)
    {
        start(arguments);
        EXPECT_TRUE(waitForEnd());
        return {m_process.exitCode(), lines(m_output)};
    }

    // Only to a program still running: the id of one that ended is 0, the caller's whole group.
    void signal(int number)
    {
        if (m_process.processId() > 0 && !m_process.hasEnded())
            ::kill(m_process.processId(), number);
    }

    // A machine file of one 640 MiB drive with one NTFS volume (TRIM leaves 512 MiB of a volume
    // free and skips a volume with less; the image is sparse), its SMART attributes as given.
    std::string trimMachine(const std::string& letter, const std::string& model, const std::string& serial,
                            const std::string& attributes = std::string())
    {
        // The volume must be held by nobody: the service started from here mounts it where no
        // other namespace gets a copy of it. Where no namespace can be made the test runs in the
        // one it has.
        if (!m_namespace) {
            m_namespace = std::make_unique<TestSupport::OwnMountNamespace>();
            if (!m_namespace->failure().empty())
                std::fprintf(stderr, "runs in the shared mount namespace: %s\n", m_namespace->failure().c_str());
        }
        const std::string machine = m_root.path() + "/" + letter + "-machine.xml";
        std::ofstream(machine) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<machine name=\"service-" << letter
                               << "\">\n  <drive path=\"/dev/veldrin/sd" << letter << "\" image=\"sd" << letter
                               << ".img\" size=\"640M\" model=\"" << model << "\" serial=\"" << serial
                               << "\" firmware=\"F1\" port=\"0\" table=\"gpt\">\n"
                               << attributes << "    <partition fs=\"ntfs\" label=\"DATA\"/>\n  </drive>\n</machine>\n";
        return machine;
    }

    // A daily schedule of the drive whose window is open now, never run before.
    static void scheduleNow(const std::string& drive)
    {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        writeStore("HKLM\\SOFTWARE\\Veldrin\\SvcTest\\Schedules", [&](Configuration::Group& g) {
            Configuration::Group* group = g.getGroup(drive);
            group->getValue("ScheduleType")->setInteger(1);
            group->getValue("ScheduleData")->setString(std::to_string(local.tm_hour * 3600 + local.tm_min * 60));
            group->getValue("LastExec")->setInteger(0);
            group->getValue("Enabled")->setInteger(1);
        });
    }

    std::string eventLog() const { return readFile(Platform::eventLogFilePath("TrovikService")); }
    std::string debugLog() const { return readFile(m_root.path() + "/home/service-debug.log"); }
    std::string unitPath() const { return m_root.path() + "/systemd/system/TrovikService.service"; }

    // Waits (bounded) until the event log holds the text.
    bool eventLogged(const std::string& text, int milliseconds = 15000)
    {
        for (int waited = 0; waited < milliseconds; waited += 20) {
            if (eventLog().find(text) != std::string::npos)
                return true;
            drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    TestSupport::TempRoot m_root{"service"};
    // Made by trimMachine; goes after the service.
    std::unique_ptr<TestSupport::OwnMountNamespace> m_namespace;
    ServiceTest::StandInSystemctl m_systemctl{m_root.path()};
    // No program run here may see a drive but those of its test's machine.
    EnvironmentGuard m_machine{"VELDRIN_MACHINE", m_root.path() + "/empty-machine.xml"};
    std::string m_bin;
    Platform::Process m_process;
    std::string m_output;
};

}  // namespace

TEST_F(TrovikServiceProgram, SwitchesRunInOrderAndStopAtTheFirstFailure)
{
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        bool installed;
        int systemctlStatus;
        u32 exitCode;
        std::vector<std::string> out;
        std::vector<std::string> calls;
    } cases[] = {
        {"help", {"/help"}, false, 0, 0, {kUsage}, {}},
        {"help as other programs ask for it", {"--help", "-h"}, false, 0, 0, {kUsage, kUsage}, {}},
        {"install in capitals", {"/INSTALL"}, false, 0, 0, {}, {"daemon-reload", "enable TrovikService.service"}},
        {"help then stop", {"/help", "/stop"}, true, 0, 0, {kUsage}, {"stop TrovikService.service"}},
        {"unknown then stop", {"/bogus", "/stop"}, true, 0, 1, {kUsage}, {}},
        {"failed install then start", {"/install", "/start"}, false, 1, 1,
         {"Error.CreateService: Could not create service - Error 31"}, {"daemon-reload"}},
        {"install of an installed service", {"/install"}, true, 0, 1,
         {"Error.CreateService: Could not create service - Error 1073"}, {}},
        {"start, pause, resume", {"/Start", "/pause", "/resume"}, true, 0, 0, {},
         {"start TrovikService.service", "kill --kill-whom=main --signal=SIGUSR1 TrovikService.service",
          "kill --kill-whom=main --signal=SIGUSR2 TrovikService.service"}},
        {"stop refused by the manager", {"/stop", "/start"}, true, 1, 1,
         {"Error.StopService: Could not stop service - Error 31"}, {"stop TrovikService.service"}},
        {"remove of a missing service", {"/remove"}, false, 0, 1,
         {"Error.OpenService: Could not open service - Error 1060"}, {}},
        {"pause of a missing service", {"/pause"}, false, 0, 1,
         {"Error.OpenService: Could not open service - Error 1060"}, {}},
        {"remove stops the service first", {"/remove"}, true, 0, 0, {},
         {"stop TrovikService.service", "disable TrovikService.service", "daemon-reload"}},
        {"remove of a service that does not stop", {"/remove"}, true, 1, 1,
         {"Error.StopService: Could not stop service - Error 31"}, {"stop TrovikService.service"}},
        {"started from a console", {}, false, 0, 1, {"Error.RunService: Could not run service - Error 1063"}, {}},
    };
    EnvironmentGuard noManager("NOTIFY_SOCKET", std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(unitPath());
        fs::remove(m_root.path() + "/systemctl.calls");
        fs::remove(m_root.path() + "/systemctl.exit");
        if (c.installed) {
            ASSERT_EQ(Platform::createService({"TrovikService", "x", program(), false, "", 90}), Platform::ERROR_SUCCESS);
        }
        fs::remove(m_root.path() + "/systemctl.calls");
        if (c.systemctlStatus)
            m_systemctl.failWith(c.systemctlStatus);
        m_output.clear();
        Outcome o = run(c.arguments);
        EXPECT_EQ(o.exitCode, c.exitCode);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(m_systemctl.calls(), c.calls);
    }
}

TEST_F(TrovikServiceProgram, InstallWritesTheUnitAndTheEventSourceAndRemoveTakesThemAway)
{
    Outcome o = run({"/install"});
    ASSERT_EQ(o.exitCode, 0u);
    // Restarted after a failure, given the time a mail can take to stop.
    std::string expected;
    ASSERT_TRUE(Platform::serviceUnitText({"TrovikService", "Test service", program(), true, "", 170}, expected));
    EXPECT_EQ(readFile(unitPath()), expected);
    EXPECT_NE(expected.find("Restart=on-failure\n"), std::string::npos);
    const std::string key = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\TrovikService";
    Platform::HKEY handle = nullptr;
    ASSERT_EQ(Platform::regOpenKeyEx(Platform::HKEY_LOCAL_MACHINE, key, 0, Platform::KEY_READ, &handle),
              Platform::ERROR_SUCCESS);
    char path[1024] = {};
    u32 size = sizeof path;
    u32 type = 0;
    EXPECT_EQ(Platform::regQueryValueEx(handle, "EventMessageFile", &type, reinterpret_cast<u8*>(path), &size),
              Platform::ERROR_SUCCESS);
    EXPECT_EQ(std::string(path), program());
    Platform::regCloseKey(handle);

    m_output.clear();
    o = run({"/remove"});
    EXPECT_EQ(o.exitCode, 0u);
    EXPECT_FALSE(fs::exists(unitPath()));
    EXPECT_EQ(Platform::regOpenKeyEx(Platform::HKEY_LOCAL_MACHINE, key, 0, Platform::KEY_READ, &handle),
              Platform::ERROR_FILE_NOT_FOUND);
}

TEST_F(TrovikServiceProgram, MissingOEMValuesTakeDefaultsAndAnEmptyNameIsRefusedAtInstall)
{
    writeOEM(R"(<Group Name="Settings">
        <String Name="RegistryPath" Value="HKCU\SOFTWARE\Veldrin\SvcTest"/>
        <String Name="AppDataPath" Value="Veldrin/SvcTest"/></Group>)");
    Outcome o = run({"/install"});
    EXPECT_EQ(o.exitCode, 1u);
    EXPECT_EQ(o.out, std::vector<std::string>({"Error.CreateService: Could not create service - Error 123"}));
    EXPECT_FALSE(fs::exists(m_root.path() + "/systemd/system/.service"));
    m_output.clear();
    o = run({"/remove"});
    EXPECT_EQ(o.exitCode, 1u);
    EXPECT_EQ(o.out, std::vector<std::string>({"Error.OpenService: Could not open service - Error 1060"}));
}

TEST_F(TrovikServiceProgram, UnderTheManagerItReportsOnTheNotifySocketAndStopsOnSIGTERM)
{
    // The longest scan interval: a stop that waited for the next scan, or slept out the
    // interval, would not end within the bounded wait below.
    writeOEM(settings(std::string(), true, 600));
    DatagramListener manager(m_root.path() + "/notify");
    ASSERT_TRUE(manager.ok());
    EnvironmentGuard notify("NOTIFY_SOCKET", manager.name());
    start({});
    EXPECT_EQ(manager.receive(), "STATUS=Starting");
    EXPECT_EQ(manager.receive(), "READY=1\nSTATUS=Running");
    ASSERT_TRUE(eventLogged("The service was started."));

    signal(SIGUSR1);
    EXPECT_EQ(manager.receive(), "STATUS=Paused");
    signal(SIGUSR2);
    EXPECT_EQ(manager.receive(), "READY=1\nSTATUS=Running");

    signal(SIGTERM);
    EXPECT_EQ(manager.receive(), "STOPPING=1\nSTATUS=Stopping");
    EXPECT_EQ(manager.receive(), "STOPPING=1\nSTATUS=Stopping");
    EXPECT_EQ(manager.receive(), "STATUS=Stopped");
    ASSERT_TRUE(waitForEnd(30000));
    EXPECT_EQ(m_process.exitCode(), 0u);

    const std::string log = eventLog();
    const char* const order[] = {"The service was started.", "The service was paused.", "The service was resumed.",
                                 "The service was stopped."};
    std::size_t at = 0;
    for (const char* text : order) {
        const std::size_t found = log.find(text, at);
        ASSERT_NE(found, std::string::npos) << text << "\n" << log;
        at = found;
    }
}

TEST_F(TrovikServiceProgram, AFailedInitializeEndsWithAFailureTheManagerSees)
{
    writeOEM(settings(std::string(), false));
    DatagramListener manager(m_root.path() + "/notify");
    EnvironmentGuard notify("NOTIFY_SOCKET", manager.name());
    Outcome o = run({});
    EXPECT_EQ(o.exitCode, 1u);
    EXPECT_EQ(o.out, std::vector<std::string>({"Error.InvalidOEM: The OEM is lacking a required value - Error 2"}));
    EXPECT_EQ(manager.receive(), "STATUS=Starting");
    EXPECT_EQ(manager.receive(), "STOPPING=1\nSTATUS=Stopping");
    EXPECT_EQ(manager.receive(), "STATUS=Stopped: the service could not be initialized");
}

namespace {

// Whether the process holds SIGTERM blocked: the program does so first thing in main, so a
// SIGTERM sent from then on waits for its control thread.
bool blocksSIGTERM(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("SigBlk:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return false;
}

}  // namespace

// A SIGTERM that comes while the service starts, here while it sweeps many left-over work-file
// records, ends it cleanly: the sweep stops before its next leftover (the rest wait for a later
// one) and the service never runs.
TEST_F(TrovikServiceProgram, AStopDuringTheStartUpSweepEndsTheService)
{
    EnvironmentGuard noManager("NOTIFY_SOCKET", std::nullopt);
    fs::remove(Platform::eventLogFilePath("TrovikService"));
    // Records of an ended run on a volume that is gone: each is swept on its own.
    const std::string records = Platform::workFileRecordFolder();
    fs::create_directories(records);
    constexpr int kRecords = 5000;
    for (int i = 0; i < kRecords; ++i)
        std::ofstream(records + "/999999999-" + std::to_string(i) + ".record")
            << "volume \ndevice /dev/veldrin-gone\nfolder /mnt/gone\nfilesystem ext4\npid 999999999\nstart 1\nboot gone\n";

    start({"/simulate"});
    bool blocked = false;
    for (int i = 0; i < 2000 && !blocked && !m_process.hasEnded(); ++i) {
        blocked = blocksSIGTERM(static_cast<int>(m_process.processId()));
        if (!blocked)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(blocked);
    signal(SIGTERM);
    ASSERT_TRUE(waitForEnd()) << "the stop was lost";
    EXPECT_EQ(m_process.exitCode(), 0u);
    EXPECT_EQ(eventLog().find("The service was started."), std::string::npos) << eventLog();
    int left = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(records))
        left += entry.path().extension() == ".record";
    EXPECT_GT(left, 0) << "the sweep did not stop";
}

namespace {

const char* const kMachine = R"(<?xml version="1.0" encoding="UTF-8"?>
<machine name="service-test">
  <drive path="/dev/veldrin/sda" image="sda.img" size="8M" model="WORN SSD" serial="W1" firmware="F1" port="0">
    <attribute id="5" flags="0x0033" value="5" worst="5" threshold="10" raw="0"/>
  </drive>
  <drive path="/dev/veldrin/sdb" image="sdb.img" size="8M" model="GOOD SSD" serial="G1" firmware="F1" port="1">
    <attribute id="5" flags="0x0033" value="100" worst="100" threshold="10" raw="0"/>
  </drive>
  <drive path="/dev/veldrin/sdc" image="sdc.img" size="8M" model="IGNORED SSD" serial="I1" firmware="F1" port="2">
    <attribute id="5" flags="0x0033" value="1" worst="1" threshold="10" raw="0"/>
  </drive>
</machine>
)";

}  // namespace

TEST_F(TrovikServiceProgram, SimulatedRunPollsTheChosenDrivesAndMails)
{
    const std::string machine = m_root.path() + "/machine.xml";
    std::ofstream(machine) << kMachine;
    EnvironmentGuard useMachine("VELDRIN_MACHINE", machine);
    EnvironmentGuard noManager("NOTIFY_SOCKET", std::nullopt);

    for (const bool complete : {true, false}) {
        SCOPED_TRACE(complete ? "complete mail settings" : "sender without an at sign");
        fs::remove(Platform::eventLogFilePath("TrovikService"));
        MailTest::LoopbackSMTPServer server(MailTest::LoopbackSMTPServer::Mode::Answer, 2);
        ASSERT_FALSE(server.server().empty());
        writeStore("HKLM\\SOFTWARE\\Veldrin\\SvcTest\\SMARTPoll", [&](Configuration::Group& g) {
            g.getValue("FromAddress")->setString(complete ? "service@example.org" : "service");
            g.getValue("ToAddress")->setString("admin@example.org");
            g.getValue("MailServer")->setString(server.server());
            g.getValue("StartupMail")->setInteger(1);
            g.getValue("EnabledDevice0")->setString("WORN SSD (W1)");
            g.getValue("EnabledDevice1")->setString("GOOD SSD (G1)");
        });
        // A schedule due now for a drive the machine does not have.
        scheduleNow("GHOST SSD (X1)");

        m_output.clear();
        start({"/simulate"});
        if (complete) {
            const std::vector<std::string> mails = server.messages(2);
            ASSERT_EQ(mails.size(), 2u);
            EXPECT_NE(mails[0].find("Subject: The service on "), std::string::npos) << mails[0];
            EXPECT_NE(mails[1].find("Subject: SMART threshold exceeded: WORN SSD (W1)"), std::string::npos) << mails[1];
            EXPECT_NE(mails[1].find("The drive WORN SSD (serial number W1)"), std::string::npos) << mails[1];
        }
        ASSERT_TRUE(eventLogged("WORN SSD (W1) SMART threshold exceeded."));
        signal(SIGTERM);
        ASSERT_TRUE(waitForEnd());
        EXPECT_EQ(m_process.exitCode(), 0u);

        const std::string log = eventLog();
        EXPECT_EQ(log.find("GOOD SSD"), std::string::npos) << log;
        EXPECT_EQ(log.find("IGNORED SSD"), std::string::npos) << log;
        EXPECT_EQ(log.find("Optimization"), std::string::npos) << log;
        EXPECT_NE(log.find("The service was stopped."), std::string::npos) << log;
        std::size_t incomplete = 0;
        for (std::size_t at = log.find("Mail configuration is incomplete."); at != std::string::npos;
             at = log.find("Mail configuration is incomplete.", at + 1))
            ++incomplete;
        EXPECT_EQ(incomplete, complete ? 0u : 2u) << log;
        if (!complete) {
            EXPECT_NE(log.find("Warning 0x8002000D"), std::string::npos) << log;
            EXPECT_TRUE(server.messages().empty());
        }

        // The absent drive's schedule kept its LastExec.
        std::unique_ptr<Configuration::Store> store =
            Configuration::createRegistryStore("HKLM\\SOFTWARE\\Veldrin\\SvcTest\\Schedules");
        std::unique_ptr<Configuration::Group> tree = store->load();
        ASSERT_TRUE(tree);
        EXPECT_EQ(tree->getGroup("GHOST SSD (X1)")->getValue("LastExec")->asInteger(), 0);

        const std::string debug = debugLog();
        EXPECT_NE(debug.find("Simulated SetServiceStatus: State=2 ControlsAccepted=0 WaitHint=1000 ExitCode=0"),
                  std::string::npos);
        EXPECT_NE(debug.find("Simulated SetServiceStatus: State=4 ControlsAccepted=3 WaitHint=1000 ExitCode=0"),
                  std::string::npos);
        EXPECT_NE(debug.find("Simulated SetServiceStatus: State=1 ControlsAccepted=0 WaitHint=1000 ExitCode=0"),
                  std::string::npos);
    }
}

// A schedule due now for a drive of the machine runs a real TRIM job on its mounted NTFS volume:
// the event log shows the optimization starting and completing.
TEST_F(TrovikServiceProgram, SimulatedRunTrimsAScheduledDrive)
{
    if (!Platform::LoopDevice::available())
        GTEST_SKIP() << "needs root and loop devices to attach the machine's drives";
    EnvironmentGuard useMachine("VELDRIN_MACHINE", trimMachine("t", "TRIM SSD", "T1"));
    EnvironmentGuard noManager("NOTIFY_SOCKET", std::nullopt);
    fs::remove(Platform::eventLogFilePath("TrovikService"));
    scheduleNow("TRIM SSD (T1)");

    start({"/simulate"});
    EXPECT_TRUE(eventLogged("Optimization of TRIM SSD (T1) started.", 60000)) << eventLog();
    EXPECT_TRUE(eventLogged("Optimization of TRIM SSD (T1) completed.", 60000)) << eventLog();
    signal(SIGTERM);
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(m_process.exitCode(), 0u);

    // The run was recorded, so the schedule is not due again at the next scan.
    std::unique_ptr<Configuration::Store> store =
        Configuration::createRegistryStore("HKLM\\SOFTWARE\\Veldrin\\SvcTest\\Schedules");
    std::unique_ptr<Configuration::Group> tree = store->load();
    ASSERT_TRUE(tree);
    EXPECT_NE(tree->getGroup("TRIM SSD (T1)")->getValue("LastExec")->asInteger(), 0);
}

// What the machine's volumes hold at their roots, seen through an attachment of this process
// that is undone again before the answer is returned.
std::set<std::string> volumeRoots(const std::string& machine)
{
    std::set<std::string> names;
    {
        std::shared_ptr<Platform::EmulatedMachine> attached = Platform::EmulatedMachine::forFile(machine);
        EXPECT_TRUE(attached->attachment().attach());
        EXPECT_EQ(attached->mountFolders().size(), 1u);
        for (const std::string& folder : attached->mountFolders())
            for (const fs::directory_entry& entry : fs::directory_iterator(folder))
                names.insert(folder.substr(folder.rfind('/') + 1) + "/" + entry.path().filename().string());
    }
    Platform::EmulatedMachine::release(machine);
    return names;
}

// The mount folders below a folder.
std::vector<std::string> mountsBelow(const std::string& folder)
{
    std::vector<std::string> found;
    for (const Platform::MountEntry& mount : Platform::readMountInfo())
        if (mount.folder.rfind(folder + "/", 0) == 0)
            found.push_back(mount.folder);
    return found;
}

// The control signals an administrator sends besides SIGTERM: during a TRIM, SIGHUP makes the
// service read its settings again and go on, SIGINT and SIGQUIT stop it as SIGTERM does. No
// signal ends it half-way: once it has ended, the volume's root holds nothing the run made, and
// no mount or loop device of the machine is left.
TEST_F(TrovikServiceProgram, ControlSignalsDuringATrimLeaveNothingBehind)
{
    if (!Platform::LoopDevice::available())
        GTEST_SKIP() << "needs root and loop devices to attach the machine's drives";
    const std::string machine = trimMachine("h", "SIGNAL SSD", "H1");
    EnvironmentGuard useMachine("VELDRIN_MACHINE", machine);
    EnvironmentGuard noManager("NOTIFY_SOCKET", std::nullopt);
    const std::set<std::string> before = volumeRoots(machine);

    for (int number : {SIGHUP, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(strsignal(number));
        fs::remove(Platform::eventLogFilePath("TrovikService"));
        scheduleNow("SIGNAL SSD (H1)");
        m_output.clear();
        start({"/simulate"});
        ASSERT_TRUE(eventLogged("Optimization of SIGNAL SSD (H1) started.", 60000)) << eventLog();
        signal(number);
        if (number == SIGHUP) {
            // Again and again while the TRIM runs; the service goes on with it each time.
            while (eventLog().find("Optimization of SIGNAL SSD (H1) completed.") == std::string::npos &&
                   !m_process.hasEnded()) {
                signal(SIGHUP);
                eventLogged("Optimization of SIGNAL SSD (H1) completed.", 200);
            }
            EXPECT_FALSE(m_process.hasEnded()) << eventLog();
            signal(SIGTERM);
        }
        const bool ended = waitForEnd(60000);
        if (!ended)
            m_process.terminate(1);
        ASSERT_TRUE(ended);
        EXPECT_EQ(m_process.exitCode(), 0u) << m_output;
        EXPECT_NE(eventLog().find("The service was stopped."), std::string::npos) << eventLog();
        EXPECT_TRUE(mountsBelow(m_root.path()).empty());
        EXPECT_EQ(Platform::LoopDevice::findAttached(m_root.path() + "/sdh.img"), "");
        EXPECT_EQ(volumeRoots(machine), before);
    }
}

// The service borrows the machine that another program attached first (its loop device and
// mounts); that program ends, letting its attachment go. The service's next scheduled TRIM
// still trims: the volumes are mounted again as the service's own. Once the service stops, no
// mount or loop device of the machine is left.
TEST_F(TrovikServiceProgram, TheServiceTrimsAfterTheProgramItBorrowedTheMachineFromEnds)
{
    if (!Platform::LoopDevice::available())
        GTEST_SKIP() << "needs root and loop devices to attach the machine's drives";
    const std::string machine = trimMachine("l", "LENT SSD", "L1");
    EnvironmentGuard useMachine("VELDRIN_MACHINE", machine);
    EnvironmentGuard noManager("NOTIFY_SOCKET", std::nullopt);
    fs::remove(Platform::eventLogFilePath("TrovikService"));
    // This process attaches the machine first: the lender.
    ASSERT_TRUE(Platform::EmulatedMachine::forFile(machine)->attachment().attach());
    // A schedule due now for a drive the machine does not have: the service's first scan looks
    // at the drives, and so borrows the machine.
    scheduleNow("GHOST SSD (X1)");
    start({"/simulate"});
    const std::string record =
        Platform::stateFolder() + "/attachments/" + std::to_string(m_process.processId()) + "-0.rec";
    bool borrowed = false;
    for (int waited = 0; waited < 30000 && !borrowed; waited += 20) {
        drain();
        borrowed = fs::exists(record);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(borrowed) << m_output;
    EXPECT_EQ(readFile(record).find("\nloop "), std::string::npos) << "the service borrows the loop device";

    // The lender ends; the service's TRIM of the drive comes due.
    Platform::EmulatedMachine::release(machine);
    scheduleNow("LENT SSD (L1)");
    EXPECT_TRUE(eventLogged("Optimization of LENT SSD (L1) completed.", 60000)) << eventLog();
    EXPECT_EQ(eventLog().find("NotMounted"), std::string::npos) << eventLog();
    signal(SIGTERM);
    ASSERT_TRUE(waitForEnd(60000));
    EXPECT_EQ(m_process.exitCode(), 0u);
    EXPECT_TRUE(mountsBelow(m_root.path()).empty());
    bool detached = false;
    for (int waited = 0; waited < 10000 && !detached; waited += 20) {
        detached = Platform::LoopDevice::findAttached(m_root.path() + "/sdl.img").empty();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(detached);
}

// A stop while a mail waits for a stalled server ends the service at once, not after the mail's
// time-outs (well over a minute, past the service manager's patience).
TEST_F(TrovikServiceProgram, AStopDuringAStalledMailEndsTheServiceAtOnce)
{
    const std::string machine = m_root.path() + "/machine.xml";
    std::ofstream(machine) << kMachine;
    EnvironmentGuard useMachine("VELDRIN_MACHINE", machine);
    EnvironmentGuard noManager("NOTIFY_SOCKET", std::nullopt);
    MailTest::LoopbackSMTPServer server(MailTest::LoopbackSMTPServer::Mode::StallAfterData);
    ASSERT_FALSE(server.server().empty());
    writeStore("HKLM\\SOFTWARE\\Veldrin\\SvcTest\\SMARTPoll", [&](Configuration::Group& g) {
        g.getValue("FromAddress")->setString("service@example.org");
        g.getValue("ToAddress")->setString("admin@example.org");
        g.getValue("MailServer")->setString(server.server());
        g.getValue("StartupMail")->setInteger(1);
        g.getValue("EnabledDevice0")->setString("WORN SSD (W1)");
    });

    start({"/simulate"});
    ASSERT_TRUE(server.waitForStall());
    signal(SIGTERM);
    // The stalled server itself gives up after 10 s; the service must not wait for that.
    const bool ended = waitForEnd(8000);
    if (!ended)
        m_process.terminate(1);
    ASSERT_TRUE(ended);
    EXPECT_EQ(m_process.exitCode(), 0u);
    EXPECT_TRUE(server.clientClosed());
    const std::string log = eventLog();
    EXPECT_NE(log.find("An email could not be sent (the send was cancelled)."), std::string::npos) << log;
    EXPECT_NE(log.find("The service was stopped."), std::string::npos) << log;
}

// A run that logs nothing before its controller is up makes no start-up log, and links where
// such a log was or is kept are not followed.
TEST_F(TrovikServiceProgram, TheStartupLogFollowsNoLink)
{
    const std::string target = m_root.path() + "/precious";
    std::ofstream(target) << "precious\n";
    fs::create_directories(Platform::tempFolder());
    fs::create_directories(Platform::stateFolder());
    for (const std::string& link : {Platform::tempFolder() + "/trovikservice.log", Platform::stateFolder() + "/trovikservice.log"})
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
    Outcome o = run({"/help"});
    EXPECT_EQ(o.exitCode, 0u);
    EXPECT_EQ(readFile(target), "precious\n");
}

// A program path the service manager cannot run is refused at install with a message that says
// so, instead of a unit that is installed and never starts.
TEST_F(TrovikServiceProgram, InstallRefusesAPathTheManagerCannotRun)
{
    // The controller reads a backslash in its folder as a separator: with an OEM file in the
    // folder that reading names ("a/b", as a program carrying its OEM block needs none), the
    // install is reached and must refuse the real path, not write a unit for "a/b".
    fs::create_directories(m_root.path() + "/a/b");
    fs::copy_file(m_bin + "/Service.oem", m_root.path() + "/a/b/Service.oem");
    for (const char* folder : {"a\"b", "a'b", "a\\b"}) {
        SCOPED_TRACE(folder);
        const std::string bin = m_root.path() + "/" + folder;
        fs::create_directories(bin);
        fs::copy_file(program(), bin + "/TrovikService", fs::copy_options::overwrite_existing);
        fs::copy_file(m_bin + "/Service.oem", bin + "/Service.oem", fs::copy_options::overwrite_existing);
        fs::remove(m_root.path() + "/systemctl.calls");
        m_output.clear();
        ASSERT_TRUE(m_process.start(bin + "/TrovikService", {"/install"}, m_root.path(), 0));
        ASSERT_TRUE(waitForEnd());
        EXPECT_EQ(m_process.exitCode(), 1u);
        EXPECT_FALSE(fs::exists(unitPath()));
        EXPECT_TRUE(m_systemctl.calls().empty());
        const std::vector<std::string> out = lines(m_output);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], "Error.ServicePath: The program's path cannot be the command of a service (it holds a quote, a "
                          "backslash or a control character): " +
                              bin + "/TrovikService - Error 123");
    }
}

// The unit's sandbox, as far as it can be set up without the service manager: the capability
// bounding set of the unit, no new privileges, a mount namespace of its own whose mounts do not
// reach the host (PrivateMounts, PrivateTmp), and read-only kernel tunables
// (ProtectKernelTunables). Inside it the service still attaches its drives, mounts an NTFS
// volume through FUSE, trims it, reads SMART status and sends its mail.
TEST_F(TrovikServiceProgram, TheUnitsSandboxLeavesDrivesMountsAndMail)
{
    if (!Platform::LoopDevice::available())
        GTEST_SKIP() << "needs root and loop devices to attach the machine's drives";
    if (!TestSupport::haveTool("setpriv") || !TestSupport::haveTool("unshare"))
        GTEST_SKIP() << "needs setpriv and unshare";
    EnvironmentGuard useMachine(
        "VELDRIN_MACHINE",
        trimMachine("s", "SANDBOX SSD", "S1",
                    "    <attribute id=\"5\" flags=\"0x0033\" value=\"5\" worst=\"5\" threshold=\"10\" raw=\"0\"/>\n"));
    EnvironmentGuard noManager("NOTIFY_SOCKET", std::nullopt);
    fs::remove(Platform::eventLogFilePath("TrovikService"));
    MailTest::LoopbackSMTPServer server;
    ASSERT_FALSE(server.server().empty());
    writeStore("HKLM\\SOFTWARE\\Veldrin\\SvcTest\\SMARTPoll", [&](Configuration::Group& g) {
        g.getValue("FromAddress")->setString("service@example.org");
        g.getValue("ToAddress")->setString("admin@example.org");
        g.getValue("MailServer")->setString(server.server());
        g.getValue("EnabledDevice0")->setString("SANDBOX SSD (S1)");
    });
    scheduleNow("SANDBOX SSD (S1)");

    // The unit's bounding set in setpriv's words: "-all,+sys_admin,...".
    std::string bounding = "-all";
    std::istringstream capabilities(Platform::kServiceCapabilities);
    for (std::string capability; capabilities >> capability;)
        bounding += ",+" + Utils::toLower(capability.substr(4));
    // Its namespace lets go at once of the copies of the other tests' mounts.
    const std::string script = std::string(TestSupport::kLeaveOthersMountsScript) +
                               "; mount --bind /sys /sys && mount -o remount,bind,ro /sys && "
                               "mount --bind /proc/sys /proc/sys && mount -o remount,bind,ro /proc/sys && "
                               "exec setpriv --nnp --bounding-set " +
                               bounding + " \"$0\" /simulate";
    ASSERT_TRUE(m_process.start("unshare", {"--mount", "--propagation", "slave", "sh", "-c", script, program()},
                                m_root.path(), 0));
    EXPECT_TRUE(eventLogged("Optimization of SANDBOX SSD (S1) completed.", 60000)) << eventLog() << m_output;
    EXPECT_TRUE(eventLogged("SANDBOX SSD (S1) SMART threshold exceeded.")) << eventLog();
    const std::vector<std::string> mails = server.messages(1);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].find("Subject: SMART threshold exceeded: SANDBOX SSD (S1)"), std::string::npos) << mails[0];
    signal(SIGTERM);
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(m_process.exitCode(), 0u) << m_output;
    EXPECT_EQ(eventLog().find("An email could not be sent"), std::string::npos) << eventLog();
}

namespace {

using TestSupport::bindSocketAt;

using TestSupport::LockHolder;

}  // namespace

// Each lock the service waits for as it starts and scans (the registry's, which every save of a
// store takes; the left-over work files' at start-up; the snapshot store's, whose left-overs the
// attach of a due TRIM's machine sweeps) held by another process, or a socket in its place: a
// SIGTERM ends the service, and a socket is named once in the log.
TEST_F(TrovikServiceProgram, EveryLockHeldElsewhereOrASocketLeavesTheServiceStoppable)
{
    EnvironmentGuard noManager("NOTIFY_SOCKET", std::nullopt);
    const std::string snapshots = Platform::stateFolder() + "/snapshots/.lock";
    const struct {
        const char* what;
        std::string file;
        std::string held;    // logged while another process holds it
        std::string socket;  // logged when it is a socket
        bool attaches;       // reached only when a due TRIM attaches the machine
    } locks[] = {
        {"the registry's lock", Platform::registryFilePath(Platform::HKEY_LOCAL_MACHINE) + ".lock", "", "", false},
        {"the left-over work files' lock", Platform::workFileRecordFolder() + "/.lock", "", "", false},
        {"the snapshot store's lock", snapshots, "Waiting for the snapshot store's lock, which another process holds",
         "The snapshot store's lock " + snapshots + " is not a regular file", true},
    };
    const auto logs = [this] {
        return readFile(Platform::stateFolder() + "/trovikservice.log") + debugLog();
    };
    for (const auto& lock : locks) {
        if (lock.attaches && !Platform::LoopDevice::available()) {
            std::fprintf(stderr, "%s is not tried: attaching the machine's drives needs root and loop devices\n",
                         lock.what);
            continue;
        }
        std::optional<EnvironmentGuard> machine;
        if (lock.attaches)
            machine.emplace("VELDRIN_MACHINE", trimMachine("s", "STORE SSD", "S1"));
        for (const bool socket : {false, true}) {
            SCOPED_TRACE(std::string(lock.what) + (socket ? " is a socket" : " is held elsewhere"));
            if (lock.attaches)
                scheduleNow("STORE SSD (S1)");
            fs::create_directories(fs::path(lock.file).parent_path());
            fs::remove(Platform::eventLogFilePath("TrovikService"));
            fs::remove(Platform::stateFolder() + "/trovikservice.log");
            fs::remove(m_root.path() + "/home/service-debug.log");
            fs::remove_all(lock.file);
            std::unique_ptr<LockHolder> holder;
            if (socket) {
                ASSERT_TRUE(bindSocketAt(lock.file));
            } else {
                holder = std::make_unique<LockHolder>(lock.file);
                ASSERT_TRUE(holder->holding());
            }
            m_output.clear();
            start({"/simulate"});
            const std::string sign = socket ? (lock.socket.empty() ? "Refusing " + lock.file : lock.socket)
                                            : (lock.held.empty() ? "Waiting for the lock " + lock.file : lock.held);
            for (int i = 0; i < 1500 && logs().find(sign) == std::string::npos && !m_process.hasEnded(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_NE(logs().find(sign), std::string::npos) << logs();
            signal(SIGTERM);
            const auto signalled = std::chrono::steady_clock::now();
            // Alone it ends within a second (or, where the registry's lock is held, once the last
            // write of the settings has waited for it up to its bound of 5 s); the bound leaves
            // room for a sanitizer build on two loaded cores, while a service deaf to the stop
            // never ends.
            const bool ended = waitForEnd(15000);
            if (!ended)
                signal(SIGKILL);
            ASSERT_TRUE(ended) << "the stop was not heard";
            std::fprintf(stderr, "%s: ended %.2f s after SIGTERM\n", lock.what,
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count());
            EXPECT_EQ(m_process.exitCode(), 0u);
            // A stop heard at the wait attaches no drive after it.
            if (lock.attaches && !socket) {
                const std::string log = logs();
                const size_t heard = log.find("Stopped while waiting for a lock");
                EXPECT_NE(heard, std::string::npos) << log;
                EXPECT_EQ(log.find("Attached ", heard), std::string::npos) << log;
            }
            holder.reset();
            fs::remove_all(lock.file);
        }
    }
}

// The settings are written once more as the service ends, under the user registry's lock. Held
// elsewhere for a moment after the stop, the write waits and is done; held on, the service still
// ends once the stop has stood for the bound, and the event log says what was not written. (The
// last write waited without end, deaf to the stop.)
TEST_F(TrovikServiceProgram, TheLastWriteOfTheSettingsOutlastsAStopUpToItsBoundAndAGiveUpIsAnEvent)
{
    EnvironmentGuard noManager("NOTIFY_SOCKET", std::nullopt);
    const std::string lockFile = Platform::registryFilePath(Platform::HKEY_CURRENT_USER) + ".lock";
    const std::string notDone = "Asked to stop, and another process held the lock " + lockFile +
                                " for 5 s after that: writing the service's settings at its end is not done.";
    for (const bool heldOn : {false, true}) {
        SCOPED_TRACE(heldOn ? "held on" : "held for a moment");
        fs::remove(Platform::eventLogFilePath("TrovikService"));
        m_output.clear();
        start({"/simulate"});
        ASSERT_TRUE(eventLogged("The service was started.")) << eventLog();
        fs::create_directories(fs::path(lockFile).parent_path());
        std::optional<LockHolder> holder(std::in_place, lockFile);
        ASSERT_TRUE(holder->holding());
        signal(SIGTERM);
        const auto signalled = std::chrono::steady_clock::now();
        if (!heldOn) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            EXPECT_FALSE(m_process.hasEnded()) << "the last write did not wait for the lock";
            holder.reset();
        }
        const bool ended = waitForEnd(15000);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        if (!ended)
            signal(SIGKILL);
        ASSERT_TRUE(ended) << "the stop was not heard";
        EXPECT_EQ(m_process.exitCode(), 0u);
        if (heldOn) {
            EXPECT_GE(took, 4.5);
        }
        EXPECT_EQ(eventLog().find(notDone) != std::string::npos, heldOn) << eventLog();
    }
}

// A first start creates the settings under the user registry's lock. Held by another process,
// the start waits for it, and after a second the event log says so, naming the lock. A SIGTERM
// then ends the service before it runs and creates nothing; a lock let go lets the start go on.
// (The start waited deaf to the stop, before any control thread listened, and told nothing.)
TEST_F(TrovikServiceProgram, AStartWaitingForTheSettingsLockSaysSoAndEndsOnAStop)
{
    EnvironmentGuard noManager("NOTIFY_SOCKET", std::nullopt);
    const std::string registry = Platform::registryFilePath(Platform::HKEY_CURRENT_USER);
    const std::string lockFile = registry + ".lock";
    const std::string waiting = "The service's start, which creates its settings, waits for the lock " + lockFile +
                                ", which another process holds.";
    for (const bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "stopped while it waits" : "the lock let go");
        fs::remove(registry);
        fs::remove(Platform::eventLogFilePath("TrovikService"));
        fs::create_directories(fs::path(lockFile).parent_path());
        std::optional<LockHolder> holder(std::in_place, lockFile);
        ASSERT_TRUE(holder->holding());
        m_output.clear();
        start({"/simulate"});
        EXPECT_TRUE(eventLogged(waiting)) << eventLog();
        EXPECT_FALSE(m_process.hasEnded());
        if (stop) {
            signal(SIGTERM);
            // Alone it ends within a second; the bound leaves room for a sanitizer build on two
            // loaded cores, while a start deaf to the stop never ends.
            const bool ended = waitForEnd(15000);
            if (!ended)
                signal(SIGKILL);
            ASSERT_TRUE(ended) << "the stop was not heard";
            EXPECT_EQ(m_process.exitCode(), 0u);
            EXPECT_EQ(eventLog().find("The service was started."), std::string::npos) << eventLog();
            EXPECT_FALSE(fs::exists(registry)) << "the settings were created after the stop";
        } else {
            holder.reset();
            ASSERT_TRUE(eventLogged("The service was started.")) << eventLog();
            EXPECT_TRUE(fs::exists(registry));
            signal(SIGTERM);
            ASSERT_TRUE(waitForEnd(15000));
            EXPECT_EQ(m_process.exitCode(), 0u);
        }
    }
}

// Every lock file a run of the service makes (found by running it, not listed here) held by
// another process, then replaced by a FIFO: a SIGTERM ends the service within the bound each
// time. (A named mutex's file held elsewhere kept it deaf to the stop.)
TEST_F(TrovikServiceProgram, EveryLockFileOfARunHeldElsewhereOrAFIFOLeavesTheServiceStoppable)
{
    EnvironmentGuard noManager("NOTIFY_SOCKET", std::nullopt);
    start({"/simulate"});
    ASSERT_TRUE(eventLogged("The service was started.")) << eventLog();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    signal(SIGTERM);
    ASSERT_TRUE(waitForEnd(15000));
    std::vector<std::string> lockFiles;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(m_root.path())) {
        const std::string name = entry.path().filename().string();
        const bool lockName = (name.size() >= 5 && name.compare(name.size() - 5, 5, ".lock") == 0) ||
                              name.rfind("mutex.", 0) == 0 || name.rfind("mutexlock.", 0) == 0;
        if (lockName && entry.is_regular_file())
            lockFiles.push_back(entry.path().string());
    }
    ASSERT_GE(lockFiles.size(), 4u) << ::testing::PrintToString(lockFiles);
    for (const std::string& file : lockFiles) {
        for (const bool fifo : {false, true}) {
            SCOPED_TRACE(file + (fifo ? " is a FIFO" : " is held elsewhere"));
            std::unique_ptr<LockHolder> holder;
            if (fifo) {
                fs::remove(file);
                ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
            } else {
                holder = std::make_unique<LockHolder>(file);
                ASSERT_TRUE(holder->holding());
            }
            m_output.clear();
            fs::remove(Platform::eventLogFilePath("TrovikService"));
            start({"/simulate"});
            // Held locks may keep the start from its end: the stop comes after a moment either way.
            eventLogged("The service was started.", 3000);
            signal(SIGTERM);
            const auto signalled = std::chrono::steady_clock::now();
            const bool ended = waitForEnd(15000);
            if (!ended) {
                signal(SIGKILL);
                waitForEnd(5000);
            }
            // No FIFO stays where a later run would open it.
            holder.reset();
            fs::remove(file);
            ASSERT_TRUE(ended) << "the stop was not heard";
            EXPECT_EQ(m_process.exitCode(), 0u) << eventLog();
            std::fprintf(stderr, "%s%s: ended %.2f s after SIGTERM\n", file.c_str(), fifo ? " (a FIFO)" : " (held)",
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count());
        }
    }
}

// The right to look at other processes (CAP_SYS_PTRACE), which also opens their memory, stays
// permitted to the running service but out of the effective set of every one of its threads.
TEST_F(TrovikServiceProgram, TheRightToLookAtOtherProcessesIsOutOfEveryThreadsEffectiveSet)
{
    EnvironmentGuard noManager("NOTIFY_SOCKET", std::nullopt);
    const auto capabilityBit = [](const std::string& status, const std::string& set) {
        const size_t at = status.find(set + ":\t");
        return at != std::string::npos &&
               ((std::stoull(status.substr(at + set.size() + 2, 16), nullptr, 16) >> CAP_SYS_PTRACE) & 1);
    };
    if (!capabilityBit(readFile("/proc/self/status"), "CapEff"))
        GTEST_SKIP() << "needs CAP_SYS_PTRACE";
    fs::remove(Platform::eventLogFilePath("TrovikService"));
    start({"/simulate"});
    ASSERT_TRUE(eventLogged("The service was started.")) << eventLog();
    const std::string tasks = "/proc/" + std::to_string(m_process.processId()) + "/task";
    int threads = 0;
    for (const fs::directory_entry& task : fs::directory_iterator(tasks)) {
        const std::string status = readFile(task.path().string() + "/status");
        if (status.empty())
            continue;
        ++threads;
        EXPECT_TRUE(capabilityBit(status, "CapPrm")) << task.path();
        EXPECT_FALSE(capabilityBit(status, "CapEff")) << task.path();
    }
    EXPECT_GE(threads, 2);
    signal(SIGTERM);
    ASSERT_TRUE(waitForEnd(10000));
}

// A lock file of a store that is not a regular file (a FIFO, a folder, a link) is refused: the
// event log names it, and a stop ends the service at once. So does a stop while another
// process holds a store's lock.
TEST_F(TrovikServiceProgram, ALockFileThatIsNotARegularFileIsReportedAndAStopEndsTheService)
{
    EnvironmentGuard noManager("NOTIFY_SOCKET", std::nullopt);
    const std::string run = Platform::runtimeFolder();
    const struct {
        const char* what;
        std::function<bool(const std::string&)> plant;
    } kinds[] = {
        {"a FIFO", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }},
        {"a folder", [](const std::string& path) { return fs::create_directory(path); }},
        {"a link", [](const std::string& path) { return ::symlink((path + ".target").c_str(), path.c_str()) == 0; }},
        {"a socket", [](const std::string& path) { return bindSocketAt(path); }},
    };
    const struct {
        const char* file;
        const char* store;
    } files[] = {
        {"mutex.HARNWICK_SCHEDULE_UPDATE", "HKLM\\SOFTWARE\\Veldrin\\SvcTest\\Schedules"},
        {"mutexlock.HARNWICK_SCHEDULE_UPDATE", "HKLM\\SOFTWARE\\Veldrin\\SvcTest\\Schedules"},
        {"named-objects.lock", "HKLM\\SOFTWARE\\Veldrin\\SvcTest\\Schedules"},
        {"mutex.HARNWICK_SMARTPOLL_UPDATE", "HKLM\\SOFTWARE\\Veldrin\\SvcTest\\SMARTPoll"},
    };
    for (const auto& file : files) {
        for (const auto& kind : kinds) {
            SCOPED_TRACE(std::string(file.file) + " is " + kind.what);
            const std::string path = run + "/" + file.file;
            fs::remove_all(path);
            fs::remove(Platform::eventLogFilePath("TrovikService"));
            ASSERT_TRUE(kind.plant(path));
            m_output.clear();
            start({"/simulate"});
            const std::string refusal = std::string("The settings ") + file.store +
                                        " were left alone: their lock file " + path + " is not a regular file.";
            EXPECT_TRUE(eventLogged(refusal)) << eventLog();
            signal(SIGTERM);
            // Well within a second alone; the bound leaves room for a sanitizer build on two
            // loaded cores, while a service deaf to the stop would never end.
            ASSERT_TRUE(waitForEnd(15000)) << "the stop was not heard";
            EXPECT_EQ(m_process.exitCode(), 0u);
            EXPECT_NE(eventLog().find("The service was stopped."), std::string::npos) << eventLog();
            EXPECT_FALSE(fs::exists(path + ".target"));
            fs::remove_all(path);
        }
    }

    // The lock is held elsewhere for as long as the service runs.
    fs::remove(Platform::eventLogFilePath("TrovikService"));
    bool existed = false;
    auto holder = Platform::NamedMutex::create("HARNWICK_SCHEDULE_UPDATE", existed);
    ASSERT_NE(holder, nullptr);
    ASSERT_EQ(holder->wait(0), Platform::NamedMutex::WaitResult::Taken);
    start({"/simulate"});
    ASSERT_TRUE(eventLogged("The service was started.")) << eventLog();
    const std::string waiting = "Waiting for the lock HARNWICK_SCHEDULE_UPDATE";
    for (int i = 0; i < 1000 && debugLog().find(waiting) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(debugLog().find(waiting), std::string::npos) << debugLog();
    signal(SIGTERM);
    ASSERT_TRUE(waitForEnd(15000)) << "the stop was not heard while the lock was held elsewhere";
    EXPECT_NE(eventLog().find("The service was stopped."), std::string::npos) << eventLog();
    EXPECT_TRUE(holder->release());
}

// The lock of the work-file records that the start-up sweep takes: something other than a
// regular file there (a FIFO, a folder, a link, a socket) is named in the event log with what it
// is, and the service runs on; so is a FIFO at the registry's lock when a due run cannot be
// recorded. Held by another process, the records' lock is named after a second with what waits
// for it, and a stop ends the service before it has started.
TEST_F(TrovikServiceProgram, AStoreLockRefusedOrHeldElsewhereIsNamedInTheEventLog)
{
    EnvironmentGuard noManager("NOTIFY_SOCKET", std::nullopt);
    const std::string lock = Platform::workFileRecordFolder() + "/.lock";
    fs::create_directories(Platform::workFileRecordFolder());
    const struct {
        const char* kind;
        std::function<bool(const std::string&)> plant;
    } kinds[] = {
        {"a FIFO", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }},
        {"a folder", [](const std::string& path) { return fs::create_directory(path); }},
        {"a link", [](const std::string& path) { return ::symlink((path + ".target").c_str(), path.c_str()) == 0; }},
        {"a socket", [](const std::string& path) { return bindSocketAt(path); }},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.kind);
        fs::remove_all(lock);
        fs::remove(Platform::eventLogFilePath("TrovikService"));
        ASSERT_TRUE(kind.plant(lock));
        m_output.clear();
        start({"/simulate"});
        EXPECT_TRUE(eventLogged("The file " + lock + " is " + kind.kind +
                                ", not a regular file: the work files that ended TRIM runs left are not removed"))
            << eventLog();
        EXPECT_TRUE(eventLogged("The service was started.")) << eventLog();
        signal(SIGTERM);
        ASSERT_TRUE(waitForEnd(15000)) << "the stop was not heard";
        EXPECT_EQ(m_process.exitCode(), 0u);
        EXPECT_FALSE(fs::exists(lock + ".target"));
        fs::remove_all(lock);
    }

    // The registry's lock, which a due run's record needs.
    if (Platform::LoopDevice::available()) {
        EnvironmentGuard machine("VELDRIN_MACHINE", trimMachine("r", "REGISTRY SSD", "R1"));
        scheduleNow("REGISTRY SSD (R1)");
        const std::string file = Platform::registryFilePath(Platform::HKEY_LOCAL_MACHINE);
        const std::string registryLock = file + ".lock";
        fs::remove(Platform::eventLogFilePath("TrovikService"));
        fs::remove_all(registryLock);
        ASSERT_EQ(::mkfifo(registryLock.c_str(), 0600), 0);
        m_output.clear();
        start({"/simulate"});
        EXPECT_TRUE(eventLogged("could not be recorded in " + file + ": Its lock file " + registryLock +
                                " is a FIFO, not a regular file."))
            << eventLog();
        signal(SIGTERM);
        ASSERT_TRUE(waitForEnd(30000)) << "the stop was not heard";
        fs::remove_all(registryLock);
    } else {
        std::fprintf(stderr, "the registry's lock is not tried: a due TRIM needs root and loop devices\n");
    }

    fs::remove(Platform::eventLogFilePath("TrovikService"));
    TestSupport::LockHolder holder(lock);
    ASSERT_TRUE(holder.holding());
    m_output.clear();
    start({"/simulate"});
    EXPECT_TRUE(eventLogged("The start-up sweep of the work files that ended TRIM runs left waits for the lock " + lock +
                            ", which another process holds."))
        << eventLog();
    signal(SIGTERM);
    ASSERT_TRUE(waitForEnd(15000)) << "the stop was not heard while the lock was held elsewhere";
    EXPECT_EQ(m_process.exitCode(), 0u);
    EXPECT_EQ(eventLog().find("The service was started."), std::string::npos) << eventLog();
}

// A snapshot helper that ended while it held a volume read-only (stopped while another process
// held the snapshot store's lock, or killed) leaves its record: the service's scan gives the
// volume back, without waiting for the store's lock (held elsewhere, the sweep waits for a later
// scan), and the event log says that it was held. (Nothing gave it back until a later helper
// started or the machine was attached again.)
TEST_F(TrovikServiceProgram, AVolumeThatAnEndedSnapshotHelperHeldIsGivenBackByTheScan)
{
    if (!Platform::LoopDevice::available())
        GTEST_SKIP() << "needs root and loop devices to attach the machine's drives";
    EnvironmentGuard noManager("NOTIFY_SOCKET", std::nullopt);
    const std::string machine = trimMachine("h", "HELD SSD", "H1");
    EnvironmentGuard useMachine("VELDRIN_MACHINE", machine);
    ASSERT_TRUE(Platform::EmulatedMachine::forFile(machine)->attachment().attach());
    struct Release {
        std::string file;
        ~Release() { Platform::EmulatedMachine::release(file); }
    } release{machine};
    const std::vector<std::string> folders =
        Platform::EmulatedMachine::forFile(machine)->attachment().mountFolders("/dev/veldrin/sdh");
    ASSERT_EQ(folders.size(), 1u);
    std::string volume = folders.front();
    if (volume.size() > 1 && volume.back() == '/')
        volume.pop_back();
    const auto writable = [&volume] { return static_cast<bool>(std::ofstream(volume + "/written.txt") << "x"); };
    ASSERT_TRUE(writable());
    ASSERT_EQ(::mount(nullptr, volume.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr), 0);
    ASSERT_FALSE(writable());
    const std::string store = Platform::snapshotStoreFolder();
    const std::string helper = store + "/" + Platform::kSnapshotNamePrefix + "ended";
    fs::create_directories(helper);
    std::ofstream(helper + "/record") << "pid 999999999 1\nvolume /dev/gone\nhold readonly " << volume << "\n";

    std::optional<LockHolder> holder(std::in_place, store + "/.lock");
    ASSERT_TRUE(holder->holding());
    fs::remove(Platform::eventLogFilePath("TrovikService"));
    start({"/simulate"});
    ASSERT_TRUE(eventLogged("The service was started.")) << eventLog();
    const std::string later = "The snapshots that ended processes left are swept later";
    for (int i = 0; i < 1000 && debugLog().find(later) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(debugLog().find(later), std::string::npos) << debugLog();
    EXPECT_FALSE(writable()) << "given back without the store's lock";
    holder.reset();
    // The next scan comes within the scan interval of 5 s.
    EXPECT_TRUE(eventLogged("The volume " + volume + " was held by the snapshot of process 999999999, which ended "
                            "without letting it go: it took no writes. It takes writes again."))
        << eventLog();
    EXPECT_TRUE(writable());
    EXPECT_FALSE(fs::exists(helper));
    signal(SIGTERM);
    ASSERT_TRUE(waitForEnd(15000));
    EXPECT_EQ(m_process.exitCode(), 0u);
}

// A state folder without room: the machine's drives cannot be attached (their record cannot be
// written). The event log, whose file is in that folder too and whose lines also go to the
// system log, says so, and that the due TRIM was not run.
TEST_F(TrovikServiceProgram, AFullStateFolderIsReportedAsAMachineNotAttachedAndATrimNotRun)
{
    if (!Platform::LoopDevice::available())
        GTEST_SKIP() << "needs root and loop devices to attach the machine's drives";
    EnvironmentGuard useMachine("VELDRIN_MACHINE", trimMachine("f", "FULL SSD", "F1"));
    EnvironmentGuard noManager("NOTIFY_SOCKET", std::nullopt);
    const std::string state = m_root.path() + "/state";
    fs::create_directories(state);
    TestSupport::TmpfsMount full(state, "size=1m");
    ASSERT_TRUE(full.mounted());
    scheduleNow("FULL SSD (F1)");
    fs::create_directories(Platform::eventLogFolder());
    ASSERT_TRUE(full.fill());
    fs::create_directories(m_root.path() + "/run");
    DatagramListener syslog(m_root.path() + "/run/syslog");
    ASSERT_TRUE(syslog.ok());
    start({"/simulate"});
    std::string logged;
    for (int i = 0; i < 60 && logged.find("was not run") == std::string::npos; ++i)
        logged += syslog.receive(500) + "\n";
    signal(SIGTERM);
    ASSERT_TRUE(waitForEnd());
    EXPECT_NE(logged.find("The machine's drives could not be attached: " +
                          Utils::osErrorDescription(Platform::ERROR_DISK_FULL) +
                          " The due optimization of FULL SSD (F1) was not run"),
              std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("Optimization of FULL SSD (F1) started."), std::string::npos) << logged;
}

}  // namespace TrovikServiceProgramTestUnit
