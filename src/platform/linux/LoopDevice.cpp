#include "platform/linux/LoopDevice.h"

#include "platform/Errors.h"
#include "platform/MountInfo.h"
#include "platform/Paths.h"
#include "platform/linux/PartitionReload.h"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/blkpg.h>
#include <linux/loop.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Platform {

namespace {

// The loop device numbers that a mount still names as its source, dead FUSE mounts included.
// A FUSE daemon that was killed leaves its mount behind naming "/dev/loopN" after the kernel
// freed the device; a file system tool asked to mount whatever that device holds next takes
// it for mounted already (ntfs-3g refuses it), and the mount table would show a stranger's
// folder for it. Such numbers are not taken.
std::set<int> loopNumbersNamedByMounts()
{
    std::set<int> numbers;
    for (const MountEntry& m : readMountInfo()) {
        if (m.source.rfind("/dev/loop", 0) != 0)
            continue;
        size_t end = 9;
        while (end < m.source.size() && m.source[end] >= '0' && m.source[end] <= '9')
            ++end;
        if (end > 9 && (end == m.source.size() || m.source[end] == 'p'))
            numbers.insert(std::stoi(m.source.substr(9, end - 9)));
    }
    return numbers;
}

// Whether the loop device with that number presents an image now.
bool loopBound(int number)
{
    return pathExists("/sys/block/loop" + std::to_string(number) + "/loop/backing_file");
}

// The next loop device number to try: the kernel's first free one, or, when a mount still
// names that one, the first number past it that no mount names and that presents no image
// (the kernel makes its device when it is missing). A number another process took meanwhile
// presents its image by then, so a second try moves past it.
int nextLoopNumber(int control, const std::set<int>& named)
{
    int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0 || named.count(number) == 0)
        return number;
    while (named.count(number) != 0 || loopBound(number))
        ++number;
    if (::ioctl(control, LOOP_CTL_ADD, number) < 0 && errno != EEXIST)
        return -1;
    return number;
}

}  // namespace

LoopDevice::~LoopDevice()
{
    detach();
}

bool LoopDevice::available()
{
    return ::geteuid() == 0 && ::access("/dev/loop-control", R_OK | W_OK) == 0;
}

bool LoopDevice::attach(const std::string& image, u32 blockSize)
{
    return attachWith(image, false, true, blockSize);
}

bool LoopDevice::attachBare(const std::string& image, u32 blockSize)
{
    return attachWith(image, false, false, blockSize);
}

bool LoopDevice::attachReadOnly(const std::string& image)
{
    return attachWith(image, true, false, 512);
}

bool LoopDevice::attachWith(const std::string& image, bool readOnly, bool scan, u32 blockSize)
{
    detach();
    int image_fd = ::open(image.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (image_fd < 0) {
        setLastErrorFromErrno();
        return false;
    }
    int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        setLastErrorFromErrno();
        ::close(image_fd);
        return false;
    }
    // Another process may take the free device between the two calls: try again then, a
    // little later each time, since many tests attach drives at once. A device the kernel has
    // just made for us may not have its node yet: wait for it briefly.
    const std::set<int> named = loopNumbersNamedByMounts();
    for (int attempt = 0; attempt < 40 && m_fd < 0; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5 * std::min(attempt, 10)));
        int number = nextLoopNumber(control, named);
        if (number < 0)
            break;
        std::string path = "/dev/loop" + std::to_string(number);
        int fd = ::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        for (int wait = 0; fd < 0 && errno == ENOENT && wait < 100; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            fd = ::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        }
        if (fd < 0)
            continue;
        loop_config config;
        std::memset(&config, 0, sizeof(config));
        config.fd = static_cast<u32>(image_fd);
        config.block_size = blockSize;
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (readOnly ? LO_FLAGS_READ_ONLY : 0) | (scan ? LO_FLAGS_PARTSCAN : 0);
        std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), image.c_str(), LO_NAME_SIZE - 1);
        if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
            m_fd = fd;
            m_path = path;
        } else {
            ::close(fd);
        }
    }
    int error = errno;
    ::close(control);
    ::close(image_fd);
    if (m_fd < 0) {
        setLastError(errorFromErrno(error ? error : EBUSY));
        return false;
    }
    if (scan)
        addMissingPartitions();
    return true;
}

std::string LoopDevice::freeDevice()
{
    int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0)
        return std::string();
    const int number = nextLoopNumber(control, loopNumbersNamedByMounts());
    ::close(control);
    return number < 0 ? std::string() : "/dev/loop" + std::to_string(number);
}

bool LoopDevice::borrow(const std::string& image)
{
    detach();
    struct stat file;
    if (::stat(image.c_str(), &file) != 0) {
        setLastErrorFromErrno();
        return false;
    }
    const std::string real = resolvedPath(image);
    // The device found may be detached and given to another image before it is opened: it is
    // checked on the open device, and looked for again when it no longer shows the image.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::string path = findAttached(real);
        if (path.empty())
            break;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        loop_info64 info;
        std::memset(&info, 0, sizeof(info));
        if (::ioctl(fd, LOOP_GET_STATUS64, &info) == 0 && info.lo_inode == file.st_ino &&
            info.lo_device == file.st_dev) {
            m_fd = fd;
            m_path = path;
            m_borrowed = true;
            return true;
        }
        ::close(fd);
    }
    setLastError(ERROR_FILE_NOT_FOUND);
    return false;
}

void LoopDevice::detach()
{
    if (m_fd < 0)
        return;
    if (!m_borrowed)
        ::ioctl(m_fd, LOOP_CLR_FD, 0);
    ::close(m_fd);
    m_fd = -1;
    m_borrowed = false;
    m_path.clear();
}

std::string LoopDevice::partitionPath(u32 number) const
{
    if (m_path.empty())
        return std::string();
    std::string node = m_path + "p" + std::to_string(number);
    return pathExists(node) ? node : std::string();
}

void LoopDevice::addMissingPartitions()
{
    Platform::addMissingPartitions(m_fd, m_path);
}

std::string LoopDevice::findAttached(const std::string& image)
{
    DIR* dir = ::opendir("/sys/block");
    if (!dir)
        return std::string();
    std::string found;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name.rfind("loop", 0) != 0)
            continue;
        if (firstLineOf("/sys/block/" + name + "/loop/backing_file") == image) {
            found = "/dev/" + name;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

void LoopDevice::detachLeftover(const std::string& path, const std::string& image)
{
    std::string backing = firstLineOf("/sys/block/" + baseName(path) + "/loop/backing_file");
    if (backing.empty() || backing != image)
        return;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    ::ioctl(fd, LOOP_CLR_FD, 0);
    ::close(fd);
}

}  // namespace Platform
