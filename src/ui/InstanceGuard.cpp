#include "ui/InstanceGuard.h"

#include "runtime/Log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace TrovikApp {

namespace {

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
        const char byte = 0;
        if (::write(m_stopPipe[1], &byte, 1) < 0)
            LOG_WARNING << "Could not stop the instance listener: " << std::strerror(errno);
        m_thread.join();
    }
    for (int fd : {m_listenFd, m_stopPipe[0], m_stopPipe[1]})
        if (fd >= 0)
            ::close(fd);
    if (m_listenFd >= 0)
        ::unlink(socketPath(m_id).c_str());
    if (m_owned)
        m_mutex->release();
}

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
        if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listenFd, 4) != 0)
            LOG_WARNING << "Could not listen on " << path << ": " << std::strerror(errno);
        else
            listening = true;
    }
    if (listening)
        m_thread = std::thread([this] { loop(); });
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
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        const int client = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // Only this user (or root) may wake the window. A peer gets one second to send its
        // byte; nothing it sends is read beyond that.
        ucred peer{};
        socklen_t length = sizeof peer;
        const bool trusted = ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
                             (peer.uid == ::getuid() || peer.uid == 0);
        pollfd in{client, POLLIN, 0};
        char byte = 0;
        if (!trusted)
            LOG_WARNING << "Ignored a wake-up from user " << peer.uid;
        else if (::poll(&in, 1, 1000) > 0 && ::read(client, &byte, 1) == 1 && m_wake)
            m_wake();
        ::close(client);
    }
}

bool InstanceGuard::wakeFirst()
{
    // The first instance holds the mutex until it listens.
    if (m_mutex->wait(kWakeWaitMs) == Platform::NamedMutex::WaitResult::Taken)
        m_mutex->release();
    sockaddr_un address;
    if (!socketAddress(socketPath(m_id), address))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool sent = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const char byte = 1;
        sent = ::write(fd, &byte, 1) == 1;
    }
    ::close(fd);
    if (!sent)
        LOG_WARNING << "Could not reach the running instance: " << std::strerror(errno);
    return sent;
}

}  // namespace TrovikApp
