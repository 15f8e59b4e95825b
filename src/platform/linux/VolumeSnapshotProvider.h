// Point-in-time, read-only snapshots of the emulated machine's volumes, for the snapshot
// helper. A snapshot is a folder tree that the clone copies files out of.
//
// This kernel has no device-mapper, so a snapshot is a copy of the volume's used blocks taken
// while writes to the volume are held off: NTFS by its clusters in use (as its bitmap says) and
// the boot sector's backup, copied past the page cache into a sparse image, the FAT family (FAT,
// FAT32, exFAT) by a block copy that leaves all-zero blocks as holes. Writes are
// held off by freezing the file system (FIFREEZE/FITHAW) where it supports that; FUSE mounts
// (ntfs-3g, fusefat, exfat-fuse) do not, and are remounted read-only for the copy instead (the
// remount flushes what the file system holds and fails while a file is open for writing;
// writers get "read-only file system" during the copy). The image is then attached as a
// read-only loop device and mounted read-only in the snapshot's folder below the state folder.
//
// Only volumes of the machine file (see StorageBackend) are ever snapshotted: a volume whose block
// device is not one of the machine's loop devices is refused, so no host disk is touched.
//
// Each snapshot keeps a record file naming the process that made it and every step taken
// (written before the step, the file replaced whole each time; a step whose record cannot be
// written is not taken and the snapshot fails), so that prepareStore() or sweepLeftovers() in a later process can
// undo what a killed helper left behind: a held volume, a tool still reading it, a mount, a loop
// device, an image.
//
// Two snapshots of one volume at a time each hold its writes: the second joins the hold of the
// first (both recorded), and the volume takes writes again only when the last of them lets go.
#pragma once

#include "base/Types.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Platform {

class LoopDevice;

// Every snapshot folder's name begins with this.
inline constexpr const char* kSnapshotNamePrefix = "ombrix-";

// "<state folder>/snapshots": the folders of the snapshots.
std::string snapshotStoreFolder();

// How far a snapshot's copy is: the bytes of the volume it has gone past (copied or found to be
// holes) and the bytes it copies in all; called as the copy moves, last with done == total.
using CopyProgress = std::function<void(u64 done, u64 total)>;

// A volume whose writes the snapshot of an ended process held until a sweep gave them back:
// its mount folder and that process.
struct GivenBackVolume {
    std::string folder;
    long pid = 0;
};

class VolumeSnapshotProvider {
public:
    VolumeSnapshotProvider();
    // A snapshot still held is removed; one that is busy is unmounted lazily.
    ~VolumeSnapshotProvider();
    VolumeSnapshotProvider(const VolumeSnapshotProvider&) = delete;
    VolumeSnapshotProvider& operator=(const VolumeSnapshotProvider&) = delete;

    // Makes the store folder and removes the snapshots of processes that have ended. False
    // with the last OS error when the store cannot be made or used.
    static bool prepareStore();
    // Undoes the snapshots of processes that have ended, when the store exists: the machine's
    // clean-up on attach, so that a volume a killed helper held read-only is given back by
    // whichever program comes next.
    static void sweepLeftovers();
    // The same sweep for a program that looks now and then (the service's scan), so that a
    // volume that an ended helper left held is given back as soon as the store's lock is free:
    // cheap where no ended process left a snapshot (the records are read without the lock), and
    // it never waits for the lock (held by another process, the sweep is left for the next
    // call). The volumes it gave back.
    static std::vector<GivenBackVolume> sweepLeftoversWithoutWaiting();
    // Where a failure's error says that the store's lock file was refused (something that is not
    // a regular file stands there): "The snapshot store's lock file <path> is a FIFO, not a
    // regular file". Empty for any other failure.
    static std::string storeLockRefusal(i32 error);

    // Takes a snapshot of a volume of the machine file, named by its mount folder, its device
    // node or its stable name ("Volume{...}"), each with or without a final '/'. name is the
    // snapshot's name below the prefix. False with the last OS error, and step naming what
    // failed; nothing is left behind then. progress (when given) follows the volume's copy.
    bool create(const std::string& volumePath, const std::string& name, std::string& step,
                const CopyProgress& progress = {});

    // Unmounts, detaches and deletes the snapshot. False with the last OS error (and step)
    // when its folder stays busy; the snapshot is then kept.
    bool remove(std::string& step);

    bool exists() const { return !m_folder.empty(); }
    // The snapshot's read-only folder tree, ending with '/'; empty when none exists.
    const std::string& path() const { return m_path; }
    // The file system that was copied ("ntfs", "vfat", "exfat").
    const std::string& fileSystem() const { return m_fileSystem; }
    // What the last failed create found out beyond its error: for a volume whose writes could
    // not be held because files on it are open for writing, the processes and files,
    // "name (pid): file" joined by ", ". Empty otherwise.
    const std::string& failureDetail() const { return m_failureDetail; }
    // What the last create that succeeded found wrong with the volume and copied all the same,
    // in words (an NTFS volume whose cluster bitmap marks clusters of its files free: the volume
    // needs a check). Empty when nothing was found.
    const std::string& warning() const { return m_warning; }

private:
    // Undoes the records of ended processes; the store's lock is held by the caller. The
    // volumes it gave back.
    static std::vector<GivenBackVolume> sweepLocked();
    // Adds the line to the record and writes the record whole. False with the last OS error
    // (logged) when it cannot be written: the step the line names is then not taken.
    bool note(const std::string& line);
    void discard();

    std::string m_folder;  // the snapshot's own folder (record, image, mount folder)
    std::string m_record;  // the lines written to its record
    // A release or undo gave up for a stop without the store's lock: the record stays as it is, for
    // the sweep of a later start.
    bool m_keepRecord = false;
    std::string m_path;
    std::string m_fileSystem;
    std::string m_failureDetail;
    std::string m_warning;
    std::unique_ptr<LoopDevice> m_loop;
};

}  // namespace Platform
