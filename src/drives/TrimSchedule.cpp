/*
 * Keeps one drive's TRIM schedule as a record of key, type, data text, last run time and an on/off
 * switch, and moves that record to and from a configuration group. The setters turn a daily or
 * weekly time into the data text and mark the record dirty only when something actually changes.
 * store writes the group and load reads it back. isDue parses the data text again on every call to
 * decide whether a run should start now. A process-wide handle on a named mutex serializes use of
 * the store: lockScheduleStore takes it once through takeStoreLock, which retries creation and
 * then waits in slices, and closeScheduleStoreLock gives it back.
 */
#include "drives/TrimSchedule.h"

#include "devices/DeviceModel.h"
#include "framework/Group.h"
#include "framework/OEMGroup.h"
#include "platform/ErrorReturning.h"
#include "platform/Errors.h"
#include "platform/FileIO.h"
#include "platform/NamedObjects.h"
#include "runtime/Log.h"
#include "runtime/Timestamp.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace TrovikApp {

namespace {

// Name of the system-wide mutex taken around the store; the four names after it are the value
// names inside each drive's group.
const char* const kScheduleLockName = "HARNWICK_SCHEDULE_UPDATE";
const char* const kScheduleType = "ScheduleType";
const char* const kScheduleData = "ScheduleData";
const char* const kLastExec = "LastExec";
const char* const kEnabled = "Enabled";

// Last-run times are held in microseconds but are stored and compared in whole seconds.
constexpr u64 kMicrosecondsPerSecond = 1000000;

// The process's one handle of the schedule lock, held between lockScheduleStore and
// closeScheduleStoreLock.
std::unique_ptr<Platform::NamedMutex> g_scheduleLock;

// A number that must use its whole text and lie in 0..maximum. The C library's automatic base
// applies (0x hexadecimal, leading 0 octal).
bool parseWholeNumber(const std::string& text, long maximum, i32* value)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    long number = std::strtol(begin, &end, 0);
    *value = static_cast<i32>(number);
    // Examples: "0x10" gives 16 and passes; "12abc" stops at 'a' and fails; "-5" parses but fails
    // the lower bound.
    return *end == '\0' && number >= 0 && number <= maximum;
}

// Where a window of kScheduleWindowSeconds from begin lies within a cycle of period seconds;
// a window that passes the end of the cycle goes on at its start.
bool insideWindow(i64 begin, i64 now, i64 period)
{
    if (begin + kScheduleWindowSeconds < period)
        return begin <= now && now < begin + kScheduleWindowSeconds;
    // Example for a day (period 86400): begin 86000 runs past the end, so the window covers
    // 86000..86399 and then 0..499, because 86000 + 900 - 86400 = 500.
    return now >= begin || now < begin + kScheduleWindowSeconds - period;
}

}  // namespace

// Only a changed key dirties the record, so calling this again for the same drive leaves a clean
// record clean.
void TrimSchedule::setDevice(Devices::PhysicalDevice* device)
{
    std::string key = scheduleDeviceKey(device);
    if (key != m_key) {
        m_key = key;
        m_dirty = true;
    }
}

// Shared by setDaily, setWeekly and clear. The dirty flag is raised only when the type or the text
// differ, so setting the same schedule again does not force a save.
void TrimSchedule::setScheduleData(ScheduleType type, const std::string& data)
{
    if (type != m_type || data != m_data) {
        m_type = type;
        m_data = data;
        m_dirty = true;
    }
}

void TrimSchedule::setDaily(i32 seconds)
{
    // The cast wraps a negative count before the modulo: -1 becomes 4294967295, and 4294967295 %
    // 86400 = 23295, which is stored as "23295".
    setScheduleData(stDaily, std::to_string(static_cast<u32>(seconds) % kSecondsPerDay));
}

void TrimSchedule::setWeekly(i32 day, i32 seconds)
{
    // Example: day 1 at 9000 seconds gives the text "1.9000".
    setScheduleData(stWeekly, std::to_string(day) + "." + std::to_string(seconds));
}

void TrimSchedule::clear() { setScheduleData(stNone, std::string()); }

// Compares escaped keys, so a null device matches only a record whose key is empty.
bool TrimSchedule::isFor(Devices::PhysicalDevice* device) const { return m_key == scheduleDeviceKey(device); }

bool TrimSchedule::store(Configuration::Group& group)
{
    if (group.name() != m_key || m_type == stNone || m_data.empty())
        return false;
    // Clearing first removes any value the group held that the four writes below would not
    // replace.
    group.clear();
    group.getValue(kScheduleType)->setInteger(m_type);
    group.getValue(kScheduleData)->setString(m_data);
    // Whole seconds as an unsigned 32-bit number: good until 2106.
    group.getValue(kLastExec)->setInteger(static_cast<i32>(static_cast<u32>(m_lastExec / kMicrosecondsPerSecond)));
    group.getValue(kEnabled)->setInteger(m_enabled ? 1 : 0);
    // Only a completed write clears dirty; the early return above leaves the flag as it was.
    m_dirty = false;
    return true;
}

// Uses the current wall clock for the future-time check.
bool TrimSchedule::load(Configuration::Group& group) { return load(group, Utils::Timestamp::nowMicroseconds()); }

bool TrimSchedule::load(Configuration::Group& group, u64 nowMicroseconds)
{
    Configuration::Value* typeValue = group.findValue(kScheduleType);
    Configuration::Value* dataValue = group.findValue(kScheduleData);
    Configuration::Value* enabledValue = group.findValue(kEnabled);
    if (!typeValue || !dataValue || !enabledValue)
        return false;

    // LastExec is stored as an unsigned 32-bit count of seconds; read as signed, every time
    // after January 2038 would look negative and the group would never load again.
    u64 lastExec = 0;
    // A missing LastExec stays 0, so the twelve-hour guard in isDue passes at once.
    if (Configuration::Value* last = group.findValue(kLastExec))
        lastExec = static_cast<u64>(static_cast<u32>(last->asInteger())) * kMicrosecondsPerSecond;
    // Compared in whole seconds. Example: a LastExec 301 s ahead exceeds the 300 s tolerance and
    // is reset; one 300 s ahead is kept.
    if (lastExec / kMicrosecondsPerSecond > nowMicroseconds / kMicrosecondsPerSecond + kScheduleFutureToleranceSeconds) {
        LOG_WARNING << "The last run of the schedule of " << group.name() << " is recorded "
                    << (lastExec - nowMicroseconds) / kMicrosecondsPerSecond
                    << " s ahead of the clock, which was set back since; it is taken as made now";
        // Rounded down to a whole second, so the value comes back unchanged after store writes it
        // as seconds.
        lastExec = nowMicroseconds / kMicrosecondsPerSecond * kMicrosecondsPerSecond;
    }

    i32 typeNumber = typeValue->asInteger();
    std::string data = dataValue->asString();
    m_enabled = enabledValue->asInteger() != 0;
    m_dirty = false;

    switch (typeNumber) {
    case stNone:
        m_type = stNone;
        m_key = group.name();
        m_lastExec = lastExec;
        m_data.clear();
        return true;
    case stDaily: {
        i32 seconds = 0;
        if (!parseDaily(data, &seconds))
            return false;
        m_key = group.name();
        m_lastExec = lastExec;
        // Goes through setDaily rather than assigning directly, so the text is rewritten in
        // decimal (a stored "0x10" becomes "16"). When the record held another type or text
        // before, this marks it dirty again after it was cleared above.
        setDaily(seconds);
        return true;
    }
    case stWeekly: {
        i32 day = 0;
        i32 seconds = 0;
        if (!parseWeekly(data, &day, &seconds))
            return false;
        m_key = group.name();
        m_lastExec = lastExec;
        // As for daily: the weekly text is rebuilt in decimal from the parsed numbers.
        setWeekly(day, seconds);
        return true;
    }
    default:
        return false;
    }
}

bool TrimSchedule::isDue() const { return isDue(Utils::Timestamp::nowMicroseconds()); }

// Without a measured interval, the twelve-hour guard falls back to the difference from LastExec.
bool TrimSchedule::isDue(u64 nowMicroseconds) const { return isDue(nowMicroseconds, std::nullopt); }

bool TrimSchedule::isDue(u64 nowMicroseconds, std::optional<u64> secondsSinceLastRun) const
{
    // A record with no key, no data, a cleared type or the switch off is never due.
    if (m_key.empty() || m_data.empty() || m_type == stNone || !m_enabled)
        return false;
    // Unsigned: a LastExec ahead of the clock gives a huge difference and never blocks a run.
    const u64 sinceLast = secondsSinceLastRun ? *secondsSinceLastRun
                                              : nowMicroseconds / kMicrosecondsPerSecond - m_lastExec / kMicrosecondsPerSecond;
    // The bound is inclusive: exactly 43200 s after the last run is still not due, so a run at
    // 02:00:00 blocks the next one until 14:00:01.
    if (sinceLast <= kScheduleGuardSeconds)
        return false;

    // The window is checked in local time, so the schedule follows the machine's time zone.
    Utils::DateTime local = Utils::Timestamp(nowMicroseconds).toLocal();
    i64 secondOfDay = local.hour * 3600 + local.minute * 60 + local.second;
    if (m_type == stDaily) {
        i32 start = 0;
        if (!parseDaily(m_data, &start))
            return false;
        return insideWindow(start, secondOfDay, kSecondsPerDay);
    }
    if (m_type == stWeekly) {
        i32 day = 0;
        i32 seconds = 0;
        if (!parseWeekly(m_data, &day, &seconds))
            return false;
        // Example: weekday 2 at 01:00 gives 2 × 86400 + 3600 = 176400 within the 604800-second
        // week; a start late on the week's last day wraps through insideWindow into day 0.
        i64 secondOfWeek = static_cast<i64>(local.weekday) * kSecondsPerDay + secondOfDay;
        return insideWindow(static_cast<i64>(day) * kSecondsPerDay + seconds, secondOfWeek, kSecondsPerWeek);
    }
    return false;
}

void TrimSchedule::markExecuted()
{
    // Takes the wall clock, not the forward-only interval that some callers pass to isDue.
    m_lastExec = Utils::Timestamp::nowMicroseconds();
    m_dirty = true;
}

// Parses the text again on each call; text that does not parse gives 0, the same answer as
// midnight.
i32 TrimSchedule::timeOfDay() const
{
    i32 day = 0;
    i32 seconds = 0;
    if (m_type == stDaily && parseDaily(m_data, &seconds))
        return seconds;
    if (m_type == stWeekly && parseWeekly(m_data, &day, &seconds))
        return seconds;
    return 0;
}

i32 TrimSchedule::dayOfWeek() const
{
    i32 day = 0;
    i32 seconds = 0;
    if (m_type == stWeekly && parseWeekly(m_data, &day, &seconds))
        return day;
    return -1;
}

// The upper bound is inclusive, so 86400 is accepted.
bool parseDaily(const std::string& text, i32* seconds) { return parseWholeNumber(text, kSecondsPerDay, seconds); }

bool parseWeekly(const std::string& text, i32* day, i32* seconds)
{
    // Splits at the first dot, so a second dot stays in the seconds part and makes that part fail.
    std::size_t dot = text.find('.');
    if (dot == std::string::npos)
        return false;
    if (!parseWholeNumber(text.substr(dot + 1), kSecondsPerDay, seconds))
        return false;
    return parseWholeNumber(text.substr(0, dot), 6, day);
}

std::string scheduleDeviceKey(Devices::PhysicalDevice* device)
{
    if (!device)
        return std::string();
    const char* model = device->getHardwareModel();
    const char* serial = device->getHardwareSerial();
    // A missing model or serial becomes empty text, but the " (" and ")" frame remains. Example:
    // model "SSD 1" and serial "A/B" give "SSD 1 (A%2FB)".
    std::string plain = std::string(model ? model : "") + " (" + (serial ? serial : "") + ")";
    static const char hex[] = "0123456789ABCDEF";
    std::string key;
    for (unsigned char c : plain) {
        // '%' itself is escaped so that a literal "%2F" in a drive's text cannot read back as an
        // escaped '/'. Bytes 0x80 and above pass through unchanged.
        if (c == '%' || c == '\\' || c == '/' || c < 0x20 || c == 0x7F) {
            key += '%';
            key += hex[c >> 4];
            key += hex[c & 15];
        } else {
            key += static_cast<char>(c);
        }
    }
    return key;
}

std::string scheduleRegistryPath(const OEM::Group& oem)
{
    return oem.value("Settings/ScheduleRegistryPath").variant().getString();
}

std::unique_ptr<Platform::NamedMutex> takeStoreLock(const std::string& name, const LockStopRequest& stopRequested,
                                                    std::string* refusedFile)
{
    // The caller's stop and the thread's own (a program's main thread, the service's body).
    const std::function<bool()> stopped = [&stopRequested] {
        return (stopRequested && stopRequested()) || Platform::threadStopRequested();
    };
    std::unique_ptr<Platform::NamedMutex> lock;
    bool reported = false;
    // First phase: retry until a handle exists at all, before any attempt to own the mutex.
    while (!lock) {
        bool existed = false;
        std::string failedFile;
        lock = Platform::NamedMutex::create(name, existed, failedFile, stopped);
        if (lock)
            break;
        const i32 error = Platform::lastError();
        // Something other than a regular file holds a file of the lock: trying again changes
        // nothing, and the caller reports it.
        if (!failedFile.empty() &&
            (error == Platform::ERROR_OPEN_FAILED || error == Platform::ERROR_CANT_RESOLVE_FILENAME)) {
            LOG_ERROR << "Could not create the lock " << name << ": " << failedFile << " is not a regular file";
            if (refusedFile)
                *refusedFile = failedFile;
            return nullptr;
        }
        if (stopped()) {
            LOG_INFO << "Stopped while creating the lock " << name;
            return nullptr;
        }
        // The warning is logged once per call, not on every 100 ms retry.
        if (!reported) {
            LOG_WARNING << "Could not create the lock " << name << (failedFile.empty() ? "" : " (" + failedFile + ")")
                        << " (error " << error << "); trying again every 100 ms";
            reported = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A holder may keep the lock for long (or be halted): waited for in slices, each followed by
    // a look at the stop.
    const u32 slice = 100;
    bool waitLogged = false;
    for (;;) {
        i32 error = 0;
        const Platform::NamedMutex::WaitResult result = Platform::waitNamedMutex(*lock, slice, error);
        if (result == Platform::NamedMutex::WaitResult::Taken)
            return lock;
        if (result == Platform::NamedMutex::WaitResult::Failed) {
            // As before: a wait that failed leaves the caller with the handle, unowned.
            LOG_ERROR << "Could not take the lock " << name << " (error " << error << ")";
            return lock;
        }
        // When a slice times out and a stop is asked, the handle is dropped and the caller gets
        // null, owning nothing.
        if (stopped()) {
            LOG_INFO << "Stopped while waiting for the lock " << name;
            return nullptr;
        }
        if (!waitLogged) {
            LOG_INFO << "Waiting for the lock " << name << ", which another process holds";
            waitLogged = true;
        }
    }
}

// Gives up ownership while the object still exists, and only then closes the handle.
void closeStoreLock(std::unique_ptr<Platform::NamedMutex>& lock)
{
    if (!lock)
        return;
    lock->release();
    lock.reset();
}

bool lockScheduleStore(const LockStopRequest& stopRequested, std::string* refusedFile)
{
    // Once the lock is held, a second call returns true without waiting or taking it again, and a
    // single closeScheduleStoreLock releases it.
    if (g_scheduleLock)
        return true;
    g_scheduleLock = takeStoreLock(kScheduleLockName, stopRequested, refusedFile);
    return g_scheduleLock != nullptr;
}

void closeScheduleStoreLock() { closeStoreLock(g_scheduleLock); }

}  // namespace TrovikApp
