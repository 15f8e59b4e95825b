// The time a SMARTDevice reads and the pauses it makes: the age of its cached log pages, the
// pause between SCT status reads and the spacing of its self-test polls. The system clock is
// the one in use; tests hand in their own, so that minutes of drive time pass in milliseconds.
#pragma once

#include "runtime/Types.h"

class SMARTClock {
public:
    virtual ~SMARTClock() = default;

    // Microseconds since 1970-01-01 UTC, as Utils::Timestamp counts them.
    virtual u64 nowMicroseconds() = 0;
    virtual void sleepMilliseconds(u32 milliseconds) = 0;

    // The real clock, shared by every device that is given no other.
    static SMARTClock& system();
};
