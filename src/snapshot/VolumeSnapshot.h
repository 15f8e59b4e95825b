// One volume snapshot of the snapshot helper: it takes the volume text of an "add" command,
// makes a point-in-time, read-only snapshot of that volume through the platform's snapshot
// provider, keeps the snapshot's folder (its "device path") for the client, and deletes the
// snapshot at the end. Every failing step writes one line to the diagnostics stream:
// "[" + volume + "] " + step + ": " + the error's description; where files open for writing kept
// the volume's writes from being held, the line goes on with " Open for writing: " and the
// processes and files ("name (pid): file", joined by ", "). A snapshot made of a volume that
// needs a check (its NTFS cluster bitmap marks clusters of its files free) writes
// "[" + volume + "] Warning: " + what was found, before the snapshot is reported made. With
// progress lines on, the copy's progress goes to the diagnostics stream too, as lines
// "PROGRESS <bytes done> <bytes in all>" (at most one for each half percent, and the last with
// done equal to all).
#pragma once

#include "platform/linux/VolumeSnapshotProvider.h"
#include "runtime/Guid.h"
#include "runtime/Result.h"

#include <iostream>
#include <memory>
#include <string>

// The step name of a made snapshot's warning line.
inline constexpr const char* kWarningStep = "Warning";
// The first word of a progress line.
inline constexpr const char* kProgressWord = "PROGRESS";

class VolumeSnapshot {
public:
    explicit VolumeSnapshot(std::ostream& diagnostics = std::cerr);
    // Runs releaseAll.
    ~VolumeSnapshot();
    VolumeSnapshot(const VolumeSnapshot&) = delete;
    VolumeSnapshot& operator=(const VolumeSnapshot&) = delete;

    // Keeps the volume text and normalises it: a mount folder, device node or stable volume
    // name ("Volume{...}") gets a final '/'. A text shorter than two characters leaves the
    // volume path as it is. resInvalidConfiguration once a snapshot was started.
    Result setVolume(const std::string& volume);
    // Whether create writes its copy's progress lines (off unless set).
    void setProgressLines(bool on) { m_progressLines = on; }
    // Takes the snapshot: resOK with the device path set; resInvalidConfiguration when one was
    // started already; resUnhandledOSError (with a diagnostics line) when a step fails, and
    // then nothing is held.
    Result create();
    // Deletes the snapshot: resInvalidConfiguration when there is none; resUnhandledOSError
    // (with a diagnostics line) when it stays busy, and the device path is then kept.
    Result remove();
    // Deletes a snapshot still held and forgets the provider and the snapshot id.
    void releaseAll();

    bool hasDevicePath() const { return !m_devicePath.empty(); }
    const std::string& volume() const { return m_volume; }
    const std::string& volumePath() const { return m_volumePath; }
    // The snapshot's read-only folder, ending with '/'; empty while no snapshot exists.
    const std::string& devicePath() const { return m_devicePath; }
    const Utils::Guid& snapshotId() const { return m_snapshotId; }

private:
    void report(const std::string& step);

    std::ostream& m_diagnostics;
    bool m_progressLines = false;
    std::string m_volume;
    std::string m_volumePath;
    std::string m_devicePath;
    std::unique_ptr<Platform::VolumeSnapshotProvider> m_components;
    Utils::Guid m_snapshotId;
};
