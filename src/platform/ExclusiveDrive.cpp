#include "platform/ExclusiveDrive.h"

#include "platform/EmulatedMachine.h"
#include "platform/Errors.h"

#include <cerrno>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

ExclusiveDrive::~ExclusiveDrive()
{
    close();
}

bool ExclusiveDrive::open(const std::string& path)
{
    close();
    std::string dataPath = path;
    std::string machineFile = machineFilePath();
    std::shared_ptr<EmulatedDrive> drive;
    if (!machineFile.empty()) {
        std::shared_ptr<EmulatedMachine> machine = EmulatedMachine::forFile(machineFile);
        drive = machine->drive(path);
        if (!drive) {
            setLastError(ERROR_FILE_NOT_FOUND);
            return false;
        }
        if (!drive->record().mediaPresent) {
            setLastError(ERROR_NOT_READY);
            return false;
        }
        dataPath = machine->attachment().loopPath(path);
        if (dataPath.empty())
            dataPath = drive->record().image;
    }
    std::unique_ptr<Device> control = openDevice(path, ALL_ACCESS, 0);
    if (!control)
        return false;

    int fd = ::open(dataPath.c_str(), O_RDWR | O_EXCL | O_DIRECT | O_CLOEXEC);
    if (fd < 0 && errno == EINVAL)  // a file system without direct I/O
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
    m_blockDevice = S_ISBLK(st.st_mode);
    if (m_blockDevice) {
        int sectorSize = 0;
        u64 bytes = 0;
        if (::ioctl(fd, BLKSSZGET, &sectorSize) != 0 || ::ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
            setLastErrorFromErrno();
            ::close(fd);
            return false;
        }
        m_blockSize = static_cast<u32>(sectorSize);
        m_size = bytes;
    } else {
        // An image: nobody else may hold it while it is erased.
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
            setLastError(ERROR_SHARING_VIOLATION);
            ::close(fd);
            return false;
        }
        m_blockSize = drive ? drive->blockSize() : 512;
        m_size = static_cast<u64>(st.st_size) / m_blockSize * m_blockSize;
    }
    m_path = path;
    m_dataPath = dataPath;
    m_control = std::move(control);
    m_emulated = std::move(drive);
    m_fd = fd;
    return true;
}

void ExclusiveDrive::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_control.reset();
    m_emulated.reset();
}

bool ExclusiveDrive::write(u64 offset, const void* data, u32 length, u32& done)
{
    done = 0;
    if (m_fd < 0) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    i32 failure = 0;
    if (m_emulated && length > 0) {
        u64 first = offset / m_blockSize;
        u64 failing = 0;
        failure = m_emulated->beforeBlockWrite(first, (offset + length - 1) / m_blockSize - first + 1, failing);
        if (failure)
            length = failing * m_blockSize > offset ? static_cast<u32>(failing * m_blockSize - offset) : 0;
    }
    const char* bytes = static_cast<const char*>(data);
    while (done < length) {
        ssize_t n = ::pwrite(m_fd, bytes + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            setLastErrorFromErrno();
            return false;
        }
        if (n == 0) {
            setLastError(ERROR_HANDLE_DISK_FULL);
            return false;
        }
        done += static_cast<u32>(n);
    }
    if (failure) {
        setLastError(failure);
        return false;
    }
    return true;
}

bool ExclusiveDrive::flush()
{
    if (m_fd < 0) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (::fsync(m_fd) != 0) {
        setLastErrorFromErrno();
        return false;
    }
    return true;
}

bool ExclusiveDrive::updateLayout()
{
    if (!flush())
        return false;
    if (!m_blockDevice)
        return true;
    if (::ioctl(m_fd, BLKFLSBUF, 0) != 0 || ::ioctl(m_fd, BLKRRPART, 0) != 0) {
        setLastErrorFromErrno();
        return false;
    }
    return true;
}

}  // namespace Platform
