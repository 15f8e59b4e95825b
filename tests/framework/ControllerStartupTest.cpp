// The controller's start-up, run end to end: each case copies the start-up program with an OEM
// file of its own into a temporary VELDRIN_ROOT and checks how the program ends and what it says.
#include "framework/OEMData.h"
#include "framework/StoreWindowsRegistry.h"
#include "runtime/ChildProcess.h"
#include "runtime/File.h"
#include "support/TempRoot.h"

#include "OEMSource.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ControllerStartupTestUnit {  // the unit's own names: test binaries are unity builds

namespace fs = std::filesystem;

namespace {

// The settings group every case needs, with more values inside it.
std::string usualSettings(const std::string& more = std::string())
{
    // The raw string ends inside the group, so the extra text lands before the closing tag; the
    // three values are the registry path, the app data path and the single-instance id.
    return R"(<Group Name="Settings">
        <String Name="RegistryPath" Value="HKCU\SOFTWARE\Veldrin\Probe"/>
        <String Name="AppDataPath" Value="Veldrin/Probe"/>
        <String Name="SingleInstanceID" Value="Veldrin Probe"/>)"
           + more + "</Group>";
}
// Built once and shared by every case that needs nothing more than the usual settings.
const std::string kUsualSettings = usualSettings();

struct Outcome {
    // The initial 0xFFFFFFFF differs from both 0 and 1, the codes the tests expect.
    u32 exitCode = 0xFFFFFFFF;
    std::vector<std::string> out;
    std::string err;

    // Compares whole lines, so a line that only contains the text does not count.
    bool saidOut(const std::string& line) const
    {
        for (const std::string& l : out)
            if (l == line)
                return true;
        return false;
    }
};

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ControllerStartup : public ::testing::Test {
protected:
    // The program runs from bin inside the temporary root, with a separate work folder as its
    // current directory, so an OEM file beside the program can be told apart from one in the
    // working directory.
    void SetUp() override
    {
        m_bin = m_root.path() + "/bin";
        fs::create_directories(m_bin);
        fs::copy_file(CONTROLLER_PROBE, m_bin + "/controller_probe");
        m_work = m_root.path() + "/work";
        fs::create_directories(m_work);
    }

    // Compiles the OEM source body into the file beside the program (or into another folder).
    void writeOEM(const std::string& body, const std::string& folder = std::string())
    {
        OEM::OEMData data;
        std::string error;
        // The body is wrapped in an OEM element and parsed with the temporary root as base; a
        // failed ASSERT in this void helper ends only the helper, so the test goes on after it.
        ASSERT_TRUE(OEMSource::parse("<OEM>" + body + "</OEM>", m_root.path(), data.root(), error)) << error;
        // Probe.oem goes beside the copied program unless another folder is given.
        Files::File file((folder.empty() ? m_bin : folder) + "/Probe.oem");
        ASSERT_TRUE(file.create(false));
        ASSERT_TRUE(data.write(file));
        file.close();
    }

    // Returns while the child is still running; the fixture keeps ownership, so the pointer stays
    // valid until the test ends.
    Utils::ChildProcess* launch(const std::vector<std::string>& arguments)
    {
        auto child = std::make_unique<Utils::ChildProcess>();
        child->setProgram(m_bin + "/controller_probe");
        child->setWorkingDirectory(m_work);
        for (const std::string& a : arguments)
            child->addArgument(a);
        EXPECT_TRUE(child->start());
        m_children.push_back(std::move(child));
        return m_children.back().get();
    }

    static Outcome finish(Utils::ChildProcess& child)
    {
        // The exit is awaited first, so every line the program wrote is read afterwards; error
        // lines are joined with newlines so a text can be searched together with its line end.
        child.waitUntilExit();
        Outcome outcome;
        outcome.exitCode = child.exitCode();
        for (std::string line; child.readOutputLine(line);)
            outcome.out.push_back(line);
        for (std::string line; child.readErrorLine(line);)
            outcome.err += line + "\n";
        return outcome;
    }

    Outcome run(const std::vector<std::string>& arguments = {}) { return finish(*launch(arguments)); }

    TestSupport::TempRoot m_root{"startup"};
    std::string m_bin;
    std::string m_work;
    std::vector<std::unique_ptr<Utils::ChildProcess>> m_children;
};

TEST_F(ControllerStartup, StartsWithTheOEMBesideTheProgram)
{
    writeOEM(kUsualSettings);
    // The value is missing from every source, so "none", the caller's default, is printed.
    Outcome o = run({"string", "Missing", "none"});
    EXPECT_EQ(o.exitCode, 0u) << o.err;
    EXPECT_TRUE(o.saidOut("string Missing=none"));
    // Start-up creates the app data folder named by AppDataPath under the home's .local/share.
    EXPECT_TRUE(fs::is_directory(m_root.path() + "/home/.local/share/Veldrin/Probe"));
}

// Each fatal start-up error ends the program with exit code 1 and its text on the debugger
// output (standard error).
TEST_F(ControllerStartup, FatalErrorsEndWithCodeOne)
{
    struct Case {
        const char* what;
        std::string oem;  // empty: no OEM file at all
        std::vector<std::string> arguments;
        // A plain file is created at this path so that no folder can be made there.
        const char* homeFile;  // when set, a file stands where the home folder belongs
        const char* text;
    };
    const std::vector<Case> cases = {
        {"no current directory", kUsualSettings, {"--lose-cwd"}, nullptr, "Could not read system information"},
        {"no OEM", "", {}, nullptr, "Could not load OEM"},
        {"no language to select",
         usualSettings(R"(<Group Name="Translation"><String Name="LanguagePreference" Value="xx"/></Group>)"),
         {}, nullptr, "Could not load translations"},
        {"home is a file", kUsualSettings, {}, "home", "Could not determine user home path"},
        {"OEM without AppDataPath", R"(<Group Name="Settings"><String Name="RegistryPath" Value="HKCU\X"/></Group>)", {},
         nullptr, "Could not determine local app data path"},
        {"app data folder blocked", kUsualSettings, {}, "home/.local/share/Veldrin",
         "Could not determine local app data path"},
    };
    // Each case starts without an OEM file and without a home folder, so nothing of one case
    // reaches the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(m_bin + "/Probe.oem");
        fs::remove_all(m_root.path() + "/home");
        if (!c.oem.empty())
            writeOEM(c.oem);
        if (c.homeFile) {
            // "home" blocks the home folder itself, while "home/.local/share/Veldrin" leaves the
            // home and blocks only the app data folder.
            fs::create_directories(fs::path(m_root.path() + "/" + c.homeFile).parent_path());
            std::ofstream(m_root.path() + "/" + c.homeFile) << "in the way";
        }
        Outcome o = run(c.arguments);
        EXPECT_EQ(o.exitCode, 1u);
        // The text must end a line, so a longer message that merely starts with it does not match.
        EXPECT_NE(o.err.find(std::string(c.text) + "\n"), std::string::npos) << o.err;
    }
}

TEST_F(ControllerStartup, OEMInTheWorkingDirectoryIsNotUsed)
{
    // The only OEM file lies in the working directory, which start-up does not search.
    writeOEM(kUsualSettings, m_work);
    Outcome o = run();
    EXPECT_EQ(o.exitCode, 1u);
    EXPECT_NE(o.err.find("Could not load OEM"), std::string::npos) << o.err;
}

TEST_F(ControllerStartup, SettingsFallBackToOEMDefaultsThenToTheCallersDefault)
{
    // DefaultConfig holds the OEM defaults, including a nested group read with a slash path.
    writeOEM(kUsualSettings + R"(
      <Group Name="DefaultConfig">
        <Int32 Name="Count" Value="5"/>
        <String Name="Name" Value="oem"/>
        <Float Name="Ratio" Value="0.5"/>
        <String Name="Typed" Value="text"/>
        <Group Name="Windows"><Group Name="Main"><Int32 Name="X" Value="40"/></Group></Group>
      </Group>)");
    {
        // The user's own values, of the right type and of another type.
        std::unique_ptr<Configuration::Store> store = Configuration::createRegistryStore("HKCU\\SOFTWARE\\Veldrin\\Probe");
        // Writes the user's own values into the store at the same registry path the OEM's settings
        // name.
        ASSERT_TRUE(store->create());
        std::unique_ptr<Configuration::Group> tree = store->load();
        ASSERT_TRUE(tree);
        // Name gets a string that overrides the OEM default; Ratio and Typed get integers, the
        // wrong type for their defaults.
        tree->getValue("Name")->setString("user");
        tree->getValue("Ratio")->setInteger(3);
        tree->getValue("Typed")->setInteger(1);
        ASSERT_TRUE(store->save(*tree));
    }
    // Each command names a type, a setting and the caller's default, and is answered with "command
    // name=result"; the has- commands take no default.
    Outcome o = run({"int", "Count", "7", "int", "Absent", "7", "string", "Name", "d", "float", "Ratio", "2",
                     "int", "Windows/Main/X", "0", "has-int", "Count", "has-int", "Absent", "has-string", "Typed",
                     "has-float", "Name"});
    ASSERT_EQ(o.exitCode, 0u) << o.err;
    // Count takes the OEM 5 over the caller's 7, Absent falls back to 7, Name shows the user's
    // value, Ratio ignores the user's integer and keeps 0.5, and the checks report 1 or 0; Name is
    // a string, so has-float says 0.
    EXPECT_EQ(o.out, (std::vector<std::string>{"int Count=5", "int Absent=7", "string Name=user",
                                                "float Ratio=0.500000", "int Windows/Main/X=40", "has-int Count=1",
                                                "has-int Absent=0", "has-string Typed=1", "has-float Name=0"}));
}

TEST_F(ControllerStartup, WithoutARegistryPathOnlyTheIntegerCheckIgnoresOEMDefaults)
{
    // No RegistryPath in the settings, but OEM defaults are present.
    writeOEM(R"(<Group Name="Settings"><String Name="AppDataPath" Value="P"/></Group>
      <Group Name="DefaultConfig"><Int32 Name="Count" Value="5"/><String Name="Name" Value="oem"/></Group>)");
    Outcome o = run({"int", "Count", "7", "has-int", "Count", "has-string", "Name"});
    ASSERT_EQ(o.exitCode, 0u) << o.err;
    // int Count still returns the OEM 5, and has-string finds the OEM Name, yet has-int reports
    // Count as absent.
    EXPECT_EQ(o.out, (std::vector<std::string>{"int Count=5", "has-int Count=0", "has-string Name=1"}));
}

TEST_F(ControllerStartup, DebugLogReceivesTheRecordsOfTheWholeRun)
{
    // The debug log is on by default, and its file is expected in the home folder under this name.
    writeOEM(usualSettings(R"(<Bool Name="DebugLogDefault" Value="true"/>
                              <String Name="DefaultDebugLogFileName" Value="probe-debug.log"/>)"));
    Outcome o = run();
    ASSERT_EQ(o.exitCode, 0u) << o.err;
    const std::string log = readFile(m_root.path() + "/home/probe-debug.log");
    // Logged while the OEM was read, long before the file was attached; then after start.
    const std::size_t oem = log.find("Using OEM " + m_bin + "/Probe.oem");
    const std::size_t version = log.find("AVF 0.1.0.0 AVS 0.1");
    EXPECT_NE(oem, std::string::npos) << log;
    EXPECT_NE(version, std::string::npos) << log;
    EXPECT_LT(oem, version);
    // Debug-level records carry their source file and line.
    EXPECT_NE(log.find("(debug) src/framework/Controller.cpp:"), std::string::npos);
    EXPECT_NE(log.find("ExecutableName 'controller_probe' - '" + m_bin + "/controller_probe'"), std::string::npos);
}

TEST_F(ControllerStartup, SecondInstanceSignalsTheFirstAndEndsWithCodeZero)
{
    writeOEM(kUsualSettings);
    // The first instance prints "ready" and then waits; the loop polls up to 2000 times every 10
    // ms, about 20 seconds.
    Utils::ChildProcess* first = launch({"wait-secondary"});
    std::string line;
    for (int i = 0; i < 2000 && !first->readOutputLine(line); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(line, "ready");

    // With the same SingleInstanceID, the second instance must exit with 0 before running its
    // commands, so it prints nothing.
    Outcome second = run({"string", "Never", "printed"});
    EXPECT_EQ(second.exitCode, 0u) << second.err;
    EXPECT_TRUE(second.out.empty());

    // The first instance says "secondary" once the signal from the second reaches it.
    Outcome firstOutcome = finish(*first);
    EXPECT_EQ(firstOutcome.exitCode, 0u);
    EXPECT_TRUE(firstOutcome.saidOut("secondary"));
}

}  // namespace

}  // namespace ControllerStartupTestUnit
