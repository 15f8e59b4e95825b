// Named synchronisation objects that several processes of the suite open by the same name:
// a named mutex whose name counts as taken while some process holds it open, and a named
// auto-reset event that one process signals and another waits for.
//
// Both live as files in the runtime folder (Platform::runtimeFolder(), below VELDRIN_ROOT when
// that is set): "mutex." or "event." + the name, with every byte other than an ASCII letter,
// digit, '-' or '_' written as %XX.
// - A mutex is a regular file. Every holder keeps a shared flock on it; the name is taken when
//   some other open description holds a lock, so a file left behind by a process that ended
//   counts for nothing. Creations are serialised by an exclusive flock on a guard file.
//   Ownership is an exclusive flock on a second file, "mutexlock." + the name, which each
//   handle opens for itself: one lock system-wide per name, and the kernel drops it when the
//   owning process ends, so a mutex whose owner died is simply taken by the next waiter (what
//   Windows calls an abandoned mutex). The mutex files are readable by everyone whatever the
//   umask, because a lock needs only a read-only open: the user interface and the service may
//   run as different users and still share one lock. Each of these files (the guard, "mutex."
//   and "mutexlock.") is taken only when it is a regular file: a FIFO, a folder or a link in
//   its place is refused at once (its name logged), never opened through or waited on.
// - An event is a FIFO that every holder keeps open for reading and writing. Setting it writes
//   one byte, waiting reads every byte queued; so signals that arrive before a wait give one
//   wake-up, as an auto-reset event does. Like a kernel event, its state ends when the last
//   holder closes it.
#pragma once

#include "base/Types.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Platform {

// The file of a named object of that kind ("mutex", "event") in the runtime folder.
std::string namedObjectPath(const std::string& kind, const std::string& name);

class NamedMutex {
public:
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Creates the mutex or opens the existing one. alreadyExisted tells whether another
    // holder had it open (ERROR_ALREADY_EXISTS is then also the last OS error). Null with the
    // last OS error set when it cannot be created.
    static std::unique_ptr<NamedMutex> create(const std::string& name, bool& alreadyExisted);
    // The same, telling which file of the mutex failed: failedFile is its path (empty when the
    // failure came before any file, such as a runtime folder that cannot be made). While
    // another process creates a mutex, or holds the mutex's file exclusively, the wait asks
    // stopRequested (when given) and the thread's own stop (ThreadStopScope) every few
    // milliseconds and gives up with ERROR_OPERATION_ABORTED when one answers true. The form
    // above hears the thread's own stop alone.
    static std::unique_ptr<NamedMutex> create(const std::string& name, bool& alreadyExisted, std::string& failedFile,
                                              const std::function<bool()>& stopRequested);

    // Wait without a time limit.
    static constexpr u32 kInfinite = 0xFFFFFFFFu;

    enum class WaitResult { Taken, TimedOut, Failed, Stopped };

    // Waits at most milliseconds (kInfinite: without limit; 0: only tries) until this handle
    // owns the mutex. The thread that owns it may wait again; every wait that took it needs
    // its own release. Other threads waiting on the same handle queue behind the owner.
    // TimedOut sets the last OS error ERROR_WAIT_TIMEOUT, Failed the error of the lock; a wait
    // that the calling thread's stop (ThreadStopScope) ends is Stopped, ERROR_OPERATION_ABORTED.
    WaitResult wait(u32 milliseconds);
    // Gives up one ownership of the calling thread. False with ERROR_NOT_OWNER when that
    // thread does not own the mutex through this handle.
    bool release();

    const std::string& name() const { return m_name; }

private:
    NamedMutex(std::string name, int fd, int lockFd) : m_name(std::move(name)), m_fd(fd), m_lockFd(lockFd) {}

    std::string m_name;
    int m_fd;
    int m_lockFd;

    // Ownership within this process: the owning thread and how often it took the mutex, and
    // whether some thread is taking the file lock right now.
    std::mutex m_state;
    std::condition_variable m_changed;
    std::thread::id m_owner;
    u32 m_count = 0;
    bool m_acquiring = false;
};

class NamedEvent {
public:
    ~NamedEvent();
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;

    // Creates the auto-reset event, not signalled, or opens the existing one. Null with the
    // last OS error set when it cannot be created.
    static std::unique_ptr<NamedEvent> create(const std::string& name);

    // Signals the event; signalling one that is signalled already changes nothing.
    bool set();
    // Waits at most milliseconds (0: only looks) for the event; true when it was signalled,
    // which resets it.
    bool wait(u32 milliseconds);

    const std::string& name() const { return m_name; }

private:
    NamedEvent(std::string name, int fd) : m_name(std::move(name)), m_fd(fd) {}

    std::string m_name;
    int m_fd;
};

}  // namespace Platform
