/*
 * Carries out two small parts of the job model: the sink checks its cancel token before each
 * report, and the throttle compares whole milliseconds of its clock against the interval, its
 * clock defaulting to the current timestamp in microseconds.
 */
#include "runtime/Job.h"

#include "runtime/Timestamp.h"

namespace Threads {

CancellableSink::CancellableSink(const CancelToken& token, Report report) : m_token(token), m_report(std::move(report))
{
}

bool CancellableSink::reportProgress(u64 done, u64 total)
{
    if (m_token.cancelled())
        return false;
    if (m_report)
        m_report(done, total);
    return true;
}

PollThrottle::PollThrottle(u64 intervalMs)
    : m_intervalMs(intervalMs), m_clock([] { return Utils::Timestamp::nowMicroseconds(); })
{
}

bool PollThrottle::due()
{
    const u64 now = m_clock();
    // Whole milliseconds, unsigned: a clock that went back lets the refresh through.
    if (m_lastPoll != 0 && now / 1000 - m_lastPoll / 1000 < m_intervalMs)
        return false;
    m_lastPoll = now;
    return true;
}

}  // namespace Threads
