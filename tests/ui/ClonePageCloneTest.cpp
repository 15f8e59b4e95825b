// The clone page end to end, on emulated drives only (needs root, loop devices and FUSE, and a
// virtual display; skipped with the reason otherwise): a GPT system drive (FAT EFI System
// partition, Microsoft Reserved, two mounted NTFS volumes) is cloned through the page onto a
// blank drive with the last partition's size typed into its row. The progress texts advance,
// the success message shows, the drive list is rebuilt, and the world's tools judge the target:
// sgdisk its table, fsck.fat its EFI partition and ntfsfix its NTFS volumes. A cancel ends in
// the failure message naming "Canceled". A source volume whose cluster bitmap marks a file's
// clusters free is cloned all the same and named in the success message as needing a check.
// In each state (before the run, at every tick of it,
// after its success and after its failure) the status lines fit the page at the width the main
// window gives it at its smallest size, where Start and Cancel also stay in place. A size the
// box shows red never starts; Start says that it reads the sources again while it does; a start
// refused before anything is written is called not started, not failed. A drive too small
// names what the partitions need and the room it has; a target refused for what it holds leaves
// a size that fits unmarked.
#include "LayoutCheck.h"
#include "support/CaptureLog.h"
#include "UITestSupport.h"

#include "disk/model/CloneDevice.h"
#include "disk/CloneFixture.h"
#include "disk/NtfsRawWriter.h"
#include "disk/model/ClonePartition.h"
#include "disk/engine/ActionType.h"
#include "disk/model/ErrorCode.h"
#include "disk/ToolCommands.h"
#include "framework/gui/WXSizeControl.h"
#include "platform/Errors.h"
#include "platform/MountInfo.h"
#include "platform/Process.h"
#include "ui/TrovikDevice.h"
#include "ui/engine/CloneController.h"
#include "ui/pages/PanelClone.h"
#include "ui/pages/PanelClonePartition.h"

#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/image.h>
#include <wx/imagpng.h>
#include <wx/panel.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace ClonePageCloneTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

using TestSupport::CloneFixture;
using TestSupport::RegionLoop;
using TestSupport::runTool;

constexpr u64 kMiB = 1ull << 20;

#define NEEDS_DISPLAY()                        \
    if (!UITest::WxEnvironment::withDisplay()) \
    GTEST_SKIP() << "run under a virtual display by ClonePageCloneRun"

class ClonePageClone : public ::testing::Test {
protected:
    void SetUp() override
    {
        NEEDS_DISPLAY();
        if (!TestSupport::haveTools({"sgdisk", "fsck.fat", "ntfsfix"}))
            GTEST_SKIP() << "needs sgdisk, fsck.fat and ntfsfix (scripts/setup installs them)";
        m_fixture = std::make_unique<CloneFixture>(CloneFixture::Scheme::GPT, m_targetSize, "", 0, 0, m_fatSlack,
                                                   m_editNtfs, m_moreTargets);
        if (!m_fixture->skipReason().empty())
            GTEST_SKIP() << m_fixture->skipReason();
        if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
            wxImage::AddHandler(new wxPNGHandler);
        m_manager = std::make_unique<UITest::TestManager>();
        m_manager->start();
        m_manager->refreshDevices();
        for (u32 i = 0; i < m_manager->deviceCount(); ++i)
            if (std::string(m_manager->device(i)->physicalDevice()->getUniquePath()) == CloneFixture::kSource)
                m_manager->setActiveDevice(static_cast<int>(i));
        m_frame = new wxFrame(nullptr, wxID_ANY, "Clone", wxDefaultPosition, wxSize(640, 560));
        m_page = new PanelClone(m_frame, wxID_ANY, wxDefaultPosition, wxSize(400, 300));
        m_page->onOEMChanged();
        m_page->onTranslationChanged();
        m_page->onActiveDeviceChanged();
        m_frame->Show();
        wxTheApp->Yield(true);
        waitForTheDrives();
    }

    // The page reads the drives on a thread of its own when it is shown and after the drive
    // list was rebuilt: the GUI timer's ticks until it has (bounded: a minute).
    void waitForTheDrives()
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (m_page->readingModel() && std::chrono::steady_clock::now() < limit) {
            wxTheApp->Yield(true);
            m_page->onTimer();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_FALSE(m_page->readingModel()) << "the drives were not read within a minute";
    }

    void TearDown() override
    {
        delete m_frame;
        m_manager.reset();
        m_fixture.reset();
    }

    TrovikApp::CloneController& controller() { return m_manager->cloneController(); }

    // The page area of the main window at its smallest size (860 x 500): 480 pixels wide, 340
    // high, and it scrolls a taller page.
    static constexpr int kMinimumPageWidth = 480;
    static constexpr int kMinimumPageHeight = 340;

    // The page laid out at that width: each status line has the room its text's lines need and
    // stays inside the page.
    void expectStatusLinesFit(const std::string& state)
    {
        // Twice: a line that wraps anew changes the page's height once the events have run.
        for (int pass = 0; pass < 2; ++pass) {
            wxTheApp->Yield(true);
            m_page->SetSize(kMinimumPageWidth, std::max(kMinimumPageHeight, m_page->GetBestSize().y));
            m_page->Layout();
        }
        wxTheApp->Yield(true);
        for (wxStaticText* line : {m_page->statusLine1(), m_page->statusLine2()}) {
            auto* wrapping = dynamic_cast<WXUtils::WrappingText*>(line);
            ASSERT_NE(wrapping, nullptr) << state;
            if (!wrapping->IsShown() || wrapping->GetLabel().empty())
                continue;
            const wxSize need = LayoutCheck::textNeed(*wrapping, wxControl::RemoveMnemonics(wrapping->shownText()));
            const wxSize room = wrapping->GetClientSize();
            EXPECT_TRUE(need.x <= room.x && need.y <= room.y)
                << state << ": \"" << wrapping->GetLabel().utf8_string() << "\" needs " << need.x << "x" << need.y
                << ", has " << room.x << "x" << room.y;
            EXPECT_LE(wrapping->GetRect().GetRight(), m_page->GetClientSize().x) << state << ": " << LayoutCheck::describe(*wrapping);
        }
    }

    // Presses the button; Start reads the drives on a thread of its own before its question and
    // again before the clone's set-up: the GUI timer's ticks until both reads have ended
    // (bounded: a minute).
    void press(int id)
    {
        wxCommandEvent event(wxEVT_BUTTON, id);
        if (id == PanelClone::ID_START)
            m_page->onStart(event);
        else
            m_page->onCancel(event);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (m_page->checking() && std::chrono::steady_clock::now() < limit) {
            wxTheApp->Yield(true);
            m_page->onTimer();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_FALSE(m_page->checking()) << "Start's reads of the drives did not end within a minute";
    }

    // The GUI timer's ticks until the page has shown the clone's end (bounded: four minutes).
    void runToEnd(const std::function<void()>& eachTick = {})
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(4);
        while (m_page->isRunning() && std::chrono::steady_clock::now() < limit) {
            wxTheApp->Yield(true);
            m_page->onTimer();
            if (eachTick)
                eachTick();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_FALSE(m_page->isRunning()) << "the clone did not end within four minutes";
        // The end rebuilds the drive list, and the page reads the drives again.
        waitForTheDrives();
    }

    // The folder a source volume (by its drive letter) is mounted at; empty when none is.
    std::string mountFolder(char letter)
    {
        const TestSupport::CloneSourcePartition* p = m_fixture->partitionWithLetter(letter);
        if (!p)
            return {};
        for (const Platform::MountEntry& m : Platform::readMountInfo())
            for (const std::string& f : m_fixture->sourceMountFolders())
                if ((m.folder + "/" == f || m.folder == f) &&
                    m.source.substr(m.source.rfind('p') + 1) == std::to_string(p->number))
                    return m.folder;
        return {};
    }

    // Types a text into the last row's size box and leaves it, as a user does.
    void typeIntoLastRow(const std::string& text)
    {
        wxTextCtrl* box = m_page->rows().back()->sizeControl()->textBox();
        box->ChangeValue(wxString::FromUTF8(text));
        wxFocusEvent leave(wxEVT_KILL_FOCUS, box->GetId());
        leave.SetEventObject(box);
        box->GetEventHandler()->ProcessEvent(leave);
        wxTheApp->Yield(true);
    }

    std::string status2() const { return m_page->statusLine2()->GetLabel().utf8_string(); }

    // The status of a target whose room the selected partitions do not fit, as a user reads
    // it: what they need at their least sizes (each but the last from a whole MiB, after the
    // first MiB) and, where that would fit, at the sizes chosen; and the room of a GPT drive
    // of that size (less its tables' 16,896 bytes), named by the test. Needs in MB with two
    // decimals, rounded up.
    std::string noRoomStatus(u64 driveBytes, const std::string& room)
    {
        const auto& entries = controller().sourceEntries();
        size_t last = 0;
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].selected)
                last = i;
        const auto wholeMiB = [](u64 bytes) { return (bytes + kMiB - 1) / kMiB * kMiB; };
        u64 least = kMiB, chosen = kMiB;
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].selected) {
                least += i == last ? entries[i].minimumSize : wholeMiB(entries[i].minimumSize);
                chosen += i == last ? TrovikApp::CloneController::engineSize(entries[i]) : wholeMiB(entries[i].newSize);
            }
        const auto megabytes = [](u64 bytes) {
            const u64 hundredths = (bytes + 9999) / 10000;
            char text[32];
            std::snprintf(text, sizeof text, "%llu.%02llu MB", static_cast<unsigned long long>(hundredths / 100),
                          static_cast<unsigned long long>(hundredths % 100));
            return std::string(text);
        };
        const std::string text = "The chosen partitions do not fit on the target drive. ";
        if (least > driveBytes - 16896)
            return text + "They need at least " + megabytes(least) + "; the drive has room for " + room + ".";
        return text + "They need " + megabytes(chosen) + " as chosen (at least " + megabytes(least) +
               "); the drive has room for " + room + ".";
    }

    // Writes a file to the mounted D: that raises its copy's need: D:'s need follows what it
    // holds, and the file takes it well past the formatter's smallest volume, where its least
    // size starts (flushed, so that the volume says so).
    void growD()
    {
        const std::string folder = mountFolder('D');
        ASSERT_FALSE(folder.empty());
        struct statvfs space {};
        ASSERT_EQ(::statvfs(folder.c_str(), &space), 0);
        const u64 free = static_cast<u64>(space.f_bfree) * space.f_frsize;
        const u64 bytes = 20 * kMiB;
        ASSERT_GT(free, bytes + 4 * kMiB);
        const int fd = ::open((folder + "/grown.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const std::string block(bytes, 'g');
        bool written = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
        written = written && ::fsync(fd) == 0;
        ::close(fd);
        ASSERT_TRUE(written);
    }

    // The first MiB of the target image is still blank.
    bool targetUntouched() const
    {
        std::ifstream target(m_fixture->targetImage(), std::ios::binary);
        std::string head(kMiB, 'x');
        target.read(head.data(), static_cast<std::streamsize>(head.size()));
        return target.gcount() == static_cast<std::streamsize>(head.size()) && head.find_first_not_of('\0') == std::string::npos;
    }

    u64 m_targetSize = 320 * kMiB;  // the blank target's size
    u64 m_fatSlack = 0;  // bytes the EFI System partition's FAT volume leaves unused
    CloneFixture::NtfsEdit m_editNtfs;  // what the source's NTFS volumes get spoiled with
    std::vector<u64> m_moreTargets;     // further blank drives besides the 320 MiB target
    std::unique_ptr<CloneFixture> m_fixture;
    std::unique_ptr<UITest::TestManager> m_manager;
    wxFrame* m_frame = nullptr;
    PanelClone* m_page = nullptr;
};

// First and last sector of a GPT entry as sgdisk -i shows them.
std::pair<u64, u64> entrySectors(const std::string& image, int number)
{
    const std::string info = runTool("sgdisk -i " + std::to_string(number) + " " + image, false).out;
    return {TestSupport::matchedNumber(info, R"(First sector: (\d+))"), TestSupport::matchedNumber(info, R"(Last sector: (\d+))")};
}

TEST_F(ClonePageClone, ClonesTheDriveWithTheSizeTypedIntoTheLastRow)
{
    expectStatusLinesFit("before the run");
    ASSERT_EQ(controller().sourceEntries().size(), 4u);
    ASSERT_EQ(m_page->rows().size(), 4u);
    ASSERT_NE(controller().targetDevice(), nullptr) << "the blank drive is chosen";

    // Type a size between the last volume's smallest and largest into its row.
    PanelClonePartition& last = *m_page->rows().back();
    ASSERT_TRUE(last.sizeControl()->IsShown());
    const auto& entry = controller().sourceEntries().back();
    const u64 typedMB = (entry.minimumSize + entry.maximumSize) / 2 / 1000000;
    wxTextCtrl* box = last.sizeControl()->textBox();
    box->ChangeValue(wxString::Format("%lluM", static_cast<unsigned long long>(typedMB)));
    wxFocusEvent leave(wxEVT_KILL_FOCUS, box->GetId());
    leave.SetEventObject(box);
    box->GetEventHandler()->ProcessEvent(leave);
    const u64 typed = typedMB * 1000000;
    ASSERT_EQ(controller().sourceEntries().back().newSize, typed) << "the typed size reaches the controller";
    ASSERT_EQ(controller().validate(), Clone::OK) << Clone::errorCodeName(controller().validate());

    m_manager->answer = wxYES;
    press(PanelClone::ID_START);
    ASSERT_TRUE(m_page->isRunning());
    EXPECT_TRUE(m_manager->isBusy());
    std::set<std::string> statusTexts;
    int highest = 0;
    // Nothing is left to cancel while the outcome is shown.
    bool cancelWhileShown = true;
    m_manager->onMessage = [&] { cancelWhileShown = m_page->cancelButton()->IsEnabled(); };
    // As shown from the start on: a run below 100 % is never finishing, and the time line has
    // no estimate or one whose elapsed time and time left add up to it.
    const std::regex progressLine(R"(Cloning: ([0-9.]+) % \((.+)\))");
    const std::regex timeLine(R"(Elapsed ([0-9:]+) of about ([0-9:]+), ([0-9:]+) left)");
    const std::regex noEstimate(R"(Elapsed [0-9:]+; the time left is not known yet\.)");
    const auto seconds = [](const std::string& time) {
        u64 total = 0;
        for (size_t at = 0; at < time.size();) {
            const size_t colon = std::min(time.find(':', at), time.size());
            total = total * 60 + std::stoull(time.substr(at, colon - at));
            at = colon + 1;
        }
        return total;
    };
    int estimates = 0;
    const auto expectProgressAgrees = [&] {
        const std::string first = m_page->statusLine1()->GetLabel().utf8_string();
        const std::string second = status2();
        std::smatch found;
        if (first == "Cancelling...")
            return;
        ASSERT_TRUE(std::regex_match(first, found, progressLine)) << first;
        if (found[1].str() != "100.0") {
            EXPECT_NE(found[2].str(), "finishing") << first;
        }
        if (std::regex_match(second, found, timeLine)) {
            EXPECT_EQ(seconds(found[1].str()) + seconds(found[3].str()), seconds(found[2].str())) << second;
            ++estimates;
        } else {
            EXPECT_TRUE(std::regex_match(second, noEstimate)) << second;
        }
    };
    expectProgressAgrees();
    runToEnd([&] {
        if (!m_page->isRunning())
            return;
        expectProgressAgrees();
        statusTexts.insert(m_page->statusLine1()->GetLabel().utf8_string());
        highest = std::max(highest, m_page->gauge()->GetValue());
        expectStatusLinesFit("during the run");
    });
    expectStatusLinesFit("after the success");
    EXPECT_GE(statusTexts.size(), 2u) << "the progress text advances";
    EXPECT_GT(estimates, 0) << "the run had an estimate";
    EXPECT_GT(highest, 0) << "the gauge moves";
    ASSERT_EQ(controller().cloneResult(), Clone::OK) << Clone::errorCodeName(controller().cloneResult().value_or(Clone::InternalError));
    ASSERT_FALSE(m_manager->messages.empty());
    EXPECT_EQ(m_manager->messages.back().first, "The drive was cloned successfully.");
    EXPECT_FALSE(cancelWhileShown);
    m_manager->onMessage = nullptr;
    // The steps read as words, never by the engine's names for them.
    for (const std::string& text : statusTexts)
        for (u32 action = 0; action < Clone::kActionTypeCount; ++action)
            EXPECT_EQ(text.find(std::string("(") + Clone::actionTypeName(action) + ")"), std::string::npos) << text;
    EXPECT_FALSE(m_manager->isBusy());
    EXPECT_EQ(m_page->gauge()->GetValue(), 0);
    // The drive list was rebuilt: the target now shows its partitions (and is no longer empty).
    ASSERT_NE(controller().deviceByIdentifier(controller().targetIdentifier().empty()
                                                  ? std::string()
                                                  : controller().targetIdentifier()),
              nullptr);
    EXPECT_EQ(controller().validate(), Clone::TargetNotEmpty);

    // The world's tools on the target, once the machine has let go of the images.
    const std::string target = m_fixture->targetImage();
    delete m_frame;
    m_frame = nullptr;
    m_manager.reset();
    m_fixture->release();
    const auto verify = runTool("sgdisk -v " + target, true);
    EXPECT_NE(verify.out.find("No problems found"), std::string::npos) << verify.out;
    const auto [first4, last4] = entrySectors(target, 4);
    EXPECT_GE((last4 - first4 + 1) * 512, typed) << "the last partition has the typed size";
    EXPECT_LT((last4 - first4 + 1) * 512, typed + kMiB);

    const auto [first1, last1] = entrySectors(target, 1);
    RegionLoop efi(target, first1 * 512, (last1 - first1 + 1) * 512);
    ASSERT_FALSE(efi.device().empty());
    const auto fat = runTool("fsck.fat -n " + efi.device(), true);
    EXPECT_EQ(fat.status, 0) << fat.out;
    for (int number : {3, 4}) {
        const auto [first, lastSector] = entrySectors(target, number);
        RegionLoop ntfs(target, first * 512, (lastSector - first + 1) * 512);
        ASSERT_FALSE(ntfs.device().empty());
        const auto check = runTool("ntfsfix -n " + ntfs.device(), true);
        EXPECT_EQ(check.status, 0) << number << ": " << check.out;
    }
}

TEST_F(ClonePageClone, ACancelEndsInTheMessageThatTheCloneWasCancelled)
{
    ASSERT_EQ(controller().validate(), Clone::OK) << Clone::errorCodeName(controller().validate());
    // The copy overwrites the target: asked first, No the default; No starts nothing.
    m_manager->answer = wxNO;
    press(PanelClone::ID_START);
    EXPECT_FALSE(m_page->isRunning());
    EXPECT_FALSE(m_manager->isBusy());
    ASSERT_EQ(m_manager->messages.size(), 1u);
    EXPECT_EQ(m_manager->messages[0].second, wxYES | wxNO | wxNO_DEFAULT);
    EXPECT_NE(m_manager->messages[0].first.find("will be overwritten"), std::string::npos) << m_manager->messages[0].first;
    // A size between the last volume's least and largest, which the end of the run keeps.
    PanelClonePartition& last = *m_page->rows().back();
    const u64 chosen = (last.minSize() + last.maxSize()) / 2 / 1000000 * 1000000;
    last.setSelectedSize(chosen);
    ASSERT_EQ(controller().sourceEntries().back().newSize, chosen);
    m_manager->answer = wxYES;
    press(PanelClone::ID_START);
    ASSERT_TRUE(m_page->isRunning());
    expectStatusLinesFit("at the run's start");
    // The engine reads the flag at its next report, long before a clone could end. The page
    // says "Cancelling..." from the click on, and offers no second cancel.
    press(PanelClone::ID_CANCEL);
    ASSERT_TRUE(controller().hasPerformer());
    EXPECT_EQ(m_page->statusLine1()->GetLabel(), "Cancelling...");
    EXPECT_FALSE(m_page->cancelButton()->IsEnabled());
    runToEnd([&] {
        expectStatusLinesFit("while the run is canceled");
        if (controller().hasPerformer()) {
            EXPECT_EQ(m_page->statusLine1()->GetLabel(), "Cancelling...");
        }
    });
    EXPECT_EQ(controller().cloneResult(), Clone::Canceled);
    expectStatusLinesFit("after the failure");
    ASSERT_FALSE(m_manager->messages.empty());
    EXPECT_EQ(m_manager->messages.back().first, "The clone was cancelled.");
    EXPECT_EQ(m_manager->captions.back(), "Clone cancelled") << "a cancel is no failure";
    EXPECT_EQ(controller().sourceEntries().back().newSize, chosen) << "the chosen size stays";
    EXPECT_EQ(m_page->rows().back()->selectedSize(), chosen);
    EXPECT_FALSE(m_manager->isBusy());
}

TEST_F(ClonePageClone, ASnapshotRefusedForAFileOpenForWritingIsNotStartedAndSaysWhyInWords)
{
    // A process keeps a file on D: open for writing: the volume's writes cannot be held for its
    // snapshot, and the page says which process and file, not only that the snapshot failed.
    // The snapshots come before anything is written: the clone was not started, and the
    // cause reads as words, its OS error's number kept in the cause for the log. (The box said
    // "Clone failed", its cause a bare "(170)" among the words.)
    const TestSupport::CloneSourcePartition* d = m_fixture->partitionWithLetter('D');
    ASSERT_NE(d, nullptr);
    std::string folder;
    for (const Platform::MountEntry& m : Platform::readMountInfo())
        for (const std::string& f : m_fixture->sourceMountFolders())
            if ((m.folder + "/" == f || m.folder == f) &&
                m.source.substr(m.source.rfind('p') + 1) == std::to_string(d->number))
                folder = m.folder;
    ASSERT_FALSE(folder.empty());
    const std::string file = folder + "/open.txt";
    Platform::Process writer;
    ASSERT_TRUE(writer.start("sh", {"-c", "exec 3>>'" + file + "'; exec sleep 600"}, std::string(), 0));
    const std::string comm = "/proc/" + std::to_string(writer.processId()) + "/comm";
    auto commText = [&] {
        std::ifstream in(comm);
        std::string text;
        std::getline(in, text);
        return text;
    };
    for (int i = 0; i < 1000 && commText() != "sleep"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(commText(), "sleep");

    const std::string opened = "Open for writing: sleep (" + std::to_string(writer.processId()) + "): " + file;

    m_manager->answer = wxYES;
    press(PanelClone::ID_START);
    ASSERT_TRUE(m_page->isRunning());
    runToEnd();
    writer.terminate(1);
    writer.waitForEnd();
    ASSERT_EQ(controller().cloneResult(), Clone::CouldNotCreateVolumeSnapshot);
    EXPECT_NE(controller().cloneCause().detail.find(opened), std::string::npos) << controller().cloneCause();
    EXPECT_EQ(controller().cloneCause().osError, Platform::ERROR_BUSY) << controller().cloneCause();
    ASSERT_FALSE(m_manager->messages.empty());
    const std::string& message = m_manager->messages.back().first;
    EXPECT_EQ(message.rfind("The clone was not started: nothing was written to the target drive. The snapshot of a "
                            "source volume could not be created.\n\nCause: Writes to the volume could not be held: "
                            "The requested resource is in use. " + opened,
                            0),
              0u)
        << message;
    EXPECT_EQ(message.find("(170)"), std::string::npos) << message;
    EXPECT_EQ(m_manager->captions.back(), "Clone not started");
    EXPECT_TRUE(targetUntouched());
    EXPECT_FALSE(m_manager->isBusy());
}

// A size the last row's box refuses (below the least, or no size at all) turns the box red,
// says why in the status and starts nothing: the clone never runs at the size held instead of
// the one shown. Set through the controller below the least, it is refused by start, not raised.
// A need that grew after the check is shown before anything is written.
TEST_F(ClonePageClone, ASizeBelowTheLeastOrANeedThatGrewSinceTheCheckIsNeverCloned)
{
    ASSERT_EQ(controller().validate(), Clone::OK) << Clone::errorCodeName(controller().validate());
    const u32 last = static_cast<u32>(controller().sourceEntries().size() - 1);
    const u64 least = controller().sourceEntries().back().minimumSize;
    const u64 held = controller().sourceEntries().back().newSize;
    const WXUtils::WXSizeControl& box = *m_page->rows().back()->sizeControl();
    m_manager->answer = wxYES;
    struct Case {
        std::string text;
        int refusal;
        std::string status;  // its start
    };
    const Case cases[] = {
        {std::to_string(least / 2 / 1000000) + "M", WXUtils::WXSizeControl::BelowMinimum,
         "The new size " + std::to_string(least / 2 / 1000000) + "M is below the least size the partition's copy needs ("},
        {"big", WXUtils::WXSizeControl::NotASize, "The new size \"big\" is not a size."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        typeIntoLastRow(c.text);
        EXPECT_EQ(box.refusal(), c.refusal);
        EXPECT_EQ(status2().rfind(c.status, 0), 0u) << status2();
        EXPECT_FALSE(m_page->startButton()->IsEnabled());
        EXPECT_EQ(controller().sourceEntries().back().newSize, held) << "a refused text sets no size";
        press(PanelClone::ID_START);
        EXPECT_FALSE(m_page->isRunning());
        EXPECT_FALSE(controller().hasPerformer());
        EXPECT_TRUE(m_manager->messages.empty()) << "nothing was asked";
    }
    // A size the box takes clears the refusal.
    typeIntoLastRow(std::to_string((least + 999999) / 1000000 + 1) + "M");
    EXPECT_EQ(box.refusal(), WXUtils::WXSizeControl::Accepted);
    EXPECT_EQ(status2(), "Ready to clone.");
    EXPECT_TRUE(m_page->startButton()->IsEnabled());

    // Below the least through the controller: the box shows it refused, and start refuses it
    // as it is, without raising it.
    controller().setSourceSize(last, least - 4096);
    wxTheApp->Yield(true);
    EXPECT_EQ(box.refusal(), WXUtils::WXSizeControl::BelowMinimum);
    EXPECT_FALSE(m_page->startButton()->IsEnabled());
    EXPECT_FALSE(controller().start());
    EXPECT_EQ(controller().cloneResult(), Clone::SizeTooLow);
    EXPECT_FALSE(controller().hasPerformer());
    EXPECT_EQ(controller().sourceEntries().back().newSize, least - 4096) << "refused, not raised";

    // Files written to D: after the page checked the sizes: at Start the page reads the
    // volumes' needs again, shows D:'s new least size and says so instead of asking; only the
    // next Start asks.
    controller().setSourceSize(last, held);
    wxTheApp->Yield(true);
    ASSERT_EQ(controller().validate(), Clone::OK) << Clone::errorCodeName(controller().validate());
    const u64 leastBefore = controller().sourceEntries().back().minimumSize;
    const wxString textBefore = m_page->rows().back()->resizeStatusText();
    ASSERT_NO_FATAL_FAILURE(growD());

    m_manager->answer = wxNO;
    press(PanelClone::ID_START);
    EXPECT_FALSE(m_page->isRunning());
    EXPECT_TRUE(m_manager->messages.empty()) << "not asked before the new figures were shown";
    const u64 leastAfter = controller().sourceEntries().back().minimumSize;
    EXPECT_GT(leastAfter, leastBefore);
    EXPECT_EQ(m_page->rows().back()->minSize(), leastAfter);
    EXPECT_NE(m_page->rows().back()->resizeStatusText(), textBefore);
    EXPECT_EQ(status2().rfind("The source's volumes changed since their sizes were shown", 0), 0u) << status2();

    // Shown now: the next Start asks (No writes nothing).
    press(PanelClone::ID_START);
    EXPECT_EQ(m_manager->messages.size(), 1u);
    EXPECT_FALSE(m_page->isRunning());
    // The blank target has no table: nothing was written to it.
    EXPECT_TRUE(targetUntouched()) << "the target was written";
}

// The least is one figure on the page: |< shows it in the box, the "at least" text names it,
// typed back it is taken, and its last digit less is refused with a reason that names it again.
TEST_F(ClonePageClone, TheLeastIsOneFigureInTheTextTheBoxAndARefusal)
{
    PanelClonePartition& row = *m_page->rows().back();
    WXUtils::WXSizeControl& box = *row.sizeControl();
    const u64 least = controller().sourceEntries().back().minimumSize;
    ASSERT_GT(controller().sourceEntries().back().newSize, least);
    const wxRect min = box.buttonRect(WXUtils::WXSizeControl::Min);
    for (const wxEventType type : {wxEVT_LEFT_DOWN, wxEVT_LEFT_UP}) {
        wxMouseEvent click(type);
        click.SetPosition(wxPoint(min.x + min.width / 2, min.y + min.height / 2));
        click.SetEventObject(&box);
        box.GetEventHandler()->ProcessEvent(click);
    }
    wxTheApp->Yield(true);
    ASSERT_EQ(controller().sourceEntries().back().newSize, least);
    const std::string shown = box.textBox()->GetValue().utf8_string();
    EXPECT_EQ(box.refusal(), WXUtils::WXSizeControl::Accepted);
    EXPECT_EQ(row.resizeStatusText().utf8_string(), "New size (at least " + shown + "):");

    typeIntoLastRow(shown);
    EXPECT_EQ(box.refusal(), WXUtils::WXSizeControl::Accepted) << shown;
    EXPECT_GE(controller().sourceEntries().back().newSize, least);
    EXPECT_EQ(status2(), "Ready to clone.");

    const i64 figure = WXUtils::WXSizeControl::parseSizeText(wxString::FromUTF8(shown), "B", 0, INT64_MAX).value;
    const std::string below =
        WXUtils::WXSizeControl::formatSelectedSize(figure - figure / 100000, "B").utf8_string();
    typeIntoLastRow(below);
    EXPECT_EQ(box.refusal(), WXUtils::WXSizeControl::BelowMinimum) << below;
    EXPECT_EQ(status2(), "The new size " + below + " is below the least size the partition's copy needs (" + shown + ").");
}

// A size typed above the room the target leaves, its unit in either case, turns the box red,
// keeps Start off and says that it is too large for this drive. Also, and above all, after the
// size was once made smaller: the size held then fits, and the clone would run at it instead of
// at the one the box shows.
TEST_F(ClonePageClone, ASizeTypedAboveTheRoomKeepsStartOffWithTheReason)
{
    ASSERT_EQ(controller().validate(), Clone::OK) << Clone::errorCodeName(controller().validate());
    PanelClonePartition& last = *m_page->rows().back();
    const WXUtils::WXSizeControl& box = *last.sizeControl();
    // Made smaller first.
    const u64 smaller = (last.minSize() + 999999) / 1000000 * 1000000 + 1000000;
    ASSERT_LT(smaller, controller().sourceEntries().back().partition->size());
    typeIntoLastRow(std::to_string(smaller / 1000000) + "M");
    ASSERT_EQ(controller().sourceEntries().back().newSize, smaller);
    ASSERT_EQ(status2(), "Ready to clone.");
    ASSERT_TRUE(m_page->startButton()->IsEnabled());

    const std::string most = WXUtils::WXSizeControl::formatSelectedSize(box.getMaxSize(), box.unitSuffix()).utf8_string();
    const std::string aboveMB = std::to_string(static_cast<u64>(box.getMaxSize()) / 1000000 + 50);
    m_manager->answer = wxYES;
    for (const std::string& text : {std::string("2 GB"), std::string("1.6g"), aboveMB + "M", aboveMB + " mb",
                                    std::string("0.5 gB"), std::string("1 tb")}) {
        SCOPED_TRACE(text);
        typeIntoLastRow(text);
        EXPECT_EQ(box.refusal(), WXUtils::WXSizeControl::AboveMaximum);
        EXPECT_EQ(status2(), "The new size " + text + " is too large for this drive: it leaves room for at most " + most + ".");
        EXPECT_FALSE(m_page->startButton()->IsEnabled());
        EXPECT_EQ(controller().sourceEntries().back().newSize, smaller) << "a refused text sets no size";
        press(PanelClone::ID_START);
        EXPECT_FALSE(m_page->isRunning());
        EXPECT_FALSE(controller().hasPerformer());
        EXPECT_TRUE(m_manager->messages.empty()) << "nothing was asked";
    }

    // A size within the room, in lower case, is taken and can be started.
    const u64 within = smaller + 2000000;
    typeIntoLastRow(std::to_string(within / 1000) + " kb");
    EXPECT_EQ(box.refusal(), WXUtils::WXSizeControl::Accepted);
    EXPECT_EQ(controller().sourceEntries().back().newSize, within);
    EXPECT_EQ(status2(), "Ready to clone.");
    EXPECT_TRUE(m_page->startButton()->IsEnabled());
    EXPECT_TRUE(targetUntouched());
}

// Forwards the controller's news to the page and notes what the page shows when the source's
// partitions are shown anew: the moment the needs read again at Start turned out changed.
class ListenerSpy : public TrovikApp::CloneUI {
public:
    struct Seen {
        std::string status;
        bool startEnabled = false;
        bool busyCursor = false;
    };

    explicit ListenerSpy(PanelClone& page) : m_page(page) {}
    void uiUpdateTargetDevices() override { m_page.uiUpdateTargetDevices(); }
    void uiUpdateSourcePartitions() override
    {
        seen.push_back({m_page.statusLine2()->GetLabel().utf8_string(), m_page.startButton()->IsEnabled(), wxIsBusy()});
        m_page.uiUpdateSourcePartitions();
    }
    void uiUpdateSourceConfig(u32 index) override { m_page.uiUpdateSourceConfig(index); }

    std::vector<Seen> seen;

private:
    PanelClone& m_page;
};

// While Start reads the source's volumes again (a few seconds on a real drive), the page says
// so, Start is off and the cursor is busy; afterwards the status, Start and the cursor are as
// the outcome has them: the new figures shown, or the question asked on a ready page.
TEST_F(ClonePageClone, StartSaysThatItChecksTheSourcesWhileItReadsThemAgain)
{
    ASSERT_EQ(controller().validate(), Clone::OK) << Clone::errorCodeName(controller().validate());
    ListenerSpy spy(*m_page);
    controller().setListener(&spy);
    struct GiveBack {
        TrovikApp::CloneController& controller;
        PanelClone* page;
        ~GiveBack() { controller.setListener(page); }
    } giveBack{controller(), m_page};
    spy.seen.clear();

    ASSERT_NO_FATAL_FAILURE(growD());
    m_manager->answer = wxNO;
    press(PanelClone::ID_START);
    ASSERT_EQ(spy.seen.size(), 1u) << "the grown volume was read again";
    EXPECT_EQ(spy.seen[0].status, "Checking the source's volumes once more before the clone starts...");
    EXPECT_FALSE(spy.seen[0].startEnabled);
    EXPECT_TRUE(spy.seen[0].busyCursor);
    EXPECT_EQ(status2().rfind("The source's volumes changed since their sizes were shown", 0), 0u) << status2();
    EXPECT_TRUE(m_page->startButton()->IsEnabled());
    EXPECT_FALSE(wxIsBusy());
    EXPECT_TRUE(m_manager->messages.empty());

    // Nothing changed since: the question is asked on a ready page.
    std::string statusAsked;
    bool busyAsked = true;
    m_manager->onMessage = [&] {
        statusAsked = status2();
        busyAsked = wxIsBusy();
    };
    press(PanelClone::ID_START);
    m_manager->onMessage = nullptr;
    ASSERT_EQ(m_manager->messages.size(), 1u);
    EXPECT_EQ(statusAsked, "Ready to clone.");
    EXPECT_FALSE(busyAsked);
    EXPECT_FALSE(m_page->isRunning());
    EXPECT_EQ(status2(), "Ready to clone.");
    EXPECT_TRUE(m_page->startButton()->IsEnabled());
    EXPECT_FALSE(wxIsBusy());
    EXPECT_TRUE(targetUntouched());
}

// D: at its least size, and files written to it while the overwrite question is open: the start
// reads the needs once more, refuses the size before anything is written, and its box says that
// the clone was not started, not that it failed. A run that fails after it started is a failure.
TEST_F(ClonePageClone, AStartRefusedBeforeAnythingIsWrittenIsNotCalledAFailure)
{
    PanelClonePartition& last = *m_page->rows().back();
    last.setSelectedSize(last.minSize());
    ASSERT_EQ(controller().validate(), Clone::OK) << Clone::errorCodeName(controller().validate());
    m_manager->answer = wxYES;
    m_manager->onMessage = [&] {
        if (m_manager->messages.size() == 1)
            growD();
    };
    press(PanelClone::ID_START);
    runToEnd();
    m_manager->onMessage = nullptr;
    EXPECT_EQ(controller().cloneResult(), Clone::SizeTooLow)
        << Clone::errorCodeName(controller().cloneResult().value_or(Clone::InternalError));
    ASSERT_EQ(m_manager->messages.size(), 2u);
    EXPECT_EQ(m_manager->captions.back(), "Clone not started");
    const std::string& message = m_manager->messages.back().first;
    EXPECT_EQ(message.rfind("The clone was not started: nothing was written to the target drive. A new partition size is "
                            "smaller than its contents.",
                            0),
              0u)
        << message;
    EXPECT_EQ(message.find("did not complete"), std::string::npos) << message;
    EXPECT_TRUE(targetUntouched());
    EXPECT_FALSE(m_manager->isBusy());
}

// The usual layout whose EFI System FAT volume is 4 KiB smaller than its partition.
class ClonePageCloneSlack : public ClonePageClone {
protected:
    ClonePageCloneSlack() { m_fatSlack = 4096; }
};

TEST_F(ClonePageCloneSlack, AnEfiVolumeSmallerThanItsPartitionIsReadyAndCopiedWithItsPartition)
{
    ASSERT_EQ(controller().sourceEntries().size(), 4u);
    const auto& efi = controller().sourceEntries().front();
    // The FAT file system ends with its last whole cluster, a little before its 4 KiB shorter volume.
    ASSERT_LT(efi.defaultSize, efi.partition->size()) << "the volume is smaller than its partition";
    EXPECT_EQ(efi.newSize, efi.partition->size());
    // Nothing was changed: the page is ready, not "A partition whose size was changed ...".
    EXPECT_EQ(controller().validate(), Clone::OK) << Clone::errorCodeName(controller().validate());
    m_page->updateProgress();
    EXPECT_EQ(m_page->statusLine2()->GetLabel().utf8_string(), "Ready to clone.");

    // The start scans the drives again, and the end rebuilds the list: the entry is gone by then.
    const u64 partitionSize = efi.partition->size();
    // The overwrite question defaults to No, which starts nothing and leaves no result at all:
    // answer Yes, and judge the run by the page's own end message.
    m_manager->answer = wxYES;
    press(PanelClone::ID_START);
    ASSERT_TRUE(m_page->isRunning()) << "the clone started";
    runToEnd();
    ASSERT_EQ(controller().cloneResult(), Clone::OK) << Clone::errorCodeName(controller().cloneResult().value_or(Clone::InternalError));
    ASSERT_FALSE(m_manager->messages.empty());
    EXPECT_EQ(m_manager->messages.back().first, "The drive was cloned successfully.");
    const std::string target = m_fixture->targetImage();
    delete m_frame;
    m_frame = nullptr;
    m_manager.reset();
    m_fixture->release();
    const auto [first, last] = entrySectors(target, 1);
    EXPECT_EQ((last - first + 1) * 512, partitionSize) << "the EFI partition keeps its size";
    RegionLoop region(target, first * 512, (last - first + 1) * 512);
    ASSERT_FALSE(region.device().empty());
    const auto fat = runTool("fsck.fat -n " + region.device(), true);
    EXPECT_EQ(fat.status, 0) << fat.out;
}

// The usual layout whose D: volume has a bitmap that marks the first run of a file free.
class ClonePageCloneUnmarked : public ClonePageClone {
protected:
    ClonePageCloneUnmarked()
    {
        m_editNtfs = [](TestSupport::NtfsRawWriter& w, const TestSupport::CloneSourcePartition& p) {
            if (p.letter != 'D')
                return true;
            ntfs_inode* ni = w.create("unmarked.bin");
            const bool written = ni && TestSupport::NtfsRawWriter::write(ni, nullptr, 0, TestSupport::ntfsPattern(kMiB, 5));
            if (ni)
                ntfs_inode_close(ni);
            s64 lcn = 0, length = 0;
            return written && w.unmarkFirstRun("unmarked.bin", lcn, length);
        };
    }
};

// The snapshot helper finds that D:'s bitmap disagrees with its files and copies them all the
// same: the clone succeeds, and its end message says which source volume needs a check.
TEST_F(ClonePageCloneUnmarked, TheEndMessageNamesTheSourceVolumeThatNeedsACheck)
{
    TestSupport::CaptureLog log;
    m_manager->answer = wxYES;
    press(PanelClone::ID_START);
    ASSERT_TRUE(m_page->isRunning());
    runToEnd();
    ASSERT_EQ(controller().cloneResult(), Clone::OK) << Clone::errorCodeName(controller().cloneResult().value_or(Clone::InternalError));
    const std::vector<std::string> checks = controller().cloneSourcesNeedingCheck();
    ASSERT_EQ(checks.size(), 1u);
    ASSERT_FALSE(m_manager->messages.empty());
    EXPECT_EQ(m_manager->messages.back().first, "The drive was cloned successfully.\n\nThe source volume " + checks[0] +
                                                    " needs a check: its cluster bitmap marks clusters that its files use "
                                                    "as free. They were copied all the same. Check and repair the source "
                                                    "volume (chkdsk /f on Windows).");
    // The log says how many runs, of which file.
    EXPECT_TRUE(log.contains(Log::llWarning, checks[0] + " (") &&
                log.contains(Log::llWarning, "needs a check: its cluster bitmap marks 1 run of the clusters of its file "
                                             "unmarked.bin free; it was copied all the same"));
}

// Besides the 320 MiB target, a 123 MiB one: EFI, MSR and C: at their sizes leave D: 1 MiB
// there, less than it needs. The controller picks the small drive by itself.
class ClonePageCloneTwoTargets : public ClonePageClone {
protected:
    ClonePageCloneTwoTargets() { m_moreTargets = {123 * kMiB}; }

    void chooseTarget(const std::string& identifierEnd)
    {
        const auto& targets = controller().targetList();
        for (u32 i = 0; i < targets.size(); ++i)
            if (std::string(targets[i]->identifier()).ends_with(identifierEnd)) {
                m_page->targetChoice()->SetSelection(static_cast<int>(i));
                wxCommandEvent choice(wxEVT_CHOICE, PanelClone::ID_TARGET);
                m_page->onTargetChoice(choice);
                wxTheApp->Yield(true);
                return;
            }
        FAIL() << "no target " << identifierEnd;
    }

    // The last row (D:) agrees with its entry: the box shows the entry's size, never less than
    // the least size the text names, and its Min and Dec buttons are off exactly at the least.
    void expectLastRowAgrees(const std::string& state)
    {
        const auto& entry = controller().sourceEntries().back();
        PanelClonePartition& row = *m_page->rows().back();
        EXPECT_GE(entry.newSize, entry.minimumSize) << state;
        EXPECT_EQ(row.selectedSize(), entry.newSize) << state;
        EXPECT_EQ(row.minSize(), entry.minimumSize) << state;
        row.sizeControl()->updateButtonStates();
        const bool atLeast = entry.newSize == entry.minimumSize;
        EXPECT_EQ(row.sizeControl()->buttonState(WXUtils::WXSizeControl::Min) == WXUtils::WXSizeControl::Disabled, atLeast)
            << state;
    }
};

// The size D: gets on the small target (its least) is kept for the large one, and so is one kept
// through a rebuild of the drive list: neither is below the least size the row names, which is
// the same figure for both targets. A larger size kept for the small target is called too large
// for it. A size below the least, however it was set, is refused before anything is written; a
// clone at the least size offered succeeds.
TEST_F(ClonePageCloneTwoTargets, ASizeKeptFromASmallerTargetIsNeverBelowItsLeastSize)
{
    ASSERT_EQ(controller().targetList().size(), 2u);
    ASSERT_TRUE(controller().targetIdentifier().ends_with("sdc")) << controller().targetIdentifier();
    ASSERT_EQ(m_page->rows().size(), 4u);
    const wxString leastText = m_page->rows().back()->resizeStatusText();
    EXPECT_EQ(controller().validate(), Clone::NotEnoughSpaceOnTarget);
    // C: at its own size leaves D: too little; at their least sizes they would fit. The room:
    // 123 MiB less the GPT's 16,896 bytes.
    EXPECT_EQ(status2(), noRoomStatus(123 * kMiB, "128.95 MB"));
    EXPECT_NE(status2().find(" as chosen (at least "), std::string::npos) << status2();
    expectLastRowAgrees("on the small target");

    chooseTarget("sdb");
    EXPECT_EQ(m_page->rows().back()->resizeStatusText(), leastText) << "the least size is the volume's own";
    expectLastRowAgrees("kept for the large target");
    EXPECT_EQ(controller().validate(), Clone::OK) << Clone::errorCodeName(controller().validate());

    // Back to the small drive, the drive list rebuilt there, and the large one again.
    chooseTarget("sdc");
    m_manager->refreshDevices();
    wxTheApp->Yield(true);
    waitForTheDrives();
    EXPECT_EQ(m_page->rows().back()->resizeStatusText(), leastText);
    chooseTarget("sdb");
    expectLastRowAgrees("kept through a rebuild of the list");
    EXPECT_EQ(m_page->rows().back()->resizeStatusText(), leastText);

    // A size chosen for D: on the large target and kept when the small one is chosen: the box
    // shows it red, the status says it is too large for this drive (not that the partitions do
    // not fit), and nothing starts.
    {
        PanelClonePartition& row = *m_page->rows().back();
        const u64 chosen = (row.minSize() + row.maxSize()) / 2 / 1000000 * 1000000;
        row.setSelectedSize(chosen);
        ASSERT_EQ(controller().validate(), Clone::OK) << Clone::errorCodeName(controller().validate());
        chooseTarget("sdc");
        EXPECT_EQ(controller().sourceEntries().back().newSize, chosen) << "the size is kept";
        EXPECT_EQ(m_page->rows().back()->selectedSize(), chosen) << "the box shows the size kept";
        EXPECT_EQ(m_page->rows().back()->sizeControl()->refusal(), WXUtils::WXSizeControl::AboveMaximum);
        EXPECT_NE(status2().find("is too large for this drive"), std::string::npos) << status2();
        EXPECT_FALSE(m_page->startButton()->IsEnabled());
        m_manager->answer = wxYES;
        press(PanelClone::ID_START);
        EXPECT_FALSE(m_page->isRunning());
        EXPECT_TRUE(m_manager->messages.empty());
        chooseTarget("sdb");
    }

    // Below the least size, whatever sets it, nothing starts.
    const u32 last = static_cast<u32>(controller().sourceEntries().size() - 1);
    const u64 least = controller().sourceEntries().back().minimumSize;
    controller().setSourceSize(last, least - 4096);
    EXPECT_EQ(controller().validate(), Clone::SizeTooLow);
    m_manager->answer = wxYES;
    press(PanelClone::ID_START);
    EXPECT_FALSE(m_page->isRunning());
    EXPECT_FALSE(controller().hasPerformer());

    // At the least size the row offers, the clone runs to its end.
    m_page->rows().back()->setSelectedSize(m_page->rows().back()->minSize());
    ASSERT_EQ(controller().sourceEntries().back().newSize, least);
    ASSERT_EQ(controller().validate(), Clone::OK) << Clone::errorCodeName(controller().validate());
    press(PanelClone::ID_START);
    ASSERT_TRUE(m_page->isRunning());
    runToEnd();
    ASSERT_EQ(controller().cloneResult(), Clone::OK)
        << Clone::errorCodeName(controller().cloneResult().value_or(Clone::InternalError)) << ": "
        << controller().cloneCause();
    // The size chosen stays after the run; it does not jump to the largest.
    EXPECT_EQ(controller().sourceEntries().back().newSize, least);
}

// Besides the 320 MiB target, a 64 MiB one: the source's partitions do not fit there even at
// their least sizes, as the EFI System partition, copied as it is, takes its own 40 MiB (the
// NTFS volumes and the Microsoft Reserved partition alone would fit).
class ClonePageCloneTooSmall : public ClonePageCloneTwoTargets {
protected:
    ClonePageCloneTooSmall() { m_moreTargets = {64 * kMiB}; }
};

// A size chosen for D: on the large target, kept when the drive too small for the partitions at
// any size is chosen: the status says that the partitions do not fit, what they need at least
// and the room there is, never that the size is too large (no size fits there), and nothing
// starts.
TEST_F(ClonePageCloneTooSmall, ADriveTooSmallAtTheLeastSizesSaysSoBeforeAnySize)
{
    chooseTarget("sdb");
    ASSERT_EQ(m_page->rows().size(), 4u);
    PanelClonePartition& row = *m_page->rows().back();
    row.setSelectedSize((row.minSize() + row.maxSize()) / 2 / 1000000 * 1000000);
    ASSERT_EQ(controller().validate(), Clone::OK) << Clone::errorCodeName(controller().validate());
    chooseTarget("sdc");
    EXPECT_TRUE(controller().targetTooSmallForLeastSizes());
    // 64 MiB less the GPT's 16,896 bytes.
    EXPECT_EQ(status2(), noRoomStatus(64 * kMiB, "67.09 MB"));
    EXPECT_NE(status2().find("They need at least "), std::string::npos) << status2();
    EXPECT_FALSE(m_page->startButton()->IsEnabled());
    // On the large drive again the size is taken and the clone is ready.
    chooseTarget("sdb");
    EXPECT_FALSE(controller().targetTooSmallForLeastSizes());
    EXPECT_EQ(status2(), "Ready to clone.");
}

// sdb made an ISO 9660 image after the page was shown (written through its loop device, as a
// tool writing the drive would): the clone model refuses it for what it holds and keeps no size
// of it. The status says why; the size D: had there, the largest that fits the drive, is not
// shown as refused (no red box, no figure named), and nothing starts.
TEST_F(ClonePageCloneTooSmall, ATargetRefusedForWhatItHoldsLeavesASizeThatFitsUnmarked)
{
    if (!TestSupport::haveTools({"xorriso"}))
        GTEST_SKIP() << "needs xorriso";
    chooseTarget("sdb");
    ASSERT_EQ(m_page->rows().size(), 4u);
    PanelClonePartition& row = *m_page->rows().back();
    row.setSelectedSize(row.maxSize());
    ASSERT_EQ(controller().validate(), Clone::OK) << Clone::errorCodeName(controller().validate());
    const u64 chosen = controller().sourceEntries().back().newSize;
    ASSERT_GT(chosen, controller().sourceEntries().back().defaultSize) << "a size above D:'s own";

    const std::string folder = m_fixture->targetImage() + ".iso.d";
    const auto written = runTool("mkdir -p " + folder + " && echo installer > " + folder + "/setup.txt && xorriso -as mkisofs "
                                 "-quiet -o " + folder + ".iso " + folder + " 2>/dev/null && dd if=" + folder + ".iso of=" +
                                 m_fixture->targetLoop() + " conv=fsync status=none", false);
    ASSERT_EQ(written.status, 0) << written.out;
    m_manager->refreshDevices();
    wxTheApp->Yield(true);
    waitForTheDrives();
    ASSERT_TRUE(std::string(controller().targetIdentifier()).ends_with("sdb")) << controller().targetIdentifier();
    m_page->updateProgress();
    EXPECT_EQ(status2(), "The target drive has no partition table, but it holds an ISO 9660 image; erasing the drive "
                         "deletes it. To clone to it, erase it first (Tools, then Erase).");
    EXPECT_EQ(controller().sourceEntries().back().newSize, chosen);
    for (PanelClonePartition* each : m_page->rows())
        EXPECT_EQ(each->sizeRefusal(), WXUtils::WXSizeControl::Accepted) << each->descriptionText().utf8_string();
    EXPECT_FALSE(m_page->startButton()->IsEnabled());
}

// D: (48 MiB, the last partition) filled to 8 MiB of free space, so that its copy needs its own
// size; the target (169 MiB and the backup GPT's 16,896 bytes) holds the source's partitions at
// their own sizes and no byte more.
class ClonePageCloneFull : public ClonePageClone {
protected:
    ClonePageCloneFull()
    {
        m_targetSize = 169 * kMiB + 16896;
        m_editNtfs = [](TestSupport::NtfsRawWriter& w, const TestSupport::CloneSourcePartition& p) {
            if (p.letter != 'D')
                return true;
            ntfs_volume* volume = w.volume();
            if (ntfs_volume_get_free_space(volume) != 0)
                return false;
            const u64 free = static_cast<u64>(volume->free_clusters) * volume->cluster_size;
            if (free <= 8 * kMiB)
                return false;
            ntfs_inode* ni = w.create("full.bin");
            const bool written =
                ni && TestSupport::NtfsRawWriter::write(ni, nullptr, 0, TestSupport::ntfsPattern(free - 8 * kMiB, 7));
            if (ni)
                ntfs_inode_close(ni);
            return written;
        };
    }
};

// Nothing pressed: the page offers D: its own size, says it is ready, and the clone at that
// size succeeds with a sound copy. The "at least" figure names no more than the volume's size.
TEST_F(ClonePageCloneFull, ANearlyFullVolumeClonesOntoADriveOfItsSizeAtTheSizesOffered)
{
    ASSERT_EQ(controller().sourceEntries().size(), 4u);
    const auto& d = controller().sourceEntries().back();
    const u64 own = d.partition->size();
    ASSERT_EQ(own, 48 * kMiB);
    EXPECT_LE(d.minimumSize, own);
    EXPECT_GE(d.minimumSize, own - 16000000) << "the volume is nearly full";
    EXPECT_EQ(d.newSize, own);
    EXPECT_EQ(m_page->rows().back()->selectedSize(), own);
    const std::string least = m_page->rows().back()->resizeStatusText().utf8_string();
    EXPECT_EQ(least.find("50.4 MB"), std::string::npos) << least;
    m_page->updateProgress();
    EXPECT_EQ(m_page->statusLine2()->GetLabel().utf8_string(), "Ready to clone.");
    EXPECT_TRUE(m_page->startButton()->IsEnabled());

    m_manager->answer = wxYES;
    press(PanelClone::ID_START);
    ASSERT_TRUE(m_page->isRunning());
    runToEnd();
    ASSERT_EQ(controller().cloneResult(), Clone::OK)
        << Clone::errorCodeName(controller().cloneResult().value_or(Clone::InternalError)) << ": "
        << controller().cloneCause();
    const std::string target = m_fixture->targetImage();
    delete m_frame;
    m_frame = nullptr;
    m_manager.reset();
    m_fixture->release();
    const auto verify = runTool("sgdisk -v " + target, true);
    EXPECT_NE(verify.out.find("No problems found"), std::string::npos) << verify.out;
    const auto [first, last] = entrySectors(target, 4);
    EXPECT_EQ((last - first + 1) * 512, own);
    RegionLoop ntfs(target, first * 512, (last - first + 1) * 512);
    ASSERT_FALSE(ntfs.device().empty());
    const auto check = runTool("ntfsfix -n " + ntfs.device(), true);
    EXPECT_EQ(check.status, 0) << check.out;
}

// In the page area of the smallest window, the page is whole in every state of a clone that
// is started and cancelled: nothing is cut (rows of the list below its edge are scrolled to),
// D:'s long "at least" text stands on one line above its size box instead of running down
// beside it, and Start and Cancel stay where they were before the start, so that a second click
// at the same spot hits the same button.
TEST_F(ClonePageCloneFull, AtTheSmallestSizeThePageIsWholeAndItsButtonsStayInPlace)
{
    // Alone in the frame, the page would be stretched to the frame's client area whenever a
    // text that wraps anew lays the frame out: it sits on a panel of its own, as it sits in the
    // main window's page area.
    auto* holder = new wxPanel(m_frame, wxID_ANY, wxDefaultPosition, m_frame->GetClientSize());
    ASSERT_TRUE(m_page->Reparent(holder));
    m_page->Move(0, 0);
    auto layOut = [&] {
        for (int pass = 0; pass < 2; ++pass) {
            wxTheApp->Yield(true);
            m_page->SetSize(kMinimumPageWidth, std::max(kMinimumPageHeight, m_page->GetBestSize().y));
            m_page->Layout();
        }
        wxTheApp->Yield(true);
    };
    layOut();
    const wxRect start = m_page->startButton()->GetRect(), cancel = m_page->cancelButton()->GetRect();
    const wxRect startLabel = m_page->startLabel()->GetRect(), cancelLabel = m_page->cancelLabel()->GetRect();
    std::set<std::string> states;
    auto expectWhole = [&](const std::string& state) {
        layOut();
        states.insert(state);
        // The list's width as laid out now: whether its scroll bar shows can change with the
        // status lines' height, and the rows are cut at the width the list has.
        const std::string listEdge = "past its parent's edge (" + std::to_string(m_page->partitionList()->GetClientSize().x);
        for (const std::string& cut : LayoutCheck::cutsIn(*m_page)) {
            const bool scrolledTo = cut.rfind(listEdge, 0) == 0 && cut.find(": wxPanel ") != std::string::npos;
            EXPECT_TRUE(scrolledTo) << state << ": " << cut;
        }
        EXPECT_EQ(m_page->startButton()->GetRect(), start) << state << ": " << status2();
        EXPECT_EQ(m_page->cancelButton()->GetRect(), cancel) << state << ": " << status2();
        EXPECT_EQ(m_page->startLabel()->GetRect(), startLabel) << state;
        EXPECT_EQ(m_page->cancelLabel()->GetRect(), cancelLabel) << state;
        for (PanelClonePartition* row : m_page->rows()) {
            if (!row->sizeControl()->IsShown())
                continue;
            wxWindow* text = nullptr;
            for (wxWindow* child : row->GetChildren())
                if (auto* wrapping = dynamic_cast<WXUtils::WrappingText*>(child); wrapping && wrapping->GetLabel() == row->resizeStatusText())
                    text = wrapping;
            ASSERT_NE(text, nullptr) << state;
            const auto* wrapping = static_cast<WXUtils::WrappingText*>(text);
            EXPECT_EQ(wrapping->shownText().Find('\n'), wxNOT_FOUND)
                << state << ": \"" << wrapping->shownText().utf8_string() << "\"";
            EXPECT_LE(text->GetRect().GetBottom(), row->sizeControl()->GetRect().GetTop()) << state;
        }
    };
    expectWhole("ready");
    ASSERT_EQ(status2(), "Ready to clone.");

    m_manager->answer = wxYES;
    press(PanelClone::ID_START);
    ASSERT_TRUE(m_page->isRunning());
    int ticks = 0;
    runToEnd([&] {
        if (!m_page->isRunning())
            return;
        const bool cancelling = controller().cancelRequested();
        expectWhole(cancelling ? "cancelling" : "cloning");
        if (++ticks == 3 && controller().hasPerformer()) {
            press(PanelClone::ID_CANCEL);
            // Seen at once: on a busy machine the copier may stop before the next tick.
            if (m_page->isRunning())
                expectWhole("cancelling");
        }
    });
    EXPECT_EQ(controller().cloneResult(), Clone::Canceled)
        << Clone::errorCodeName(controller().cloneResult().value_or(Clone::InternalError));
    expectWhole("after the cancel");
    EXPECT_EQ(states, (std::set<std::string>{"ready", "cloning", "cancelling", "after the cancel"}));
    ASSERT_FALSE(m_manager->messages.empty());
    EXPECT_EQ(m_manager->captions.back(), "Clone cancelled");
}

// Runs the cases above in this binary again, under a virtual display: one child for each
// fixture, so that each stays well within its time limit on a loaded machine and the children
// can run side by side.
TEST(ClonePageCloneRun, UnderAVirtualDisplay) { UITest::runUnderDisplay("ClonePageClone.*"); }
TEST(ClonePageCloneRun, SlackUnderAVirtualDisplay) { UITest::runUnderDisplay("ClonePageCloneSlack.*"); }
TEST(ClonePageCloneRun, UnmarkedUnderAVirtualDisplay) { UITest::runUnderDisplay("ClonePageCloneUnmarked.*"); }
TEST(ClonePageCloneRun, TwoTargetsUnderAVirtualDisplay) { UITest::runUnderDisplay("ClonePageCloneTwoTargets.*"); }
TEST(ClonePageCloneRun, TooSmallUnderAVirtualDisplay) { UITest::runUnderDisplay("ClonePageCloneTooSmall.*"); }
TEST(ClonePageCloneRun, FullUnderAVirtualDisplay) { UITest::runUnderDisplay("ClonePageCloneFull.*"); }

}  // namespace

}  // namespace ClonePageCloneTestUnit
#undef NEEDS_DISPLAY
