// The version choice: three offers with the newest preselected and described, the drive's own
// version marked in its line and in the description, the model in the header as it is, OK answering the selected offer and the
// close box answering null. Needs windows (run by FirmwareWindowsRun).
#include "FirmwareTestSupport.h"

#include "support/MachineFixture.h"
#include "support/TempRoot.h"
#include "ui/TrovikDevice.h"
#include "ui/TrovikSelectFirmware.h"

#include <wx/button.h>
#include <wx/stattext.h>

namespace SelectFirmwareTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

TEST(SelectFirmwareDisplay, NewestIsPreselectedTheCurrentOneMarkedAndClosingAnswersNothing)
{
    NEEDS_DISPLAY();
    TestSupport::TempRoot root("ui");
    TestSupport::MachineFixture machine(
        R"(<drive path="/dev/veldrin/ssd" image="ssd.img" size="1M" model="R&amp;D SSD" serial="SEL1" firmware="F2"/>)");
    FirmwareTest::Manager manager;
    manager.start();
    manager.refreshDevices();
    TrovikDevice* drive = FirmwareTest::driveWithSerial(manager, "SEL1");
    ASSERT_NE(drive, nullptr);
    auto f1 = FirmwareTest::offer(FirmwareTest::offerXml("F1", 1, "http://127.0.0.1:1/f1"));
    auto f2 = FirmwareTest::offer(FirmwareTest::offerXml("F2", 2, "http://127.0.0.1:1/f2"));
    auto f3 = FirmwareTest::offer(FirmwareTest::offerXml("F3", 3, "http://127.0.0.1:1/f3"));
    const std::list<FirmwareSpec*> offers = {f1.get(), f2.get(), f3.get()};

    auto choose = [&](const std::function<void(TrovikSelectFirmware*)>& action) {
        auto* dialog = new TrovikSelectFirmware(nullptr, wxID_ANY, "TrovikSelectFirmware");
        dialog->CallAfter([dialog, action] { action(dialog); });
        FirmwareSpec* chosen = dialog->selectFirmware(drive, offers);
        dialog->Destroy();
        return chosen;
    };

    std::vector<std::string> lines;
    std::string status, header;
    int selection = -1;
    bool okEnabled = false;
    EXPECT_EQ(choose([&](TrovikSelectFirmware* d) {
                  for (unsigned i = 0; i < d->versionList()->GetCount(); ++i)
                      lines.push_back(d->versionList()->GetString(i).utf8_string());
                  selection = d->versionList()->GetSelection();
                  header = d->header()->GetLabelText().utf8_string();
                  status = d->statusText()->GetLabel().utf8_string();
                  okEnabled = d->okButton()->IsEnabled();
                  FirmwareTest::screenshot(d, "firmware-select");
                  FirmwareTest::press(d, TrovikSelectFirmware::kOKId);
              }),
              f3.get());
    EXPECT_EQ(lines, (std::vector<std::string>{"Version F1", "Version F2 (installed)", "Version F3"}));
    EXPECT_EQ(selection, 2);
    // The model's "&" shows as it is, not as the mark of an underlined letter.
    EXPECT_EQ(header, "Choose the firmware for R&D SSD:");
    EXPECT_EQ(status, "Firmware F3 will be installed");
    EXPECT_TRUE(okEnabled);

    // The drive's own version described as installed; OK answers the line chosen.
    EXPECT_EQ(choose([&](TrovikSelectFirmware* d) {
                  FirmwareTest::selectLine(d->versionList(), 1);
                  status = d->statusText()->GetLabel().utf8_string();
                  FirmwareTest::press(d, TrovikSelectFirmware::kOKId);
              }),
              f2.get());
    EXPECT_EQ(status, "Firmware F2 is installed on this drive");

    EXPECT_EQ(choose([](TrovikSelectFirmware* d) { d->Close(); }), nullptr);
    EXPECT_EQ(choose([](TrovikSelectFirmware* d) { FirmwareTest::press(d, TrovikSelectFirmware::kCancelId); }), nullptr);
}

}  // namespace

}  // namespace SelectFirmwareTestUnit
