// The TrovikService program: the service application whose body is the scan loop. The loop
// wakes every 100 ms; at the scan interval it starts the TRIM jobs of the due schedules that the
// user interface keeps in the schedule store, and when the SMART-poll time has come it reads the
// poll settings, sends the start-up mail once, checks the SMART status of the chosen drives and
// mails an alert for each drive over a threshold. Finished jobs are reaped on every wake-up;
// everything it does goes to the event log.
//
// Every OEM value the program reads is looked up with a presence test; a missing or mistyped
// value is logged and its default taken (scan interval 600 s, start-up delay 0, poll interval
// 3600 s, empty service texts), so no lookup can end the process.
#pragma once

#include "framework/Store.h"
#include "service/ServiceApplication.h"
#include "service/SMTPSender.h"
#include "service/ServiceBackend.h"

#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace Devices {
class DeviceManager;
class PhysicalDevice;
}  // namespace Devices
namespace TrovikApp {
class SMARTPollSettings;
class TrimSchedule;
}  // namespace TrovikApp

namespace Service {

// The program's events: information 0x4002xxxx, warning 0x8002xxxx.
enum : u32 {
    evServiceStarted = 0x40020001,
    evServiceStopped = 0x40020002,
    evServicePaused = 0x40020003,
    evServiceResumed = 0x40020004,
    evOptimizationStarted = 0x40020005,
    evOptimizationCompleted = 0x40020006,
    evOptimizationFailed = 0x80020007,
    evSMARTThresholdExceeded = 0x8002000b,
    evMailNotSent = 0x8002000c,
    evMailConfigurationIncomplete = 0x8002000d,
    evSMARTStatusUnknown = 0x8002000e,
    evStoreUnreadable = 0x8002000f,
    evScheduleNotSaved = 0x80020010,
    evStoreLockRefused = 0x80020011,
    evDrivesNotAttached = 0x80020012,
    evStateFileRefused = 0x80020013,
    evWaitingForLock = 0x80020014,
    evSettingsNotWrittenAtEnd = 0x80020015,
    evWorkFileSpaceWaiting = 0x80020016,
    evHeldVolumeGivenBack = 0x80020017,
};

// Defaults of the OEM values, and the limits of the scan interval.
constexpr u32 kDefaultScanInterval = 600;
constexpr u32 kMinScanInterval = 5;
constexpr u32 kMaxScanInterval = 600;
constexpr i32 kDefaultSMARTStartupDelay = 0;
constexpr i32 kDefaultSMARTPollInterval = 3600;
// The loop's wake-up period.
constexpr u32 kLoopMilliseconds = 100;
// A mail the server refused for now is tried again after a pause that starts at a minute and
// doubles with each try, up to an hour; after kMailAttempts tries in all (about half an hour)
// it is given up. At most kMailQueueLimit mails wait at a time: the oldest goes when a relay
// that never accepts would pile up more.
constexpr u32 kFirstMailRetrySeconds = 60;
constexpr u32 kMaxMailRetrySeconds = 3600;
constexpr u32 kMailAttempts = 6;
constexpr std::size_t kMailQueueLimit = 16;

// The message table of the program.
std::string trovikServiceMessage(u32 eventId);

// The OEM file of the program: the first "*.OEM" (any case) in the folder, else "ZANKT.OEM".
std::string chooseOEMFileName(const std::string& folder);

class TrovikServiceApp : public ServiceApplication {
public:
    explicit TrovikServiceApp(const std::string& oemFileName);
    ~TrovikServiceApp() override;

    // Replaces the clock, drives and jobs the loop works with (before the service body runs).
    void setBackend(std::unique_ptr<ServiceBackend> backend);

    bool singleInstanceWanted() override { return false; }
    bool initialize() override;
    void cleanup() override;
    void beforeExit() override;
    void run() override;
    bool onStop() override;
    bool onPause() override;
    bool onContinue() override;
    // The stores are read again at the next wake-up instead of the next scan interval.
    void onParamChange() override;
    void configure() override;
    std::string messageText(u32 eventId) const override;

    // The steps of the loop, all on the service thread.
    void scan();
    void runDueSchedules();
    // Gives back the volumes that snapshots of ended processes held, one event for each.
    void giveBackHeldVolumes();
    bool startOptimization(TrovikApp::TrimSchedule& schedule);
    // Saves the schedules after runs were started (started: key -> LastExec in seconds); when
    // the save fails, logs and reports why (one event until a save works) and keeps the runs
    // as unrecorded.
    void saveSchedules(Configuration::Group& tree, const std::map<std::string, u32>& started);
    void reapJobs();
    void pollSMART();
    SmartCheck checkDeviceSMART(Devices::PhysicalDevice& drive);
    // True when the mail went out. Within one poll, after a send has failed at the transfer,
    // the poll's further mails are not tried (each gets its event), so a poll waits for at
    // most one bounded send.
    bool sendMail(TrovikApp::SMARTPollSettings& settings, const std::string& subject, const std::string& body);
    // Tries the first waiting mail whose time has come, if any.
    void retryMail();
    std::size_t waitingMailCount() const { return m_mailQueue.size(); }

    // The time-outs of the service's mail (tests shorten them).
    void setMailTimeouts(long connectMilliseconds, long transferMilliseconds, long responseSeconds);

    // Model + " (" + serial + ")", as event and mail texts name a drive.
    static std::string deviceKey(Devices::PhysicalDevice& drive);

    u32 scanInterval() const { return m_scanInterval; }
    i64 nextSmartPoll() const { return m_nextSmartPoll; }
    std::size_t jobCount() const { return m_jobs.size(); }
    bool hasDeviceManager() const { return m_deviceManager != nullptr; }

private:
    // The OEM value at the path as a 32-bit integer; the default (logged) when it is missing or
    // of another type.
    i32 oemInteger(const std::string& path, i32 defaultValue) const;
    std::string oemText(const std::string& path) const;
    // The poll interval; a value below one second, missing or not an integer gives the default.
    i32 smartPollInterval() const;
    // The lock file of the registry root that holds the program's settings.
    std::string settingsLockFile() const;
    Devices::DeviceManager& deviceManager();
    // Loads a store's tree; when the store's registry file cannot be read, writes one event
    // naming the file and the reason (again only after a load has worked in between).
    std::unique_ptr<Configuration::Group> loadStore(Configuration::Store& store, bool& reported);
    // After a store's lock was not taken: a lock file that is not a regular file (refused,
    // non-empty) is reported by one event naming it, again only after the lock was taken in
    // between; a stop that ended the wait is no fault.
    void reportStoreLock(const std::string& store, const std::string& refused, bool& reported);

    std::unique_ptr<Configuration::Store> m_scheduleStore;
    std::unique_ptr<Configuration::Store> m_smartPollStore;
    std::list<std::unique_ptr<TrimJob>> m_jobs;
    // On the backend's steady clock: a wall clock set back a day would otherwise hold scans,
    // polls and mail tries for that day.
    i64 m_nextSmartPoll = 0;  // microseconds, whole seconds
    u64 m_lastScan = 0;       // microseconds, whole seconds; 0 before the first scan
    std::unique_ptr<Devices::DeviceManager> m_deviceManager;
    u32 m_scanInterval = kDefaultScanInterval;
    bool m_startupMailHandled = false;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_rereadRequested{false};
    std::unique_ptr<ServiceBackend> m_backend;
    // Ends a send at once when the service is asked to stop.
    Mail::SendCancel m_mailCancel;
    long m_mailConnectTimeout = Mail::kSMTPConnectTimeoutMilliseconds;
    long m_mailTransferTimeout = Mail::kSMTPTransferTimeoutMilliseconds;
    long m_mailResponseTimeout = Mail::kSMTPResponseTimeoutSeconds;
    // A send of this poll failed at the transfer (for now only, when temporary).
    bool m_mailFailedThisPoll = false;
    bool m_mailFailureTemporary = false;
    std::string m_mailFailure;

    // A mail kept for another try, with the settings it was made with.
    struct WaitingMail {
        std::string from, to, server, subject, body;
        u32 attempts = 0;
        u64 nextAttempt = 0;  // microseconds, steady clock
        std::string failure;
    };
    // One more try of a mail: sent, kept for another try when the server refused it for now,
    // or reported as not sent. The sender's result, with why it failed in reason.
    int tryMail(WaitingMail mail, std::string& reason);
    // Keeps a mail that failed for now for its next try, or gives it up after its last.
    void keepForRetry(WaitingMail mail, const std::string& reason);
    std::deque<WaitingMail> m_mailQueue;
    bool m_scheduleStoreReported = false;
    // Runs this service started whose LastExec could not be saved to the schedule store: key
    // -> LastExec (seconds). Each counts as recorded when its schedule is next read, so that
    // the run is not started again at every scan, and the record is saved again until it is
    // kept. At most one entry per schedule of the store; emptied by the first save that works.
    std::map<std::string, u32> m_unrecordedRuns;
    // The last run this service started of each schedule, by key: when it started on the
    // steady clock, and the LastExec (seconds) the store holds for it. While the service runs
    // and the store still holds that LastExec, whether the schedule ran in the last twelve hours
    // is judged by the steady time and not by the date, which a wall clock stepped back and set
    // right again makes a day too old. A LastExec written by another program since (the user
    // interface) is judged by its date. At most one entry per schedule of the store.
    struct StartedRun {
        u64 steadySeconds = 0;
        u32 lastExec = 0;
    };
    std::map<std::string, StartedRun> m_runsStarted;
    bool m_scheduleSaveReported = false;
    bool m_smartPollStoreReported = false;
    bool m_scheduleLockReported = false;
    // Due schedules whose run was held back because the drives could not be attached, each
    // reported once until an attachment works.
    std::set<std::string> m_notAttachedReported;
    bool m_smartPollLockReported = false;
};

}  // namespace Service
