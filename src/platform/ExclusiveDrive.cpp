/*
 * Wraps what openExclusiveTarget yields as one drive object: open takes over the data descriptor
 * and the shared hold, write runs each range past the hold's write faults before pwrite, and flush
 * and updateLayout push the data and the kernel's view of the medium. Every failure goes through
 * fail, so error() and the last OS error agree.
 */
#include "platform/ExclusiveDrive.h"

#include "platform/Errors.h"

#include <cerrno>

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace Platform {

bool ExclusiveDrive::fail(i32 error)
{
    m_error = error;
    setLastError(error);
    return false;
}

ExclusiveDrive::~ExclusiveDrive()
{
    close();
}

bool ExclusiveDrive::open(const std::string& path)
{
    // Reopening releases any drive this object held before the new open is tried.
    close();
    ExclusiveTarget target;
    // Direct I/O is asked for, so callers' buffers must meet kBufferAlignment.
    if (!openExclusiveTarget(path, true, ImageLock::shareModes, target))
        return fail(lastError());
    m_path = path;
    m_dataPath = target.dataPath;
    m_blockDevice = target.blockDevice;
    m_blockSize = target.blockSize;
    m_size = target.size;
    m_hold = std::move(target.hold);
    m_fd = target.handle;
    return true;
}

void ExclusiveDrive::close()
{
    // The descriptor is closed before the hold is released, and both are left reset, so close may
    // run twice.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_hold.reset();
}

bool ExclusiveDrive::write(u64 offset, const void* data, u32 length, u32& done)
{
    done = 0;
    if (m_fd < 0) {
        return fail(ERROR_INVALID_HANDLE);
    }
    u64 writable = length;
    // On a fault, writable is the number of bytes before the failing blocks: those are written,
    // and then the fault's error is returned with done equal to them.
    i32 failure = m_hold->beforeWrite(offset, length, writable);
    if (failure)
        length = static_cast<u32>(writable);
    const char* bytes = static_cast<const char*>(data);
    while (done < length) {
        ssize_t n = ::pwrite(m_fd, bytes + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            return fail(errorFromErrno(errno));
        }
        if (n == 0) {
            return fail(ERROR_HANDLE_DISK_FULL);
        }
        done += static_cast<u32>(n);
    }
    if (failure) {
        return fail(failure);
    }
    return true;
}

bool ExclusiveDrive::flush()
{
    if (m_fd < 0) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (::fsync(m_fd) != 0) {
        return fail(errorFromErrno(errno));
    }
    return true;
}

bool ExclusiveDrive::updateLayout()
{
    if (!flush())
        return false;
    if (!m_blockDevice)
        return true;
    // If BLKFLSBUF fails, BLKRRPART is not tried.
    if (::ioctl(m_fd, BLKFLSBUF, 0) != 0 || ::ioctl(m_fd, BLKRRPART, 0) != 0) {
        return fail(errorFromErrno(errno));
    }
    return true;
}

}  // namespace Platform
