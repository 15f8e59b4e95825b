// The one time type of the suite (microseconds since 1970-01-01 UTC) and its broken-down form.
#pragma once

#include "runtime/Types.h"

#include <string>

namespace Utils {

// A broken-down time. Month counts from 0 (January), weekday from 0 (Sunday).
// A failed conversion leaves all eight fields 0.
struct DateTime {
    i32 year = 0;
    i32 month = 0;
    i32 day = 0;
    i32 hour = 0;
    i32 minute = 0;
    i32 second = 0;
    i32 millisecond = 0;
    i32 weekday = 0;

    bool operator==(const DateTime&) const = default;
};

// Microseconds since 1970-01-01 00:00:00 UTC; 0 means unset.
class Timestamp {
public:
    // The current time.
    Timestamp();
    explicit Timestamp(u64 microseconds) : m_value(microseconds) {}

    // A Windows FILETIME (100 ns units since 1601) as a timestamp, in unsigned arithmetic:
    // a FILETIME before 1970 wraps to a huge value rather than going negative.
    static Timestamp fromFileTime(u64 fileTime);

    static u64 nowMicroseconds();
    u64 setNow();

    u64 value() const { return m_value; }
    void setValue(u64 microseconds) { m_value = microseconds; }

    DateTime toUTC() const;
    DateTime toLocal() const;

    // Takes the fields as local wall-clock time (the C library decides whether summer time
    // applies). False, with the value unchanged, when the time cannot be converted.
    bool fromLocal(const DateTime& local);

    // "hh:mm:ss.mmm" of the local time; the time field of every log line.
    std::string toTimeOfDayText() const;

    // The date of a mail header: "Tue, 4 Mar 2014 09:05:03 +0100", in local time.
    std::string toRFC2822() const;

    bool operator==(const Timestamp&) const = default;
    auto operator<=>(const Timestamp&) const = default;

private:
    u64 m_value;
};

// "%02i:%02i:%02i.%03i" of hour, minute, second and millisecond.
std::string formatTimeOfDay(const DateTime& t);

}  // namespace Utils
