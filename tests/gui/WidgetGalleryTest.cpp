// The widget kit under a virtual display: the gallery program runs its window checks in a
// temporary VELDRIN_ROOT and saves its screenshot into the build tree
// (tests/gui/artifacts/widget-gallery.png). Its output names any check that failed.
#include "runtime/ChildProcess.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace WidgetGalleryTestUnit {  // the unit's own names: test binaries are unity builds

namespace fs = std::filesystem;

namespace {

TEST(WidgetGallery, KitChecksPassUnderAVirtualDisplay)
{
    if (!fs::exists("/usr/bin/xvfb-run") || !fs::exists("/usr/bin/import"))
        GTEST_SKIP() << "xvfb-run and ImageMagick's import are installed by scripts/setup";
    TestSupport::TempRoot root("gallery");
    const std::string artifacts = GUI_ARTIFACT_DIR;
    fs::create_directories(artifacts);
    const std::string screenshot = artifacts + "/widget-gallery.png";
    fs::remove(screenshot);

    Utils::ChildProcess child;
    child.setProgram("/usr/bin/timeout");
    for (const char* a : {"180", "xvfb-run", "-a", "-s", "-screen 0 1024x768x24", WIDGET_GALLERY, "--screenshot"})
        child.addArgument(a);
    child.addArgument(screenshot);
    ASSERT_TRUE(child.start());
    child.waitUntilExit();
    std::string output;
    for (std::string line; child.readOutputLine(line);)
        output += line + "\n";
    EXPECT_EQ(child.exitCode(), 0u) << output;
    EXPECT_NE(output.find("[  PASSED  ]"), std::string::npos) << output;
    EXPECT_TRUE(fs::exists(screenshot));
}

}  // namespace

}  // namespace WidgetGalleryTestUnit
