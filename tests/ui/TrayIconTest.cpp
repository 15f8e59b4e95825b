// The main window's notification-area icon: each row of its situation table (close box, tray
// menu Exit, a log-off or shutdown with and without a running operation; the system's session
// events are synthesized, since GTK sends none), the menu and its Show, the left click, hiding
// on minimize, and the icon in a running tray host with a screenshot of its menu. Run under a
// virtual display by MainWindowRun.
#include "MainWindowTestSupport.h"

#include "ui/TrovikTrayIcon.h"

#include <wx/menu.h>

#include <memory>

namespace TrayIconTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

using MainWindowTest::Manager;
using MainWindowTest::pumpUntil;
using MainWindowTest::Window;
using TrovikApp::TrovikTrayIcon;

// A session event of the system (log-off or shutdown) sent to the application object; answers
// whether it was vetoed.
bool sendSession(wxEventType type)
{
    wxCloseEvent event(type);
    event.SetCanVeto(true);
    wxTheApp->ProcessEvent(event);
    return event.GetVeto();
}

void menuCommand(TrovikTrayIcon& tray, int id)
{
    std::unique_ptr<wxMenu> menu(tray.CreatePopupMenu());
    wxCommandEvent event(wxEVT_MENU, id);
    event.SetEventObject(menu.get());
    menu->ProcessEvent(event);
}

TEST(TrayIconDisplay, EachSituationOfTheTableClosesHidesOrKeepsTheWindow)
{
    NEEDS_MAIN_DISPLAY();
    TestSupport::TempRoot root("ui");
    Manager manager;
    enum Action { CloseBox, MenuExit, QueryThenClose, QueryBusyThenClose, EndSessionThenClose };
    struct Row {
        const char* name;
        bool closeToTray;
        bool busy;
        Action action;
        bool alive;
        bool shown;
    };
    const Row rows[] = {
        {"close box, close to tray, idle: hidden", true, false, CloseBox, true, false},
        {"close box without close to tray: closes", false, false, CloseBox, false, false},
        {"close box while busy: the window refuses", true, true, CloseBox, true, true},
        {"tray menu Exit: closes even with close to tray", true, false, MenuExit, false, false},
        {"log-off when idle: the close that follows closes", true, false, QueryThenClose, false, false},
        {"log-off while busy: refused, the close that follows hides", true, true, QueryBusyThenClose, true, false},
        {"shutdown: the close that follows closes", true, false, EndSessionThenClose, false, false},
    };
    for (const Row& row : rows) {
        manager.setUIFlag("Config/SysTray/CloseToSystray", row.closeToTray);
        manager.messages.clear();
        Window window;
        TrovikTrayIcon* tray = window->trayIcon();
        ASSERT_NE(tray, nullptr) << row.name;
        EXPECT_EQ(tray->closeToTray(), row.closeToTray);
        if (row.busy)
            manager.setBusy();
        switch (row.action) {
        case CloseBox:
            window->Close();
            break;
        case MenuExit:
            menuCommand(*tray, TrovikTrayIcon::kExitId);
            EXPECT_TRUE(tray->exiting()) << row.name;
            break;
        case QueryThenClose:
            EXPECT_FALSE(sendSession(wxEVT_QUERY_END_SESSION)) << row.name;
            EXPECT_TRUE(manager.messages.empty()) << row.name;
            window->Close();
            break;
        case QueryBusyThenClose:
            EXPECT_TRUE(sendSession(wxEVT_QUERY_END_SESSION)) << row.name;
            EXPECT_EQ(manager.messages,
                      std::vector<std::string>{Utils::toUTF8(manager.translate("SysTray.CancelOperationBeforeShutdown"))})
                << row.name;
            EXPECT_FALSE(tray->exiting()) << row.name;
            manager.clearBusy();
            window->Close();
            break;
        case EndSessionThenClose:
            sendSession(wxEVT_END_SESSION);
            EXPECT_FALSE(tray->closeToTray()) << row.name;
            window->Close();
            break;
        }
        pumpUntil([&] { return !window.alive(); }, row.alive ? 300 : 5000);
        EXPECT_EQ(window.alive(), row.alive) << row.name;
        if (window.alive()) {
            EXPECT_EQ(window->IsShown(), row.shown) << row.name;
        }
        manager.clearBusy();
    }
}

TEST(TrayIconDisplay, ShowAndALeftClickBringTheWindowBackAndExitWaitsForTheOperation)
{
    NEEDS_MAIN_DISPLAY();
    TestSupport::TempRoot root("ui");
    Manager manager;
    Window window;
    TrovikTrayIcon& tray = *window->trayIcon();

    std::unique_ptr<wxMenu> menu(tray.CreatePopupMenu());
    ASSERT_EQ(menu->GetMenuItemCount(), 2u);
    EXPECT_EQ(menu->FindItemByPosition(0)->GetId(), TrovikTrayIcon::kShowId);
    EXPECT_EQ(menu->FindItemByPosition(0)->GetItemLabelText(), "Show");
    EXPECT_EQ(menu->FindItemByPosition(1)->GetId(), TrovikTrayIcon::kExitId);
    EXPECT_EQ(menu->FindItemByPosition(1)->GetItemLabelText(), "Exit");
    EXPECT_TRUE(menu->IsEnabled(TrovikTrayIcon::kExitId));
    manager.setBusy();
    menu.reset(tray.CreatePopupMenu());
    EXPECT_FALSE(menu->IsEnabled(TrovikTrayIcon::kExitId)) << "no Exit while an operation runs";
    manager.clearBusy();

    window->Show(false);
    menuCommand(tray, TrovikTrayIcon::kShowId);
    EXPECT_TRUE(window->IsShown());

    window->Show(false);
    wxTaskBarIconEvent leftDown(wxEVT_TASKBAR_LEFT_DOWN, &tray);
    tray.ProcessEvent(leftDown);
    EXPECT_TRUE(window->IsShown());

    // Minimizing (as the window manager reports it) hides the window in the notification area.
    ASSERT_TRUE(tray.minimizeToTray());
    wxIconizeEvent minimized(window->GetId(), true);
    minimized.SetEventObject(window.frame);
    window->GetEventHandler()->ProcessEvent(minimized);
    EXPECT_FALSE(window->IsShown());
    EXPECT_EQ(tray.hidden(), TrovikTrayIcon::MinimizedToTray);
    tray.ProcessEvent(leftDown);
    EXPECT_TRUE(window->IsShown());
    EXPECT_EQ(tray.hidden(), TrovikTrayIcon::NotHidden);
}

// A left click, with the pointer, on the program's icon in the tray host's panel: the first
// window below the panel that carries a class and is not the host's own.
bool clickTrayIcon()
{
    const char* command = R"(
g=$(xwininfo -root -tree | awk '/"panel": \("panel" "trayer"\)/ { p = 1; next }
  p && /\(".*" ".*"\)/ && !/trayer/ { print $(NF - 1), $NF; exit }')
[ -n "$g" ] || exit 1
size=${g%% *}; at=${g#* }
w=${size%%x*}; h=${size#*x}; h=${h%%+*}
x=${at#+}; y=${x#*+}; x=${x%%+*}
timeout 10 xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 1
)";
    return TestSupport::runTool(command).succeeded();
}

// The window minimized through the window manager, as the user does it, until it is gone from
// the screen into the notification area.
bool minimizeThroughTheWindowManager(Window& window, TrovikTrayIcon& tray)
{
    const std::string title = window->GetTitle().utf8_string();
    const std::string command =
        "timeout 10 xdotool search --onlyvisible --name '^" + title + "$' windowminimize";
    if (!TestSupport::runTool(command).succeeded())
        return false;
    return pumpUntil([&] {
        return tray.hidden() == TrovikTrayIcon::MinimizedToTray && !MainWindowTest::mappedOnScreen(window->GetTitle());
    });
}

// Each way back from the notification area restores the window at the first try, on the
// screen (mapped, not merely marked shown): a click on the icon, the menu's Show, and the
// wake-up a second start sends.
TEST(TrayIconDisplay, OneClickOneShowOrOneSecondStartBringsTheWindowBack)
{
    NEEDS_MAIN_DISPLAY();
    if (!MainWindowTest::withTrayHost() || !MainWindowTest::withWindowManager())
        GTEST_SKIP() << "needs a window manager and a notification-area host (openbox, trayer)";
    TestSupport::TempRoot root("ui");
    Manager manager;
    Window window;
    TrovikTrayIcon& tray = *window->trayIcon();
    ASSERT_TRUE(pumpUntil([&] { return tray.IsIconInstalled() && MainWindowTest::mappedOnScreen(window->GetTitle()); }));
    ASSERT_TRUE(tray.minimizeToTray());
    enum Way { Click, MenuShow, SecondStart };
    const std::pair<Way, const char*> ways[] = {
        {Click, "a click on the icon"}, {MenuShow, "the menu's Show"}, {SecondStart, "a second start"}};
    for (const auto& [way, name] : ways) {
        ASSERT_TRUE(minimizeThroughTheWindowManager(window, tray)) << name;
        switch (way) {
        case Click:
            ASSERT_TRUE(clickTrayIcon()) << "no icon in the tray host's panel";
            break;
        case MenuShow:
            menuCommand(tray, TrovikTrayIcon::kShowId);
            break;
        case SecondStart:
            window->wake();
            break;
        }
        EXPECT_TRUE(pumpUntil([&] { return MainWindowTest::mappedOnScreen(window->GetTitle()); })) << name;
        EXPECT_EQ(tray.hidden(), TrovikTrayIcon::NotHidden) << name;
        EXPECT_FALSE(window->IsIconized()) << name;
    }
    MainWindowTest::screenshot(MainWindowTest::artifactPath("restored-from-tray.png"));
}

TEST(TrayIconDisplay, TheIconSitsInARunningTrayHostWithItsMenu)
{
    NEEDS_MAIN_DISPLAY();
    if (!MainWindowTest::withTrayHost())
        GTEST_SKIP() << "needs a notification-area host (trayer, installed by scripts/setup)";
    TestSupport::TempRoot root("ui");
    Manager manager;
    Window window;
    EXPECT_TRUE(pumpUntil([] { return wxTaskBarIcon::IsAvailable(); }));
    ASSERT_NE(window->trayIcon(), nullptr);
    EXPECT_TRUE(window->trayIcon()->IsIconInstalled());

    // The menu as the icon opens it, photographed while open and then dismissed with Escape.
    bool photographed = false;
    wxTimer shoot;
    shoot.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        photographed = MainWindowTest::screenshot(MainWindowTest::artifactPath("tray-menu.png"));
        TestSupport::runTool("timeout 10 xdotool key Escape");
    });
    shoot.StartOnce(500);
    std::unique_ptr<wxMenu> menu(window->trayIcon()->CreatePopupMenu());
    window->PopupMenu(menu.get());
    EXPECT_TRUE(pumpUntil([&] { return photographed; }));
}

}  // namespace

}  // namespace TrayIconTestUnit
