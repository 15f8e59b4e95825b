// Helpers of the tests of the alert-mail and About dialogs and of the erase and write-cache
// pages: a manager that answers its message boxes from a queue and records what they said, the
// re-run of this binary under a virtual display, a button press as the toolkit sends it, and a
// screenshot of a window into the build tree's artifacts.
#pragma once

#include "UITestSupport.h"

#include "runtime/ChildProcess.h"

#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/window.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace DialogsTest {

// Message boxes are answered from `answers` in order (wxOK once it is empty); each one is
// recorded, and `onShow` runs while it is "open".
class Manager : public UITest::TestManager {
public:
    struct Shown {
        std::string text;
        std::string caption;
        long style;
    };
    std::vector<Shown> shown;
    std::deque<int> answers;
    std::function<void(const Shown&)> onShow;

    int showMessage(const std::u16string& text, const std::u16string& caption, long style, wxWindow*) override
    {
        shown.push_back({Utils::toUTF8(text), Utils::toUTF8(caption), style});
        if (onShow)
            onShow(shown.back());
        if (answers.empty())
            return wxOK;
        const int answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

inline bool withDisplay() { return UITest::WxEnvironment::withDisplay(); }

// The skins are PNG images; the program registers the handler at start, a test binary here.
inline void registerImageHandlers()
{
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
        wxImage::AddHandler(new wxPNGHandler);
}

#define DIALOGS_NEEDS_DISPLAY()                                                                                        \
    if (!DialogsTest::withDisplay())                                                                                   \
        GTEST_SKIP() << "needs windows: run under a virtual display by the matching ...Run test";                     \
    DialogsTest::registerImageHandlers()

// Runs the cases of this binary that the filter names again, under a virtual display, and
// expects none of them to fail.
inline void runUnderDisplay(const std::string& filter)
{
    if (withDisplay())
        GTEST_SKIP() << "this is the run itself";
    if (!std::filesystem::exists("/usr/bin/xvfb-run"))
        GTEST_SKIP() << "xvfb-run is installed by scripts/setup";
    ::setenv("VELDRIN_UI_DISPLAY", "1", 1);
    Utils::ChildProcess child;
    child.setProgram("/usr/bin/timeout");
    for (const std::string& a : {std::string("300"), std::string("xvfb-run"), std::string("-a"), std::string("-s"),
                                 std::string("-screen 0 1024x768x24"),
                                 std::string(std::filesystem::read_symlink("/proc/self/exe")),
                                 std::string("--gtest_filter=") + filter})
        child.addArgument(a);
    const bool started = child.start();
    ::unsetenv("VELDRIN_UI_DISPLAY");
    ASSERT_TRUE(started);
    child.waitUntilExit();
    std::string output;
    for (std::string line; child.readOutputLine(line);)
        output += line + "\n";
    EXPECT_EQ(child.exitCode(), 0u) << output;
    EXPECT_NE(output.find("[  PASSED  ]"), std::string::npos) << output;
    EXPECT_EQ(output.find("[  FAILED  ]"), std::string::npos) << output;
}

// A click on the button with the id inside the window, as the toolkit sends it.
inline void press(wxWindow* window, int id)
{
    wxWindow* button = window->FindWindow(id);
    ASSERT_NE(button, nullptr) << id;
    wxCommandEvent click(wxEVT_BUTTON, id);
    click.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(click);
}

// Lets the toolkit paint what is pending.
inline void settle()
{
    for (int i = 0; i < 10; ++i) {
        if (wxEventLoopBase* loop = wxEventLoopBase::GetActive())
            loop->YieldFor(wxEVT_CATEGORY_UI);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The window as it shows on the virtual display, saved as artifacts/<name> in the build tree.
inline void screenshot(wxWindow* window, const std::string& name)
{
    window->Raise();
    window->Refresh();
    window->Update();
    settle();
    const std::string folder = UI_ARTIFACT_DIR;
    std::filesystem::create_directories(folder);
    const std::string file = folder + "/" + name;
    std::filesystem::remove(file);
    const wxRect r = window->GetScreenRect();
    Utils::ChildProcess import;
    import.setProgram("/usr/bin/import");
    for (const std::string& a : {std::string("-window"), std::string("root"), std::string("-crop"),
                                 std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) +
                                     "+" + std::to_string(r.y),
                                 std::string("+repage"), file})
        import.addArgument(a);
    ASSERT_TRUE(import.start());
    import.waitUntilExit();
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
}

}  // namespace DialogsTest
