#include "service/StartupLog.h"

#include "platform/Paths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Service {

StartupLog::StartupLog(std::string path) : m_path(std::move(path)) {}

StartupLog::~StartupLog()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::string StartupLog::defaultPath() { return Platform::stateFolder() + "/trovikservice.log"; }

bool StartupLog::open()
{
    if (m_tried)
        return m_fd >= 0;
    m_tried = true;
    const std::size_t slash = m_path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !Platform::ensureFolder(m_path.substr(0, slash)))
        return false;
    // No sink exists yet to log a refusal to, so it goes to the error stream.
    const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "Start-up log %s not opened: %s\n", m_path.c_str(), std::strerror(errno));
        return false;
    }
    // Only a plain file of this user with a single name is ours to empty: a device, a FIFO or
    // another user's file, or a second name of some other file, is left alone.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        std::fprintf(stderr, "Start-up log %s not opened: not a file of this program\n", m_path.c_str());
        ::close(fd);
        return false;
    }
    if (::ftruncate(fd, 0) != 0 || ::fchmod(fd, 0600) != 0) {
        ::close(fd);
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    m_fd = fd;
    return true;
}

void StartupLog::dispatch(const Log::LogRecord& record)
{
    if (!open())
        return;
    const std::string line = record.format() + "\n";
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(m_fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace Service
