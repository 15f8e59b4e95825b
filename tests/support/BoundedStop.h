// Test helper: a process (a FUSE daemon) stopped with SIGSTOP until resume() or the end of the
// object, and in any case once the bound has passed: a process of its own resumes it then, so
// that should the test hang or be killed first, nothing is left waiting on the stopped daemon for
// good (a process waiting on a FUSE file system cannot be killed).
#pragma once

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <csignal>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace TestSupport {

// The one-letter state of a process as /proc tells it ('T' stopped); '?' where it cannot be read.
inline char processState(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t end = line.rfind(") ");
    return end == std::string::npos || end + 2 >= line.size() ? '?' : line[end + 2];
}

class BoundedStop {
public:
    BoundedStop(pid_t pid, int seconds) : m_pid(pid)
    {
        if (m_pid <= 0) {
            m_failure = "no process to stop";
            return;
        }
        m_resumer = ::fork();
        if (m_resumer == 0) {
            // Only system calls between the fork and the end: the test process has threads.
            ::setsid();
            struct timespec left {seconds, 0};
            while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
            }
            ::kill(pid, SIGCONT);
            ::_exit(0);
        }
        if (m_resumer < 0) {
            m_failure = std::string("cannot start the resuming process: ") + std::strerror(errno);
            return;
        }
        if (::kill(m_pid, SIGSTOP) != 0) {
            m_failure = "cannot stop " + std::to_string(m_pid) + ": " + std::strerror(errno);
            return;
        }
        m_stopped = true;
        // The signal is taken at the process's next return to user space.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (processState(m_pid) != 'T' && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (processState(m_pid) != 'T')
            m_failure = std::to_string(m_pid) + " did not stop";
    }
    ~BoundedStop()
    {
        resume();
        if (m_resumer > 0) {
            ::kill(m_resumer, SIGKILL);
            ::waitpid(m_resumer, nullptr, 0);
        }
    }
    BoundedStop(const BoundedStop&) = delete;
    BoundedStop& operator=(const BoundedStop&) = delete;

    void resume()
    {
        if (m_stopped)
            ::kill(m_pid, SIGCONT);
        m_stopped = false;
    }
    // Empty once the process is stopped; else why it is not.
    const std::string& failure() const { return m_failure; }
    // Whether the process is stopped now.
    bool stopped() const { return m_stopped && m_failure.empty() && processState(m_pid) == 'T'; }

private:
    pid_t m_pid = 0;
    pid_t m_resumer = -1;
    bool m_stopped = false;
    std::string m_failure;
};

}  // namespace TestSupport
