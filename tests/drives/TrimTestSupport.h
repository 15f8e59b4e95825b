// Helpers the TRIM tests share: a job run to its end with the real clock, a volume's report by
// its mount folder, a captured log as text for a failure's message, and a volume's mount folder
// by its label.
#pragma once

#include "devices/DeviceModel.h"
#include "drives/DeviceTrimmer.h"
#include "drives/TrimReport.h"
#include "platform/linux/NtfsWorkFile.h"
#include "support/CaptureLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace TrimTestSupport {

// Where a process that sets it kills itself (SIGKILL) while it sizes an NTFS work file: a point
// of the sizing, and for the points of the steps the step. The sizing's hook that looks at it is
// defined in this test binary (TrimVolumeTest.cpp) and in none of the programs.
struct SizingKill {
    Platform::NtfsWorkFile::SizingPoint point;
    long step = -1;
};

inline std::optional<SizingKill>& sizingKill()
{
    static std::optional<SizingKill> kill;
    return kill;
}

// Where a process that sets it kills itself (SIGKILL) while it deletes an NTFS work file, at the
// end of a run or in the sweep: a point of the deletion, and for the pieces of clusters freed
// the piece. The hook that looks at it is defined beside the sizing's.
struct DeletionKill {
    Platform::NtfsWorkFile::DeletionPoint point;
    long step = -1;
};

inline std::optional<DeletionKill>& deletionKill()
{
    static std::optional<DeletionKill> kill;
    return kill;
}

// Where a process that sets it kills itself (SIGKILL): at that step, counted from 1, of the
// steps that change the mount table in a volume's give-back or in the sweep (VolumeLockSteps)
// which it reaches from then on. The hook that counts them is defined in TrimTakeTest.cpp.
inline std::optional<long>& mountStepKill()
{
    static std::optional<long> kill;
    return kill;
}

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

// Whether the volume of that report was trimmed; when not, its outcome and cause, so that a
// failure says why at once (a copy of the volume's mount that something beside the test holds
// in a mount namespace of its own is named there, with that namespace's processes).
inline ::testing::AssertionResult wasTrimmed(const TRIM::VolumeReport& report)
{
    if (report.outcome == TRIM::VolumeOutcome::trimmed)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << report.mountPoint << " was not trimmed: outcome "
                                         << static_cast<int>(report.outcome) << ", cause: " << report.cause;
}

inline std::string logText(const TestSupport::CaptureLog& log)
{
    std::string text;
    for (const auto& e : log.entries())
        text += e.text + "\n";
    return text;
}

// The mount folder (with its trailing slash) of the drive's first mounted volume with that
// label; empty when there is none.
inline std::string mountOfLabel(Devices::DeviceManager& manager, const char* driveId, const std::string& label)
{
    Devices::PhysicalDevice* drive = manager.findPhysicalDevice(driveId);
    if (!drive)
        return {};
    for (u32 i = 0; i < drive->getLogicalDeviceCount(); ++i) {
        Devices::LogicalDevice* v = manager.findLogicalDevice(drive->getLogicalDeviceIdentifier(i));
        if (v && v->getVolumeLabel() == label && v->getMountPointCount() > 0)
            return v->getMountPoint(0);
    }
    return {};
}

}  // namespace TrimTestSupport
