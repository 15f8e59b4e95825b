// The main window under a virtual display on the demo machine: every category and page button
// (page number, page object, help text, which buttons show and which skin is pressed), busy
// greying and the refused close, the help address, the size limits from the OEM, the wake-up by
// a second start, the key commands, the first-start language question, the Tab stops of every
// page and About centred after a question box. MainWindowRun runs
// these cases (and those of the drive list, the tray icon and the language dialog) in this
// binary again under Xvfb with openbox and trayer.
#include "MainWindowTestSupport.h"

#include "framework/gui/WXText.h"
#include "runtime/ChildProcess.h"
#include "support/CaptureLog.h"
#include "support/EnvironmentGuard.h"
#include "ui/DeviceListBox.h"
#include "ui/InstanceGuard.h"
#include "ui/TrovikLanguage.h"
#include "framework/gui/GradientPanel.h"
#include "framework/gui/WXSizeControl.h"
#include "ui/MessageWindow.h"
#include "ui/TrovikAbout.h"
#include "ui/TrovikDevice.h"
#include "ui/pages/PanelClone.h"
#include "ui/pages/PanelClonePartition.h"
#include "ui/TrovikPanel.h"
#include "ui/TrovikTrayIcon.h"
#include "framework/gui/TransparentButton.h"
#include "framework/gui/TransparentText.h"

#include <cxxabi.h>
#include <cstdlib>
#include <fstream>
#include <typeinfo>
#include <sstream>

namespace MainWindowTestUnit {  // the unit's own names: test binaries are unity builds

namespace fs = std::filesystem;

namespace {

// The class of a page as the compiler names it (the pages do not all register wx class info).
std::string pageClassName(const TrovikPanel& page)
{
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(page).name(), nullptr, nullptr, &status);
    std::string text = status == 0 && name ? name : typeid(page).name();
    std::free(name);
    return text;
}

using MainWindowTest::Manager;
using MainWindowTest::pumpUntil;
using MainWindowTest::Window;

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string utf8(const wxString& text) { return text.utf8_string(); }

// Answers every modal message box still up a minute after it is made, so that a case whose box
// stays fails rather than hangs; stayed() says whether one was answered so.
class StayingBoxBound {
public:
    StayingBoxBound()
    {
        m_timer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
            for (wxWindow* top : wxTopLevelWindows)
                if (auto* box = dynamic_cast<MessageWindow*>(top); box && box->IsModal()) {
                    m_stayed = true;
                    box->EndModal(wxID_OK);
                }
        });
        m_timer.StartOnce(60000);
    }
    StayingBoxBound(const StayingBoxBound&) = delete;
    StayingBoxBound& operator=(const StayingBoxBound&) = delete;

    void stop() { m_timer.Stop(); }
    bool stayed() const { return m_stayed; }

private:
    wxTimer m_timer;
    bool m_stayed = false;
};

// Which of the five page buttons show, as a string of '1' and '0' in position order.
std::string shownPageButtons(TrovikMain& frame)
{
    std::string shown;
    for (int id : {TrovikMain::kPage1Id, TrovikMain::kPage2Id, TrovikMain::kPage3Id, TrovikMain::kPage4Id,
                   TrovikMain::kPage5Id})
        shown += frame.button(id)->IsShown() ? '1' : '0';
    return shown;
}

TEST(MainWindowDisplay, EveryCategoryAndPageButtonLeadsToItsPage)
{
    NEEDS_MAIN_DISPLAY();
    TestSupport::TempRoot root("ui");
    Manager manager;
    Window window;
    TrovikMain& frame = *window.frame;
    ASSERT_EQ(manager.activePanel(), TrovikManager::pnDriveInfo);
    ASSERT_NE(frame.currentPage(), nullptr);

    struct Case {
        int from;
        int button;
        int page;            // activePanel afterwards
        const char* pressed; // skin of the pressed category button
        std::string shown;   // page buttons shown afterwards
    };
    const Case cases[] = {
        {1, TrovikMain::kSmartId, 2, "ButtonSmartDown", "11100"},
        {1, TrovikMain::kToolsId, 5, "ButtonToolsDown", "11111"},
        {5, TrovikMain::kDriveInfoId, 1, "ButtonDriveInfoDown", "00000"},
        // Hidden page buttons do nothing on pages 0 and 1.
        {1, TrovikMain::kPage1Id, 1, "ButtonDriveInfoDown", "00000"},
        {1, TrovikMain::kPage5Id, 1, "ButtonDriveInfoDown", "00000"},
        {0, TrovikMain::kPage2Id, 0, "ButtonDriveInfo", "00000"},
        {2, TrovikMain::kPage1Id, 2, "ButtonSmartDown", "11100"},
        {2, TrovikMain::kPage2Id, 3, "ButtonSmartDown", "11100"},
        {2, TrovikMain::kPage3Id, 4, "ButtonSmartDown", "11100"},
        {4, TrovikMain::kPage1Id, 2, "ButtonSmartDown", "11100"},
        // Positions 4 and 5 are inert on the SMART pages.
        {3, TrovikMain::kPage4Id, 3, "ButtonSmartDown", "11100"},
        {3, TrovikMain::kPage5Id, 3, "ButtonSmartDown", "11100"},
        {5, TrovikMain::kPage1Id, 5, "ButtonToolsDown", "11111"},
        {5, TrovikMain::kPage2Id, 6, "ButtonToolsDown", "11111"},
        {5, TrovikMain::kPage3Id, 7, "ButtonToolsDown", "11111"},
        {5, TrovikMain::kPage4Id, 8, "ButtonToolsDown", "11111"},
        {5, TrovikMain::kPage5Id, 9, "ButtonToolsDown", "11111"},
        {9, TrovikMain::kSmartId, 2, "ButtonSmartDown", "11100"},
    };
    for (const Case& c : cases) {
        manager.setActivePanel(c.from);
        const TrovikPanel* before = frame.currentPage();
        MainWindowTest::click(frame.button(c.button));
        const std::string label = std::to_string(c.from) + " -> " + std::to_string(c.button);
        EXPECT_EQ(manager.activePanel(), c.page) << label;
        if (c.page == c.from) {
            EXPECT_EQ(frame.currentPage(), before) << label << ": the page is not rebuilt";
        }
        if (c.page == 0) {
            EXPECT_EQ(frame.currentPage(), nullptr) << label;
            EXPECT_EQ(utf8(frame.helpText()->GetLabel()), "") << label;
        } else {
            ASSERT_NE(frame.currentPage(), nullptr) << label;
            // Page 3 is the quick self-test, page 4 the extended one: both are PanelDiag.
            static const char* const kPageClasses[] = {"",          "PanelDriveInfo",     "PanelSmartData",
                                                       "PanelDiag", "PanelDiag",          "PanelOptimize",
                                                       "PanelOverprovision", "PanelClone", "PanelWipe",
                                                       "PanelSettings"};
            EXPECT_EQ(pageClassName(*frame.currentPage()), kPageClasses[c.page]) << label;
            EXPECT_EQ(frame.currentPage()->GetParent()->GetId(), TrovikMain::kPageAreaId) << label;
            EXPECT_EQ(frame.helpText()->GetLabel(), wxFromWide(manager.translate(TrovikMain::helpKey(c.page)))) << label;
        }
        EXPECT_EQ(shownPageButtons(frame), c.shown) << label;
        const int category = c.button == TrovikMain::kDriveInfoId || c.page == 1 ? TrovikMain::kDriveInfoId
                             : c.page >= 2 && c.page <= 4                      ? TrovikMain::kSmartId
                             : c.page >= 5                                     ? TrovikMain::kToolsId
                                                                               : TrovikMain::kDriveInfoId;
        EXPECT_EQ(frame.skinCache().at(frame.button(category)), c.pressed) << label;
    }

    // Page 9's help key has no "Help"; every other page's has.
    for (int page = 1; page <= 8; ++page)
        EXPECT_TRUE(std::string(TrovikMain::helpKey(page)).ends_with("Help")) << page;
    EXPECT_STREQ(TrovikMain::helpKey(9), "MainWindow.PageSettings");

    // The pressed page button and the labels of each column; a page deleted on a switch is gone.
    manager.setActivePanel(3);
    EXPECT_EQ(frame.skinCache().at(frame.button(TrovikMain::kPage2Id)), "Smart/ButtonQuickDiagDown");
    EXPECT_EQ(frame.skinCache().at(frame.button(TrovikMain::kPage1Id)), "Smart/ButtonAttributes");
    EXPECT_EQ(utf8(frame.button(TrovikMain::kPage2Id)->GetLabel()), "Quick test");
    wxWeakRef<TrovikPanel> old = frame.currentPage();
    manager.setActivePanel(8);
    EXPECT_EQ(frame.skinCache().at(frame.button(TrovikMain::kPage4Id)), "Tools/ButtonWipeDown");
    EXPECT_EQ(utf8(frame.button(TrovikMain::kPage2Id)->GetLabel()), "Over-provisioning");
    EXPECT_TRUE(pumpUntil([&] { return !old; }));

    // One screenshot per category.
    for (const auto& [page, name] : std::vector<std::pair<int, const char*>>{{1, "drive-info"}, {2, "smart"}, {5, "tools"}}) {
        manager.setActivePanel(page);
        frame.Raise();
        MainWindowTest::settle(300);
        EXPECT_TRUE(MainWindowTest::screenshot(MainWindowTest::artifactPath(std::string("main-") + name + ".png")));
    }
}

// Tab, on every page: each stop is a control that draws its focus, never a panel that holds
// controls (the help line, a page of texts), which draws nothing; on the clone page Tab reaches
// the partition's size box.
TEST(MainWindowDisplay, EveryTabStopShowsItsFocusAndTheCloneSizeIsReached)
{
    NEEDS_MAIN_DISPLAY();
    TestSupport::TempRoot root("ui");
    Manager manager;
    Window window;
    TrovikMain& frame = *window.frame;
    frame.Raise();
    MainWindowTest::settle(300);
    for (int page = 1; page <= 9; ++page) {
        if (page == 7) {
            // The clone page's source: the demo's system drive, whose NTFS volume can be resized.
            for (u32 i = 0; i < manager.deviceCount(); ++i)
                if (std::string(manager.device(i)->physicalDevice()->getUniquePath()) == "/dev/veldrin/sda")
                    manager.setActiveDevice(static_cast<int>(i));
        }
        manager.setActivePanel(page);
        MainWindowTest::settle(200);
        ASSERT_NE(frame.currentPage(), nullptr) << page;
        if (page == 7) {
            // The clone page reads the drives off the window's thread and lays out its rows,
            // with their size boxes, once the read is in.
            auto* clone = dynamic_cast<PanelClone*>(frame.currentPage());
            ASSERT_NE(clone, nullptr);
            ASSERT_TRUE(MainWindowTest::pumpUntil([clone] { return !clone->readingModel(); }, 60000));
            MainWindowTest::settle(50);
        }
        frame.button(TrovikMain::kDriveInfoId)->SetFocus();
        MainWindowTest::settle(50);
        // The stops in Tab order, until one comes again (or the focus goes into a window the
        // toolkit keeps to itself).
        std::vector<wxWindow*> stops;
        for (int step = 0; step < 60; ++step) {
            wxWindow* focus = wxWindow::FindFocus();
            if (!focus || std::find(stops.begin(), stops.end(), focus) != stops.end())
                break;
            stops.push_back(focus);
            focus->Navigate(wxNavigationKeyEvent::IsForward);
            MainWindowTest::settle(30);
        }
        EXPECT_GT(stops.size(), 3u) << page;
        for (wxWindow* stop : stops) {
            EXPECT_EQ(dynamic_cast<WXUtils::GradientPanel*>(stop), nullptr)
                << page << ": a panel is a Tab stop: " << utf8(stop->GetName());
            EXPECT_NE(stop->GetId(), TrovikMain::kPageAreaId) << page;
        }
        if (page == 7) {
            auto* clone = dynamic_cast<PanelClone*>(frame.currentPage());
            ASSERT_NE(clone, nullptr);
            std::vector<wxWindow*> sizeBoxes;
            for (PanelClonePartition* row : clone->rows())
                if (row->sizeControl()->IsShown())
                    sizeBoxes.push_back(row->sizeControl()->textBox());
            ASSERT_FALSE(sizeBoxes.empty()) << "the demo's NTFS volume has a size control";
            for (wxWindow* box : sizeBoxes)
                EXPECT_NE(std::find(stops.begin(), stops.end(), box), stops.end()) << "Tab passes the size box by";
        }
    }
}

TEST(MainWindowDisplay, BusyGreysTheNavigationAndRefusesToClose)
{
    NEEDS_MAIN_DISPLAY();
    TestSupport::TempRoot root("ui");
    Manager manager;
    Window window;
    TrovikMain& frame = *window.frame;
    // Before the first state change the help button is enabled, whatever the translations hold.
    EXPECT_TRUE(frame.button(TrovikMain::kHelpId)->IsEnabled());

    const std::vector<wxWindow*> navigation = {
        frame.driveList(), frame.button(TrovikMain::kRefreshId), frame.button(TrovikMain::kAboutId),
        frame.button(TrovikMain::kDriveInfoId), frame.button(TrovikMain::kSmartId), frame.button(TrovikMain::kToolsId),
        frame.button(TrovikMain::kPage1Id), frame.button(TrovikMain::kPage2Id), frame.button(TrovikMain::kPage3Id),
        frame.button(TrovikMain::kPage4Id), frame.button(TrovikMain::kPage5Id), frame.button(TrovikMain::kHelpId)};
    manager.setBusy();
    for (wxWindow* w : navigation)
        EXPECT_FALSE(w->IsEnabled()) << w->GetId();
    TrovikApp::TrovikTrayIcon* tray = frame.trayIcon();
    ASSERT_NE(tray, nullptr);
    manager.messages.clear();
    EXPECT_FALSE(frame.Close());
    // The refusal says why.
    ASSERT_EQ(manager.messages.size(), 1u);
    EXPECT_EQ(manager.messages[0], Utils::toUTF8(manager.translate("MainWindow.CloseWhileBusy")));
    EXPECT_TRUE(pumpUntil([] { return false; }, 200) || true);
    EXPECT_TRUE(window.alive());
    EXPECT_TRUE(frame.IsShown());
    EXPECT_EQ(frame.trayIcon(), tray) << "a refused close keeps the notification-area icon";

    manager.clearBusy();
    for (wxWindow* w : navigation)
        EXPECT_TRUE(w->IsEnabled()) << w->GetId();

    // The help button needs the text "Help.URL".
    manager.translationManager().removeString("Help.URL");
    manager.notifyStateChanged();
    EXPECT_FALSE(frame.button(TrovikMain::kHelpId)->IsEnabled());
}

// The box that says an operation runs goes once the operation ends while it is up (the page
// that ran it clears the busy state at its end), whether the close box or the session's end
// brought it up; the window stays. (It stayed up after the clone it named had ended, until
// answered.)
TEST(MainWindowDisplay, TheOperationRunningBoxGoesOnceTheOperationEnds)
{
    NEEDS_MAIN_DISPLAY();
    TestSupport::TempRoot root("ui");
    Manager manager;
    manager.realBoxes = true;
    Window window;
    TrovikMain& frame = *window.frame;
    struct Row {
        const char* what;
        const char* caption;
        std::function<bool()> refused;  // brings the box up; true when the end was refused
    };
    const Row rows[] = {
        {"the close box", "MainWindow.CloseWhileBusyTitle", [&] { return !frame.Close(); }},
        {"the session's end", "SysTray.CancelOperationBeforeShutdownHeader",
         [] {
             wxCloseEvent event(wxEVT_QUERY_END_SESSION);
             event.SetCanVeto(true);
             wxTheApp->ProcessEvent(event);
             return event.GetVeto();
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        manager.setBusy();
        const wxString caption = wxFromWide(manager.translate(row.caption));
        bool shown = false;
        // Once the box is on the screen, the operation ends.
        MainWindowTest::WhenModal<MessageWindow> end(
            [&](MessageWindow& box) {
                shown = box.GetTitle() == caption;
                manager.clearBusy();
            },
            [&] { return MainWindowTest::mappedOnScreen(caption); });
        StayingBoxBound bound;
        EXPECT_TRUE(row.refused());
        bound.stop();
        EXPECT_TRUE(shown) << "the box was not seen on the screen";
        EXPECT_FALSE(bound.stayed()) << "the box stayed after the operation had ended";
        EXPECT_FALSE(manager.isBusy());
        EXPECT_TRUE(pumpUntil([] { return MainWindowTest::countWindows<MessageWindow>() == 0; }, 10000));
        EXPECT_TRUE(window.alive());
        EXPECT_TRUE(frame.IsShown());
    }
    // A box shown above it keeps it up until that one is answered: only then is it taken down.
    manager.setBusy();
    bool nested = false;
    MainWindowTest::WhenModal<MessageWindow> above([&](MessageWindow&) {
        manager.showMessage(u"above", u"Above", wxOK, &frame);
        nested = true;
    });
    // Both up: the operation ends, and the box above is answered from inside its own loop.
    MainWindowTest::WhenModal<MessageWindow> endBelow(
        [&](MessageWindow&) {
            manager.clearBusy();
            for (wxWindow* top : wxTopLevelWindows)
                if (auto* box = dynamic_cast<MessageWindow*>(top); box && box->IsModal() && box->GetTitle() == "Above")
                    box->EndModal(wxID_OK);
        },
        [&] {
            int modal = 0;
            for (wxWindow* top : wxTopLevelWindows)
                if (auto* box = dynamic_cast<MessageWindow*>(top); box && box->IsModal())
                    ++modal;
            return modal == 2;
        });
    StayingBoxBound bound;
    EXPECT_FALSE(frame.Close());
    bound.stop();
    EXPECT_TRUE(nested);
    EXPECT_FALSE(bound.stayed()) << "a box stayed after the operation had ended";
    EXPECT_TRUE(window.alive());
}

TEST(MainWindowDisplay, HelpOpensTheOEMAddressAndWithoutOneDoesNothing)
{
    NEEDS_MAIN_DISPLAY();
    TestSupport::TempRoot root("ui");
    // A desktop handler of our own that records the address it is given.
    const std::string bin = root.path() + "/bin";
    fs::create_directories(bin);
    const std::string record = root.path() + "/opened.txt";
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record << "'\n";
    fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
    TestSupport::EnvironmentGuard path("PATH", bin + ":" + std::getenv("PATH"));

    Manager manager;
    {
        Window window;
        MainWindowTest::click(window->button(TrovikMain::kHelpId));
        EXPECT_TRUE(pumpUntil([&] { return readFile(record).find('\n') != std::string::npos; }));
        EXPECT_EQ(readFile(record), manager.oem().value("Settings/HelpURL").variant().getString() + "\n");

        manager.oem().group("Settings").removeValue("HelpURL");
        TestSupport::CaptureLog log;
        MainWindowTest::click(window->button(TrovikMain::kHelpId));
        EXPECT_TRUE(log.contains("No help address"));
    }
    const std::string opened = readFile(record);
    EXPECT_EQ(std::count(opened.begin(), opened.end(), '\n'), 1) << opened;
}

TEST(MainWindowDisplay, SizeLimitsComeFromTheOEM)
{
    NEEDS_MAIN_DISPLAY();
    TestSupport::TempRoot root("ui");
    Manager manager;
    OEM::Group& config = manager.oem().group("UI/Config/MainWindow");
    auto setInteger = [&](const std::string& name, const OEM::Variant& value) {
        config.removeValue(name);
        config.addValue(name, value);
    };
    struct Case {
        bool allowMaximize;
        OEM::Variant minWidth, minHeight, maxWidth, maxHeight;
        wxSize min, max;
    };
    const Case cases[] = {
        // Maximizing allowed: no maximum.
        {true, OEM::Variant(720), OEM::Variant(460), OEM::Variant(900), OEM::Variant(700), {720, 460}, {-1, -1}},
        // Not allowed, and the maximum width is not an integer: it equals the minimum width.
        {false, OEM::Variant(500), OEM::Variant(400), OEM::Variant("wide"), OEM::Variant(600), {500, 400}, {500, 600}},
        // The minimum is never below 100 x 100, and the maximum never below the minimum.
        {false, OEM::Variant(20), OEM::Variant("x"), OEM::Variant(50), OEM::Variant(800), {100, 100}, {100, 800}},
    };
    for (const Case& c : cases) {
        config.value("AllowMaximize").variant().setBool(c.allowMaximize);
        setInteger("MinWidth", c.minWidth);
        setInteger("MinHeight", c.minHeight);
        setInteger("MaxWidth", c.maxWidth);
        setInteger("MaxHeight", c.maxHeight);
        Window window;
        EXPECT_EQ(window->GetMinSize(), c.min) << c.min.x;
        EXPECT_EQ(window->GetMaxSize(), c.max) << c.min.x;
        EXPECT_EQ((window->GetWindowStyleFlag() & wxMAXIMIZE_BOX) != 0, c.allowMaximize);
    }
}

TEST(MainWindowDisplay, ASecondStartRestoresAnIconizedWindowAndLeavesAHiddenOneHidden)
{
    NEEDS_MAIN_DISPLAY();
    using Tray = TrovikApp::TrovikTrayIcon;
    // What wake decides. A window manager iconizes asynchronously, so the decision is checked
    // directly for every state, and the wake-up itself below with states the test sets.
    EXPECT_TRUE(TrovikMain::wakeRestores(Tray::NotHidden, true));
    EXPECT_FALSE(TrovikMain::wakeRestores(Tray::NotHidden, false));
    EXPECT_TRUE(TrovikMain::wakeRestores(Tray::MinimizedToTray, false));
    EXPECT_TRUE(TrovikMain::wakeRestores(Tray::MinimizedToTray, true));
    EXPECT_FALSE(TrovikMain::wakeRestores(Tray::ClosedToTray, false));
    EXPECT_FALSE(TrovikMain::wakeRestores(Tray::ClosedToTray, true));

    TestSupport::TempRoot root("ui");
    Manager manager;
    enum How { MinimizeToTray, CloseToTray };
    struct Case {
        const char* name;
        How how;
        bool shownAfter;
    };
    const Case cases[] = {
        {"minimized into the notification area", MinimizeToTray, true},
        {"closed into the notification area", CloseToTray, false},
    };
    for (const Case& c : cases) {
        manager.setUIFlag("Config/SysTray/MinimizeToSystray", c.how == MinimizeToTray);
        manager.setUIFlag("Config/SysTray/CloseToSystray", c.how == CloseToTray);
        Window window;
        TrovikMain& frame = *window.frame;
        // A title of its own once the first tick has set the texts, so that the X server's
        // view of this window is asked (see mappedOnScreen).
        ASSERT_TRUE(pumpUntil([&] { return frame.firstTickDone(); })) << c.name;
        const wxString title = wxString::Format("Trovik wake case %d", static_cast<int>(c.how));
        frame.SetTitle(title);
        ASSERT_TRUE(pumpUntil([&] { return MainWindowTest::mappedOnScreen(title); })) << c.name;
        // The first instance listens as the program does; the case ends with one later start.
        bool already = true;
        auto first = TrovikApp::InstanceGuard::create("MainWindowTest", already);
        ASSERT_TRUE(first && !already) << c.name;
        ASSERT_TRUE(first->listen([&frame] { frame.CallAfter([&frame] { frame.wake(); }); })) << c.name;

        if (c.how == CloseToTray) {
            frame.Close();
        } else {
            // What the window manager reports when the user minimizes the window.
            wxIconizeEvent minimized(frame.GetId(), true);
            minimized.SetEventObject(&frame);
            frame.GetEventHandler()->ProcessEvent(minimized);
        }
        ASSERT_TRUE(pumpUntil([&] { return !MainWindowTest::mappedOnScreen(title); })) << c.name;
        TestSupport::CaptureLog log;
        bool running = false;
        auto later = TrovikApp::InstanceGuard::create("MainWindowTest", running);
        ASSERT_TRUE(later && running) << c.name;
        ASSERT_EQ(later->wakeFirst(), TrovikApp::InstanceGuard::WakeAnswer::Woken) << c.name;
        ASSERT_TRUE(pumpUntil([&] { return log.contains("Woken by a second start"); })) << c.name;
        EXPECT_EQ(log.contains("(restoring)"), c.shownAfter) << c.name;
        if (c.shownAfter) {
            EXPECT_TRUE(pumpUntil([&] { return MainWindowTest::mappedOnScreen(title); })) << c.name;
        } else {
            MainWindowTest::settle(500);
            EXPECT_FALSE(MainWindowTest::mappedOnScreen(title)) << c.name;
        }
    }
}

// Ctrl+Shift+<key> as the key-down event the application's filter sees.
int pressControlShift(Manager& manager, int key)
{
    wxKeyEvent event(wxEVT_KEY_DOWN);
    event.m_controlDown = true;
    event.m_shiftDown = true;
    event.m_keyCode = key;
    return manager.filterKeyEvent(event);
}

// About, opened again and again from its button, each time after a question box was answered,
// comes up centred on the main window (under a window manager it came up at the screen's
// corner the first time after a question box).
TEST(MainWindowDisplay, AboutOpensCentredOnTheMainWindowEveryTime)
{
    NEEDS_MAIN_DISPLAY();
    TestSupport::TempRoot root("ui");
    Manager manager;
    Window window;
    TrovikMain& frame = *window.frame;
    MainWindowTest::settle(300);
    auto offCentre = [&](wxWindow& dialog) {
        const wxPoint a = dialog.GetScreenRect().GetPosition() + dialog.GetSize() / 2;
        const wxPoint b = frame.GetScreenRect().GetPosition() + frame.GetSize() / 2;
        return std::max(std::abs(a.x - b.x), std::abs(a.y - b.y));
    };
    for (int opening = 0; opening < 4; ++opening) {
        {
            MainWindowTest::WhenModal<MessageWindow> answer([](MessageWindow& box) { box.EndModal(wxNO); });
            auto* box = new MessageWindow(&frame, wxID_ANY, "MessageWindow", wxDefaultPosition, wxSize(400, 300));
            EXPECT_EQ(box->showModal("Go on?", "Question", wxYES | wxNO | wxNO_DEFAULT), wxNO);
            box->Destroy();
            MainWindowTest::settle(200);
        }
        int distance = -1;
        int ticks = 0;
        std::string where;
        // Looked at half a second after it opened, when the window manager has placed it.
        MainWindowTest::WhenModal<TrovikAbout> inside(
            [&](TrovikAbout& dialog) {
                distance = offCentre(dialog);
                where = "dialog at " + std::to_string(dialog.GetScreenRect().x) + "," +
                        std::to_string(dialog.GetScreenRect().y) + " " + std::to_string(dialog.GetSize().x) + "x" +
                        std::to_string(dialog.GetSize().y) + ", main window at " +
                        std::to_string(frame.GetScreenRect().x) + "," + std::to_string(frame.GetScreenRect().y) + " " +
                        std::to_string(frame.GetSize().x) + "x" + std::to_string(frame.GetSize().y);
                dialog.EndModal(wxID_CANCEL);
            },
            [&] { return ++ticks > 25; });
        MainWindowTest::click(frame.button(TrovikMain::kAboutId));
        EXPECT_GE(distance, 0) << "opening " << opening;
        EXPECT_LE(distance, 30) << "opening " << opening << ": " << where;
        MainWindowTest::settle(100);
    }
}

TEST(MainWindowDisplay, KeyCommandsOpenTheLanguageDialogOnceAndAskTheExperimentalQuestion)
{
    NEEDS_MAIN_DISPLAY();
    TestSupport::TempRoot root("ui");
    Manager manager;
    Window window;

    // Inside the open dialog a second Ctrl+Shift+L opens nothing; Exit ends it.
    int dialogsSeen = 0;
    MainWindowTest::WhenModal<TrovikLanguage> inside([&](TrovikLanguage& dialog) {
        dialogsSeen = MainWindowTest::countWindows<TrovikLanguage>();
        pressControlShift(manager, 'L');
        dialogsSeen = std::max(dialogsSeen, MainWindowTest::countWindows<TrovikLanguage>());
        MainWindowTest::click(dialog.FindWindow(TrovikLanguage::kExitId));
    });
    EXPECT_EQ(pressControlShift(manager, 'L'), 1);
    EXPECT_EQ(dialogsSeen, 1);
    EXPECT_FALSE(TrovikLanguage::isChoosing());

    // Not while an operation runs.
    manager.setBusy();
    pressControlShift(manager, 'L');
    EXPECT_EQ(MainWindowTest::countWindows<TrovikLanguage>(), 0);
    manager.clearBusy();

    // Ctrl+Shift+E: the experimental-features question.
    manager.answer = wxNO;
    EXPECT_EQ(pressControlShift(manager, 'E'), 1);
    ASSERT_EQ(manager.messages.size(), 1u);
    EXPECT_EQ(manager.messages[0], Utils::toUTF8(manager.translate("Main.ExperimentalWarning")));
}

TEST(MainWindowDisplay, TheFirstTickAsksForALanguageWhenNoneIsStored)
{
    NEEDS_MAIN_DISPLAY();
    struct Case {
        const char* name;
        bool ok;
        bool closeToTray;
        bool alive;
        bool shown;
    };
    const Case cases[] = {
        {"OK stores the language", true, false, true, true},
        {"Exit closes the window", false, false, false, false},
        {"Exit with close to tray hides it", false, true, true, false},
    };
    for (const Case& c : cases) {
        TestSupport::TempRoot root("ui");
        Manager manager;
        manager.oem().group("DefaultConfig").removeValue("Language");
        manager.setUIFlag("Config/SysTray/CloseToSystray", c.closeToTray);
        ASSERT_FALSE(manager.hasStringSetting("Language"));
        bool asked = false;
        Window window;
        // The answer waits until the frame is on the screen (see mappedOnScreen).
        MainWindowTest::WhenModal<TrovikLanguage> answer(
            [&](TrovikLanguage& dialog) {
                asked = true;
                MainWindowTest::click(dialog.FindWindow(c.ok ? TrovikLanguage::kOKId : TrovikLanguage::kExitId));
            },
            [&] { return MainWindowTest::mappedOnScreen(window->GetTitle()); });
        // Exit may close (and delete) the window during the wait.
        ASSERT_TRUE(pumpUntil([&] {
            return asked && !TrovikLanguage::isChoosing() && (!window.alive() || window->firstTickDone());
        })) << c.name;
        pumpUntil([&] { return !window.alive(); }, c.alive ? 300 : 5000);
        EXPECT_EQ(window.alive(), c.alive) << c.name;
        if (window.alive()) {
            MainWindowTest::settle(300);
            EXPECT_EQ(MainWindowTest::mappedOnScreen(window->GetTitle()), c.shown) << c.name;
        }
        EXPECT_EQ(manager.getStringSetting("Language", ""), c.ok ? "en" : "") << c.name;
    }
}

// Runs the display cases of this binary again under a virtual display with a window manager
// and a notification-area host, on a copy of the demo machine.
TEST(MainWindowRun, UnderAVirtualDisplayWithAWindowManagerAndATrayHost)
{
    if (UITest::WxEnvironment::withDisplay())
        GTEST_SKIP() << "this is the run itself";
    for (const char* tool : {"/usr/bin/xvfb-run", "/usr/bin/import", "/usr/bin/xprop"})
        if (!fs::exists(tool))
            GTEST_SKIP() << tool << " is installed by scripts/setup";
    TestSupport::TempRoot root("uimain");
    const std::string machineFolder = root.path() + "/demo";
    fs::create_directories(machineFolder);
    fs::copy_file(std::string(VELDRIN_SOURCE_DIR) + "/data/demo/machine.xml", machineFolder + "/machine.xml");
    const std::string output = MainWindowTest::runWithWindowManager(
        machineFolder + "/machine.xml", "MainWindowDisplay.*:DeviceListBoxDisplay.*:TrayIconDisplay.*:LanguageDisplay.*");
    EXPECT_NE(output.find("[  PASSED  ]"), std::string::npos) << output;
    EXPECT_EQ(output.find("[  FAILED  ]"), std::string::npos) << output;
}

}  // namespace

}  // namespace MainWindowTestUnit

