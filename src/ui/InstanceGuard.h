// The user interface's single-instance guard. The first start holds the named mutex id + "Mutex"
// from its creation until its main window is ready to be woken, and listens on a Unix socket in
// the runtime folder (the named object "socket" id + "Mem"); a later start waits a bounded time
// for that mutex, writes one byte to the socket and ends. The first instance's listener thread
// turns each byte into a call of the wake function, which must be safe to call from that thread
// (the application hands it to the GUI thread with CallAfter). A later start finds the first
// running for as long as the first's guard lives: the program keeps it until its end has
// written its settings. The first answers each wake-up: woken, or ending (its window is gone and
// it is writing its settings); a later start that hears "ending" waits a bounded time for the
// first to end and then runs as the first itself. A first that answers nothing within its bound
// (its process stopped, or too busy to answer) has woken nothing: the later start is told so,
// with the first's process and whether it is stopped, rather than ending as if it were woken.
#pragma once

#include "platform/NamedObjects.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace TrovikApp {

class InstanceGuard {
public:
    // How long a later start waits for the first one to get ready.
    static constexpr u32 kWakeWaitMs = 5000;
    // How long a later start waits for the first one's answer to its wake-up. The first answers
    // from a thread of its own that waits for nothing else, so even a loaded machine lets it
    // answer well within this.
    static constexpr u32 kAnswerWaitMs = 5000;

    // What the first instance answered a later start.
    enum class WakeAnswer {
        Woken,        // it shows its window
        Ending,       // its window is gone; it ends once its settings are written
        Stopped,      // it took the wake-up but answered nothing: its process is stopped
        Silent,       // it took the wake-up but answered nothing, and its process is not stopped
        Unreachable,  // nobody could be reached
    };
    // How waiting for the first instance to end came out.
    enum class EndWait { Ended, StillRunning, Stopped };

    ~InstanceGuard();
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

    // Creates the mutex, owned. alreadyRunning tells that another instance holds it; the guard
    // returned is then that later start's. Null when the mutex cannot be created: the program
    // runs unguarded.
    static std::unique_ptr<InstanceGuard> create(const std::string& id, bool& alreadyRunning);

    // First instance: listens for later starts, then gives the mutex back. False when the
    // socket cannot be made (a later start then finds nobody to wake).
    bool listen(std::function<void()> wake);
    // First instance: from now on a later start is answered "ending" and the window is not
    // woken. Safe from any thread.
    void setEnding() { m_ending = true; }
    // Later start: waits for the first instance, writes one byte to it and reads its answer.
    WakeAnswer wakeFirst();
    // Later start, after wakeFirst: the process that listens on the socket (0 when unknown).
    int firstProcess() const { return m_firstProcess; }
    // Whether the process is stopped (by SIGSTOP, or Ctrl+Z in its terminal) or held by a
    // tracer; false when it is not or cannot be read.
    static bool processStopped(int pid);
    // Later start, once it has let go of its own guard: creates the guard again until no other
    // instance holds the mutex, for at most milliseconds, hearing the thread's stop
    // (ThreadStopScope). Ended: the guard returned is the first's (null when the mutex cannot be
    // created: the program runs unguarded). StillRunning and Stopped: null.
    static std::unique_ptr<InstanceGuard> createOnceOthersEnded(const std::string& id, u32 milliseconds, EndWait& outcome);

    // The socket's path for an id.
    static std::string socketPath(const std::string& id);

private:
    InstanceGuard(std::string id, std::unique_ptr<Platform::NamedMutex> mutex)
        : m_id(std::move(id)), m_mutex(std::move(mutex))
    {
    }
    void loop();

    std::string m_id;
    std::unique_ptr<Platform::NamedMutex> m_mutex;
    bool m_owned = false;
    int m_listenFd = -1;
    int m_stopPipe[2] = {-1, -1};
    std::function<void()> m_wake;
    std::atomic<bool> m_ending{false};
    int m_firstProcess = 0;
    std::thread m_thread;
};

}  // namespace TrovikApp
