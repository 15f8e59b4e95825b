#include "platform/PrivateLogFile.h"

#include "platform/AtomicFile.h"
#include "platform/Paths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

std::unique_ptr<PrivateLogFile> PrivateLogFile::open(const std::string& path, std::string& why)
{
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !ensureFolder(path.substr(0, slash))) {
        why = "its folder cannot be made";
        return nullptr;
    }
    // Not blocking: a FIFO planted under the name would otherwise hold the open until someone
    // reads it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = std::strerror(errno);
        return nullptr;
    }
    // Only a plain file of this user with a single name is ours to empty: a device, a FIFO or
    // another user's file, or a second name of some other file, is left alone.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        why = "not a file of this program";
        ::close(fd);
        return nullptr;
    }
    if (::ftruncate(fd, 0) != 0 || ::fchmod(fd, 0600) != 0) {
        why = std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return std::unique_ptr<PrivateLogFile>(new PrivateLogFile(fd));
}

PrivateLogFile::~PrivateLogFile() { ::close(m_fd); }

bool PrivateLogFile::append(const std::string& text)
{
    return writeAll(m_fd, text.data(), text.size());
}

}  // namespace Platform
