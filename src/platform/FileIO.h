// Files, folders and folder listings as the Windows file calls present them: an opened file is
// a handle, every failure leaves a Windows error number as the calling thread's last OS error,
// and the callers above keep their Windows error handling unchanged.
//
// Sharing: an opening that allows others to read, write and delete takes a shared advisory
// lock on the whole file; an opening that allows no sharing takes an exclusive one. Either
// fails with ERROR_SHARING_VIOLATION when the other kind is held, so a file created without
// sharing cannot be opened through this layer until it is closed (Linux itself never refuses
// an open). The locks are open-file-description locks, independent of flock.
#pragma once

#include "base/Types.h"

#include <functional>
#include <memory>
#include <string>

namespace Platform {

// An open file or device: a file descriptor.
using FileHandle = int;
constexpr FileHandle kInvalidFileHandle = -1;

enum class FileShare {
    readWriteDelete,  // others may read, write and delete
    none,             // nobody else may open the file while this handle lives
};

enum class FileDisposition {
    openExisting,  // fails with ERROR_FILE_NOT_FOUND when missing
    createAlways,  // creates, or empties an existing file
    createNew,     // fails with ERROR_FILE_EXISTS when anything has the name (also a link)
};

// Opens for reading, or reading and writing. A folder cannot be opened (ERROR_ACCESS_DENIED).
// kInvalidFileHandle with the last OS error on failure.
FileHandle createFile(const std::string& path, bool write, FileShare share, FileDisposition disposition);
bool closeHandle(FileHandle handle);

// Transfer the whole length unless the end of the file or an error comes first; done is the
// number of bytes transferred. Reading at the end succeeds with 0 bytes.
bool readFile(FileHandle handle, void* buffer, u32 length, u32& done);
bool writeFile(FileHandle handle, const void* buffer, u32 length, u32& done);

// Origin 0 from the start, 1 from the current position, 2 from the end (size + offset). A
// target before the start fails with ERROR_INVALID_PARAMETER; any other origin too.
bool setFilePointer(FileHandle handle, i64 offset, int origin, u64& position);
// The size of a file, or the capacity of a block device.
bool getFileSize(FileHandle handle, u64& size);
// Cuts or extends the file to the current position.
bool setEndOfFile(FileHandle handle);
bool flushFileBuffers(FileHandle handle);

// Times are microseconds since 1970-01-01 UTC; 0 when the file system does not keep one.
struct FileAttributes {
    bool isDirectory = false;
    bool isReparsePoint = false;  // a symbolic link
    u64 size = 0;                 // 0 for folders and links
    u64 lastWriteTime = 0;
    u64 creationTime = 0;
    u64 lastAccessTime = 0;
};

// The attributes of what the path names, following links.
bool getFileAttributes(const std::string& path, FileAttributes& attributes);
// Deletes a file or link; a folder is refused with ERROR_ACCESS_DENIED.
bool deleteFile(const std::string& path);
bool createDirectory(const std::string& path);
bool removeDirectory(const std::string& path);
// The mount folder of the volume holding the path, with a trailing separator ("/" or
// "/mnt/data/"). The path need not exist.
bool getVolumePathName(const std::string& path, std::string& volumePath);

// One entry of a folder listing.
struct FindData {
    std::string name;
    FileAttributes attributes;  // of the entry itself: a link is reported, not followed
};

// A running listing of one folder's entries, "." and ".." included, in the order the file
// system gives them. Closed on destruction.
class FindFile {
public:
    FindFile();
    ~FindFile();
    FindFile(const FindFile&) = delete;
    FindFile& operator=(const FindFile&) = delete;

    // Opens the listing and delivers its first entry. False with the last OS error when the
    // folder cannot be listed.
    bool findFirst(const std::string& directory, FindData& data);
    // The next entry; false with ERROR_NO_MORE_FILES at the end.
    bool findNext(FindData& data);
    void close();
    bool isOpen() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// Files the programs keep their own state in (records, locks, the event log) and the machine
// file. A FIFO, socket or device put in such a file's place would block open() until a partner
// came, deaf to a stop; a link would lead a write, or a later delete, to whatever it names. These
// open without waiting and take only a regular file; a state file is never reached through a
// link (the machine file, which a user may link, is). Anything else is refused with
// ERROR_OPEN_FAILED (ERROR_CANT_RESOLVE_FILENAME for a link) and the refusal, naming the file,
// is logged. A missing file is no refusal: ERROR_FILE_NOT_FOUND, and nothing logged.
enum class FileLinks {
    refuse,  // a state file
    follow,  // the machine file
};

// flags are open()'s (O_RDONLY, O_WRONLY | O_APPEND | O_CREAT, ...); O_CLOEXEC is added. The
// descriptor blocks as usual once open. -1 with the last OS error on failure (and errno as
// open() left it where open() failed).
int openRegularFile(const std::string& path, int flags, unsigned mode = 0600, FileLinks links = FileLinks::refuse);
// The stop of the calling thread, which every wait for a lock on that thread hears beside the
// stop it is given: set by the thread's owner (the service's body, a worker, a program's main
// thread) for as long as the scope lives, so that a lock taken deep below (the registry's, a
// store's) never holds a stopping program. Scopes nest; the innermost counts.
class ThreadStopScope {
public:
    explicit ThreadStopScope(std::function<bool()> stop);
    ~ThreadStopScope();
    ThreadStopScope(const ThreadStopScope&) = delete;
    ThreadStopScope& operator=(const ThreadStopScope&) = delete;

private:
    std::function<bool()> m_stop;
    const std::function<bool()>* m_previous;
};
// Whether the calling thread's stop (its innermost ThreadStopScope) answers true; false without one.
// Inside a FinishingScope it answers true only once the stop has stood for the scope's bound.
bool threadStopRequested();

// Work that finishes, gives back or undoes something (a hold's release, a record's undo, the
// settings written at close): a stop must not cut it short, or the thing the work guards is left
// half done or changed without its lock. Inside the scope a stop (the thread's own, or the one a
// wait is given) ends a lock wait only after it has stood for kFinishingBoundSeconds, counted once
// per stop across all of the thread's scopes (a new ThreadStopScope is a new stop), so that a
// stopping program still ends. A wait that
// then gives up logs that `work` is not done and leaves what the lock guards unchanged; gaveUp()
// tells the owner. Scopes nest; the innermost names the work.
class FinishingScope {
public:
    static constexpr int kFinishingBoundSeconds = 5;
    explicit FinishingScope(std::string work);
    ~FinishingScope();
    FinishingScope(const FinishingScope&) = delete;
    FinishingScope& operator=(const FinishingScope&) = delete;

    // Whether a lock wait inside this scope (or one nested in it) gave up for a stop.
    bool gaveUp() const { return m_gaveUp; }

private:
    friend bool stopEndsWait(const std::function<bool()>& stop, const std::string& waiting);
    std::string m_work;
    bool m_gaveUp = false;
    FinishingScope* m_previous;
};
// Whether a lock wait ends now: stop (when given) or the thread's own stop answers true and, inside
// a FinishingScope, has stood for the bound. A wait that ends inside a scope logs, with
// `waiting`, that the scope's work is not done, and marks the scopes as given up.
bool stopEndsWait(const std::function<bool()>& stop, const std::string& waiting);

// Takes the exclusive lock of an open lock file, trying again every 50 ms and asking stop and the
// thread's own stop between tries (stopEndsWait), so that a wait for another process's lock never
// outlasts a stop. `waiting` is logged once when the lock is not free at the first try. False when a stop
// answered true first (ERROR_OPERATION_ABORTED), or with the last OS error when the lock cannot
// be taken at all.
bool lockExclusiveHearingStop(int fd, const std::function<bool()>& stop, const std::string& waiting);
// The same for a shared lock.
bool lockSharedHearingStop(int fd, const std::function<bool()>& stop, const std::string& waiting);
// Opens a drive's image or device (flags as open()'s; O_CLOEXEC is added) without waiting: a
// FIFO or socket at an image path would block open() deaf to a stop. Only a regular file or a
// block device is taken; anything else is refused with ERROR_OPEN_FAILED, its path logged. -1
// with the last OS error on failure. The descriptor blocks as usual once open.
int openImageOrDevice(const std::string& path, int flags);
// The whole content; false with the last OS error when the file cannot be read.
bool readRegularFile(const std::string& path, std::string& content, FileLinks links = FileLinks::refuse);

}  // namespace Platform
