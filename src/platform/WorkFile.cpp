#include "platform/WorkFile.h"

#include "platform/Errors.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace Platform {

namespace {

constexpr u64 kFuseMagic = 0x65735546;

bool unsupported(int err)
{
    return err == EOPNOTSUPP || err == ENOTTY || err == ENOSYS || err == EINVAL;
}

// A block-map request that fails for any reason but a device error means the file system
// cannot give the map (FUSE file systems answer with all kinds of codes, ENOENT among them).
bool mapUnavailable(int err)
{
    return err != EIO && err != ENOMEM;
}

bool writeAll(int fd, const u8* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The block map through FIEMAP. False with errno when the file system does not answer it.
bool fiemapExtents(int fd, std::vector<FileExtent>& out)
{
    constexpr u32 kBatch = 256;
    std::vector<u8> buffer(sizeof(fiemap) + kBatch * sizeof(fiemap_extent));
    u64 start = 0;
    for (;;) {
        std::fill(buffer.begin(), buffer.end(), 0);
        auto* map = reinterpret_cast<fiemap*>(buffer.data());
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = kBatch;
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0)
            return false;
        if (map->fm_mapped_extents == 0)
            return true;
        bool last = false;
        for (u32 i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent& e = map->fm_extents[i];
            FileExtent x;
            x.logical = e.fe_logical;
            x.physical = e.fe_physical;
            x.length = e.fe_length;
            const u32 unfixed = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_ENCODED |
                                FIEMAP_EXTENT_DATA_ENCRYPTED | FIEMAP_EXTENT_NOT_ALIGNED |
                                FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL;
            x.mapped = (e.fe_flags & unfixed) == 0;
            out.push_back(x);
            start = e.fe_logical + e.fe_length;
            if (e.fe_flags & FIEMAP_EXTENT_LAST)
                last = true;
        }
        if (last)
            return true;
    }
}

// The block map through FIBMAP, one file-system block at a time; block 0 is a hole.
bool fibmapExtents(int fd, u64 fileSize, std::vector<FileExtent>& out)
{
    int blockSize = 0;
    if (::ioctl(fd, FIGETBSZ, &blockSize) != 0 || blockSize <= 0)
        return false;
    const u64 bs = static_cast<u64>(blockSize);
    const u64 blocks = (fileSize + bs - 1) / bs;
    for (u64 i = 0; i < blocks; ++i) {
        if (i > 0x7FFFFFFF) {
            errno = EFBIG;
            return false;
        }
        int block = static_cast<int>(i);
        if (::ioctl(fd, FIBMAP, &block) != 0)
            return false;
        const bool mapped = block != 0;
        const u64 physical = mapped ? static_cast<u64>(static_cast<u32>(block)) * bs : 0;
        if (!out.empty()) {
            FileExtent& prev = out.back();
            if (prev.mapped == mapped && (!mapped || prev.physical + prev.length == physical)) {
                prev.length += bs;
                continue;
            }
        }
        out.push_back({i * bs, physical, bs, mapped});
    }
    // The last block may hold less than a whole block of the file.
    if (!out.empty() && blocks * bs > fileSize)
        out.back().length -= blocks * bs - fileSize;
    return true;
}

}  // namespace

std::unique_ptr<WorkFile> WorkFile::create(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_DSYNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        setLastErrorFromErrno();
        return nullptr;
    }
    // FUSE file systems keep an open file whose name is removed under a hidden name of their
    // own, and some (fusefat) get that rename wrong and leave files behind. There the name is
    // removed when the file is closed instead.
    struct statfs fs {};
    const bool fuse = ::fstatfs(fd, &fs) == 0 && static_cast<u64>(fs.f_type) == kFuseMagic;
    if (!fuse && ::unlink(path.c_str()) != 0) {
        int err = errno;
        ::close(fd);
        setLastErrorFromErrno(err);
        return nullptr;
    }
    return std::unique_ptr<WorkFile>(new WorkFile(fd, path, fuse));
}

WorkFile::WorkFile(int fd, std::string path, bool removeOnClose)
    : m_fd(fd), m_path(std::move(path)), m_removeOnClose(removeOnClose)
{
}

WorkFile::~WorkFile()
{
    ::close(m_fd);
    if (m_removeOnClose)
        ::unlink(m_path.c_str());
}

bool WorkFile::reserve(u64 size, bool needClusters, const std::function<bool()>& stopped)
{
    if (size == 0)
        return true;
    if (::fallocate(m_fd, 0, 0, static_cast<off_t>(size)) == 0) {
        m_size = std::max(m_size, size);
        return true;
    }
    if (errno != EOPNOTSUPP && errno != ENOSYS) {
        setLastErrorFromErrno();
        return false;
    }
    if (!needClusters) {
        // Lengthened where the file system can; where it cannot (fusefat), the file keeps the
        // size it was given only here - nothing is read from it.
        ::ftruncate(m_fd, static_cast<off_t>(size));
        m_size = size;
        return true;
    }
    // The file system cannot allocate without data: write zeros so that the clusters are
    // really the file's.
    constexpr size_t kChunk = 1 << 20;
    std::vector<u8> zeros(kChunk, 0);
    if (::lseek(m_fd, 0, SEEK_SET) < 0) {
        setLastErrorFromErrno();
        return false;
    }
    u64 left = size;
    while (left > 0) {
        if (stopped && stopped()) {
            setLastError(ERROR_OPERATION_ABORTED);
            return false;
        }
        size_t n = static_cast<size_t>(std::min<u64>(left, kChunk));
        if (!writeAll(m_fd, zeros.data(), n)) {
            setLastErrorFromErrno();
            return false;
        }
        left -= n;
    }
    m_size = std::max(m_size, size);
    return true;
}

bool WorkFile::write(const void* data, u32 size, u32& written)
{
    written = 0;
    const u8* p = static_cast<const u8*>(data);
    while (written < size) {
        ssize_t n = ::write(m_fd, p + written, size - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            setLastErrorFromErrno();
            return false;
        }
        if (n == 0)
            break;
        written += static_cast<u32>(n);
    }
    m_size += written;
    return true;
}

bool WorkFile::flush()
{
    if (::fsync(m_fd) != 0) {
        setLastErrorFromErrno();
        return false;
    }
    // FUSE file systems write to their block device through its page cache; push that down too.
    ::syncfs(m_fd);
    return true;
}

bool WorkFile::size(u64& bytes) const
{
    bytes = m_size;
    return true;
}

bool WorkFile::extents(std::vector<FileExtent>& out) const
{
    out.clear();
    u64 fileSize = 0;
    if (!size(fileSize))
        return false;
    if (fileSize == 0)
        return true;
    if (fiemapExtents(m_fd, out))
        return true;
    if (!mapUnavailable(errno)) {
        setLastErrorFromErrno();
        return false;
    }
    out.clear();
    if (fibmapExtents(m_fd, fileSize, out))
        return true;
    out.clear();
    if (mapUnavailable(errno))
        setLastError(ERROR_NOT_SUPPORTED);
    else
        setLastErrorFromErrno();
    return false;
}

bool WorkFile::trimSpace(const std::string& mountFolder)
{
    // Where the file lay, when the file system tells at once (FIEMAP; a block-by-block walk
    // would cost more than the trim); the trim is then kept to that range.
    std::vector<FileExtent> map;
    u64 first = ~0ull, end = 0;
    if (fiemapExtents(m_fd, map))
        for (const FileExtent& e : map)
            if (e.mapped && e.length > 0) {
                first = std::min(first, e.physical);
                end = std::max(end, e.physical + e.length);
            }
    if (::ftruncate(m_fd, 0) != 0) {
        setLastErrorFromErrno();
        return false;
    }
    m_size = 0;
    ::fsync(m_fd);
    int dir = ::open(mountFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        setLastErrorFromErrno();
        return false;
    }
    fstrim_range range {};
    bool ok = false;
    int err = 0;
    if (first < end) {
        range.start = first;
        range.len = end - first;
        ok = ::ioctl(dir, FITRIM, &range) == 0;
        err = errno;
    }
    if (!ok && (first >= end || err == EINVAL)) {
        // The file system takes no range (or the place is unknown): the whole volume, of which
        // it trims only the free part.
        range = {};
        range.len = ~0ull;
        ok = ::ioctl(dir, FITRIM, &range) == 0;
        err = errno;
    }
    ::close(dir);
    if (!ok) {
        if (unsupported(err))
            setLastError(ERROR_FILE_LEVEL_TRIM_NOT_SUPPORTED);
        else
            setLastErrorFromErrno(err);
        return false;
    }
    return true;
}

}  // namespace Platform
