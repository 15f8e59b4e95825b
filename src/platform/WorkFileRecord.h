// The records that make a TRIM's work files known: one file per work file in the program's own
// state folder, written before the work file is created and removed once it is deleted. A
// record names the volume (its stable name and device node), the folder it was mounted at, the
// work file's name there (and its inode and birth once it exists; an NTFS work file's birth
// before it exists), the clusters an NTFS work file's sizing is about to mark in use and its
// file does not yet hold on the disk, the process that made it (process id, the process's
// start and the boot it ran in) and, where the volume was taken out of its mounts for the work,
// the folders it was mounted at and how (each mount's own flags and the folder of the file
// system it showed) and the command line of the FUSE daemon that served it: what mounts it
// back as it was.
//
// A work file is a leftover when a record names it and the record's process is gone (or is
// this process, and no live work file of it holds the record): the next start of a program,
// and every TRIM run, removes it, frees the recorded clusters that no file holds, and mounts a
// volume that was taken back where it was. A file that no record names is never touched,
// whatever it is called; nor is one in a volume's root under a work file's name whose inode and
// birth do not both match the record (without an inode: that is not empty, or whose birth does
// not match). Records are replaced whole; their reader takes only whole lines, and their paths
// are escaped.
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
    bool setFile(const std::string& name, u64 born = 0);
    bool setInode(u64 inode, u64 born);
    // Adds clusters (first, count) that the work is about to mark in use on the volume, before
    // it marks them, so that a kill before a file holds them leaves them known: the sweep gives
    // back those of them that no file holds.
    bool addClusters(const std::vector<std::pair<u64, u64>>& ranges);
    // The clusters added so far are held by the work file on the disk: the next write of the
    // record leaves them out.
    void clustersHeld() { m_fields.clusters.clear(); }
    size_t clustersRecorded() const { return m_fields.clusters.size(); }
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
    };

private:
    Fields m_fields;
};

// A file's birth as the file system keeps it, for telling a work file from a later file of the
// same inode number: NTFS's creation time (through ntfs-3g's attribute), else the birth time,
// else the inode's generation; 0 when the file system keeps none of them.
u64 workFileBirth(int fd);

// "<state folder>/workfiles": where the records are kept.
std::string workFileRecordFolder();

// Removes the leftovers the records name (all of them, or those of the volume at that device
// node) and mounts taken volumes back; a record whose volume cannot be reached now stays for a
// later sweep. Answers how many leftovers were removed. A sweep for which stopRequested
// answers true ends before its next record (the rest stay for a later sweep).
int removeWorkFileLeftovers(const std::string& device = std::string(),
                            const std::function<bool()>& stopRequested = nullptr);
// What a sweep tells a caller that reports to a person (the service's event log): the records'
// lock file refused, with what stands there ("a FIFO", see fileKindText), so that nothing is
// swept; or that lock held by another process for a second already, the sweep still waiting.
struct SweepNotices {
    std::function<void(const std::string& lockFile, const std::string& kind)> refused;
    std::function<void(const std::string& lockFile)> waiting;
};
int removeWorkFileLeftovers(const std::string& device, const std::function<bool()>& stopRequested,
                            const SweepNotices& notices);

}  // namespace Platform
