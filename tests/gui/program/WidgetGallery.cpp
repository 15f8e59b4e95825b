// The widget kit under a display: a gallery window (gradient panels in every style at odd
// sizes, transparent text, bitmap and buttons over a gradient, skinned buttons in each state,
// a size control and a partition toggle in both positions) and the kit's checks, which need
// real windows. The checks are GoogleTest cases run inside the application's event loop; the
// program's exit code is theirs.
//
//   widget_gallery --screenshot FILE [gtest flags]
//
// It runs in the VELDRIN_ROOT of the test that starts it and reads the edition's skins from
// the OEM block linked into it.
#include "framework/gui/GUIController.h"
#include "framework/gui/GradientPanel.h"
#include "framework/gui/StateIndicator.h"
#include "framework/gui/TransparentBitmap.h"
#include "framework/gui/TransparentButton.h"
#include "framework/gui/TransparentText.h"
#include "framework/gui/WXSizeControl.h"
#include "framework/gui/WXToggleButtonController.h"
#include "framework/gui/WXUtils.h"

#include "runtime/ChildProcess.h"
#include "runtime/Timestamp.h"

#include <gtest/gtest.h>

#include <wx/animate.h>
#include <wx/app.h>
#include <wx/bmpbuttn.h>
#include <wx/dcmemory.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/imaglist.h>
#include <wx/mstream.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace WXUtils;

// Path that screenshot() writes and reads back. main sets it before wxEntry, from --screenshot or
// else a file in the temp directory.
std::string g_screenshot;
// Starts as failure, so main reports failure if wxEntry returns 0 without the tests having run.
int g_result = 1;

// Runs the event loop (and idle handling) until the condition holds or the bound has passed.
bool pumpUntil(const std::function<bool()>& condition, int boundMs = 5000)
{
    // The deadline is in microseconds. The default 5000 ms puts it 5,000,000 µs ahead.
    const u64 deadline = Utils::Timestamp::nowMicroseconds() + static_cast<u64>(boundMs) * 1000;
    // The condition is checked before any pumping, so one that already holds returns true at once
    // without yielding.
    while (!condition()) {
        if (Utils::Timestamp::nowMicroseconds() > deadline)
            return false;
        // Dispatches whatever is pending. The checks run from a CallAfter inside the main loop, so
        // an active loop is expected here.
        if (wxEventLoopBase* loop = wxEventLoopBase::GetActive())
            loop->YieldFor(wxEVT_CATEGORY_ALL);
        // Idle handlers are run by hand: while this function spins, the loop never goes idle on
        // its own, so updates deferred to idle time would otherwise never happen.
        wxTheApp->ProcessIdle();
        // A short sleep keeps the wait from spinning the CPU. The deadline is therefore checked
        // only about every 2 ms plus the work done.
        wxMilliSleep(2);
    }
    return true;
}

// Lets queued events run for a while (for checks that something does not happen).
void pumpFor(int ms)
{
    // The condition never holds, so this always pumps for the full time and the false result is
    // dropped.
    pumpUntil([] { return false; }, ms);
}

// A solid PNG image as an OEM blob; optionally with fully transparent corner pixels.
OEM::Variant pngBlob(const wxColour& colour, int width = 8, int height = 8, bool transparentCorner = false)
{
    // The whole rectangle gets the colour first. An alpha channel is added only when a transparent
    // corner is asked for.
    wxImage image(width, height);
    image.SetRGB(wxRect(0, 0, width, height), colour.Red(), colour.Green(), colour.Blue());
    if (transparentCorner) {
        // SetAlpha() with no data creates the channel. The memset makes every pixel opaque, then
        // only pixel (0,0) is made fully transparent.
        image.SetAlpha();
        std::memset(image.GetAlpha(), 255, static_cast<std::size_t>(width) * height);
        image.SetAlpha(0, 0, 0);
    }
    wxMemoryOutputStream out;
    // Needs the PNG handler, which GalleryApp::OnInit registers before anything here calls
    // pngBlob.
    image.SaveFile(out, wxBITMAP_TYPE_PNG);
    // The stream's bytes are copied into one contiguous buffer, because the variant is built from
    // a pointer and a length.
    std::vector<char> bytes(out.GetSize());
    out.CopyTo(bytes.data(), bytes.size());
    return OEM::Variant(bytes.data(), static_cast<u32>(bytes.size()));
}

// An invalid bitmap gives wxNullColour, which is what the case tables use to mean that a state has
// no image.
wxColour centreColour(const wxBitmap& bitmap)
{
    if (!bitmap.IsOk())
        return wxNullColour;
    const wxImage image = bitmap.ConvertToImage();
    // The centre by integer halves: a 60×28 image is sampled at (30,14), an 8×8 one at (4,4).
    const int x = image.GetWidth() / 2, y = image.GetHeight() / 2;
    return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
}

// Compares each of red, green and blue separately and ignores alpha. #2060C0 against #2362BF with
// tolerance 4 gives differences 3, 2 and 1, so true.
bool near(const wxColour& a, const wxColour& b, int tolerance)
{
    return std::abs(a.Red() - b.Red()) <= tolerance && std::abs(a.Green() - b.Green()) <= tolerance
           && std::abs(a.Blue() - b.Blue()) <= tolerance;
}

// Formats a colour as #RRGGBB for failure messages. Seven characters plus the terminator fit
// easily in 16 bytes.
std::string text(const wxColour& c)
{
    char t[16];
    std::snprintf(t, sizeof(t), "#%02X%02X%02X", c.Red(), c.Green(), c.Blue());
    return t;
}

// Reads from the application controller's OEM block, so the controller must exist first. OnInit
// creates it before the gallery.
const OEM::Group& skins(const std::string& item)
{
    return Application::GUIController::instance->oem().group("UI/Graphics/PanelClone/" + item);
}

// The gallery window. Everything sits at fixed positions so that the pixel checks know where.
class Gallery : public wxFrame {
public:
    // Where the stage sits inside the root panel. Pixel checks convert between screen and stage
    // coordinates using the stage's screen position.
    static constexpr int kStageX = 10, kStageY = 80;

    // A fixed size at the screen origin, so the whole window lies inside the root-window
    // screenshot.
    Gallery() : wxFrame(nullptr, wxID_ANY, "Veldrin widget gallery", wxPoint(0, 0), wxSize(760, 430))
    {
        auto* root = new wxPanel(this);
        root->SetBackgroundColour(wxColour(0xF0, 0xF0, 0xF0));
        const wxColour start(0x20, 0x60, 0xC0), end(0xF0, 0xE0, 0x40);
        // Five panels, one per style 0 to 4, 120 px apart. Each is 101×57, so the middle row is
        // exactly 28 (rows 0 to 56) and the right edge is column 100.
        for (int style = 0; style <= 4; ++style) {
            auto* panel = new GradientPanel(root, wxID_ANY);
            // Style 0 is checked to show this background colour rather than the gradient.
            panel->SetBackgroundColour(wxColour(0x80, 0x40, 0x40));
            panel->setStartColour(start);
            panel->setEndColour(end);
            panel->setGradientStyle(style);
            panel->SetSize(10 + style * 120, 10, 101, 57);
            gradients.push_back(panel);
        }

        // The gradient behind every transparent widget. stageColourAt renders it off screen to get
        // the colour each transparent pixel should show.
        stage = new GradientPanel(root, wxID_ANY);
        stage->setStartColour(wxColour(0x10, 0x30, 0x70));
        stage->setEndColour(wxColour(0xD0, 0xE8, 0xFF));
        stage->setGradientStyle(GradientPanel::Horizontal);
        stage->SetSize(kStageX, kStageY, 721, 301);

        // The id given here is replaced by wxID_STATIC, as the TransparentText check shows. OnInit
        // waits on this label's background cache to know the window has painted.
        title = new TransparentText(stage, 77, "Transparent text over a gradient: it wraps at break characters "
                                              "(blanks, commas, slashes) once past 80 % of the width.");
        title->SetForegroundColour(*wxWHITE);
        title->SetSize(10, 8, 300, 60);
        // Centring is added to the style flags after construction.
        title->SetWindowStyleFlag(title->GetWindowStyleFlag() | wxALIGN_CENTRE_HORIZONTAL);

        picture = new TransparentBitmap(stage, 78);
        // Shows the toggle skin's UpNormal image. The ParentBackgroundCache check uses this widget
        // and its position.
        picture->SetBitmap(bitmapFromValue(skins("ButtonPartitionSelected").value("UpNormal")));
        picture->SetPosition(wxPoint(330, 20));

        // One skinned button per drawing state; the states are set after the window shows.
        OEM::Group skin("Button", "");
        // Every state image is 60×28 with only its top-left pixel transparent. The screenshot
        // check reads (0,0) for the gradient and (30,20) for the state's colour.
        skin.addValue("Default", pngBlob(wxColour(0x30, 0x90, 0x30), 60, 28, true));
        skin.addValue("Hover", pngBlob(wxColour(0x50, 0xC0, 0x50), 60, 28, true));
        skin.addValue("Selected", pngBlob(wxColour(0x20, 0x60, 0x20), 60, 28, true));
        skin.addValue("Disabled", pngBlob(wxColour(0xA0, 0xA0, 0xA0), 60, 28, true));
        skin.addValue("Focus", pngBlob(wxColour(0x30, 0x90, 0x90), 60, 28, true));
        // Five buttons 75 px apart. Indices 0 to 4 are put into Normal, Current, Pressed, Disabled
        // and Focused by the screenshot check.
        for (int i = 0; i < 5; ++i) {
            auto* button = new TransparentButton(stage, wxID_ANY);
            applyButtonBitmaps(*button, skin);
            button->SetPosition(wxPoint(10 + i * 75, 80));
            buttons.push_back(button);
        }
        // Only the disabled state is set here. The others are produced by events once the window
        // is showing.
        buttons[3]->Disable();

        // The gallery's size control, used by both SizeControlUI checks through real mouse and
        // keyboard input.
        sizeControl = new WXSizeControl(stage, wxID_ANY, wxDefaultPosition, wxSize(300, 28));
        const OEM::Group& sizeSkin = skins("SizeControl");
        // Collects one button's bitmaps in the order Normal, Hover, Pushing, Disabled, the
        // argument order the set…Bitmaps members take.
        auto four = [&sizeSkin](const std::string& b) {
            return std::vector<wxBitmap>{bitmapFromValue(sizeSkin.value(b + "Normal")),
                                         bitmapFromValue(sizeSkin.value(b + "Hover")),
                                         bitmapFromValue(sizeSkin.value(b + "Pushing")),
                                         bitmapFromValue(sizeSkin.value(b + "Disabled"))};
        };
        // Takes a pointer to one of the control's bitmap setters, so the five buttons share one
        // call path.
        auto set = [&](auto setter, const std::string& b) {
            const auto v = four(b);
            (sizeControl->*setter)(v[0], v[1], v[2], v[3]);
        };
        set(&WXSizeControl::setMinBitmaps, "Min");
        set(&WXSizeControl::setDecBitmaps, "Dec");
        set(&WXSizeControl::setDefBitmaps, "Def");
        set(&WXSizeControl::setIncBitmaps, "Inc");
        set(&WXSizeControl::setMaxBitmaps, "Max");
        sizeControl->SetPosition(wxPoint(10, 130));
        // Sizes beyond 32 bits, hence the LL literals: maximum 10,000,000,000, default
        // 2,000,000,000, selection 1,500,000,000.
        sizeControl->setMaxSize(10000000000LL);
        sizeControl->setDefaultSize(2000000000LL);
        sizeControl->setSelectedSize(1500000000LL);
        // Something after the text box to take the focus on Tab.
        next = new wxTextCtrl(stage, wxID_ANY, "next", wxPoint(330, 130), wxSize(80, -1));

        // Two partition toggles from the edition's skin, 110 px apart: the first up, the second
        // down. The screenshot checks the first one's corner.
        for (int i = 0; i < 2; ++i) {
            auto* button = new TransparentButton(stage, wxID_ANY);
            // The gallery owns the controllers; the buttons are owned by the window tree.
            auto toggle = std::make_unique<WXToggleButtonController>();
            toggle->loadFromGroup(skins("ButtonPartitionSelected"));
            // Attached before the label and down state are set, so these act on the attached
            // button.
            toggle->setWindow(button);
            toggle->setLabel(i == 0 ? "C: up" : "D: down");
            toggle->setDown(i == 1);
            button->SetPosition(wxPoint(10 + i * 110, 180));
            toggleButtons.push_back(button);
            toggles.push_back(std::move(toggle));
        }
    }

    // The body runs before the members and the frame's children are destroyed. Each controller is
    // detached from its still-living button before the controller itself goes.
    ~Gallery() override
    {
        for (auto& toggle : toggles)
            toggle->setWindow(nullptr);
    }

    // The window pointers are owned by their wx parents and are valid only while the gallery
    // lives.
    std::vector<GradientPanel*> gradients;
    GradientPanel* stage;
    TransparentText* title;
    TransparentBitmap* picture;
    std::vector<TransparentButton*> buttons;
    WXSizeControl* sizeControl;
    wxTextCtrl* next;
    std::vector<TransparentButton*> toggleButtons;
    std::vector<std::unique_ptr<WXToggleButtonController>> toggles;
};

// Set in OnInit before the checks run and cleared after they finish and the window is destroyed.
Gallery* g_gallery = nullptr;

// Takes the screen as a PNG (ImageMagick's import) and loads it.
wxImage screenshot(const std::string& path)
{
    // Forces a paint now, then lets queued events settle before the screen is taken.
    g_gallery->Refresh();
    g_gallery->Update();
    pumpFor(100);
    // Captures the whole root window, so pixels are addressed by screen position
    // (GetScreenPosition).
    Utils::ChildProcess import;
    import.setProgram("/usr/bin/import");
    for (const char* a : {"-window", "root"})
        import.addArgument(a);
    import.addArgument(path);
    // If the program cannot start, there is nothing to wait for; the existence check below then
    // yields an invalid image.
    if (import.start())
        import.waitUntilExit();
    wxImage image;
    if (std::filesystem::exists(path))
        image.LoadFile(path, wxBITMAP_TYPE_PNG);
    return image;
}

// No bounds check: callers pass points inside the captured screen or rendered bitmap.
wxColour pixel(const wxImage& image, const wxPoint& p)
{
    return wxColour(image.GetRed(p.x, p.y), image.GetGreen(p.x, p.y), image.GetBlue(p.x, p.y));
}

// What the stage paints at a point of its client area.
wxColour stageColourAt(const wxPoint& p)
{
    // Paints the stage's background alone into a bitmap of its client size, giving the expected
    // colour independently of what is on screen.
    const wxSize size = g_gallery->stage->GetClientSize();
    wxBitmap bitmap(size);
    {
        wxMemoryDC dc(bitmap);
        g_gallery->stage->paintBackground(dc);
    }
    return pixel(bitmap.ConvertToImage(), p);
}

// ---------------------------------------------------------------------------------------------

TEST(Gallery, ScreenshotShowsGradientsAndTransparentCorners)
{
    // Every check shares one gallery, so a check that changes a widget's state puts it back at the
    // end.
    Gallery& g = *g_gallery;
    // The focus on the last button first: a panel takes no focus itself, so the window's first
    // focus goes to its first button.
    g.buttons[4]->SetFocus();
    // Waits because the focus change reaches the button's draw state only through dispatched
    // events.
    EXPECT_TRUE(pumpUntil([&] { return g.buttons[4]->drawState() == TransparentButton::Focused; }))
        << "the last button did not get the focus";
    // States for the screenshot: hover on the second button, a press held on the third.
    wxMouseEvent enter(wxEVT_ENTER_WINDOW);
    // Events are sent straight to the handler, synchronously and without the real pointer: an
    // enter gives the second button Current.
    g.buttons[1]->GetEventHandler()->ProcessEvent(enter);
    wxMouseEvent down(wxEVT_LEFT_DOWN);
    // Inside the button, so the press counts as a press on it and leaves it Pressed.
    down.SetPosition(wxPoint(5, 5));
    g.buttons[2]->GetEventHandler()->ProcessEvent(down);
    EXPECT_EQ(g.buttons[0]->drawState(), TransparentButton::Normal);
    EXPECT_EQ(g.buttons[1]->drawState(), TransparentButton::Current);
    EXPECT_EQ(g.buttons[2]->drawState(), TransparentButton::Pressed);
    EXPECT_EQ(g.buttons[3]->drawState(), TransparentButton::Disabled);
    EXPECT_EQ(g.buttons[4]->drawState(), TransparentButton::Focused);

    // The screen is taken again while what it shows is not yet painted (a bounded number of
    // times); a fault shows in the last one.
    wxImage shot;
    // Screen points minus this give stage client coordinates, the space stageColourAt paints in.
    const wxPoint stage = g.stage->GetScreenPosition();
    const wxPoint corner = g.toggleButtons[0]->GetScreenPosition();
    // Up to five captures. The loop stops once the toggle's corner shows the gradient and style
    // 1's left edge shows its start colour, the signs that painting has finished. A failed capture
    // aborts the check.
    for (int attempt = 0; attempt < 5; ++attempt) {
        shot = screenshot(g_screenshot);
        ASSERT_TRUE(shot.IsOk()) << "import wrote no screenshot";
        if (near(pixel(shot, corner), stageColourAt(corner - stage), 8)
            && near(pixel(shot, g.gradients[1]->GetScreenPosition() + wxPoint(0, 28)), wxColour(0x20, 0x60, 0xC0), 4))
            break;
    }

    // Style 1: the start colour at the left edge, the end colour at the right.
    const wxPoint style1 = g.gradients[1]->GetScreenPosition();
    // Row 28 is the middle of the 57-px panel. Columns 0 and 100 are its left and right edges.
    EXPECT_PRED3(near, pixel(shot, style1 + wxPoint(0, 28)), wxColour(0x20, 0x60, 0xC0), 4)
        << text(pixel(shot, style1 + wxPoint(0, 28)));
    EXPECT_PRED3(near, pixel(shot, style1 + wxPoint(100, 28)), wxColour(0xF0, 0xE0, 0x40), 6)
        << text(pixel(shot, style1 + wxPoint(100, 28)));
    // Style 0: the plain background colour.
    EXPECT_PRED3(near, pixel(shot, g.gradients[0]->GetScreenPosition() + wxPoint(50, 28)), wxColour(0x80, 0x40, 0x40), 2);
    // Style 3 (odd height 57): the end colour in the middle, the start colour at top and bottom.
    const wxPoint style3 = g.gradients[3]->GetScreenPosition();
    // Style 3 is checked for the start colour at rows 0 and 56 and the end colour at row 28, a
    // gradient mirrored about the middle.
    EXPECT_PRED3(near, pixel(shot, style3 + wxPoint(50, 0)), wxColour(0x20, 0x60, 0xC0), 6);
    EXPECT_PRED3(near, pixel(shot, style3 + wxPoint(50, 56)), wxColour(0x20, 0x60, 0xC0), 10);
    EXPECT_PRED3(near, pixel(shot, style3 + wxPoint(50, 28)), wxColour(0xF0, 0xE0, 0x40), 10);

    // The toggle's skin has transparent rounded corners: its corner pixel is the gradient
    // behind it, its middle the skin.
    EXPECT_PRED3(near, pixel(shot, corner), stageColourAt(corner - stage), 8)
        << text(pixel(shot, corner)) << " vs " << text(stageColourAt(corner - stage));
    // The skinned test buttons: (0,0) transparent, the middle the state's own colour.
    const wxPoint button0 = g.buttons[0]->GetScreenPosition();
    // Pixel (0,0) of each state image is transparent, so the gradient shows through there.
    EXPECT_PRED3(near, pixel(shot, button0), stageColourAt(button0 - stage), 8);
    EXPECT_PRED3(near, pixel(shot, button0 + wxPoint(30, 20)), wxColour(0x30, 0x90, 0x30), 2);
    EXPECT_PRED3(near, pixel(shot, g.buttons[1]->GetScreenPosition() + wxPoint(30, 20)), wxColour(0x50, 0xC0, 0x50), 2);
    EXPECT_PRED3(near, pixel(shot, g.buttons[2]->GetScreenPosition() + wxPoint(30, 20)), wxColour(0x20, 0x60, 0x20), 2);
    EXPECT_PRED3(near, pixel(shot, g.buttons[3]->GetScreenPosition() + wxPoint(30, 20)), wxColour(0xA0, 0xA0, 0xA0), 2);
    EXPECT_PRED3(near, pixel(shot, g.buttons[4]->GetScreenPosition() + wxPoint(30, 20)), wxColour(0x30, 0x90, 0x90), 2);
    // The focused button carries a dotted frame two pixels inside its edges, light on its dark
    // skin; the others carry none.
    auto markPixels = [&](TransparentButton* button) {
        int n = 0;
        const wxPoint at = button->GetScreenPosition();
        for (int x = 4; x < button->GetSize().x - 4; ++x)
            n += near(pixel(shot, at + wxPoint(x, 2)), *wxWHITE, 16) ? 1 : 0;
        return n;
    };
    EXPECT_GE(markPixels(g.buttons[4]), 10);
    EXPECT_EQ(markPixels(g.buttons[0]), 0);

    // Released well outside the button so no click follows. With the leave below, the second and
    // third buttons go back to Normal for later checks.
    wxMouseEvent up(wxEVT_LEFT_UP);
    up.SetPosition(wxPoint(-50, -50));
    g.buttons[2]->GetEventHandler()->ProcessEvent(up);
    wxMouseEvent leave(wxEVT_LEAVE_WINDOW);
    g.buttons[1]->GetEventHandler()->ProcessEvent(leave);
}

// Builds a cache for the picture and counts rebuilds: repeat draws reuse it, while a forced draw
// or a move rebuilds it.
TEST(ParentBackgroundCache, RebuildsOnlyWhenSomethingMoved)
{
    Gallery& g = *g_gallery;
    ParentBackgroundCache cache(g.picture);
    const wxSize size = g.picture->GetSize();
    wxBitmap target(size);
    // The DC is deselected before the image conversion and selected again for the later draws.
    wxMemoryDC dc(target);
    cache.draw(dc, false);
    cache.draw(dc, false);
    EXPECT_EQ(cache.rebuildCount(), 1u);
    // What it draws is the stage's gradient behind the window.
    dc.SelectObject(wxNullBitmap);
    const wxPoint at = g.picture->GetPosition();
    // The picture's position is in its parent's (the stage's) coordinates, the same space
    // stageColourAt paints in. The top-right pixel is compared.
    EXPECT_PRED3(near, pixel(target.ConvertToImage(), wxPoint(size.x - 1, 0)), stageColourAt(at + wxPoint(size.x - 1, 0)), 2);
    dc.SelectObject(target);

    cache.draw(dc, true);
    EXPECT_EQ(cache.rebuildCount(), 2u);
    g.picture->Move(at + wxPoint(3, 0));
    cache.draw(dc, false);
    EXPECT_EQ(cache.rebuildCount(), 3u);
    // Left of the parent's client area nothing is drawn or rebuilt.
    g.picture->SetSize(-1, at.y, size.x, size.y, wxSIZE_ALLOW_MINUS_ONE);
    ASSERT_EQ(g.picture->GetPosition().x, -1);
    cache.draw(dc, true);
    EXPECT_EQ(cache.rebuildCount(), 3u);
    // Moved back so later checks see the original layout.
    g.picture->Move(at);
}

// The sizes a size control announces while the recorder lives.
struct SizeEvents {
    explicit SizeEvents(WXSizeControl& control) : control(control)
    {
        control.Bind(EVT_WXSIZECONTROL_CHANGED, &SizeEvents::onChanged, this);
    }
    ~SizeEvents() { control.Unbind(EVT_WXSIZECONTROL_CHANGED, &SizeEvents::onChanged, this); }
    // Values are kept in arrival order, one per announced change.
    void onChanged(WXSizeControlEvent& event) { values.push_back(event.getValue()); }

    WXSizeControl& control;
    std::vector<i64> values;
};

TEST(SizeControlUI, HoldingIncRepeatsOneEventPerChange)
{
    Gallery& g = *g_gallery;
    WXSizeControl& control = *g.sizeControl;
    // Starting at 0 lets the expected sequence be built from 0 with stepSize alone.
    control.setSelectedSize(0);
    SizeEvents events(control);
    std::vector<i64>& values = events.values;
    // The control was created with wxID_ANY yet is expected to carry this fixed id. The limits
    // check expects the same after asking for 4242.
    EXPECT_EQ(control.GetId(), 13010);

    // Real input through the system, so it needs the window on screen and the pointer free.
    wxUIActionSimulator sim;
    const wxRect inc = control.buttonRect(WXSizeControl::Inc);
    // The centre of the Inc button's rectangle, in screen coordinates.
    sim.MouseMove(control.ClientToScreen(inc.GetPosition() + wxPoint(inc.width / 2, inc.height / 2)));
    ASSERT_TRUE(pumpUntil([&] { return control.buttonState(WXSizeControl::Inc) == WXSizeControl::Hover; }))
        << "the pointer did not reach the Inc button";
    sim.MouseDown();
    // Holding the button must repeat. The result is kept and asserted only after the button is
    // released, so a failure still leaves the mouse up.
    const bool repeated = pumpUntil([&] { return values.size() >= 5; });
    sim.MouseUp();
    // Waits for the capture to go, the sign that the release has been handled.
    pumpUntil([&] { return !control.HasCapture(); });
    const std::size_t atRelease = values.size();
    // A further 200 ms to catch steps after the release. At most one event already under way is
    // allowed.
    pumpFor(200);

    ASSERT_TRUE(repeated) << "holding Inc gave " << values.size() << " events";
    EXPECT_LE(values.size(), atRelease + 1) << "steps went on after the release";
    i64 previous = 0;
    // Each event is exactly one step from the last: the first is 0 + stepSize(0), the next adds
    // stepSize of that, with nothing skipped or repeated.
    for (i64 value : values) {
        EXPECT_EQ(value, previous + WXSizeControl::stepSize(previous));
        previous = value;
    }
    EXPECT_EQ(control.getSelectedSize(), values.back());
}

TEST(SizeControlUI, TypedSizeThenTabSendsOneEventAndInvalidTextTurnsRed)
{
    Gallery& g = *g_gallery;
    WXSizeControl& control = *g.sizeControl;
    // A start value other than 5G, so committing 5G is a real change.
    control.setSelectedSize(1000000000);
    SizeEvents events(control);
    std::vector<i64>& values = events.values;
    wxTextCtrl& box = *control.textBox();
    wxUIActionSimulator sim;

    box.SetFocus();
    ASSERT_TRUE(pumpUntil([&] { return wxWindow::FindFocus() == &box; })) << "the text box did not get the focus";
    // Selecting everything makes the typed text replace the old value.
    box.SelectAll();
    // Decimal units are expected: "5G" becomes 5,000,000,000 and is shown again as "5.00 GB".
    sim.Text("5G");
    ASSERT_TRUE(pumpUntil([&] { return box.GetValue() == "5G"; })) << box.GetValue();
    // Tab moves the focus to the next window, and leaving the box is what commits the typed value.
    sim.Char(WXK_TAB);
    ASSERT_TRUE(pumpUntil([&] { return !values.empty(); })) << "no event after Tab";
    // Waits a little longer to be sure a single commit gives only one event.
    pumpFor(150);
    EXPECT_EQ(values, std::vector<i64>{5000000000});
    EXPECT_EQ(control.getSelectedSize(), 5000000000);
    EXPECT_EQ(box.GetValue(), "5.00 GB");

    values.clear();
    box.SetFocus();
    ASSERT_TRUE(pumpUntil([&] { return wxWindow::FindFocus() == &box; }));
    box.SelectAll();
    // Text that does not parse turns the box red while still typing, before any Tab.
    sim.Text("5 zb");
    ASSERT_TRUE(pumpUntil([&] { return box.GetBackgroundColour() == *wxRED; })) << "the invalid text stayed white";
    sim.Char(WXK_TAB);
    // Leaving with invalid text still moves the focus.
    ASSERT_TRUE(pumpUntil([&] { return wxWindow::FindFocus() != &box; }));
    pumpFor(150);
    // No event, the earlier selection, the text left as typed, and the red background kept.
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(control.getSelectedSize(), 5000000000);
    EXPECT_EQ(box.GetValue(), "5 zb");
    EXPECT_EQ(box.GetBackgroundColour(), *wxRED);
}

TEST(SizeControl, LimitsClampAndDisabledButtonsDoNothing)
{
    // Its own control at (400,240), so the limits changed here don't disturb the gallery's
    // control.
    auto* control = new WXSizeControl(g_gallery->stage, 4242, wxPoint(400, 240), wxSize(300, 28));
    const OEM::Group& skin = skins("SizeControl");
    auto b = [&skin](const char* name) { return bitmapFromValue(skin.value(name)); };
    control->setMinBitmaps(b("MinNormal"), b("MinHover"), b("MinPushing"), b("MinDisabled"));
    control->setDecBitmaps(b("DecNormal"), b("DecHover"), b("DecPushing"), b("DecDisabled"));
    control->setDefBitmaps(b("DefNormal"), b("DefHover"), b("DefPushing"), b("DefDisabled"));
    control->setIncBitmaps(b("IncNormal"), b("IncHover"), b("IncPushing"), b("IncDisabled"));
    control->setMaxBitmaps(b("MaxNormal"), b("MaxHover"), b("MaxPushing"), b("MaxDisabled"));
    EXPECT_EQ(control->GetId(), 13010);
    {
        SizeEvents sizes(*control);
        const std::vector<i64>& events = sizes.values;
        // Press and release at 2 px inside the button's rectangle, sent synchronously to the
        // control without the real pointer.
        auto press = [control](WXSizeControl::Button button) {
            const wxRect r = control->buttonRect(button);
            wxMouseEvent down(wxEVT_LEFT_DOWN);
            down.SetPosition(r.GetPosition() + wxPoint(2, 2));
            control->GetEventHandler()->ProcessEvent(down);
            wxMouseEvent up(wxEVT_LEFT_UP);
            up.SetPosition(r.GetPosition() + wxPoint(2, 2));
            control->GetEventHandler()->ProcessEvent(up);
        };

        // setMinSize above the maximum raises it and moves the selection, without an event.
        control->setMaxSize(1000);
        control->setSelectedSize(500);
        const std::size_t before = events.size();
        control->setMinSize(2000);
        EXPECT_EQ(control->getMaxSize(), 2000);
        EXPECT_EQ(control->getSelectedSize(), 2000);
        EXPECT_EQ(control->textBox()->GetValue(), "2.00 kB");
        // Setting the same value again, like every setter here, must not announce an event.
        control->setSelectedSize(2000);
        EXPECT_EQ(events.size(), before);

        // A step larger than the distance to a limit stops at the limit.
        control->setMinSize(0);
        control->setMaxSize(1200000);
        control->setSelectedSize(1100000);
        press(WXSizeControl::Inc);
        EXPECT_EQ(control->getSelectedSize(), 1200000);
        EXPECT_EQ(events.back(), 1200000);
        const std::size_t atMaximum = events.size();
        // At the maximum Inc and Max are drawn disabled and do nothing.
        EXPECT_EQ(control->buttonState(WXSizeControl::Inc), WXSizeControl::Disabled);
        press(WXSizeControl::Inc);
        press(WXSizeControl::Max);
        EXPECT_EQ(control->getSelectedSize(), 1200000);
        EXPECT_EQ(events.size(), atMaximum);
        // Dec from 100,000 stops at the minimum 0.
        control->setSelectedSize(100000);
        press(WXSizeControl::Dec);
        EXPECT_EQ(control->getSelectedSize(), 0);
        press(WXSizeControl::Max);
        EXPECT_EQ(control->getSelectedSize(), 1200000);
        press(WXSizeControl::Min);
        EXPECT_EQ(control->getSelectedSize(), 0);

        // Def above the maximum raises the maximum to it first.
        control->setDefaultSize(5000000);
        press(WXSizeControl::Def);
        EXPECT_EQ(control->getMaxSize(), 5000000);
        EXPECT_EQ(control->getSelectedSize(), 5000000);

        // A disabled control does nothing.
        control->Disable();
        // The button states are refreshed by hand after Disable before the press is tried.
        control->updateButtonStates();
        press(WXSizeControl::Min);
        EXPECT_EQ(control->getSelectedSize(), 5000000);
    }
    // Destroyed after the recorder's scope ends, so the unbind happens while the control still
    // exists.
    control->Destroy();
}

// --- toggle --------------------------------------------------------------------------------

struct ToggleFixture {
    TransparentButton* button;
    WXToggleButtonController toggle;
    int clicks = 0;

    ToggleFixture()
    {
        button = new TransparentButton(g_gallery->stage, wxID_ANY);
        button->SetPosition(wxPoint(600, 200));
        toggle.loadFromGroup(skins("ButtonPartitionSelected"));
        toggle.setWindow(button);
        button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { ++clicks; });
    }
    // Detaches the controller before destroying the button.
    ~ToggleFixture()
    {
        toggle.setWindow(nullptr);
        button->Destroy();
    }
    void send(wxEventType type)
    {
        wxMouseEvent event(type);
        // (10,10) lies inside the skinned button, and the event object is set to the button.
        event.SetPosition(wxPoint(10, 10));
        event.SetEventObject(button);
        button->GetEventHandler()->ProcessEvent(event);
    }
};

// Each case has a name, whether the button is enabled, the mouse events, and the expected down
// state and click count.
TEST(ToggleButton, FlipsOnlyOnAPressAndReleaseOfAnEnabledButton)
{
    struct Case {
        const char* name;
        bool enabled;
        std::vector<wxEventType> events;
        bool down;
        int clicks;
    };
    const Case cases[] = {
        {"press, release", true, {wxEVT_LEFT_DOWN, wxEVT_LEFT_UP}, true, 1},
        {"twice", true, {wxEVT_LEFT_DOWN, wxEVT_LEFT_UP, wxEVT_LEFT_DOWN, wxEVT_LEFT_UP}, false, 2},
        {"press, leave, release", true, {wxEVT_LEFT_DOWN, wxEVT_LEAVE_WINDOW, wxEVT_LEFT_UP}, false, 1},
        {"release alone", true, {wxEVT_LEFT_UP}, false, 0},
        {"disabled", false, {wxEVT_LEFT_DOWN, wxEVT_LEFT_UP}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture per case, so no case inherits another's state.
        ToggleFixture f;
        f.button->Enable(c.enabled);
        for (wxEventType type : c.events)
            f.send(type);
        EXPECT_EQ(f.toggle.getDown(), c.down);
        EXPECT_FALSE(f.toggle.isPushing());
        // The owner learns of a toggle through the button's click. In the leave case the
        // release still lands on the button, which clicks; the toggle has let the press go.
        EXPECT_EQ(f.clicks, c.clicks);
    }
}

TEST(ToggleButton, GivesTheButtonTheImagesOfItsState)
{
    ToggleFixture f;
    const wxColour upNormal = centreColour(bitmapFromValue(skins("ButtonPartitionSelected").value("UpNormal")));
    const wxColour upHover = centreColour(bitmapFromValue(skins("ButtonPartitionSelected").value("UpHover")));
    const wxColour upPushing = centreColour(bitmapFromValue(skins("ButtonPartitionSelected").value("UpPushing")));
    const wxColour downNormal = centreColour(bitmapFromValue(skins("ButtonPartitionSelected").value("DownNormal")));
    EXPECT_EQ(centreColour(f.button->GetBitmap()), upNormal);
    EXPECT_EQ(centreColour(f.button->GetBitmapCurrent()), upHover);
    // While pressed, both the normal and hover images show UpPushing.
    f.send(wxEVT_LEFT_DOWN);
    EXPECT_EQ(centreColour(f.button->GetBitmap()), upPushing);
    EXPECT_EQ(centreColour(f.button->GetBitmapCurrent()), upPushing);
    // After the release the toggle is down and its normal image is DownNormal.
    f.send(wxEVT_LEFT_UP);
    EXPECT_EQ(centreColour(f.button->GetBitmap()), downNormal);
    EXPECT_TRUE(f.button->GetBitmapDisabled().IsOk());
    // Disabled (a clone runs), a toggle that is down keeps its look greyed, the check mark
    // included; one that is up shows the skin's disabled image.
    const wxBitmap skinDisabled = bitmapFromValue(skins("ButtonPartitionSelected").value("Disabled"));
    // While down, the disabled image is expected to be DownNormal greyed, not the skin's Disabled
    // image; the check also requires the two to differ.
    const wxColour downGreyed =
        centreColour(bitmapFromValue(skins("ButtonPartitionSelected").value("DownNormal")).ConvertToDisabled());
    EXPECT_EQ(centreColour(f.button->GetBitmapDisabled()), downGreyed);
    EXPECT_NE(downGreyed, centreColour(skinDisabled));
    // Once up, the skin's Disabled image is used. The toggle is then put back down.
    f.toggle.setDown(false);
    f.toggle.updateButton();
    EXPECT_EQ(centreColour(f.button->GetBitmapDisabled()), centreColour(skinDisabled));
    f.toggle.setDown(true);
    f.toggle.updateButton();

    // Only UpNormal and DownNormal: the hover image stays as the button had it.
    OEM::Group partial("Partial", "");
    partial.addValue("UpNormal", pngBlob(*wxRED));
    partial.addValue("DownNormal", pngBlob(*wxBLUE));
    WXToggleButtonController other;
    other.loadFromGroup(partial);
    other.setWindow(f.button);
    EXPECT_EQ(centreColour(f.button->GetBitmap()), *wxRED);
    // The pressed image takes UpNormal. The hover image stays the one the first controller set,
    // DownHover because that toggle is down.
    EXPECT_EQ(centreColour(f.button->GetBitmapPressed()), *wxRED);
    EXPECT_EQ(centreColour(f.button->GetBitmapCurrent()),
              centreColour(f.toggle.stateBitmap(WXToggleButtonController::DownHover)));
    // Detached before the local controller goes out of scope.
    other.setWindow(nullptr);
}

TEST(ToggleButton, LabelIsDrawnCentredAndKeepsTransparency)
{
    ToggleFixture f;
    const wxBitmap skin = f.toggle.stateBitmap(WXToggleButtonController::UpNormal);
    ASSERT_TRUE(skin.IsOk());
    // An empty label leaves the state image unchanged at its centre.
    f.toggle.setLabel("");
    EXPECT_EQ(centreColour(f.toggle.stateBitmap(WXToggleButtonController::UpNormal)), centreColour(skin));

    // A wide label. The transparent corner must keep alpha 0 and the centre must stay opaque.
    f.toggle.setLabel("WW");
    const wxImage labelled = f.toggle.stateBitmap(WXToggleButtonController::UpNormal).ConvertToImage();
    const wxImage plain = skin.ConvertToImage();
    ASSERT_TRUE(labelled.HasAlpha());
    EXPECT_EQ(labelled.GetAlpha(0, 0), 0) << "the transparent corner lost its alpha";
    EXPECT_EQ(labelled.GetAlpha(labelled.GetWidth() / 2, labelled.GetHeight() / 2), 255);
    int changed = 0;
    // Counts middle-row pixels whose red differs from the plain skin. At least one must differ.
    for (int x = 0; x < plain.GetWidth(); ++x)
        changed += labelled.GetRed(x, plain.GetHeight() / 2) != plain.GetRed(x, plain.GetHeight() / 2);
    EXPECT_GT(changed, 0) << "no label in the middle row";
    // The label is centred: the edges of the middle row are untouched.
    EXPECT_EQ(labelled.GetRed(4, plain.GetHeight() / 2), plain.GetRed(4, plain.GetHeight() / 2));
    EXPECT_EQ(labelled.GetRed(plain.GetWidth() - 5, plain.GetHeight() / 2),
              plain.GetRed(plain.GetWidth() - 5, plain.GetHeight() / 2));
    // Colours and fonts come from the skin.
    EXPECT_EQ(f.toggle.textColour(WXToggleButtonController::DownNormal), *wxWHITE);
    EXPECT_EQ(f.toggle.font(WXToggleButtonController::DownNormal).GetWeight(), wxFONTWEIGHT_BOLD);
    EXPECT_EQ(f.toggle.font(WXToggleButtonController::UpNormal).GetWeight(), wxFONTWEIGHT_NORMAL);
    // An unknown state number is named "Unknown".
    EXPECT_STREQ(WXToggleButtonController::stateName(7), "Unknown");
}

// --- skin helpers --------------------------------------------------------------------------

TEST(SkinHelpers, ApplyButtonBitmapsCountsAndFallsBackToDefault)
{
    const wxColour red = *wxRED, green = *wxGREEN, blue = *wxBLUE, grey(0x80, 0x80, 0x80);
    // One is a string rather than a blob, the other a 4-byte blob that does not decode as an
    // image.
    const OEM::Variant notAnImage("not an image"), badBlob("PNG?", 4);
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, OEM::Variant>> values;
        int count;
        // Expected centre colours: normal, current, pressed, disabled, focused (null: unset).
        std::vector<wxColour> colours;
    };
    // Default fills the current, pressed and focus images when those are missing, but never the
    // disabled one. The count is the number of images taken from the group.
    const Case cases[] = {
        {"only Default", {{"Default", pngBlob(red)}}, 1, {red, red, red, wxNullColour, red}},
        {"Selected not an image", {{"Default", pngBlob(red)}, {"Selected", badBlob}}, 1, {red, red, red, wxNullColour, red}},
        {"all five",
         {{"Default", pngBlob(red)}, {"Disabled", pngBlob(grey)}, {"Hover", pngBlob(green)}, {"Selected", pngBlob(blue)},
          {"Focus", pngBlob(green)}},
         5,
         {red, green, blue, grey, green}},
        {"no Default", {{"Hover", pngBlob(green)}, {"Default", notAnImage}}, 1,
         {wxNullColour, green, wxNullColour, wxNullColour, wxNullColour}},
        {"empty group", {}, 0, {wxNullColour, wxNullColour, wxNullColour, wxNullColour, wxNullColour}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OEM::Group group("Skin", "");
        for (const auto& [name, variant] : c.values)
            group.addValue(name, variant);
        // Each case gets a new button, destroyed after the checks.
        auto* button = new TransparentButton(g_gallery->stage, wxID_ANY);
        EXPECT_EQ(applyButtonBitmaps(*button, group), c.count);
        const wxBitmap states[] = {button->GetBitmap(), button->GetBitmapCurrent(), button->GetBitmapPressed(),
                                   button->GetBitmapDisabled(), button->GetBitmapFocus()};
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(centreColour(states[i]), c.colours[i]) << "state " << i;
        button->Destroy();

        // A library button takes the same.
        auto* native = new wxBitmapButton(g_gallery->stage, wxID_ANY, wxBitmapBundle(), wxPoint(600, 300));
        EXPECT_EQ(applyButtonBitmaps(*native, group), c.count);
        EXPECT_EQ(centreColour(native->GetBitmapPressed()), c.colours[2]);
        native->Destroy();
    }
}

TEST(SkinHelpers, AddGroupImagesReportsMissingAndUndecodableImages)
{
    OEM::Group group("Icons", "");
    group.addValue("ok", pngBlob(*wxRED));
    group.addValue("warn", pngBlob(*wxGREEN));
    group.addValue("bad", OEM::Variant("PNG?", 4));
    group.addValue("text", OEM::Variant("not a blob"));
    // An 8×8 list without masks, the default size pngBlob makes.
    wxImageList list(8, 8, false);

    std::map<std::string, int> all = {{"ok", 99}, {"warn", 99}};
    // Indices follow the list's growth: ok and warn take 0 and 1.
    EXPECT_TRUE(addGroupImages(list, all, group));
    EXPECT_EQ(all["ok"], 0);
    EXPECT_EQ(all["warn"], 1);

    std::map<std::string, int> some = {{"bad", 99}, {"missing", 99}, {"ok", 99}, {"text", 99}, {"warn", 99}};
    // False when any name is missing or does not decode. Those names get −1 and add nothing, while
    // ok and warn are added again as 2 and 3, making 4 images in all.
    EXPECT_FALSE(addGroupImages(list, some, group));
    EXPECT_EQ(some["bad"], -1);
    EXPECT_EQ(some["missing"], -1);
    EXPECT_EQ(some["text"], -1);
    EXPECT_EQ(some["ok"], 2);
    EXPECT_EQ(some["warn"], 3);
    EXPECT_EQ(list.GetImageCount(), 4);

    std::map<std::string, int> none;
    // An empty request succeeds.
    EXPECT_TRUE(addGroupImages(list, none, group));
}

TEST(SkinHelpers, ImageGroupAndSetters)
{
    OEM::Group group("Logo", "");
    auto* bitmap = new TransparentBitmap(g_gallery->stage, 42);
    // The id 42 is replaced by wxID_STATIC.
    EXPECT_EQ(bitmap->GetId(), wxID_STATIC);
    // An empty group and then an undecodable Image both fail. Only a decodable Image succeeds,
    // giving its 12-px width.
    EXPECT_FALSE(applyImageGroup(*bitmap, group));
    group.addValue("Image", OEM::Variant("PNG?", 4));
    EXPECT_FALSE(applyImageGroup(*bitmap, group));
    group.removeValue("Image");
    group.addValue("Image", pngBlob(*wxBLUE, 12, 10));
    EXPECT_TRUE(applyImageGroup(*bitmap, group));
    EXPECT_EQ(bitmap->GetBitmap().GetWidth(), 12);
    bitmap->Destroy();

    auto* button = new TransparentButton(g_gallery->stage, wxID_ANY);
    // An integer value is not an image and fails. A PNG blob succeeds and becomes the button's
    // image.
    EXPECT_FALSE(setButtonBitmapFromValue(*button, OEM::Value("x", OEM::Variant(7))));
    EXPECT_TRUE(setButtonBitmapFromValue(*button, OEM::Value("x", pngBlob(*wxRED))));
    EXPECT_EQ(centreColour(button->GetBitmap()), *wxRED);
    button->Destroy();
    EXPECT_FALSE(animationFromValue(OEM::Value("x", OEM::Variant("GIF?", 4))).IsOk());
}

TEST(SkinHelpers, EditionCarriesEverySkinImage)
{
    const OEM::Group& size = skins("SizeControl");
    int images = 0;
    // Five buttons times four states, so all 20 images must decode.
    for (const char* button : {"Min", "Dec", "Def", "Inc", "Max"})
        for (const char* state : {"Normal", "Hover", "Pushing", "Disabled"})
            images += bitmapFromValue(size.value(std::string(button) + state)).IsOk();
    EXPECT_EQ(images, 20);
    const OEM::Group& toggle = skins("ButtonPartitionSelected");
    // Every toggle state needs an image and a TextColor value under its state name.
    for (int state = 0; state < WXToggleButtonController::StateCount; ++state) {
        const std::string name = WXToggleButtonController::stateName(state);
        EXPECT_TRUE(bitmapFromValue(toggle.value(name)).IsOk()) << name;
        EXPECT_GE(toggle.valueIndex(name + "TextColor"), 0) << name;
    }
}

// --- transparent text ------------------------------------------------------------------------

TEST(TransparentText, TakesTheStaticIdAndLaysOutItsLabel)
{
    auto* label = new TransparentText(g_gallery->stage, 1234, "one two");
    EXPECT_EQ(label->GetId(), wxID_STATIC);
    // Both style flags must be set whatever the creator asked for.
    EXPECT_EQ(label->GetWindowStyleFlag() & (wxFULL_REPAINT_ON_RESIZE | wxST_NO_AUTORESIZE),
              wxFULL_REPAINT_ON_RESIZE | wxST_NO_AUTORESIZE);
    label->SetLabel("first line that is long enough\nsecond");
    // At a huge width the explicit newline gives exactly two lines. With wrapping off, a narrow
    // width still gives one line.
    EXPECT_EQ(label->layout(99999).size(), 2u);
    label->setWrap(false);
    EXPECT_EQ(label->layout(10).size(), 1u);
    label->setWrap(true);
    // At 60 px the long first line wraps, giving more than two lines.
    const std::size_t narrow = label->layout(60).size();
    EXPECT_GT(narrow, 2u);
    // The label takes the width and grows tall enough for every line at the height of "Ag".
    label->fitToWidth(60, true);
    EXPECT_EQ(label->GetSize().x, 60);
    const int lineHeight = label->GetTextExtent("Ag").y;
    EXPECT_GE(label->GetSize().y, static_cast<int>(narrow) * lineHeight);
    label->Destroy();
}

// --- styles ----------------------------------------------------------------------------------

// A controller whose styles group is the test's own.
class StyledController : public Application::GUIController {
public:
    const OEM::Group& stylesGroup() override { return styles; }
    OEM::Group styles{"Styles", ""};
};

TEST(Styles, GradientPanelAndStateIndicatorTakeTheirStyle)
{
    // The cast relies on OnInit creating the application's controller as a StyledController.
    auto& controller = static_cast<StyledController&>(*Application::GUIController::instance);
    OEM::Group& styles = controller.styles;
    OEM::Group* page = styles.addGroup("Page");
    // The integers are read with the low byte as red and the high byte as blue: 0x0000FF is
    // expected as red and 0xFF0000 as blue.
    page->addValue("GradientStartColor", OEM::Variant(i32{0x0000FF}));
    page->addValue("GradientEndColor", OEM::Variant(i32{0xFF0000}));
    OEM::Group* mirrored = styles.addGroup("Mirrored");
    mirrored->addValue("GradientStartColor", OEM::Variant(i32{0x00FF00}));
    // A value that is not an integer gives white, as the check below expects.
    mirrored->addValue("GradientEndColor", OEM::Variant("not a colour"));
    mirrored->addValue("GradientStyle", OEM::Variant(i32{3}));
    OEM::Group* incomplete = styles.addGroup("Incomplete");
    // A start colour alone is not enough: applying this style throws.
    incomplete->addValue("GradientStartColor", OEM::Variant(i32{0}));
    OEM::Group* indicator = styles.addGroup("Indicator");
    // Images of 10 and 12 px. The indicator's best height must be the larger of 12 and the text's
    // height.
    indicator->addValue("OnImage", pngBlob(*wxGREEN, 10, 10));
    indicator->addValue("OffImage", pngBlob(*wxRED, 12, 12));

    auto* panel = new GradientPanel(g_gallery->stage, wxID_ANY);
    EXPECT_EQ(panel->gradientStyle(), 0);
    controller.applyStyle(panel, "Page");
    EXPECT_EQ(panel->startColour(), *wxRED);
    EXPECT_EQ(panel->endColour(), *wxBLUE);
    EXPECT_EQ(panel->gradientStyle(), 1);  // no GradientStyle: horizontal
    controller.applyStyle(panel, "Mirrored");
    EXPECT_EQ(panel->startColour(), *wxGREEN);
    EXPECT_EQ(panel->endColour(), *wxWHITE);  // not an int: white
    EXPECT_EQ(panel->gradientStyle(), 3);
    EXPECT_THROW(controller.applyStyle(panel, "Incomplete"), OEM::OEMError);
    panel->Destroy();

    auto* state = new StateIndicator(g_gallery->stage, wxID_ANY, "SMART", wxPoint(500, 260));
    controller.applyStyle(state, "Indicator");
    EXPECT_EQ(centreColour(state->onImage()), *wxGREEN);
    EXPECT_EQ(centreColour(state->offImage()), *wxRED);
    EXPECT_EQ(state->GetBestSize().y, std::max(12, state->GetTextExtent("SMART").y));
    state->setState(true);
    EXPECT_TRUE(state->getState());
    // Page has no OnImage, so applying it to an indicator throws.
    EXPECT_THROW(controller.applyStyle(state, "Page"), OEM::OEMError);  // no OnImage
    state->Destroy();
}

// ---------------------------------------------------------------------------------------------

class GalleryApp : public wxApp {
public:
    // The order matters: the PNG handler comes first for every image decode, and the controller
    // comes before the gallery, because the skins are read from it.
    bool OnInit() override
    {
        wxImage::AddHandler(new wxPNGHandler());
        m_controller = std::make_unique<StyledController>();
        g_gallery = new Gallery();
        g_gallery->Show();
        g_gallery->Raise();
        // Deferred until the main loop runs, so pumpUntil finds an active loop and the window can
        // map.
        CallAfter([this] {
            // Let the window map and paint before the checks look at it.
            pumpUntil([] { return g_gallery->IsShownOnScreen() && g_gallery->title->backgroundCache().rebuildCount() > 0; });
            g_result = RUN_ALL_TESTS();
            // The gallery is destroyed before the loop ends. OnExit then drops the controller,
            // after the windows.
            g_gallery->Destroy();
            g_gallery = nullptr;
            ExitMainLoop();
        });
        return true;
    }

    int OnExit() override
    {
        m_controller.reset();
        return wxApp::OnExit();
    }

private:
    std::unique_ptr<StyledController> m_controller;
};

}  // namespace

// The application object without wxWidgets' own main, so main can parse GoogleTest's flags first.
wxIMPLEMENT_APP_NO_MAIN(GalleryApp);

int main(int argc, char** argv)
{
    // GoogleTest takes its own flags out of argv, and wxEntry gets the rest.
    testing::InitGoogleTest(&argc, argv);
    // The flag needs a following value. The last one given wins.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--screenshot")
            g_screenshot = argv[i + 1];
    if (g_screenshot.empty())
        g_screenshot = (std::filesystem::temp_directory_path() / "widget-gallery.png").string();
    const int code = wxEntry(argc, argv);
    // A nonzero exit code from wxWidgets wins. Otherwise the result of the checks is returned.
    return code != 0 ? code : g_result;
}
