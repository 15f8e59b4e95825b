// The SMART data page: the judgement of an attribute against its threshold, names that are
// numbers, and on emulated drives the list (IDs in hexadecimal, names, cells, icons, the
// vendor extra-data rows first), the SMART status, and the alert-mail check box over the
// service states and the mail settings, the mail dialog answered by the test.
#include "PanelTestFrame.h"

#include "drives/AttributeDefinition.h"
#include "drives/SMARTAttributeValue.h"
#include "framework/StoreWindowsRegistry.h"
#include "ui/TrovikSMARTConfig.h"
#include "ui/pages/PanelSmartData.h"

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>


namespace PanelSmartDataTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

TEST(PanelSmartDataJudgement, AgainstTheThresholdNowAndBefore)
{
    using J = PanelSmartData::Judgement;
    struct Case {
        const char* name;
        u16 flags;
        u8 current;
        u8 worst;
        u8 threshold;
        bool known;   // the definition has a Worst field
        bool forced;  // indicators forced by the definition
        J expected;
    };
    const Case cases[] = {
        {"failed before", 0x0033, 10, 3, 5, true, false, PanelSmartData::jFailedBefore},
        {"worst 0 is no worst", 0x0033, 10, 0, 5, true, false, PanelSmartData::jOK},
        {"failed now whatever worst", 0x0033, 4, 3, 5, true, false, PanelSmartData::jFailedNow},
        {"at the threshold", 0x0033, 5, 5, 5, true, false, PanelSmartData::jOK},
        {"unsigned bytes", 0x0033, 200, 250, 100, true, false, PanelSmartData::jOK},
        {"advisory under its threshold", 0x0032, 4, 3, 5, true, false, PanelSmartData::jNotIndicator},
        {"advisory, forced", 0x0032, 4, 3, 5, true, true, PanelSmartData::jFailedNow},
        {"unknown: never failed before", 0x0033, 10, 3, 5, false, false, PanelSmartData::jOK},
    };
    for (const Case& c : cases) {
        AttributeDefinition definition(c.forced);
        if (c.known) {
            ASSERT_TRUE(definition.parseDataFormat(AttributeDefinition::kDefaultDataFormat));
        }
        const u8 entry[12] = {5, static_cast<u8>(c.flags), static_cast<u8>(c.flags >> 8), c.current, c.worst};
        const u8 threshold[12] = {5, c.threshold};
        const SMARTAttributeValue value = c.known ? SMARTAttributeValue(definition, entry, threshold)
                                                  : SMARTAttributeValue(entry, threshold);
        EXPECT_EQ(PanelSmartData::judge(value), c.expected) << c.name;
    }
}

TEST(PanelSmartDataJudgement, NamesThatBeginWithANumberAreUnnamed)
{
    const std::pair<const char*, bool> cases[] = {
        {"194", true},   {"0x10", true}, {"010", true}, {"5th", true},   {"0", false},
        {"Temperature", false}, {"", false},   {"0x", false}, {"-3", true},
    };
    for (const auto& [name, unnamed] : cases)
        EXPECT_EQ(PanelSmartData::isUnnamed(name), unnamed) << name;
}

// 5 failed before, 171 failed now, 172 OK with Worst 0, 194 advisory under its threshold, 250
// unknown to the definitions; the vendor bytes carry a controller signature.
const char* const kMachine = R"(
  <drive path="/dev/veldrin/a" image="a.img" size="2M" model="VELDRIN TEST SSD" serial="A1">
    <attribute id="5" flags="0x0033" value="10" worst="3" threshold="5" raw="12"/>
    <attribute id="171" flags="0x0033" value="4" worst="3" threshold="5" raw="7"/>
    <attribute id="172" flags="0x0033" value="10" worst="0" threshold="5" raw="0"/>
    <attribute id="194" flags="0x0022" value="4" worst="3" threshold="5" raw="38"/>
    <attribute id="250" flags="0x0033" value="100" worst="100" threshold="0" raw="9"/>
    <smart-bytes offset="400" hex="534D4932323432"/>
  </drive>
  <drive path="/dev/veldrin/nosmart" image="n.img" size="2M" transport="scsi" serial="N1"/>
)";

class PanelSmartDataDisplay : public PageTest::Fixture {
protected:
    void start()
    {
        startMachine(kMachine, [](Fixture& f) {
            f.drive("/dev/veldrin/a");
            f.drive("/dev/veldrin/nosmart");
        });
        m_key = TrovikApp::scheduleDeviceKey(device("PD:/dev/veldrin/a")->physicalDevice());
    }
    static std::string cell(wxListCtrl* list, long row, int column) { return list->GetItemText(row, column).utf8_string(); }
    static int image(wxListCtrl* list, long row)
    {
        wxListItem item;
        item.SetId(row);
        item.SetMask(wxLIST_MASK_IMAGE);
        list->GetItem(item);
        return item.GetImage();
    }
    // The row whose ID cell is id.
    static long row(wxListCtrl* list, const char* id)
    {
        for (long r = 0; r < list->GetItemCount(); ++r)
            if (cell(list, r, 0) == id)
                return r;
        return -1;
    }
    std::string m_key;
};

TEST_F(PanelSmartDataDisplay, ListsExtraDataThenAttributesWithTheirJudgement)
{
    start();
    activate("PD:/dev/veldrin/a");
    auto* page = showPage<PanelSmartData>();
    wxListCtrl* list = page->list();
    ASSERT_EQ(list->GetColumnCount(), PanelSmartData::colCount);
    // Attribute 171 is under its threshold, and the drive says so.
    EXPECT_EQ(page->smartStatus()->GetLabel(), text("PanelSmartData.SmartStatusThresholdExceeded"));

    // Extra data first: no ID, the name from its header text, the value as decoded.
    SMARTDevice* smart = device("PD:/dev/veldrin/a")->smartDevice();
    ASSERT_GT(smart->extraDataCount(), 0u);
    EXPECT_EQ(cell(list, 0, PanelSmartData::colID), "");
    EXPECT_EQ(cell(list, 0, PanelSmartData::colName), text("SmartAdditionalData." + smart->extraDataName(0) + "Header"));
    EXPECT_EQ(cell(list, 0, PanelSmartData::colValue), smart->extraDataValue(0));
    EXPECT_EQ(smart->extraDataValue(0), "2242");
    EXPECT_EQ(image(list, 0), page->iconIndex().at("NA"));
    EXPECT_EQ(list->GetItemCount(), static_cast<int>(smart->extraDataCount()) + 5);

    struct Expected {
        const char* id;
        const char* icon;
        const char* status;
        std::string name;
        const char* raw;
        const char* worst;
        const char* threshold;
    };
    const Expected rows[] = {
        {"05", "FailedEarlier", "MainWindow.SmartStatusFailedBefore", text("SmartAttribute.ReallocatedSectorsCount.Name"), "12", "3", "5"},
        {"AB", "Failed", "MainWindow.SmartStatusFailedNow", text("SmartAttribute.ProgramFailCount.Name"), "7", "3", "5"},
        {"AC", "OK", "MainWindow.SmartStatusOK", text("SmartAttribute.EraseFailCount.Name"), "0", "0", "5"},
        {"C2", "NA", "MainWindow.SmartStatusNA", text("SmartAttribute.Temperature.Name"), "38", "3", "5"},
        {"FA", "OK", "MainWindow.SmartStatusOK", text("SmartAttributeDefaults.UnknownAttribute"), "", "", "0"},
    };
    for (const Expected& e : rows) {
        const long r = row(list, e.id);
        ASSERT_GE(r, 0) << e.id;
        EXPECT_EQ(image(list, r), page->iconIndex().at(e.icon)) << e.id;
        EXPECT_NE(page->iconIndex().at(e.icon), -1) << e.icon;
        EXPECT_EQ(cell(list, r, PanelSmartData::colStatus), text(e.status)) << e.id;
        EXPECT_EQ(cell(list, r, PanelSmartData::colName), e.name) << e.id;
        EXPECT_EQ(cell(list, r, PanelSmartData::colRawData), e.raw) << e.id;
        EXPECT_EQ(cell(list, r, PanelSmartData::colWorst), e.worst) << e.id;
        EXPECT_EQ(cell(list, r, PanelSmartData::colThreshold), e.threshold) << e.id;
    }
    EXPECT_EQ(cell(list, row(list, "05"), PanelSmartData::colValue), "10");

    // No drive: empty list, header and status; the box unchecked and disabled.
    activate("none");
    page->onActiveDeviceChanged();
    EXPECT_EQ(list->GetItemCount(), 0);
    EXPECT_EQ(page->header()->GetLabel(), "");
    EXPECT_FALSE(page->pollingCheck()->IsEnabled());
    EXPECT_FALSE(page->pollingCheck()->GetValue());
    EXPECT_FALSE(page->configureButton()->IsEnabled());

    // A drive with SMART switched off: the box cannot be used.
    activate("PD:/dev/veldrin/nosmart");
    page->onActiveDeviceChanged();
    EXPECT_FALSE(page->pollingCheck()->IsEnabled());
}

TEST_F(PanelSmartDataDisplay, TheCheckBoxFollowsTheServiceAndTheMailSettings)
{
    start();
    activate("PD:/dev/veldrin/a");
    auto* page = showPage<PanelSmartData>();
    TrovikApp::SMARTPollSettings& settings = m_manager->smartPollSettings();
    Devices::PhysicalDevice* drive = device("PD:/dev/veldrin/a")->physicalDevice();
    auto toggle = [&](bool checked) {
        page->pollingCheck()->SetValue(checked);
        wxCommandEvent event(wxEVT_CHECKBOX, PanelSmartData::kPollingId);
        event.SetInt(checked ? 1 : 0);
        page->GetEventHandler()->ProcessEvent(event);
    };
    settings.setFromAddress("a@example.org");
    settings.setToAddress("b@example.org");
    settings.setMailServer("mail.example.org");
    forEachServiceCase([&] { settings.setDeviceEnabled(drive, false); }, [&] { toggle(true); },
                       [&] { return page->pollingCheck()->GetValue() && settings.isDeviceEnabled(drive); });
    // Unchecking removes the drive without asking.
    m_manager->messages.clear();
    toggle(false);
    EXPECT_FALSE(settings.isDeviceEnabled(drive));
    EXPECT_TRUE(m_manager->messages.empty());

    // Incomplete mail settings open the dialog; cancelling it unchecks and leaves the drive out.
    settings.setMailServer("");
    int dialogs = 0;
    page->CallAfter([&] {
        for (wxWindow* window : wxTopLevelWindows)
            if (auto* dialog = dynamic_cast<TrovikSMARTConfig*>(window)) {
                ++dialogs;
                DialogsTest::press(dialog, TrovikSMARTConfig::kCancelId);
            }
    });
    toggle(true);
    EXPECT_EQ(dialogs, 1);
    EXPECT_FALSE(page->pollingCheck()->GetValue());
    EXPECT_FALSE(settings.isDeviceEnabled(drive));
}

TEST(PanelSmartDataRun, UnderAVirtualDisplay) { UITest::runUnderDisplay("PanelSmartDataDisplay.*"); }

}  // namespace

}  // namespace PanelSmartDataTestUnit
