// The firmware page in a test frame: its buttons by the drive's firmware status (a table over
// the offers loaded), the experimental keys of a drive on USB before and after the experimental
// features are accepted, no drive at all, and the time of the last check ("Never", 1970, and a
// time after 2038 read back unsigned). Needs windows (run by FirmwareWindowsRun).
#include "FirmwareTestSupport.h"

#include "support/MachineFixture.h"
#include "framework/Group.h"
#include "support/TempRoot.h"
#include "ui/pages/PanelFirmware.h"

#include <wx/bmpbuttn.h>
#include <wx/datetime.h>
#include <wx/frame.h>
#include <wx/stattext.h>

namespace PanelFirmwareTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

using FirmwareTest::offerXml;

class PanelFirmwareDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        NEEDS_DISPLAY();
        m_manager.start();
        m_manager.refreshDevices();
        m_sata = FirmwareTest::driveWithSerial(m_manager, "SATA1");
        m_usb = FirmwareTest::driveWithSerial(m_manager, "USB1");
        ASSERT_NE(m_sata, nullptr);
        ASSERT_NE(m_usb, nullptr);
        m_frame = new wxFrame(nullptr, wxID_ANY, "PanelFirmware", wxDefaultPosition, wxSize(420, 340));
        m_page = new PanelFirmware(m_frame, 0, wxDefaultPosition, wxSize(400, 300));
        m_page->onOEMChanged();
        m_page->onTranslationChanged();
        m_page->onActiveDeviceChanged();
        m_frame->Show();
    }
    void TearDown() override
    {
        if (!m_frame)
            return;
        m_frame->Destroy();
        wxTheApp->Yield(true);
    }

    void activate(TrovikDevice* drive) { m_manager.setActiveDevice(FirmwareTest::indexOf(m_manager, drive)); }
    void loadOffers(const std::string& offers)
    {
        ASSERT_TRUE(m_manager.loadFirmwareSpecs("<FirmwareUpdates>" + offers + "</FirmwareUpdates>"));
        m_manager.onActiveDeviceChanged();
    }
    std::string status() const { return m_page->statusText()->GetLabel().utf8_string(); }
    // Check, update, manual.
    std::string buttons() const
    {
        std::string s;
        for (wxWindow* b : {static_cast<wxWindow*>(m_page->checkButton()), static_cast<wxWindow*>(m_page->updateButton()),
                            static_cast<wxWindow*>(m_page->manualButton())})
            s += b->IsEnabled() ? '1' : '0';
        return s;
    }

    TestSupport::TempRoot m_root{"ui"};
    TestSupport::MachineFixture m_machine{
        R"(<drive path="/dev/veldrin/sata" image="sata.img" size="1M" model="ACME SSD" serial="SATA1" firmware="F2"/>
           <drive path="/dev/veldrin/usb" image="usb.img" size="1M" model="ACME SSD" serial="USB1" firmware="F2" bus="usb"/>)"};
    FirmwareTest::Manager m_manager;
    TrovikDevice* m_sata = nullptr;
    TrovikDevice* m_usb = nullptr;
    wxFrame* m_frame = nullptr;
    PanelFirmware* m_page = nullptr;
};

TEST_F(PanelFirmwareDisplay, ButtonsAndVerdictFollowTheFirmwareStatus)
{
    NEEDS_DISPLAY();
    activate(m_sata);
    EXPECT_EQ(status(), "No firmware information yet: check for updates.");
    EXPECT_EQ(m_page->lastUpdateValue()->GetLabel(), "Never");
    EXPECT_EQ(m_page->header()->GetLabel(), "Firmware of ACME SSD");
    struct Case {
        const char* name;
        std::string offers;
        const char* buttons;
        const char* status;
    };
    const std::string url = "http://127.0.0.1:1/fw";
    const Case cases[] = {
        {"none applies", offerXml("F2", 2, url, "OTHER"), "101", "No firmware updates are offered for this drive."},
        {"up to date", offerXml("F2", 2, url), "101", "The firmware is up to date."},
        {"newer", offerXml("F2", 2, url) + offerXml("F3", 3, url), "111", "A newer firmware (F3) is available."},
        {"older", offerXml("F1", 1, url) + offerXml("F2", 2, url), "111",
         "The firmware is up to date; older versions are offered."},
        {"unknown version", offerXml("F7", 7, url), "111", "A newer firmware (F7) is available."},
    };
    for (const Case& c : cases) {
        loadOffers(c.offers);
        EXPECT_EQ(buttons(), c.buttons) << c.name;
        EXPECT_EQ(status(), c.status) << c.name;
    }
    FirmwareTest::screenshot(m_frame, "firmware-page");

    // While an operation runs: no check, no update; manual keeps its state.
    m_manager.setBusy();
    EXPECT_EQ(buttons(), "001");
    m_manager.clearBusy();
    EXPECT_EQ(buttons(), "111");
}

TEST_F(PanelFirmwareDisplay, ADriveOnUsbNeedsTheExperimentalFeatures)
{
    NEEDS_DISPLAY();
    activate(m_usb);
    loadOffers(offerXml("F2", 2, "http://127.0.0.1:1/a") + offerXml("F3", 3, "http://127.0.0.1:1/b"));
    EXPECT_EQ(status(), "A newer firmware (F3) is available as an experimental update.");
    EXPECT_EQ(buttons(), "100");
    m_manager.answer = wxYES;
    m_manager.askExperimentalMode();
    ASSERT_TRUE(m_manager.experimentalAccepted());
    EXPECT_EQ(status(), "A newer firmware (F3) is available.");
    EXPECT_EQ(buttons(), "111");

    // Update still asks first; No ends it there.
    m_manager.messages.clear();
    m_manager.answer = wxNO;
    FirmwareTest::press(m_page, PanelFirmware::kUpdateId);
    ASSERT_EQ(m_manager.messages.size(), 1u);
    EXPECT_EQ(m_manager.messages[0].second, wxYES | wxNO | wxNO_DEFAULT | wxCENTRE);
}

TEST_F(PanelFirmwareDisplay, WithoutADriveOnlyTheCheckAndTheLastCheckRemain)
{
    NEEDS_DISPLAY();
    m_manager.setActiveDevice(-1);
    EXPECT_EQ(buttons(), "100");
    EXPECT_EQ(status(), "");
    EXPECT_EQ(m_page->header()->GetLabel(), "");
    EXPECT_EQ(m_page->lastUpdateValue()->GetLabel(), "Never");

    // Stored as the low 32 bits: 0 is 1970, and a time after 2038 reads back unsigned.
    for (u32 seconds : {0u, 0x90000000u}) {
        m_manager.settings()->getValue("LastUpdateCheck")->setInteger(static_cast<i32>(seconds));
        m_page->refreshInfo();
        EXPECT_EQ(m_page->lastUpdateValue()->GetLabel(), wxDateTime(static_cast<time_t>(seconds)).Format("%c"))
            << seconds;
    }
}

}  // namespace

}  // namespace PanelFirmwareTestUnit
