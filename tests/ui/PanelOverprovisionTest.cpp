// The over-provisioning page on fake drives: its texts and controls for the analysis's
// answers (the slider cut to whole GB, the current value rounded), a drive without mounted
// volumes, a resize run to its end on the emulated NTFS model with the outcome in the message
// box, and volumes the layer cannot resize, explained before Start. A screenshot of the page goes to
// tests/ui/artifacts/panel-overprovision.png in the build. These cases need windows: the test
// binary runs them again under a virtual display.
#include "UITestSupport.h"
#include "ui/engine/DevicePartitionerMachine.h"

#include "platform/Errors.h"
#include "platform/Paths.h"
#include "platform/VolumeLock.h"
#include "platform/linux/LoopDevice.h"
#include "support/MachineFixture.h"
#include "runtime/ErrorInfo.h"
#include "support/TempRoot.h"
#include "ui/TrovikPanel.h"
#include "ui/pages/PanelOverprovision.h"

#include <wx/bmpbuttn.h>
#include <wx/choice.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/slider.h>
#include <wx/stattext.h>

#include <filesystem>

namespace PanelOverprovisionTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

using UITest::TestManager;

#define NEEDS_DISPLAY()                                                  \
    if (!UITest::WxEnvironment::withDisplay())                           \
        GTEST_SKIP() << "run under a virtual display by PanelOverprovisionRun"

constexpr u64 GB = 1000000000ull;

std::string label(wxWindow* window)
{
    return window->GetLabel().utf8_string();
}

// A volume of the fake drive and its mount points.
using Mounted = std::pair<std::string, std::vector<std::string>>;

// A manager on one fake drive with the given volumes, the drive active, and the page in a frame.
class PageFixture {
public:
    explicit PageFixture(const std::vector<Mounted>& volumes)
        : root("ui")
    {
        manager.fakeDevices = std::make_unique<UITest::DeviceManager>();
        std::vector<std::string> ids;
        for (const auto& [id, mounts] : volumes) {
            ids.push_back(id);
            manager.fakeDevices->addVolume(id, mounts, {"PD:0"});
        }
        UITest::Drive& drive = manager.fakeDevices->addDrive("PD:0", ids);
        drive.model = "VELDRIN DEMO SSD 256GB";
        manager.start();
        EXPECT_TRUE(manager.fatalErrors.empty());
        manager.setActiveDevice(0);
        frame = new wxFrame(nullptr, wxID_ANY, "page", wxDefaultPosition, wxSize(560, 420));
        page = new PanelOverprovision(frame, 4711, wxDefaultPosition, wxSize(560, 420));
        page->setAnalyzer([this](Devices::LogicalDevice*, u64 factory) {
            factories.push_back(factory);
            return answer;
        });
        // The fake volumes open nothing: they count as resizable unless a case asks the platform.
        page->setResizeProbe([](Devices::LogicalDevice*) { return 0; });
        page->onOEMChanged();
        page->onTranslationChanged();
        frame->Show();
    }
    ~PageFixture() { frame->Destroy(); }

    // Ticks the page's timer until the resize has ended (bounded).
    void tickToEnd()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (page->resizeRunning() && std::chrono::steady_clock::now() < deadline) {
            page->onTimer();
            wxMilliSleep(2);
        }
        ASSERT_FALSE(page->resizeRunning());
    }

    void clickStart()
    {
        wxCommandEvent click(wxEVT_BUTTON, PanelOverprovision::kStartId);
        page->onStartClicked(click);
    }

    TestSupport::TempRoot root;
    TestManager manager;
    wxFrame* frame = nullptr;
    PanelOverprovision* page = nullptr;
    OverprovisionInfo answer;
    std::vector<u64> factories;
};

// A volume with 4.6 GB behind it: 5 GB current (rounded), 4 GB at most (cut).
OverprovisionInfo pageExample(OverprovisionStatus status)
{
    OverprovisionInfo info;
    info.status = status;
    info.BaselineSize = 100 * GB;
    info.CurOP_OPSize = 4600000000ull;
    info.MaxOP_OPSize = 4600000000ull;
    info.RecOP_OPSize = 1000000000ull;
    info.CurOP_VolumeFree = 20 * GB;
    info.MinOP_VolumeFree = 24600000000ull;
    return info;
}

void saveScreenshot(wxWindow* window, const std::string& path)
{
    for (int i = 0; i < 20; ++i)
        wxYield();
    const wxSize size = window->GetClientSize();
    wxBitmap bitmap(size);
    wxMemoryDC memory(bitmap);
    wxClientDC screen(window);
    memory.Blit(0, 0, size.x, size.y, &screen, 0, 0);
    memory.SelectObject(wxNullBitmap);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    EXPECT_TRUE(bitmap.SaveFile(path, wxBITMAP_TYPE_PNG));
}

TEST(PanelOverprovisionDisplay, ShowsTheAnalysisInWholeGB)
{
    NEEDS_DISPLAY();
    wxInitAllImageHandlers();
    PageFixture f({Mounted{"LD:v1", {"/mnt/one/"}}, Mounted{"LD:v2", {}}});
    f.answer = pageExample(CanOverprovision);
    f.page->onActiveDeviceChanged();
    EXPECT_EQ(f.page->GetId(), PanelOverprovision::kPageId);
    // The unmounted volume is not offered.
    ASSERT_EQ(f.page->volumeChoice()->GetCount(), 1u);
    EXPECT_EQ(f.page->volumeChoice()->GetSelection(), 0);
    // The demo model's 256 GB class does not apply to the fake drive's 1000 blocks.
    EXPECT_EQ(f.factories.back(), 0u);
    EXPECT_EQ(f.page->slider()->GetMin(), 0);
    EXPECT_EQ(f.page->slider()->GetMax(), 4);
    EXPECT_EQ(f.page->slider()->GetValue(), 1);
    EXPECT_EQ(label(f.page->rangeData()), "0 to 4 GB (now 5 GB)");
    EXPECT_EQ(label(f.page->recommendedData()), "1 GB");
    EXPECT_EQ(label(f.page->selectedData()), "1 GB");
    EXPECT_EQ(label(f.page->freeAfterData()), "24 GB");
    EXPECT_NE(label(f.page->descriptionText()).find("keeps 5 GB behind"), std::string::npos);
    EXPECT_TRUE(f.page->startButton()->IsEnabled());
    EXPECT_FALSE(f.page->cancelButton()->IsEnabled());
    EXPECT_TRUE(f.page->slider()->IsEnabled());
    saveScreenshot(f.page, std::string(UI_ARTIFACT_DIR) + "/panel-overprovision.png");

    // While another operation runs, nothing can be started.
    f.manager.setBusy();
    f.page->onStateChanged();
    EXPECT_FALSE(f.page->startButton()->IsEnabled());
    EXPECT_FALSE(f.page->slider()->IsEnabled());
    f.manager.clearBusy();

    // A volume that cannot be changed keeps its texts, but nothing can be started.
    f.answer = pageExample(CannotBeChanged);
    f.page->onActiveDeviceChanged();
    EXPECT_EQ(label(f.page->rangeData()), "0 to 4 GB (now 5 GB)");
    EXPECT_EQ(f.page->slider()->GetMax(), 4);
    EXPECT_FALSE(f.page->startButton()->IsEnabled());
    EXPECT_FALSE(f.page->cancelButton()->IsEnabled());
    EXPECT_FALSE(f.page->slider()->IsEnabled());
    EXPECT_TRUE(f.page->volumeChoice()->IsEnabled());

    // Any other status empties the figures.
    f.answer = OverprovisionInfo();
    f.answer.status = UnsupportedFilesystem;
    f.page->onActiveDeviceChanged();
    EXPECT_EQ(label(f.page->rangeData()), "");
    EXPECT_FALSE(f.page->slider()->IsEnabled());
    EXPECT_EQ(label(f.page->descriptionText()), "Only NTFS volumes can be resized while in use; the volume LABEL (/mnt/one/) is not NTFS.");
}

// A volume the program mounted below its own folder is offered, described and asked about by
// its label; the private folder is named nowhere.
TEST(PanelOverprovisionDisplay, AVolumeInAPrivateMountIsNamedByItsLabel)
{
    NEEDS_DISPLAY();
    PageFixture f({Mounted{"LD:v1", {"/mnt/one/"}}});
    // Below the state folder of the fixture's own root.
    const std::string own = Platform::stateFolder() + "/mounts/demo/sda2";
    static_cast<UITest::Volume&>(*f.manager.devices->volumes["LD:v1"]).mounts = {own};
    f.answer = pageExample(CanOverprovision);
    f.page->onActiveDeviceChanged();
    ASSERT_EQ(f.page->volumeChoice()->GetCount(), 1u);
    EXPECT_EQ(f.page->volumeChoice()->GetString(0).utf8_string(), "LABEL");
    EXPECT_NE(label(f.page->descriptionText()).find("behind the volume LABEL unused"), std::string::npos)
        << label(f.page->descriptionText());
    f.page->slider()->SetValue(3);
    wxCommandEvent moved(wxEVT_SLIDER, PanelOverprovision::kSliderId);
    f.page->onSliderChanged(moved);
    f.manager.answer = wxNO;
    f.clickStart();
    ASSERT_EQ(f.manager.messages.size(), 1u);
    EXPECT_EQ(f.manager.messages[0].first.find("The volume LABEL will be made smaller"), 0u) << f.manager.messages[0].first;
    EXPECT_FALSE(f.page->resizeRunning());
    for (const std::string& folder : {Platform::stateFolder(), Platform::runtimeFolder()}) {
        EXPECT_EQ(label(f.page->descriptionText()).find(folder), std::string::npos);
        EXPECT_EQ(f.manager.messages[0].first.find(folder), std::string::npos);
    }
}

TEST(PanelOverprovisionDisplay, SliderOnTheCurrentValueCannotStart)
{
    NEEDS_DISPLAY();
    PageFixture f({Mounted{"LD:v1", {"/mnt/one/"}}});
    f.answer = pageExample(CanOverprovision);
    f.answer.MaxOP_OPSize = 9 * GB;
    f.page->onActiveDeviceChanged();
    f.page->slider()->SetValue(5);
    wxCommandEvent moved(wxEVT_SLIDER, PanelOverprovision::kSliderId);
    f.page->onSliderChanged(moved);
    EXPECT_FALSE(f.page->startButton()->IsEnabled());
    // A start that is not allowed only reads the page again, whatever the buttons show.
    f.answer = pageExample(CannotBeChanged);
    f.page->onActiveDeviceChanged();
    f.clickStart();
    EXPECT_FALSE(f.page->resizeRunning());
    EXPECT_FALSE(f.manager.isBusy());
}

TEST(PanelOverprovisionDisplay, DriveWithoutMountedVolumes)
{
    NEEDS_DISPLAY();
    PageFixture f({Mounted{"LD:v1", {}}});
    EXPECT_EQ(f.page->volumeChoice()->GetCount(), 0u);
    EXPECT_EQ(label(f.page->descriptionText()), "The drive has no mounted volume whose size could be changed.");
    EXPECT_FALSE(f.page->volumeChoice()->IsEnabled());
    EXPECT_TRUE(f.factories.empty());
}

// Another page of the window, which counts the state broadcasts it hears.
class StateCounter : public TrovikPanel {
public:
    int heard = 0;
    void onStateChanged() override { ++heard; }
};

// A resize on the emulated NTFS model, from the start button to the message box; every window
// hears of its start once and of its end once.
TEST(PanelOverprovisionDisplay, ResizeRunsToTheMessageBox)
{
    NEEDS_DISPLAY();
    PartitionerTest::PartitionerMachine machine("    <file path=\"docs/a.bin\" runs=\"300+4\"/>\n");
    ASSERT_TRUE(machine.model);
    struct Case {
        const char* uniquePath;
        std::string message;
    };
    const Case cases[] = {
        {PartitionerTest::kModelPath, "The over-provisioning was changed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uniquePath);
        PageFixture f({Mounted{"LD:v1", {machine.root}}});
        auto* other = new StateCounter;
        other->Create(f.frame, wxID_ANY);
        StateCounter& states = *other;
        f.manager.addEventHandler(other);
        // The platform is asked whether it can resize the model: it can.
        f.page->setResizeProbe(nullptr);
        f.manager.devices->volumeOrder.at(0)->setUniquePath(c.uniquePath);
        // The slider at 0 GB: the target is the whole baseline, 256 clusters.
        f.answer = pageExample(CanOverprovision);
        f.answer.BaselineSize = 256 * PartitionerTest::kCluster;
        f.answer.RecOP_OPSize = 0;
        f.page->onActiveDeviceChanged();
        ASSERT_EQ(f.page->slider()->GetValue(), 0);
        ASSERT_TRUE(f.page->startButton()->IsEnabled());
        // Asked first, No the default: No leaves the volume alone.
        f.manager.answer = wxNO;
        f.clickStart();
        EXPECT_FALSE(f.manager.isBusy());
        EXPECT_FALSE(f.page->resizeRunning());
        ASSERT_EQ(f.manager.messages.size(), 1u);
        EXPECT_EQ(f.manager.messages[0].second, wxYES | wxNO | wxNO_DEFAULT);
        f.manager.messages.clear();
        f.manager.answer = wxYES;
        f.clickStart();
        f.manager.messages.clear();
        EXPECT_EQ(states.heard, 1);
        EXPECT_TRUE(f.manager.isBusy());
        EXPECT_TRUE(f.page->cancelButton()->IsEnabled());
        EXPECT_FALSE(f.page->startButton()->IsEnabled());
        EXPECT_FALSE(f.page->volumeChoice()->IsEnabled());
        f.tickToEnd();
        EXPECT_EQ(states.heard, 2);
        f.manager.removeEventHandler(other);
        EXPECT_FALSE(f.manager.isBusy());
        ASSERT_EQ(f.manager.messages.size(), 1u);
        EXPECT_EQ(f.manager.messages[0].first, c.message);
        EXPECT_EQ(f.manager.messages[0].second, wxOK);
        EXPECT_EQ(f.page->gauge()->GetValue(), 0);
        EXPECT_EQ(label(f.page->statusText()), "");
    }
    EXPECT_EQ(machine.model->totalClusters(), 256u);
}

// Volumes the platform cannot resize while they are mounted: an ordinary NTFS volume of a drive
// attached as a loop device (this system has no live NTFS resize) and a path that opens
// nothing. Before Start the page says why, Start and the slider stay disabled, and a start
// called anyway asks nothing and starts nothing.
TEST(PanelOverprovisionDisplay, AVolumeThePlatformCannotResizeIsExplainedBeforeStart)
{
    NEEDS_DISPLAY();
    if (!Platform::LoopDevice::available())
        GTEST_SKIP() << "needs root and loop devices to attach the machine's drive";
    TestSupport::MachineFixture machine(
        "<drive path=\"/dev/veldrin/sda\" image=\"sda.img\" size=\"64M\" table=\"gpt\">"
        "<partition fs=\"ntfs\" label=\"BIG\"/></drive>",
        "op", "", TestSupport::MachineFixture::Install::Backend);
    ASSERT_TRUE(machine.attach());
    const std::vector<std::string> folders = machine.mountFolders("/dev/veldrin/sda");
    ASSERT_EQ(folders.size(), 1u);
    const std::string node = machine.loop("/dev/veldrin/sda") + "p1";
    ASSERT_EQ(Platform::VolumeLock::mountPointsOf(node), std::vector<std::string>{folders[0]});
    for (const std::string& path : {node, std::string("/dev/veldrin/none")}) {
        SCOPED_TRACE(path);
        PageFixture f({Mounted{"LD:v1", {folders[0]}}});
        f.page->setResizeProbe(nullptr);
        f.manager.devices->volumeOrder.at(0)->setUniquePath(path);
        // The sizes alone would allow a change.
        f.answer = pageExample(CanOverprovision);
        f.page->onActiveDeviceChanged();
        EXPECT_EQ(f.page->info().status, NoLiveResize);
        const std::string description = label(f.page->descriptionText());
        EXPECT_NE(description.find("keeps 5 GB behind the volume"), std::string::npos) << description;
        EXPECT_NE(description.find("no live resize of NTFS volumes"), std::string::npos) << description;
        EXPECT_FALSE(f.page->startButton()->IsEnabled());
        EXPECT_FALSE(f.page->slider()->IsEnabled());
        EXPECT_FALSE(f.page->slider()->IsShown());
        EXPECT_FALSE(f.page->rangeData()->IsShown());
        EXPECT_TRUE(f.page->volumeChoice()->IsEnabled());
        if (path == node)
            saveScreenshot(f.page, std::string(UI_ARTIFACT_DIR) + "/panel-overprovision-no-live-resize.png");
        f.manager.answer = wxYES;
        f.clickStart();
        EXPECT_TRUE(f.manager.messages.empty());
        EXPECT_FALSE(f.page->resizeRunning());
        EXPECT_FALSE(f.manager.isBusy());
    }
}

TEST(PanelOverprovisionRun, UnderAVirtualDisplay)
{
    UITest::runUnderDisplay("PanelOverprovisionDisplay.*");
    if (!UITest::WxEnvironment::withDisplay() && std::filesystem::exists("/usr/bin/xvfb-run")) {
        EXPECT_TRUE(std::filesystem::exists(std::string(UI_ARTIFACT_DIR) + "/panel-overprovision.png"));
    }
}

}  // namespace

}  // namespace PanelOverprovisionTestUnit
#undef NEEDS_DISPLAY
