// The TRIM schedule record, its registry group, the due rule the service applies and the lock
// that the user interface and the service share.
#include "drives/TrimSchedule.h"

#include "StoreTestSupport.h"
#include "framework/Group.h"
#include "framework/StoreWindowsRegistry.h"
#include "platform/FileIO.h"
#include "platform/NamedObjects.h"
#include "platform/Paths.h"
#include "runtime/Timestamp.h"
#include "support/SocketFile.h"
#include "support/TempRoot.h"

#include "support/ZoneGuard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

namespace TrimScheduleTestUnit {  // the unit's own names: test binaries are unity builds

using namespace TrovikApp;

namespace {

// Timestamps count microseconds while the stored LastExec counts seconds; multiplying by this
// turns one into the other, e.g. 1799999000 s becomes 1799999000 * kSecond.
constexpr u64 kSecond = 1000000;
// One registry key shared by this process and the probe child processes, so both sides of the
// store test read and write the same groups.
const char* const kKey = "HKLM\\SOFTWARE\\Veldrin\\Test\\Schedules";

// Microseconds of a local wall-clock time in the current zone (month 1..12).
u64 localTime(int year, int month, int day, int hour, int minute, int second)
{
    Utils::DateTime t;
    t.year = year;
    // The DateTime month counts from 0 while callers pass 1..12, so December (12) is stored as 11.
    t.month = month - 1;
    t.day = day;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    Utils::Timestamp stamp(0);
    // A local time the zone cannot convert fails the test here but still returns whatever value
    // the stamp holds.
    EXPECT_TRUE(stamp.fromLocal(t));
    return stamp.value();
}

// A schedule group as the store holds it; a value is left out when its text is null.
void fillGroup(Configuration::Group& group, const char* type, const char* data, const char* lastExec, const char* enabled)
{
    // Each value is written only when its text is given, so a case can leave out exactly the value
    // whose absence it tests.
    if (type)
        group.getValue("ScheduleType")->setInteger(std::atoi(type));
    if (data)
        group.getValue("ScheduleData")->setString(data);
    if (lastExec)
        group.getValue("LastExec")->setInteger(static_cast<i32>(std::strtoul(lastExec, nullptr, 10)));
    if (enabled)
        group.getValue("Enabled")->setInteger(std::atoi(enabled));
}

}  // namespace

TEST(TrimSchedule, ChangesMakeTheRecordDirty)
{
    TrimSchedule s;
    EXPECT_EQ(s.type(), stNone);
    EXPECT_FALSE(s.dirty());
    EXPECT_FALSE(s.enabled());

    // A time beyond one day wraps: 90000 % 86400 = 3600, so the data becomes "3600".
    s.setDaily(90000);
    EXPECT_EQ(s.data(), "3600");
    EXPECT_EQ(s.type(), stDaily);
    EXPECT_TRUE(s.dirty());
    EXPECT_EQ(s.timeOfDay(), 3600);
    // A daily schedule has no weekday, shown as -1.
    EXPECT_EQ(s.dayOfWeek(), -1);

    StoreTest::IdentityDrive drive("Model", "S1");
    s.setDevice(&drive);
    EXPECT_EQ(s.key(), "Model (S1)");
    EXPECT_TRUE(s.isFor(&drive));
    Configuration::Group group("", "Model (S1)");
    // Storing into the group named by the record's key clears the dirty flag.
    ASSERT_TRUE(s.store(group));
    EXPECT_FALSE(s.dirty());
    // Setting the same daily time and the same drive again leaves the record clean, and so does
    // setEnabled.
    s.setDaily(3600);
    s.setDevice(&drive);
    EXPECT_FALSE(s.dirty());
    s.setEnabled(true);
    EXPECT_FALSE(s.dirty());

    // A negative time is taken as unsigned, modulo one day.
    s.setDaily(-1);
    // -1 as unsigned is 4294967295, and 4294967295 % 86400 = 23295, so the data reads "23295".
    EXPECT_EQ(s.data(), std::to_string(4294967295u % 86400));

    s.setWeekly(1, 7200);
    EXPECT_EQ(s.data(), "1.7200");
    EXPECT_EQ(s.type(), stWeekly);
    EXPECT_EQ(s.dayOfWeek(), 1);
    EXPECT_EQ(s.timeOfDay(), 7200);
    s.setDirty(false);
    // Clearing a record that holds a schedule marks it dirty; clearing one that is already empty,
    // as below, leaves it clean.
    s.clear();
    EXPECT_TRUE(s.dirty());
    EXPECT_EQ(s.data(), "");
    s.setDirty(false);
    s.clear();
    EXPECT_FALSE(s.dirty());

    StoreTest::IdentityDrive other("Model", "S2");
    // The drive differs only by serial, which is enough for the record not to match it.
    EXPECT_FALSE(s.isFor(&other));
}

TEST(TrimSchedule, Parsers)
{
    struct Case {
        const char* text;
        bool valid;
        i32 seconds;
    };
    // The text is read with a base prefix: "0x0E10" is hexadecimal 3600 and "010" octal 8; empty
    // reads as 0, 86400 is the last valid value and 86401 is refused.
    const Case daily[] = {
        {"3600", true, 3600}, {"0x0E10", true, 3600}, {"010", true, 8},    {"", true, 0},
        {"86400", true, 86400}, {"86401", false, 0}, {"-1", false, 0},    {"12a", false, 0},
        // Wider than 32 bits: must not wrap to a small valid time.
        {"4294967296", false, 0},
    };
    for (const Case& c : daily) {
        // Seeded with -7 so a parser that never writes the output is caught; the value is checked
        // only for valid texts.
        i32 seconds = -7;
        EXPECT_EQ(parseDaily(c.text, &seconds), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(seconds, c.seconds) << c.text;
        }
    }

    struct WeeklyCase {
        const char* text;
        bool valid;
        i32 day;
        i32 seconds;
    };
    // The day runs 0..6 and the separator must be a single dot; hexadecimal is accepted on both
    // sides ("0x6.0x10" is day 6, 16 s).
    const WeeklyCase weekly[] = {
        {"1.7200", true, 1, 7200}, {"6.85800", true, 6, 85800}, {"0x6.0x10", true, 6, 16},
        {"7.100", false, 0, 100},  {"1.86401", false, 0, 0},    {"1-100", false, 0, 0},
        {"-1.100", false, 0, 100}, {"1.2.3", false, 0, 0},
    };
    for (const WeeklyCase& c : weekly) {
        i32 day = -7;
        i32 seconds = -7;
        EXPECT_EQ(parseWeekly(c.text, &day, &seconds), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(day, c.day) << c.text;
        }
        // For "7.100" and "-1.100" the seconds are still expected to come out as 100 though the
        // whole text is refused; cases listing 0 seconds skip this check.
        if (c.seconds) {
            EXPECT_EQ(seconds, c.seconds) << c.text;
        }
    }
}

TEST(TrimSchedule, DeviceKeysCannotNestKeysOrPaths)
{
    struct Case {
        const char* model;
        const char* serial;
        const char* key;
    };
    // Keys are "model (serial)"; '/' and '\' become %2F and %5C, '%' itself becomes %25 so "M%2F"
    // cannot read as an escaped slash, and control characters are escaped as well.
    const Case cases[] = {
        {"Model X", "S1", "Model X (S1)"},
        {"Model", "A/B", "Model (A%2FB)"},
        {"Model", "A\\B", "Model (A%5CB)"},
        {"M%2F", "x", "M%252F (x)"},
        {"M\n", "\t", "M%0A (%09)"},
    };
    for (const Case& c : cases) {
        StoreTest::IdentityDrive drive(c.model, c.serial);
        EXPECT_EQ(scheduleDeviceKey(&drive), c.key) << c.serial;
    }
    EXPECT_EQ(scheduleDeviceKey(nullptr), "");
}

TEST(TrimSchedule, StoreWritesTheFourValuesOnly)
{
    TrimSchedule s;
    StoreTest::IdentityDrive drive("Model", "S1");
    s.setDevice(&drive);

    Configuration::Group group("", "Model (S1)");
    group.getValue("Stale")->setString("x");
    group.getGroup("Child");
    // Without a schedule nothing is written.
    EXPECT_FALSE(s.store(group));
    // A refused store writes nothing: the group still holds only its one "Stale" value.
    EXPECT_EQ(group.valueCount(), 1);

    s.setWeekly(2, 60);
    s.setEnabled(true);
    Configuration::Group wrong("", "Other (S2)");
    // A group whose name is not the record's key is refused and the record stays dirty.
    EXPECT_FALSE(s.store(wrong));
    EXPECT_EQ(wrong.valueCount(), 0);
    EXPECT_TRUE(s.dirty());

    ASSERT_TRUE(s.store(group));
    EXPECT_EQ(group.groupCount(), 0);
    // A successful store leaves exactly the four values in fixed order: the stale value and the
    // child group are gone.
    ASSERT_EQ(group.valueCount(), 4);
    EXPECT_EQ(group.valueAt(0)->name(), "ScheduleType");
    EXPECT_EQ(group.valueAt(0)->asInteger(), 2);
    EXPECT_EQ(group.valueAt(1)->name(), "ScheduleData");
    EXPECT_EQ(group.valueAt(1)->asString(), "2.60");
    EXPECT_EQ(group.valueAt(2)->name(), "LastExec");
    EXPECT_EQ(group.valueAt(2)->asInteger(), 0);
    EXPECT_EQ(group.valueAt(3)->name(), "Enabled");
    EXPECT_EQ(group.valueAt(3)->asInteger(), 1);
}

TEST(TrimSchedule, LoadCases)
{
    // Both clocks are microseconds; 2200000000 s would be negative as a signed 32-bit number.
    const u64 now = 1800000000ull * kSecond;
    // Past 2038 the seconds no longer fit a signed 32-bit number.
    const u64 late = 2200000000ull * kSecond;
    struct Case {
        const char* what;
        u64 now;
        const char* type;
        const char* data;
        const char* lastExec;
        const char* enabled;
        bool loads;
        ScheduleType loadedType;
        const char* loadedData;
        u64 loadedLastExec;
    };
    // A LastExec up to 300 s ahead of now loads as written; anything further ahead becomes now.
    // Type 0 loads as no schedule with empty data yet keeps its LastExec, and any missing or
    // unparsable required value fails the load and leaves the record empty.
    const Case cases[] = {
        {"daily", now, "1", "3600", "1799999000", "1", true, stDaily, "3600", 1799999000ull * kSecond},
        {"hexadecimal data is written back decimal", now, "1", "0x0E10", "0", "1", true, stDaily, "3600", 0},
        {"weekly", now, "2", "6.85800", "0", "0", true, stWeekly, "6.85800", 0},
        {"no schedule", now, "0", "junk", "5", "1", true, stNone, "", 5 * kSecond},
        {"LastExec may be missing", now, "1", "60", nullptr, "1", true, stDaily, "60", 0},
        {"300 s ahead loads", now, "1", "60", "1800000300", "1", true, stDaily, "60", 1800000300ull * kSecond},
        // Recorded before the clock was set back: taken as a run made now, not skipped until the
        // clock catches up.
        {"301 s ahead is brought back to now", now, "1", "60", "1800000301", "1", true, stDaily, "60", now},
        {"a day ahead is brought back to now", now, "1", "60", "1800086400", "1", true, stDaily, "60", now},
        {"LastExec after 2038", late, "1", "60", "2199990000", "1", true, stDaily, "60", 2199990000ull * kSecond},
        {"no Enabled", now, "1", "60", "0", nullptr, false, stNone, "", 0},
        {"no ScheduleData", now, "1", nullptr, "0", "1", false, stNone, "", 0},
        {"no ScheduleType", now, nullptr, "60", "0", "1", false, stNone, "", 0},
        {"unknown type", now, "3", "60", "0", "1", false, stNone, "", 0},
        {"daily data out of range", now, "1", "86401", "0", "1", false, stNone, "", 0},
        {"weekly data without a dot", now, "2", "1-100", "0", "1", false, stNone, "", 0},
    };
    for (const Case& c : cases) {
        Configuration::Group group("", "Model (S1)");
        fillGroup(group, c.type, c.data, c.lastExec, c.enabled);
        TrimSchedule s;
        EXPECT_EQ(s.load(group, c.now), c.loads) << c.what;
        EXPECT_EQ(s.type(), c.loadedType) << c.what;
        EXPECT_EQ(s.data(), c.loadedData) << c.what;
        EXPECT_EQ(s.lastExec(), c.loadedLastExec) << c.what;
        // Only a loaded record takes the group's name as its key.
        EXPECT_EQ(s.key(), c.loads ? "Model (S1)" : "") << c.what;
        if (c.loads && c.loadedType != stNone) {
            // Written back, the group holds the same schedule.
            Configuration::Group back("", "Model (S1)");
            ASSERT_TRUE(s.store(back)) << c.what;
            EXPECT_EQ(back.findValue("ScheduleData")->asString(), c.loadedData) << c.what;
            // LastExec is stored as 32 bits, so it is read back as unsigned before comparing with
            // the seconds, which makes 2199990000 match.
            EXPECT_EQ(static_cast<u32>(back.findValue("LastExec")->asInteger()), c.loadedLastExec / kSecond) << c.what;
        }
    }
}

TEST(TrimSchedule, DueRuleOnTheClock)
{
    // 12 December 2026 is a Saturday.
    struct Case {
        const char* what;
        const char* zone;
        const char* type;
        const char* data;
        // Days above 100 stand for July, day minus 100, so the summer-time cases can use dates
        // under daylight saving.
        int day, hour, minute, second;  // local time in December 2026 (July for day > 100)
        i64 lastExecAgo;                // seconds before now; 0 = never run
        bool enabled;
        bool due;
    };
    // The window runs 15 minutes from the set time: 86100 (23:55) is due until 00:09:59 next day,
    // and 3600 until 01:14:59. Weekly "6.85800" is Saturday 23:50 to Sunday 00:04:59, "1" is
    // Monday. A run exactly 12 hours ago still blocks; 12 hours and a second does not.
    const Case cases[] = {
        {"before the window", "UTC0", "1", "86100", 12, 23, 54, 59, 0, true, false},
        {"window opens", "UTC0", "1", "86100", 12, 23, 55, 0, 0, true, true},
        {"across midnight", "UTC0", "1", "86100", 13, 0, 9, 59, 0, true, true},
        {"window closed", "UTC0", "1", "86100", 13, 0, 10, 0, 0, true, false},
        {"plain window", "UTC0", "1", "3600", 13, 1, 14, 59, 0, true, true},
        {"after plain window", "UTC0", "1", "3600", 13, 1, 15, 0, 0, true, false},
        {"midnight itself", "UTC0", "1", "86400", 13, 0, 14, 59, 0, true, true},
        {"Saturday evening", "UTC0", "2", "6.85800", 12, 23, 50, 0, 0, true, true},
        {"Saturday into Sunday", "UTC0", "2", "6.85800", 13, 0, 4, 59, 0, true, true},
        {"Sunday after the window", "UTC0", "2", "6.85800", 13, 0, 5, 0, 0, true, false},
        {"other day, same time", "UTC0", "2", "6.85800", 11, 23, 50, 0, 0, true, false},
        {"Monday", "UTC0", "2", "1.7200", 14, 2, 0, 0, 0, true, true},
        {"ran 11 hours ago", "UTC0", "1", "3600", 13, 1, 0, 0, 11 * 3600, true, false},
        {"ran exactly 12 hours ago", "UTC0", "1", "3600", 13, 1, 0, 0, 12 * 3600, true, false},
        {"ran 12 hours and a second ago", "UTC0", "1", "3600", 13, 1, 0, 0, 12 * 3600 + 1, true, true},
        {"LastExec 200 s ahead does not block", "UTC0", "1", "3600", 13, 1, 0, 0, -200, true, true},
        {"disabled", "UTC0", "1", "3600", 13, 1, 0, 0, 0, false, false},
        // Local time decides: 01:00 summer time in Central Europe is 23:00 UTC.
        {"local summer time", "CET-1CEST,M3.5.0,M10.5.0/3", "1", "3600", 115, 1, 5, 0, 0, true, true},
        {"same instant in UTC", "UTC0", "1", "3600", 114, 23, 5, 0, 0, true, false},
    };
    for (const Case& c : cases) {
        // Each case runs in its own time zone, which the guard restores when it ends.
        TestSupport::ZoneGuard zone(c.zone);
        u64 now = c.day > 100 ? localTime(2026, 7, c.day - 100, c.hour, c.minute, c.second)
                              : localTime(2026, 12, c.day, c.hour, c.minute, c.second);
        // The stored LastExec is in seconds; a negative lastExecAgo gives a time ahead of now.
        u64 lastExec = c.lastExecAgo == 0 ? 0 : static_cast<u64>(static_cast<i64>(now / kSecond) - c.lastExecAgo);
        Configuration::Group group("", "Model (S1)");
        std::string last = std::to_string(lastExec);
        fillGroup(group, c.type, c.data, last.c_str(), c.enabled ? "1" : "0");
        TrimSchedule s;
        // Loading with the same now keeps a LastExec up to 300 s ahead as it is, which the "200 s
        // ahead" case relies on.
        ASSERT_TRUE(s.load(group, now)) << c.what;
        EXPECT_EQ(s.isDue(now), c.due) << c.what;
    }

    // A schedule past 2038 is still run: Thursday 2 January 2070, 01:05 UTC.
    TestSupport::ZoneGuard zone("UTC0");
    const u64 now = localTime(2070, 1, 2, 1, 5, 0);
    Configuration::Group group("", "Model (S1)");
    // The last run is a day back, at more than 3.1 billion seconds, past the signed 32-bit range.
    fillGroup(group, "1", "3600", std::to_string(now / kSecond - 86400).c_str(), "1");
    TrimSchedule s;
    ASSERT_TRUE(s.load(group, now));
    EXPECT_TRUE(s.isDue(now));

    // The time since the last run as the caller measured it decides the twelve hours in place
    // of LastExec: a run a minute ago whose date reads a day old, and one 13 hours ago whose date
    // reads an hour old.
    for (const auto& [lastExecAgo, measured, due] :
         {std::tuple<u64, u64, bool>{86400, 60, false}, {3600, 13 * 3600, true}, {86400, 12 * 3600, false}}) {
        Configuration::Group measuredGroup("", "Model (S1)");
        fillGroup(measuredGroup, "1", "3600", std::to_string(now / kSecond - lastExecAgo).c_str(), "1");
        TrimSchedule m;
        ASSERT_TRUE(m.load(measuredGroup, now));
        EXPECT_EQ(m.isDue(now, measured), due) << lastExecAgo << " " << measured;
        // Passing no measured time behaves as the one-argument call.
        EXPECT_EQ(m.isDue(now, std::nullopt), m.isDue(now));
    }

    // A record without a key is never due.
    TrimSchedule keyless;
    keyless.setDaily(3600);
    keyless.setEnabled(true);
    // The record was never given a drive, so it has no key and stays not due though enabled and
    // inside its window.
    EXPECT_FALSE(keyless.isDue(localTime(2070, 1, 2, 1, 5, 0)));
}

TEST(TrimSchedule, MarkExecutedTakesTheClock)
{
    TrimSchedule s;
    u64 before = Utils::Timestamp::nowMicroseconds();
    // The last run becomes the current microsecond clock, bracketed by the two readings, and the
    // record turns dirty.
    s.markExecuted();
    EXPECT_GE(s.lastExec(), before);
    EXPECT_LE(s.lastExec(), Utils::Timestamp::nowMicroseconds());
    EXPECT_TRUE(s.dirty());
}

class ScheduleStoreTest : public ::testing::Test {
protected:
    // A temporary folder for each test, whose path gives the holder probe a place for its marker
    // file.
    TestSupport::TempRoot m_root{"schedules"};
};

TEST_F(ScheduleStoreTest, ASecondProcessReadsAndRunsWhatTheUserInterfaceWrote)
{
    StoreTest::IdentityDrive plain("Model X", "S1");
    StoreTest::IdentityDrive odd("Model/Y", "SER\\7");
    {
        // Writes to the store happen while holding the lock the service also takes, released at
        // the end of the block.
        lockScheduleStore();
        auto store = Configuration::createRegistryStore(kKey);
        auto tree = store->load();
        // On first use the key does not exist yet; it is created and loaded again.
        if (!tree) {
            ASSERT_TRUE(store->create());
            tree = store->load();
        }
        ASSERT_NE(tree, nullptr);
        TrimSchedule daily;
        daily.setDevice(&plain);
        daily.setDaily(3600);
        daily.setEnabled(true);
        ASSERT_TRUE(daily.store(*tree->getGroup(daily.key())));
        TrimSchedule weekly;
        weekly.setDevice(&odd);
        weekly.setWeekly(6, 85800);
        ASSERT_TRUE(weekly.store(*tree->getGroup(weekly.key())));
        ASSERT_TRUE(store->save(*tree));
        closeScheduleStoreLock();
    }

    int rc = -1;
    std::string out = StoreTest::runProbe({"schedules", kKey}, &rc);
    EXPECT_EQ(rc, 0);
    // Each line starts with the group's key, escaped as stored, and ends with the enabled flag:
    // the weekly record was never enabled, so its last field is 0.
    EXPECT_EQ(out, "Model X (S1)|1|1|3600|0|1\n"
                   "Model%2FY (SER%5C7)|1|2|6.85800|0|0\n");

    // The service runs the weekly one and writes it back; the other group stays as it was.
    u64 before = Utils::Timestamp::nowMicroseconds() / kSecond;
    // The child runs the named group's schedule and writes its LastExec back to the store.
    StoreTest::runProbe({"execute", kKey, "Model%2FY (SER%5C7)"}, &rc);
    EXPECT_EQ(rc, 0);
    auto tree = Configuration::createRegistryStore(kKey)->load();
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(tree->groupCount(), 2);
    TrimSchedule ran;
    Configuration::Group* group = tree->findGroup(scheduleDeviceKey(&odd));
    ASSERT_NE(group, nullptr);
    ASSERT_TRUE(ran.load(*group));
    EXPECT_TRUE(ran.isFor(&odd));
    // The run time is compared in seconds, since the store keeps no finer value.
    EXPECT_GE(ran.lastExec() / kSecond, before);
    TrimSchedule untouched;
    ASSERT_TRUE(untouched.load(*tree->findGroup("Model X (S1)")));
    EXPECT_EQ(untouched.lastExec(), 0u);
}

TEST_F(ScheduleStoreTest, OneProcessWaitsWhileTheOtherHoldsTheLock)
{
    lockScheduleStore();
    // The probe tries to take the lock this process holds, so it must still be waiting after 300
    // ms and print "taken" only once the lock is closed.
    StoreTest::Probe waiter({"take-schedule"});
    ASSERT_GT(waiter.pid(), 0);
    EXPECT_FALSE(waiter.ended(300));
    closeScheduleStoreLock();
    EXPECT_EQ(waiter.output(), "taken\n");
    ASSERT_TRUE(waiter.ended(10000));
    EXPECT_EQ(waiter.exitCode(), 0);
}

TEST_F(ScheduleStoreTest, AHolderThatDiesReleasesTheLock)
{
    const std::string marker = m_root.path() + "/held";
    StoreTest::Probe holder({"hold-schedule", marker});
    // Polls up to 2000 times 5 ms (10 s) for the marker that shows the holder has taken the lock.
    for (int i = 0; i < 2000 && !std::filesystem::exists(marker); ++i)
        usleep(5000);
    ASSERT_TRUE(std::filesystem::exists(marker));

    bool existed = false;
    auto lock = Platform::NamedMutex::create("HARNWICK_SCHEDULE_UPDATE", existed);
    ASSERT_NE(lock, nullptr);
    // The holder's mutex already exists, so opening it here sees it as existing and cannot take it
    // within 100 ms.
    EXPECT_TRUE(existed);
    EXPECT_EQ(lock->wait(100), Platform::NamedMutex::WaitResult::TimedOut);
    holder.kill9();
    // Killed with SIGKILL, the holder never releases the lock itself, yet the wait takes it within
    // 10 s.
    EXPECT_EQ(lock->wait(10000), Platform::NamedMutex::WaitResult::Taken);
    EXPECT_TRUE(lock->release());
}

// What may stand in a lock file's place, and a way to put it there.
struct Planted {
    const char* what;
    std::function<bool(const std::string&)> plant;
};

// Each entry plants a non-regular file at the path and reports whether that worked; the link
// points at a ".target" that is never made.
const Planted kNotRegular[] = {
    {"a FIFO", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }},
    {"a folder", [](const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; }},
    {"a link", [](const std::string& path) { return ::symlink((path + ".target").c_str(), path.c_str()) == 0; }},
    {"a socket", [](const std::string& path) { return TestSupport::bindSocketAt(path); }},
};

// A FIFO, a folder or a link in place of any file of a store's lock is refused at once with its
// name, never waited on or opened through (a link's target is not made); with the file gone,
// the lock is taken again.
TEST_F(ScheduleStoreTest, ALockFileThatIsNotARegularFileIsRefusedAtOnce)
{
    const std::string run = Platform::runtimeFolder();
    // The three files a store lock uses in the runtime folder; each is tried with every kind of
    // planted entry.
    for (const char* file :
         {"mutex.HARNWICK_SCHEDULE_UPDATE", "mutexlock.HARNWICK_SCHEDULE_UPDATE", "named-objects.lock"}) {
        for (const Planted& planted : kNotRegular) {
            SCOPED_TRACE(std::string(file) + " is " + planted.what);
            const std::string path = run + "/" + file;
            std::filesystem::remove_all(path);
            ASSERT_TRUE(planted.plant(path));
            // A stop after a while ends the call should the refusal turn into a wait.
            const auto started = std::chrono::steady_clock::now();
            // The stop ends the call after 5 s should it wait, while the refusal is required
            // within 1 s below.
            const auto late = [&] { return std::chrono::steady_clock::now() - started > std::chrono::seconds(5); };
            std::string refused;
            EXPECT_FALSE(lockScheduleStore(late, &refused));
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
            // A refusal names the path of the file in the way.
            EXPECT_EQ(refused, path);
            EXPECT_FALSE(std::filesystem::exists(path + ".target"));
            std::filesystem::remove_all(path);
            // With the entry removed, the lock is taken normally and closed for the next round.
            ASSERT_TRUE(lockScheduleStore());
            closeScheduleStoreLock();
        }
    }
}

// A holder that keeps the lock (here another handle of this process) holds the waiter only
// until its stop: the wait gives up without the lock, and takes it once it is free.
TEST_F(ScheduleStoreTest, AStopEndsTheWaitForAHeldLock)
{
    bool existed = false;
    auto holder = Platform::NamedMutex::create("HARNWICK_SCHEDULE_UPDATE", existed);
    ASSERT_NE(holder, nullptr);
    // A separate handle in this process takes the mutex at once, so the call below has to wait.
    ASSERT_EQ(holder->wait(0), Platform::NamedMutex::WaitResult::Taken);
    const auto started = std::chrono::steady_clock::now();
    const auto stopAfter = [&] { return std::chrono::steady_clock::now() - started > std::chrono::milliseconds(300); };
    std::string refused;
    // The stop ends the wait with no lock; since nothing was refused, the refusal text stays
    // empty.
    EXPECT_EQ(takeStoreLock("HARNWICK_SCHEDULE_UPDATE", stopAfter, &refused), nullptr);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::seconds(2));
    EXPECT_EQ(refused, "");
    EXPECT_TRUE(holder->release());
    // Once released, the same call takes the lock, which is closed again so the fixture ends with
    // it free.
    auto taken = takeStoreLock("HARNWICK_SCHEDULE_UPDATE", stopAfter);
    ASSERT_NE(taken, nullptr);
    closeStoreLock(taken);
}

// A caller that gives no stop of its own (Trovik's main thread) is held only until the stop of
// its thread: the wait ends without the lock. Waited for in a child, which is killed should the
// wait never end.
TEST_F(ScheduleStoreTest, TheThreadsStopEndsAWaitThatWasGivenNoStop)
{
    bool existed = false;
    auto holder = Platform::NamedMutex::create("HARNWICK_SCHEDULE_UPDATE", existed);
    ASSERT_NE(holder, nullptr);
    ASSERT_EQ(holder->wait(0), Platform::NamedMutex::WaitResult::Taken);
    // Output buffers are flushed before forking so the child does not write them out a second
    // time.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto started = std::chrono::steady_clock::now();
        // The stop set for the child's thread is what ends lockScheduleStore, which is given no
        // stop of its own; exit code 0 means the wait ended without the lock.
        const Platform::ThreadStopScope stop(
            [started] { return std::chrono::steady_clock::now() - started > std::chrono::milliseconds(300); });
        ::_exit(lockScheduleStore() ? 1 : 0);
    }
    int status = -1;
    pid_t ended = 0;
    // Polls up to 1000 times 10 ms (10 s) for the child to end without blocking.
    for (int i = 0; i < 1000 && (ended = ::waitpid(child, &status, WNOHANG)) == 0; ++i)
        usleep(10000);
    // A child still waiting is killed and reaped so the test does not hang.
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        ADD_FAILURE() << "the wait for the held lock did not hear the thread's stop";
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the lock was taken while held";
    }
    // Released only after the child ended, so the lock was held for all of its wait.
    EXPECT_TRUE(holder->release());
}

}  // namespace TrimScheduleTestUnit
