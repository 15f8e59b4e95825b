// Whole-file replacement that never leaves a half-written file, and an advisory lock that
// processes sharing a file take around their read-modify-write.
//
// Readers see either the old content or the new one: the new bytes go to a temporary file in
// the same folder, are flushed to the disk, and only then renamed over the target.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace Platform {

// Exclusive or shared lock on a lock file (created when missing), held from construction until
// destruction. Processes and threads that lock the same path exclude each other. A lock file
// that is not a regular file (a socket, FIFO, device, folder or link) is refused, and a wait
// ends at stop (when given) or the calling thread's stop (ThreadStopScope) with
// ERROR_OPERATION_ABORTED (inside a FinishingScope only once the stop has stood for its bound).
class FileLock {
public:
    // ExclusiveNoWait takes the lock only when nobody holds it (locked() tells).
    enum Mode { Shared, Exclusive, ExclusiveNoWait };
    FileLock(const std::string& lockPath, Mode mode, const std::function<bool()>& stop = {});
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // False when the lock file could not be opened or locked (the last OS error says why).
    bool locked() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Replaces the file at path with the bytes, atomically. False with the last OS error set when
// anything failed; the previous file is then untouched and no temporary file is left behind.
// mode is the new file's permission bits (a file only its owner may read: 0600).
bool writeFileAtomically(const std::string& path, const std::string& bytes, unsigned mode = 0644);

// Writes all length bytes to the descriptor, going on after short writes and interrupted calls.
// False with errno set (ENOSPC where the file takes no more) when it could not.
bool writeAll(int fd, const char* data, std::size_t length);
// Appends what is left to read from the descriptor to bytes, going on after interrupted calls.
// False with errno set when a read failed.
bool readAll(int fd, std::string& bytes);

// The temporary files that writeFileAtomically left for path ("<path>.partial-<pid>-XXXXXX")
// when its writer was killed between writing and renaming: the paths of those in the folder
// now whose writing process is gone. No other file is ever named, whatever its name looks like.
std::vector<std::string> leftoverTemporaries(const std::string& path);
// Removes them. For a caller that holds the lock every writer of path takes, so that a process
// id taken over by a new writer cannot matter either.
void removeLeftoverTemporaries(const std::string& path);

// The whole content of a file. False with the last OS error set (ERROR_FILE_NOT_FOUND when it is
// missing, ERROR_OPEN_FAILED when it is no regular file: a FIFO, a device, a folder). Never
// waits for a writer of a FIFO.
bool readWholeFile(const std::string& path, std::string& bytes);

}  // namespace Platform
