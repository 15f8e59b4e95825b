// The erase page on drives of machine files: the erase mode each drive gets; with no drive, a
// declined warning and a wiper whose worker never started; and on attached drives the system
// drive (refused even when the start handler is called directly), a whole erase (the image then
// reads zeros) and a drive whose volume cannot be locked (one repetition without the lock is
// offered, its failure is not offered again; the question names the volume and the program and
// file that hold it), and an erase cancelled part-way (the message says what it erased). The
// system drive, mounted or not, says why it cannot be erased, and a running erase never shows
// "0 of 0 blocks". The page cases need windows: PanelWipeRun runs them again under a virtual
// display.
#include "DialogsTestSupport.h"

#include "support/MachineFixture.h"
#include "platform/Errors.h"
#include "platform/MountInfo.h"
#include "platform/emulated/EmulatedMachine.h"
#include "platform/linux/LoopDevice.h"
#include "platform/VolumeLock.h"
#include "runtime/ErrorInfo.h"
#include "support/TempRoot.h"
#include "ui/TrovikDevice.h"
#include "ui/pages/PanelWipe.h"

#include <wx/bmpbuttn.h>
#include <wx/gauge.h>
#include <wx/stattext.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <set>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace PanelWipeTestUnit {  // the unit's own names: test binaries are unity builds

// Where the overwrite holds until the erase is cancelled (bytes from the drive's start; 0: it
// never holds), and where it held (0 until it has). A cancel test cancels the erase there and not
// wherever a busy or quiet machine's timing leaves it.
std::atomic<u64> g_holdAt{0};
std::atomic<u64> g_heldAt{0};

}  // namespace PanelWipeTestUnit

namespace TrovikApp::WipeHooks {
void afterWrite(u64 writtenBytes, const Threads::CancelToken& stop)
{
    using namespace PanelWipeTestUnit;
    const u64 holdAt = g_holdAt.load();
    if (holdAt == 0 || writtenBytes < holdAt || g_heldAt.load() != 0)
        return;
    g_heldAt = writtenBytes;
    // Bounded: a test that never cancels gets the erase's end and fails on it.
    for (int i = 0; i < 60000 && !stop.cancelled(); ++i)
        Utils::sleepMilliseconds(2);
}
}  // namespace TrovikApp::WipeHooks

namespace PanelWipeTestUnit {

namespace {

// Holds the erase's overwrite once it has written `bytes` until it is cancelled, for the test's
// scope.
class HoldOverwriteAt {
public:
    explicit HoldOverwriteAt(u64 bytes)
    {
        g_heldAt = 0;
        g_holdAt = bytes;
    }
    ~HoldOverwriteAt()
    {
        g_holdAt = 0;
        g_heldAt = 0;
    }
    HoldOverwriteAt(const HoldOverwriteAt&) = delete;
    HoldOverwriteAt& operator=(const HoldOverwriteAt&) = delete;
    // The bytes written when the overwrite held; 0 while it has not.
    u64 heldAt() const { return g_heldAt.load(); }
};

using TrovikApp::WipeMode;

const wxSize kFrameSize(560, 400);

const char* const kMachine = R"(
  <drive path="/dev/veldrin/zeros" image="zeros.img" size="1M" trim-data="zeros"/>
  <drive path="/dev/veldrin/other" image="other.img" size="1M" trim-data="other"/>
  <drive path="/dev/veldrin/keep" image="keep.img" size="1M" trim-data="keep"/>
  <drive path="/dev/veldrin/notrim" image="notrim.img" size="1M" trim="off"/>
  <drive path="/dev/veldrin/nolog" image="nolog.img" size="1M"><fault command="0x2F" result="abort"/></drive>
)";

// Fake drives over the machine's drives: the device model is the test's, the commands reach
// the emulated drives.
class WipeDrives {
public:
    explicit WipeDrives(DialogsTest::Manager& manager) : m_manager(manager)
    {
        m_manager.fakeDevices = std::make_unique<UITest::DeviceManager>();
        m_devices = m_manager.fakeDevices.get();
    }
    UITest::Drive& add(const std::string& name, std::vector<std::string> mounts = {})
    {
        const std::string id = "PD:" + name;
        std::vector<std::string> volumes;
        if (!mounts.empty()) {
            volumes.push_back("LD:" + name);
            m_devices->addVolume(volumes.back(), std::move(mounts), {id});
        }
        UITest::Drive& d = m_devices->addDrive(id, volumes);
        d.setUniquePath("/dev/veldrin/" + name);
        d.serial = name;
        return d;
    }

private:
    DialogsTest::Manager& m_manager;
    UITest::DeviceManager* m_devices;
};

TEST(PanelWipeModes, TrimWhereItLeavesZerosElseTestOrOverwrite)
{
    TestSupport::TempRoot root("ui");
    TestSupport::MachineFixture machine(kMachine);
    DialogsTest::Manager manager;
    WipeDrives drives(manager);
    drives.add("zeros");
    drives.add("other");
    drives.add("keep");
    drives.add("notrim");
    drives.add("nolog", {"/m/"});  // a mounted volume makes the refused ATA commands count
    manager.start();
    ASSERT_TRUE(manager.fatalErrors.empty());
    struct Case {
        const char* drive;
        WipeMode mode;
    };
    const Case cases[] = {
        {"zeros", TrovikApp::wmTrim},           {"other", TrovikApp::wmTestTrim},
        {"keep", TrovikApp::wmTestTrim},        {"notrim", TrovikApp::wmOverwrite},
        {"nolog", TrovikApp::wmOverwrite},
    };
    for (const Case& c : cases) {
        TrovikDevice* drive = manager.deviceByIdentifier(std::string("PD:") + c.drive);
        ASSERT_NE(drive, nullptr) << c.drive;
        EXPECT_EQ(PanelWipe::chooseWipeMode(*drive), c.mode) << c.drive;
    }
    EXPECT_EQ(manager.deviceByIdentifier("PD:nolog")->trimSupport(), TrovikApp::tcDriverBlocks);
}

// A page whose erase worker never starts.
class StillbornWipe : public PanelWipe {
public:
    using PanelWipe::PanelWipe;
    int starts = 0;

protected:
    Result startWiper(TrovikApp::DeviceWiper&, bool) override
    {
        ++starts;
        return resOK;
    }
};

class PanelWipeDisplay : public ::testing::Test {
protected:
    void SetUp() override { DIALOGS_NEEDS_DISPLAY(); }

    // The machine, then the manager over it (its drives set up by `drives` before the start).
    DialogsTest::Manager& start(const std::string& machine, const std::function<void(WipeDrives&)>& drives = {})
    {
        m_machine = std::make_unique<TestSupport::MachineFixture>(machine);
        m_manager = std::make_unique<DialogsTest::Manager>();
        if (drives) {
            WipeDrives fakes(*m_manager);
            drives(fakes);
        }
        m_manager->start();
        m_manager->refreshDevices();
        EXPECT_TRUE(m_manager->fatalErrors.empty());
        return *m_manager;
    }
    // The manager goes first, then the machine's drives are let go.
    void stop()
    {
        m_manager.reset();
        Platform::EmulatedMachine::release(m_machine->file());
    }

    std::string text(const char* id) { return Utils::toUTF8(m_manager->translate(id)); }
    std::vector<std::string> captions() const
    {
        std::vector<std::string> out;
        for (const auto& shown : m_manager->shown)
            out.push_back(shown.caption);
        return out;
    }
    void activate(const std::string& id)
    {
        for (u32 i = 0; i < m_manager->deviceCount(); ++i)
            if (id == m_manager->device(i)->physicalDevice()->getIdentifier())
                m_manager->setActiveDevice(static_cast<int>(i));
        ASSERT_NE(m_manager->activeDevice(), nullptr) << id;
    }
    void activateTheOnlyDrive()
    {
        ASSERT_EQ(m_manager->deviceCount(), 1u);
        activate(m_manager->device(0)->physicalDevice()->getIdentifier());
    }
    // Ticks the page as the GUI timer does until its erase has ended (bounded); `each` runs
    // after every tick.
    void untilIdle(PanelWipe* page, const std::function<void()>& each = {})
    {
        for (int i = 0; i < 60000 && page->wiper(); ++i) {
            page->onTimer();
            if (each)
                each();
            Utils::sleepMilliseconds(5);
        }
        ASSERT_EQ(page->wiper(), nullptr) << "the erase did not end";
    }

    TestSupport::TempRoot m_root{"ui"};
    std::unique_ptr<TestSupport::MachineFixture> m_machine;
    std::unique_ptr<DialogsTest::Manager> m_manager;
};

TEST_F(PanelWipeDisplay, WithoutADriveNothingShowsAndNothingStarts)
{
    start("");
    DialogsTest::PageFrame<PanelWipe> frame(kFrameSize);
    PanelWipe* page = frame.page;
    EXPECT_EQ(page->GetId(), PanelWipe::kWindowId);
    EXPECT_EQ(page->header()->GetLabel(), "");
    EXPECT_EQ(page->description()->GetLabel(), "");
    EXPECT_FALSE(page->startButton()->IsEnabled());
    EXPECT_FALSE(page->cancelButton()->IsEnabled());
    DialogsTest::press(page, PanelWipe::kStartId);
    EXPECT_TRUE(m_manager->shown.empty());
    EXPECT_EQ(page->wiper(), nullptr);
}

TEST_F(PanelWipeDisplay, ADeclinedWarningOrAWorkerThatNeverStartedLeaveNothingRunning)
{
    start(kMachine, [](WipeDrives& drives) { drives.add("keep"); });
    DialogsTest::PageFrame<StillbornWipe> frame(kFrameSize);
    StillbornWipe* page = frame.page;

    // Declining the warning starts nothing.
    activate("PD:keep");
    EXPECT_TRUE(page->startButton()->IsEnabled());
    EXPECT_NE(page->header()->GetLabel().utf8_string().find("keep"), std::string::npos);
    m_manager->answers = {wxNO};
    DialogsTest::press(page, PanelWipe::kStartId);
    ASSERT_EQ(m_manager->shown.size(), 1u);
    EXPECT_EQ(m_manager->shown[0].style, wxYES | wxNO | wxNO_DEFAULT | wxCENTRE);
    EXPECT_EQ(page->starts, 0);
    EXPECT_FALSE(m_manager->isBusy());

    // Yes, but the worker does not start: the erase ends at once as a failure and the page is
    // not left busy.
    m_manager->shown.clear();
    m_manager->answers = {wxYES, wxOK};
    DialogsTest::press(page, PanelWipe::kStartId);
    EXPECT_EQ(page->starts, 1);
    EXPECT_EQ(page->wiper(), nullptr);
    EXPECT_FALSE(m_manager->isBusy());
    ASSERT_EQ(m_manager->shown.size(), 2u);
    EXPECT_EQ(m_manager->shown[1].caption, text("PanelWipe.MessageFailedTitle"));
    EXPECT_EQ(m_manager->shown[1].style, wxOK | wxCENTRE);
    EXPECT_NE(m_manager->shown[1].text.find(text("ResultCode.resInternalError")), std::string::npos)
        << m_manager->shown[1].text;
    EXPECT_TRUE(page->startButton()->IsEnabled());
}

// A write the drive refuses (the TRIM test's pattern) ends the erase; the OS error behind it shows
// under the failure message.
TEST_F(PanelWipeDisplay, AFailedEraseShowsItsCauseUnderTheMessage)
{
    start(R"(
      <drive path="/dev/veldrin/bad" image="bad.img" size="1M" trim-data="keep">
        <fail-writes lba="0" count="4" error="1117"/>
      </drive>)",
          [](WipeDrives& drives) { drives.add("bad").setBlockSize(512); });
    DialogsTest::PageFrame<PanelWipe> frame(kFrameSize);
    PanelWipe* page = frame.page;
    activate("PD:bad");
    ASSERT_TRUE(page->startButton()->IsEnabled());
    m_manager->answers = {wxYES, wxOK};
    DialogsTest::press(page, PanelWipe::kStartId);
    untilIdle(page);
    ASSERT_EQ(m_manager->shown.size(), 2u);
    EXPECT_EQ(m_manager->shown[1].caption, text("PanelWipe.MessageFailedTitle"));
    const std::string reason =
        Utils::errorReason(Utils::ErrorInfo::fromOSError(Platform::ERROR_IO_DEVICE, "write of /dev/veldrin/bad"));
    ASSERT_FALSE(reason.empty());
    Utils::TextVariables cause;
    cause.set("Cause", reason);
    const std::string expected = "\n\n" + Utils::toUTF8(m_manager->translate("PanelWipe.MessageFailedCause", cause));
    EXPECT_NE(m_manager->shown[1].text.find(expected), std::string::npos) << m_manager->shown[1].text;
    EXPECT_FALSE(m_manager->isBusy());
}

// Drives attached as loop devices, so that their volumes are mounted and the erase is real.
class PanelWipeErase : public PanelWipeDisplay {
protected:
    void SetUp() override
    {
        PanelWipeDisplay::SetUp();
        if (IsSkipped())
            return;
        if (!Platform::LoopDevice::available())
            GTEST_SKIP() << "needs root and loop devices to attach the machine's drives";
    }
};

TEST_F(PanelWipeErase, AWholeEraseLeavesZerosAndRebuildsTheList)
{
    // The image is there before the drive is attached, full of a byte that is not zero.
    const std::string machineBody = R"(
      <drive path="/dev/veldrin/sdb" image="sdb.img" size="8M" table="gpt" model="DATA" serial="2" trim-data="zeros">
        <partition fs="ext4" label="DATA"/>
      </drive>)";
    std::string imagePath;
    {
        m_machine = std::make_unique<TestSupport::MachineFixture>(machineBody);
        imagePath = m_machine->folder() + "/sdb.img";
        std::ofstream image(imagePath, std::ios::binary);
        const std::string block(1 << 20, '\x5A');
        for (int i = 0; i < 8; ++i)
            image.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    m_manager = std::make_unique<DialogsTest::Manager>();
    m_manager->start();
    m_manager->refreshDevices();
    {
        DialogsTest::PageFrame<PanelWipe> frame(kFrameSize);
        PanelWipe* page = frame.page;
        activateTheOnlyDrive();
        ASSERT_TRUE(page->startButton()->IsEnabled());
        int gaugeWhileShown = -1;
        m_manager->onShow = [&](const DialogsTest::Manager::Shown& shown) {
            if (shown.caption == text("PanelWipe.MessageCompletedTitle")) {
                gaugeWhileShown = page->gauge()->GetValue();
                DialogsTest::screenshot(frame.frame(), "panel-wipe.png");
            }
        };
        m_manager->answers = {wxYES, wxOK};
        DialogsTest::press(page, PanelWipe::kStartId);
        EXPECT_TRUE(m_manager->isBusy());
        EXPECT_FALSE(page->startButton()->IsEnabled());
        EXPECT_TRUE(page->cancelButton()->IsEnabled());
        // Until the block count is known the status says the erase is being prepared, never
        // "0 of 0 blocks".
        std::set<std::string> statuses;
        untilIdle(page, [&] { statuses.insert(page->status()->GetLabel().utf8_string()); });
        for (const std::string& status : statuses)
            EXPECT_EQ(status.find("of 0 blocks"), std::string::npos) << status;
        EXPECT_FALSE(m_manager->isBusy());
        const std::vector<std::string> seen = captions();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_NE(m_manager->shown[0].text.find("DATA"), std::string::npos) << m_manager->shown[0].text;
        EXPECT_EQ(seen[1], text("PanelWipe.MessageCompletedTitle")) << m_manager->shown[1].text;
        EXPECT_EQ(gaugeWhileShown, 100);
        EXPECT_EQ(page->gauge()->GetValue(), 0);
        m_manager->onShow = nullptr;
    }
    stop();
    std::ifstream image(imagePath, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(image)), std::istreambuf_iterator<char>());
    EXPECT_EQ(data.size(), 8u << 20);
    EXPECT_EQ(data.find_first_not_of('\0'), std::string::npos) << "a byte that is not zero remains";
}

TEST_F(PanelWipeErase, TheSystemDriveIsRefusedEvenWhenTheHandlerIsCalled)
{
    start(R"(
      <drive path="/dev/veldrin/sda" image="sda.img" size="16M" table="gpt" model="SYS" serial="1">
        <partition fs="ext4" label="SYSTEM" system="yes"/>
      </drive>)");
    {
        DialogsTest::PageFrame<StillbornWipe> frame(kFrameSize);
        StillbornWipe* page = frame.page;
        // Mounted, then with the system volume unmounted by hand: the page says why the drive
        // cannot be erased, and its start refuses.
        for (bool unmounted : {false, true}) {
            SCOPED_TRACE(unmounted ? "unmounted" : "mounted");
            if (unmounted) {
                TrovikDevice* drive = m_manager->activeDevice();
                ASSERT_NE(drive, nullptr);
                Devices::LogicalDevice* volume =
                    m_manager->findLogicalDevice(drive->physicalDevice()->getLogicalDeviceIdentifier(0));
                ASSERT_NE(volume, nullptr);
                const std::vector<std::string> folders = Platform::VolumeLock::mountPointsOf(volume->getUniquePath());
                ASSERT_FALSE(folders.empty());
                for (auto it = folders.rbegin(); it != folders.rend(); ++it)
                    ASSERT_EQ(::umount2(it->c_str(), 0), 0) << *it;
                m_manager->refreshDevices();
            }
            activateTheOnlyDrive();
            Utils::TextVariables variables;
            m_manager->activeDevice()->getProperties(variables);
            EXPECT_EQ(page->description()->GetLabel().utf8_string(),
                      Utils::toUTF8(m_manager->translate("PanelWipe.WipeSystemDrive", variables)));
            EXPECT_NE(page->description()->GetLabel().utf8_string().find("SYS holds the running system"),
                      std::string::npos);
            EXPECT_FALSE(page->startButton()->IsEnabled());
            m_manager->answers = {wxYES};
            DialogsTest::press(page, PanelWipe::kStartId);
            EXPECT_TRUE(m_manager->shown.empty());
            EXPECT_EQ(page->starts, 0);
            EXPECT_FALSE(m_manager->isBusy());
        }
    }
    stop();
}

// A lock failure offers one repetition without the lock. Declined, the page says the erase was not
// started, never that it failed (it said "The erase failed: The volume or file could not be
// locked." although the user had chosen not to erase).
TEST_F(PanelWipeErase, ALockFailureOffersOneRepetitionWithoutTheLock)
{
    start(R"(
      <drive path="/dev/veldrin/sdc" image="sdc.img" size="32M" table="mbr" model="BUSY" serial="3">
        <partition fs="ext4" label="BUSY" unmount="refuse"/>
      </drive>)");
    {
        DialogsTest::PageFrame<PanelWipe> frame(kFrameSize);
        PanelWipe* page = frame.page;
        activateTheOnlyDrive();
        m_manager->answers = {wxYES, wxNO};
        DialogsTest::press(page, PanelWipe::kStartId);
        untilIdle(page);
        ASSERT_EQ(captions().size(), 2u);
        EXPECT_EQ(captions()[1], text("PanelWipe.WipeUnlockedWarningTitle"));
        EXPECT_EQ(page->status()->GetLabel().utf8_string(), text("PanelWipe.StatusNotStartedUnlocked"));
        EXPECT_FALSE(page->retriedUnlocked());
        EXPECT_FALSE(m_manager->isBusy());
        EXPECT_EQ(page->gauge()->GetValue(), 0);
        EXPECT_TRUE(page->startButton()->IsEnabled());

        m_manager->shown.clear();
        m_manager->answers = {wxYES, wxYES, wxOK};
        bool repeatedWithoutLock = false;
        DialogsTest::press(page, PanelWipe::kStartId);
        untilIdle(page, [&] { repeatedWithoutLock = repeatedWithoutLock || (page->wiper() && page->retriedUnlocked()); });
        EXPECT_TRUE(repeatedWithoutLock);
        const std::vector<std::string> seen = captions();
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[1], text("PanelWipe.WipeUnlockedWarningTitle"));
        EXPECT_EQ(m_manager->shown[1].style, wxYES | wxNO | wxNO_DEFAULT | wxCENTRE);
        EXPECT_EQ(seen[2], text("PanelWipe.MessageFailedTitle"));
        EXPECT_FALSE(m_manager->isBusy());
        EXPECT_FALSE(page->retriedUnlocked());
    }
    stop();
}

// A volume held by a program: the question before an erase without the lock names the volume,
// the program and the file it holds open; or, where a sandbox's own mount namespace holds a copy
// of its mount that no unmount here reaches, that namespace's process.
TEST_F(PanelWipeErase, TheLockQuestionNamesTheVolumeAndWhatHoldsIt)
{
    start(R"(
      <drive path="/dev/veldrin/sdd" image="sdd.img" size="32M" table="mbr" model="HOLD" serial="4">
        <partition fs="ext4" label="HELDVOL"/>
      </drive>)");
    {
        DialogsTest::PageFrame<PanelWipe> frame(kFrameSize);
        PanelWipe* page = frame.page;
        activateTheOnlyDrive();
        Devices::LogicalDevice* volume =
            m_manager->findLogicalDevice(m_manager->activeDevice()->physicalDevice()->getLogicalDeviceIdentifier(0));
        ASSERT_NE(volume, nullptr);
        ASSERT_GT(volume->getMountPointCount(), 0u);
        std::string folder = volume->getMountPoint(0);
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        for (const bool sandbox : {false, true}) {
            SCOPED_TRACE(sandbox ? "a copy of its mount in another namespace" : "a file held open");
            std::vector<std::string> named{"HELDVOL"};
            int fd = -1;
            pid_t holder = -1;
            if (!sandbox) {
                const std::string file = folder + "/held.txt";
                fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                ASSERT_GE(fd, 0) << file;
                named.push_back(file);
                named.push_back("(" + std::to_string(::getpid()) + ")");
            } else {
                // The sandbox keeps only its copy of the volume's mount.
                const std::string script =
                    "awk -v own=" + folder +
                    " '$5 != \"/\" && $5 !~ \"^/(proc|sys|dev)(/|$)\" && $5 != own { print $5 }' /proc/self/mountinfo "
                    "| tac | while read -r m; do umount -l \"$(printf '%b' \"$m\")\" 2>/dev/null; done; exec sleep 600";
                holder = ::fork();
                ASSERT_GE(holder, 0);
                if (holder == 0) {
                    ::execlp("unshare", "unshare", "--mount", "--propagation", "private", "sh", "-c", script.c_str(),
                             static_cast<char*>(nullptr));
                    ::_exit(127);
                }
                const std::string comm = "/proc/" + std::to_string(holder) + "/comm";
                const auto ready = [&] {
                    std::string name;
                    std::getline(std::ifstream(comm), name);
                    return name == "sleep";
                };
                for (int i = 0; i < 2000 && !ready(); ++i)
                    Utils::sleepMilliseconds(10);
                ASSERT_TRUE(ready());
                named.push_back("another mount namespace");
                named.push_back("sleep (" + std::to_string(holder) + ")");
            }
            m_manager->shown.clear();
            m_manager->answers = {wxYES, wxNO};
            DialogsTest::press(page, PanelWipe::kStartId);
            untilIdle(page);
            if (fd >= 0)
                ::close(fd);
            if (holder > 0) {
                ::kill(holder, SIGKILL);
                ::waitpid(holder, nullptr, 0);
            }
            ASSERT_EQ(captions().size(), 2u);
            EXPECT_EQ(captions()[1], text("PanelWipe.WipeUnlockedWarningTitle"));
            const std::string& question = m_manager->shown[1].text;
            for (const std::string& name : named)
                EXPECT_NE(question.find(name), std::string::npos) << name << " in: " << question;
            EXPECT_FALSE(m_manager->isBusy());
            // The volume is where it was for the next case.
            EXPECT_FALSE(Platform::VolumeLock::mountPointsOf(volume->getUniquePath()).empty());
        }
    }
    stop();
}

// An erase cancelled after it overwrote the partition table and the first volume says that it
// stopped part-way and what it has erased, never that the drive could not be erased: the first
// volume as erased, the last one (far behind it) as not reached but no longer listed.
TEST_F(PanelWipeErase, ACancelPartWaySaysWhatIsAlreadyErased)
{
    start(R"(
      <drive path="/dev/veldrin/sde" image="sde.img" size="200M" table="mbr" model="PART" serial="5" trim-data="keep">
        <partition size="16M" fs="ext4" label="FIRSTVOL"/>
        <partition size="160M" fs="ext4" label="MIDVOL"/>
        <partition size="16M" fs="ext4" label="LASTVOL"/>
      </drive>)");
    {
        DialogsTest::PageFrame<PanelWipe> frame(kFrameSize);
        PanelWipe* page = frame.page;
        activateTheOnlyDrive();
        // TRIM keeps the data here: the erase writes zeros from the drive's start, then TRIMs.
        ASSERT_EQ(PanelWipe::chooseWipeMode(*m_manager->activeDevice()), TrovikApp::wmTestTrim);
        ASSERT_TRUE(page->startButton()->IsEnabled()) << page->description()->GetLabel().utf8_string();
        m_manager->answers = {wxYES, wxOK};
        std::string statusWhileShown;
        m_manager->onShow = [&](const DialogsTest::Manager::Shown&) {
            statusWhileShown = page->status()->GetLabel().utf8_string();
        };
        // Cancelled once the erase is past the first volume (it ends at 17 MiB), where the
        // overwrite waits for it.
        const HoldOverwriteAt hold((17u << 20) + 1);
        DialogsTest::press(page, PanelWipe::kStartId);
        u64 reached = 0;
        untilIdle(page, [&] {
            if (reached == 0 && page->wiper() && hold.heldAt() != 0) {
                DialogsTest::press(page, PanelWipe::kCancelId);
                ASSERT_NE(page->wiper(), nullptr);
                reached = page->wiper()->reachedBytes();
            }
        });
        ASSERT_GT(reached, 17u << 20) << "the erase ended before it was cancelled: "
                                      << (m_manager->shown.empty() ? std::string() : m_manager->shown.back().text);
        ASSERT_EQ(captions().size(), 2u);
        EXPECT_EQ(captions()[1], text("PanelWipe.MessageCancelledTitle"));
        const std::string& message = m_manager->shown[1].text;
        EXPECT_EQ(message.rfind(text("PanelWipe.MessageStoppedPartWay"), 0), 0u) << message;
        EXPECT_EQ(message.find(text("PanelWipe.MessageFailed").substr(0, 20)), std::string::npos) << message;
        const size_t erased = message.find("Erased, their files are lost: ");
        ASSERT_NE(erased, std::string::npos) << message;
        const std::string erasedLine = message.substr(erased, message.find('\n', erased) - erased);
        EXPECT_NE(erasedLine.find("FIRSTVOL"), std::string::npos) << message;
        // The last volume starts past 177 MiB: only an erase that got that far has reached it.
        const bool lastReached = reached > (177u << 20);
        EXPECT_EQ(erasedLine.find("LASTVOL") != std::string::npos, lastReached) << message;
        const size_t unreached = message.find("Not reached by the erase");
        EXPECT_EQ(unreached != std::string::npos && message.find("LASTVOL", unreached) != std::string::npos,
                  !lastReached)
            << message;
        EXPECT_NE(message.find(" %), and with them the partition table at its start."), std::string::npos) << message;
        EXPECT_EQ(statusWhileShown.rfind("The erase stopped part-way, at ", 0), 0u) << statusWhileShown;
        m_manager->onShow = nullptr;
        EXPECT_FALSE(m_manager->isBusy());
    }
    stop();
}

// A drive whose labelled volumes no folder shows (a drive just cloned: its new volumes are not
// mounted): the cancelled erase's message names them by their labels, which their file systems
// keep, not as partitions without a label.
TEST_F(PanelWipeErase, ACancelledEraseNamesUnmountedVolumesByTheirLabels)
{
    start(R"(
      <drive path="/dev/veldrin/sdf" image="sdf.img" size="64M" table="gpt" model="PART" serial="6" trim-data="keep">
        <partition size="16M" fs="ext4" label="EFI"/>
        <partition size="40M" fs="ext4" label="SYSTEM"/>
      </drive>)");
    // The machine's own mounts of the volumes go; the list then shows them unmounted.
    for (const Platform::MountEntry& mount : Platform::readMountInfo()) {
        if (mount.folder.rfind(m_root.path() + "/", 0) == 0) {
            ASSERT_EQ(::umount2(mount.folder.c_str(), MNT_DETACH), 0) << mount.folder;
        }
    }
    m_manager->refreshDevices();
    {
        DialogsTest::PageFrame<PanelWipe> frame(kFrameSize);
        PanelWipe* page = frame.page;
        activateTheOnlyDrive();
        ASSERT_TRUE(page->startButton()->IsEnabled()) << page->description()->GetLabel().utf8_string();
        m_manager->answers = {wxYES, wxOK};
        const HoldOverwriteAt hold((2u << 20) + 1);
        DialogsTest::press(page, PanelWipe::kStartId);
        bool cancelled = false;
        untilIdle(page, [&] {
            if (!cancelled && page->wiper() && hold.heldAt() != 0) {
                DialogsTest::press(page, PanelWipe::kCancelId);
                cancelled = true;
            }
        });
        ASSERT_TRUE(cancelled) << "the erase ended before it was cancelled";
        ASSERT_EQ(captions().size(), 2u);
        EXPECT_EQ(captions()[1], text("PanelWipe.MessageCancelledTitle"));
        const std::string& message = m_manager->shown[1].text;
        EXPECT_NE(message.find("EFI"), std::string::npos) << message;
        EXPECT_NE(message.find("SYSTEM"), std::string::npos) << message;
        EXPECT_EQ(message.find("without a label"), std::string::npos) << message;
    }
    stop();
}

TEST(PanelWipeRun, UnderAVirtualDisplay) { UITest::runUnderDisplay("PanelWipeDisplay.*:PanelWipeErase.*"); }

}  // namespace

}  // namespace PanelWipeTestUnit
