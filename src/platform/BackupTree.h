// A tree of files and folders that the file copier reads backup streams out of or restores
// them into, whatever holds it: a folder of a mounted file system (makePathBackupTree, through
// BackupFind, BackupFile and BackupContext) or an NTFS volume opened in this process
// (NtfsBackupTree). Paths are '/'-separated below the tree's root.
//
// Every failure leaves a Windows error number as the thread's last OS error.
#pragma once

#include "platform/BackupStream.h"

#include <memory>
#include <string>
#include <vector>

namespace Platform {

// One file or folder of a tree, opened to read its stream records (BackupRead) or to restore
// them (BackupWrite). Closed on destruction. A tree may keep the short name, times and
// attributes given until the file closes (they are then applied in that order, so that each
// survives the next).
class BackupTreeFile {
public:
    virtual ~BackupTreeFile() = default;

    virtual const std::string& path() const = 0;
    // The next bytes of the stream records; done is 0 once everything was read.
    virtual bool read(u8* buffer, u32 length, u32& done) = 0;
    // The next bytes of a stream-record sequence; records may be split anywhere between calls.
    virtual bool write(const u8* buffer, u32 length, u32& done) = 0;
    // The four times (0 where the tree keeps none); a time of 0 is left as it is when set.
    virtual bool getFileTime(u64& creation, u64& lastAccess, u64& lastWrite, u64& change) = 0;
    virtual bool setFileTime(u64 creation, u64 lastAccess, u64 lastWrite, u64 change) = 0;
    // The attributes the file system lets a caller change.
    virtual bool setAttributes(u32 attributes) = 0;
    // Gives the file or folder this short name; a tree without short names succeeds doing
    // nothing.
    virtual bool setShortName(const std::string& shortName) = 0;
    // Ends the record sequence and closes; false when what was restored could not be kept.
    virtual bool close() = 0;
};

class BackupTree {
public:
    enum class Open {
        read,     // what exists, for reading its records
        restore,  // what exists, for restoring records into it
        create,   // a new, empty file to restore into (ERROR_FILE_EXISTS when the name is taken)
    };

    virtual ~BackupTree() = default;

    // The entries of a folder without "." and "..", in the file system's order.
    virtual bool list(const std::string& directory, std::vector<BackupFindData>& entries) = 0;
    // The find data of what the path names (a link itself, never followed).
    virtual bool findData(const std::string& path, BackupFindData& data) = 0;
    virtual bool createDirectory(const std::string& path) = 0;
    virtual std::unique_ptr<BackupTreeFile> open(const std::string& path, Open how) = 0;
    // A hint that the files of a listed folder are read soon: a tree may start reading their
    // data ahead. Nothing by default.
    virtual void readAhead(const std::string& directory) { (void)directory; }
};

// The tree of the Linux folders below "/" (paths are Linux paths).
std::unique_ptr<BackupTree> makePathBackupTree();

}  // namespace Platform
