// Helpers the TRIM tests share: a job run to its end with the real clock, a volume's report by
// its mount folder, a captured log as text for a failure's message, and a volume's mount folder
// by its label.
#pragma once

#include "devices/DeviceModel.h"
#include "drives/DeviceTrimmer.h"
#include "drives/TrimReport.h"
#include "platform/linux/NtfsWorkFile.h"
#include "support/CaptureLog.h"
#include "support/ToolRunner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <sys/mount.h>
#include <sys/stat.h>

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

// What runs at each step that changes the mount table in a volume's give-back or in the sweep
// (VolumeLockSteps), with the step's name, while a test sets it; the hook that calls it is defined
// in TrimTakeTest.cpp.
inline std::mutex& mountStepWatchLock()
{
    static std::mutex lock;
    return lock;
}
inline std::function<void(const char*)>& mountStepWatch()
{
    static std::function<void(const char*)> watch;
    return watch;
}

// A FUSE file system above a volume's folder: a FAT image through fusefat, mounted so that the
// kernel keeps no name or attribute of it, and every look at a folder in it reaches its daemon
// (as on a network file system). At a step of the give-back (pauseAt) its daemon is stopped
// (SIGSTOP); it goes on (SIGCONT) half a second after the test has said that the run was asked to
// stop (stopAsked), or, where it is held, once the test lets it go (goOn) or the object goes.
class PausableFuse {
public:
    PausableFuse() = default;
    PausableFuse(const PausableFuse&) = delete;
    PausableFuse& operator=(const PausableFuse&) = delete;
    ~PausableFuse()
    {
        {
            std::lock_guard<std::mutex> hold(mountStepWatchLock());
            mountStepWatch() = {};
        }
        goOn();
        if (m_resume.joinable())
            m_resume.join();
        if (m_daemon > 0)
            ::kill(m_daemon, SIGCONT);
        if (!m_folder.empty())
            ::umount2(m_folder.c_str(), MNT_DETACH);
    }

    static bool available() { return TestSupport::haveTool("fusefat") && TestSupport::haveTool("mkfs.vfat"); }

    // Makes the image and mounts it at the folder (made here); false where that fails.
    bool mount(const std::string& image, const std::string& folder)
    {
        if (::mkdir(folder.c_str(), 0755) != 0 || TestSupport::runTool("mkfs.vfat -C " + image + " 8192").exitCode != 0 ||
            TestSupport::runTool("fusefat -o rw+,entry_timeout=0,attr_timeout=0,negative_timeout=0 " + image + " " +
                                 folder)
                    .exitCode != 0)
            return false;
        m_folder = folder;
        const std::string pid = TestSupport::runTool("pgrep -f '^fusefat .*" + folder + "$' | head -n 1").output;
        m_daemon = std::atoi(pid.c_str());
        return m_daemon > 0;
    }

    // Stops the daemon at the first step of that name from now on; held, it goes on only at goOn.
    void pauseAt(const char* step, bool held = false)
    {
        std::lock_guard<std::mutex> hold(mountStepWatchLock());
        mountStepWatch() = [this, held, name = std::string(step)](const char* reached) {
            if (name == reached)
                pause(held);
        };
    }

    // Stops the daemon now, once (the step's watch, or a test's own point of the run).
    void pause(bool held = false)
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        if (m_paused || m_resume.joinable())
            return;
        m_held = held;
        m_paused = ::kill(m_daemon, SIGSTOP) == 0;
        m_changed.notify_all();
        m_resume = std::thread([this] {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Bounded: a test that failed before it asked the stop still ends.
            m_changed.wait_for(lock, std::chrono::seconds(120), [this] { return m_goOn || (m_asked && !m_held); });
            if (!m_goOn)
                m_changed.wait_for(lock, std::chrono::milliseconds(500), [this] { return m_goOn; });
            ::kill(m_daemon, SIGCONT);
        });
    }

    // The run has been asked to stop (or is about to be, at once).
    void stopAsked()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_asked = true;
        m_changed.notify_all();
    }

    void goOn()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_goOn = true;
        m_changed.notify_all();
    }

    // Waits (at most a minute) until the daemon has been stopped; whether it was.
    bool waitPaused()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::minutes(1), [this] { return m_paused; });
    }

    bool paused()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_paused;
    }

    // The daemon's process, for a test that stops and resumes it itself.
    pid_t daemon() const { return m_daemon; }

    // Waits for the daemon to go on again after a pause (a held one is let go), and makes the
    // object ready for the next pause; the step's watch goes.
    void settle()
    {
        {
            std::lock_guard<std::mutex> hold(mountStepWatchLock());
            mountStepWatch() = {};
        }
        goOn();
        if (m_resume.joinable())
            m_resume.join();
        std::lock_guard<std::mutex> hold(m_mutex);
        m_paused = m_asked = m_goOn = m_held = false;
    }

private:
    std::string m_folder;
    pid_t m_daemon = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_paused = false;
    bool m_asked = false;
    bool m_goOn = false;
    std::thread m_resume;
};

// Polls a job with the real clock while its worker runs, for at most that long; whether it has
// been reaped.
inline bool pollWhileRunning(TRIM::DeviceTrimmer& job, std::chrono::steady_clock::duration bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (job.isRunning() && std::chrono::steady_clock::now() < deadline) {
        job.poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !job.isRunning();
}

// Polls a job with the real clock until its worker has been reaped (three minutes at most, or the
// bound given).
inline Result runToEnd(TRIM::DeviceTrimmer& job, std::chrono::steady_clock::duration bound = std::chrono::minutes(3))
{
    EXPECT_TRUE(pollWhileRunning(job, bound));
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
