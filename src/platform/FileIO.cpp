/*
 * Gives the layer Windows-style file calls over POSIX. Each function reports failure by false or
 * an invalid handle and leaves a Windows number as the thread's last OS error, and the success
 * paths set ERROR_SUCCESS. ENOENT is split into file-not-found and path-not-found by looking at
 * the parent folder. FindFile walks a folder either from a listing the storage backend supplies or
 * through opendir/readdir. openOfKind backs the guarded opens that refuse FIFOs, folders and other
 * non-regular files without blocking. The per-thread stop and finishing scopes at the end are
 * polled by lock waits, so a stop ends a wait at once or, inside finishing work, only after a
 * fixed bound.
 */
#include "platform/FileIO.h"

#include "platform/AtomicFile.h"
#include "platform/Errors.h"
#include "platform/MountInfo.h"
#include "platform/PlatformLog.h"
#include "platform/StorageBackend.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace Platform {

namespace {

// The parent folder of a path as written ("." for a bare name).
std::string parentOf(const std::string& path)
{
    // "a/b" gives "a", "/a" gives "/", and "x" gives "."; a trailing slash is not stripped, so
    // "a/" gives "a".
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Windows tells a missing file (ERROR_FILE_NOT_FOUND) from a missing folder on the way to it
// (ERROR_PATH_NOT_FOUND); Linux says ENOENT for both.
i32 setErrorForPath(int err, const std::string& path)
{
    // The parent is checked with stat, which follows links. For "/no/such/file" the parent
    // "/no/such" is not a folder, so the answer is ERROR_PATH_NOT_FOUND. Any other errno goes
    // through the general mapping; the number set is also returned.
    if (err == ENOENT) {
        struct stat st;
        std::string parent = parentOf(path);
        bool parentIsFolder = stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        setLastError(parentIsFolder ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
        return lastError();
    }
    return setLastErrorFromErrno(err);
}

bool isReadOnlyHandle(FileHandle handle)
{
    // A descriptor that is not open makes F_GETFL fail, which counts as not read-only.
    int flags = fcntl(handle, F_GETFL);
    return flags != -1 && (flags & O_ACCMODE) == O_RDONLY;
}

u64 microseconds(const struct statx_timestamp& t)
{
    // Times before the epoch read as 0; 2 s and 500,000 ns give 2,000,500 µs.
    if (t.tv_sec < 0)
        return 0;
    return static_cast<u64>(t.tv_sec) * 1000000u + t.tv_nsec / 1000u;
}

void fillAttributes(const struct statx& sx, FileAttributes& a)
{
    a.isDirectory = S_ISDIR(sx.stx_mode);
    a.isReparsePoint = S_ISLNK(sx.stx_mode);
    // Folders and links report size 0; the creation time is 0 where the file system supplies no
    // birth time.
    a.size = (a.isDirectory || a.isReparsePoint) ? 0 : sx.stx_size;
    a.lastWriteTime = microseconds(sx.stx_mtime);
    a.lastAccessTime = microseconds(sx.stx_atime);
    a.creationTime = (sx.stx_mask & STATX_BTIME) ? microseconds(sx.stx_btime) : 0;
}

constexpr unsigned kFileStatxMask = STATX_BASIC_STATS | STATX_BTIME;

// "a/./b/../c" -> "/cwd/a/c": an absolute path without "." and ".." parts.
std::string absoluteLexical(const std::string& path)
{
    // A relative path is joined to the working directory first. If getcwd fails, the result is the
    // empty string, which getVolumePathName treats as an error.
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof(cwd)))
            return std::string();
        full = std::string(cwd) + "/" + full;
    }
    std::vector<std::string> parts;
    size_t i = 0;
    // The <= makes the text after the last slash a part too. With cwd "/w", "a/./b/../c" yields
    // parts w, a and b, then ".." drops b and c is added, giving "/w/a/c". ".." is applied without
    // resolving links, and a ".." at the root stays at the root.
    while (i <= full.size()) {
        size_t slash = full.find('/', i);
        if (slash == std::string::npos)
            slash = full.size();
        std::string part = full.substr(i, slash - i);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = slash + 1;
    }
    std::string out;
    for (const std::string& p : parts)
        out += "/" + p;
    return out.empty() ? std::string("/") : out;
}

bool isPathPrefix(const std::string& folder, const std::string& path)
{
    // Only whole components match: "/mnt" is a prefix of "/mnt" and "/mnt/x" but not of "/mnt2";
    // "/" is a prefix of every path.
    if (folder == "/")
        return true;
    return path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

FileHandle createFile(const std::string& path, bool write, FileShare share, FileDisposition disposition)
{
    // Any disposition other than createAlways and createNew adds no O_CREAT, so the file must
    // already exist.
    int flags = O_CLOEXEC | (write ? O_RDWR : O_RDONLY);
    if (disposition == FileDisposition::createAlways)
        flags |= O_CREAT;
    else if (disposition == FileDisposition::createNew)
        flags |= O_CREAT | O_EXCL;
    int fd;
    // The mode 0666 is narrowed by the process umask; an interrupted open is retried.
    do
        fd = open(path.c_str(), flags, 0666);
    while (fd == -1 && errno == EINTR);
    if (fd == -1) {
        if (errno == EEXIST)
            setLastError(ERROR_FILE_EXISTS);
        else if (errno == EISDIR)
            setLastError(ERROR_ACCESS_DENIED);  // what opening a folder as a file gives
        else
            setErrorForPath(errno, path);
        return kInvalidFileHandle;
    }
    struct stat st;
    // A folder opened read-only gets through open, so it is refused here with the same
    // ERROR_ACCESS_DENIED that EISDIR gives.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        setLastError(ERROR_ACCESS_DENIED);
        return kInvalidFileHandle;
    }
    // The sharing lock comes before the file is emptied, so a refused creation destroys nothing.
    // It is an open-file-description lock: it lives exactly as long as this handle and does not
    // interfere with flock locks that callers take for their own purposes.
    struct flock lock = {};
    // The lock covers the whole file (l_len 0). An exclusive handle's write lock conflicts with
    // every other handle's lock, while shared handles' read locks coexist but refuse a later
    // exclusive one. Lock failures other than a conflict are ignored, and the handle is then
    // returned without a lock.
    lock.l_type = share == FileShare::none ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0 && (errno == EAGAIN || errno == EACCES)) {
        close(fd);
        setLastError(ERROR_SHARING_VIOLATION);
        return kInvalidFileHandle;
    }
    // Only a non-empty regular file is emptied, so devices and empty files skip ftruncate.
    if (disposition == FileDisposition::createAlways && S_ISREG(st.st_mode) && st.st_size != 0 &&
        ftruncate(fd, 0) != 0) {
        int err = errno;
        close(fd);
        setLastErrorFromErrno(err);
        return kInvalidFileHandle;
    }
    setLastError(ERROR_SUCCESS);
    return fd;
}

bool closeHandle(FileHandle handle)
{
    if (handle < 0) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // The descriptor is gone even when close reports an error; never retry it.
    if (close(handle) != 0 && errno != EINTR) {
        setLastErrorFromErrno();
        return false;
    }
    setLastError(ERROR_SUCCESS);
    return true;
}

bool readFile(FileHandle handle, void* buffer, u32 length, u32& done)
{
    done = 0;
    u8* p = static_cast<u8*>(buffer);
    // Short reads are looped over. End of file stops the loop early and still succeeds, so done
    // below length means the file ended.
    while (done < length) {
        ssize_t n = read(handle, p + done, length - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // EBADF on a descriptor that F_GETFL still accepts means it is open for writing only.
            if (errno == EBADF && fcntl(handle, F_GETFL) != -1)
                setLastError(ERROR_ACCESS_DENIED);  // open for writing only
            else
                setLastErrorFromErrno();
            return false;
        }
        if (n == 0)
            break;
        done += static_cast<u32>(n);
    }
    setLastError(ERROR_SUCCESS);
    return true;
}

bool writeFile(FileHandle handle, const void* buffer, u32 length, u32& done)
{
    done = 0;
    const u8* p = static_cast<const u8*>(buffer);
    while (done < length) {
        ssize_t n = write(handle, p + done, length - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EBADF && isReadOnlyHandle(handle))
                setLastError(ERROR_ACCESS_DENIED);
            else
                setLastErrorFromErrno();
            return false;
        }
        // A write that makes no progress is taken as a full disk, so the loop does not spin.
        if (n == 0) {
            setLastError(ERROR_DISK_FULL);
            return false;
        }
        done += static_cast<u32>(n);
    }
    setLastError(ERROR_SUCCESS);
    return true;
}

bool setFilePointer(FileHandle handle, i64 offset, int origin, u64& position)
{
    int whence;
    // Origins 0, 1 and 2 mean the start, the current position and the end; any other value is
    // refused before lseek.
    switch (origin) {
    case 0:
        whence = SEEK_SET;
        break;
    case 1:
        whence = SEEK_CUR;
        break;
    case 2:
        whence = SEEK_END;
        break;
    default:
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    off_t p = lseek(handle, static_cast<off_t>(offset), whence);
    if (p < 0) {
        setLastErrorFromErrno();
        return false;
    }
    position = static_cast<u64>(p);
    setLastError(ERROR_SUCCESS);
    return true;
}

bool getFileSize(FileHandle handle, u64& size)
{
    struct stat st;
    if (fstat(handle, &st) != 0) {
        setLastErrorFromErrno();
        return false;
    }
    // A block device's st_size is 0, so its size comes from BLKGETSIZE64.
    if (S_ISBLK(st.st_mode)) {
        u64 bytes = 0;
        if (ioctl(handle, BLKGETSIZE64, &bytes) != 0) {
            setLastErrorFromErrno();
            return false;
        }
        size = bytes;
    } else {
        size = static_cast<u64>(st.st_size);
    }
    setLastError(ERROR_SUCCESS);
    return true;
}

bool setEndOfFile(FileHandle handle)
{
    // The file is cut, or lengthened, to the current position.
    off_t p = lseek(handle, 0, SEEK_CUR);
    if (p < 0) {
        setLastErrorFromErrno();
        return false;
    }
    if (ftruncate(handle, p) != 0) {
        // A descriptor open only for reading makes ftruncate fail with EBADF or EINVAL, which is
        // reported as ERROR_ACCESS_DENIED.
        if ((errno == EBADF || errno == EINVAL) && isReadOnlyHandle(handle))
            setLastError(ERROR_ACCESS_DENIED);
        else
            setLastErrorFromErrno();
        return false;
    }
    setLastError(ERROR_SUCCESS);
    return true;
}

bool flushFileBuffers(FileHandle handle)
{
    if (fsync(handle) != 0) {
        setLastErrorFromErrno();
        return false;
    }
    setLastError(ERROR_SUCCESS);
    return true;
}

bool getFileAttributes(const std::string& path, FileAttributes& attributes)
{
    struct statx sx;
    // statx follows links, so the attributes are the target's and a dangling link fails. The lstat
    // below then sets isReparsePoint when the path itself is a link, which fillAttributes cannot
    // see here.
    if (statx(AT_FDCWD, path.c_str(), 0, kFileStatxMask, &sx) != 0) {
        setErrorForPath(errno, path);
        return false;
    }
    fillAttributes(sx, attributes);
    struct stat link;
    attributes.isReparsePoint = lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    setLastError(ERROR_SUCCESS);
    return true;
}

bool deleteFile(const std::string& path)
{
    struct stat st;
    // lstat is used, so a link to a folder is unlinked like a file, while a real folder is refused
    // with ERROR_ACCESS_DENIED before unlink.
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        setLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (unlink(path.c_str()) != 0) {
        setErrorForPath(errno, path);
        return false;
    }
    setLastError(ERROR_SUCCESS);
    return true;
}

bool createDirectory(const std::string& path)
{
    if (mkdir(path.c_str(), 0777) != 0) {
        // ENOENT from mkdir means a folder on the way is missing, so no parent check is needed.
        if (errno == ENOENT)
            setLastError(ERROR_PATH_NOT_FOUND);
        else
            setLastErrorFromErrno();
        return false;
    }
    setLastError(ERROR_SUCCESS);
    return true;
}

bool removeDirectory(const std::string& path)
{
    if (rmdir(path.c_str()) != 0) {
        // ENOTDIR for a path that exists means it names a file, which answers ERROR_DIRECTORY; a
        // file in the middle of the path fails stat too and falls through to the errno mapping.
        if (errno == ENOTDIR) {
            struct stat st;
            if (stat(path.c_str(), &st) == 0) {
                setLastError(ERROR_DIRECTORY);
                return false;
            }
        }
        setErrorForPath(errno, path);
        return false;
    }
    setLastError(ERROR_SUCCESS);
    return true;
}

bool getVolumePathName(const std::string& path, std::string& volumePath)
{
    // Empty input is refused because absoluteLexical would turn it into the working directory.
    if (path.empty()) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string full = absoluteLexical(path);
    if (full.empty()) {
        setLastErrorFromErrno();
        return false;
    }
    // Resolve links in the part that exists; the rest stays as written.
    std::string existing = full;
    std::string rest;
    char resolved[PATH_MAX];
    // Trailing parts are stripped until realpath resolves what remains. For "/mnt/data/new/file"
    // where only "/mnt/data" exists, rest becomes "/new/file" and is appended to the resolved
    // prefix. Reaching "/" without success uses "/" itself.
    while (!realpath(existing.c_str(), resolved)) {
        size_t slash = existing.find_last_of('/');
        if (slash == std::string::npos || existing == "/") {
            std::strcpy(resolved, "/");
            break;
        }
        rest = existing.substr(slash) + rest;
        existing = slash == 0 ? std::string("/") : existing.substr(0, slash);
    }
    std::string target = resolved;
    if (!rest.empty())
        target = (target == "/" ? std::string() : target) + rest;

    std::vector<MountEntry> mounts;
    if (!readMountInfo(mounts)) {
        setLastError(ERROR_NOT_READY);
        return false;
    }
    std::string best;
    // The longest mount folder containing the target wins, so a nested mount beats its parent; the
    // answer always ends in '/', as in "/mnt/data/".
    for (const MountEntry& m : mounts)
        if (isPathPrefix(m.folder, target) && m.folder.size() > best.size())
            best = m.folder;
    if (best.empty())
        best = "/";
    if (best.back() != '/')
        best += '/';
    volumePath = best;
    setLastError(ERROR_SUCCESS);
    return true;
}

// At most one source is active: findFirst's close resets both, then findFirst sets either listed
// or dir.
struct FindFile::State {
    DIR* dir = nullptr;
    // A listing the storage backend answered itself, and the next entry of it.
    bool listed = false;
    std::vector<FindData> entries;
    size_t next = 0;
};

FindFile::FindFile() : m_state(std::make_unique<State>()) {}

FindFile::~FindFile() { close(); }

bool FindFile::findFirst(const std::string& directory, FindData& data)
{
    close();
    i32 error = 0;
    // Only a process with an NTFS volume model asks its backend (no machine is loaded for it).
    if (backendModelsFolders() && storageBackend()->listFolder(directory, m_state->entries, error)) {
        if (error) {
            m_state->entries.clear();
            setLastError(error);
            return false;
        }
        m_state->listed = true;
        // findFirst hands out the first entry through findNext, so an empty listing fails with
        // ERROR_NO_MORE_FILES.
        return findNext(data);
    }
    m_state->dir = opendir(directory.c_str());
    if (!m_state->dir) {
        setErrorForPath(errno, directory);
        // Here the folder being searched is itself missing, so a file-not-found answer becomes
        // ERROR_PATH_NOT_FOUND.
        if (lastError() == ERROR_FILE_NOT_FOUND)
            setLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    return findNext(data);
}

bool FindFile::findNext(FindData& data)
{
    if (m_state->listed) {
        if (m_state->next >= m_state->entries.size()) {
            setLastError(ERROR_NO_MORE_FILES);
            return false;
        }
        // Backend entries are handed out by copy, in the order listFolder gave them.
        data = m_state->entries[m_state->next++];
        return true;
    }
    if (!m_state->dir) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // errno is cleared so that a null readdir can be told apart as either the end of the folder or
    // a read error; readdir's "." and ".." entries are returned like any other.
    errno = 0;
    struct dirent* entry = readdir(m_state->dir);
    if (!entry) {
        if (errno != 0)
            setLastErrorFromErrno();
        else
            setLastError(ERROR_NO_MORE_FILES);
        return false;
    }
    data = FindData();
    data.name = entry->d_name;
    int dirFd = dirfd(m_state->dir);
    struct statx sx;
    // AT_SYMLINK_NOFOLLOW describes the link itself. If statx fails, the entry is still returned,
    // with its name and default attributes.
    if (statx(dirFd, entry->d_name, AT_SYMLINK_NOFOLLOW, kFileStatxMask, &sx) == 0) {
        fillAttributes(sx, data.attributes);
        // A link to a folder is listed as a folder that is also a reparse point.
        struct stat target;
        if (data.attributes.isReparsePoint && fstatat(dirFd, entry->d_name, &target, 0) == 0)
            data.attributes.isDirectory = S_ISDIR(target.st_mode);
    }
    setLastError(ERROR_SUCCESS);
    return true;
}

void FindFile::close()
{
    // Both sources are reset, so the object can serve another findFirst.
    m_state->listed = false;
    m_state->entries.clear();
    m_state->next = 0;
    if (m_state->dir) {
        closedir(m_state->dir);
        m_state->dir = nullptr;
    }
}

bool FindFile::isOpen() const { return m_state->dir != nullptr || m_state->listed; }

namespace {

// Opens without waiting (a FIFO's open waits for its other end) and keeps the descriptor only
// where a regular file stands at the path, or a block device where blockDevices: anything else
// is logged as "Refusing <what>path: …" and answers -1 with ERROR_OPEN_FAILED, so that callers
// tell it from a failure that a retry may mend. The descriptor waits again where flags do.
int openOfKind(const std::string& path, int flags, unsigned mode, bool blockDevices, const char* what)
{
    const char* const notOfKind = blockDevices ? "it is not a regular file or block device" : "it is not a regular file";
    int fd;
    do {
        // O_NONBLOCK keeps a FIFO opened for reading from waiting for a writer; the type check
        // below then refuses it.
        fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        // A FIFO opened for writing with no reader says ENXIO, a folder opened for writing
        // EISDIR, a link opened with O_NOFOLLOW ELOOP; the check below cannot run then.
        const bool link = err == ELOOP && (flags & O_NOFOLLOW);
        if (link || err == ENXIO || err == EISDIR)
            LOG_WARNING << "Refusing " << what << path << ": " << (link ? "it is a link" : notOfKind);
        // A refused link is logged, but its last OS error comes from the errno mapping rather than
        // ERROR_OPEN_FAILED.
        if (err == ENXIO || err == EISDIR)
            setLastError(ERROR_OPEN_FAILED);
        else
            setErrorForPath(err, path);
        // errno is put back after the logging, so callers see the open's own error.
        errno = err;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        setLastErrorFromErrno(err);
        return -1;
    }
    if (!S_ISREG(st.st_mode) && !(blockDevices && S_ISBLK(st.st_mode))) {
        ::close(fd);
        LOG_WARNING << "Refusing " << what << path << ": " << notOfKind;
        setLastError(ERROR_OPEN_FAILED);
        return -1;
    }
    // The non-blocking flag added for the open is cleared again unless the caller asked for it.
    if (!(flags & O_NONBLOCK)) {
        const int status = ::fcntl(fd, F_GETFL);
        if (status != -1)
            ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    }
    return fd;
}

}  // namespace

int openRegularFile(const std::string& path, int flags, unsigned mode, FileLinks links)
{
    // O_NOFOLLOW refuses only a link in the last component of the path.
    return openOfKind(path, flags | (links == FileLinks::refuse ? O_NOFOLLOW : 0), mode, false, "");
}

int openImageOrDevice(const std::string& path, int flags)
{
    // The "the image " text makes the log line read "Refusing the image <path>: …".
    return openOfKind(path, flags, 0, true, "the image ");
}

bool readRegularFile(const std::string& path, std::string& content, FileLinks links)
{
    // content is cleared first; on a read failure, errno is saved before close can change it.
    content.clear();
    const int fd = openRegularFile(path, O_RDONLY, 0, links);
    if (fd < 0)
        return false;
    if (!readAll(fd, content)) {
        const int err = errno;
        ::close(fd);
        setLastErrorFromErrno(err);
        return false;
    }
    ::close(fd);
    setLastError(ERROR_SUCCESS);
    return true;
}

namespace {

// These point at this thread's innermost stop scope and finishing scope. Each scope stores itself
// here and restores the previous one when it ends, so scopes must end in the reverse order of
// their creation.
thread_local const std::function<bool()>* t_threadStop = nullptr;
thread_local FinishingScope* t_finishing = nullptr;
// When the thread's finishing work first heard the stop that stands now: one bound per stop,
// however many scopes the work passes through. Reset once no stop stands.
thread_local std::optional<std::chrono::steady_clock::time_point> t_stopHeardAt;

bool rawThreadStop()
{
    const std::function<bool()>* stop = t_threadStop;
    // An empty function counts as no stop.
    return stop && *stop && (*stop)();
}

// Whether a stop that stands now ends a wait: at once outside finishing work, after the bound
// inside it.
bool stopHasStoodLongEnough()
{
    // Outside finishing work a stop counts at once. Inside it, the first check under a stop
    // records the time, and the stop counts only once kFinishingBoundSeconds have passed since
    // then; the callers clear that record whenever they find no stop.
    if (!t_finishing)
        return true;
    const auto now = std::chrono::steady_clock::now();
    if (!t_stopHeardAt)
        t_stopHeardAt = now;
    return now - *t_stopHeardAt >= std::chrono::seconds(FinishingScope::kFinishingBoundSeconds);
}

}  // namespace

ThreadStopScope::ThreadStopScope(std::function<bool()> stop) : m_stop(std::move(stop)), m_previous(t_threadStop)
{
    // The thread-local points at this object's own m_stop, so the scope must outlive every call
    // made under it.
    t_threadStop = &m_stop;
    // A stop of its own: the finishing bound counts from when finishing work first hears it.
    t_stopHeardAt.reset();
}

// The heard time is not cleared here; the next check that finds no stop clears it.
ThreadStopScope::~ThreadStopScope() { t_threadStop = m_previous; }

bool threadStopRequested()
{
    if (!rawThreadStop()) {
        t_stopHeardAt.reset();
        return false;
    }
    return stopHasStoodLongEnough();
}

FinishingScope::FinishingScope(std::string work) : m_work(std::move(work)), m_previous(t_finishing)
{
    t_finishing = this;
}

FinishingScope::~FinishingScope()
{
    // Giving up inside a nested finishing scope marks the enclosing one too, so the outer work
    // also knows it was cut short.
    if (m_gaveUp && m_previous)
        m_previous->m_gaveUp = true;
    t_finishing = m_previous;
}

bool stopEndsWait(const std::function<bool()>& stop, const std::string& waiting)
{
    // A stop from either the given function or the thread's scope counts; with neither, the heard
    // time is cleared.
    if (!(stop && stop()) && !rawThreadStop()) {
        t_stopHeardAt.reset();
        return false;
    }
    if (!stopHasStoodLongEnough())
        return false;
    // Inside finishing work this is reached only after the bound, and the scope is marked as given
    // up with a warning; outside it the stop is only logged at info level.
    if (FinishingScope* scope = t_finishing) {
        scope->m_gaveUp = true;
        LOG_WARNING << "Asked to stop, and the wait went on for " << FinishingScope::kFinishingBoundSeconds
                    << " s after that (" << waiting << "): " << scope->m_work << " is not done";
    } else {
        LOG_INFO << "Stopped while waiting for a lock: " << waiting;
    }
    return true;
}

namespace {

bool lockHearingStop(int fd, int operation, const std::function<bool()>& stop, const std::string& waiting)
{
    bool logged = false;
    // Polls with LOCK_NB every 50 ms instead of blocking, so a stop is heard between tries. The
    // waiting text is logged once, on the first refusal, and EINTR is retried like a busy lock.
    while (::flock(fd, operation | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            setLastError(errorFromErrno(errno));
            return false;
        }
        if (!logged)
            LOG_INFO << waiting;
        logged = true;
        if (stopEndsWait(stop, waiting)) {
            // A stop ends the wait without the lock, as ERROR_OPERATION_ABORTED; on success the
            // lock stays held on fd.
            setLastError(ERROR_OPERATION_ABORTED);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace

// The exclusive and shared forms differ only in the flock operation passed on.
bool lockExclusiveHearingStop(int fd, const std::function<bool()>& stop, const std::string& waiting)
{
    return lockHearingStop(fd, LOCK_EX, stop, waiting);
}

bool lockSharedHearingStop(int fd, const std::function<bool()>& stop, const std::string& waiting)
{
    return lockHearingStop(fd, LOCK_SH, stop, waiting);
}

}  // namespace Platform
