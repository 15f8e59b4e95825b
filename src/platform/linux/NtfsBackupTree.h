// An NTFS volume opened in this process through libntfs-3g, as a backup tree: the file copier
// reads a source volume's files out of it and restores them into a target volume without a
// FUSE mount, so that what a mount cannot show travels whole: every named stream whatever its
// size, a reparse point's data and its own streams byte for byte (whatever its tag), holes of
// sparse streams (as BACKUP_SPARSE_BLOCK records, so the target stays sparse), extended
// attributes, security descriptors, attributes, the four times and short names.
//
// Records of a file, in order: BACKUP_SECURITY_DATA, BACKUP_EA_DATA, BACKUP_REPARSE_DATA (each
// where the file has one), then each data stream: the unnamed one as BACKUP_DATA, named ones as
// BACKUP_ALTERNATE_DATA named ":name:$DATA". A sparse stream's record carries
// STREAM_SPARSE_ATTRIBUTE and 8 bytes, the stream's length; BACKUP_SPARSE_BLOCK records of the
// same name follow, one per allocated range: 8 bytes of offset, then the range's bytes.
//
// The volume's system files (the records below the first user record) are never listed. A
// volume opened for writing is opened exclusively: while it is open nobody can mount it, and a
// mounted one is refused. One thread at a time.
#pragma once

#include "platform/BackupTree.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Platform {

class NtfsBackupTree : public BackupTree {
public:
    // The NTFS volume at a device node or image file, read-only or for writing. Null with the
    // last OS error (ERROR_SHARING_VIOLATION when it is mounted or held, ERROR_UNRECOGNIZED_VOLUME
    // when it holds no NTFS).
    static std::unique_ptr<NtfsBackupTree> open(const std::string& device, bool writable);
    // Closes the volume if close() was not called; a failure is only logged then.
    ~NtfsBackupTree() override;
    NtfsBackupTree(const NtfsBackupTree&) = delete;
    NtfsBackupTree& operator=(const NtfsBackupTree&) = delete;

    // Writes everything back and lets the volume go; false with the last OS error when what
    // was written could not be kept.
    bool close();
    const std::string& device() const;

    // The volume label (UTF-8), and a new one for a volume opened for writing.
    std::string label() const;
    bool setLabel(const std::string& label);

    bool list(const std::string& directory, std::vector<BackupFindData>& entries) override;
    bool findData(const std::string& path, BackupFindData& data) override;
    bool createDirectory(const std::string& path) override;
    std::unique_ptr<BackupTreeFile> open(const std::string& path, Open how) override;
    // On a volume opened read-only: the data of the folder's small files, as its listing found
    // them, asked of the device ahead of their reads.
    void readAhead(const std::string& directory) override;

    // The byte ranges (offset, length) of the NTFS volume at a device node or image that hold
    // anything: the clusters its bitmap marks in use, then the sectors after its last cluster
    // (the boot sector's backup). These alone, holes elsewhere, make a copy of the volume. False
    // with the last OS error.
    // The clusters of every file record's attributes are in the ranges too, also where the
    // bitmap marks them free (each such run is logged). A volume whose files name clusters past
    // its end, or far more clusters than the bitmap marks, fails with ERROR_INVALID_DATA: the
    // cause for the user is kBitmapMismatchCause. unmarkedRuns (when given) learns how many
    // runs of files' clusters the bitmap marks free and the ranges hold all the same, and
    // unmarkedFiles (when given) the names of the files those runs belong to (each once, of the
    // first runs found).
    static bool usedRanges(const std::string& device, std::vector<std::pair<u64, u64>>& ranges,
                           u64* unmarkedRuns = nullptr, std::vector<std::string>* unmarkedFiles = nullptr);
    static constexpr const char* kBitmapMismatchCause =
        "the volume's cluster bitmap does not match its files; check the volume";

    // The device a folder is mounted from (a snapshot's loop device); empty when the folder is
    // no mount.
    static std::string deviceOfMount(const std::string& folder);
    // Unmounts every mount of the device, so that it can be opened for writing, and waits (a
    // few seconds at most) until the file system's process has let it go. False with the last
    // OS error when a mount stays.
    static bool releaseMounts(const std::string& device);

    struct Volume;

private:
    explicit NtfsBackupTree(std::unique_ptr<Volume> volume);
    // A new file or folder, open for restoring into it.
    std::unique_ptr<BackupTreeFile> create(const std::string& path, bool folder);

    std::unique_ptr<Volume> m_volume;
};

}  // namespace Platform
