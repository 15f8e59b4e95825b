// Helpers of the tests of the alert-mail and About dialogs and of the erase and write-cache
// pages: a manager that answers its message boxes from a queue and records what they said, the
// re-run of this binary under a virtual display, a button press as the toolkit sends it, and a
// screenshot of a window into the build tree's artifacts.
#pragma once

#include "UITestSupport.h"

#include "runtime/ChildProcess.h"

#include <wx/frame.h>
#include <wx/sizer.h>

#include <wx/app.h>
#include <wx/image.h>
#include <wx/window.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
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

    // No splash picture: it would stand in front of the windows the screenshots show.
    Manager() { oem().group("UI/Config/Splash").removeValue("Enabled"); }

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

// A click on the button with the id inside the window, as the toolkit sends it.
inline void press(wxWindow* window, int id)
{
    wxWindow* button = window->FindWindow(id);
    ASSERT_NE(button, nullptr) << id;
    wxCommandEvent click(wxEVT_BUTTON, id);
    click.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(click);
}

// Lets the toolkit map and paint what is pending (outside a modal loop too: the application
// then yields through a loop of its own).
inline void settle()
{
    for (int i = 0; i < 10; ++i) {
        wxTheApp->Yield(true);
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

// A page in a plain frame, set up as the main window sets up its pages: created at 400 x 300,
// then told of the OEM, the translations and the active drive.
template <class Page>
class PageFrame {
public:
    explicit PageFrame(const wxSize& size)
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "Page", wxDefaultPosition, size);
        page = new Page(m_frame, 0, wxDefaultPosition, wxSize(400, 300));
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(page, 1, wxEXPAND);
        m_frame->SetSizer(sizer);
        page->onOEMChanged();
        page->onTranslationChanged();
        page->onActiveDeviceChanged();
        m_frame->Show();
        m_frame->Layout();
        settle();
    }
    ~PageFrame() { delete m_frame; }
    PageFrame(const PageFrame&) = delete;
    PageFrame& operator=(const PageFrame&) = delete;

    wxFrame* frame() const { return m_frame; }
    Page* page = nullptr;

private:
    wxFrame* m_frame;
};

}  // namespace DialogsTest
