// The clone page and its partition rows: the time and percent texts of a running clone (a time
// line that adds up, no estimate before there is one), the least and room figures, and - under
// a virtual display, on machine files of image drives - the rows and their variables, the
// target choice, the status line for the engine's verdict, every reason a target is refused
// with inside the page at the smallest window, what reaches the controller from a row, both
// rows in view under a long status, the least size a row offers, and a screenshot of the page
// as an artifact.
#include "CloneMachine.h"
#include "LayoutCheck.h"

#include "framework/gui/TransparentButton.h"
#include "framework/gui/WXSizeControl.h"
#include "framework/gui/WrappingText.h"
#include "disk/engine/ActionType.h"
#include "framework/gui/WXText.h"
#include "ui/TrovikManager.h"
#include "ui/pages/PanelClone.h"
#include "ui/pages/PanelClonePartition.h"

#include <wx/bmpbuttn.h>
#include <wx/choice.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/imagpng.h>
#include <wx/scrolwin.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace ClonePageTestUnit {  // the unit's own names: test binaries are unity builds

using namespace CloneTest;

namespace {

#define NEEDS_DISPLAY()                        \
    if (!UITest::WxEnvironment::withDisplay()) \
    GTEST_SKIP() << "run under a virtual display by ClonePageRun"

TEST(ClonePageTimes, PercentAndTimesFollowTheFractionAndTheElapsedSeconds)
{
    struct Case {
        float fraction;
        u32 elapsed;
        const char* percent;
        const char* elapsedText;
        const char* estimated;  // nullptr: no estimate
        const char* remaining;
    };
    const Case cases[] = {
        {0.0f, 0, "0.0", "0:00", nullptr, nullptr},             // the run has just started
        {0.0004f, 10, "0.0", "0:10", nullptr, nullptr},         // the percent reads 0.0: too early
        {0.002f, 0, "0.2", "0:00", nullptr, nullptr},           // no second has passed
        {0.001f, 1, "0.1", "0:01", "16:40", "16:39"},           // the first estimate
        {0.25f, 754, "25.0", "12:34", "50:16", "37:42"},
        {0.4567f, 60, "45.6", "1:00", "2:12", "1:12"},          // 71.4 s left, rounded up
        {0.999f, 3599, "99.9", "59:59", "1:00:03", "0:04"},
        {0.9999f, 5000, "99.9", "1:23:20", "1:23:21", "0:01"},  // a second is left until the end
        {0.99f, 29, "99.0", "0:29", "0:30", "0:01"},
        {1.0f, 29, "100.0", "0:29", "0:29", "0:00"},
        {1e-6f, 4000000000u, "0.0", "1111111:06:40", nullptr, nullptr},
        {0.001f, 4000000000u, "0.1", "1111111:06:40", "1193046:28:15", "81935:21:35"},  // the whole fits 32 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fraction << " after " << c.elapsed << " s");
        const PanelClone::ProgressTexts texts = PanelClone::progressTexts(c.fraction, c.elapsed);
        EXPECT_EQ(texts.percent, c.percent);
        EXPECT_EQ(texts.elapsedText, c.elapsedText);
        EXPECT_EQ(texts.hasEstimate, c.estimated != nullptr);
        if (c.estimated) {
            EXPECT_EQ(texts.estimatedText, c.estimated);
            EXPECT_EQ(texts.remainingText, c.remaining);
            // The whole is the time spent and the time left, to the second.
            EXPECT_EQ(static_cast<u64>(texts.estimated), static_cast<u64>(texts.elapsed) + texts.remaining);
        }
    }
}

// A run as the page's timer sees it, each tick handing on the whole it showed: at the start no
// estimate; then one whose time left counts down while the fraction agrees with it, and which
// moves (up or down) once the fraction says otherwise by more than a fifth; the time line adds
// up at every tick and says no time is left only at the end.
TEST(ClonePageTimes, TheTimeLineAddsUpFromTheStartAndWhileTheEstimateMoves)
{
    struct Tick {
        float fraction;
        u32 elapsed;
        u32 whole;  // 0: no estimate yet
    };
    // Fractions in 64ths and 256ths, so that the figures are whole.
    const Tick ticks[] = {
        {0.0f, 0, 0},           {0.0f, 1, 0},          {0.0004f, 2, 0},  // the set-up steps
        {0.03125f, 9, 288},                                               // the first estimate
        {0.0625f, 16, 288},     {0.078125f, 20, 288},                     // 256 s: within a fifth
        {0.125f, 64, 512},                                                // the copy is slower
        {0.140625f, 72, 512},                                             // and holds
        {0.375f, 96, 256},                                                // faster again
        {0.9375f, 240, 256},    {0.984375f, 252, 256},                    // the last seconds
        {0.99609375f, 256, 258},                                          // the run outlasted it
        {1.0f, 258, 258}};
    u32 shown = 0;
    for (const Tick& t : ticks) {
        SCOPED_TRACE(testing::Message() << t.fraction << " after " << t.elapsed << " s");
        const PanelClone::ProgressTexts texts = PanelClone::progressTexts(t.fraction, t.elapsed, shown);
        EXPECT_EQ(texts.hasEstimate, t.whole != 0);
        EXPECT_EQ(texts.estimated, t.whole);
        if (texts.hasEstimate) {
            EXPECT_EQ(texts.estimated, texts.elapsed + texts.remaining);
            EXPECT_EQ(texts.remaining == 0, t.fraction >= 1.0f);
        }
        shown = texts.estimated;
    }
}

// A run whose estimate wavers about a minute's edge (steps that report in bursts) shows each
// figure once: it does not go back to a figure it left.
TEST(ClonePageTimes, TheEstimateDoesNotFlipBetweenFigures)
{
    // Estimates of 145, 155, 146, 157, 149, 185, 174 and 178 s in turn, as the fraction jumps
    // and waits: rounded to the nearest minute they would read 2:00, 3:00, 2:00, 3:00 ...
    const std::pair<float, u32> ticks[] = {{0.40f, 58}, {0.40f, 62}, {0.43f, 63}, {0.42f, 66},
                                           {0.45f, 67}, {0.40f, 74}, {0.43f, 75}, {0.45f, 80}};
    std::vector<u32> shown;
    u32 estimate = 0;
    for (const auto& [fraction, elapsed] : ticks) {
        estimate = PanelClone::progressTexts(fraction, elapsed, estimate).estimated;
        if (shown.empty() || shown.back() != estimate)
            shown.push_back(estimate);
    }
    for (size_t i = 0; i < shown.size(); ++i)
        for (size_t j = i + 2; j < shown.size(); ++j)
            EXPECT_NE(shown[i], shown[j]) << "the estimate went back from " << shown[j - 1] << " to " << shown[j];
    EXPECT_LE(shown.size(), 2u);
}

class ClonePage : public CloneMachine {
protected:
    void show()
    {
        // The skins are PNG images, as the program decodes them.
        if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
            wxImage::AddHandler(new wxPNGHandler);
        m_frame = new wxFrame(nullptr, wxID_ANY, "Clone", wxDefaultPosition, wxSize(640, 520));
        m_page = new PanelClone(m_frame, wxID_ANY, wxDefaultPosition, wxSize(400, 300));
        m_page->onOEMChanged();
        m_page->onTranslationChanged();
        m_page->onActiveDeviceChanged();
        m_frame->Show();
        m_frame->Layout();
        settle();
    }
    void settle()
    {
        for (int i = 0; i < 20; ++i)
            wxTheApp->Yield(true);
    }
    void TearDown() override
    {
        if (m_frame)
            delete m_frame;
        CloneMachine::TearDown();
    }
    // The width a vertical scroll bar takes beside a page where the desktop's scroll bars take
    // room (15 px in GTK's own theme, more in some others); overlay scroll bars take none.
    static constexpr int kScrollBarWidth = 16;
    // The page in a page area as the main window's at its smallest (480 x 340, scrolling a
    // taller page), or one of another size; the area is returned.
    wxScrolledWindow* showInPageArea(int height = 340, int width = 480)
    {
        if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
            wxImage::AddHandler(new wxPNGHandler);
        m_frame = new wxFrame(nullptr, wxID_ANY, "Clone");
        m_frame->SetClientSize(width, height);
        auto* area = new wxScrolledWindow(m_frame, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxVSCROLL);
        area->SetScrollRate(0, 10);
        auto* sizer = new wxBoxSizer(wxHORIZONTAL);
        area->SetSizer(sizer);
        m_page = new PanelClone(area, wxID_ANY, wxDefaultPosition, wxSize(400, 300));
        m_page->SetSize(area->GetClientSize());
        m_page->SetMinSize(wxDefaultSize);
        sizer->Add(m_page, 1, wxEXPAND);
        m_page->onOEMChanged();
        m_page->onTranslationChanged();
        m_page->onActiveDeviceChanged();
        m_frame->Show();
        area->FitInside();
        area->Layout();
        settle();
        return area;
    }
    // Chooses the target of that device name as a user does.
    void chooseTarget(const std::string& name)
    {
        const auto& targets = controller().targetList();
        for (u32 i = 0; i < targets.size(); ++i)
            if (std::string(targets[i]->identifier()).ends_with("/dev/veldrin/" + name)) {
                m_page->targetChoice()->SetSelection(static_cast<int>(i));
                wxCommandEvent choice(wxEVT_CHOICE, PanelClone::ID_TARGET);
                m_page->onTargetChoice(choice);
                settle();
                return;
            }
        FAIL() << "no target " << name;
    }
    std::string status2() const { return m_page->statusLine2()->GetLabel().utf8_string(); }
    // The frame as it stands, as an artifact a person can look at.
    void saveShot(const std::string& name)
    {
        m_frame->Refresh();
        m_frame->Update();
        settle();
        wxClientDC dc(m_frame);
        const wxSize size = m_frame->GetClientSize();
        wxBitmap shot(size);
        wxMemoryDC memory(shot);
        memory.Blit(0, 0, size.x, size.y, &dc, 0, 0);
        memory.SelectObject(wxNullBitmap);
        std::filesystem::create_directories(UI_ARTIFACT_DIR);
        EXPECT_TRUE(shot.ConvertToImage().SaveFile(std::string(UI_ARTIFACT_DIR) + "/" + name, wxBITMAP_TYPE_PNG));
    }

    wxFrame* m_frame = nullptr;
    PanelClone* m_page = nullptr;
};

TEST_F(ClonePage, RowsShowTheActiveDrivesPartitionsAndTheirVariables)
{
    NEEDS_DISPLAY();
    // An EFI System partition and a basic-data partition, without file systems.
    build({{"sda", 64 * kMiB, "-n1:2048:+16M -t1:EF00 -n2:0:+16M -t2:0700"}, {"sdb", 64 * kMiB, ""}, {"sdc", 64 * kMiB, kMbrOne}});
    if (IsSkipped() || HasFatalFailure())
        return;
    activate("sda");
    show();

    ASSERT_EQ(m_page->rows().size(), 2u);
    const PanelClonePartition& efi = *m_page->rows()[0];
    EXPECT_TRUE(efi.isReady());
    EXPECT_EQ(efi.variables().get("Bootable"), "true");
    EXPECT_EQ(efi.variables().get("PartitionType"), "EFISystem");
    EXPECT_EQ(efi.variables().get("FileSystem"), "UNKNOWN");
    EXPECT_EQ(efi.variables().get("CanResize"), "false");
    EXPECT_EQ(efi.variables().get("OffsetInDevice"), std::to_string(2048 * 512));
    EXPECT_EQ(efi.variables().get("FileSystemSize"), std::to_string(16 * kMiB));
    EXPECT_EQ(efi.variables().get("VolumeStatus"), "None");
    EXPECT_FALSE(efi.sizeControl()->IsShown()) << "a partition without a volume has no size to choose";
    EXPECT_NE(efi.resizeStatusText().find("Copied as it is"), std::string::npos) << efi.resizeStatusText();
    EXPECT_EQ(m_page->rows()[1]->variables().get("Bootable"), "false");
    EXPECT_TRUE(efi.isSelected()) << "a partition seen for the first time is selected";
    // The rows read as words: the partition's type and its file system by name, none of the
    // variables' internal names.
    EXPECT_EQ(efi.descriptionText().utf8_string(), "16.8 MB EFI system partition at 1.0 MB, file system not recognised");
    EXPECT_EQ(m_page->rows()[1]->descriptionText().utf8_string(),
              "16.8 MB Windows data partition at 17.8 MB, file system not recognised");

    // The target choice lists the other drives and shows the chosen one (the empty sdb).
    EXPECT_EQ(m_page->targetChoice()->GetCount(), 2u);
    EXPECT_EQ(m_page->targetChoice()->GetSelection(), 0);
    EXPECT_EQ(status2(), "Ready to clone.");
    EXPECT_TRUE(m_page->startButton()->GetBitmapLabel().IsOk()) << "the start button's skin";
    EXPECT_GE(m_page->startButton()->GetSize().x, 32) << "the start button's skin";
    EXPECT_TRUE(m_page->startButton()->IsEnabled());
    EXPECT_FALSE(m_page->cancelButton()->IsEnabled());

    // Choosing the partitioned drive: the verdict says why not, and start stays disabled.
    m_page->targetChoice()->SetSelection(1);
    wxCommandEvent choice(wxEVT_CHOICE, PanelClone::ID_TARGET);
    m_page->onTargetChoice(choice);
    EXPECT_EQ(controller().validate(), Clone::TargetNotEmpty);
    EXPECT_NE(status2().find("holds partitions"), std::string::npos) << status2();
    // and the way out: the page that empties the drive.
    EXPECT_NE(status2().find("erase it first on the Erase page (Tools, then Erase)."), std::string::npos) << status2();
    EXPECT_FALSE(m_page->startButton()->IsEnabled());

    // Pressing start then does nothing once it has read the drives again (on a thread of its
    // own, which the page's timer waits for; bounded: a minute).
    wxCommandEvent start(wxEVT_BUTTON, PanelClone::ID_START);
    m_page->onStart(start);
    for (int i = 0; i < 3000 && m_page->checking(); ++i) {
        wxTheApp->Yield(true);
        m_page->onTimer();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(m_page->checking());
    EXPECT_FALSE(m_page->isRunning());
    EXPECT_FALSE(controller().isCloning());

    // Busy: neither a row nor the target choice accepts input.
    m_manager->setBusy();
    EXPECT_FALSE(m_page->targetChoice()->IsEnabled());
    EXPECT_FALSE(efi.selectButton()->IsEnabled());
    m_manager->clearBusy();
    EXPECT_TRUE(efi.selectButton()->IsEnabled());

    // A screenshot of the page with its rows.
    m_page->targetChoice()->SetSelection(0);
    m_page->onTargetChoice(choice);
    saveShot("clone-page.png");
}

TEST_F(ClonePage, AnMBRPartitionIsBootableOnlyWithItsActiveFlag)
{
    NEEDS_DISPLAY();
    build({{"sda", 64 * kMiB, "sfdisk start=2048, size=16384, type=c, bootable\nstart=18432, size=16384, type=7"},
           {"sdb", 64 * kMiB, ""}});
    if (IsSkipped() || HasFatalFailure())
        return;
    activate("sda");
    show();
    ASSERT_EQ(m_page->rows().size(), 2u);
    EXPECT_EQ(m_page->rows()[0]->variables().get("Bootable"), "true");
    EXPECT_EQ(m_page->rows()[0]->variables().get("PartitionType"), "MBRPrimary");
    EXPECT_NE(m_page->rows()[0]->descriptionText().Find(" primary partition at "), wxNOT_FOUND)
        << m_page->rows()[0]->descriptionText();
    EXPECT_EQ(m_page->rows()[1]->variables().get("Bootable"), "false");
}

// A target whose logical blocks are not 512 bytes is never chosen by itself; chosen by hand, the
// status line says why it is refused after its verdict.
TEST_F(ClonePage, A4KTargetIsRefusedWithItsReason)
{
    NEEDS_DISPLAY();
    m_driveAttributes["sdb"] = "block-size=\"4096\"";
    build({{"sda", 64 * kMiB, kGptTwo}, {"sdb", 64 * kMiB, ""}});
    if (IsSkipped() || HasFatalFailure())
        return;
    activate("sda");
    show();
    ASSERT_EQ(m_page->targetChoice()->GetCount(), 1u);
    EXPECT_EQ(m_page->targetChoice()->GetSelection(), wxNOT_FOUND);
    m_page->targetChoice()->SetSelection(0);
    wxCommandEvent choice(wxEVT_CHOICE, PanelClone::ID_TARGET);
    m_page->onTargetChoice(choice);
    EXPECT_EQ(controller().validate(), Clone::NotSupported);
    EXPECT_EQ(status2().rfind("This layout cannot be cloned. The target drive has 4096-byte logical blocks", 0), 0u)
        << status2();
    EXPECT_FALSE(m_page->startButton()->IsEnabled());
}

// A drive whose partition table names space past its end (sdb's one partition spoilt to about
// 2 TB): chosen as the target, the status line says it must be erased and why; active, it has
// no rows and the status line says why it cannot be cloned. Both say which entry reaches how
// far, in words.
TEST_F(ClonePage, ADriveWhoseTableReachesPastItsEndIsShownWithItsReason)
{
    NEEDS_DISPLAY();
    m_spoilers["sdb"] = kPastEndSpoiler;
    build({{"sda", 64 * kMiB, kGptTwo}, {"sdb", 64 * kMiB, kMbrOne}});
    if (IsSkipped() || HasFatalFailure())
        return;
    const std::string reason = "In the partition table of $, a primary partition of 2.0 TB at 1.0 MB ends past the "
                               "end of the drive (67.1 MB).";
    auto reasonFor = [&](const std::string& drive) {
        std::string text = reason;
        return text.replace(text.find('$'), 1, drive);
    };
    activate("sda");
    show();
    ASSERT_EQ(m_page->targetChoice()->GetCount(), 1u);
    EXPECT_EQ(m_page->targetChoice()->GetSelection(), wxNOT_FOUND) << "never chosen by itself";
    m_page->targetChoice()->SetSelection(0);
    wxCommandEvent choice(wxEVT_CHOICE, PanelClone::ID_TARGET);
    m_page->onTargetChoice(choice);
    EXPECT_EQ(status2(), reasonFor("the target drive") + " To clone to it, erase it first (Tools, then Erase).");
    // At the room the main window gives the page at its smallest (480 x 340, scrolling a taller
    // page), the long status leaves both partition rows in view: the page grows taller rather
    // than the list hiding one.
    for (int pass = 0; pass < 3; ++pass) {
        settle();
        m_page->SetSize(480, std::max(340, m_page->GetBestSize().y));
        m_page->Layout();
    }
    ASSERT_EQ(m_page->rows().size(), 2u);
    const wxRect second = m_page->rows()[1]->GetRect();
    EXPECT_LE(second.GetBottom(), m_page->partitionList()->GetClientSize().y)
        << "the second row ends at " << second.GetBottom() << ", the list shows " << m_page->partitionList()->GetClientSize().y;
    EXPECT_FALSE(m_page->startButton()->IsEnabled());
    saveShot("clone-page-past-end-target.png");

    // In the main window's page area at its smallest, less the width of a shown scroll bar
    // (where the desktop's scroll bars take room beside the page): the reason still fits the
    // area's height, so that no scroll bar is needed and none takes the width to begin with.
    // (At that width it took a fifth line, the page grew past the area, and the scroll bar the
    // taller page brought made the area narrower still.)
    delete m_frame;
    m_frame = nullptr;
    const int scrollBar = std::max(wxSystemSettings::GetMetric(wxSYS_VSCROLL_X), kScrollBarWidth);
    wxScrolledWindow* area = showInPageArea(340, 480 - scrollBar);
    chooseTarget("sdb");
    settle();
    EXPECT_EQ(status2(), reasonFor("the target drive") + " To clone to it, erase it first (Tools, then Erase).");
    EXPECT_LE(m_page->GetBestSize().y, area->GetClientSize().y) << "the reason needs a scroll bar";
    EXPECT_EQ(m_page->GetSize(), area->GetClientSize());
    const std::vector<std::string> cuts = LayoutCheck::cutsIn(*m_frame);
    EXPECT_TRUE(cuts.empty()) << LayoutCheck::joined(cuts);
    saveShot("clone-page-past-end-target-beside-a-scroll-bar.png");

    activate("sdb");
    settle();
    EXPECT_TRUE(m_page->rows().empty());
    EXPECT_EQ(status2(), "This layout cannot be cloned. " + reasonFor("this drive"));
    EXPECT_FALSE(m_page->startButton()->IsEnabled());
    saveShot("clone-page-past-end-source.png");
}

// In a page area that scrolls a taller page, as the main window's does, the page is as tall as
// the status it shows needs: a long one (a refused target's reason) makes it taller, the next
// target's short one gives the height back, and the status and the Start and Cancel labels
// always end inside the page. The area is 20 px lower than the smallest window's, where the
// longest reason still fits (the next case), so that the reason needs more than it has.
TEST_F(ClonePage, ThePageFollowsTheHeightOfTheStatusItShows)
{
    NEEDS_DISPLAY();
    m_spoilers["sdb"] = kPastEndSpoiler;
    build({{"sda", 64 * kMiB, kGptTwo}, {"sdb", 64 * kMiB, kMbrOne}, {"sdc", 64 * kMiB, ""}});
    if (IsSkipped() || HasFatalFailure())
        return;
    activate("sda");
    wxScrolledWindow* area = showInPageArea(320);

    auto select = [&](int index) {
        m_page->targetChoice()->SetSelection(index);
        wxCommandEvent choice(wxEVT_CHOICE, PanelClone::ID_TARGET);
        m_page->onTargetChoice(choice);
        settle();
    };
    std::vector<int> heights;
    auto expectFits = [&](const std::string& state) {
        settle();
        const int room = area->GetClientSize().y;
        const int need = m_page->GetBestSize().y;
        heights.push_back(m_page->GetSize().y);
        EXPECT_EQ(m_page->GetSize().y, std::max(room, need)) << state << ": room " << room << ", need " << need;
        for (wxWindow* window : {static_cast<wxWindow*>(m_page->statusLine2()), static_cast<wxWindow*>(m_page->startLabel()),
                                 static_cast<wxWindow*>(m_page->cancelLabel())})
            EXPECT_LE(window->GetRect().GetBottom(), m_page->GetSize().y) << state << ": " << LayoutCheck::describe(*window);
    };
    // sdc is offered first (the model's drives come before the refused ones) and chosen.
    ASSERT_EQ(m_page->targetChoice()->GetCount(), 2u);
    ASSERT_EQ(m_page->targetChoice()->GetSelection(), 0);
    expectFits("ready");
    select(1);
    ASSERT_NE(status2().find("ends past the end of the drive"), std::string::npos) << status2();
    expectFits("a refused target's long status");
    EXPECT_GT(heights.back(), heights.front()) << "the long status needs more than the area";
    select(0);
    EXPECT_EQ(status2(), "Ready to clone.");
    expectFits("the next target's short status");
    ASSERT_EQ(heights.size(), 3u);
    EXPECT_EQ(heights[2], heights[0]) << "the long status's height is given back";
    saveShot("clone-page-after-a-long-status.png");
}

// At the main window's smallest size, each reason a target is refused with fits the room the
// status has: the page keeps the height of its area (no scroll bar), Start, Cancel and their
// labels stay where they are when the page is ready, and nothing is cut. The targets: an ISO
// 9660 image (sdb), one file system over the whole drive (sdc), a table entry past the drive's
// end (sdd), a GPT whose primary entries are damaged, read from its backup (sde) or with both
// copies damaged (sdf), and a blank drive too small for the partitions (sdg); sdh is blank.
TEST_F(ClonePage, EveryReasonATargetIsRefusedWithFitsThePageAtTheSmallestWindow)
{
    NEEDS_DISPLAY();
    if (!TestSupport::haveTools({"mkfs.ext4", "xorriso"}))
        GTEST_SKIP() << "needs mkfs.ext4 and xorriso";
    m_spoilers["sdb"] = "sh -c 'd=$(mktemp -d) && echo installer > \"$d/setup.txt\" && xorriso -as mkisofs -quiet -o "
                        "\"$d.iso\" \"$d\" 2>/dev/null && dd if=\"$d.iso\" of=\"$0\" conv=notrunc status=none; "
                        "rm -rf \"$d\" \"$d.iso\"' ";
    m_spoilers["sdc"] = "mkfs.ext4 -q -F ";
    m_spoilers["sdd"] = kPastEndSpoiler;
    m_spoilers["sde"] = "dd if=/dev/zero bs=512 seek=2 count=32 conv=notrunc status=none of=";
    m_spoilers["sdf"] = "sh -c 'dd if=/dev/zero bs=512 seek=2 count=32 conv=notrunc status=none of=\"$1\" && "
                        "dd if=/dev/zero bs=512 seek=131039 count=32 conv=notrunc status=none of=\"$1\"' spoil ";
    build({{"sda", 64 * kMiB, kGptTwo},
           {"sdb", 64 * kMiB, ""},
           {"sdc", 64 * kMiB, ""},
           {"sdd", 64 * kMiB, kMbrOne},
           {"sde", 64 * kMiB, kGptTwo},
           {"sdf", 64 * kMiB, kGptTwo},
           {"sdg", 32 * kMiB, ""},
           {"sdh", 64 * kMiB, ""}});
    if (IsSkipped() || HasFatalFailure())
        return;
    activate("sda");
    wxScrolledWindow* area = showInPageArea();
    chooseTarget("sdh");
    ASSERT_EQ(status2(), "Ready to clone.");
    const int room = area->GetClientSize().y;
    const wxRect start = m_page->startButton()->GetRect(), cancel = m_page->cancelButton()->GetRect();
    const wxRect startLabel = m_page->startLabel()->GetRect(), cancelLabel = m_page->cancelLabel()->GetRect();

    const std::string erase = " To clone to it, erase it first (Tools, then Erase).";
    const std::pair<const char*, std::string> cases[] = {
        {"sdb", "The target drive has no partition table, but it holds an ISO 9660 image; erasing the drive deletes it." +
                    erase},
        {"sdc", "The target drive has no partition table, but its whole space is one ext4 file system; erasing the "
                "drive deletes it." + erase},
        {"sdd", "In the partition table of the target drive, a primary partition of 2.0 TB at 1.0 MB ends past the "
                "end of the drive (67.1 MB)." + erase},
        {"sde", "The target drive holds partitions in a damaged GPT partition table, read from its backup copy." + erase},
        {"sdf", "The target drive holds a damaged GPT partition table (its partition entries do not match their "
                "checksum); erasing the drive deletes it." + erase},
        // 1 MiB, 32 MiB and 16 MiB; 32 MiB less the GPT's 16,896 bytes.
        {"sdg", "The chosen partitions do not fit on the target drive. They need at least 51.39 MB; the drive has room "
                "for 33.53 MB."},
    };
    for (const auto& [drive, said] : cases) {
        SCOPED_TRACE(drive);
        chooseTarget(drive);
        settle();
        EXPECT_EQ(status2(), said);
        EXPECT_FALSE(m_page->startButton()->IsEnabled());
        EXPECT_LE(m_page->GetBestSize().y, room);
        EXPECT_EQ(m_page->GetSize().y, room);
        EXPECT_EQ(m_page->startButton()->GetRect(), start);
        EXPECT_EQ(m_page->cancelButton()->GetRect(), cancel);
        EXPECT_EQ(m_page->startLabel()->GetRect(), startLabel);
        EXPECT_EQ(m_page->cancelLabel()->GetRect(), cancelLabel);
        const std::vector<std::string> cuts = LayoutCheck::cutsIn(*m_frame);
        EXPECT_TRUE(cuts.empty()) << LayoutCheck::joined(cuts);
        if (std::string(drive) == "sdd")
            saveShot("clone-page-smallest-past-end-target.png");
    }
}

// Drives without a partition table that are in use: sdb holds ext4 over its whole space, sdc
// NTFS. Both are offered as targets but never chosen by themselves; chosen, the status line
// says the drive must be erased and what is on it; active, that only partitions are cloned.
TEST_F(ClonePage, ADriveWithAFileSystemButNoTableIsShownWithItsReason)
{
    NEEDS_DISPLAY();
    if (!TestSupport::haveTools({"mkfs.ext4", "mkntfs"}))
        GTEST_SKIP() << "needs mkfs.ext4 and mkntfs";
    m_spoilers["sdb"] = "mkfs.ext4 -q -F ";
    m_spoilers["sdc"] = "mkntfs -q -F -Q ";
    build({{"sda", 64 * kMiB, kGptTwo}, {"sdb", 64 * kMiB, ""}, {"sdc", 64 * kMiB, ""}});
    if (IsSkipped() || HasFatalFailure())
        return;
    activate("sda");
    show();
    ASSERT_EQ(m_page->targetChoice()->GetCount(), 2u);
    EXPECT_EQ(m_page->targetChoice()->GetSelection(), wxNOT_FOUND) << "never chosen by itself";
    m_page->targetChoice()->SetSelection(0);
    wxCommandEvent choice(wxEVT_CHOICE, PanelClone::ID_TARGET);
    m_page->onTargetChoice(choice);
    EXPECT_EQ(status2(), "The target drive has no partition table, but its whole space is one ext4 file system; "
                         "erasing the drive deletes it. To clone to it, erase it first (Tools, then Erase).");
    EXPECT_FALSE(m_page->startButton()->IsEnabled());
    saveShot("clone-page-whole-disk-target.png");

    activate("sdc");
    settle();
    EXPECT_TRUE(m_page->rows().empty());
    EXPECT_EQ(status2(), "This layout cannot be cloned. This drive has no partition table: its whole space is one NTFS "
                         "file system, and only partitions can be cloned.");
    EXPECT_FALSE(m_page->startButton()->IsEnabled());
}

// A GPT drive whose protective MBR entries a tool zeroed (sdb) is not an empty target: chosen,
// the status line says what it holds. A drive whose first EBR places its logical partition at
// the EBR itself (sdc) is listed with its reason rather than left out: active, it has no rows
// and the status line says its extended partition chain is damaged. A GPT drive whose primary
// header's checksum is spoilt under a whole protective MBR (sdd), active, says it is damaged.
TEST_F(ClonePage, ADriveWithATableItDoesNotReadOrADamagedChainIsShownWithItsReason)
{
    NEEDS_DISPLAY();
    m_spoilers["sdb"] = "dd if=/dev/zero bs=1 seek=446 count=64 conv=notrunc status=none of=";
    // An extended partition with one logical partition, whose EBR (at 1 MiB) then has its
    // relative start zeroed.
    m_spoilers["sdc"] = "sh -c 'printf \"label: dos\\nstart=2048, size=32M, type=5\\nstart=4096, size=8M, "
                        "type=7\\n\" | sfdisk -q \"$0\" && printf \"\\000\\000\\000\\000\" | dd bs=1 "
                        "seek=1049030 conv=notrunc status=none of=\"$0\"' ";
    m_spoilers["sdd"] = "printf '\\377' | dd bs=1 seek=528 conv=notrunc status=none of=";
    build({{"sda", 64 * kMiB, kGptTwo}, {"sdb", 64 * kMiB, kGptTwo}, {"sdc", 64 * kMiB, ""}, {"sdd", 64 * kMiB, kGptTwo}});
    if (IsSkipped() || HasFatalFailure())
        return;
    activate("sda");
    show();
    ASSERT_EQ(m_page->targetChoice()->GetCount(), 3u);
    EXPECT_EQ(m_page->targetChoice()->GetSelection(), wxNOT_FOUND) << "never chosen by itself";
    m_page->targetChoice()->SetSelection(0);
    wxCommandEvent choice(wxEVT_CHOICE, PanelClone::ID_TARGET);
    m_page->onTargetChoice(choice);
    EXPECT_EQ(status2(), "The target drive holds a GPT partition table without its protective MBR; erasing the "
                         "drive deletes it. To clone to it, erase it first (Tools, then Erase).");
    EXPECT_FALSE(m_page->startButton()->IsEnabled());
    saveShot("clone-page-unprotected-gpt-target.png");

    activate("sdc");
    settle();
    EXPECT_TRUE(m_page->rows().empty());
    EXPECT_EQ(status2(), "This layout cannot be cloned. The extended partition chain of this drive is damaged: the "
                         "boot record at 1.0 MB places its logical partition at the record itself.");
    EXPECT_FALSE(m_page->startButton()->IsEnabled());

    activate("sdd");
    settle();
    EXPECT_TRUE(m_page->rows().empty());
    EXPECT_EQ(status2(), "This layout cannot be cloned. This drive holds a GPT partition table whose primary header "
                         "is damaged, which cannot be cloned.");
    EXPECT_FALSE(m_page->startButton()->IsEnabled());
    saveShot("clone-page-damaged-gpt-source.png");
}

// At the main window's smallest page width (480), the first status line of a running clone is
// one line whatever the engine does, at 100.0 %: a line that wraps makes the status taller,
// which moves the bar and the Start and Cancel buttons and gives the page a scroll bar.
TEST_F(ClonePage, EveryStepOfARunningCloneFitsTheFirstStatusLineAtTheSmallestWidth)
{
    NEEDS_DISPLAY();
    build({{"sda", 64 * kMiB, kGptTwo}, {"sdb", 64 * kMiB, ""}});
    if (IsSkipped() || HasFatalFailure())
        return;
    activate("sda");
    show();
    auto layOut = [&] {
        for (int pass = 0; pass < 2; ++pass) {
            m_page->SetSize(480, std::max(340, m_page->GetBestSize().y));
            m_page->Layout();
            settle();
        }
    };
    auto* first = static_cast<WXUtils::WrappingText*>(m_page->statusLine1());
    first->Show();
    for (u32 action = 0; action < Clone::kActionTypeCount; ++action) {
        Utils::TextVariables variables;
        variables.set("ProgressPercent", "100.0");
        variables.set("Action", Clone::actionTypeName(action));
        first->SetLabel(wxFromWide(m_manager->translate("PanelClone.CloneStatus1", variables)));
        layOut();
        EXPECT_EQ(first->shownText().Find('\n'), wxNOT_FOUND) << "\"" << first->shownText().utf8_string() << "\"";
    }
    // The times line, with the widest times of a run under ten hours, is one line too, and so
    // is the line before there is an estimate; and the first line before the engine's first
    // report.
    auto* second = static_cast<WXUtils::WrappingText*>(m_page->statusLine2());
    Utils::TextVariables times;
    times.set("Elapsed", "9:59:58");
    times.set("Estimated", "9:59:59");
    times.set("Remaining", "8:48:48");
    times.set("ProgressPercent", "0.0");
    times.set("Action", "Starting");
    const std::pair<WXUtils::WrappingText*, const char*> lines[] = {{second, "PanelClone.CloneStatus2"},
                                                                    {second, "PanelClone.CloneStatus2NoEstimate"},
                                                                    {first, "PanelClone.CloneStatus1"}};
    for (const auto& [line, id] : lines) {
        line->SetLabel(wxFromWide(m_manager->translate(id, times)));
        layOut();
        EXPECT_EQ(line->shownText().Find('\n'), wxNOT_FOUND) << "\"" << line->shownText().utf8_string() << "\"";
    }
    EXPECT_EQ(first->GetLabel().utf8_string(), "Cloning: 0.0 % (starting)");
}

// GPT drives whose primary entry array was zeroed after sgdisk wrote it: with the backup whole
// (sdb) the drive was offered as an empty target and chosen by itself; it holds its partitions,
// read from the backup, and chosen, the status line says the table is damaged. With the
// backup's array zeroed too (sdc), the status line says it holds a damaged GPT.
TEST_F(ClonePage, ATargetWhoseGPTEntriesAreDamagedIsNotEmptyAndSaysSo)
{
    NEEDS_DISPLAY();
    const std::string zeroPrimary = "dd if=/dev/zero bs=512 seek=2 count=32 conv=notrunc status=none of=";
    m_spoilers["sdb"] = zeroPrimary;
    m_spoilers["sdc"] = "sh -c 'dd if=/dev/zero bs=512 seek=2 count=32 conv=notrunc status=none of=\"$1\" && "
                        "dd if=/dev/zero bs=512 seek=131039 count=32 conv=notrunc status=none of=\"$1\"' spoil ";
    build({{"sda", 64 * kMiB, kGptTwo}, {"sdb", 64 * kMiB, kGptTwo}, {"sdc", 64 * kMiB, kGptTwo}});
    if (IsSkipped() || HasFatalFailure())
        return;
    activate("sda");
    show();
    ASSERT_EQ(m_page->targetChoice()->GetCount(), 2u);
    EXPECT_EQ(m_page->targetChoice()->GetSelection(), wxNOT_FOUND) << "never chosen by itself";
    const std::string erase = " To clone to it, erase it first (Tools, then Erase).";
    const char* const said[] = {
        "The target drive holds partitions in a damaged GPT partition table, read from its backup copy.",
        "The target drive holds a damaged GPT partition table (its partition entries do not match their checksum); "
        "erasing the drive deletes it."};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        m_page->targetChoice()->SetSelection(i);
        wxCommandEvent choice(wxEVT_CHOICE, PanelClone::ID_TARGET);
        m_page->onTargetChoice(choice);
        EXPECT_EQ(status2(), said[i] + erase);
        EXPECT_FALSE(m_page->startButton()->IsEnabled());
    }
}

TEST_F(ClonePage, ARowReportsTheUsersChangeToTheController)
{
    NEEDS_DISPLAY();
    build({{"sda", 64 * kMiB, kGptTwo}, {"sdb", 64 * kMiB, ""}});
    if (IsSkipped() || HasFatalFailure())
        return;
    activate("sda");
    show();
    ASSERT_EQ(m_page->rows().size(), 2u);
    PanelClonePartition& row = *m_page->rows()[0];

    // Deselecting through the toggle reaches the controller, which asks for the verdict again.
    row.setSelected(false);
    wxCommandEvent click(wxEVT_BUTTON, PanelClonePartition::ID_SELECT);
    click.SetEventObject(row.selectButton());
    row.GetEventHandler()->ProcessEvent(click);
    EXPECT_FALSE(controller().sourceEntries()[0].selected);
    EXPECT_EQ(status2(), "Ready to clone.") << "one partition is still chosen";
    // Both rows filled without reporting their sizes: the controller's sizes are the
    // partitions' own.
    EXPECT_EQ(controller().sourceEntries()[1].newSize, 16 * kMiB);
}

// The header names the active drive by its model and serial as they are: an "&" in the model
// is no mark of an underlined letter.
TEST_F(ClonePage, TheHeaderNamesTheDrivesModelAsItIs)
{
    NEEDS_DISPLAY();
    m_driveAttributes["sda"] = "model=\"R&amp;D SSD\" serial=\"CL1\"";
    build({{"sda", 64 * kMiB, kGptTwo}, {"sdb", 64 * kMiB, ""}});
    if (IsSkipped() || HasFatalFailure())
        return;
    activate("sda");
    show();
    EXPECT_EQ(m_page->header()->GetLabelText().utf8_string(), "Clone R&D SSD (CL1) to another drive");
}

TEST_F(ClonePage, WithoutAnActiveDriveTheHeaderAndRowsAreEmpty)
{
    NEEDS_DISPLAY();
    build({{"sda", 64 * kMiB, kGptTwo}, {"sdb", 64 * kMiB, ""}});
    if (IsSkipped() || HasFatalFailure())
        return;
    m_manager->setActiveDevice(-1);
    show();
    EXPECT_TRUE(m_page->rows().empty());
    EXPECT_EQ(m_page->header()->GetLabel(), "");
    EXPECT_EQ(status2(), "Please select the drive to clone in the list.");
    // Cancel while nothing runs only refreshes the status.
    wxCommandEvent cancel(wxEVT_BUTTON, PanelClone::ID_CANCEL);
    m_page->onCancel(cancel);
    EXPECT_EQ(status2(), "Please select the drive to clone in the list.");
}

// The "at least" figure a row shows for a volume's need: rounded up to the hundredth of the unit
// the size box shows, so it never reads less than the need and the box can show it whole (a need
// of 1,443,000,000 bytes under "at least 1.45 GB"); a need already on that step stays. Where the rounding would pass the volume's own size or the room the
// target leaves (a nearly full volume onto a drive of its size), the text names the need in
// bytes: the size enforced is the need, and a figure above it would be refused or not fit. A
// room below the need does not enter it (nothing fits there).
TEST(ClonePageSizes, TheLeastSizeShownIsRoundedUpButNeverPastTheVolumeOrTheRoom)
{
    TestSupport::TempRoot root("ui");
    UITest::TestManager manager;
    manager.start();
    constexpr u64 kLarge = 4000000000000ull;
    struct Case {
        u64 need;
        u64 own;
        u64 room;
        u64 shown;
        const char* text;  // the "at least" size
    };
    const Case cases[] = {
        {1443000000, kLarge, kLarge, 1450000000, "1.45 GB"},
        {1184000000, kLarge, kLarge, 1190000000, "1.19 GB"},
        {1200000000, kLarge, kLarge, 1200000000, "1.20 GB"},  // on the step already
        {1200000001, kLarge, kLarge, 1210000000, "1.21 GB"},
        {16777216, kLarge, kLarge, 16780000, "16.78 MB"},
        {104857600, kLarge, kLarge, 104860000, "104.86 MB"},
        {1073741824000, kLarge, kLarge, 1080000000000, "1.08 TB"},
        {999995, kLarge, kLarge, 1000000, "1.00 MB"},  // rounded into the next unit
        {950, kLarge, kLarge, 950, "950 bytes"},       // bytes have no hundredth
        // 8 MiB free of 1,235,222,528 bytes: 1.24 GB would pass the volume's own size.
        {1234833920, 1235222528, kLarge, 1234833920, "1,234,833,920 bytes"},
        {1226833920, 1235222528, kLarge, 1230000000, "1.23 GB"},
        {50331648, 50331648, kLarge, 50331648, "50,331,648 bytes"},  // full: the need is its size
        {1184000000, kLarge, 1185000000, 1184000000, "1,184,000,000 bytes"},  // 1.19 GB would not fit
        {1184000000, kLarge, 1000000000, 1190000000, "1.19 GB"},  // nothing fits that room
    };
    for (const Case& c : cases) {
        const u64 shown = CloneController::shownLeastSize(c.need, c.own, c.room);
        EXPECT_EQ(shown, c.shown) << c.need;
        EXPECT_GE(shown, c.need);
        Utils::TextVariables variables;
        variables.set("MinFileSystemSize", shown);
        EXPECT_EQ(Utils::toUTF8(manager.translate("PanelPartition.ResizeStatusResizable", variables)),
                  std::string("New size (at least ") + c.text + "):")
            << c.need;
    }
}

// The room a refusal for want of room names is cut down to the hundredth of its unit, never
// rounded up past what the drive has; beside a need rounded up, the gap never looks smaller.
TEST(ClonePageSizes, TheRoomShownIsCutDownToTheDigitsTheBoxShows)
{
    TestSupport::TempRoot root("ui");
    UITest::TestManager manager;
    manager.start();
    struct Case {
        u64 need;
        u64 room;
        const char* text;
    };
    const Case cases[] = {
        {97861632, 67091968, "They need at least 97.87 MB; the drive has room for 67.09 MB."},  // 64 MiB less a GPT
        {423624704, 423608320, "They need at least 423.63 MB; the drive has room for 423.60 MB."},
        {1000000001, 999999999, "They need at least 1.01 GB; the drive has room for 999.99 MB."},
        {1100, 999, "They need at least 1.10 KB; the drive has room for 999 bytes."},
    };
    for (const Case& c : cases) {
        Utils::TextVariables variables;
        variables.set("Least", CloneController::shownLeastSize(c.need, ~0ull, ~0ull));
        variables.set("Room", CloneController::shownRoomSize(c.room));
        EXPECT_LE(CloneController::shownRoomSize(c.room), c.room);
        EXPECT_EQ(Utils::toUTF8(manager.translate("PanelClone.NoRoom.AtTheLeast", variables)), c.text) << c.room;
    }
}

// The size box at its largest, 2,129,000,000 bytes, shows "2.12 GB": the focus passing through
// it leaves the size as it is (read back, the text would make 2,120,000,000 and enable Inc and
// Max again); a size typed into it still counts.
TEST(ClonePageSizeBox, FocusPassingThroughKeepsTheSize)
{
    if (!UITest::WxEnvironment::withDisplay())
        GTEST_SKIP() << "run under a virtual display by ClonePageRun";
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Size");
    auto* box = new WXUtils::WXSizeControl(frame, wxID_ANY);
    const wxBitmap bitmap(8, 8);
    box->setIncBitmaps(bitmap, bitmap, bitmap, bitmap);
    box->setMaxBitmaps(bitmap, bitmap, bitmap, bitmap);
    box->setMinSize(1000000000);
    box->setMaxSize(2129000000);
    box->setSelectedSize(2129000000);
    frame->Show();
    std::vector<i64> events;
    box->Bind(WXUtils::EVT_WXSIZECONTROL_CHANGED, [&](WXUtils::WXSizeControlEvent& event) { events.push_back(event.getValue()); });
    wxTextCtrl* text = box->textBox();
    auto leave = [&] {
        wxFocusEvent in(wxEVT_SET_FOCUS, text->GetId());
        in.SetEventObject(text);
        text->GetEventHandler()->ProcessEvent(in);
        wxFocusEvent out(wxEVT_KILL_FOCUS, text->GetId());
        out.SetEventObject(text);
        text->GetEventHandler()->ProcessEvent(out);
        box->updateButtonStates();
    };
    EXPECT_EQ(text->GetValue(), "2.12 GB");
    leave();
    EXPECT_EQ(box->getSelectedSize(), 2129000000);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(box->buttonState(WXUtils::WXSizeControl::Inc), WXUtils::WXSizeControl::Disabled);
    EXPECT_EQ(box->buttonState(WXUtils::WXSizeControl::Max), WXUtils::WXSizeControl::Disabled);
    text->ChangeValue("1.5G");
    leave();
    EXPECT_EQ(box->getSelectedSize(), 1500000000);
    EXPECT_EQ(events, std::vector<i64>{1500000000});
    delete frame;
}

// Holding its least, the box shows the figure the row names for it (the need rounded up), and
// that text typed back is taken; where the figure is the need itself (its rounding would pass
// the volume or the room), the box's cut digits typed back stand for the least, not below it. A
// figure a hundredth lower is refused.
TEST(ClonePageSizeBox, AtItsLeastTheBoxShowsTheFigureNamedAndTakesItBack)
{
    if (!UITest::WxEnvironment::withDisplay())
        GTEST_SKIP() << "run under a virtual display by ClonePageRun";
    struct Case {
        const char* name;
        i64 least, shown;
        const char* text;
        i64 typedBack;  // the size the text typed back gives
    };
    const Case cases[] = {
        {"rounded up", 1443000000, 1450000000, "1.45 GB", 1450000000},
        {"the need itself", 1443000000, 1443000000, "1.44 GB", 1443000000},
        {"none named", 1443000000, 0, "1.44 GB", 1443000000},
    };
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Size");
    frame->Show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* box = new WXUtils::WXSizeControl(frame, wxID_ANY);
        box->setMaxSize(2000000000);
        box->setMinSize(c.least);
        box->setShownMinSize(c.shown);
        box->setSelectedSize(c.least);
        wxTextCtrl* text = box->textBox();
        EXPECT_EQ(text->GetValue().utf8_string(), c.text);
        EXPECT_EQ(box->refusal(), WXUtils::WXSizeControl::Accepted);
        const auto type = [&](const wxString& typed) {
            text->ChangeValue(typed);
            wxFocusEvent out(wxEVT_KILL_FOCUS, text->GetId());
            out.SetEventObject(text);
            text->GetEventHandler()->ProcessEvent(out);
        };
        box->setSelectedSize(2000000000);
        type(c.text);
        EXPECT_EQ(box->refusal(), WXUtils::WXSizeControl::Accepted);
        EXPECT_EQ(box->getSelectedSize(), c.typedBack);
        type("1.43 GB");
        EXPECT_EQ(box->refusal(), WXUtils::WXSizeControl::BelowMinimum);
        EXPECT_EQ(box->getSelectedSize(), c.typedBack) << "a refused text sets no size";
        box->Destroy();
    }
    delete frame;
}

// Runs the display cases above in this binary again, under a virtual display.
TEST(ClonePageRun, UnderAVirtualDisplay) { UITest::runUnderDisplay("ClonePage.*:ClonePageSizeBox.*"); }

}  // namespace

}  // namespace ClonePageTestUnit
#undef NEEDS_DISPLAY
