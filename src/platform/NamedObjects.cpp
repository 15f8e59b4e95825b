#include "platform/NamedObjects.h"

#include "platform/Errors.h"
#include "platform/FileIO.h"
#include "platform/Paths.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

std::string encodeName(const std::string& name)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

int flockRetrying(int fd, int operation)
{
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Opens (creating when missing) a file of a named mutex for reading. A file this call creates
// is made readable by everyone, whatever the umask, so that a program running as another user
// can open it and lock it too. -1 with the last OS error on failure.
int openShared(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::fchmod(fd, 0644);
        return fd;
    }
    if (errno != EEXIST) {
        setLastErrorFromErrno();
        return -1;
    }
    // Not through a link, and without waiting: a FIFO in its place would block open().
    return openRegularFile(path, O_RDONLY);
}

// Holds the exclusive lock on the guard file that serialises creations for its lifetime.
class CreationGuard {
public:
    explicit CreationGuard(const std::function<bool()>& stopRequested)
    {
        std::string folder = runtimeFolder();
        if (!ensureFolder(folder))
            return;
        m_path = folder + "/named-objects.lock";
        m_fd = openShared(m_path);
        if (m_fd < 0)
            return;
        // Another creation holds it for a moment only; tried without blocking, so that a stop
        // is heard even when the other process was halted while it held it.
        for (;;) {
            if (flockRetrying(m_fd, LOCK_EX | LOCK_NB) == 0)
                return;
            if (errno != EWOULDBLOCK) {
                setLastErrorFromErrno();
                break;
            }
            if (stopEndsWait(stopRequested, "Waiting for " + m_path + ", which another process holds")) {
                setLastError(ERROR_OPERATION_ABORTED);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ::close(m_fd);
        m_fd = -1;
    }
    ~CreationGuard()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    CreationGuard(const CreationGuard&) = delete;
    CreationGuard& operator=(const CreationGuard&) = delete;

    bool held() const { return m_fd >= 0; }
    // The guard file; empty when the runtime folder could not be made.
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    int m_fd = -1;
};

}  // namespace

std::string namedObjectPath(const std::string& kind, const std::string& name)
{
    return runtimeFolder() + "/" + kind + "." + encodeName(name);
}

NamedMutex::~NamedMutex()
{
    // Closing the lock file's description drops an ownership still held.
    ::close(m_lockFd);
    ::close(m_fd);
}

std::unique_ptr<NamedMutex> NamedMutex::create(const std::string& name, bool& alreadyExisted)
{
    std::string failedFile;
    return create(name, alreadyExisted, failedFile, {});
}

std::unique_ptr<NamedMutex> NamedMutex::create(const std::string& name, bool& alreadyExisted, std::string& failedFile,
                                               const std::function<bool()>& stopRequested)
{
    const std::string mutexPath = namedObjectPath("mutex", name);
    for (;;) {
        alreadyExisted = false;
        failedFile.clear();
        CreationGuard guard(stopRequested);
        if (!guard.held()) {
            failedFile = guard.path();
            return nullptr;
        }
        int fd = openShared(mutexPath);
        if (fd < 0) {
            failedFile = mutexPath;
            return nullptr;
        }
        // Every handle has its own description of the lock file, so that two handles, also of one
        // process, exclude each other.
        const std::string lockPath = namedObjectPath("mutexlock", name);
        int lockFd = openShared(lockPath);
        if (lockFd < 0) {
            failedFile = lockPath;
            ::close(fd);
            return nullptr;
        }
        // Under the guard no other creation runs, so the exclusive test and the change to a
        // shared lock cannot interleave with another process's test.
        if (flockRetrying(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) {
                setLastErrorFromErrno();
                failedFile = mutexPath;
                ::close(lockFd);
                ::close(fd);
                return nullptr;
            }
            alreadyExisted = true;
        }
        // Only a process outside the suite's creations holds the file exclusively, and it may
        // hold it for long: tried without blocking, and waited for outside the guard, so that
        // other creations go on and a stop is heard.
        if (flockRetrying(fd, LOCK_SH | LOCK_NB) == 0) {
            setLastError(alreadyExisted ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
            return std::unique_ptr<NamedMutex>(new NamedMutex(name, fd, lockFd));
        }
        const int err = errno;
        ::close(lockFd);
        ::close(fd);
        if (err != EWOULDBLOCK) {
            setLastErrorFromErrno(err);
            failedFile = mutexPath;
            return nullptr;
        }
        if (stopEndsWait(stopRequested, "Waiting for " + mutexPath + ", which another process holds")) {
            setLastError(ERROR_OPERATION_ABORTED);
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

NamedMutex::WaitResult NamedMutex::wait(u32 milliseconds)
{
    using Clock = std::chrono::steady_clock;
    const bool unlimited = milliseconds == kInfinite;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(unlimited ? 0 : milliseconds);
    const std::thread::id self = std::this_thread::get_id();
    const std::string waiting = "Waiting for the mutex " + m_name + ", which another holder owns";

    std::unique_lock<std::mutex> state(m_state);
    if (m_count > 0 && m_owner == self) {
        ++m_count;
        return WaitResult::Taken;
    }
    // One thread of this handle at a time goes for the file lock: the lock belongs to the
    // open description, which all threads of the handle share. The wait looks at the thread's
    // stop between slices.
    while (m_count > 0 || m_acquiring) {
        Clock::time_point until = Clock::now() + std::chrono::milliseconds(20);
        if (!unlimited && deadline < until)
            until = deadline;
        m_changed.wait_until(state, until);
        if (!(m_count > 0 || m_acquiring))
            break;
        if (!unlimited && Clock::now() >= deadline) {
            setLastError(ERROR_WAIT_TIMEOUT);
            return WaitResult::TimedOut;
        }
        if (stopEndsWait({}, waiting)) {
            setLastError(ERROR_OPERATION_ABORTED);
            return WaitResult::Stopped;
        }
    }
    m_acquiring = true;
    state.unlock();

    // flock has neither a time limit nor an ear for a stop: try, and sleep a little between
    // tries.
    WaitResult result = WaitResult::Taken;
    for (;;) {
        if (flockRetrying(m_lockFd, LOCK_EX | LOCK_NB) == 0)
            break;
        if (errno != EWOULDBLOCK) {
            result = WaitResult::Failed;
            break;
        }
        const Clock::time_point now = Clock::now();
        if (!unlimited && now >= deadline) {
            result = WaitResult::TimedOut;
            break;
        }
        if (stopEndsWait({}, waiting)) {
            result = WaitResult::Stopped;
            break;
        }
        Clock::duration pause = std::chrono::milliseconds(5);
        if (!unlimited)
            pause = std::min<Clock::duration>(deadline - now, pause);
        std::this_thread::sleep_for(pause);
    }
    if (result == WaitResult::Failed)
        setLastErrorFromErrno();
    else if (result == WaitResult::TimedOut)
        setLastError(ERROR_WAIT_TIMEOUT);
    else if (result == WaitResult::Stopped)
        setLastError(ERROR_OPERATION_ABORTED);

    state.lock();
    m_acquiring = false;
    if (result == WaitResult::Taken) {
        m_owner = self;
        m_count = 1;
    } else {
        m_changed.notify_all();
    }
    return result;
}

bool NamedMutex::release()
{
    std::lock_guard<std::mutex> state(m_state);
    if (m_count == 0 || m_owner != std::this_thread::get_id()) {
        setLastError(ERROR_NOT_OWNER);
        return false;
    }
    if (--m_count > 0)
        return true;
    flockRetrying(m_lockFd, LOCK_UN);
    m_owner = std::thread::id();
    m_changed.notify_all();
    return true;
}

NamedEvent::~NamedEvent() { ::close(m_fd); }

std::unique_ptr<NamedEvent> NamedEvent::create(const std::string& name)
{
    std::string folder = runtimeFolder();
    if (!ensureFolder(folder))
        return nullptr;
    std::string path = namedObjectPath("event", name);
    if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) {
        setLastErrorFromErrno();
        return nullptr;
    }
    // Open for reading and writing: the open never waits for a partner, and the FIFO keeps
    // its bytes while any holder has it open.
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        setLastErrorFromErrno();
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        // Something else has that name.
        ::close(fd);
        setLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    setLastError(ERROR_SUCCESS);
    return std::unique_ptr<NamedEvent>(new NamedEvent(name, fd));
}

bool NamedEvent::set()
{
    const char signal = 1;
    for (;;) {
        if (::write(m_fd, &signal, 1) == 1)
            return true;
        if (errno == EINTR)
            continue;
        // A full FIFO holds signals enough: the event is signalled.
        if (errno == EAGAIN)
            return true;
        setLastErrorFromErrno();
        return false;
    }
}

bool NamedEvent::wait(u32 milliseconds)
{
    pollfd p = {m_fd, POLLIN, 0};
    int timeout = milliseconds > 0x7FFFFFFFu ? -1 : static_cast<int>(milliseconds);
    int rc;
    do {
        rc = ::poll(&p, 1, timeout);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0)
        return false;
    bool signalled = false;
    char buffer[256];
    for (;;) {
        ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n > 0) {
            signalled = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    return signalled;
}

}  // namespace Platform
