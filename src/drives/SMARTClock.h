// The time a SMARTDevice reads and the pauses it makes: the age of its cached log pages, the
// pause between SCT status reads, the spacing of its self-test polls and the time it records
// for a self-test's result. The system clock is the one in use; tests hand in their own, so
// that minutes of drive time pass in milliseconds.
#pragma once

#include "runtime/Types.h"

class SMARTClock {
public:
    virtual ~SMARTClock() = default;

    // Microseconds since 1970-01-01 UTC, as Utils::Timestamp counts them: the times recorded
    // for the user.
    virtual u64 nowMicroseconds() = 0;
    // Microseconds on a clock that only goes forward, whatever is done to the wall clock (its
    // start is arbitrary): ages and waits count on it, so that a wall clock set back a day
    // neither freezes a running self-test nor keeps a cached log page for that day.
    virtual u64 steadyMicroseconds() = 0;
    virtual void sleepMilliseconds(u32 milliseconds) = 0;

    // The real clock, shared by every device that is given no other.
    static SMARTClock& system();
};
