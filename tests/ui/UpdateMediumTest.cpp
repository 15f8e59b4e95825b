// The update-medium dialog on an emulated machine with the builder's boot files: an ISO into a
// temporary folder read back with xorriso and cpio (Create only when the folder exists); a USB
// stick listed and rewritten after Yes, left alone after No, while a USB drive that answers
// IDENTIFY and a stick holding the system's volume are not offered; sticks plugged in refresh
// the list except while the dialog asks or builds; Escape while building ends the dialog only
// after the builder was joined; the drive to update gone before the dialog shows. Needs windows
// (run by FirmwareWindowsRun).
#include "FirmwareTestSupport.h"

#include "support/MachineFixture.h"
#include "firmware/MediumResources.h"
#include "platform/emulated/EmulatedMachine.h"
#include "platform/linux/LoopDevice.h"
#include "platform/emulated/MachineAttachment.h"
#include "platform/Paths.h"
#include "support/TempFolder.h"
#include "support/TempRoot.h"
#include "ui/TrovikCreateFirmwareImage.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/listbox.h>
#include <wx/textctrl.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace UpdateMediumTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

using FirmwareTest::Manager;
using TestSupport::runTool;

const std::string kTarget =
    R"(<drive path="/dev/veldrin/ssd" image="ssd.img" size="1M" model="R&amp;D SSD" serial="TARGET1" firmware="F1"/>)";
const std::string kStick = R"(<stick path="/dev/veldrin/usb1" image="usb1.img" size="48M" serial="STICK1"/>)";
const std::string kOtherStick = R"(<stick path="/dev/veldrin/usb2" image="usb2.img" size="48M" serial="STICK2"/>)";
// A drive in a USB enclosure (it answers IDENTIFY) and a live system's stick.
const std::string kNotOffered =
    R"(<drive path="/dev/veldrin/usbssd" image="usbssd.img" size="16M" bus="usb" removable="yes" fs="vfat" serial="USBSSD"/>
       <stick path="/dev/veldrin/live" image="live.img" serial="LIVE1" table="mbr"><partition fs="vfat" system="yes"/></stick>)";

class UpdateMedium : public ::testing::Test {
protected:
    void start(const std::string& machineBody)
    {
        ASSERT_EQ(TestSupport::makeMediumResources(m_files.path(), "MEDIUM-MARKER"), "");
        m_firmware = m_files.write("new.bin", TestSupport::patternText(5000, 9));
        m_machine = std::make_unique<TestSupport::MachineFixture>(machineBody);
        m_manager = std::make_unique<Manager>();
        m_manager->start();
        m_manager->addResourceDirectory(m_files / "res");
        m_manager->refreshDevices();
        m_drive = FirmwareTest::driveWithSerial(*m_manager, "TARGET1");
        ASSERT_NE(m_drive, nullptr);
        m_offer = std::make_unique<FirmwareSpec>(m_firmware, "R&D SSD");
    }

    // Runs the dialog; the action runs once it is shown. False when it was never shown.
    bool run(const std::function<void(TrovikCreateFirmwareImage*)>& action)
    {
        auto* dialog = new TrovikCreateFirmwareImage(nullptr, wxID_ANY, "TrovikCreateFirmwareImage");
        bool shown = false;
        dialog->Bind(wxEVT_INIT_DIALOG, [&shown](wxInitDialogEvent& event) {
            shown = true;
            event.Skip();
        });
        dialog->CallAfter([dialog, action] { action(dialog); });
        dialog->run(m_drive, m_offer.get());
        EXPECT_FALSE(dialog->building());
        dialog->Destroy();
        // The dialog refreshed the drive list, which made every drive object anew: the drive
        // to update is looked up again (null when it is gone).
        m_drive = FirmwareTest::driveWithSerial(*m_manager, "TARGET1");
        return shown;
    }

    // Replaces the machine file, as a stick plugged in or out.
    void rewriteMachine(const std::string& body)
    {
        std::ofstream(m_machine->file()) << "<?xml version=\"1.0\"?>\n<machine name=\"test\">\n" << body << "\n</machine>\n";
    }

    static std::vector<std::string> lines(TrovikCreateFirmwareImage* d)
    {
        std::vector<std::string> out;
        for (unsigned i = 0; i < d->stickList()->GetCount(); ++i)
            out.push_back(d->stickList()->GetString(i).utf8_string());
        return out;
    }

    // Lets the dialog's timers run for a while (they poll every 50 ms), or until the condition
    // holds.
    static void pump(int milliseconds, const std::function<bool()>& until = nullptr)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (std::chrono::steady_clock::now() < end && !(until && until())) {
            wxTheApp->Yield(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    static std::string firstBytes(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::string bytes(65536, '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return bytes;
    }

    TestSupport::TempRoot m_root{"ui"};
    TestSupport::TempFolder m_files;
    std::string m_firmware;
    std::unique_ptr<TestSupport::MachineFixture> m_machine;
    std::unique_ptr<Manager> m_manager;
    TrovikDevice* m_drive = nullptr;
    std::unique_ptr<FirmwareSpec> m_offer;
};

TEST_F(UpdateMedium, IsoGoesIntoAnExistingFolderWithTheFirmwareAndTheDescriptionInItsRamdisk)
{
    NEEDS_DISPLAY();
    start(kTarget);
    m_manager->settings()->getValue("LastISO")->setString("/nonexistent/folder/update.iso");
    const std::string iso = m_files / "update.iso";
    std::string header;
    bool usbFirst = false, pathShown = false, createAtFirst = true, createMissingFolder = true, createFolder = false;
    EXPECT_TRUE(run([&](TrovikCreateFirmwareImage* d) {
        header = d->header()->GetLabelText().utf8_string();
        usbFirst = d->usbCheck()->GetValue() && !d->isoCheck()->GetValue();
        pathShown = d->isoPath()->GetValue() == "/nonexistent/folder/update.iso";
        createAtFirst = d->createButton()->IsEnabled();
        FirmwareTest::press(d, TrovikCreateFirmwareImage::kISOCheckId);
        createMissingFolder = d->createButton()->IsEnabled();
        d->isoPath()->SetValue(wxString::FromUTF8(iso));
        d->updateControls();
        createFolder = d->createButton()->IsEnabled();
        FirmwareTest::screenshot(d, "firmware-update-medium");
        FirmwareTest::press(d, TrovikCreateFirmwareImage::kCreateId);
    }));
    // The model's "&" shows as it is, not as the mark of an underlined letter.
    EXPECT_EQ(header.rfind("Update medium for R&D SSD, firmware ", 0), 0u) << header;
    EXPECT_TRUE(usbFirst);
    EXPECT_TRUE(pathShown);
    EXPECT_FALSE(createAtFirst) << "no stick is selected";
    EXPECT_FALSE(createMissingFolder);
    EXPECT_TRUE(createFolder);
    EXPECT_TRUE(m_manager->said("The update image " + iso + " was written.")) << m_manager->lastMessage();

    const std::string out = m_files / "out";
    const auto extract = runTool("mkdir -p '" + out + "' && xorriso -osirrox on -indev '" + iso +
                                 "' -extract /RAMDISK.GZ '" + out + "/ramdisk.gz' && cd '" + out +
                                 "' && gzip -dc ramdisk.gz | cpio -i --quiet firmware.bin fwspec.xml");
    ASSERT_EQ(extract.exitCode, 0) << extract.output;
    EXPECT_EQ(TestSupport::readWholeFile(out + "/firmware.bin"), TestSupport::patternText(5000, 9));
    EXPECT_EQ(TestSupport::readWholeFile(out + "/fwspec.xml"),
              FirmwareFileList::describeUpdate(false, *m_offer, *m_drive->physicalDevice()));
}

// An image path that names an existing file: the question comes first, No is its default, and
// No leaves the file as it was and starts nothing.
TEST_F(UpdateMedium, AnExistingFileIsReplacedOnlyAfterYes)
{
    NEEDS_DISPLAY();
    start(kTarget);
    const std::string iso = m_files / "kept.iso";
    std::ofstream(iso) << "the user's own file";
    m_manager->answer = wxNO;
    bool building = true;
    EXPECT_TRUE(run([&](TrovikCreateFirmwareImage* d) {
        FirmwareTest::press(d, TrovikCreateFirmwareImage::kISOCheckId);
        d->isoPath()->SetValue(wxString::FromUTF8(iso));
        d->updateControls();
        FirmwareTest::press(d, TrovikCreateFirmwareImage::kCreateId);
        building = d->building();
        d->EndModal(wxID_CANCEL);
    }));
    EXPECT_FALSE(building);
    ASSERT_EQ(m_manager->messages.size(), 1u);
    EXPECT_NE(m_manager->messages[0].first.find(iso), std::string::npos) << m_manager->messages[0].first;
    EXPECT_EQ(m_manager->messages[0].second, wxYES_NO | wxNO_DEFAULT);
    EXPECT_EQ(TestSupport::readWholeFile(iso), "the user's own file");
}

TEST_F(UpdateMedium, EscapeWhileBuildingEndsOnlyOnceTheBuilderIsJoined)
{
    NEEDS_DISPLAY();
    start(kTarget);
    bool vetoed = false;
    EXPECT_TRUE(run([&](TrovikCreateFirmwareImage* d) {
        FirmwareTest::press(d, TrovikCreateFirmwareImage::kISOCheckId);
        d->isoPath()->SetValue(wxString::FromUTF8(m_files / "escaped.iso"));
        d->updateControls();
        FirmwareTest::press(d, TrovikCreateFirmwareImage::kCreateId);
        // The builder was started just now and only the dialog's timer joins it.
        wxKeyEvent escape(wxEVT_CHAR_HOOK);
        escape.m_keyCode = WXK_ESCAPE;
        d->GetEventHandler()->ProcessEvent(escape);
        vetoed = d->IsModal() && d->building();
    }));
    EXPECT_TRUE(vetoed);
    // Stopped, or finished before it saw the stop: either way reported, never abandoned.
    EXPECT_TRUE(m_manager->said("could not be written: The operation was cancelled.") || m_manager->said("was written"))
        << m_manager->lastMessage();
}

TEST_F(UpdateMedium, TheDriveToUpdateGoneBeforeTheDialogShowsEndsItUnshown)
{
    NEEDS_DISPLAY();
    start(kTarget);
    rewriteMachine("");
    Platform::EmulatedMachine::release(m_machine->file());
    EXPECT_FALSE(run([](TrovikCreateFirmwareImage*) {}));
    EXPECT_TRUE(m_manager->said("no longer connected")) << m_manager->lastMessage();
}

TEST_F(UpdateMedium, OnlyAPlainUsbStickIsOfferedAndItIsWrittenAfterYes)
{
    NEEDS_DISPLAY();
    if (!Platform::LoopDevice::available())
        GTEST_SKIP() << "needs root and loop devices: a stick's removable volume makes it a removable disk";
    start(kTarget + kStick + kNotOffered);
    // Read through the loop device, whose cache holds what the dialog wrote.
    const std::string image = m_machine->machine()->attachment().loopPath("/dev/veldrin/usb1");
    ASSERT_FALSE(image.empty());
    const std::string before = firstBytes(image);

    // No: nothing written, the dialog stays.
    std::vector<std::string> offered;
    bool stillOpen = false;
    m_manager->answer = wxNO;
    EXPECT_TRUE(run([&](TrovikCreateFirmwareImage* d) {
        offered = lines(d);
        FirmwareTest::selectLine(d->stickList(), 0);
        FirmwareTest::press(d, TrovikCreateFirmwareImage::kCreateId);
        stillOpen = d->IsModal() && !d->building();
        FirmwareTest::press(d, TrovikCreateFirmwareImage::kCancelId);
    }));
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].rfind("Veldrin USB Stick (STICK1)", 0), 0u) << offered[0];
    // The stick's volume is mounted below the program's state folder only: not named by it.
    EXPECT_EQ(offered[0].find(Platform::stateFolder()), std::string::npos) << offered[0];
    EXPECT_TRUE(stillOpen);
    EXPECT_TRUE(m_manager->said("will be erased, including")) << m_manager->lastMessage();
    // No is the question's default: Enter keeps the stick.
    ASSERT_FALSE(m_manager->messages.empty());
    EXPECT_EQ(m_manager->messages.back().second, wxYES_NO | wxNO_DEFAULT);
    EXPECT_EQ(firstBytes(image), before);

    // Yes: the stick now holds the medium's FAT volume.
    m_manager->answer = wxYES;
    EXPECT_TRUE(run([&](TrovikCreateFirmwareImage* d) {
        FirmwareTest::selectLine(d->stickList(), 0);
        FirmwareTest::press(d, TrovikCreateFirmwareImage::kCreateId);
    }));
    EXPECT_TRUE(m_manager->said("The update medium was written to Veldrin USB Stick (STICK1).")) << m_manager->lastMessage();
    EXPECT_NE(firstBytes(image), before);
    const auto listing = runTool("mdir -i '" + image + "' -b ::/ | sort", TestSupport::ToolErrors::Apart);
    EXPECT_EQ(listing.output, "::/BOOT/\n::/BZIMAGE\n::/LDLINUX.C32\n::/LDLINUX.SYS\n::/RAMDISK.GZ\n");
    Platform::EmulatedMachine::release(m_machine->file());
}

TEST_F(UpdateMedium, APluggedStickRefreshesTheListExceptWhileAsking)
{
    NEEDS_DISPLAY();
    if (!Platform::LoopDevice::available())
        GTEST_SKIP() << "needs root and loop devices: a stick's removable volume makes it a removable disk";
    start(kTarget + kStick);
    std::vector<std::string> atFirst, whileAsking, afterwards;
    m_manager->onMessage = [&](const std::string& text, long) {
        if (text.find("will be erased") == std::string::npos)
            return int(wxOK);
        // The second stick comes while the question is open: nothing changes meanwhile.
        rewriteMachine(kTarget + kStick + kOtherStick);
        pump(500);
        return int(wxNO);
    };
    EXPECT_TRUE(run([&](TrovikCreateFirmwareImage* d) {
        atFirst = lines(d);
        FirmwareTest::selectLine(d->stickList(), 0);
        d->CallAfter([&, d] {
            whileAsking = lines(d);
            FirmwareTest::press(d, TrovikCreateFirmwareImage::kCreateId);
            whileAsking = lines(d);
            // Back to choosing, the change is heard (on a busy machine it may take a while).
            pump(60000, [d] { return lines(d).size() == 2; });
            afterwards = lines(d);
            FirmwareTest::press(d, TrovikCreateFirmwareImage::kCancelId);
        });
    }));
    EXPECT_EQ(atFirst.size(), 1u);
    EXPECT_EQ(whileAsking, atFirst);
    EXPECT_EQ(afterwards.size(), 2u);
    Platform::EmulatedMachine::release(m_machine->file());
}

}  // namespace

}  // namespace UpdateMediumTestUnit
