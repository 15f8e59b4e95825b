/*
 * Keeps one running instance per id. create opens a named mutex that tells whether another start
 * already exists; the first instance holds that mutex until listen has its Unix socket ready and a
 * thread accepting wake-ups, while a later start waits on the mutex in wakeFirst, connects, sends
 * one byte and reads a one-byte answer. createOnceOthersEnded polls until no other instance holds
 * the mutex. The destructor stops the listener thread through a pipe, closes the descriptors,
 * removes the socket path and releases the mutex if it is still held.
 */
#include "ui/InstanceGuard.h"

#include "platform/FileIO.h"
#include "runtime/Log.h"

#include <chrono>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace TrovikApp {

namespace {

// The first instance's answers to a wake-up.
constexpr char kAnswerWoken = 'W';
constexpr char kAnswerEnding = 'E';

// The path must fit with its closing null: a 108-byte sun_path allows 107 characters.
bool socketAddress(const std::string& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

std::string InstanceGuard::socketPath(const std::string& id) { return Platform::namedObjectPath("socket", id + "Mem"); }

// Null when the mutex cannot be made. Only the first start takes the mutex, without waiting, and
// m_owned records whether it did.
std::unique_ptr<InstanceGuard> InstanceGuard::create(const std::string& id, bool& alreadyRunning)
{
    alreadyRunning = false;
    std::unique_ptr<Platform::NamedMutex> mutex = Platform::NamedMutex::create(id + "Mutex", alreadyRunning);
    if (!mutex) {
        LOG_WARNING << "Could not create the instance mutex " << id << "Mutex; running without the guard";
        return nullptr;
    }
    std::unique_ptr<InstanceGuard> guard(new InstanceGuard(id, std::move(mutex)));
    if (!alreadyRunning)
        guard->m_owned = guard->m_mutex->wait(0) == Platform::NamedMutex::WaitResult::Taken;
    return guard;
}

InstanceGuard::~InstanceGuard()
{
    if (m_thread.joinable()) {
        // The byte on the stop pipe wakes the listener's poll so that it returns; the join comes
        // before the descriptors are closed.
        const char byte = 0;
        if (::write(m_stopPipe[1], &byte, 1) < 0)
            LOG_WARNING << "Could not stop the instance listener: " << std::strerror(errno);
        m_thread.join();
    }
    for (int fd : {m_listenFd, m_stopPipe[0], m_stopPipe[1]})
        if (fd >= 0)
            ::close(fd);
    // The socket path is removed only when a socket was made.
    if (m_listenFd >= 0)
        ::unlink(socketPath(m_id).c_str());
    if (m_owned)
        m_mutex->release();
}

// On every failure it logs, starts no thread and answers false.
bool InstanceGuard::listen(std::function<void()> wake)
{
    m_wake = std::move(wake);
    const std::string path = socketPath(m_id);
    sockaddr_un address;
    bool listening = false;
    if (!socketAddress(path, address)) {
        LOG_WARNING << "The instance socket path is too long: " << path;
    } else if ((m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) < 0 || ::pipe2(m_stopPipe, O_CLOEXEC) != 0) {
        LOG_WARNING << "Could not make the instance socket: " << std::strerror(errno);
    } else {
        ::unlink(path.c_str());  // left by an instance that ended without cleaning up
        // Up to 4 connections may wait to be accepted.
        if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listenFd, 4) != 0)
            LOG_WARNING << "Could not listen on " << path << ": " << std::strerror(errno);
        else
            listening = true;
    }
    // The listener runs only once bind and listen succeeded.
    if (listening)
        m_thread = std::thread([this] { loop(); });
    // Released in every case, so that a later start waiting in wakeFirst goes on even when
    // listening failed.
    if (m_owned) {
        m_mutex->release();
        m_owned = false;
    }
    return listening;
}

void InstanceGuard::loop()
{
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        // No timeout: only a connection, the stop byte or an error ends the wait; an interrupted
        // poll is retried, any other error ends the loop.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Any event on the stop pipe ends the thread.
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        // A failed accept is skipped and the loop waits again.
        const int client = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // Only this user (or root) may wake the window. A peer gets one second to send its
        // byte; nothing it sends is read beyond that.
        ucred peer{};
        socklen_t length = sizeof peer;
        // A peer whose credentials cannot be read counts as not allowed.
        const bool trusted = ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
                             (peer.uid == ::getuid() || peer.uid == 0);
        pollfd in{client, POLLIN, 0};
        char byte = 0;
        if (!trusted) {
            LOG_WARNING << "Ignored a wake-up from user " << peer.uid;
        } else if (::poll(&in, 1, 1000) > 0 && ::read(client, &byte, 1) == 1) {
            // An ending instance has no window to show: the later start is told so, and waits
            // for this one to end instead of ending itself with nothing shown.
            const bool ending = m_ending;
            if (ending)
                LOG_INFO << "A second start asked for the window while this instance ends; told it so";
            else if (m_wake)
                m_wake();
            const char answer = ending ? kAnswerEnding : kAnswerWoken;
            // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE here.
            if (::send(client, &answer, 1, MSG_NOSIGNAL) != 1)
                LOG_WARNING << "Could not answer a second start: " << std::strerror(errno);
        }
        ::close(client);
    }
}

// Answers true for a process in state 'T' (stopped) or 't' (traced); a pid of zero or less, an
// unreadable file or a short line give false.
bool InstanceGuard::processStopped(int pid)
{
    if (pid <= 0)
        return false;
    // The state is the field after the command's closing parenthesis (the command may hold
    // blanks and parentheses of its own).
    std::string stat;
    if (!Platform::readRegularFile("/proc/" + std::to_string(pid) + "/stat", stat))
        return false;
    // E.g. "1234 (my (app)) T 1 …": the last ')' is found, and two characters on is 'T'.
    const size_t end = stat.rfind(')');
    if (end == std::string::npos || end + 2 >= stat.size())
        return false;
    const char state = stat[end + 2];
    return state == 'T' || state == 't';
}

// Waiting on the mutex gives the first instance up to kWakeWaitMs to start listening; whether or
// not it is taken, the start goes on.
InstanceGuard::WakeAnswer InstanceGuard::wakeFirst()
{
    // The first instance holds the mutex until it listens.
    if (m_mutex->wait(kWakeWaitMs) == Platform::NamedMutex::WaitResult::Taken)
        m_mutex->release();
    sockaddr_un address;
    if (!socketAddress(socketPath(m_id), address))
        return WakeAnswer::Unreachable;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return WakeAnswer::Unreachable;
    bool sent = false;
    char answer = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // The kernel takes the connection and the byte into the socket's queue whether or not
        // the first instance's process runs: only its answer tells that it heard them.
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0)
            m_firstProcess = peer.pid;
        const char byte = 1;
        sent = ::send(fd, &byte, 1, MSG_NOSIGNAL) == 1;
        pollfd in{fd, POLLIN, 0};
        // The answer stays 0 when none comes within kAnswerWaitMs or the read fails.
        if (sent && ::poll(&in, 1, static_cast<int>(kAnswerWaitMs)) > 0 && ::read(fd, &answer, 1) != 1)
            answer = 0;
    }
    // errno is kept before close can change it.
    const int error = errno;
    ::close(fd);
    if (!sent) {
        LOG_WARNING << "Could not reach the running instance: " << std::strerror(error);
        return WakeAnswer::Unreachable;
    }
    if (answer == kAnswerEnding)
        return WakeAnswer::Ending;
    if (answer == kAnswerWoken)
        return WakeAnswer::Woken;
    // Without a known answer, a stopped first process is told apart from a silent one.
    const bool stopped = processStopped(m_firstProcess);
    LOG_WARNING << "The running instance (process " << m_firstProcess << ") did not answer within "
                << kAnswerWaitMs / 1000 << " s" << (stopped ? "; it is stopped" : "");
    return stopped ? WakeAnswer::Stopped : WakeAnswer::Silent;
}

std::unique_ptr<InstanceGuard> InstanceGuard::createOnceOthersEnded(const std::string& id, u32 milliseconds,
                                                                    EndWait& outcome)
{
    // Checks every 50 ms until the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        bool running = false;
        std::unique_ptr<InstanceGuard> guard = create(id, running);
        // A mutex that cannot be made also counts as Ended, and the null guard is returned.
        if (!guard || !running) {
            outcome = EndWait::Ended;
            return guard;
        }
        // This start's own handle would keep the mutex "already there" for the next look.
        guard.reset();
        if (Platform::threadStopRequested()) {
            outcome = EndWait::Stopped;
            return nullptr;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            outcome = EndWait::StillRunning;
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace TrovikApp
