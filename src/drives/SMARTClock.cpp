/*
 * Supplies the real clock: wall time from Utils::Timestamp, steady time from
 * std::chrono::steady_clock in microseconds, and sleeps on the calling thread. system returns one
 * function-local instance, created on its first call.
 */
#include "drives/SMARTClock.h"

#include "runtime/Timestamp.h"

#include <chrono>
#include <thread>

namespace {

class SystemClock : public SMARTClock {
public:
    u64 nowMicroseconds() override { return Utils::Timestamp::nowMicroseconds(); }
    u64 steadyMicroseconds() override
    {
        return static_cast<u64>(std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
    }
    void sleepMilliseconds(u32 milliseconds) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
};

}  // namespace

SMARTClock& SMARTClock::system()
{
    static SystemClock clock;
    return clock;
}
