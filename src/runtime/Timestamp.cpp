/*
 * Converts between the microsecond timestamp and broken-down times or text using the C library's
 * time functions. toUTC and toLocal share convert(), which turns the microseconds into whole
 * seconds for gmtime_r or localtime_r; fromTm then copies the fields and adds the milliseconds
 * from the part below a second. fromLocal goes the other way through mktime. Both text forms read
 * local time, so they follow the process time zone.
 */
#include "runtime/Timestamp.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sys/time.h>

namespace Utils {

namespace {

// The FILETIME of 1970-01-01 00:00:00 UTC in 100 ns units; fromFileTime subtracts it and divides
// by 10 to get microseconds.
constexpr u64 kFileTimeOf1970 = 116444736000000000ULL;

DateTime fromTm(const std::tm& tm, u64 value)
{
    DateTime d;
    d.year = tm.tm_year + 1900;
    d.month = tm.tm_mon;
    d.day = tm.tm_mday;
    d.hour = tm.tm_hour;
    d.minute = tm.tm_min;
    d.second = tm.tm_sec;
    // Milliseconds come from the timestamp, since tm holds only whole seconds: 1500000 µs gives
    // 1500 ms, and % 1000 keeps 500.
    d.millisecond = static_cast<i32>((value / 1000) % 1000);
    d.weekday = tm.tm_wday;
    return d;
}

template <typename Convert>
DateTime convert(u64 value, Convert fn)
{
    // The C library works in signed seconds; values that do not fit are rejected like any
    // other time it cannot convert.
    const u64 seconds = value / 1000000;
    if (seconds > static_cast<u64>(INT64_MAX))
        return DateTime();
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // gmtime_r and localtime_r answer null when they cannot convert, which gives the all-zero
    // DateTime.
    if (!fn(&t, &tm))
        return DateTime();
    return fromTm(tm, value);
}

}  // namespace

Timestamp::Timestamp() : m_value(nowMicroseconds()) {}

Timestamp Timestamp::fromFileTime(u64 fileTime) { return Timestamp((fileTime - kFileTimeOf1970) / 10); }

u64 Timestamp::nowMicroseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Nanoseconds are cut to whole microseconds: 5 s and 1999 ns give 5000001.
    return static_cast<u64>(ts.tv_sec) * 1000000ULL + static_cast<u64>(ts.tv_nsec) / 1000ULL;
}

u64 Timestamp::setNow()
{
    m_value = nowMicroseconds();
    return m_value;
}

DateTime Timestamp::toUTC() const { return convert(m_value, gmtime_r); }

DateTime Timestamp::toLocal() const { return convert(m_value, localtime_r); }

bool Timestamp::fromLocal(const DateTime& local)
{
    std::tm tm{};
    tm.tm_year = local.year - 1900;
    tm.tm_mon = local.month;
    tm.tm_mday = local.day;
    tm.tm_hour = local.hour;
    tm.tm_min = local.minute;
    tm.tm_sec = local.second;
    // -1 lets mktime decide whether summer time applies to this date, instead of taking a flag
    // from the caller.
    tm.tm_isdst = -1;
    errno = 0;
    const std::time_t t = std::mktime(&tm);
    // mktime answers -1 both for an error and for 1969-12-31 23:59:59 UTC; only errno tells.
    if (t == static_cast<std::time_t>(-1) && errno != 0)
        return false;
    // Times before 1970 cannot be held in the unsigned microsecond value.
    if (t < 0)
        return false;
    // Milliseconds are added after the seconds are scaled: t = 10 and millisecond 250 give (10000
    // + 250) * 1000 = 10250000.
    m_value = (static_cast<u64>(t) * 1000ULL + static_cast<u64>(local.millisecond)) * 1000ULL;
    return true;
}

std::string Timestamp::toTimeOfDayText() const { return formatTimeOfDay(toLocal()); }

std::string Timestamp::toRFC2822() const
{
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Makes localtime_r use the current TZ setting when it fills tm_gmtoff.
    tzset();
    const std::time_t t = static_cast<std::time_t>(m_value / 1000000);
    std::tm tm{};
    if (!localtime_r(&t, &tm))
        return std::string();
    // tm_gmtoff is the offset of this local time from UTC, summer time included when it applies.
    long offset = tm.tm_gmtoff;
    const char sign = offset < 0 ? '-' : '+';
    if (offset < 0)
        offset = -offset;
    char buf[64];
    // The offset is printed as whole hours and the minutes left over: -19800 s gives '-', then 05
    // and 30, so "-0530". The % 7 and % 12 keep the name lookups inside their tables.
    std::snprintf(buf, sizeof(buf), "%s, %d %s %d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday % 7],
                  tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  sign, offset / 3600, (offset / 60) % 60);
    return buf;
}

std::string formatTimeOfDay(const DateTime& t)
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%02i:%02i:%02i.%03i", t.hour, t.minute, t.second, t.millisecond);
    return buf;
}

}  // namespace Utils
