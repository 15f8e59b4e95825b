#include "platform/linux/PartitionReload.h"

#include "platform/Errors.h"
#include "platform/PartitionTable.h"
#include "platform/VolumeModel.h"

#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

// Whether the kernel has made the disk's partition of this number. Its own scan (on
// LOOP_CONFIGURE with a partition scan, or BLKRRPART) is over when the call returns and shows
// the partitions in sysfs at once; only their device nodes follow, from devtmpfs.
bool kernelMadePartition(const std::string& diskNode, u32 number)
{
    const std::string name = partitionNodeName(diskNode.substr(diskNode.rfind('/') + 1), number);
    if (name.empty())
        return false;
    struct stat st;
    return ::stat(("/sys/class/block/" + name).c_str(), &st) == 0;
}

}  // namespace

void addMissingPartitions(int fd, const std::string& path)
{
    PartitionLayout layout;
    if (!readPartitionLayout(path, layout) || layout.entries.empty())
        return;
    // A partition of the kernel's own scan gets a moment for its node. One the scan did not
    // make (a kernel without the table's parser) is added at once: waiting would not bring it.
    if (kernelMadePartition(path, layout.entries.front().number))
        for (int wait = 0; wait < 20; ++wait) {
            if (!partitionNode(path, layout.entries.front().number).empty())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    for (const PartitionEntry& e : layout.entries) {
        if (!partitionNode(path, e.number).empty())
            continue;
        blkpg_partition part;
        std::memset(&part, 0, sizeof(part));
        part.start = static_cast<long long>(e.offset);
        // An extended container is shown as its first two sectors, as the kernel does, so that
        // the logical partitions inside it do not overlap it.
        part.length = static_cast<long long>(e.container ? 1024 : e.length);
        part.pno = static_cast<int>(e.number);
        blkpg_ioctl_arg arg;
        std::memset(&arg, 0, sizeof(arg));
        arg.op = BLKPG_ADD_PARTITION;
        arg.datalen = sizeof(part);
        arg.data = &part;
        ::ioctl(fd, BLKPG, &arg);
    }
    // devtmpfs creates the nodes asynchronously.
    for (int wait = 0; wait < 100; ++wait) {
        bool all = true;
        for (const PartitionEntry& e : layout.entries)
            all = all && !partitionNode(path, e.number).empty();
        if (all)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

namespace {

// The path an open handle was opened at ("/dev/loop3").
std::string handlePath(FileHandle handle)
{
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(handle);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// Whether the handle is a block device; false with the last OS error when it cannot be asked.
bool isBlockDevice(FileHandle handle, bool& block)
{
    struct stat st {};
    if (::fstat(handle, &st) != 0) {
        setLastErrorFromErrno();
        return false;
    }
    block = S_ISBLK(st.st_mode);
    return true;
}

}  // namespace

bool reloadPartitionTable(FileHandle handle)
{
    if (!flushFileBuffers(handle))
        return false;
    bool block = false;
    if (!isBlockDevice(handle, block))
        return false;
    if (!block)
        return true;
    if (::ioctl(handle, BLKRRPART, 0) != 0) {
        setLastErrorFromErrno();
        return false;
    }
    addMissingPartitions(handle, handlePath(handle));
    return true;
}

bool releaseExclusiveClaim(FileHandle handle)
{
    bool block = false;
    if (!isBlockDevice(handle, block))
        return false;
    if (!block)
        return true;
    const int shared = ::open(handlePath(handle).c_str(), O_RDWR | O_CLOEXEC);
    if (shared < 0) {
        setLastErrorFromErrno();
        return false;
    }
    // dup2 closes the exclusive open file description (its claim goes with it) and puts the
    // shared one under the same number, so whoever keeps the number keeps a working handle.
    const bool ok = ::dup3(shared, handle, O_CLOEXEC) >= 0;
    if (!ok)
        setLastErrorFromErrno();
    ::close(shared);
    return ok;
}

}  // namespace Platform
