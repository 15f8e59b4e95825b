// The drive list of the main window on the demo machine: the item height follows the list's
// own font, the selected entry is drawn in the "Selection" style with its two-pixel frame (in
// an entry drawn alone and on the screen) and, with the keyboard focus, a dotted frame inside, a pick makes its drive active, and without drives
// the list stays empty. Run under a virtual display by MainWindowRun.
#include "MainWindowTestSupport.h"

#include "support/EnvironmentGuard.h"
#include "ui/DeviceListBox.h"
#include "ui/TrovikHarnwickApp.h"
#include "ui/TrovikDevice.h"

#include <wx/dcmemory.h>

namespace DeviceListBoxTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

using MainWindowTest::Manager;
using MainWindowTest::pumpUntil;
using MainWindowTest::Window;

using Points = std::vector<std::pair<int, int>>;

wxColour pixel(const wxImage& image, int x, int y)
{
    return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
}

// One entry drawn alone into a bitmap of the list's width and item height.
wxImage drawEntry(TrovikApp::DeviceListBox& list, size_t index, bool selected, int more = 0)
{
    const wxSize size(list.GetClientSize().x, list.itemHeight());
    wxBitmap bitmap(size, 24);
    {
        wxMemoryDC dc(bitmap);
        list.entry(index)->OnDrawItem(dc, wxRect(size), 0,
                                      (selected ? TrovikApp::DeviceListBoxOwnerDrawn::kSelected : 0) | more);
    }
    return bitmap.ConvertToImage();
}

TEST(DeviceListBoxDisplay, ItemHeightFollowsTheListFontAndTheSelectedEntryIsFramed)
{
    NEEDS_MAIN_DISPLAY();
    TestSupport::TempRoot root("ui");
    Manager manager;
    Window window;
    TrovikApp::DeviceListBox& list = *window->driveList();
    ASSERT_EQ(manager.deviceCount(), 3u) << "the demo machine has three drives";
    ASSERT_EQ(list.count(), 3u);
    EXPECT_EQ(list.GetSelection(), 0);
    EXPECT_EQ(list.layoutMode(), TrovikApp::DeviceListBox::IconTopLeft);
    for (size_t i = 0; i < list.count(); ++i)
        EXPECT_EQ(list.entry(i)->device(), manager.device(static_cast<u32>(i)));

    wxMemoryDC measure;
    measure.SetFont(list.GetFont());
    const int height = 2 * measure.GetTextExtent("X").y + 28;
    EXPECT_EQ(list.itemHeight(), height);

    const wxColour border = manager.styleBorderColor("Selection");
    const wxColour selected = manager.styleBackgroundColor("Selection");
    const wxColour plain = manager.styleBackgroundColor("List");
    ASSERT_NE(border, selected);

    // Drawn alone: the frame is the outer two pixels on the left, top and bottom, and the
    // second and third from the right; the last column keeps the background.
    const wxImage on = drawEntry(list, 0, true);
    const int w = on.GetWidth();
    const int h = on.GetHeight();
    for (const auto& [x, y] : Points{{0, h / 2}, {1, h / 2}, {w - 2, h / 2}, {w - 3, h / 2}, {w / 2, 0}, {w / 2, 1},
                               {w / 2, h - 1}, {w / 2, h - 2}})
        EXPECT_EQ(pixel(on, x, y), border) << x << "," << y;
    EXPECT_EQ(pixel(on, w - 1, h / 2), selected);
    EXPECT_EQ(pixel(on, 2, h / 2), selected);
    // With the keyboard focus the entry also has a dotted frame three pixels inside, in the
    // text colour.
    const wxImage focused = drawEntry(list, 0, true, TrovikApp::DeviceListBoxOwnerDrawn::kFocused);
    const wxColour text = manager.styleTextColor("Selection");
    for (const auto& [x, y] : Points{{3, 3}, {5, 3}, {3, 5}, {w - 4, h - 4 - ((w + h) % 2)}})
        EXPECT_EQ(pixel(focused, x, y), text) << x << "," << y;
    EXPECT_EQ(pixel(focused, 4, 3), selected) << "dotted";
    EXPECT_EQ(pixel(on, 3, 3), selected) << "no mark without the focus";
    const wxImage off = drawEntry(list, 1, false);
    for (const auto& [x, y] : Points{{0, h / 2}, {w / 2, 0}, {w / 2, h - 1}, {w - 2, h / 2}})
        EXPECT_EQ(pixel(off, x, y), plain) << x << "," << y;

    // On the screen: the selected first entry's frame spans exactly one item height, and the
    // second entry's background starts right under it.
    window->Raise();
    const int x = list.GetClientSize().x / 2;
    std::string seen;
    const bool framed = MainWindowTest::screenshotUntil(
        MainWindowTest::artifactPath("drive-list.png"), [&](const wxImage& screen) {
            // Asked each time: the window manager may still be placing the window.
            const wxPoint origin = list.ClientToScreen(wxPoint(0, 0));
            const int column = origin.x + x;
            const int top = origin.y;
            auto at = [&](int dy) { return pixel(screen, column, top + dy); };
            seen = "at " + std::to_string(column) + "," + std::to_string(top) + ": ";
            for (int dy : {0, 1, 2, height - 2, height - 1, height})
                seen += at(dy).GetAsString(wxC2S_HTML_SYNTAX).utf8_string() + " ";
            return at(0) == border && at(1) == border && at(2) == selected && at(height - 2) == border &&
                   at(height - 1) == border && at(height) == plain;
        });
    EXPECT_TRUE(framed) << seen << "(see drive-list.png among the test artifacts)";
}

TEST(DeviceListBoxDisplay, APickMakesItsDriveActive)
{
    NEEDS_MAIN_DISPLAY();
    TestSupport::TempRoot root("ui");
    Manager manager;
    Window window;
    TrovikApp::DeviceListBox& list = *window->driveList();
    ASSERT_EQ(list.count(), 3u);

    // The list box's selection event, as a click on the second entry sends it.
    list.SetSelection(1);
    wxCommandEvent pick(wxEVT_LISTBOX, TrovikMain::kListId);
    pick.SetEventObject(&list);
    pick.SetInt(1);
    list.GetEventHandler()->ProcessEvent(pick);
    EXPECT_EQ(manager.activeDevice(), manager.device(1));

    // A refresh keeps that drive active and selected.
    MainWindowTest::click(window->button(TrovikMain::kRefreshId));
    ASSERT_EQ(list.count(), 3u);
    EXPECT_EQ(list.GetSelection(), 1);
    EXPECT_EQ(list.entry(1)->device(), manager.activeDevice());
}

TEST(DeviceListBoxDisplay, WithoutDrivesTheListStaysEmpty)
{
    NEEDS_MAIN_DISPLAY();
    TestSupport::TempRoot root("ui");
    TestSupport::EnvironmentGuard emptyMachine("VELDRIN_MACHINE",
                                               std::string(VELDRIN_SOURCE_DIR) + "/tests/fixtures/empty-machine.xml");
    {
        Manager manager;
        Window window;
        EXPECT_EQ(window->driveList()->count(), 0u);
        EXPECT_EQ(window->driveList()->GetSelection(), wxNOT_FOUND);
        EXPECT_EQ(manager.activeDevice(), nullptr);
    }
}

// With more drives than the list shows, its scroll bar is in view: the program asks GTK for
// scroll bars that stay (its overlay scroll bars show only while the pointer moves over the
// list), unless the user's environment says otherwise.
TEST(DeviceListScrollBar, TheProgramKeepsScrollBarsInViewUnlessTheUserChoseOtherwise)
{
    // The other variable the program sets comes back as it was too.
    TestSupport::EnvironmentGuard gl("GDK_GL", std::nullopt);
    {
        TestSupport::EnvironmentGuard overlay("GTK_OVERLAY_SCROLLING", std::nullopt);
        TrovikHarnwickApp::prepareToolkitEnvironment();
        wxString value;
        ASSERT_TRUE(wxGetEnv("GTK_OVERLAY_SCROLLING", &value));
        EXPECT_EQ(value, "0");
    }
    {
        TestSupport::EnvironmentGuard overlay("GTK_OVERLAY_SCROLLING", "1");
        TrovikHarnwickApp::prepareToolkitEnvironment();
        wxString value;
        ASSERT_TRUE(wxGetEnv("GTK_OVERLAY_SCROLLING", &value));
        EXPECT_EQ(value, "1");
    }
}

}  // namespace

}  // namespace DeviceListBoxTestUnit
