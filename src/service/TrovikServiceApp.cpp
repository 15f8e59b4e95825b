/*
 * Runs the drive service: configure reads names, the scan interval and the first SMART poll time
 * from the OEM group, initialize sweeps TRIM leftovers and opens the schedule and SMART-poll
 * stores, and run wakes every kLoopMilliseconds until the state leaves running or paused. While
 * running, scan reaps finished TRIM jobs and retries queued mail at each wake-up, and once per
 * scan interval gives back held volumes, starts due schedules and polls SMART. Clocks, sleeps, the
 * drive list, TRIM jobs, the attach and SMART checks go through m_backend, which setBackend can
 * replace. Stores are read under their locks, and each kind of failure is reported to the event
 * log once, until the same step works again and clears its flag. Mail that fails for now waits in
 * a bounded queue with a growing pause, and a stop cancels the send in progress and, once the loop
 * ends, every TRIM job.
 */
#include "service/TrovikServiceApp.h"

#include "devices/DeviceModel.h"
#include "devices/DeviceProperties.h"
#include "drives/SMARTPollSettings.h"
#include "drives/TrimSchedule.h"
#include "framework/Group.h"
#include "framework/StoreWindowsRegistry.h"
#include "platform/Errors.h"
#include "platform/EventLog.h"
#include "platform/FileKind.h"
#include "platform/FileIO.h"
#include "platform/NamedObjects.h"
#include "platform/Registry.h"
#include "platform/WorkFileRecord.h"
#include "runtime/CaseMapping.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"
#include "runtime/Result.h"
#include "runtime/UTF.h"
#include "service/Message.h"
#include "service/SMTPSender.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Service {

namespace {

// Both clocks give microseconds; the loop compares whole seconds, so values are divided by this
// and multiplied back when stored.
constexpr u64 kMicrosecondsPerSecond = 1000000;

// Pairs an event id with its message template; the inserts are numbered from %2, since
// reportWaitingAtStart passes the service name first and reportEvent's inserts elsewhere fill %2
// onward.
struct EventText {
    u32 id;
    const char* text;
};

// Every text ends with CR LF, as the message compiler writes it.
const EventText kMessages[] = {
    {evServiceStarted, "The service was started.\r\n"},
    {evServiceStopped, "The service was stopped.\r\n"},
    {evServicePaused, "The service was paused.\r\n"},
    {evServiceResumed, "The service was resumed.\r\n"},
    {evOptimizationStarted, "Optimization of %2 started.\r\n"},
    {evOptimizationCompleted, "Optimization of %2 completed.\r\n"},
    {evOptimizationFailed, "Optimization of %2 failed with error %3.\r\n"},
    {evSMARTThresholdExceeded, "%2 SMART threshold exceeded.\r\n"},
    {evMailNotSent, "An email could not be sent (%2). Please check your configuration.\r\n"},
    {evMailConfigurationIncomplete, "Mail configuration is incomplete.\r\n"},
    {evSMARTStatusUnknown, "The SMART status of %2 could not be read.\r\n"},
    {evStoreUnreadable, "The settings %2 could not be read from %3: %4 The file is left as it is.\r\n"},
    {evScheduleNotSaved,
     "The run of the schedule of %2 could not be recorded in %3: %4 It is not started again before its next due time.\r\n"},
    {evStoreLockRefused,
     "The settings %2 were left alone: their lock file %3 is not a regular file. The service tries again later; "
     "remove what holds that name.\r\n"},
    {evSettingsNotWrittenAtEnd,
     "Asked to stop, and another process held the lock %2 for 5 s after that: writing the service's settings at its "
     "end is not done.\r\n"},
    {evDrivesNotAttached,
     "The machine's drives could not be attached: %3 The due optimization of %2 was not run; it is tried again at the "
     "next scan while its time lasts.\r\n"},
    {evStateFileRefused,
     "The file %2 is %3, not a regular file: %4 Remove what holds that name.\r\n"},
    {evHeldVolumeGivenBack,
     "The volume %2 was held by the snapshot of process %3, which ended without letting it go: it took no writes. It "
     "takes writes again.\r\n"},
    {evWaitingForLock,
     "%3 waits for the lock %2, which another process holds. It goes on once the lock is free; a stop ends the "
     "wait.\r\n"},
    {evWorkFileSpaceWaiting,
     "The volume %2 was mounted again at %3 before the work file of an ended TRIM run was gone from it: up to %4 "
     "bytes of its space stay in use until the next TRIM of the volume gives them back.\r\n"},
};

}  // namespace

// Linear search of kMessages; an id not in the table gives an empty string.
std::string trovikServiceMessage(u32 eventId)
{
    for (const EventText& message : kMessages)
        if (message.id == eventId)
            return message.text;
    return std::string();
}

// Picks the OEM file of a folder: a regular file whose name is longer than four characters and
// ends in .oem in any letter case. With none, or a folder that cannot be listed, the fixed default
// name is returned. For A.OEM and b.oem, A.OEM wins, since upper-case letters come before
// lower-case ones in byte order.
std::string chooseOEMFileName(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    // A listing error ends the loop and keeps the names found so far; is_regular_file writes the
    // same ec, so its failure also ends the listing.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The size check excludes a name that is only the extension, and lower-casing lets X.Oem
        // count as well.
        if (name.size() > 4 && Utils::toLower(name.substr(name.size() - 4)) == ".oem" && it->is_regular_file(ec))
            names.push_back(name);
    }
    if (names.empty())
        return "ZANKT.OEM";
    // The listing's order is the file system's; the first name in byte order is the same one
    // every time.
    return *std::min_element(names.begin(), names.end());
}

namespace {

// Told while the program starts, before the service's names are set and its event source is
// opened: the event goes out under the name that the OEM gives the service, as configure sets it.
void reportWaitingAtStart(const OEM::Group& oem, const std::string& lockFile)
{
    // With no service name there is no event source to open, so the wait goes unreported.
    if (!oem.hasValue("Settings/ServiceName"))
        return;
    const std::string name = oem.value("Settings/ServiceName").variant().getString();
    std::unique_ptr<Platform::EventSource> source = Platform::EventSource::open(name);
    if (!source) {
        LOG_ERROR << "Could not open the event source " << name << ": " << Platform::lastError();
        return;
    }
    // The name fills %1, the lock file %2 and this phrase %3, which starts the sentence.
    const std::string text = expandMessage(trovikServiceMessage(evWaitingForLock),
                                           {name, lockFile, "The service's start, which creates its settings,"});
    // A failed report is only logged; nothing else depends on it.
    if (i32 e = source->report(Platform::EVENTLOG_WARNING_TYPE, evWaitingForLock, text); e != Platform::ERROR_SUCCESS)
        LOG_ERROR << "Could not report event: " << e;
}

}  // namespace

// The base calls reportWaitingAtStart if start-up has to wait for a lock. m_backend starts as the
// real backend, which setBackend may replace later.
TrovikServiceApp::TrovikServiceApp(const std::string& oemFileName)
    : ServiceApplication(oemFileName, &reportWaitingAtStart), m_backend(std::make_unique<ServiceBackend>())
{
    addResourceDirectory(applicationResourcePath());
    addResourceDirectory(applicationExecutablePath());
    addResourceDirectory(startupPath());
    addResourceDirectory(debugBasePath());
    // Seeds rand() from the low 32 bits of the wall-clock microseconds mixed with the thread id,
    // so two processes started in the same microsecond still differ; run() seeds again on its own
    // thread.
    std::srand(static_cast<unsigned>(m_backend->nowMicroseconds()) ^ static_cast<unsigned>(::gettid()));
}

// The jobs go before the drive list, the reverse of the order in which startOptimization made
// them.
TrovikServiceApp::~TrovikServiceApp()
{
    m_jobs.clear();
    m_deviceManager.reset();
}

// A drive list the old backend made stays in use until reapJobs or configure drops it.
void TrovikServiceApp::setBackend(std::unique_ptr<ServiceBackend> backend) { m_backend = std::move(backend); }

std::string TrovikServiceApp::messageText(u32 eventId) const { return trovikServiceMessage(eventId); }

// Gives defaultValue with a warning when the path is absent or holds anything but a 32-bit
// integer; a text such as "300" still gives the default.
i32 TrovikServiceApp::oemInteger(const std::string& path, i32 defaultValue) const
{
    if (!oem().hasValue(path)) {
        LOG_WARNING << "OEM doesn't contain " << path << "; using " << defaultValue;
        return defaultValue;
    }
    const OEM::Variant& variant = oem().value(path).variant();
    if (variant.type() != OEM::vtInt32) {
        LOG_WARNING << "OEM value " << path << " is not an integer; using " << defaultValue;
        return defaultValue;
    }
    return variant.getInt32();
}

// An absent path gives an empty string and a warning, so a missing service name reaches
// setServiceNames as empty.
std::string TrovikServiceApp::oemText(const std::string& path) const
{
    if (!oem().hasValue(path)) {
        LOG_WARNING << "OEM doesn't contain " << path;
        return std::string();
    }
    return oem().value(path).variant().getString();
}

// A configured 0 or a negative value falls back to the default; 1 stays 1.
i32 TrovikServiceApp::smartPollInterval() const
{
    const i32 interval = oemInteger("Settings/SMARTPollInterval", kDefaultSMARTPollInterval);
    if (interval < 1) {
        // Zero or less would make every scan a poll.
        LOG_WARNING << "Settings/SMARTPollInterval " << interval << " is below one second; using "
                    << kDefaultSMARTPollInterval;
        return kDefaultSMARTPollInterval;
    }
    return interval;
}

void TrovikServiceApp::configure()
{
    setServiceNames(Utils::fromUTF8(oemText("Settings/ServiceName")), Utils::fromUTF8(oemText("Settings/ServiceDisplayName")),
                    Utils::fromUTF8(oemText("Settings/ServiceDescription")));
    // Dropped so the next use lists the drives again through the current backend.
    m_deviceManager.reset();
    // The OEM integer is cast to unsigned before clamping, so a negative value such as -1 becomes
    // 4294967295 and clamps to kMaxScanInterval.
    const u32 interval = static_cast<u32>(oemInteger("Settings/ServiceScanInterval", static_cast<i32>(kDefaultScanInterval)));
    m_scanInterval = std::clamp(interval, kMinScanInterval, kMaxScanInterval);
    // The first SMART poll falls SMARTStartupDelay seconds after now on the steady clock: now 1000
    // s and a delay of 120 gives m_nextSmartPoll 1120000000 microseconds.
    const i64 now = static_cast<i64>(m_backend->steadyMicroseconds() / kMicrosecondsPerSecond);
    m_nextSmartPoll = (now + oemInteger("Settings/SMARTStartupDelay", kDefaultSMARTStartupDelay)) *
                      static_cast<i64>(kMicrosecondsPerSecond);
    setAutoStart();
    if (oem().hasValue("Settings/HelpURL"))
        setDocumentation(oem().value("Settings/HelpURL").variant().getString());
    // A stop ends a mail at once; the margin covers cancelling and reaping the TRIM jobs, and a
    // send that could not be cut short.
    setStopTimeout(static_cast<u32>(Mail::kSMTPSendBoundSeconds + 60));
}

// Returns true after a stop during the sweep, leaving both stores null so runDueSchedules and
// pollSMART skip. Returns false only when the OEM lacks the schedule path or the schedule store
// cannot be made.
bool TrovikServiceApp::initialize()
{
    // Work files a TRIM of an ended run left behind go, and volumes it took are mounted back.
    // Swept while the control thread listens: a stop ends the sweep before its next leftover,
    // and the rest wait for the next start or TRIM.
    Platform::SweepNotices notices;
    // Each notice turns one sweep finding into an event; for a refused lock file the phrase fills
    // %4 after the file and its kind.
    notices.refused = [this](const std::string& lockFile, const std::string& kind) {
        reportEvent(evStateFileRefused, Platform::EVENTLOG_ERROR_TYPE,
                    {lockFile, kind, "the work files that ended TRIM runs left are not removed, nor their volumes "
                                     "mounted back."});
    };
    notices.waiting = [this](const std::string& lockFile) {
        reportEvent(evWaitingForLock, Platform::EVENTLOG_WARNING_TYPE,
                    {lockFile, "The start-up sweep of the work files that ended TRIM runs left"});
    };
    notices.spaceWaiting = [this](const std::string& device, const std::string& folder, u64 bytes) {
        reportEvent(evWorkFileSpaceWaiting, Platform::EVENTLOG_WARNING_TYPE, {device, folder, std::to_string(bytes)});
    };
    // The lambda lets the sweep stop between leftovers once a stop has been asked for.
    Platform::removeWorkFileLeftovers(std::string(), [this] { return stopRequestedAtStart(); }, notices);
    if (stopRequestedAtStart())
        return true;
    // The schedule path is required; the SMART-poll path is optional, and without it pollSMART
    // does nothing.
    if (!oem().hasValue("Settings/ScheduleRegistryPath")) {
        reportError("Error.InvalidOEM", "The OEM is lacking a required value", 2);
        return false;
    }
    if (oem().hasValue("Settings/SMARTPollRegistryPath"))
        m_smartPollStore = Configuration::createRegistryStore(TrovikApp::smartPollRegistryPath(oem()));
    m_scheduleStore = Configuration::createRegistryStore(TrovikApp::scheduleRegistryPath(oem()));
    // The SMART store is dropped as well, so a failed start leaves no store open.
    if (!m_scheduleStore) {
        LOG_ERROR << "Could not create the schedule store for " << TrovikApp::scheduleRegistryPath(oem());
        m_smartPollStore.reset();
        return false;
    }
    return true;
}

// Drops both stores that initialize made.
void TrovikServiceApp::cleanup()
{
    m_scheduleStore.reset();
    m_smartPollStore.reset();
}

// Scans only in ssRunning; ssPaused just sleeps, and any other state ends the loop. After the loop
// the jobs are cancelled only if onStop was called; otherwise each is waited for until it ends on
// its own.
void TrovikServiceApp::run()
{
    // This thread sends the mail, whose message ids take numbers from the C generator.
    std::srand(static_cast<unsigned>(m_backend->nowMicroseconds()) ^ static_cast<unsigned>(::gettid()));
    // Both are reset so that a run after an earlier stop does not begin already stopped or with
    // its mail cancelled.
    m_stopRequested = false;
    m_mailCancel.reset();
    reportEvent(evServiceStarted, Platform::EVENTLOG_INFORMATION_TYPE);
    for (;;) {
        m_backend->sleepMilliseconds(kLoopMilliseconds);
        const ServiceState current = state();
        if (current == ssRunning)
            scan();
        else if (current != ssPaused)
            break;
    }
    if (m_stopRequested)
        for (std::unique_ptr<TrimJob>& job : m_jobs)
            job->cancel();
    // reapJobs reports each job that has ended; the pause keeps the wait from spinning.
    while (!m_jobs.empty()) {
        reapJobs();
        if (!m_jobs.empty())
            m_backend->sleepMilliseconds(kLoopMilliseconds);
    }
    // Released only after the jobs, since reapJobs reads drive names from it.
    m_deviceManager.reset();
    // Queued mail is dropped rather than sent, so the stop does not wait on the server.
    if (!m_mailQueue.empty()) {
        LOG_WARNING << m_mailQueue.size() << " mails that waited for another try are not sent: the service stops";
        m_mailQueue.clear();
    }
    reportEvent(evServiceStopped, Platform::EVENTLOG_INFORMATION_TYPE);
}

void TrovikServiceApp::beforeExit()
{
    // The settings are written once more as the program ends, under the registry's lock, which
    // another process may hold (or be halted while it does). That write is work that finishes:
    // it waits for the lock up to the finishing bound, since the program stops, and then gives
    // up without writing. They are dropped afterwards, so that no later write waits again.
    const Platform::ThreadStopScope ending([] { return true; });
    const Platform::FinishingScope finishing("writing the service's settings at its end");
    closeSettings();
    // gaveUp tells whether closeSettings had to stop waiting for the lock.
    if (finishing.gaveUp())
        reportEvent(evSettingsNotWrittenAtEnd, Platform::EVENTLOG_WARNING_TYPE, {settingsLockFile()});
}

// Gives the lock file of the settings' registry root, or the phrase "of the settings" when there
// is none, so the event still reads "held the lock of the settings".
std::string TrovikServiceApp::settingsLockFile() const
{
    if (!oem().hasValue("Settings/RegistryPath"))
        return "of the settings";
    const Configuration::StoreWindowsRegistry store(oem().value("Settings/RegistryPath").variant().getString());
    if (!store.root())
        return "of the settings";
    return Platform::registryLockFilePath(store.root());
}

// Sets the flag that run, the lock waits and startOptimization read; returning true accepts the
// stop. The loop itself ends when state() is no longer ssRunning or ssPaused.
bool TrovikServiceApp::onStop()
{
    m_stopRequested = true;
    // A mail being sent would hold the loop for up to its whole time-out.
    m_mailCancel.cancel();
    return true;
}

// Only reports the event; run sees the pause through state() and stops scanning.
bool TrovikServiceApp::onPause()
{
    reportEvent(evServicePaused, Platform::EVENTLOG_INFORMATION_TYPE);
    return true;
}

bool TrovikServiceApp::onContinue()
{
    reportEvent(evServiceResumed, Platform::EVENTLOG_INFORMATION_TYPE);
    return true;
}

// Only sets the flag: scan exchanges it back to false and then scans at once, however little time
// has passed since the last scan.
void TrovikServiceApp::onParamChange()
{
    LOG_INFO << "Asked to read the settings again; the stores are read at the next wake-up";
    m_rereadRequested = true;
}

// Reaping and the mail retry happen at every wake-up; the rest happens once per m_scanInterval
// seconds or after onParamChange.
void TrovikServiceApp::scan()
{
    reapJobs();
    retryMail();
    const u64 now = m_backend->steadyMicroseconds() / kMicrosecondsPerSecond;
    // m_lastScan is 0 until the first scan, so that scan always runs. With an interval of 300 and
    // a last scan at 1000 s, a wake-up at 1200 s returns here and one at 1300 s scans.
    if (!m_rereadRequested.exchange(false) && m_lastScan != 0 && now - m_lastScan / kMicrosecondsPerSecond < m_scanInterval)
        return;
    // Kept in microseconds, but from the whole seconds in now, so the next comparison is exact.
    m_lastScan = now * kMicrosecondsPerSecond;
    giveBackHeldVolumes();
    runDueSchedules();
    pollSMART();
}

void TrovikServiceApp::giveBackHeldVolumes()
{
    // A snapshot helper that ended while it held a volume (stopped while another process held
    // the snapshot store's lock, or killed) leaves it held until a sweep: the scan sweeps, so
    // that the volume does not wait for the next helper or attach of the machine.
    for (const HeldVolume& volume : m_backend->giveBackHeldVolumes()) {
        LOG_WARNING << "The volume " << volume.folder << " was held by the snapshot of ended process " << volume.pid
                    << "; given back";
        reportEvent(evHeldVolumeGivenBack, Platform::EVENTLOG_WARNING_TYPE, {volume.folder, std::to_string(volume.pid)});
    }
}

// Made on first use and kept until reapJobs finds no job left or configure drops it, so the steps
// of one scan share one listing.
Devices::DeviceManager& TrovikServiceApp::deviceManager()
{
    if (!m_deviceManager)
        m_deviceManager = m_backend->createDeviceManager();
    return *m_deviceManager;
}

// Under the schedule store's lock: loads every schedule, repairs LastExec values, starts the due
// ones and saves once if anything changed. A store that does not load is created and loaded once
// more.
void TrovikServiceApp::runDueSchedules()
{
    if (!m_scheduleStore)
        return;
    std::string refused;
    // The lock wait ends when a stop is asked for; refused names a lock file that is not a regular
    // file, and it is reported once until a lock works again.
    if (!TrovikApp::lockScheduleStore([this] { return m_stopRequested.load(); }, &refused)) {
        reportStoreLock(TrovikApp::scheduleRegistryPath(oem()), refused, m_scheduleLockReported);
        return;
    }
    m_scheduleLockReported = false;
    std::unique_ptr<Configuration::Group> tree = loadStore(*m_scheduleStore, m_scheduleStoreReported);
    // If the second load fails too, no schedule runs, but the lock is still closed below.
    if (!tree) {
        m_scheduleStore->create();
        tree = loadStore(*m_scheduleStore, m_scheduleStoreReported);
    }
    if (tree) {
        // now is wall time, for the schedules' dates; steadyNow counts in seconds how long ago
        // this service started a run, which a change of the wall clock cannot shift.
        const u64 now = m_backend->nowMicroseconds();
        const u64 steadyNow = m_backend->steadyMicroseconds() / kMicrosecondsPerSecond;
        bool changed = false;
        std::map<std::string, u32> started;
        std::set<std::string> keys;
        for (i32 i = 0; i < tree->groupCount(); ++i) {
            Configuration::Group& group = *tree->groupAt(i);
            TrovikApp::TrimSchedule schedule;
            // A group that does not load is skipped and its key is not kept, so its m_runsStarted
            // entry is dropped below.
            if (!schedule.load(group, now))
                continue;
            // A last run recorded ahead of a clock set back since is saved as made now.
            const Configuration::Value* stored = group.findValue("LastExec");
            auto run = m_runsStarted.find(schedule.key());
            const u32 lastExec = static_cast<u32>(schedule.lastExec() / kMicrosecondsPerSecond);
            // When load gave a lastExec other than the stored one, the group is rewritten; an
            // m_runsStarted entry for the old value moves to the new one, so its steady-time guard
            // still applies.
            if (stored && static_cast<u32>(stored->asInteger()) != lastExec) {
                // Still the run this service started, under its new date.
                if (run != m_runsStarted.end() && run->second.lastExec == static_cast<u32>(stored->asInteger()))
                    run->second.lastExec = lastExec;
                schedule.store(group);
                changed = true;
            }
            // A run whose record could not be saved counts as recorded, and is saved again.
            auto unrecorded = m_unrecordedRuns.find(schedule.key());
            // A run whose save failed is restored when it is newer than the stored one: stored
            // 1000 and unrecorded 1600 writes 1600 and reloads the schedule.
            if (unrecorded != m_unrecordedRuns.end() && unrecorded->second > schedule.lastExec() / kMicrosecondsPerSecond) {
                group.getValue("LastExec")->setInteger(static_cast<i32>(unrecorded->second));
                // A group that no longer loads with the restored value is skipped.
                if (!schedule.load(group, now))
                    continue;
                changed = true;
            }
            keys.insert(schedule.key());
            // sinceRun is set only when this service started the run now recorded, as steady
            // seconds since that start; otherwise it stays empty.
            std::optional<u64> sinceRun;
            run = m_runsStarted.find(schedule.key());
            if (run != m_runsStarted.end() &&
                run->second.lastExec == static_cast<u32>(schedule.lastExec() / kMicrosecondsPerSecond))
                sinceRun = steadyNow - run->second.steadySeconds;
            // The store and the bookkeeping follow only a run that really started;
            // startOptimization's markExecuted set the new lastExec.
            if (schedule.isDue(now, sinceRun) && startOptimization(schedule)) {
                schedule.store(group);
                const u32 made = static_cast<u32>(schedule.lastExec() / kMicrosecondsPerSecond);
                // started lists this pass's runs, so a failed save knows which ones to keep in
                // m_unrecordedRuns.
                started[schedule.key()] = made;
                m_runsStarted[schedule.key()] = {steadyNow, made};
                changed = true;
            }
        }
        // Drops entries for schedules that are gone from the store or no longer load.
        std::erase_if(m_runsStarted, [&keys](const auto& run) { return !keys.count(run.first); });
        if (changed)
            saveSchedules(*tree, started);
    }
    // Reached on every path after the lock was taken, also when the store could not be loaded.
    TrovikApp::closeScheduleStoreLock();
}

// On success every unrecorded run is forgotten and the event flag cleared. On failure this pass's
// runs join m_unrecordedRuns, so the next runDueSchedules writes them back, and the log names them
// all.
void TrovikServiceApp::saveSchedules(Configuration::Group& tree, const std::map<std::string, u32>& started)
{
    if (m_scheduleStore->save(tree)) {
        m_unrecordedRuns.clear();
        m_scheduleSaveReported = false;
        return;
    }
    // Read at once, before later calls can change the last error.
    const i32 error = Platform::lastError();
    for (const auto& [key, lastExec] : started)
        m_unrecordedRuns[key] = lastExec;
    std::string file = TrovikApp::scheduleRegistryPath(oem());
    std::string reason = Utils::osErrorDescription(error);
    // Only a registry store with a root can name its file and lock; otherwise the configured path
    // and the error's text are used.
    if (auto* registryStore = dynamic_cast<Configuration::StoreWindowsRegistry*>(m_scheduleStore.get()))
        if (registryStore->root()) {
            file = Platform::registryFilePath(registryStore->root());
            // The registry's lock refused: the file and what stands there say what to take away.
            const std::string lock = Platform::registryLockFilePath(registryStore->root());
            const std::string kind = Platform::fileKindText(lock);
            // The lock file becomes the reason only for an open or name error and only when
            // something other than a regular file stands there, giving "Its lock file <path> is
            // <kind>, not a regular file."
            if ((error == Platform::ERROR_OPEN_FAILED || error == Platform::ERROR_CANT_RESOLVE_FILENAME) &&
                kind != "a regular file" && kind != "nothing")
                reason = "Its lock file " + lock + " is " + kind + ", not a regular file.";
        }
    std::string names;
    // Names every run still waiting, older ones included, joined with commas.
    for (const auto& [key, lastExec] : m_unrecordedRuns)
        names += (names.empty() ? "" : ", ") + key;
    LOG_ERROR << "Could not store schedule registry in " << file << ": " << reason << " (" << error
              << "); the runs of " << names << " are kept as recorded until it can be saved";
    // One event until a save works again: the save is tried again at every scan.
    if (m_scheduleSaveReported)
        return;
    m_scheduleSaveReported = true;
    reportEvent(evScheduleNotSaved, Platform::EVENTLOG_ERROR_TYPE, {names, file, reason});
}

// Returns true only when a job started; the schedule is then marked executed and the job kept in
// m_jobs. No matching drive, a stop, a failed attach, no job or a failed start returns false and
// leaves the schedule unmarked, so a later scan can try again.
bool TrovikServiceApp::startOptimization(TrovikApp::TrimSchedule& schedule)
{
    Devices::DeviceManager& manager = deviceManager();
    Devices::PhysicalDevice* drive = nullptr;
    // Searches by schedule key; the first matching drive wins.
    for (u32 i = 0; i < manager.getPhysicalDeviceCount() && !drive; ++i) {
        Devices::PhysicalDevice* candidate = manager.getPhysicalDevice(i);
        if (candidate && TrovikApp::scheduleDeviceKey(candidate) == schedule.key())
            drive = candidate;
    }
    if (!drive)
        return false;
    // A stop that came during the scan (while the drives were listed, or a lock was awaited)
    // starts nothing: neither the attach of the machine nor the run.
    if (m_stopRequested) {
        LOG_INFO << "The due TRIM of " << schedule.key() << " is not started: the service stops";
        return false;
    }
    // A drive whose volumes are missing because the machine could not be attached (a full
    // state folder, for one) is not trimmed: the run would find nothing to do and say why
    // in words of its own. The schedule is not marked as run.
    i32 error = 0;
    if (!m_backend->attachDrives(error)) {
        const std::string key = deviceKey(*drive);
        const std::string reason = Utils::osErrorDescription(error);
        LOG_ERROR << "The TRIM of " << key << " was not run: the machine's drives could not be attached: " << reason
                  << " (" << error << ")";
        // One event per drive until an attach works again; repeated failures are only logged.
        if (m_notAttachedReported.insert(key).second)
            reportEvent(evDrivesNotAttached, Platform::EVENTLOG_ERROR_TYPE, {key, reason});
        return false;
    }
    m_notAttachedReported.clear();
    // Checked again because the attach can take time, during which a stop may come.
    if (m_stopRequested) {
        LOG_INFO << "The due TRIM of " << schedule.key() << " is not started: the service stops";
        return false;
    }
    // Null means TRIM jobs cannot be made here.
    std::unique_ptr<TrimJob> job = m_backend->createTrimJob(drive->getIdentifier());
    if (!job)
        return false;
    const Result started = job->start();
    if (started != resOK) {
        LOG_WARNING << "Could not start the TRIM of " << drive->getIdentifier() << ": " << Utils::resultName(started);
        return false;
    }
    // Marked only after a successful start, so a failed start leaves the schedule unmarked.
    schedule.markExecuted();
    m_jobs.push_back(std::move(job));
    reportEvent(evOptimizationStarted, Platform::EVENTLOG_INFORMATION_TYPE, {deviceKey(*drive)});
    return true;
}

// Polls every job; each one that has ended is reported and removed, and the others stay for the
// next call.
void TrovikServiceApp::reapJobs()
{
    for (auto it = m_jobs.begin(); it != m_jobs.end();) {
        TrimJob& job = **it;
        job.poll();
        if (job.isRunning()) {
            ++it;
            continue;
        }
        const std::string identifier = job.identifier();
        std::string name = identifier;
        // The list is not created here: a job is named by its raw identifier when no list exists.
        if (m_deviceManager)
            if (Devices::PhysicalDevice* drive = m_deviceManager->findPhysicalDevice(identifier.c_str()))
                name = deviceKey(*drive);
        const Result result = job.result();
        if (result == resOK) {
            reportEvent(evOptimizationCompleted, Platform::EVENTLOG_INFORMATION_TYPE, {name});
        } else {
            // resCancelled becomes "Cancelled", and with a cause "Cancelled: <cause>".
            std::string text = Utils::resultName(result);
            if (text.rfind("res", 0) == 0)
                text.erase(0, 3);
            // What kept the volumes, or the failure's cause, follows the result's name: the
            // holder of a copy of the volume's mount, the capability the service lacks.
            std::string cause = job.cause();
            // Trailing dots and spaces are cut so that the template's own punctuation follows the
            // cause.
            while (!cause.empty() && (cause.back() == '.' || cause.back() == ' '))
                cause.pop_back();
            if (!cause.empty())
                text += ": " + cause;
            reportEvent(evOptimizationFailed, Platform::EVENTLOG_WARNING_TYPE, {name, text});
        }
        it = m_jobs.erase(it);
    }
    // With no job left the drive list is dropped, so the next use lists the drives afresh.
    if (m_jobs.empty())
        m_deviceManager.reset();
}

// Polls when the steady clock reaches m_nextSmartPoll. Loads the settings under their lock, sends
// the start-up mail at the first poll of this object, then checks each enabled drive and mails
// when a threshold is exceeded.
void TrovikServiceApp::pollSMART()
{
    if (!m_smartPollStore)
        return;
    const i64 now = static_cast<i64>(m_backend->steadyMicroseconds() / kMicrosecondsPerSecond);
    // Due 1120 s with an interval of 3600 gives a next due time of 4720 s even when this poll runs
    // at 5000 s, so the next scan polls again.
    const i64 due = m_nextSmartPoll / static_cast<i64>(kMicrosecondsPerSecond);
    if (now < due)
        return;
    // The next due time grows from this one, so polls missed while paused are made up.
    m_nextSmartPoll = (due + smartPollInterval()) * static_cast<i64>(kMicrosecondsPerSecond);

    TrovikApp::SMARTPollSettings settings;
    std::string refused;
    if (!settings.lock([this] { return m_stopRequested.load(); }, &refused)) {
        reportStoreLock(TrovikApp::smartPollRegistryPath(oem()), refused, m_smartPollLockReported);
        return;
    }
    m_smartPollLockReported = false;
    std::unique_ptr<Configuration::Group> tree = loadStore(*m_smartPollStore, m_smartPollStoreReported);
    // The new store is not polled this time; the next due poll, one interval later, reads it.
    if (!tree) {
        m_smartPollStore->create();
        settings.closeLock();
        return;
    }
    settings.load(*tree);
    // The lock is let go before any SMART check or mail, which can take long.
    settings.closeLock();
    tree.reset();

    // Per-poll flags: after a failed send, the poll's later mails are queued or skipped instead of
    // trying the server again.
    m_mailFailedThisPoll = false;
    m_mailFailureTemporary = false;
    if (!m_startupMailHandled) {
        m_startupMailHandled = true;
        if (settings.startupMail())
            sendMail(settings, Utils::toUTF8(translate("Service.StartupMailSubject")),
                     Utils::toUTF8(translate("Service.StartupMailBody")));
    }

    Devices::DeviceManager& manager = deviceManager();
    // A stop ends the drive loop between drives.
    for (u32 i = 0; i < manager.getPhysicalDeviceCount() && !m_stopRequested; ++i) {
        Devices::PhysicalDevice* drive = manager.getPhysicalDevice(i);
        if (!drive || !settings.isDeviceEnabled(drive))
            continue;
        const SmartCheck check = checkDeviceSMART(*drive);
        // An unreadable drive is reported at every poll, but no mail is sent for it.
        if (check == scUnknown) {
            reportEvent(evSMARTStatusUnknown, Platform::EVENTLOG_WARNING_TYPE, {deviceKey(*drive)});
            continue;
        }
        if (check != scThresholdExceeded)
            continue;
        reportEvent(evSMARTThresholdExceeded, Platform::EVENTLOG_WARNING_TYPE, {deviceKey(*drive)});
        Utils::TextVariables variables;
        Devices::getDeviceProperties(*drive, variables);
        sendMail(settings, Utils::toUTF8(translate("Service.SMARTAlertSubject", variables)),
                 Utils::toUTF8(translate("Service.SMARTAlertBody", variables)));
    }
}

SmartCheck TrovikServiceApp::checkDeviceSMART(Devices::PhysicalDevice& drive) { return m_backend->checkDeviceSMART(drive); }

// Returns true only when the server accepted the mail. After a temporary failure in this poll,
// later mails are queued with that failure; after a transfer failure they are only reported.
bool TrovikServiceApp::sendMail(TrovikApp::SMARTPollSettings& settings, const std::string& subject, const std::string& body)
{
    if (!settings.isMailConfigured()) {
        reportEvent(evMailConfigurationIncomplete, Platform::EVENTLOG_WARNING_TYPE);
        return false;
    }
    // attempts and nextAttempt start at 0; tryMail counts the first try.
    WaitingMail mail{settings.fromAddress(), settings.toAddress(), settings.mailServer(), subject, body, 0, 0, std::string()};
    if (m_mailFailedThisPoll) {
        // The server refused for now: the poll's further mails wait for the next try at once.
        if (m_mailFailureTemporary) {
            keepForRetry(std::move(mail), m_mailFailure);
            return false;
        }
        const std::string reason = "not tried after an earlier failure in this poll: " + m_mailFailure;
        LOG_WARNING << "Mail not sent: " << reason;
        reportEvent(evMailNotSent, Platform::EVENTLOG_WARNING_TYPE, {reason});
        return false;
    }
    std::string reason;
    const int result = tryMail(std::move(mail), reason);
    // Only transfer and temporary failures hold back the rest of the poll; other failures leave
    // later mails free to try the server.
    if (result == Mail::SMTPSender::kTransferFailed || result == Mail::SMTPSender::kTemporaryFailure) {
        m_mailFailedThisPoll = true;
        m_mailFailureTemporary = result == Mail::SMTPSender::kTemporaryFailure;
        m_mailFailure = reason;
    }
    return result == Mail::SMTPSender::kSent;
}

// Makes one try and returns the sender's result. A temporary failure goes to keepForRetry, any
// other failure is reported at once; mail is taken by value so the queued copy keeps the grown
// attempt count.
int TrovikServiceApp::tryMail(WaitingMail mail, std::string& reason)
{
    ++mail.attempts;
    Mail::Message message;
    message.setFrom(mail.from);
    message.setTo(mail.to);
    message.setSubject(mail.subject);
    message.setBody(mail.body);
    Mail::SMTPSender sender;
    sender.setTimeouts(m_mailConnectTimeout, m_mailTransferTimeout);
    sender.setResponseTimeout(m_mailResponseTimeout);
    sender.setCancel(&m_mailCancel);
    const int result = sender.send(message, mail.server);
    reason = sender.failureReason();
    if (result == Mail::SMTPSender::kSent) {
        if (mail.attempts > 1)
            LOG_INFO << "Mail \"" << mail.subject << "\" sent at try " << mail.attempts;
        return result;
    }
    // A sender that gives no reason still yields one: "error " and the result number.
    if (reason.empty())
        reason = "error " + std::to_string(result);
    if (result == Mail::SMTPSender::kTemporaryFailure)
        keepForRetry(std::move(mail), reason);
    else
        reportEvent(evMailNotSent, Platform::EVENTLOG_WARNING_TYPE, {reason});
    return result;
}

// Queues the mail for another try, or reports it and gives up once it has had kMailAttempts tries.
void TrovikServiceApp::keepForRetry(WaitingMail mail, const std::string& reason)
{
    mail.failure = reason;
    if (mail.attempts >= kMailAttempts) {
        const std::string text = reason + "; given up after " + std::to_string(mail.attempts) + " tries";
        LOG_WARNING << "Mail not sent: " << text;
        reportEvent(evMailNotSent, Platform::EVENTLOG_WARNING_TYPE, {text});
        return;
    }
    // A minute after the first try, doubled after each further one, at most an hour.
    u64 pause = kFirstMailRetrySeconds;
    // With a first pause of 60 s, attempts 1, 2 and 3 wait 60, 120 and 240 s; the loop stops
    // doubling once the cap is reached.
    for (u32 i = 1; i < mail.attempts && pause < kMaxMailRetrySeconds; ++i)
        pause *= 2;
    pause = std::min<u64>(pause, kMaxMailRetrySeconds);
    mail.nextAttempt = m_backend->steadyMicroseconds() + pause * kMicrosecondsPerSecond;
    LOG_WARNING << "Mail \"" << mail.subject << "\" not sent for now (" << reason << "); trying again in " << pause
                << " s";
    // At the limit the oldest waiting mail is dropped and reported, so the push below keeps the
    // queue at kMailQueueLimit.
    if (m_mailQueue.size() >= kMailQueueLimit) {
        const std::string text = m_mailQueue.front().failure + "; dropped: " + std::to_string(kMailQueueLimit) +
                                 " mails wait for the server already";
        LOG_WARNING << "Mail not sent: " << text;
        reportEvent(evMailNotSent, Platform::EVENTLOG_WARNING_TYPE, {text});
        m_mailQueue.pop_front();
    }
    m_mailQueue.push_back(std::move(mail));
}

// Tries at most one mail per wake-up: the first in queue order whose time has come. It leaves the
// queue before tryMail, which may queue it again at the back.
void TrovikServiceApp::retryMail()
{
    const u64 now = m_backend->steadyMicroseconds();
    auto due = std::find_if(m_mailQueue.begin(), m_mailQueue.end(),
                            [now](const WaitingMail& mail) { return mail.nextAttempt <= now; });
    if (due == m_mailQueue.end())
        return;
    WaitingMail mail = std::move(*due);
    m_mailQueue.erase(due);
    std::string reason;
    tryMail(std::move(mail), reason);
}

// Connect and transfer time-outs are in milliseconds, the response time-out in seconds; each later
// tryMail uses them.
void TrovikServiceApp::setMailTimeouts(long connectMilliseconds, long transferMilliseconds, long responseSeconds)
{
    m_mailConnectTimeout = connectMilliseconds;
    m_mailTransferTimeout = transferMilliseconds;
    m_mailResponseTimeout = responseSeconds;
}

// Returns the loaded tree or null. For a registry store, a failed load is checked by opening its
// key: success or a missing key stays silent, any other error is reported once until a load works
// again.
std::unique_ptr<Configuration::Group> TrovikServiceApp::loadStore(Configuration::Store& store, bool& reported)
{
    std::unique_ptr<Configuration::Group> tree = store.load();
    if (tree) {
        reported = false;
        return tree;
    }
    auto* registryStore = dynamic_cast<Configuration::StoreWindowsRegistry*>(&store);
    if (!registryStore || !registryStore->root())
        return tree;
    // A missing key is no fault (it is created); anything else means the file holding the
    // root cannot be read, which the service must not write over.
    Platform::HKEY key = nullptr;
    const i32 error = Platform::regOpenKeyEx(registryStore->root(), registryStore->key(), 0, Platform::KEY_READ, &key);
    // Only a probe: the key is closed at once.
    if (error == Platform::ERROR_SUCCESS)
        Platform::regCloseKey(key);
    if (error == Platform::ERROR_SUCCESS || error == Platform::ERROR_FILE_NOT_FOUND || reported)
        return tree;
    reported = true;
    const std::string file = Platform::registryFilePath(registryStore->root());
    const std::string reason = Utils::osErrorDescription(error);
    LOG_ERROR << "Could not read the store " << registryStore->key() << " from " << file << ": " << reason << " ("
              << error << ")";
    reportEvent(evStoreUnreadable, Platform::EVENTLOG_ERROR_TYPE, {registryStore->key(), file, reason});
    return tree;
}

// Only a named refused lock file is reported, once; the callers clear reported when the lock is
// taken again.
void TrovikServiceApp::reportStoreLock(const std::string& store, const std::string& refused, bool& reported)
{
    if (refused.empty() || reported)
        return;
    reported = true;
    LOG_ERROR << "The settings " << store << " were not used: their lock file " << refused << " is not a regular file";
    reportEvent(evStoreLockRefused, Platform::EVENTLOG_ERROR_TYPE, {store, refused});
}

// A model X with serial Y gives "X (Y)", the name events give the drive.
std::string TrovikServiceApp::deviceKey(Devices::PhysicalDevice& drive)
{
    return std::string(drive.getHardwareModel()) + " (" + drive.getHardwareSerial() + ")";
}

}  // namespace Service
