// The records that make a TRIM's work files known: one file per work file in the program's own
// state folder, written before the work file is created and removed once it is deleted. A
// record names the volume (its stable name and device node), the folder it was mounted at, the
// work file's name there (and its inode and birth once it exists; an NTFS work file's birth
// before it exists), the clusters an NTFS work file's sizing is about to mark in use and its
// file does not yet hold on the disk, the process that made it (process id, the process's
// start and the boot it ran in) and, where the volume was taken out of its mounts for the work,
// the folders it was mounted at and how (each mount's own flags and the folder of the file
// system it showed) and the command line of the FUSE daemon that served it: what mounts it
// back as it was. It also names the file system the volume held and the drive and offset of its
// partition: what proves the volume gone or replaced later.
//
// A work file is a leftover when a record names it and the record's process is gone (or is
// this process, and no live work file of it holds the record): the next start of a program,
// and every TRIM run, removes it, frees the recorded clusters that no file holds, and mounts a
// volume that was taken back where it was. A file that no record names is never touched,
// whatever it is called; nor is one in a volume's root under a work file's name whose inode and
// birth do not both match the record (without an inode: that is not empty, or whose birth does
// not match; without a birth either: that is not an empty file of this user made after its name
// was recorded). An NTFS volume that is mounted again when the sweep comes (the system mounts it
// at boot) cannot be read in this process: what no name reaches there any more (a file record a
// killed deletion left, clusters a killed sizing marked) keeps its record, is told, and is given
// back by the next run that takes the volume. Records are replaced whole; their reader takes
// only whole lines, and their paths are escaped.
#pragma once

#include "base/Types.h"
#include "platform/VolumeLock.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Platform {

// A mount of a volume as it was before it was taken, with what gives it back as it was.
using RecordedMount = VolumeLock::TakenMount;

class WorkFileRecord {
public:
    // Writes a new record for a work file that is about to be made on the volume at that
    // device node, mounted at folder; with the first name the file will be tried under and the
    // mounts the volume is about to be taken out of, where they are known already, with the
    // command line of the FUSE daemon that serves them and the folder it names, so that one
    // write says all of it. Null with the last OS error when it cannot be written.
    static std::unique_ptr<WorkFileRecord> begin(const std::string& device, const std::string& folder,
                                                 const std::string& fileSystem,
                                                 const std::string& file = std::string(),
                                                 const std::vector<RecordedMount>& mounts = {},
                                                 const std::vector<std::string>& daemon = {},
                                                 const std::string& daemonFolder = std::string());
    // Removes the record (the work file is gone, or was never made).
    ~WorkFileRecord();
    WorkFileRecord(const WorkFileRecord&) = delete;
    WorkFileRecord& operator=(const WorkFileRecord&) = delete;

    // Names the work file (in the volume's root) before it is created, with the birth it will
    // be given where the maker sets it (0 where it cannot); its inode and birth (see
    // workFileBirth) once it exists. A file is removed only where both match, so that a file
    // that got the inode number since is never taken for it; one named with its birth but not
    // yet with its inode is removed when it is empty and has that birth, or when its entry
    // names a record that never reached the disk.
    // The time the name is recorded goes with it: a run ended while the file system held the
    // file's creation (frozen) leaves an empty file made after that time, which the sweep knows
    // by that alone.
    bool setFile(const std::string& name, u64 born = 0);
    // sequence: an NTFS file record's sequence number (0 where the file system has none).
    bool setInode(u64 inode, u64 born, u64 sequence = 0);
    // The work file is about to be deleted, giving back bytes: where a kill cuts the deletion
    // after the file's name went and the volume is mounted again before the sweep, the record
    // still says that a file record without a name holds up to those bytes of clusters, and
    // stays until a run that takes the volume finishes the deletion.
    bool deletionBegins(u64 bytes);
    // The deletion has freed every cluster of the file on the device: a kill now leaves only
    // its file records in use, which hold no space, so that nothing is said to wait for space.
    bool clustersFreed();
    // The work file is gone: the record names only what is left to undo (the mounts to give
    // back), so that a kill after this leaves nothing waiting for the volume.
    bool fileDeleted();
    // Adds clusters (first, count) that the work is about to mark in use on the volume, before
    // it marks them, so that a kill before a file holds them leaves them known: the sweep gives
    // back those of them that no file holds.
    bool addClusters(const std::vector<std::pair<u64, u64>>& ranges);
    // The clusters added so far are held by the work file on the disk: the record is written
    // without them (a failure is only logged: the sweep then looks for them in vain). A record
    // that still named them after a kill would keep a volume mounted again waiting for its next
    // take.
    void clustersHeld();
    // Keeps the record when this object ends: the work file could not be deleted (its volume
    // went away under the run), so that a later sweep removes it.
    void keep() { m_keep = true; }

    const std::string& path() const { return m_path; }

private:
    explicit WorkFileRecord(std::string path);
    bool save();

    std::string m_path;
    bool m_keep = false;

public:
    struct Fields {
        std::string volume;  // the stable name
        std::string device;
        std::string folder;
        std::string fileSystem;
        std::string file;
        u64 inode = 0;
        u64 born = 0;
        u64 sequence = 0;  // an NTFS file record's sequence number
        bool deletionBegun = false;
        u64 deleting = 0;  // the bytes that the deletion, once begun, may still give back
        u64 named = 0;     // when the name was recorded (coarse wall clock, ns since 1970)
        long pid = 0;
        std::string start;
        std::string boot;
        std::vector<RecordedMount> mounts;
        std::vector<std::string> daemon;
        std::string daemonFolder;
        std::vector<std::pair<u64, u64>> clusters;  // first, count
        std::string daemonSeal;  // the keyed digest of the daemon's line, as written
        // The folders whose placeholder a sweep noted it was taking off, to mount the volume there.
        std::vector<std::string> unplaced;
        // The file system the volume held (its type and UUID), and where it lay: the instance id
        // of its drive and its byte offset there. What proves the volume gone or replaced.
        std::string identityType;
        std::string identityUuid;
        std::string drive;
        u64 partitionOffset = 0;
    };

private:
    Fields m_fields;
};

// A record of a work file on the volume at device whose write failed after mark (a value of
// recordWritesMark taken before the work began): its path and the OS error (ERROR_DISK_FULL where
// the state folder's disk is full); an empty path where none did. A step of the work that failed
// because its record could not say what it was about to do reports this, not the error the step
// itself made of it (libntfs-3g takes a sizing step refused that way for an unreadable volume).
struct UnwrittenRecord {
    std::string path;
    i32 error = 0;
};
u64 recordWritesMark();
UnwrittenRecord unwrittenRecordSince(const std::string& device, u64 mark);
// What keeps the work from being done, for the user: "the disk of the state folder is full: the
// work file's record <path> could not be written (<ERROR_DISK_FULL's text>)", else the record's
// path with its error's text.
std::string unwrittenRecordCause(const UnwrittenRecord& unwritten);

namespace WorkFileRecordWrites {
// Called before each write of a work file's record where a program defines it (only a test
// binary does): an errno it answers fails that write as the disk would (ENOSPC: the state
// folder's disk is full).
int recordWriteReached(const std::string& record) __attribute__((weak));
}  // namespace WorkFileRecordWrites

// A file's birth as the file system keeps it, for telling a work file from a later file of the
// same inode number: NTFS's creation time (through ntfs-3g's attribute), else the birth time,
// else the inode's generation; 0 when the file system keeps none of them.
u64 workFileBirth(int fd);

// "<state folder>/workfiles": where the records are kept.
std::string workFileRecordFolder();

// A left-over work file of an NTFS volume that a run has just taken out of its mounts and opened
// in this process, as the sweep would remove it from the unmounted volume (see removeNtfsFile):
// the file's name (empty: no file may be removed by its name alone), its file reference (the MFT
// record's number, with its sequence number in the top 16 bits where it was recorded), its
// birth, and the clusters a killed sizing marked in use.
struct TakenVolumeLeftover {
    std::string file;
    u64 reference = 0;
    u64 born = 0;
    std::vector<std::pair<u64, u64>> clusters;
    long pid = 0;
};
// Whether a record of an ended process names a work file or clusters on the NTFS volume at
// device (as finishLeftoversOnTakenVolume finds them).
bool workFileLeftoversWaitFor(const std::string& device);
// For every record of an ended process that names a work file or clusters on the NTFS volume at
// device (its stable name, else the node), calls finish, which removes them from the volume this
// process holds; where it answers true the record no longer names them: it goes, or where it
// names mounts to give back, it stays for the sweep with those alone. A sweep that found the
// volume mounted again leaves those records for this. Waits at most a few seconds for the
// records' lock (another sweep's); answers how many records were finished.
int finishLeftoversOnTakenVolume(const std::string& device,
                                 const std::function<bool(const TakenVolumeLeftover&)>& finish);

// Removes the leftovers the records name (all of them, or those of the volume at that device
// node) and mounts taken volumes back; a record whose volume cannot be reached now stays for a
// later sweep, unless the volume is proven gone or replaced (its partition holds another file
// system, or its attached drive has no partition there or another volume): that record goes,
// with a notice in the log. Answers how many leftovers were removed. A sweep for which stopRequested
// answers true ends before its next record (the rest stay for a later sweep).
int removeWorkFileLeftovers(const std::string& device = std::string(),
                            const std::function<bool()>& stopRequested = nullptr);
// What a sweep tells a caller that reports to a person (the service's event log): the records'
// lock file refused, with what stands there ("a FIFO", see fileKindText), so that nothing is
// swept; or that lock held by another process for a second already, the sweep still waiting.
// And a volume mounted again before the sweep (as the system mounts it at boot) on which a killed
// run's work file still holds up to bytes without a name (what its file record, read from the
// disk beside the mount, still holds of clusters marked in use), or its sizing left clusters
// marked in use: they wait for the next run that takes the volume. Nothing is told where nothing
// waits, or where the file record is another file's now (the volume was reformatted).
struct SweepNotices {
    std::function<void(const std::string& lockFile, const std::string& kind)> refused;
    std::function<void(const std::string& lockFile)> waiting;
    std::function<void(const std::string& device, const std::string& folder, u64 bytes)> spaceWaiting;
};
int removeWorkFileLeftovers(const std::string& device, const std::function<bool()>& stopRequested,
                            const SweepNotices& notices);

}  // namespace Platform
