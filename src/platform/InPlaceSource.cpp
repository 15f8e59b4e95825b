/*
 * Holds a device node open so that its volume can be read in place. hold checks the mount table
 * for a writable mount, then opens the device read-only with O_EXCL, falling back to a plain open
 * when its read-only mounts already claim it. It checks the mounts again after opening. The
 * destructor closes the descriptor and logs the release.
 */
#include "platform/InPlaceSource.h"

#include "platform/MountInfo.h"
#include "platform/PlatformLog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace Platform {

namespace {

// The folders the device is mounted at; writable set when one of them can be written.
std::vector<std::string> mountsOf(const std::string& device, bool& writable)
{
    writable = false;
    std::vector<std::string> folders;
    for (const MountEntry& e : readMountInfo()) {
        if (e.source != device)
            continue;
        folders.push_back(e.folder);
        struct statvfs st;
        // A mount whose statvfs fails counts as writable, so a mount that cannot be looked at
        // refuses the hold.
        if (::statvfs(e.folder.c_str(), &st) != 0 || !(st.f_flag & ST_RDONLY))
            writable = true;
    }
    return folders;
}

}  // namespace

InPlaceSource::InPlaceSource(std::string device, int fd, bool exclusive)
    : m_device(std::move(device)), m_fd(fd), m_exclusive(exclusive)
{
}

InPlaceSource::~InPlaceSource()
{
    if (m_fd >= 0)
        ::close(m_fd);
    LOG_INFO << "Let go of " << m_device;
}

std::unique_ptr<InPlaceSource> InPlaceSource::hold(const std::string& device)
{
    if (device.empty())
        return nullptr;
    bool writable = false;
    std::vector<std::string> mounts = mountsOf(device, writable);
    if (writable) {
        LOG_INFO << device << " is mounted for writing: it is not read in place";
        return nullptr;
    }
    bool exclusive = true;
    // On Linux, O_EXCL without O_CREAT on a block device fails with EBUSY while anything, a mount
    // included, holds it exclusively.
    int fd = ::open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd < 0 && errno == EBUSY && !mounts.empty()) {
        // Its read-only mounts claim it: nobody can mount it for writing while they last.
        exclusive = false;
        fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) {
        LOG_INFO << device << " cannot be held (" << std::strerror(errno) << "): it is not read in place";
        return nullptr;
    }
    // A writable mount made meanwhile spoils the hold.
    mounts = mountsOf(device, writable);
    if (writable) {
        ::close(fd);
        LOG_INFO << device << " was mounted for writing meanwhile: it is not read in place";
        return nullptr;
    }
    LOG_INFO << "Holding " << device << (exclusive ? " exclusively" : " beside its read-only mounts")
             << " to read it in place";
    return std::unique_ptr<InPlaceSource>(new InPlaceSource(device, fd, exclusive));
}

}  // namespace Platform
