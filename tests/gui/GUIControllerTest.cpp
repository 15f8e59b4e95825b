// The GUI controller end to end: the test program (an application with the GUI controller and
// one window styled from the edition's OEM block) runs under a virtual display in a temporary
// VELDRIN_ROOT, twice, and reports what it observed. The first run saves a screenshot of its
// window into the build tree (tests/gui/artifacts/gui-test-window.png).
#include "runtime/ChildProcess.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace GUIControllerTestUnit {  // the unit's own names: test binaries are unity builds

namespace fs = std::filesystem;

namespace {

struct ProgramRun {
    u32 exitCode = 0xFFFFFFFF;
    std::vector<std::string> lines;

    bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    // Position of the first line that begins with the text; -1 when none does.
    long find(const std::string& prefix) const
    {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind(prefix, 0) == 0)
                return static_cast<long>(i);
        return -1;
    }
};

ProgramRun runUnderXvfb(const std::vector<std::string>& arguments)
{
    Utils::ChildProcess child;
    child.setProgram("/usr/bin/timeout");
    for (const char* a : {"120", "xvfb-run", "-a", "-s", "-screen 0 1024x768x24", GUI_TEST_PROGRAM})
        child.addArgument(a);
    for (const std::string& a : arguments)
        child.addArgument(a);
    ProgramRun run;
    if (!child.start())
        return run;
    child.waitUntilExit();
    run.exitCode = child.exitCode();
    for (std::string line; child.readOutputLine(line);)
        run.lines.push_back(line);
    return run;
}

std::string dump(const ProgramRun& run)
{
    std::string text;
    for (const std::string& line : run.lines)
        text += line + "\n";
    return text;
}

TEST(GUIController, RunsTheStyledWindowUnderAVirtualDisplay)
{
    if (!fs::exists("/usr/bin/xvfb-run") || !fs::exists("/usr/bin/import"))
        GTEST_SKIP() << "xvfb-run and ImageMagick's import are installed by scripts/setup";
    TestSupport::TempRoot root("gui");
    const std::string artifacts = GUI_ARTIFACT_DIR;
    fs::create_directories(artifacts);
    const std::string screenshot = artifacts + "/gui-test-window.png";
    fs::remove(screenshot);

    const ProgramRun first = runUnderXvfb({"first", "--screenshot", screenshot});
    ASSERT_EQ(first.exitCode, 0u) << dump(first);

    // Timer: started at 50 ms and its ticks reach registered handlers.
    EXPECT_TRUE(first.has("started, timer 50 ms")) << dump(first);
    EXPECT_TRUE(first.has("ticks reached the handler"));
    // The library's own log messages become records of the program's log.
    EXPECT_TRUE(first.has("wx log reached the program log at level 4"));
    // The fatal-error box shows the translation of "FatalError." + ID when the language has it.
    // The program has no language folder, so its built-in English lacks a caption of its own.
    EXPECT_TRUE(first.has("fatal box: Could not load OEM | The Veldrin configuration is missing. | Could not load OEM | "
                          "Fatal Error (built-in)"));

    // Splash: the OEM picture (360 x 180) with a 5-pixel border, closed after its two seconds.
    EXPECT_TRUE(first.has("splash open 370x190")) << dump(first);
    const long closed = first.find("splash closed after ");
    ASSERT_GE(closed, 0);
    const long ms = std::stol(first.lines[closed].substr(std::string("splash closed after ").size()));
    EXPECT_GE(ms, 1900);

    // Styles: OEM colours (0x00BBGGRR), fonts and fixed heights.
    EXPECT_TRUE(first.has("style Main background #EBF1F7 text #1A2A40 font DejaVu Sans 10 normal")) << dump(first);
    EXPECT_TRUE(first.has("style Title background #1F3A5F font DejaVu Sans 16 bold height 44"));
    EXPECT_TRUE(first.has("style Button height 32 font DejaVu Sans 10 bold"));
    EXPECT_TRUE(first.has("style Main border #3F7CAC font DejaVu Sans 16 bold"));

    // Hot keys: Control+Shift+L broadcasts "language" and is consumed; L alone goes on; the
    // sequence A, B completes across an unrelated key.
    const long language = first.find("command language");
    EXPECT_GE(language, 0);
    EXPECT_EQ(first.find("key ctrl+shift+L consumed 1"), language + 1);
    EXPECT_TRUE(first.has("key L consumed 0"));
    EXPECT_TRUE(first.has("key A consumed 0"));
    EXPECT_TRUE(first.has("key X consumed 0"));
    const long sequence = first.find("command sequence");
    EXPECT_GE(sequence, 0);
    EXPECT_EQ(first.find("key B consumed 1"), sequence + 1);
    EXPECT_EQ(first.find("command experimental"), -1);

    EXPECT_TRUE(first.has("geometry saved"));
    EXPECT_TRUE(first.has("screenshot saved"));
    EXPECT_TRUE(first.has("ended"));
    std::ifstream png(screenshot, std::ios::binary);
    char magic[8] = {};
    png.read(magic, sizeof(magic));
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");

    // The second start restores what the first saved in the user's settings.
    const ProgramRun second = runUnderXvfb({"second"});
    ASSERT_EQ(second.exitCode, 0u) << dump(second);
    EXPECT_TRUE(second.has("geometry restored 130 90 520 360 sash 260 columns 170 60")) << dump(second);
}

}  // namespace

}  // namespace GUIControllerTestUnit
