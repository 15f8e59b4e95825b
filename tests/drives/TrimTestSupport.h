// Helpers the TRIM tests share: a job run to its end with the real clock, a volume's report by
// its mount folder, and a captured log as text for a failure's message.
#pragma once

#include "drives/DeviceTrimmer.h"
#include "drives/TrimReport.h"
#include "support/CaptureLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace TrimTestSupport {

// Polls a job with the real clock until its worker has been reaped (three minutes at most).
inline Result runToEnd(TRIM::DeviceTrimmer& job)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (job.isRunning() && std::chrono::steady_clock::now() < deadline) {
        job.poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(job.isRunning());
    return job.result();
}

// The report of the volume mounted at a folder (the drive lists its volumes in its own order).
inline TRIM::VolumeReport reportFor(const TRIM::VolumeReports& reports, const std::string& mount)
{
    for (const TRIM::VolumeReport& r : reports)
        if (r.mountPoint == mount)
            return r;
    ADD_FAILURE() << "no report for " << mount;
    return {};
}

inline std::string logText(const TestSupport::CaptureLog& log)
{
    std::string text;
    for (const auto& e : log.entries())
        text += e.text + "\n";
    return text;
}

}  // namespace TrimTestSupport
