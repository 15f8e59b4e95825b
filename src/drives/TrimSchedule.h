// The TRIM schedule of one drive and the registry store that the user interface writes and the
// service reads: one group per drive, named by the drive's device key, holding ScheduleType,
// ScheduleData, LastExec and Enabled. Both programs run every read-change-save of the store
// while holding the system-wide lock "HARNWICK_SCHEDULE_UPDATE".
#pragma once

#include "runtime/Types.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Configuration {
class Group;
}
namespace Devices {
class PhysicalDevice;
}
namespace OEM {
class Group;
}
namespace Platform {
class NamedMutex;
}

namespace TrovikApp {

enum ScheduleType : i32 {
    stNone = 0,
    stDaily = 1,
    stWeekly = 2,
};

// Seconds in a day and in a week, and how long after its start a scheduled run may begin.
constexpr i32 kSecondsPerDay = 86400;
constexpr i32 kSecondsPerWeek = 7 * kSecondsPerDay;
constexpr i32 kScheduleWindowSeconds = 900;
// A schedule runs at most once in this many seconds.
constexpr u64 kScheduleGuardSeconds = 43200;
// A LastExec further ahead of the clock than this was recorded by a clock that has since been
// set back (a real-time clock ahead at boot, corrected later): it is brought back to now.
constexpr u64 kScheduleFutureToleranceSeconds = 300;

class TrimSchedule {
public:
    TrimSchedule() = default;

    // key = the drive's device key; dirty when it changed.
    void setDevice(Devices::PhysicalDevice* device);
    // Daily at seconds after local midnight (taken as unsigned, modulo one day).
    void setDaily(i32 seconds);
    // Weekly on day (0 = Sunday) at seconds after local midnight; the values are not checked
    // here (a schedule that does not parse is never due and does not load).
    void setWeekly(i32 day, i32 seconds);
    // No schedule.
    void clear();
    bool isFor(Devices::PhysicalDevice* device) const;

    // Writes the record into the group named by its key, replacing all the group held. False,
    // writing nothing, for a record without a schedule or a group of another name.
    bool store(Configuration::Group& group);
    // Reads the record from a group; false (the caller skips the drive) for a missing value, an
    // unknown type or data that does not parse. nowMicroseconds is the clock (microseconds since
    // 1970 UTC). A LastExec more than the tolerance ahead of it is taken as a run made now
    // (lastExec() then differs from the group's, and the caller saves it): kept as it was, it
    // would hold the schedule's runs back until the clock reached it again.
    bool load(Configuration::Group& group);
    bool load(Configuration::Group& group, u64 nowMicroseconds);

    // Whether the service should run the schedule now: switched on, not run in the last
    // twelve hours, and the local time inside the fifteen minutes from the scheduled time.
    bool isDue() const;
    bool isDue(u64 nowMicroseconds) const;
    // The same, with the time since the schedule's last run as the caller measured it on a clock
    // that only goes forward (the service, for a run it started itself): that time decides the
    // twelve hours in place of the difference to LastExec. A wall clock stepped back and then set
    // right makes a run made meanwhile look a day old by its date.
    bool isDue(u64 nowMicroseconds, std::optional<u64> secondsSinceLastRun) const;
    // LastExec = now; dirty.
    void markExecuted();

    // Seconds of a valid daily or weekly schedule, else 0.
    i32 timeOfDay() const;
    // Day of a valid weekly schedule, else -1.
    i32 dayOfWeek() const;

    u64 lastExec() const { return m_lastExec; }
    const std::string& key() const { return m_key; }
    ScheduleType type() const { return m_type; }
    const std::string& data() const { return m_data; }
    bool enabled() const { return m_enabled; }
    // Switching the schedule on or off does not make the record dirty by itself.
    void setEnabled(bool enabled) { m_enabled = enabled; }
    bool dirty() const { return m_dirty; }
    void setDirty(bool dirty) { m_dirty = dirty; }

private:
    void setScheduleData(ScheduleType type, const std::string& data);

    u64 m_lastExec = 0;
    std::string m_key;
    ScheduleType m_type = stNone;
    std::string m_data;
    bool m_enabled = false;
    bool m_dirty = false;
};

// "seconds": valid when the whole text is a number (decimal, 0x hexadecimal or 0 octal) of at
// most one day. seconds is written also when the text is not valid.
bool parseDaily(const std::string& text, i32* seconds);
// "day.seconds" with day 0..6 and seconds as for parseDaily. seconds is written when the part
// after the dot parsed, also when the day is not valid.
bool parseWeekly(const std::string& text, i32* day, i32* seconds);

// The name of a drive in the schedule and SMART-poll stores: model + " (" + serial + ")". The
// texts come from the drive, so '%', '\' and '/' and control characters are written as %XX: a
// '\' would nest registry keys and a '/' would read back as a path of the settings tree. Empty
// for no device.
std::string scheduleDeviceKey(Devices::PhysicalDevice* device);

// The registry key of the schedule store: the OEM text "Settings/ScheduleRegistryPath" (empty
// when the value is not a text; a missing value raises OEM::OEMError).
std::string scheduleRegistryPath(const OEM::Group& oem);

// Asked while a store's lock is awaited: true ends the wait (a stop of the program).
using LockStopRequest = std::function<bool()>;

// Opens the named mutex of a shared store and waits until the caller owns it. A creation that
// failed is tried again every 100 ms, except where a file of the lock is not a regular file (a
// FIFO, a socket, a device, a folder, a link, which no retry mends): that one is refused at
// once, its path in refusedFile (when given). Both waits ask stopRequested (when given) and the
// thread's stop (Platform::ThreadStopScope) at least every 100 ms and end when one answers true.
// Null when the lock was refused or a stop came.
std::unique_ptr<Platform::NamedMutex> takeStoreLock(const std::string& name, const LockStopRequest& stopRequested = {},
                                                    std::string* refusedFile = nullptr);
// Releases a lock got from takeStoreLock and closes it; nothing when there is none.
void closeStoreLock(std::unique_ptr<Platform::NamedMutex>& lock);

// The process's hold on "HARNWICK_SCHEDULE_UPDATE". lockScheduleStore waits until this process
// owns it (a lock whose holder died is taken), as takeStoreLock does; false when it does not
// own it then, and the store must not be used. closeScheduleStoreLock releases it.
bool lockScheduleStore(const LockStopRequest& stopRequested = {}, std::string* refusedFile = nullptr);
void closeScheduleStoreLock();

}  // namespace TrovikApp
