// The write-cache page: the state each cache shows with its buttons; a switch of the drive's
// write cache reaches the drive (IDENTIFY word 85 tells) and a refusal names its result; the
// system write cache is not supported for drives of this system, and where the drive's removal
// policy can be set a change asks for a restart that Yes records (the emulated machine never
// restarts) and that Return and Escape, pressed on the live box, decline; narrowing the page
// wraps the explanations again. The page cases need windows:
// PanelSettingsRun runs them again under a virtual display.
#include "DialogsTestSupport.h"
#include "MainWindowTestSupport.h"

#include "support/MachineFixture.h"
#include "framework/gui/WrappingText.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/SystemPower.h"
#include "support/TempRoot.h"
#include "ui/MessageWindow.h"
#include "ui/TrovikDevice.h"
#include "ui/pages/PanelSettings.h"

#include <wx/bmpbuttn.h>
#include <wx/stattext.h>

#include <fstream>
#include <sstream>

namespace PanelSettingsTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

const char* const kMachine = R"(
  <drive path="/dev/veldrin/on" image="on.img" size="1M" model="CACHE ON" serial="ON1" write-cache="on"/>
  <drive path="/dev/veldrin/refusing" image="refusing.img" size="1M" model="REFUSING" serial="RF1" write-cache="on">
    <fault request="set-cache" error="5"/>
  </drive>
)";

// A device-interface path, the form whose removal policy the system keeps in the registry.
const char* const kPolicyPath = "\\\\?\\scsi#disk&ven_veldrin&prod_policy#4&2f1a&0&000100#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
const char* const kPolicyKey = "SYSTEM\\CurrentControlSet\\Enum\\scsi\\disk&ven_veldrin&prod_policy\\4&2f1a&0&000100";

class PanelSettingsDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        DIALOGS_NEEDS_DISPLAY();
        m_machine = std::make_unique<TestSupport::MachineFixture>(kMachine);
        // The policy drive's instance key exists, as the system's device enumeration makes it.
        Platform::HKEY key = nullptr;
        ASSERT_EQ(Platform::regCreateKeyEx(Platform::HKEY_LOCAL_MACHINE, kPolicyKey, 0, Platform::KEY_ALL_ACCESS, &key,
                                           nullptr),
                  Platform::ERROR_SUCCESS);
        Platform::regCloseKey(key);
        m_manager = std::make_unique<DialogsTest::Manager>();
        m_manager->fakeDevices = std::make_unique<UITest::DeviceManager>();
        for (const char* path : {"/dev/veldrin/on", "/dev/veldrin/refusing", kPolicyPath}) {
            UITest::Drive& d = m_manager->fakeDevices->addDrive(std::string("PD:") + path, {});
            d.setUniquePath(path);
        }
        m_manager->start();
        ASSERT_TRUE(m_manager->fatalErrors.empty());
        m_frame = std::make_unique<DialogsTest::PageFrame<PanelSettings>>(wxSize(640, 460));
        m_page = m_frame->page;
    }
    void TearDown() override
    {
        m_frame.reset();
        m_manager.reset();
    }

    std::string text(const char* id) { return Utils::toUTF8(m_manager->translate(id)); }
    void activate(const std::string& path)
    {
        m_manager->setActiveDevice(-1);
        for (u32 i = 0; i < m_manager->deviceCount(); ++i)
            if ("PD:" + path == m_manager->device(i)->physicalDevice()->getIdentifier())
                m_manager->setActiveDevice(static_cast<int>(i));
        ASSERT_NE(m_manager->activeDevice(), nullptr) << path;
    }
    // The enabled state of the four buttons: device on, off, system on, off.
    std::vector<bool> buttons() const
    {
        std::vector<bool> out;
        for (int id = PanelSettings::kEnableDeviceCacheId; id <= PanelSettings::kDisableSystemCacheId; ++id)
            out.push_back(m_page->button(id)->IsEnabled());
        return out;
    }
    std::string deviceHeader() const { return m_page->deviceHeader()->GetLabel().utf8_string(); }
    std::string systemHeader() const { return m_page->systemHeader()->GetLabel().utf8_string(); }
    // The write-cache bit of the drive's IDENTIFY data (word 85 bit 5), as the drive reports it now.
    bool identifySaysWriteCache()
    {
        TrovikDevice* drive = m_manager->activeDevice();
        return (drive->identifyWord(85) >> 5) & 1;
    }

    TestSupport::TempRoot m_root{"ui"};
    std::unique_ptr<TestSupport::MachineFixture> m_machine;
    std::unique_ptr<DialogsTest::Manager> m_manager;
    std::unique_ptr<DialogsTest::PageFrame<PanelSettings>> m_frame;
    PanelSettings* m_page = nullptr;
};

TEST_F(PanelSettingsDisplay, WithoutADriveNothingCanBeSwitched)
{
    m_manager->setActiveDevice(-1);
    EXPECT_EQ(m_page->GetId(), PanelSettings::kWindowId);
    EXPECT_EQ(m_page->header()->GetLabel(), "");
    EXPECT_EQ(deviceHeader(), text("PanelSettings.LabelDeviceWriteCacheHeader.Unsupported"));
    EXPECT_EQ(systemHeader(), text("PanelSettings.LabelWindowsWriteCacheHeader.Unsupported"));
    EXPECT_EQ(buttons(), (std::vector<bool>{false, false, false, false}));
}

TEST_F(PanelSettingsDisplay, TheDeviceWriteCacheSwitchReachesTheDriveEachTime)
{
    activate("/dev/veldrin/on");
    EXPECT_TRUE(identifySaysWriteCache());
    EXPECT_EQ(deviceHeader(), text("PanelSettings.LabelDeviceWriteCacheHeader.Enabled"));
    // The removal policy of a drive of this system cannot be read or set.
    EXPECT_EQ(systemHeader(), text("PanelSettings.LabelWindowsWriteCacheHeader.Unsupported"));
    EXPECT_EQ(buttons(), (std::vector<bool>{false, true, false, false}));
    DialogsTest::screenshot(m_frame->frame(), "panel-settings.png");

    struct Step {
        int button;
        bool identify;
        const char* header;
        std::vector<bool> buttons;
    };
    const Step steps[] = {
        {PanelSettings::kDisableDeviceCacheId, false, "PanelSettings.LabelDeviceWriteCacheHeader.Disabled",
         {true, false, false, false}},
        {PanelSettings::kEnableDeviceCacheId, true, "PanelSettings.LabelDeviceWriteCacheHeader.Enabled",
         {false, true, false, false}},
        {PanelSettings::kDisableDeviceCacheId, false, "PanelSettings.LabelDeviceWriteCacheHeader.Disabled",
         {true, false, false, false}},
    };
    for (const Step& step : steps) {
        DialogsTest::press(m_page, step.button);
        EXPECT_EQ(identifySaysWriteCache(), step.identify) << step.header;
        EXPECT_EQ(deviceHeader(), text(step.header));
        EXPECT_EQ(buttons(), step.buttons) << step.header;
    }
    EXPECT_TRUE(m_manager->shown.empty());

    // The system write cache's buttons are off, and its handler called anyway says why.
    DialogsTest::press(m_page, PanelSettings::kEnableSystemCacheId);
    ASSERT_EQ(m_manager->shown.size(), 1u);
    EXPECT_EQ(m_manager->shown[0].style, wxOK);
    EXPECT_NE(m_manager->shown[0].text.find(text("ResultCode.resNotSupported")), std::string::npos)
        << m_manager->shown[0].text;
    EXPECT_FALSE(m_manager->rebootPending());
}

TEST_F(PanelSettingsDisplay, ARefusedSwitchShowsItsResultAndTheStateStays)
{
    activate("/dev/veldrin/refusing");
    ASSERT_EQ(buttons(), (std::vector<bool>{false, true, false, false}));
    DialogsTest::press(m_page, PanelSettings::kDisableDeviceCacheId);
    ASSERT_EQ(m_manager->shown.size(), 1u);
    Utils::TextVariables variables;
    m_manager->activeDevice()->getProperties(variables);
    variables.set("Result", resAccessDenied);
    EXPECT_EQ(m_manager->shown[0].text,
              Utils::toUTF8(m_manager->translate("PanelSettings.DisableDeviceWriteCacheFailedMessage", variables)));
    EXPECT_EQ(m_manager->shown[0].caption,
              Utils::toUTF8(m_manager->translate("PanelSettings.DisableDeviceWriteCacheFailedTitle", variables)));
    EXPECT_EQ(m_manager->shown[0].style, wxOK);
    EXPECT_TRUE(identifySaysWriteCache());
    EXPECT_EQ(deviceHeader(), text("PanelSettings.LabelDeviceWriteCacheHeader.Enabled"));
}

// Where the drive's removal policy can be set, a change asks for a restart; No leaves it at
// the stored setting, Yes has the manager restart at its next idle event, which the emulated
// machine refuses and records.
TEST_F(PanelSettingsDisplay, APolicyChangeAsksForARestartThatYesRecords)
{
    activate(kPolicyPath);
    EXPECT_EQ(deviceHeader(), text("PanelSettings.LabelDeviceWriteCacheHeader.Unsupported"));
    EXPECT_EQ(systemHeader(), text("PanelSettings.LabelWindowsWriteCacheHeader.Enabled"));
    EXPECT_EQ(buttons(), (std::vector<bool>{false, false, false, true}));

    m_manager->answers = {wxNO};
    DialogsTest::press(m_page, PanelSettings::kDisableSystemCacheId);
    ASSERT_EQ(m_manager->shown.size(), 1u);
    EXPECT_EQ(m_manager->shown[0].style, wxYES | wxNO | wxNO_DEFAULT | wxCENTRE);
    EXPECT_EQ(m_manager->shown[0].caption, text("PanelSettings.DisableWindowsWriteCacheRestartTitle"));
    EXPECT_FALSE(m_manager->rebootPending());
    EXPECT_EQ(systemHeader(), text("PanelSettings.LabelWindowsWriteCacheHeader.Disabled"));
    EXPECT_EQ(buttons(), (std::vector<bool>{false, false, true, false}));

    m_manager->answers = {wxYES};
    DialogsTest::press(m_page, PanelSettings::kEnableSystemCacheId);
    ASSERT_EQ(m_manager->shown.size(), 2u);
    EXPECT_EQ(m_manager->shown[1].caption, text("PanelSettings.EnableWindowsWriteCacheRestartTitle"));
    EXPECT_TRUE(m_manager->rebootPending());
    EXPECT_EQ(systemHeader(), text("PanelSettings.LabelWindowsWriteCacheHeader.Enabled"));

    m_manager->onIdle();
    EXPECT_FALSE(m_manager->rebootPending());
    std::ifstream recorded(Platform::restartRequestFile());
    std::stringstream requests;
    requests << recorded.rdbuf();
    EXPECT_EQ(requests.str(), "reboot\n");
}

TEST_F(PanelSettingsDisplay, NarrowingTheWindowWrapsTheExplanationsAgain)
{
    activate("/dev/veldrin/on");
    auto check = [&](wxStaticText* explanation, const char* id) {
        auto* wrapping = dynamic_cast<WXUtils::WrappingText*>(explanation);
        const wxString label = wrapping ? wrapping->shownText() : explanation->GetLabel();
        const int width = explanation->GetClientSize().GetWidth();
        wxArrayString lines = wxSplit(label, '\n', 0);
        for (const wxString& line : lines)
            EXPECT_LE(explanation->GetTextExtent(line).GetWidth(), width) << id << ": " << line;
        wxString joined = label;
        joined.Replace("\n", " ");
        EXPECT_EQ(joined.utf8_string(), text(id));
        return lines.size();
    };
    m_frame->frame()->SetSize(wxSize(900, 460));
    m_frame->frame()->Layout();
    DialogsTest::settle();
    const size_t wide = check(m_page->deviceExplanation(), "PanelSettings.LabelDeviceWriteCacheExplanation");
    check(m_page->systemExplanation(), "PanelSettings.LabelWindowsWriteCacheExplanation");
    m_frame->frame()->SetSize(wxSize(380, 460));
    m_frame->frame()->Layout();
    DialogsTest::settle();
    const size_t narrow = check(m_page->deviceExplanation(), "PanelSettings.LabelDeviceWriteCacheExplanation");
    check(m_page->systemExplanation(), "PanelSettings.LabelWindowsWriteCacheExplanation");
    EXPECT_GT(narrow, wide);
}

// The restart question on the program's own message box: Return and Escape pressed on the
// keyboard answer No, for a change either way, and nothing is restarted. The key presses need a
// window manager to reach the box: PanelSettingsKeysRun runs this case with one.
TEST_F(PanelSettingsDisplay, ReturnAndEscapeOnTheRestartQuestionAnswerNo)
{
    if (!MainWindowTest::withWindowManager())
        GTEST_SKIP() << "needs a window manager: PanelSettingsKeysRun runs it with one";
    activate(kPolicyPath);
    ASSERT_EQ(buttons(), (std::vector<bool>{false, false, false, true}));
    const char* key = "";
    int answered = 0;
    // The box the program shows, worked from the keyboard while it is open.
    m_manager->onShow = [&](const DialogsTest::Manager::Shown& shown) {
        MainWindowTest::WhenModal<MessageWindow> press([&](MessageWindow&) {
            const std::string shot = MainWindowTest::artifactPath("restart-question.png");
            if (std::string(key) == "Return" && !std::filesystem::exists(shot)) {
                EXPECT_TRUE(MainWindowTest::screenshot(shot));
            }
            const TestSupport::ToolResult pressed =
                TestSupport::runTool("xdotool key --clearmodifiers " + std::string(key));
            EXPECT_EQ(pressed.exitCode, 0) << pressed.output;
        }, [] {
            MainWindowTest::settle(200);
            return true;
        });
        auto* box = new MessageWindow(m_frame->frame(), wxID_ANY, "MessageWindow", wxDefaultPosition, wxSize(400, 300));
        answered = box->showModal(wxString::FromUTF8(shown.text), wxString::FromUTF8(shown.caption), shown.style);
        box->Destroy();
        m_manager->answers.push_front(answered);
    };
    struct Step {
        const char* key;
        int button;
        const char* header;
    };
    const Step steps[] = {
        {"Return", PanelSettings::kDisableSystemCacheId, "PanelSettings.LabelWindowsWriteCacheHeader.Disabled"},
        {"Escape", PanelSettings::kEnableSystemCacheId, "PanelSettings.LabelWindowsWriteCacheHeader.Enabled"},
        {"Return", PanelSettings::kDisableSystemCacheId, "PanelSettings.LabelWindowsWriteCacheHeader.Disabled"},
    };
    for (const Step& step : steps) {
        key = step.key;
        answered = 0;
        DialogsTest::press(m_page, step.button);
        EXPECT_EQ(answered, wxNO) << step.key;
        EXPECT_FALSE(m_manager->rebootPending()) << step.key;
        EXPECT_EQ(systemHeader(), text(step.header)) << step.key;
    }
    m_manager->onShow = nullptr;
}

TEST(PanelSettingsRun, UnderAVirtualDisplay) { UITest::runUnderDisplay("PanelSettingsDisplay.*"); }

TEST(PanelSettingsKeysRun, UnderAVirtualDisplayWithAWindowManager)
{
    if (UITest::WxEnvironment::withDisplay())
        GTEST_SKIP() << "this is the run itself";
    for (const char* tool : {"/usr/bin/xvfb-run", "/usr/bin/xdotool"})
        if (!std::filesystem::exists(tool))
            GTEST_SKIP() << tool << " is installed by scripts/setup";
    TestSupport::TempRoot root("uikeys");
    const std::string machine = root.path() + "/machine.xml";
    std::ofstream(machine) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<machine name=\"empty\"/>\n";
    const std::string run =
        MainWindowTest::runWithWindowManager(machine, "PanelSettingsDisplay.ReturnAndEscapeOnTheRestartQuestionAnswerNo");
    EXPECT_NE(run.find("window manager: 1"), std::string::npos) << run;
    EXPECT_NE(run.find("[  PASSED  ] 1 test"), std::string::npos) << run;
}

}  // namespace

}  // namespace PanelSettingsTestUnit
