// Helpers of the main-window, drive-list, tray-icon and language-dialog tests. Those tests need
// windows: MainWindowRun (MainWindowTest.cpp) runs them in this binary again under a virtual
// display with a window manager (openbox) and a notification-area host (trayer), on a copy of
// the demo machine. VELDRIN_UI_WM and VELDRIN_UI_TRAY say which of the two came up.
#pragma once

#include "UITestSupport.h"

#include "framework/OEMGroup.h"
#include "runtime/ChildProcess.h"
#include "runtime/UTF.h"
#include "support/EnvironmentGuard.h"
#include "support/TempRoot.h"
#include "support/ToolRunner.h"
#include "framework/gui/TransparentButton.h"
#include "ui/TrovikMain.h"
#include "ui/TrovikManager.h"

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/timer.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace MainWindowTest {

#define NEEDS_MAIN_DISPLAY()                                                  \
    if (!UITest::WxEnvironment::withDisplay())                                \
    GTEST_SKIP() << "run under a virtual display by MainWindowRun"

inline bool withWindowManager() { return std::getenv("VELDRIN_UI_WM") != nullptr; }
inline bool withTrayHost() { return std::getenv("VELDRIN_UI_TRAY") != nullptr; }

// The user interface's manager on the machine of VELDRIN_MACHINE, whose message boxes and fatal
// errors are recorded instead of shown; message boxes answer `answer`. With realBoxes, the boxes
// are recorded and shown as the program shows them.
class Manager : public TrovikManager {
public:
    std::vector<std::string> messages;
    std::vector<std::string> fatalErrors;
    int answer = wxOK;
    bool realBoxes = false;

    Manager() : TrovikManager(DeferStart{}), m_activator(&m_loop)
    {
        // The skins are PNG images; the program registers the handler in its OnInit.
        if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
            wxImage::AddHandler(new wxPNGHandler());
        // No splash picture over the windows the tests look at.
        oem().group("UI/Config/Splash").value("Enabled").variant().setBool(false);
        start();
    }
    int showMessage(const std::u16string& text, const std::u16string& caption, long style, wxWindow* parent) override
    {
        messages.push_back(Utils::toUTF8(text));
        return realBoxes ? TrovikManager::showMessage(text, caption, style, parent) : answer;
    }
    void fatalError(const std::string& text, const std::string&, const Utils::TextVariables&) override
    {
        fatalErrors.push_back(text);
    }
    void fatalError(const std::u16string& text, const std::string& id, const Utils::TextVariables& variables) override
    {
        fatalError(Utils::toUTF8(text), id, variables);
    }
    // An OEM value of the group "UI" changed for this run.
    void setUIFlag(const std::string& key, bool value) { oem().group("UI").value(key).variant().setBool(value); }

private:
    // The program runs inside wx's main loop, and some toolkit calls (asking for attention)
    // need an active loop: this one stands in for it; the tests pump it themselves.
    wxGUIEventLoop m_loop;
    wxEventLoopActivator m_activator;
};

// Runs the event loop until the condition holds or the time is up; answers the condition.
inline bool pumpUntil(const std::function<bool()>& condition, int maxMilliseconds = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMilliseconds);
    while (true) {
        wxTheApp->ProcessPendingEvents();
        wxYield();
        wxTheApp->ProcessIdle();
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Lets the windows paint: the event loop runs for a short while.
inline void settle(int milliseconds = 200)
{
    pumpUntil([] { return false; }, milliseconds);
}

// The X server shows a window of that title (mapped and viewable). wxGTK marks a window shown
// again when a map event comes in after it was hidden, so a test that hides a window waits
// for the map first.
inline bool mappedOnScreen(const wxString& title)
{
    const std::string command =
        "timeout 10 xdotool search --onlyvisible --name '^" + title.utf8_string() + "$'";
    return TestSupport::runTool(command).succeeded();
}

inline std::string artifactPath(const std::string& name)
{
    std::filesystem::create_directories(UI_ARTIFACT_DIR);
    return std::string(UI_ARTIFACT_DIR) + "/" + name;
}

// The whole virtual screen into a PNG file.
inline bool screenshot(const std::string& path)
{
    std::filesystem::remove(path);
    const std::string command = "timeout 30 import -window root '" + path + "'";
    return TestSupport::runTool(command).succeeded() && std::filesystem::exists(path);
}

// A screenshot of the screen loaded as an image, taken again (at most `tries` times, the event
// loop running in between) until the check accepts it; the last one is kept at path.
inline bool screenshotUntil(const std::string& path, const std::function<bool(const wxImage&)>& check, int tries = 20)
{
    for (int i = 0; i < tries; ++i) {
        settle(100);
        if (!screenshot(path))
            continue;
        wxImage image(path, wxBITMAP_TYPE_PNG);
        if (image.IsOk() && check(image))
            return true;
    }
    return false;
}

// The main window as the application object makes it, shown; destroyed (and gone) at the end
// of the scope unless the test closed it.
class Window {
public:
    Window()
    {
        frame = new TrovikMain(nullptr, TrovikMain::kWindowId, "TrovikMain", wxDefaultPosition, wxSize(400, 300));
        frame->Show();
        ref = frame;
    }
    ~Window()
    {
        if (ref)
            ref->Destroy();
        pumpUntil([this] { return !ref; }, 5000);
    }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    TrovikMain* operator->() const { return frame; }
    bool alive() const { return ref != nullptr; }

    TrovikMain* frame;
    wxWeakRef<TrovikMain> ref;
};

// Runs action once a top-level window of type T is shown modally and ready() holds (polled by
// a timer, at most for ten seconds); used to work a modal dialog from inside its own loop.
template <typename T>
class WhenModal : public wxTimer {
public:
    explicit WhenModal(std::function<void(T&)> action, std::function<bool()> ready = [] { return true; })
        : m_action(std::move(action)), m_ready(std::move(ready))
    {
        Start(20);
    }
    void Notify() override
    {
        if (++m_ticks > 500) {
            Stop();
            return;
        }
        for (wxWindow* window : wxTopLevelWindows)
            if (T* dialog = dynamic_cast<T*>(window); dialog && dialog->IsModal() && m_ready()) {
                Stop();
                m_action(*dialog);
                return;
            }
    }

private:
    std::function<void(T&)> m_action;
    std::function<bool()> m_ready;
    int m_ticks = 0;
};

// The top-level windows of type T that are shown now (a destroyed dialog lingers in the list
// until the next idle time, hidden).
template <typename T>
int countWindows()
{
    int n = 0;
    for (wxWindow* window : wxTopLevelWindows)
        if (dynamic_cast<T*>(window) && window->IsShown())
            ++n;
    return n;
}

// A click on a button as the toolkit reports it.
inline void click(wxWindow* button)
{
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

// Runs the display cases of this binary that the filter names again, under a virtual display
// with a window manager (openbox) and a notification-area host (trayer), each started when
// installed and waited for at most ten seconds, on the machine file; answers the run's output,
// its standard error included. Expects the run to have ended with exit code 0. Each case has its
// own bound; the run has theirs together.
inline std::string runWithWindowManager(const std::string& machineFile, const std::string& filter)
{
    const std::string script = std::filesystem::path(machineFile).parent_path().string() + "/display.sh";
    std::ofstream(script) << R"(
binary="$1"; filter="$2"
if command -v openbox >/dev/null; then
  openbox >/dev/null 2>&1 &
  i=0
  while [ $i -lt 100 ]; do
    if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then export VELDRIN_UI_WM=1; break; fi
    i=$((i + 1)); sleep 0.1
  done
fi
if command -v trayer >/dev/null; then
  trayer --edge bottom --align right --widthtype pixel --width 96 --heighttype pixel --height 32 >/dev/null 2>&1 &
  i=0
  while [ $i -lt 100 ]; do
    if xdotool search --class trayer >/dev/null 2>&1; then export VELDRIN_UI_TRAY=1; break; fi
    i=$((i + 1)); sleep 0.1
  done
fi
echo "window manager: ${VELDRIN_UI_WM:-none}, tray host: ${VELDRIN_UI_TRAY:-none}"
"$binary" "--gtest_filter=$filter" 2>&1
)";
    const UITest::DisplayRunBound bound(filter);
    EXPECT_GT(bound.cases(), 0u) << "no case is named by " << filter;
    Utils::ChildProcess child;
    child.setProgram("/usr/bin/timeout");
    for (const std::string& a :
         {bound.seconds(), std::string("xvfb-run"), std::string("-a"), std::string("-s"),
          std::string("-screen 0 1024x768x24"), std::string("/bin/sh"), script,
          std::string(std::filesystem::read_symlink("/proc/self/exe")), filter})
        child.addArgument(a);
    bool started = false;
    {
        TestSupport::EnvironmentGuard display("VELDRIN_UI_DISPLAY", "1");
        TestSupport::EnvironmentGuard machine("VELDRIN_MACHINE", machineFile);
        started = child.start();
    }
    EXPECT_TRUE(started);
    if (!started)
        return {};
    child.waitUntilExit();
    std::string output;
    for (std::string line; child.readOutputLine(line);)
        output += line + "\n";
    EXPECT_EQ(child.exitCode(), 0u) << output;
    return output;
}

}  // namespace MainWindowTest
