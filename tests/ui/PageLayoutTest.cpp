// The main window as a user sees it, on the demo machine with a blank third drive: every page
// on every drive (every clone target, every over-provisioning volume), at the window's minimum
// size and maximised, lays out with nothing cut (each text has the room its lines need, no
// control runs past the window that holds it, not even into a scrolled area, the page buttons
// hold their labels, the SMART columns fit), the page base paints the "Main" gradient; the
// SMART headings stay over their values after a sideways scroll; message boxes are centred on
// the window and answer No to Enter and Escape where No is the default (OK to Escape where OK
// is all they offer), and a short box is as wide as its caption needs in the title bar; Escape
// and Return work the dialogs; the TRIM page names the volumes a run
// will pass over; and no page names the program's own mount folders. A screenshot of each page at both sizes goes to the
// build's artifact folder. PageLayoutRun runs these cases under Xvfb with openbox and expects
// no GTK warning in their output.
#include "LayoutCheck.h"
#include "MainWindowTestSupport.h"

#include "framework/gui/GradientPanel.h"
#include "platform/Paths.h"
#include "runtime/ChildProcess.h"
#include "support/TempFolder.h"
#include "support/ToolRunner.h"
#include "ui/MessageWindow.h"
#include "ui/TrovikAbout.h"
#include "ui/TrovikLanguage.h"
#include "ui/TrovikSMARTConfig.h"
#include "ui/TrovikDevice.h"
#include "ui/TrovikPanel.h"
#include "ui/pages/PanelClone.h"
#include "ui/pages/PanelOptimize.h"
#include "ui/pages/PanelOverprovision.h"
#include "ui/pages/PanelSmartData.h"

#include <wx/bmpbuttn.h>
#include <wx/choice.h>
#include <wx/dcmemory.h>
#include <wx/listctrl.h>
#include <wx/settings.h>
#include <wx/stattext.h>
#include <wx/slider.h>
#include <wx/textctrl.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

namespace PageLayoutTestUnit {  // the unit's own names: test binaries are unity builds

namespace fs = std::filesystem;

namespace {

using MainWindowTest::Manager;
using MainWindowTest::pumpUntil;
using MainWindowTest::Window;

using LayoutCheck::joined;
using LayoutCheck::textNeed;

// The cuts on the current page and on the frame's own strips.
std::vector<std::string> cutsOf(TrovikMain& frame)
{
    std::vector<std::string> cuts;
    LayoutCheck::findCuts(frame, cuts);
    return cuts;
}

// Picks the entry of the choice as a user does: the page hears of it.
void choose(wxChoice& choice, int index)
{
    choice.SetSelection(index);
    wxCommandEvent event(wxEVT_CHOICE, choice.GetId());
    event.SetEventObject(&choice);
    event.SetInt(index);
    choice.GetEventHandler()->ProcessEvent(event);
}

// The demo machine with a third drive that holds nothing, so the clone page has a target.
const char* const kBlankDrive = R"(  <drive path="/dev/veldrin/sdc" image="sdc.img" size="96M"
         model="VELDRIN DEMO SSD 512GB" serial="VDM0003C71" firmware="DM03" port="2">
    <attribute id="9" flags="0x0032" value="100" worst="100" threshold="0" raw="3"/>
    <attribute id="194" flags="0x0022" value="70" worst="70" threshold="0" raw="30"/>
  </drive>
)";

const char* const kPageNames[] = {"",           "drive-info", "smart",     "quick-test", "extended-test",
                                  "trim",       "overprovisioning", "clone", "erase",     "write-cache"};

TEST(PageLayoutDisplay, EveryPageOnEveryDriveFitsTheMinimumAndTheMaximisedWindow)
{
    NEEDS_MAIN_DISPLAY();
    TestSupport::TempRoot root("ui");
    Manager manager;
    Window window;
    TrovikMain& frame = *window.frame;
    ASSERT_GE(manager.deviceCount(), 3u);
    const wxSize minimum = frame.GetMinSize();
    ASSERT_GT(minimum.x, 100);

    struct Size {
        const char* name;
        bool maximised;
    };
    for (const Size& size : {Size{"minimum", false}, Size{"maximised", true}}) {
        if (size.maximised) {
            frame.Maximize(true);
            pumpUntil([&] { return frame.GetSize().x > minimum.x; }, 5000);
        } else {
            frame.Maximize(false);
            frame.SetSize(minimum);
        }
        MainWindowTest::settle(300);
        for (int page = 1; page <= 9; ++page) {
            manager.setActivePanel(page);
            for (u32 drive = 0; drive < manager.deviceCount(); ++drive) {
                manager.setActiveDevice(static_cast<int>(drive));
                MainWindowTest::settle(100);
                const std::string where = std::string(size.name) + ", page " + kPageNames[page] + ", drive " +
                                          std::to_string(drive);
                EXPECT_EQ(frame.GetSize().x >= minimum.x, true) << where;
                const std::vector<std::string> cuts = cutsOf(frame);
                EXPECT_TRUE(cuts.empty()) << where << joined(cuts);
                // The clone page with each target chosen: a target that holds partitions has a
                // longer status (it says how to empty the drive).
                if (auto* clone = dynamic_cast<PanelClone*>(frame.currentPage())) {
                    wxChoice* targets = clone->targetChoice();
                    const int chosen = targets->GetSelection();
                    for (unsigned i = 0; i < targets->GetCount(); ++i) {
                        choose(*targets, static_cast<int>(i));
                        MainWindowTest::settle(100);
                        const std::vector<std::string> targetCuts = cutsOf(frame);
                        EXPECT_TRUE(targetCuts.empty()) << where << ", target " << i << joined(targetCuts);
                        if (drive == 0) {
                            frame.Raise();
                            MainWindowTest::settle(200);
                            EXPECT_TRUE(MainWindowTest::screenshot(MainWindowTest::artifactPath(
                                "page-clone-target-" + std::to_string(i) + "-" + size.name + ".png")));
                        }
                    }
                    if (chosen != wxNOT_FOUND)
                        choose(*targets, chosen);
                }
                // The over-provisioning page with each of the drive's volumes chosen: a volume
                // it can resize shows more rows than one it cannot.
                if (auto* overprovisioning = dynamic_cast<PanelOverprovision*>(frame.currentPage())) {
                    wxChoice* volumes = overprovisioning->volumeChoice();
                    for (unsigned i = 0; i < volumes->GetCount(); ++i) {
                        choose(*volumes, static_cast<int>(i));
                        MainWindowTest::settle(100);
                        const std::vector<std::string> volumeCuts = cutsOf(frame);
                        EXPECT_TRUE(volumeCuts.empty()) << where << ", volume " << i << joined(volumeCuts);
                        if (drive == 0 && i + 1 == volumes->GetCount()) {
                            frame.Raise();
                            MainWindowTest::settle(200);
                            EXPECT_TRUE(MainWindowTest::screenshot(MainWindowTest::artifactPath(
                                std::string("page-overprovisioning-last-volume-") + size.name + ".png")));
                        }
                    }
                }
                // Every page is a gradient panel in the "Main" style's colours.
                auto* gradient = dynamic_cast<WXUtils::GradientPanel*>(frame.currentPage());
                ASSERT_NE(gradient, nullptr) << where;
                EXPECT_EQ(gradient->gradientStyle(), WXUtils::GradientPanel::Vertical) << where;
                // The page buttons shown are all in the button style's font and text colour.
                for (int id : {TrovikMain::kPage1Id, TrovikMain::kPage2Id, TrovikMain::kPage3Id, TrovikMain::kPage4Id,
                               TrovikMain::kPage5Id}) {
                    WXUtils::TransparentButton* button = frame.button(id);
                    if (!button->IsShown())
                        continue;
                    EXPECT_EQ(button->GetFont(), frame.button(TrovikMain::kHelpId)->GetFont()) << where << " " << id;
                    EXPECT_EQ(button->GetForegroundColour(), frame.button(TrovikMain::kHelpId)->GetForegroundColour())
                        << where << " " << id;
                }
                if (drive == 0) {
                    frame.Raise();
                    MainWindowTest::settle(200);
                    EXPECT_TRUE(MainWindowTest::screenshot(MainWindowTest::artifactPath(
                        std::string("page-") + kPageNames[page] + "-" + size.name + ".png")));
                }
            }
        }
    }
    frame.Maximize(false);
}

// The SMART table scrolled sideways by the mouse wheel, as a user does when its columns are
// wider than the page: the headings as shown are the headings drawn afresh, so each stays over
// its values. A screenshot of the table after the scroll goes to the artifact folder.
TEST(PageLayoutDisplay, SmartHeadingsStayOverTheirValuesAfterASidewaysScroll)
{
    NEEDS_MAIN_DISPLAY();
    TestSupport::TempRoot root("ui");
    Manager manager;
    Window window;
    window->SetSize(window->GetMinSize());
    manager.setActivePanel(TrovikManager::pnSmartData);
    manager.setActiveDevice(0);
    MainWindowTest::settle(300);
    auto* page = dynamic_cast<PanelSmartData*>(window->currentPage());
    ASSERT_NE(page, nullptr);
    wxListCtrl& list = *page->list();
    ASSERT_GT(list.GetItemCount(), 0);
    // A name column as wide as a long attribute name in another language makes the table wider
    // than the page.
    list.SetColumnWidth(PanelSmartData::colName, list.GetClientSize().x);
    window->Raise();
    MainWindowTest::settle(300);
    const wxRect rect = list.GetScreenRect();
    wxWindow* headings = nullptr;
    for (wxWindow* child : list.GetChildren())
        if (child->GetPosition().y == 0 && child->GetSize().y < rect.height / 2)
            headings = child;
    ASSERT_NE(headings, nullptr);
    const wxRect strip(headings->GetScreenPosition(), headings->GetSize());

    const std::string command = "xdotool mousemove " + std::to_string(rect.x + rect.width / 2) + " " +
                                std::to_string(rect.y + rect.height / 2) + " click --repeat 3 --delay 50 7";
    const TestSupport::ToolResult scrolled = TestSupport::runTool(command);
    ASSERT_EQ(scrolled.exitCode, 0) << scrolled.output;
    ASSERT_TRUE(pumpUntil([&] { return list.GetScrollPos(wxHORIZONTAL) > 0; }, 5000)) << "the wheel did not scroll";
    MainWindowTest::settle(300);
    const std::string shown = MainWindowTest::artifactPath("smart-scrolled.png");
    ASSERT_TRUE(MainWindowTest::screenshot(shown));
    headings->Refresh();
    MainWindowTest::settle(300);
    const std::string afresh = MainWindowTest::artifactPath("smart-scrolled-afresh.png");
    ASSERT_TRUE(MainWindowTest::screenshot(afresh));
    const wxImage before = wxImage(shown, wxBITMAP_TYPE_PNG).GetSubImage(strip);
    const wxImage after = wxImage(afresh, wxBITMAP_TYPE_PNG).GetSubImage(strip);
    ASSERT_TRUE(before.IsOk() && after.IsOk());
    int differing = 0;
    for (int y = 0; y < strip.height; ++y)
        for (int x = 0; x < strip.width; ++x)
            differing += before.GetRed(x, y) != after.GetRed(x, y) || before.GetGreen(x, y) != after.GetGreen(x, y) ||
                         before.GetBlue(x, y) != after.GetBlue(x, y);
    EXPECT_EQ(differing, 0) << "the headings as shown differ from the headings drawn afresh (scrolled to "
                            << list.GetScrollPos(wxHORIZONTAL) << ")";
}

// Before Start the TRIM page names the demo's volumes that a run will pass over: the FAT and
// exFAT ones (no block map). Its NTFS and ext4 volumes have room beyond the 512 MiB a run leaves
// free, so a first TRIM runs on them. Start stays enabled (the run itself then says what it did).
TEST(PageLayoutDisplay, TrimNamesTheVolumesARunWillPassOverBeforeStart)
{
    NEEDS_MAIN_DISPLAY();
    TestSupport::TempRoot root("ui");
    Manager manager;
    Window window;
    manager.setActivePanel(TrovikManager::pnOptimize);
    for (u32 drive = 0; drive < 2; ++drive) {
        manager.setActiveDevice(static_cast<int>(drive));
        auto* page = dynamic_cast<PanelOptimize*>(window->currentPage());
        ASSERT_NE(page, nullptr);
        // The note is filled in once its look at the volumes, made off the window's thread, answers.
        ASSERT_TRUE(MainWindowTest::pumpUntil([page] {
            page->onTimer();
            return !page->checkingVolumes();
        }));
        const std::string note = page->status()->GetLabel().utf8_string();
        EXPECT_EQ(note.rfind(Utils::toUTF8(manager.translate("PanelOptimize.SkipNote")), 0), 0u) << note;
        Devices::PhysicalDevice* disk = manager.device(drive)->physicalDevice();
        ASSERT_GT(disk->getLogicalDeviceCount(), 0u);
        for (u32 i = 0; i < disk->getLogicalDeviceCount(); ++i) {
            Devices::LogicalDevice* volume = manager.findLogicalDevice(disk->getLogicalDeviceIdentifier(i));
            ASSERT_NE(volume, nullptr);
            const std::string label = volume->getVolumeLabel();
            const bool roomy = label == "SYSTEM" || label == "DATA";
            EXPECT_EQ(note.find("\n" + TrovikDevice::volumeName(*volume) + ": ") != std::string::npos, !roomy)
                << note;
        }
        EXPECT_TRUE(page->startButton()->IsEnabled()) << note;
    }
}

// The over-provisioning page names the reason a volume cannot be resized: the exFAT volume of
// the demo's second drive is there and mounted, it is not NTFS; and it shows no empty sizes.
TEST(PageLayoutDisplay, OverprovisioningNamesTheFileSystemOfAVolumeItCannotResize)
{
    NEEDS_MAIN_DISPLAY();
    TestSupport::TempRoot root("ui");
    Manager manager;
    Window window;
    manager.setActivePanel(TrovikManager::pnOverprovision);
    int notNtfs = 0;
    for (u32 drive = 0; drive < manager.deviceCount(); ++drive) {
        manager.setActiveDevice(static_cast<int>(drive));
        auto* page = dynamic_cast<PanelOverprovision*>(window->currentPage());
        ASSERT_NE(page, nullptr);
        wxChoice* volumes = page->volumeChoice();
        for (unsigned i = 0; i < volumes->GetCount(); ++i) {
            choose(*volumes, static_cast<int>(i));
            // The page measures the drives on a thread of its own first.
            ASSERT_TRUE(pumpUntil([&] { return !page->checking(); }, 60000));
            const std::string description = page->descriptionText()->GetLabel().utf8_string();
            EXPECT_EQ(description.find("was not found"), std::string::npos) << description;
            if (description.find("is not NTFS") != std::string::npos) {
                ++notNtfs;
                // No empty size rows under the explanation.
                EXPECT_FALSE(page->rangeData()->IsShown()) << description;
                EXPECT_FALSE(page->slider()->IsShown()) << description;
            }
        }
    }
    // The EFI volume (FAT), the ext4 and the exFAT volume of the demo's two drives.
    EXPECT_EQ(notNtfs, 3);
}

// Every text a window shows below the given one: labels, the entries of choices and the values
// of text boxes.
void collectTexts(wxWindow& parent, std::vector<std::string>& texts)
{
    for (wxWindow* child : parent.GetChildren()) {
        if (!child->IsShown())
            continue;
        if (auto* choice = dynamic_cast<wxItemContainerImmutable*>(child))
            for (unsigned i = 0; i < choice->GetCount(); ++i)
                texts.push_back(choice->GetString(i).utf8_string());
        if (auto* text = dynamic_cast<wxTextCtrl*>(child))
            texts.push_back(text->GetValue().utf8_string());
        else if (auto* control = dynamic_cast<wxControl*>(child))
            texts.push_back(control->GetLabel().utf8_string());
        collectTexts(*child, texts);
    }
}

// The demo's volumes are mounted below the program's state folder; no page on any drive shows
// that folder, the runtime folder or a folder a volume is mounted at, and the over-provisioning
// page names each volume by its label. Run in a process of its own (PageLayoutRun), so that
// the machine is mounted below this case's own state folder, as in the program.
TEST(PageLayoutPrivateFolders, NoPageShowsTheProgramsOwnFolders)
{
    NEEDS_MAIN_DISPLAY();
    TestSupport::TempRoot root("ui");
    Manager manager;
    Window window;
    TrovikMain& frame = *window.frame;
    std::vector<std::string> folders = {Platform::stateFolder(), Platform::runtimeFolder()};
    Devices::DeviceManager& devices = *manager.deviceManager();
    for (u32 i = 0; i < devices.getLogicalDeviceCount(); ++i)
        for (u32 m = 0; m < devices.getLogicalDevice(i)->getMountPointCount(); ++m) {
            const std::string mount = devices.getLogicalDevice(i)->getMountPoint(m);
            ASSERT_TRUE(TrovikDevice::isPrivateFolder(mount)) << mount << " is not below " << folders[0];
            folders.push_back(mount);
        }
    if (folders.size() == 2)
        GTEST_SKIP() << "the demo's volumes are mounted only as root with loop devices";

    std::set<std::string> volumeNames;
    for (int page = 1; page <= 9; ++page) {
        manager.setActivePanel(page);
        for (u32 drive = 0; drive < manager.deviceCount(); ++drive) {
            manager.setActiveDevice(static_cast<int>(drive));
            MainWindowTest::settle(50);
            std::vector<std::string> texts;
            collectTexts(frame, texts);
            if (auto* overprovisioning = dynamic_cast<PanelOverprovision*>(frame.currentPage())) {
                wxChoice* volumes = overprovisioning->volumeChoice();
                for (unsigned i = 0; i < volumes->GetCount(); ++i) {
                    choose(*volumes, static_cast<int>(i));
                    texts.push_back(overprovisioning->descriptionText()->GetLabel().utf8_string());
                    volumeNames.insert(volumes->GetString(i).utf8_string());
                }
            }
            for (const std::string& text : texts)
                for (const std::string& folder : folders)
                    EXPECT_EQ(text.find(folder), std::string::npos)
                        << "page " << kPageNames[page] << ", drive " << drive << ": " << text;
        }
    }
    EXPECT_EQ(volumeNames, (std::set<std::string>{"EFI", "SYSTEM", "DATA", "EXCHANGE"}));
}

// The message box on the main window: sized to its text, centred on the window, and where No
// is the default (the questions whose Yes destroys something), Enter and Escape answer No.
TEST(PageLayoutDisplay, MessageBoxesAreCentredAndEnterAnswersTheDefaultNo)
{
    NEEDS_MAIN_DISPLAY();
    if (!MainWindowTest::withWindowManager())
        GTEST_SKIP() << "needs a window manager";
    TestSupport::TempRoot root("ui");
    Manager manager;
    Window window;
    window->SetSize(window->GetMinSize());
    window->Centre();
    MainWindowTest::settle(300);
    const std::string longText =
        "Everything on VELDRIN DEMO SSD 128GB will be lost for good: every partition, every volume and every file. "
        "Do you want to erase the drive now?";
    struct Case {
        const char* key;
        long flags;
        int answer;
    };
    const Case cases[] = {
        {"Return", wxYES | wxNO | wxNO_DEFAULT, wxNO},
        {"Escape", wxYES | wxNO | wxNO_DEFAULT, wxNO},
        {"Escape", wxYES | wxNO, wxNO},
        {"Return", wxOK | wxCANCEL | wxCANCEL_DEFAULT, wxCANCEL},
        {"Escape", wxOK, wxOK},
    };
    for (const Case& c : cases) {
        wxRect boxRect, textRect;
        wxSize textNeeded;
        MainWindowTest::WhenModal<MessageWindow> press([&](MessageWindow& box) {
            boxRect = box.GetScreenRect();
            textRect = box.messageText()->GetRect();
            textNeeded = textNeed(*box.messageText(), box.messageText()->GetLabelText());
            if (&c == &cases[0]) {
                EXPECT_TRUE(MainWindowTest::screenshot(MainWindowTest::artifactPath("message-box.png")));
            }
            const std::string command = "xdotool key --clearmodifiers " + std::string(c.key);
            const TestSupport::ToolResult pressed = TestSupport::runTool(command);
            EXPECT_EQ(pressed.exitCode, 0) << pressed.output;
        }, [] {
            MainWindowTest::settle(200);
            return true;
        });
        auto* box = new MessageWindow(window.frame, wxID_ANY, "MessageWindow", wxDefaultPosition, wxSize(400, 300));
        const int answer = box->showModal(wxString::FromUTF8(longText), "caption", c.flags);
        box->Destroy();
        EXPECT_EQ(answer, c.answer) << c.key << " " << c.flags;
        const wxPoint boxCentre(boxRect.x + boxRect.width / 2, boxRect.y + boxRect.height / 2);
        const wxRect frameRect = window->GetScreenRect();
        const wxPoint frameCentre(frameRect.x + frameRect.width / 2, frameRect.y + frameRect.height / 2);
        EXPECT_LE(std::abs(boxCentre.x - frameCentre.x), 40) << boxRect.x << "," << boxRect.y;
        EXPECT_LE(std::abs(boxCentre.y - frameCentre.y), 40) << boxRect.x << "," << boxRect.y;
        EXPECT_GE(textRect.width, textNeeded.x);
        EXPECT_GE(textRect.height, textNeeded.y);
        EXPECT_LE(boxRect.width, MessageWindow::kMaxTextWidth + 100);
    }
}

// The window manager's title font as openbox's own settings name it (its active window's
// font), else none.
wxFont openboxTitleFont()
{
    std::ifstream in("/etc/xdg/openbox/rc.xml");
    std::stringstream text;
    text << in.rdbuf();
    const std::string rc = text.str();
    const std::size_t place = rc.find("<font place=\"ActiveWindow\">");
    if (place == std::string::npos)
        return wxFont();
    auto field = [&](const std::string& name) {
        const std::size_t start = rc.find("<" + name + ">", place);
        const std::size_t end = rc.find("</" + name + ">", start);
        return start == std::string::npos || end == std::string::npos ? std::string()
                                                                     : rc.substr(start + name.size() + 2, end - start - name.size() - 2);
    };
    const int size = std::atoi(field("size").c_str());
    if (size <= 0)
        return wxFont();
    return wxFont(wxFontInfo(size).FaceName(wxString::FromUTF8(field("name"))).Bold(field("weight") == "bold"));
}

// Boxes of a short text under a longer caption, as the self-test and the clone end in: once the
// window manager has framed them, each is wide enough for its caption in the title bar's font
// (openbox's own, and the desktop's in bold) beside the title bar's icon and buttons. A
// screenshot of the last one goes to the artifact folder.
TEST(PageLayoutDisplay, AShortMessageBoxShowsItsWholeCaption)
{
    NEEDS_MAIN_DISPLAY();
    if (!MainWindowTest::withWindowManager())
        GTEST_SKIP() << "needs a window manager";
    TestSupport::TempRoot root("ui");
    Manager manager;
    Window window;
    window->SetSize(window->GetMinSize());
    window->Centre();
    MainWindowTest::settle(300);
    // Room the title bar takes besides its caption: openbox's icon and three buttons with
    // their margins.
    constexpr int kTitleBarRoom = 100;
    const std::pair<const char*, const char*> boxes[] = {
        {"Self-test passed", "Passed."},
        {"Self-test not passed", "The self-test was canceled."},
        {"Clone cancelled", "The clone was cancelled."},
        {"Clone not started", "Not started."},
        {"Clone complete", "Done."},
    };
    wxBitmap bitmap(1, 1);
    wxMemoryDC dc(bitmap);
    for (const auto& [caption, text] : boxes) {
        SCOPED_TRACE(caption);
        int need = 0;
        for (const wxFont& font : {openboxTitleFont(), wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT).Bold()}) {
            if (!font.IsOk())
                continue;
            dc.SetFont(font);
            need = std::max(need, dc.GetTextExtent(wxString::FromUTF8(caption)).x + kTitleBarRoom);
        }
        ASSERT_GT(need, kTitleBarRoom);
        wxRect framed;
        std::string title;
        MainWindowTest::WhenModal<MessageWindow> look([&](MessageWindow& box) {
            framed = box.GetScreenRect();
            title = box.GetTitle().utf8_string();
            if (&caption == &boxes[std::size(boxes) - 1].first) {
                EXPECT_TRUE(MainWindowTest::screenshot(MainWindowTest::artifactPath("message-box-short.png")));
            }
            box.EndModal(wxOK);
        }, [] {
            MainWindowTest::settle(300);
            return true;
        });
        auto* box = new MessageWindow(window.frame, wxID_ANY, "MessageWindow", wxDefaultPosition, wxSize(400, 300));
        box->showModal(wxString::FromUTF8(text), wxString::FromUTF8(caption), wxOK);
        box->Destroy();
        EXPECT_EQ(title, caption);
        EXPECT_GE(framed.width, need) << "framed " << framed.width << " wide";
    }
}

// A dialog of type T, run by `run`, answered by a real key press once it is shown; a dialog the
// key did not end is ended with kUnanswered after five seconds.
constexpr int kUnanswered = -99;
// With a screenshot name, Tab first moves the focus, and the screen with the focus mark is kept.
template <typename T>
int answeredByKey(const char* key, const std::function<int()>& run, const std::string& screenshot = {})
{
    MainWindowTest::WhenModal<T> press(
        [key, screenshot](T&) {
            if (!screenshot.empty()) {
                EXPECT_EQ(TestSupport::runTool("xdotool key --clearmodifiers Tab").exitCode, 0);
                MainWindowTest::settle(300);
                EXPECT_TRUE(MainWindowTest::screenshot(MainWindowTest::artifactPath(screenshot)));
            }
            const TestSupport::ToolResult pressed = TestSupport::runTool(std::string("xdotool key --clearmodifiers ") + key);
            EXPECT_EQ(pressed.exitCode, 0) << pressed.output;
        },
        [] {
            MainWindowTest::settle(200);
            return true;
        });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    MainWindowTest::WhenModal<T> fallback([](T& dialog) { dialog.EndModal(kUnanswered); },
                                          [deadline] { return std::chrono::steady_clock::now() > deadline; });
    return run();
}

// Escape closes About (as its close button), the language dialog (as Exit) and the alert-mail
// dialog (as Cancel, the settings untouched); Return in the language dialog takes the chosen
// language as OK does.
TEST(PageLayoutDisplay, EscapeClosesTheDialogsAndReturnTakesTheChosenLanguage)
{
    NEEDS_MAIN_DISPLAY();
    if (!MainWindowTest::withWindowManager())
        GTEST_SKIP() << "needs a window manager";
    TestSupport::TempRoot root("ui");
    Manager manager;
    Window window;
    MainWindowTest::settle(300);
    const int about = answeredByKey<TrovikAbout>("Escape", [&] {
        TrovikAbout dialog(window.frame, wxID_ANY, "TrovikAbout", wxDefaultPosition, wxSize(500, 420));
        return dialog.ShowModal();
    }, "about-focus.png");
    EXPECT_NE(about, kUnanswered);
    auto language = [&] { return TrovikLanguage::run(window.frame, wxSize(300, -1)); };
    EXPECT_EQ(answeredByKey<TrovikLanguage>("Escape", language, "language-focus.png"), 1) << "Escape is Exit";
    EXPECT_EQ(answeredByKey<TrovikLanguage>("Return", language), 0) << "Return is OK";
    manager.smartPollSettings().setMailServer("mail.example.org");
    const int mail = answeredByKey<TrovikSMARTConfig>("Escape", [&] {
        TrovikSMARTConfig dialog(window.frame, wxID_ANY, "TrovikSMARTConfig", wxDefaultPosition, wxSize(360, -1));
        return dialog.ShowModal();
    });
    EXPECT_EQ(mail, wxCANCEL);
    EXPECT_EQ(manager.smartPollSettings().mailServer(), "mail.example.org");
}

// The main window's skin images in the repository are the ones the skin tool draws (the logo
// among them), so a change to the tool is a change to the images and the other way round.
TEST(MainWindowSkins, TheCommittedImagesAreWhatTheSkinToolDraws)
{
    if (!fs::exists("/usr/bin/python3"))
        GTEST_SKIP() << "python3 is installed by scripts/setup";
    TestSupport::TempFolder folder;
    const std::string source = VELDRIN_SOURCE_DIR;
    const std::string command =
        "python3 '" + source + "/tools/skins/make_mainwin_skins.py' '" + folder.path() + "'";
    const TestSupport::ToolResult skinTool = TestSupport::runTool(command);
    ASSERT_EQ(skinTool.exitCode, 0) << skinTool.output;
    int images = 0;
    for (const auto& drawn : fs::directory_iterator(folder.path())) {
        const fs::path committed = fs::path(source) / "data/images/mainwin" / drawn.path().filename();
        ASSERT_TRUE(fs::exists(committed)) << committed;
        std::ifstream a(drawn.path(), std::ios::binary), b(committed, std::ios::binary);
        std::stringstream left, right;
        left << a.rdbuf();
        right << b.rdbuf();
        EXPECT_TRUE(left.str() == right.str()) << committed << " differs from what the tool draws";
        ++images;
    }
    EXPECT_GT(images, 20);
}

// Writes the demo machine with a blank third drive into the folder and gives its file.
std::string demoWithBlankDrive(const std::string& root)
{
    const std::string machineFolder = root + "/demo";
    fs::create_directories(machineFolder);
    std::ifstream in(std::string(VELDRIN_SOURCE_DIR) + "/data/demo/machine.xml");
    std::stringstream demo;
    demo << in.rdbuf();
    std::string machine = demo.str();
    if (machine.find("/dev/veldrin/sdc") == std::string::npos)
        machine.insert(machine.rfind("</machine>"), kBlankDrive);
    std::ofstream(machineFolder + "/machine.xml") << machine;
    return machineFolder + "/machine.xml";
}

// Runs the cases above under a virtual display with a window manager on a copy of the demo
// machine with a blank third drive; the toolkit warns of nothing on the way. The private
// folders' case runs in a second process of its own.
TEST(PageLayoutRun, UnderAVirtualDisplayWithAWindowManager)
{
    if (UITest::WxEnvironment::withDisplay())
        GTEST_SKIP() << "this is the run itself";
    for (const char* tool : {"/usr/bin/xvfb-run", "/usr/bin/import", "/usr/bin/xdotool"})
        if (!fs::exists(tool))
            GTEST_SKIP() << tool << " is installed by scripts/setup";
    TestSupport::TempRoot root("uilayout");
    const std::string machine = demoWithBlankDrive(root.path());
    const std::string privateRun = MainWindowTest::runWithWindowManager(machine, "PageLayoutPrivateFolders.*");
    EXPECT_NE(privateRun.find("[  PASSED  ]"), std::string::npos) << privateRun;
    EXPECT_EQ(privateRun.find("[  FAILED  ]"), std::string::npos) << privateRun;
    const std::string output = MainWindowTest::runWithWindowManager(machine, "PageLayoutDisplay.*");
    EXPECT_NE(output.find("[  PASSED  ]"), std::string::npos) << output;
    EXPECT_EQ(output.find("[  FAILED  ]"), std::string::npos) << output;
    EXPECT_EQ(output.find("Gtk-CRITICAL"), std::string::npos) << output;
    EXPECT_EQ(output.find("Gtk-WARNING"), std::string::npos) << output;
}

}  // namespace

}  // namespace PageLayoutTestUnit
