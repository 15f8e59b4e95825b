#include "platform/AtomicFile.h"

#include "platform/Errors.h"
#include "platform/FileIO.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

FileLock::FileLock(const std::string& lockPath, Mode mode, const std::function<bool()>& stop)
{
    // Not through a link, and a socket, FIFO, device or folder in its place is refused without
    // waiting (ERROR_OPEN_FAILED, or ERROR_CANT_RESOLVE_FILENAME for a link).
    int fd = openRegularFile(lockPath, O_RDWR | O_CREAT, 0644);
    if (fd < 0)
        return;
    if (mode == Exclusive || mode == Shared) {
        // Another process may hold it for long, or be halted while it does: the wait hears the
        // stop and the thread's own.
        const bool taken =
            mode == Exclusive
                ? lockExclusiveHearingStop(fd, stop, "Waiting for the lock " + lockPath + ", which another process holds")
                : lockSharedHearingStop(fd, stop, "Waiting for the lock " + lockPath + ", which another process holds");
        if (!taken) {
            ::close(fd);
            return;
        }
        m_fd = fd;
        return;
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        setLastErrorFromErrno();
        ::close(fd);
        return;
    }
    m_fd = fd;
}

FileLock::~FileLock()
{
    if (m_fd >= 0)
        ::close(m_fd);  // closing the last descriptor releases the lock
}

namespace {

// mkostemp creates the file readable by its owner alone (0600); the file it replaces may be
// readable by all. A file system without Unix modes (FAT through fusefat answers ENOSYS, the
// kernel's vfat EPERM) has no mode to set, which is no reason to fail the write.
bool setMode(int fd, unsigned mode)
{
    if (mode == 0600 || ::fchmod(fd, static_cast<mode_t>(mode)) == 0)
        return true;
    return errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM;
}

}  // namespace

bool writeAll(int fd, const char* data, std::size_t length)
{
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool readAll(int fd, std::string& bytes)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

namespace {

// A writer's temporary file is "<file>" + kTemporaryMark + "<pid>-XXXXXX": a name no
// administrator's copy ("<file>.backup", "<file>.orig12") takes by chance, and the writer's
// process id tells the sweep whether the writer may still be at work.
const char* const kTemporaryMark = ".partial-";

// The writer's process id when the name is one of path's temporary files ("" + kTemporaryMark
// + digits + "-" + six letters or digits); 0 when it is not.
long temporaryWriter(const std::string& prefix, const std::string& name)
{
    if (name.compare(0, prefix.size(), prefix) != 0)
        return 0;
    const std::size_t dash = name.find('-', prefix.size());
    if (dash == std::string::npos || dash == prefix.size() || dash - prefix.size() > 9 || name.size() != dash + 7)
        return 0;
    long pid = 0;
    for (std::size_t i = prefix.size(); i < dash; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return 0;
        pid = pid * 10 + (name[i] - '0');
    }
    for (std::size_t i = dash + 1; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return 0;
    }
    return pid;
}

// Whether the process is gone: a running one (this one included) may still be writing.
bool writerGone(long pid) { return pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

}  // namespace

bool writeFileAtomically(const std::string& path, const std::string& bytes, unsigned mode)
{
    // A unique name in the target's folder (rename does not cross file systems), created
    // exclusively so nothing can be planted under it.
    std::string temp = path + kTemporaryMark + std::to_string(::getpid()) + "-XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        setLastErrorFromErrno();
        return false;
    }
    bool ok = setMode(fd, mode) && writeAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    int savedErrno = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        savedErrno = errno;
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        savedErrno = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        setLastErrorFromErrno(savedErrno);
        return false;
    }
    // Make the rename itself durable.
    std::size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
    int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    setLastError(ERROR_SUCCESS);
    return true;
}

std::vector<std::string> leftoverTemporaries(const std::string& path)
{
    std::vector<std::string> found;
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + kTemporaryMark;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return found;
    while (const dirent* entry = ::readdir(dir)) {
        const long writer = temporaryWriter(prefix, entry->d_name);
        if (writer > 0 && writerGone(writer))
            found.push_back(folder + "/" + entry->d_name);
    }
    ::closedir(dir);
    return found;
}

void removeLeftoverTemporaries(const std::string& path)
{
    for (const std::string& temporary : leftoverTemporaries(path)) {
        struct stat st;
        if (::lstat(temporary.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
            ::unlink(temporary.c_str());
    }
}

bool readWholeFile(const std::string& path, std::string& bytes)
{
    bytes.clear();
    // Opened without waiting: a FIFO put in a state file's place would block open() (and the
    // caller, with whatever lock it holds) until someone writes to it. Only a regular file is
    // read; anything else is refused, and the caller names the file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        setLastErrorFromErrno();
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        setLastErrorFromErrno(err);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        setLastError(ERROR_OPEN_FAILED);
        return false;
    }
    if (!readAll(fd, bytes)) {
        setLastErrorFromErrno();
        ::close(fd);
        return false;
    }
    ::close(fd);
    setLastError(ERROR_SUCCESS);
    return true;
}

}  // namespace Platform
