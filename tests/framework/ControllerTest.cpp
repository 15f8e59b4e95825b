// The controller's services after start-up, in the test program itself, which carries the
// edition's OEM block: path variables, resource lookups and switching the debug log.
#include "framework/Controller.h"

#include "runtime/UTF.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ControllerTestUnit {  // the unit's own names: test binaries are unity builds

namespace fs = std::filesystem;
using Application::Controller;

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Members are built in declaration order, so the temporary root exists before the controller
// starts and the home paths fall inside it.
class ControllerServices : public ::testing::Test {
protected:
    TestSupport::TempRoot m_root{"controller"};
    Controller m_controller{"Trovik.oem"};
};

TEST_F(ControllerServices, StartsFromTheLinkedBlock)
{
    // The value comes from the OEM block linked into the test program.
    EXPECT_EQ(m_controller.oem().value("Settings/AppDataPath").variant().getString(), "Veldrin/Trovik");
    EXPECT_EQ(m_controller.userHomePath(), m_root.path() + "/home");
    EXPECT_EQ(m_controller.appUserDataPath(), m_root.path() + "/home/.local/share/Veldrin/Trovik");
    EXPECT_EQ(m_controller.applicationExecutablePath().back(), '/');
    EXPECT_EQ(m_controller.longVersion(), "0.1.0.0");
    EXPECT_EQ(m_controller.shortVersion(), "0.1");
    ASSERT_NE(m_controller.settings(), nullptr);
    EXPECT_TRUE(m_controller.hasTranslationManager());
}

// Only known upper-case names between percent signs expand; unknown names, lower case and a lone
// percent stay as written, and in "%STARTUPPATH%%%EXENAMEPATH%" the extra percent between the two
// variables survives as one.
TEST_F(ControllerServices, ExpandsKnownPathVariablesOnly)
{
    const std::string root = m_controller.applicationRootPath();
    const std::string exe = m_controller.executableName();
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"%FOO%%APPROOTPATH%", "%FOO%" + root},
        {"50%", "50%"},
        {"%EXENAME%.cfg", exe + ".cfg"},
        {"%USERHOMEPATH%/x and %APPUSERDATAPATH%", m_controller.userHomePath() + "/x and " + m_controller.appUserDataPath()},
        {"%approotpath%", "%approotpath%"},
        {"%STARTUPPATH%%%EXENAMEPATH%", m_controller.startupPath() + "%" + m_controller.getExecutableFilePath()},
        {"%DEBUGBASEPATH%", "%DEBUGBASEPATH%"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m_controller.expandPathVariables(c.text), c.expected) << c.text;
}

TEST_F(ControllerServices, FindsResourcesInDirectoryOrder)
{
    const std::string a = m_root.path() + "/a";
    const std::string b = m_root.path() + "/b";
    // In a, "thing" is a folder; in b it is a file.
    fs::create_directories(a + "/thing");  // a folder where the file is wanted
    fs::create_directories(b);
    std::ofstream(b + "/thing") << "file";
    std::ofstream(a + "/both") << "first";
    std::ofstream(b + "/both") << "second";
    fs::create_directories(b + "/dir");
    // With no resource directories added, nothing is found.
    EXPECT_EQ(m_controller.findResourceFile(u"thing"), u"");  // no directories yet
    // An empty entry, one with a trailing slash and one without are all accepted; the results
    // below show no doubled slash.
    m_controller.addResourceDirectory("");
    m_controller.addResourceDirectory(a + "/");
    m_controller.addResourceDirectory(b);
    // The file lookup skips a's folder and finds b's file; the directory lookup below does the
    // opposite.
    EXPECT_EQ(Utils::toUTF8(m_controller.findResourceFile(u"thing")), b + "/thing");
    // When both directories hold the name, the one added first wins.
    EXPECT_EQ(Utils::toUTF8(m_controller.findResourceFile(u"both")), a + "/both");
    EXPECT_EQ(Utils::toUTF8(m_controller.findResourceDirectory(u"thing")), a + "/thing");
    EXPECT_EQ(Utils::toUTF8(m_controller.findResourceDirectory(u"dir")), b + "/dir");
    EXPECT_EQ(m_controller.findResourceFile(u"dir"), u"");
    EXPECT_EQ(m_controller.findResourceFile(u"missing"), u"");
}

TEST_F(ControllerServices, DebugLogFollowsTheUserSettings)
{
    EXPECT_FALSE(m_controller.isDebugLogEnabled());  // the edition's default
    // Without a user setting, the log file is the edition's name plus "-debug.log" in the home
    // folder.
    EXPECT_EQ(m_controller.getDebugLogFile(), m_root.path() + "/home/Trovik-debug.log");

    // A text value "1" counts as on; the file receives the records kept since start.
    m_controller.settings()->getValue("DebugLog")->setString("1");
    // Applying the settings reads the "1" just stored and attaches the file.
    m_controller.applyDebugLogSettings();
    EXPECT_TRUE(m_controller.isDebugLogEnabled());
    LOG_INFO << "after attaching";
    const std::string first = readFile(m_root.path() + "/home/Trovik-debug.log");
    // A record written at start shows that the file received the records from before it was
    // attached.
    EXPECT_NE(first.find("Using resource OEM"), std::string::npos) << first;
    EXPECT_NE(first.find("after attaching"), std::string::npos);

    // Another file: the old one is let go, the new one gets the whole run again.
    const std::string moved = m_root.path() + "/logs//moved.log";
    fs::create_directories(m_root.path() + "/logs");
    m_controller.setDebugLogFile(moved);
    EXPECT_EQ(m_controller.getDebugLogFile(), moved);  // used as given
    LOG_INFO << "after moving";
    // The old file gets no more records once the log has moved.
    EXPECT_EQ(readFile(m_root.path() + "/home/Trovik-debug.log").find("after moving"), std::string::npos);
    const std::string second = readFile(moved);
    EXPECT_NE(second.find("Using resource OEM"), std::string::npos);
    EXPECT_NE(second.find("after moving"), std::string::npos);

    m_controller.setDebugLogEnabled(false);
    // Switching off also stores 0 in the DebugLog setting.
    EXPECT_EQ(m_controller.settings()->findValue("DebugLog")->asInteger(), 0);
    LOG_INFO << "after switching off";
    EXPECT_EQ(readFile(moved).find("after switching off"), std::string::npos);
}

}  // namespace

}  // namespace ControllerTestUnit
