// The service manager stand-in of the platform layer (units, systemctl requests, notify
// datagrams) and the event log (its file, its syslog datagrams, the message expansion).
#include "platform/Errors.h"
#include "platform/EventLog.h"
#include "platform/Paths.h"
#include "platform/ServiceControl.h"
#include "service/ServiceApplication.h"
#include "service/TrovikServiceApp.h"
#include "support/TempRoot.h"
#include "support/ToolRunner.h"
#include "ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

namespace ServiceControlTestUnit {  // the unit's own names: test binaries are unity builds

namespace fs = std::filesystem;
using ServiceTest::DatagramListener;
using ServiceTest::readFile;

using TestSupport::runTool;
using TestSupport::ToolResult;

// A newline in the description would start a key of its own, so the expected text shows it turned
// into a blank and the injected "ExecStart=" left as plain description text. Each '%' is doubled
// because the manager reads '%' as a specifier: "100%" becomes "100%%" and "%n" becomes "%%n". The
// path is wrapped in double quotes because it holds a blank, while "$HOME" stays as written.
TEST(ServiceUnit, GoldenTextWithAPathHoldingBlanksAndSpecialCharacters)
{
    Platform::ServiceDefinition d;
    d.name = "TrovikService";
    d.description = "Watches drives\nExecStart=/bin/evil 100%";
    d.executablePath = "/opt/Veldrin Suite/$HOME/%n/TrovikService";
    d.documentation = "https://example.org/help?a=1%20b";
    // stopTimeoutSeconds comes out as TimeoutStopSec=170, and every other line of the unit is
    // fixed text that no field changes.
    d.stopTimeoutSeconds = 170;
    std::string text;
    ASSERT_TRUE(Platform::serviceUnitText(d, text));
    EXPECT_EQ(text,
              "[Unit]\n"
              "Description=Watches drives ExecStart=/bin/evil 100%%\n"
              "Documentation=https://example.org/help?a=1%%20b\n"
              "After=local-fs.target network-online.target\n"
              "Wants=network-online.target\n"
              "StartLimitIntervalSec=300\n"
              "StartLimitBurst=5\n"
              "\n"
              "[Service]\n"
              "Type=notify\n"
              "NotifyAccess=main\n"
              "ExecStart=\"/opt/Veldrin Suite/$HOME/%%n/TrovikService\"\n"
              "Restart=on-failure\n"
              "RestartSec=10\n"
              "KillMode=process\n"
              "TimeoutStopSec=170\n"
              "NoNewPrivileges=yes\n"
              "PrivateTmp=yes\n"
              "PrivateMounts=yes\n"
              "ProtectKernelTunables=yes\n"
              "ProtectKernelModules=yes\n"
              "ProtectKernelLogs=yes\n"
              "ProtectControlGroups=yes\n"
              "ProtectHostname=yes\n"
              "ProtectProc=invisible\n"
              "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
              "RestrictNamespaces=~cgroup ipc net pid user uts\n"
              "RestrictRealtime=yes\n"
              "RestrictSUIDSGID=yes\n"
              "LockPersonality=yes\n"
              "MemoryDenyWriteExecute=yes\n"
              "SystemCallArchitectures=native\n"
              "SystemCallFilter=~@clock @cpu-emulation @debug @module @obsolete @reboot @swap process_vm_readv "
              "process_vm_writev\n"
              "SystemCallErrorNumber=EPERM\n"
              "# CAP_SYS_PTRACE is kept out of the effective set; it is raised only on the thread that reads\n"
              "# other processes' /proc entries (the host's mount namespace, what holds a volume), while it\n"
              "# reads them, and never opens another process's memory, descriptors or root folder.\n"
              "# CAP_SETPCAP takes CAP_SYS_PTRACE and itself out of the bounding set of every program the\n"
              "# service starts (the FUSE daemons and tools that parse the drives' volumes): they hold neither.\n"
              "CapabilityBoundingSet=CAP_SYS_ADMIN CAP_SYS_RAWIO CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER "
              "CAP_FSETID CAP_CHOWN CAP_MKNOD CAP_SETUID CAP_SETGID CAP_KILL CAP_SYS_RESOURCE CAP_SYS_NICE "
              "CAP_SYS_CHROOT CAP_SYS_PTRACE CAP_SETPCAP\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");

    // An address the manager does not take is left out.
    for (const char* address : {"", "javascript:alert(1)", "https://a b", "www.example.org"}) {
        // An empty address, a javascript scheme, one with a blank and one with no scheme each drop
        // the Documentation line, while serviceUnitText still succeeds for each.
        d.documentation = address;
        ASSERT_TRUE(Platform::serviceUnitText(d, text));
        EXPECT_EQ(text.find("Documentation="), std::string::npos) << address;
    }
}

TEST(ServiceUnit, PathsTheManagerCannotRunAreRefused)
{
    // Blanks, '$', '%' and a valid two-byte UTF-8 sequence are usable. A double quote, an
    // apostrophe, a backslash, a newline, a tab, a lead byte with no continuation byte, a relative
    // name and an empty path are each refused.
    const struct {
        const char* path;
        bool usable;
    } cases[] = {
        {"/opt/Veldrin Suite/TrovikService", true},
        {"/opt/a$b/%c/\xc3\xa9/TrovikService", true},
        {"/opt/a\"b/TrovikService", false},
        {"/opt/a'b/TrovikService", false},
        {"/opt/a\\b/TrovikService", false},
        {"/opt/a\nb/TrovikService", false},
        {"/opt/a\tb/TrovikService", false},
        {"/opt/\xc3(/TrovikService", false},
        {"TrovikService", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Platform::isUnitExecutablePath(c.path), c.usable) << c.path;
        // The aggregate fills name, description, executable path, a flag, documentation and stop
        // timeout in that order. serviceUnitText must refuse exactly the paths that
        // isUnitExecutablePath refuses.
        Platform::ServiceDefinition d{"TrovikService", "x", c.path, false, "", 90};
        std::string text;
        EXPECT_EQ(Platform::serviceUnitText(d, text), c.usable) << c.path;
        if (!c.usable) {
            // On refusal the reason is kept in lastError as ERROR_INVALID_NAME. It is checked only
            // then, because a success need not reset it.
            EXPECT_EQ(Platform::lastError(), Platform::ERROR_INVALID_NAME);
        }
    }
}

// The service manager's own reader takes the unit, finds its command where the path has blanks,
// '$', '%' and non-ASCII letters, and rates its sandbox below 6 ("OK" or better).
TEST(ServiceUnit, TheManagersOwnCheckTakesTheUnit)
{
    // The test is skipped, not failed, on hosts without the manager's analysis tool.
    if (!TestSupport::haveTool("systemd-analyze"))
        GTEST_SKIP() << "needs systemd-analyze";
    TestSupport::TempRoot root("unit-check");
    // The folder name holds a blank, '$', "%n" and a non-ASCII letter, so the quoting and '%'
    // doubling are proven against the manager's own parser.
    const std::string folder = root.path() + "/Program Files/a$b %n \xc3\xa9";
    fs::create_directories(folder);
    const std::string program = folder + "/TrovikService";
    // verify checks that ExecStart names an existing executable, so a copy of /bin/true stands in
    // for the program.
    fs::copy_file("/bin/true", program);
    Platform::ServiceDefinition d{"trovik-check", "Veldrin check", program, true, "https://example.org/help", 170};
    std::string text;
    ASSERT_TRUE(Platform::serviceUnitText(d, text));
    const std::string unit = root.path() + "/trovik-check.service";
    // The temporary stream is flushed and closed at the end of this statement, before
    // systemd-analyze reads the file.
    std::ofstream(unit) << text;

    // The unit path goes in single quotes for the shell because the folder holds blanks and '$'.
    const ToolResult verify = runTool("systemd-analyze verify '" + unit + "'");
    EXPECT_EQ(verify.exitCode, 0) << verify.output << text;
    // Empty output means verify raised no warnings at all, not only no errors.
    EXPECT_EQ(verify.output, "") << text;

    const ToolResult security =
        runTool("systemd-analyze security --offline=true --no-pager '" + unit + "'");
    const std::size_t at = security.output.find("Overall exposure level for trovik-check.service: ");
    ASSERT_NE(at, std::string::npos) << security.output;
    const double exposure = std::strtod(security.output.c_str() + at + 50, nullptr);
    // strtod gives 0 when no number can be read, so the lower bound also catches a failed parse.
    EXPECT_GT(exposure, 0.0) << security.output;
    EXPECT_LT(exposure, 6.0) << security.output;
}

TEST(ServiceUnit, NamesThatCanNameAUnit)
{
    const struct {
        const char* name;
        bool valid;
    } cases[] = {
        {"TrovikService", true}, {"trovik-service_2.x", true}, {"", false},       {".hidden", false},
        {"a/b", false},          {"a b", false},               {"a\nb", false},   {"../etc", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Platform::isValidServiceName(c.name), c.valid) << c.name;
    // A name of 256 characters is refused even though each of its characters is allowed.
    EXPECT_FALSE(Platform::isValidServiceName(std::string(256, 'a')));
}

TEST(ServiceManager, RequestsGoToTheRootsOwnSystemctl)
{
    TestSupport::TempRoot root("svc");
    ServiceTest::StandInSystemctl systemctl(root.path());
    EXPECT_EQ(Platform::serviceUnitFolder(), root.path() + "/systemd/system");

    Platform::ServiceDefinition d{"TrovikService", "Test", "/opt/x/TrovikService", true, "", 90};
    ASSERT_EQ(Platform::openServiceManager(), Platform::ERROR_SUCCESS);
    // Neither call on a missing unit reaches systemctl: the recorded calls start with create's
    // daemon-reload.
    EXPECT_EQ(Platform::openService("TrovikService"), Platform::ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(Platform::startService("TrovikService"), Platform::ERROR_SERVICE_DOES_NOT_EXIST);
    ASSERT_EQ(Platform::createService(d), Platform::ERROR_SUCCESS);
    // A second create reports ERROR_SERVICE_EXISTS and records no calls, so the list holds only
    // one daemon-reload and enable before start.
    EXPECT_EQ(Platform::createService(d), Platform::ERROR_SERVICE_EXISTS);
    EXPECT_TRUE(fs::exists(root.path() + "/systemd/system/TrovikService.service"));
    EXPECT_EQ(Platform::startService("TrovikService"), Platform::ERROR_SUCCESS);
    // Pause and continue become SIGUSR1 and SIGUSR2 sent only to the main process, as the recorded
    // kill lines show.
    EXPECT_EQ(Platform::controlService("TrovikService", Platform::SERVICE_CONTROL_PAUSE), Platform::ERROR_SUCCESS);
    EXPECT_EQ(Platform::controlService("TrovikService", Platform::SERVICE_CONTROL_CONTINUE), Platform::ERROR_SUCCESS);
    EXPECT_EQ(Platform::controlService("TrovikService", Platform::SERVICE_CONTROL_STOP), Platform::ERROR_SUCCESS);
    // An unknown control code is refused with ERROR_INVALID_PARAMETER before any systemctl call.
    EXPECT_EQ(Platform::controlService("TrovikService", 99), Platform::ERROR_INVALID_PARAMETER);
    ASSERT_EQ(Platform::deleteService("TrovikService"), Platform::ERROR_SUCCESS);
    EXPECT_FALSE(fs::exists(root.path() + "/systemd/system/TrovikService.service"));
    // Create runs daemon-reload and then enable, because the definition's flag is true. Delete
    // runs disable, then removes the unit and runs daemon-reload.
    EXPECT_EQ(systemctl.calls(), std::vector<std::string>({
                                     "daemon-reload",
                                     "enable TrovikService.service",
                                     "start TrovikService.service",
                                     "kill --kill-whom=main --signal=SIGUSR1 TrovikService.service",
                                     "kill --kill-whom=main --signal=SIGUSR2 TrovikService.service",
                                     "stop TrovikService.service",
                                     "disable TrovikService.service",
                                     "daemon-reload",
                                 }));

    // A manager that refuses leaves no unit behind.
    systemctl.failWith(1);
    // When systemctl exits with 1, create reports ERROR_GEN_FAILURE and the unit file it wrote is
    // removed.
    EXPECT_EQ(Platform::createService(d), Platform::ERROR_GEN_FAILURE);
    EXPECT_FALSE(fs::exists(root.path() + "/systemd/system/TrovikService.service"));
    // The name check comes before anything is written, giving ERROR_INVALID_NAME.
    EXPECT_EQ(Platform::createService({"a/b", "", "/x", false, "", 90}), Platform::ERROR_INVALID_NAME);
}

TEST(ServiceManager, WithoutTheStandInNothingRunsOnTheHost)
{
    TestSupport::TempRoot root("svc");
    Platform::ServiceDefinition d{"TrovikService", "Test", "/opt/x/TrovikService", false, "", 90};
    EXPECT_EQ(Platform::createService(d), Platform::ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(fs::exists(root.path() + "/systemd/system/TrovikService.service"));
}

TEST(ServiceNotify, DatagramsReachThePathAndTheAbstractSocket)
{
    TestSupport::TempRoot root("svc");
    // Both a filesystem socket and an abstract one, named with a leading '@', are tried. The
    // process id keeps the abstract name apart between concurrent runs.
    for (const bool abstract : {false, true}) {
        DatagramListener listener(abstract ? "@veldrin-notify-test-" + std::to_string(::getpid())
                                           : root.path() + "/notify");
        // The guard sets NOTIFY_SOCKET for one pass of the loop and restores the earlier value
        // when it goes out of scope.
        ServiceTest::EnvironmentGuard env("NOTIFY_SOCKET", listener.name());
        EXPECT_TRUE(Platform::startedByServiceManager());
        ASSERT_EQ(Platform::notifyServiceManager("READY=1\nSTATUS=Running"), Platform::ERROR_SUCCESS);
        // The payload arrives unchanged, with its newline between the two assignments.
        EXPECT_EQ(listener.receive(), "READY=1\nSTATUS=Running");
    }
    ServiceTest::EnvironmentGuard none("NOTIFY_SOCKET", std::nullopt);
    // Whether the manager started the process follows only from NOTIFY_SOCKET being set.
    EXPECT_FALSE(Platform::startedByServiceManager());
    EXPECT_EQ(Platform::notifyServiceManager("READY=1"), Platform::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
}

TEST(EventLog, FileLinesAndSyslogPriorities)
{
    TestSupport::TempRoot root("svc");
    // The run folder is created below the root before the syslog listener binds at
    // syslogSocketPath.
    Platform::ensureFolder(root.path() + "/run");
    DatagramListener syslog(Platform::syslogSocketPath());
    auto source = Platform::EventSource::open("TrovikService");
    ASSERT_TRUE(source);
    // The expected priorities follow the syslog rule facility times 8 plus severity: 30 = 3*8+6
    // (daemon, info), 28 = 3*8+4 (warning) and 27 = 3*8+3 (error).
    const struct {
        u16 type;
        u32 id;
        const char* word;
        int priority;
    } cases[] = {
        {Platform::EVENTLOG_INFORMATION_TYPE, 0x40020001, "Information", 30},
        {Platform::EVENTLOG_WARNING_TYPE, 0x8002000b, "Warning", 28},
        {Platform::EVENTLOG_ERROR_TYPE, 0xC0020001, "Error", 27},
    };
    for (const auto& c : cases) {
        // Each inner CRLF becomes a blank and the trailing CRLF is dropped, so "two\r\nlines\r\n"
        // is logged as "two  lines".
        ASSERT_EQ(source->report(c.type, c.id, "two\r\nlines\r\n"), Platform::ERROR_SUCCESS);
        const std::string datagram = syslog.receive();
        // rfind with position 0 matches only at the start, so the priority must open the datagram.
        EXPECT_EQ(datagram.rfind("<" + std::to_string(c.priority) + ">", 0), 0u) << datagram;
        EXPECT_NE(datagram.find(" TrovikService[" + std::to_string(::getpid()) + "]: two  lines"), std::string::npos)
            << datagram;
    }
    const std::string log = readFile(Platform::eventLogFilePath("TrovikService"));
    EXPECT_NE(log.find(" Information 0x40020001 two  lines\n"), std::string::npos) << log;
    // The file writes the id as 0x and eight uppercase hex digits, so 0x8002000b appears as
    // 0x8002000B.
    EXPECT_NE(log.find(" Warning 0x8002000B two  lines\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" Error 0xC0020001 two  lines\n"), std::string::npos) << log;

    // Empty names, a slash, ".." and a newline are refused, as they could leave the log folder or
    // break a line.
    for (const char* bad : {"", "a/b", "..", "a\nb"})
        EXPECT_FALSE(Platform::EventSource::open(bad)) << bad;
}

TEST(EventLog, TheFileIsKeptBelowItsLimit)
{
    TestSupport::TempRoot root("svc");
    auto source = Platform::EventSource::open("Big");
    ASSERT_TRUE(source);
    // 1100 lines of 1000 characters each force at least one rotation of the file to ".1".
    const std::string text(1000, 'x');
    for (int i = 0; i < 1100; ++i)
        ASSERT_EQ(source->report(Platform::EVENTLOG_INFORMATION_TYPE, 1, text), Platform::ERROR_SUCCESS);
    const std::string path = Platform::eventLogFilePath("Big");
    EXPECT_LE(fs::file_size(path), Platform::kEventLogFileLimit);
    EXPECT_LE(fs::file_size(path + ".1"), Platform::kEventLogFileLimit);
    // The rotated file must come within 2000 bytes of the limit: rotation happens only when the
    // next line would not fit, and a line here is a little over 1000 bytes.
    EXPECT_GT(fs::file_size(path + ".1"), Platform::kEventLogFileLimit - 2000);
}

TEST(EventMessages, InsertionStringsAndTheProgramsTable)
{
    // In "%1 100%% %4 %x %", %1 gives "Svc" and %% gives "%". %4 has no string and gives nothing,
    // which leaves two blanks, while "%x" and a lone '%' stay as written. "%12%2" reads two
    // digits, giving the twelfth string "l" followed by "b".
    const struct {
        const char* format;
        std::vector<std::string> strings;
        const char* expanded;
    } cases[] = {
        {"Optimization of %2 failed with error %3.\r\n", {"Svc", "SSD (1)", "Cancelled"},
         "Optimization of SSD (1) failed with error Cancelled.\r\n"},
        {"%1 100%% %4 %x %", {"Svc"}, "Svc 100%  %x %"},
        {"%12%2", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}, "lb"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Service::expandMessage(c.format, c.strings), c.expanded) << c.format;

    EXPECT_EQ(Service::trovikServiceMessage(0x40020001), "The service was started.\r\n");
    EXPECT_EQ(Service::trovikServiceMessage(0x8002000d), "Mail configuration is incomplete.\r\n");
    // An id with no table entry gives an empty message.
    EXPECT_EQ(Service::trovikServiceMessage(0x40020009), "");
    // %1 is the service name, so the message uses the next three strings for the volume, the mount
    // point and the byte count.
    EXPECT_EQ(Service::expandMessage(Service::trovikServiceMessage(Service::evWorkFileSpaceWaiting),
                                     {"TrovikService", "/dev/loop3p1", "/mnt/data", "134217728"}),
              "The volume /dev/loop3p1 was mounted again at /mnt/data before the work file of an ended TRIM run was "
              "gone from it: up to 134217728 bytes of its space stay in use until the next TRIM of the volume gives "
              "them back.\r\n");
}

// With no files the default ZANKT.OEM is chosen. A text file and a folder named dir.oem are
// ignored. The extension is matched in any case, and Edition.OEM is chosen over Zeta.Oem, which
// sorts after it.
TEST(ServiceOEMFile, TheFirstOEMFileOfAnyCaseElseTheDefault)
{
    TestSupport::TempRoot root("svc");
    const std::string folder = root.path() + "/bin";
    fs::create_directories(folder);
    EXPECT_EQ(Service::chooseOEMFileName(folder), "ZANKT.OEM");
    std::ofstream(folder + "/readme.txt") << "x";
    fs::create_directories(folder + "/dir.oem");
    EXPECT_EQ(Service::chooseOEMFileName(folder), "ZANKT.OEM");
    std::ofstream(folder + "/Zeta.Oem") << "x";
    std::ofstream(folder + "/Edition.OEM") << "x";
    EXPECT_EQ(Service::chooseOEMFileName(folder), "Edition.OEM");
}

}  // namespace ServiceControlTestUnit
