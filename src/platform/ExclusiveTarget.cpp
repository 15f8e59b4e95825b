#include "platform/ExclusiveTarget.h"

#include "platform/Errors.h"
#include "platform/StorageBackend.h"

#include <cerrno>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

ExclusiveHold::ExclusiveHold(std::unique_ptr<Device> control, std::shared_ptr<BlockWriteGuard> faults,
                             u32 blockSize)
    : m_control(std::move(control)), m_faults(std::move(faults)), m_blockSize(blockSize)
{
}

ExclusiveHold::~ExclusiveHold() = default;

i32 ExclusiveHold::beforeWrite(u64 offset, u64 length, u64& writable)
{
    if (m_faults)
        return m_faults->beforeWrite(offset, length, writable);
    writable = length;
    return 0;
}

bool openExclusiveTarget(const std::string& path, bool direct, ImageLock imageLock, ExclusiveTarget& target)
{
    target = ExclusiveTarget();
    // The backend attaches a machine drive first where it may: the attachment locks each image
    // while it attaches it, which must not meet the holder's own lock of the image.
    ExclusiveSource source;
    i32 error = 0;
    if (!storageBackend()->exclusiveSource(path, source, error)) {
        setLastError(error ? error : ERROR_FILE_NOT_FOUND);
        return false;
    }
    const std::string& dataPath = source.dataPath;
    // Share mode 0: the machine's bookkeeping refuses the open while anyone else has the drive.
    std::unique_ptr<Device> control = openDevice(path, ALL_ACCESS, 0);
    if (!control)
        return false;

    int fd = -1;
    if (direct) {
        fd = ::open(dataPath.c_str(), O_RDWR | O_EXCL | O_DIRECT | O_CLOEXEC);
        if (fd < 0 && errno == EINVAL)  // a file system without direct I/O
            direct = false;
    }
    if (!direct)
        fd = ::open(dataPath.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    if (fd < 0) {
        setLastError(errno == EBUSY ? ERROR_SHARING_VIOLATION : errorFromErrno(errno));
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        setLastErrorFromErrno();
        ::close(fd);
        return false;
    }
    u32 blockSize = source.blockSize;
    u64 size = 0;
    const bool blockDevice = S_ISBLK(st.st_mode);
    if (blockDevice) {
        // O_EXCL on a block device already refuses a mounted partition or another holder.
        int sectorSize = 0;
        if (::ioctl(fd, BLKSSZGET, &sectorSize) != 0 || ::ioctl(fd, BLKGETSIZE64, &size) != 0) {
            setLastErrorFromErrno();
            ::close(fd);
            return false;
        }
        blockSize = static_cast<u32>(sectorSize);
    } else {
        // An image: O_EXCL means nothing here, so the image is locked for the holder.
        bool locked = false;
        if (imageLock == ImageLock::flock) {
            locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        } else {
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            locked = ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
        }
        if (!locked) {
            setLastError(ERROR_SHARING_VIOLATION);
            ::close(fd);
            return false;
        }
        size = static_cast<u64>(st.st_size) / blockSize * blockSize;
    }
    target.handle = fd;
    target.dataPath = dataPath;
    target.blockDevice = blockDevice;
    target.blockSize = blockSize;
    target.size = size;
    target.hold = std::make_shared<ExclusiveHold>(std::move(control), std::move(source.guard), blockSize);
    return true;
}

}  // namespace Platform
