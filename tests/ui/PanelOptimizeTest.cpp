// The TRIM page on emulated drives: the description for each TRIM capability and the controls
// it allows, and a job run by a scripted worker (so nothing is trimmed) from start to its
// message: progress and state on the timer, each kind of result, a job that cannot start, and
// cancelling; and on an attached drive the real worker, whose volume that does not answer the
// page names before Start and after the run, while its window is painted and takes clicks (a
// volume's stopped ntfs-3g daemon is looked at off the window's thread).
#include "PanelTestFrame.h"

#include "drives/DeviceTrimmer.h"
#include "platform/Paths.h"
#include "platform/Errors.h"
#include "platform/MountInfo.h"
#include "platform/emulated/EmulatedMachine.h"
#include "platform/linux/LoopDevice.h"
#include "runtime/ErrorInfo.h"
#include "ui/pages/PanelOptimize.h"
#include "support/PrivateMounts.h"
#include "support/ToolRunner.h"

#include <wx/bmpbuttn.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/spinbutt.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

#include <sys/mount.h>

namespace PanelOptimizeTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

using namespace TrovikApp;

// A worker that publishes what the test gives it and ends when told, or on a stop request.
class ScriptedWorker : public TRIM::DeviceTrimmerThread {
public:
    struct Script {
        std::atomic<bool> publish{false};
        std::atomic<bool> published{false};
        std::atomic<bool> finish{false};
        u64 done = 0;
        u64 total = 0;
        std::string text;
        TRIM::VolumeReports reports;
        Result finalResult = resOK;
        // Kept as the run's cause when it fails with the cause's result.
        Utils::ErrorInfo cause;
    };
    ScriptedWorker(Devices::PhysicalDevice* drive, Script& script) : DeviceTrimmerThread(drive, 2000), m_script(script) {}
    ~ScriptedWorker() override
    {
        requestStop();
        join();
    }

protected:
    Result doTrim() override
    {
        // Every wait has a bound: a test that forgets to open the gate still ends.
        for (int i = 0; i < 20000 && !m_script.finish; ++i) {
            if (stopRequested())
                return resCancelled;
            if (m_script.publish.exchange(false)) {
                m_state = TRIM::tsTrimming;
                m_done = m_script.done;
                m_total = m_script.total;
                m_workingText = m_script.text;
                publishStatus();
                m_script.published = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m_done = m_total;
        if (m_script.reports.empty())
            return m_script.cause.failed() ? fail(m_script.cause) : m_script.finalResult;
        m_reports = m_script.reports;
        return finishTrim(m_script.cause.failed() ? fail(m_script.cause) : m_script.finalResult);
    }

private:
    Script& m_script;
};

// Ticks until the note before Start has been filled in (its look is made off the window's
// thread), within a bound.
void waitForNote(PanelOptimize& p)
{
    for (int i = 0; i < 6000 && p.checkingVolumes(); ++i) {
        p.onTimer();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(p.checkingVolumes());
}

const char* const kMachine = R"(
  <drive path="/dev/veldrin/t" image="t.img" size="2M" model="VELDRIN TRIM SSD"/>
  <drive path="/dev/veldrin/notrim" image="n.img" size="2M" trim="off"/>
  <drive path="/dev/veldrin/smart" image="s.img" size="2M" transport="smart"/>
)";
// The job finds its drive by the identifier the machine's enumeration gives it.
const char* const kTrimId = "PD:IDE\\DISK\\/dev/veldrin/t";

class PanelOptimizeDisplay : public PageTest::Fixture {
public:
    void start()
    {
        startMachine(kMachine, [](Fixture& f) {
            f.m_devices->addVolume("LD:t", {"/mnt/t/"}, {kTrimId});
            f.drive("/dev/veldrin/t", kTrimId, {"LD:t"});                        // 0 tcOK
            f.m_devices->addVolume("LD:n", {"/mnt/n/"}, {"PD:/dev/veldrin/notrim"});
            f.drive("/dev/veldrin/notrim", "", {"LD:n"});                         // 1 tcNotSupported
            f.drive("/dev/veldrin/t", "PD:novolumes", {});                        // 2 tcNoFileSystem
            f.m_devices->addVolume("LD:span", {"/mnt/s/"}, {"PD:spanning", "PD:other"});
            f.drive("/dev/veldrin/t", "PD:spanning", {"LD:span"});                // 3 tcNotSimpleVolume
            f.m_devices->addVolume("LD:sat", {"/mnt/x/"}, {"PD:sat"});
            f.drive("/dev/veldrin/smart", "PD:sat", {"LD:sat"});                  // 4 tcNoSAT
            f.m_devices->addVolume("LD:blk", {"/mnt/y/"}, {"PD:blocked"});
            f.drive("/dev/veldrin/smart", "PD:blocked", {"LD:blk"}).bus = Devices::btSCSI;  // 5 tcDriverBlocks
        });
    }
    PanelOptimize* page()
    {
        activate(kTrimId);
        auto* p = showPage<PanelOptimize>();
        p->setJobSetup([this](TRIM::DeviceTrimmer& job) {
            job.impl().setClock([this] { return m_jobClock; });
            job.impl().setThreadFactory([this](Devices::PhysicalDevice* drive, i32) -> TRIM::DeviceTrimmerThread* {
                if (m_refuseWorker)
                    return nullptr;
                return new ScriptedWorker(drive, m_script);
            });
        });
        return p;
    }
    void click(PanelOptimize& p, int id)
    {
        wxCommandEvent event(wxEVT_BUTTON, id);
        p.GetEventHandler()->ProcessEvent(event);
    }
    // Lets the worker publish and waits (bounded) until it did; the next poll then reads it.
    void publish(u64 done, u64 total, const std::string& rootPath)
    {
        m_script.done = done;
        m_script.total = total;
        m_script.text = rootPath;
        m_script.published = false;
        m_script.publish = true;
        for (int i = 0; i < 10000 && !m_script.published; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(m_script.published);
        m_jobClock += 100000;  // past the job's 50 ms throttle
    }
    // Ends the worker and ticks until the page has ended the job (bounded).
    void finish(PanelOptimize& p, Result result)
    {
        m_script.finalResult = result;
        m_script.finish = true;
        for (int i = 0; i < 10000 && p.hasJob(); ++i) {
            m_jobClock += 100000;
            p.onTimer();
            if (p.hasJob())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_FALSE(p.hasJob());
    }
    std::vector<wxWindow*> controls(PanelOptimize& p)
    {
        return {p.startButton(), p.cancelButton(), p.scheduleCheck(), p.scheduleAtLabel(),
                p.dayChoice(), p.timeText(), p.spinButton()};
    }

    // Runs a job whose volumes are all skipped, one of them kept for that cause, to its end.
    void skippedFor(PanelOptimize& page, TRIM::VolumeOutcome outcome, const std::string& cause, Result result);

    ScriptedWorker::Script m_script;
    bool m_refuseWorker = false;
    u64 m_jobClock = 1000000000;
};

TEST_F(PanelOptimizeDisplay, EachCapabilityHasItsDescriptionAndOnlyOKEnablesTheControls)
{
    start();
    auto* p = showPage<PanelOptimize>();
    EXPECT_EQ(p->GetId(), PanelOptimize::kPageId);
    EXPECT_EQ(p->dayChoice()->GetCount(), 8u);
    EXPECT_EQ(p->dayChoice()->GetString(7), text("PanelOptimize.ScheduleSunday"));
    struct Case {
        const char* drive;
        TrimCapability capability;
        const char* key;
    };
    const Case cases[] = {
        {kTrimId, tcOK, "PanelOptimize.OptimizeDescription"},
        {"PD:/dev/veldrin/notrim", tcNotSupported, "PanelOptimize.OptimizeNotSupported"},
        {"PD:novolumes", tcNoFileSystem, "PanelOptimize.OptimizeNoRecognizedFileSystem"},
        {"PD:spanning", tcNotSimpleVolume, "PanelOptimize.OptimizeNotSimpleVolume"},
        {"PD:sat", tcNoSAT, "PanelOptimize.OptimizeNoSAT"},
        {"PD:blocked", tcDriverBlocks, "PanelOptimize.OptimizeDescriptionDriverBlocks"},
    };
    for (const auto& [drive, capability, key] : cases) {
        activate(drive);
        p->onActiveDeviceChanged();
        ASSERT_NO_FATAL_FAILURE(waitForNote(*p)) << key;
        EXPECT_EQ(p->capability(), capability) << key;
        EXPECT_EQ(p->description()->GetLabel(), text(key));
        EXPECT_NE(p->header()->GetLabel(), "");
        for (wxWindow* control : {static_cast<wxWindow*>(p->startButton()), static_cast<wxWindow*>(p->scheduleCheck()),
                                  static_cast<wxWindow*>(p->scheduleAtLabel())}) {
            EXPECT_EQ(control->IsEnabled(), capability == tcOK) << key << " " << control->GetName();
        }
        EXPECT_FALSE(p->cancelButton()->IsEnabled());
        // Before Start the page says which volumes the run will pass over, and why: this
        // volume's folder belongs to no machine volume, so it cannot be queried. Start stays.
        const std::string status = p->status()->GetLabel().utf8_string();
        if (capability == tcOK)
            EXPECT_EQ(status, text("PanelOptimize.SkipNote") + "\nLABEL (/mnt/t/): it is not mounted.");
        else
            EXPECT_EQ(status, "") << key;
        // The box is unchecked: day and time cannot be edited.
        EXPECT_FALSE(p->spinButton()->IsEnabled());
    }
    // No drive: nothing to say, nothing to press, an empty schedule.
    activate("none");
    p->onActiveDeviceChanged();
    EXPECT_EQ(p->capability(), tcNoDevice);
    EXPECT_EQ(p->description()->GetLabel(), "");
    EXPECT_EQ(p->header()->GetLabel(), "");
    for (wxWindow* control : controls(*p))
        EXPECT_FALSE(control->IsEnabled()) << control->GetName();
    EXPECT_FALSE(p->scheduleCheck()->GetValue());
    EXPECT_EQ(p->dayChoice()->GetSelection(), wxNOT_FOUND);
    EXPECT_EQ(p->timeText()->GetValue(), "");
    // Start without a drive does nothing.
    click(*p, PanelOptimize::kStartId);
    EXPECT_FALSE(p->hasJob());
}

TEST_F(PanelOptimizeDisplay, AJobShowsItsProgressAndEndsWithTheMessageForItsResult)
{
    start();
    struct Case {
        Result result;
        const char* message;
        const char* caption;
        const char* status;
    };
    const Case cases[] = {
        {resOK, "PanelOptimize.MessageCompleted", "PanelOptimize.MessageCompletedTitle", "PanelOptimize.StatusCompleted"},
        {resNotSupported, "PanelOptimize.MessagePrevented", "PanelOptimize.MessageFailedTitle", "PanelOptimize.StatusFailed"},
        {resIOError, "PanelOptimize.MessageFailed", "PanelOptimize.MessageFailedTitle", "PanelOptimize.StatusFailed"},
    };
    for (const Case& c : cases) {
        m_script.finish = false;
        auto* p = page();
        click(*p, PanelOptimize::kStartId);
        ASSERT_TRUE(p->hasJob());
        // Before the worker names a volume the line gives the state and the percentage alone.
        p->onTimer();
        EXPECT_EQ(p->status()->GetLabel().Find(" :"), wxNOT_FOUND) << p->status()->GetLabel();
        EXPECT_TRUE(p->status()->GetLabel().EndsWith(": 0 %")) << p->status()->GetLabel();
        EXPECT_TRUE(m_manager->isBusy());
        EXPECT_FALSE(p->startButton()->IsEnabled());
        EXPECT_TRUE(p->cancelButton()->IsEnabled());
        EXPECT_FALSE(p->scheduleCheck()->IsEnabled());
        // Another window's state change cannot bring the start button back while the job runs.
        m_manager->notifyStateChanged();
        EXPECT_FALSE(p->startButton()->IsEnabled());

        publish(1, 8, "/mnt/t/");
        p->onTimer();
        EXPECT_EQ(p->gauge()->GetValue(), 12);
        Utils::TextVariables running;
        running.set("Result", resOK);
        running.set("State", "Trimming");
        running.set("Progress", "12.5");
        running.set("ProgressEnd", "100");
        running.set("ProgressPercent", "12");
        running.set("RootPath", "LABEL (/mnt/t/)");
        running.set("Shared", "true");
        EXPECT_EQ(p->status()->GetLabel(), text("PanelOptimize.StatusRunning", running));
        EXPECT_NE(p->status()->GetLabel().Find("12 %"), wxNOT_FOUND) << p->status()->GetLabel();

        // 0.999 shows 99: the fraction is dropped.
        publish(999, 1000, std::string(300, 'x'));
        p->onTimer();
        EXPECT_EQ(p->gauge()->GetValue(), 99);
        // A status text too long for the buffer gives no root path.
        EXPECT_EQ(p->status()->GetLabel().Find("xxx"), wxNOT_FOUND);

        int gaugeWhileShown = -1;
        m_manager->messages.clear();
        m_manager->captions.clear();
        m_manager->whileShown = [&] { gaugeWhileShown = p->gauge()->GetValue(); };
        finish(*p, c.result);
        m_manager->whileShown = nullptr;
        ASSERT_EQ(m_manager->messages.size(), 1u) << c.message;
        EXPECT_EQ(m_manager->messages[0].second, wxOK | wxCENTRE);
        Utils::TextVariables ended;
        ended.set("Result", c.result);
        EXPECT_EQ(m_manager->messages[0].first, text(c.message, ended)) << c.message;
        EXPECT_EQ(m_manager->captions[0], text(c.caption));
        EXPECT_GE(gaugeWhileShown, 100);
        EXPECT_EQ(p->gauge()->GetValue(), 0);
        EXPECT_FALSE(m_manager->isBusy());
        EXPECT_EQ(p->status()->GetLabel().utf8_string(), text(c.status, ended));
        EXPECT_TRUE(p->startButton()->IsEnabled());
        m_frame->Destroy();
        m_frame = nullptr;
    }
}

// A volume the program mounted below its own folder: the status line and the end message name
// it by its label, and a work file by its place in the volume, never by the private folder.
TEST_F(PanelOptimizeDisplay, AVolumeInAPrivateMountIsNamedByItsLabel)
{
    start();
    const std::string own = Platform::stateFolder() + "/mounts/t";
    static_cast<UITest::Volume&>(*m_devices->volumes["LD:t"]).mounts = {own};
    TRIM::VolumeReport trimmed;
    trimmed.identifier = "LD:t";
    trimmed.mountPoint = own;
    trimmed.outcome = TRIM::VolumeOutcome::trimmed;
    trimmed.bytes = 3 << 20;
    TRIM::VolumeReport held = trimmed;
    held.outcome = TRIM::VolumeOutcome::failed;
    held.result = resAccessDenied;
    held.file = own + "/$TRIM/work0";
    held.holder = 42;
    TRIM::VolumeReport gone = held;
    gone.identifier = "LD:gone";  // a volume the manager no longer lists
    m_script.reports = {trimmed, held, gone};

    auto* p = page();
    click(*p, PanelOptimize::kStartId);
    ASSERT_TRUE(p->hasJob());
    publish(1, 2, own);
    p->onTimer();
    const std::string status = p->status()->GetLabel().utf8_string();
    EXPECT_NE(status.find("LABEL: "), std::string::npos) << status;
    m_manager->messages.clear();
    finish(*p, resOK);
    ASSERT_EQ(m_manager->messages.size(), 1u);
    const std::string message = m_manager->messages[0].first;
    for (const std::string& folder : {Platform::stateFolder(), Platform::runtimeFolder()})
        EXPECT_EQ(message.find(folder), std::string::npos) << message;
    EXPECT_NE(message.find("LABEL: trimmed (3 MiB)"), std::string::npos) << message;
    EXPECT_NE(message.find("$TRIM/work0 on LABEL belongs"), std::string::npos) << message;
    EXPECT_NE(message.find("a volume no longer on the drive: not trimmed, its work file work0 belongs"),
              std::string::npos)
        << message;
}

// Each line of the end report names its volume as the user knows it, never by the report's raw
// identifier or the program's own folder: a volume without a label by its size, one gone during
// the run by its name at the start, one the run never listed by the host's folder, and
// otherwise as a volume no longer on the drive.
TEST_F(PanelOptimizeDisplay, EveryVolumeOfTheEndReportIsNamedAsTheUserKnowsIt)
{
    start();
    const std::string own = Platform::stateFolder() + "/mounts/";
    UITest::Volume& unnamed = m_devices->addVolume("LD:unnamed", {own + "u"}, {kTrimId});
    unnamed.label = "";
    unnamed.setSize(3000000, 512);
    m_devices->addVolume("LD:leaving", {own + "l"}, {kTrimId}).label = "LEAVING";
    for (auto& d : m_devices->drives)
        if (d->getIdentifier() == std::string(kTrimId))
            d->volumes = {"LD:t", "LD:unnamed", "LD:leaving"};
    struct Line {
        const char* identifier;
        std::string mountPoint;
        const char* shown;
    };
    const Line lines[] = {
        {"LD:unnamed", own + "u", "without a label (1.5 GB): trimmed"},
        {"LD:leaving", own + "l", "LEAVING: trimmed"},
        {"LD:{8557466f-7269-6e2d-747f-6c753b296552}", "/media/host/", "/media/host/: trimmed"},
        {"LD:{dfac7a16-b395-9269-dcae-1ac4663ac732}", own + "x", "a volume no longer on the drive: trimmed"},
    };
    for (const Line& line : lines) {
        TRIM::VolumeReport report;
        report.identifier = line.identifier;
        report.mountPoint = line.mountPoint;
        report.outcome = TRIM::VolumeOutcome::trimmed;
        m_script.reports.push_back(report);
    }

    auto* p = page();
    click(*p, PanelOptimize::kStartId);
    ASSERT_TRUE(p->hasJob());
    // The volume goes while the run goes on.
    auto& order = m_devices->volumeOrder;
    order.erase(std::remove(order.begin(), order.end(), m_devices->volumes["LD:leaving"].get()), order.end());
    m_devices->volumes.erase("LD:leaving");
    m_manager->messages.clear();
    finish(*p, resOK);
    ASSERT_EQ(m_manager->messages.size(), 1u);
    const std::string message = m_manager->messages[0].first;
    for (const Line& line : lines)
        EXPECT_NE(message.find(line.shown), std::string::npos) << line.shown << " in\n" << message;
    for (const std::string& raw : {Platform::stateFolder(), Platform::runtimeFolder(), std::string("LD:")})
        EXPECT_EQ(message.find(raw), std::string::npos) << raw << " in\n" << message;
}

// Every volume skipped: a FAT volume TRIM does not handle, listed first, and a volume kept by what
// holds it (a program with a file open for writing, a copy of its mount held in another mount
// namespace) or by a stale mount (its ntfs-3g daemon was killed). The status line names the
// volume and says what keeps it - as the end box's line for that volume does - never "not
// supported" for the FAT volume's sake, nor only the result's "in use by another program".
TEST_F(PanelOptimizeDisplay, EveryVolumeSkippedForAnOpenFileSaysSoInTheStatusLine)
{
    start();
    auto* p = page();
    const struct {
        TRIM::VolumeOutcome outcome;
        std::string cause;
        Result result;
    } cases[] = {
        {TRIM::VolumeOutcome::inUse, "editor (4242): /mnt/t/notes.txt", resSharingViolation},
        {TRIM::VolumeOutcome::inUse,
         "a copy of its mount is held in another mount namespace, out of reach of an unmount here, by sleep (4343)",
         resSharingViolation},
        {TRIM::VolumeOutcome::notMounted,
         "its mount at /mnt/t/ no longer reaches its file system: the program that served it has ended; unmount it "
         "and mount the volume again",
         resNotMounted},
    };
    for (const auto& c : cases)
        ASSERT_NO_FATAL_FAILURE(skippedFor(*p, c.outcome, c.cause, c.result)) << c.cause;
}

void PanelOptimizeDisplay::skippedFor(PanelOptimize& page, TRIM::VolumeOutcome outcome, const std::string& cause,
                                      Result result)
{
    TRIM::VolumeReport fat;
    fat.identifier = "LD:efi";
    fat.mountPoint = "/boot/efi/";
    fat.fileSystem = "FAT32";
    fat.outcome = TRIM::VolumeOutcome::noBlockMap;
    TRIM::VolumeReport held;
    held.identifier = "LD:t";
    held.mountPoint = "/mnt/t/";
    held.outcome = outcome;
    held.cause = cause;
    m_script.reports = {fat, held};
    m_script.finish = false;
    PanelOptimize* p = &page;
    click(*p, PanelOptimize::kStartId);
    ASSERT_TRUE(p->hasJob());
    m_manager->messages.clear();
    finish(*p, resOK);
    Utils::TextVariables ended;
    ended.set("Result", result);
    ended.set("Cause", TRIM::sentenceEnd("LABEL (/mnt/t/): " + cause));
    EXPECT_EQ(p->status()->GetLabel().utf8_string(), text("PanelOptimize.StatusFailedCause", ended));
    EXPECT_EQ(p->status()->GetLabel().Find(text("ResultCode.resNotSupported")), wxNOT_FOUND);
    EXPECT_EQ(p->status()->GetLabel().Find(text("ResultCode." + std::string(Utils::resultName(result)))),
              wxNOT_FOUND);
    ASSERT_EQ(m_manager->messages.size(), 1u);
    EXPECT_NE(m_manager->messages[0].first.find(cause), std::string::npos) << m_manager->messages[0].first;
}

TEST_F(PanelOptimizeDisplay, AJobThatCannotStartOrIsCanceledEndsAsFailed)
{
    start();
    auto* p = page();
    m_refuseWorker = true;
    click(*p, PanelOptimize::kStartId);
    ASSERT_TRUE(p->hasJob());
    p->onTimer();
    EXPECT_FALSE(p->hasJob());
    EXPECT_FALSE(m_manager->isBusy());
    ASSERT_EQ(m_manager->messages.size(), 1u);
    Utils::TextVariables refused;
    refused.set("Result", resInvalidParameter);
    EXPECT_EQ(m_manager->messages[0].first, text("PanelOptimize.MessageFailed", refused));

    m_refuseWorker = false;
    m_script.finish = false;
    m_manager->messages.clear();
    click(*p, PanelOptimize::kStartId);
    ASSERT_TRUE(p->hasJob());
    click(*p, PanelOptimize::kCancelId);  // waits for the worker
    p->onTimer();
    EXPECT_FALSE(p->hasJob());
    ASSERT_EQ(m_manager->messages.size(), 1u);
    Utils::TextVariables canceled;
    canceled.set("Result", resCancelled);
    EXPECT_EQ(m_manager->messages[0].first, text("PanelOptimize.MessageFailed", canceled));
    // Cancel without a job only updates the controls.
    click(*p, PanelOptimize::kCancelId);
    EXPECT_EQ(m_manager->messages.size(), 1u);
}

// A run that failed for a reason the worker knows shows it under the failure message.
TEST_F(PanelOptimizeDisplay, AFailureShowsItsCauseUnderTheMessage)
{
    start();
    auto* p = page();
    m_script.cause = Utils::ErrorInfo::fromOSError(Platform::ERROR_IO_DEVICE, "write of /dev/veldrin/t");
    m_script.cause.result = resIOError;
    click(*p, PanelOptimize::kStartId);
    ASSERT_TRUE(p->hasJob());
    finish(*p, resIOError);
    ASSERT_EQ(m_manager->messages.size(), 1u);
    Utils::TextVariables ended;
    ended.set("Result", resIOError);
    Utils::TextVariables cause;
    cause.set("Cause", Utils::errorReason(m_script.cause));
    ASSERT_FALSE(Utils::errorReason(m_script.cause).empty());
    EXPECT_EQ(m_manager->messages[0].first,
              text("PanelOptimize.MessageFailed", ended) + "\n\n" + text("PanelOptimize.MessageFailedCause", cause));
    EXPECT_EQ(m_manager->captions[0], text("PanelOptimize.MessageFailedTitle"));
}

// A run that failed on a volume: the volume's line gives the cause the run gave for it (a
// volume gone under the run says so), and the cause under the message is not said twice.
TEST_F(PanelOptimizeDisplay, AVolumeFailedWithACauseSaysItOnItsLine)
{
    start();
    const Utils::ErrorInfo gone = Utils::ErrorInfo::fromOSError(Platform::ERROR_DEV_NOT_EXIST, "/mnt/t/ went away during the run");
    const std::string osReason = Utils::errorReason(gone);
    ASSERT_FALSE(osReason.empty());
    struct Case {
        const char* name;
        std::string volumeCause;  // the report's cause for the volume
        bool causeLine;           // the run's cause stands under the message
    };
    const Case cases[] = {
        {"the run's cause", osReason, false},
        {"a cause of its own", "/mnt/t/ went away during the run", true},
        {"no cause", "", true},
    };
    auto* p = page();
    for (const Case& c : cases) {
        TRIM::VolumeReport report;
        report.identifier = "LD:t";
        report.mountPoint = "/mnt/t/";
        report.outcome = TRIM::VolumeOutcome::failed;
        report.result = gone.result;
        report.cause = c.volumeCause;
        m_script.reports = {report};
        m_script.cause = gone;
        m_script.finish = false;
        m_manager->messages.clear();
        click(*p, PanelOptimize::kStartId);
        ASSERT_TRUE(p->hasJob()) << c.name;
        finish(*p, gone.result);
        ASSERT_EQ(m_manager->messages.size(), 1u) << c.name;
        const std::string& message = m_manager->messages[0].first;
        Utils::TextVariables line;
        line.set("Volume", TrovikDevice::volumeName(*m_devices->volumes.at("LD:t")));
        line.set("Result", gone.result);
        line.set("Cause", TRIM::sentenceEnd(c.volumeCause));
        const std::string shown =
            text(c.volumeCause.empty() ? "PanelOptimize.VolumeFailed" : "PanelOptimize.VolumeFailedCause", line);
        EXPECT_NE(message.find("\n" + shown), std::string::npos) << c.name << ": " << shown << " in\n" << message;
        Utils::TextVariables under;
        under.set("Cause", osReason);
        const std::string causeLine = "\n\n" + text("PanelOptimize.MessageFailedCause", under);
        EXPECT_EQ(message.find(causeLine) != std::string::npos, c.causeLine) << c.name << ":\n" << message;
    }
}

// A volume whose file system does not answer is left out and the run goes on: with another
// volume trimmed and alone, the end message is headed as a run that did not trim every volume,
// each line says what happened to its volume, and the status line names the volume left out and
// says why, never "completed" or "not mounted".
TEST_F(PanelOptimizeDisplay, AVolumeThatDoesNotAnswerIsSaidWhereverTheRunIsShown)
{
    start();
    m_devices->addVolume("LD:slow", {"/mnt/slow/"}, {kTrimId}).label = "SLOW";
    for (auto& d : m_devices->drives)
        if (d->getIdentifier() == std::string(kTrimId))
            d->volumes = {"LD:t", "LD:slow"};
    TRIM::VolumeReport trimmed;
    trimmed.identifier = "LD:t";
    trimmed.mountPoint = "/mnt/t/";
    trimmed.outcome = TRIM::VolumeOutcome::trimmed;
    trimmed.bytes = 3 << 20;
    TRIM::VolumeReport slow;
    slow.identifier = "LD:slow";
    slow.mountPoint = "/mnt/slow/";
    slow.outcome = TRIM::VolumeOutcome::failed;
    slow.result = resTimeout;
    slow.cause = "its file system does not answer: nothing came back within 5 s";
    const std::string slowLine =
        "SLOW (/mnt/slow/): not trimmed. The operation timed out. Cause: its file system does not answer: nothing "
        "came back within 5 s.";
    struct Case {
        const char* name;
        TRIM::VolumeReports reports;
        const char* headline;
        std::string lines;
    };
    const Case cases[] = {
        {"another trimmed", {trimmed, slow}, "PanelOptimize.MessageCompletedPartly",
         "LABEL (/mnt/t/): trimmed (3 MiB).\n" + slowLine},
        {"alone", {slow}, "PanelOptimize.MessageNothingTrimmed", slowLine},
    };
    auto* p = page();
    for (const Case& c : cases) {
        m_script.reports = c.reports;
        m_script.finish = false;
        m_manager->messages.clear();
        m_manager->captions.clear();
        click(*p, PanelOptimize::kStartId);
        ASSERT_TRUE(p->hasJob()) << c.name;
        // The worker ends as a run that failed on nothing does: the run itself finds the volume
        // left out.
        finish(*p, resOK);
        ASSERT_EQ(m_manager->messages.size(), 1u) << c.name;
        EXPECT_EQ(m_manager->messages[0].first, text(c.headline) + "\n\n" + c.lines) << c.name;
        EXPECT_EQ(m_manager->captions[0], text("PanelOptimize.MessageFailedTitle")) << c.name;
        Utils::TextVariables status;
        status.set("Cause", "SLOW (/mnt/slow/): " + slow.cause + ".");
        EXPECT_EQ(p->status()->GetLabel().utf8_string(), text("PanelOptimize.StatusFailedCause", status)) << c.name;
    }
}

// The drives of a machine attached as loop devices and listed as the program lists them; the real
// TRIM worker runs on them.
class PanelOptimizeMachine : public ::testing::Test {
protected:
    void SetUp() override
    {
        DIALOGS_NEEDS_DISPLAY();
        if (!Platform::LoopDevice::available())
            GTEST_SKIP() << "needs root and loop devices to attach the machine's drives";
    }

    // Attaches a machine of one drive (its XML) and lists it as the program does, the drive
    // active: that drive.
    void attachDrive(Devices::PhysicalDevice*& drive, const char* machine)
    {
        m_machine = std::make_unique<TestSupport::MachineFixture>(machine);
        m_manager = std::make_unique<DialogsTest::Manager>();
        m_manager->start();
        m_manager->refreshDevices();
        ASSERT_EQ(m_manager->deviceCount(), 1u);
        m_manager->setActiveDevice(0);
        drive = m_manager->device(0)->physicalDevice();
    }

    // Presses Start and works the page's timer until the run has ended (a minute at most).
    static void startAndRunToEnd(PanelOptimize* page)
    {
        DialogsTest::press(page, PanelOptimize::kStartId);
        ASSERT_TRUE(page->hasJob());
        for (int i = 0; i < 12000 && page->hasJob(); ++i) {
            page->onTimer();
            Utils::sleepMilliseconds(5);
        }
        ASSERT_FALSE(page->hasJob()) << "the run did not end";
    }

    void TearDown() override
    {
        m_manager.reset();
        if (m_machine)
            Platform::EmulatedMachine::release(m_machine->file());
        m_machine.reset();
        m_namespace.reset();
    }

    TestSupport::TempRoot m_root{"ui"};
    std::unique_ptr<TestSupport::OwnMountNamespace> m_namespace;
    std::unique_ptr<TestSupport::MachineFixture> m_machine;
    std::unique_ptr<DialogsTest::Manager> m_manager;
};

// A volume whose file system does not answer (its looks are held, as after a look that a stopped
// FUSE daemon never answered) beside one with too little room: before Start the page says the
// run will pass over both and why; the real run then ends as one that trimmed no volume, each
// line and the status line saying what happened, never "not mounted".
TEST_F(PanelOptimizeMachine, AVolumeThatDoesNotAnswerIsSaidBeforeStartAndAfterTheRun)
{
    Devices::PhysicalDevice* drive = nullptr;
    ASSERT_NO_FATAL_FAILURE(attachDrive(drive, R"(
      <drive path="/dev/veldrin/sdt" size="48M" table="gpt" model="TRIM SSD" serial="T1">
        <partition size="16M" fs="ext4" label="ROOMLESS"/>
        <partition fs="ext4" label="SLOW"/>
      </drive>)"));
    std::map<std::string, Devices::LogicalDevice*> volumes;
    for (u32 i = 0; i < drive->getLogicalDeviceCount(); ++i)
        if (Devices::LogicalDevice* v = m_manager->findLogicalDevice(drive->getLogicalDeviceIdentifier(i)))
            volumes[v->getVolumeLabel()] = v;
    ASSERT_EQ(volumes.size(), 2u);
    ASSERT_GT(volumes["SLOW"]->getMountPointCount(), 0u);
    const std::string slowFolder = volumes["SLOW"]->getMountPoint(0);
    const std::string slow = TrovikDevice::volumeName(*volumes["SLOW"]);
    const std::string roomless = TrovikDevice::volumeName(*volumes["ROOMLESS"]);
    auto translate = [this](const char* id, const Utils::TextVariables& v = Utils::noTextVariables) {
        return Utils::toUTF8(m_manager->translate(id, v));
    };
    const std::string slowLine = slow + ": not trimmed. The operation timed out. Cause: its file system does not "
                                        "answer: nothing came back within 5 s.";
    const std::string roomlessLine = roomless + ": skipped, too little free space (512 MiB always stay free).";
    // Before Start the note speaks of a run to come, says once and with its full stop why.
    const std::string slowNote = slow + ": its file system does not answer: nothing came back within 5 s.";
    const std::string roomlessNote = roomless + ": too little free space (512 MiB always stay free).";

    Platform::noteMountLookHeld(slowFolder, true);
    struct Answers {
        std::string folder;
        ~Answers() { Platform::noteMountLookHeld(folder, false); }
    } answersAgain{slowFolder};
    DialogsTest::PageFrame<PanelOptimize> frame(wxSize(640, 480));
    PanelOptimize* page = frame.page;
    ASSERT_EQ(page->capability(), TrovikApp::tcOK);
    ASSERT_NO_FATAL_FAILURE(waitForNote(*page));
    EXPECT_EQ(page->status()->GetLabel().utf8_string(),
              translate("PanelOptimize.SkipNote") + "\n" + roomlessNote + "\n" + slowNote);

    ASSERT_NO_FATAL_FAILURE(startAndRunToEnd(page));
    ASSERT_EQ(m_manager->shown.size(), 1u);
    EXPECT_EQ(m_manager->shown[0].text,
              translate("PanelOptimize.MessageNothingTrimmed") + "\n\n" + roomlessLine + "\n" + slowLine);
    EXPECT_EQ(m_manager->shown[0].caption, translate("PanelOptimize.MessageFailedTitle"));
    Utils::TextVariables status;
    status.set("Cause", slow + ": its file system does not answer: nothing came back within 5 s.");
    EXPECT_EQ(page->status()->GetLabel().utf8_string(), translate("PanelOptimize.StatusFailedCause", status));
}

// The ntfs-3g daemon of the drive's one volume is stopped (SIGSTOP) before the page opens, so that
// every look at the volume's folder waits on it. The page opens and the window is painted within a
// second while the page says it is checking; it then names the volume and says that its file
// system does not answer. Once the daemon is killed (a stale mount), the note and, after a run,
// the status line name the volume and say that its mount no longer reaches its file system.
TEST_F(PanelOptimizeMachine, AVolumeWhoseDaemonIsStoppedNeverHoldsTheWindow)
{
    // The volume's mounts are made where no other namespace gets a copy of them.
    m_namespace = std::make_unique<TestSupport::OwnMountNamespace>();
    if (!m_namespace->failure().empty())
        GTEST_SKIP() << m_namespace->failure();
    Devices::PhysicalDevice* drive = nullptr;
    ASSERT_NO_FATAL_FAILURE(attachDrive(drive, R"(
      <drive path="/dev/veldrin/sdu" size="48M" table="gpt" model="TRIM SSD" serial="U1">
        <partition fs="ntfs" label="STOPPED"/>
      </drive>)"));
    ASSERT_EQ(drive->getLogicalDeviceCount(), 1u);
    Devices::LogicalDevice* volume = m_manager->findLogicalDevice(drive->getLogicalDeviceIdentifier(0));
    ASSERT_NE(volume, nullptr);
    ASSERT_GT(volume->getMountPointCount(), 0u);
    std::string folder = volume->getMountPoint(0);
    if (folder.back() != '/')
        folder += '/';
    const std::string name = TrovikDevice::volumeName(*volume);
    const std::string node = volume->getUniquePath();
    std::string source;
    for (const Platform::MountEntry& e : Platform::readMountInfo())
        if (e.folder + "/" == folder)
            source = e.source;
    ASSERT_FALSE(source.empty());
    const std::string pid = TestSupport::runTool("pgrep -f '^ntfs-3g .*" + source + "( |$)' | head -n 1").output;
    const pid_t daemon = static_cast<pid_t>(std::atol(pid.c_str()));
    ASSERT_GT(daemon, 0) << "no ntfs-3g daemon serves " << source;
    struct GoOn {
        pid_t daemon;
        std::string folder;
        ~GoOn()
        {
            ::kill(daemon, SIGCONT);
            ::umount2(folder.c_str(), MNT_DETACH);
        }
    } goOn{daemon, folder};
    auto translate = [this](const char* id, const Utils::TextVariables& v = Utils::noTextVariables) {
        return Utils::toUTF8(m_manager->translate(id, v));
    };
    auto stateOf = [daemon] {
        std::ifstream in("/proc/" + std::to_string(daemon) + "/stat");
        std::string line;
        std::getline(in, line);
        const size_t end = line.rfind(") ");
        return !in || end == std::string::npos || end + 2 >= line.size() ? 'X' : line[end + 2];
    };
    auto within30s = [](const std::function<bool()>& condition) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    };
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    ASSERT_TRUE(within30s([&] { return stateOf() == 'T'; }));

    {
        const auto began = std::chrono::steady_clock::now();
        DialogsTest::PageFrame<PanelOptimize> frame(wxSize(640, 480));
        PanelOptimize* page = frame.page;
        bool painted = false;
        page->Bind(wxEVT_PAINT, [&painted](wxPaintEvent& event) {
            painted = true;
            event.Skip();
        });
        page->Refresh();
        while (!painted && std::chrono::steady_clock::now() - began < std::chrono::seconds(10))
            DialogsTest::settle();
        const auto shown = std::chrono::steady_clock::now() - began;
        EXPECT_TRUE(painted);
        // The page's own work on the window's thread takes milliseconds; a look waiting there held
        // the window for the look's whole 5 s bound. The bound left to the toolkit is one a loaded
        // machine meets.
        EXPECT_LT(shown, std::chrono::seconds(2)) << "the window waited on the stopped daemon";
        ASSERT_EQ(page->capability(), TrovikApp::tcOK);
        // The look at the volume takes its 5 s bound: meanwhile the page says it checks.
        EXPECT_TRUE(page->checkingVolumes());
        EXPECT_EQ(page->status()->GetLabel().utf8_string(), translate("PanelOptimize.SkipNoteChecking"));
        ASSERT_NO_FATAL_FAILURE(waitForNote(*page));
        EXPECT_EQ(page->status()->GetLabel().utf8_string(),
                  translate("PanelOptimize.SkipNote") + "\n" + name +
                      ": its file system does not answer: nothing came back within 5 s.");
    }

    // Killed, the daemon leaves its mount in the table: a stale mount.
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    ASSERT_TRUE(within30s([&] {
        const char state = stateOf();
        return state == 'X' || state == 'Z';
    }));
    ASSERT_TRUE(within30s([&] { return !Platform::mountLookHeld(folder); }));
    const std::string stale = "its mount at " + folder +
                              " no longer reaches its file system: the program that served it has ended; unmount it "
                              "and mount the volume again";
    DialogsTest::PageFrame<PanelOptimize> frame(wxSize(640, 480));
    PanelOptimize* page = frame.page;
    ASSERT_NO_FATAL_FAILURE(waitForNote(*page));
    EXPECT_EQ(page->status()->GetLabel().utf8_string(), translate("PanelOptimize.SkipNote") + "\n" + name + ": " + stale + ".");
    ASSERT_NO_FATAL_FAILURE(startAndRunToEnd(page));
    Utils::TextVariables status;
    status.set("Cause", name + ": " + stale + ".");
    EXPECT_EQ(page->status()->GetLabel().utf8_string(), translate("PanelOptimize.StatusFailedCause", status));
}

TEST(PanelOptimizeRun, UnderAVirtualDisplay) { UITest::runUnderDisplay("PanelOptimizeDisplay.*:PanelOptimizeMachine.*"); }

}  // namespace

}  // namespace PanelOptimizeTestUnit
