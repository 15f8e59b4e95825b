#include "platform/WorkFile.h"

#include "platform/Errors.h"
#include "platform/PlatformLog.h"
#include "platform/VolumeAccess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <random>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace Platform {

namespace {

constexpr u64 kFuseMagic = 0x65735546;
constexpr char kMagic[16] = {'V', 'E', 'L', 'D', 'R', 'I', 'N', '-', 'W', 'O', 'R', 'K', 'F', 'I', 'L', 'E'};
// Header fields (little-endian): magic 0..15, nonce 16..23, process id 24..31, process start
// 32..39 (clock ticks after boot), boot id 40..75.
constexpr size_t kNonceAt = 16, kPidAt = 24, kStartAt = 32, kBootAt = 40, kBootSize = 36;
constexpr size_t kTagSize = 16;
constexpr size_t kChunk = 1 << 20;

// A block-map request that fails for any reason but a device error means the file system
// cannot give the map (FUSE file systems answer with all kinds of codes, ENOENT among them).
bool mapUnavailable(int err)
{
    return err != EIO && err != ENOMEM;
}

void put64(u8* p, u64 v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<u8>(v >> (8 * i));
}

u64 get64(const u8* p)
{
    u64 v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

bool pwriteAll(int fd, const u8* data, size_t size, u64 offset)
{
    while (size > 0) {
        ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<u64>(n);
    }
    return true;
}

std::string bootId()
{
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id.substr(0, kBootSize);
}

// The start of a process in clock ticks after boot (field 22 of its stat line); 0 when it
// cannot be read.
u64 processStart(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return 0;
    size_t close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // After the name come the state (field 3) and the fields that follow it.
    for (int i = 3; i <= 22; ++i)
        if (!(fields >> field))
            return 0;
    return std::strtoull(field.c_str(), nullptr, 10);
}

// The liveness test of the machine's attachment records: the process answers a null signal.
bool processAlive(long pid)
{
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// Whether the run that wrote a header is still alive: the same boot, a live process of that
// number, and (where the header says when it started) the same process, not a later one that
// was given the number again.
bool ownerAlive(const u8* header)
{
    const long pid = static_cast<long>(get64(header + kPidAt));
    const std::string boot(reinterpret_cast<const char*>(header + kBootAt), kBootSize);
    if (boot != bootId() || !processAlive(pid))
        return false;
    const u64 start = get64(header + kStartAt);
    const u64 now = processStart(pid);
    return start == 0 || now == 0 || start == now;
}

enum class Leftover { gone, live, stale, foreign };

// What the file of a taken name is: a live run's work file (its process id in holder), one
// left by a run that has ended, or no work file at all.
Leftover examine(const std::string& path, long& holder)
{
    holder = 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? Leftover::gone : Leftover::foreign;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Leftover::foreign;
    }
    // A running owner holds its lock; ours is taken only for this look and let go on close.
    const bool locked = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    u8 header[WorkFile::kHeaderSize] = {};
    ssize_t got = ::pread(fd, header, sizeof(header), 0);
    ::close(fd);
    const bool valid = got == static_cast<ssize_t>(sizeof(header)) && std::memcmp(header, kMagic, sizeof(kMagic)) == 0;
    if (valid)
        holder = static_cast<long>(get64(header + kPidAt));
    if (locked || (valid && ownerAlive(header)))
        return Leftover::live;
    if (valid || st.st_size == 0)
        return Leftover::stale;
    return Leftover::foreign;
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

// Holds the lock of a folder while a name in it is looked at, removed and taken, so that two
// runs cannot both take a left-over name for their own.
class FolderLock {
public:
    explicit FolderLock(const std::string& path)
    {
        size_t slash = path.rfind('/');
        std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        m_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd >= 0)
            ::flock(m_fd, LOCK_EX);
    }
    ~FolderLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

private:
    int m_fd = -1;
};

}  // namespace

std::unique_ptr<WorkFile> WorkFile::create(const std::string& path, long* holder)
{
    if (holder)
        *holder = 0;
    FolderLock folder(path);
    int fd = -1;
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_DSYNC | O_CLOEXEC, 0600);
        if (fd >= 0)
            break;
        if (errno != EEXIST) {
            setLastErrorFromErrno();
            return nullptr;
        }
        long owner = 0;
        switch (examine(path, owner)) {
            case Leftover::gone:
                continue;
            case Leftover::live:
                LOG_INFO << path << " is held by the running process " << owner;
                if (holder)
                    *holder = owner;
                setLastError(ERROR_ALREADY_EXISTS);
                return nullptr;
            case Leftover::foreign:
                LOG_WARNING << path << " is not a work file; it is left alone";
                setLastError(ERROR_FILE_EXISTS);
                return nullptr;
            case Leftover::stale:
                LOG_NOTICE << "Removing " << path << ", left by the ended process " << owner;
                if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                    setLastErrorFromErrno();
                    return nullptr;
                }
                continue;
        }
    }
    if (fd < 0) {
        setLastError(ERROR_ALREADY_EXISTS);
        return nullptr;
    }
    // The lock says "a run holds this file" from now until the file is closed.
    ::flock(fd, LOCK_EX | LOCK_NB);
    // FUSE file systems keep an open file whose name is removed under a hidden name of their
    // own, and some (fusefat) get that rename wrong and leave files behind. There the name is
    // removed when the file is closed instead.
    struct statfs fs {};
    const bool fuse = ::fstatfs(fd, &fs) == 0 && static_cast<u64>(fs.f_type) == kFuseMagic;
    std::unique_ptr<WorkFile> file(new WorkFile(fd, path, fuse));
    if (!file->writeHeader()) {
        i32 code = lastError();
        file.reset();
        if (!fuse)
            ::unlink(path.c_str());
        setLastError(code);
        return nullptr;
    }
    if (!fuse && ::unlink(path.c_str()) != 0) {
        setLastErrorFromErrno();
        return nullptr;
    }
    return file;
}

bool WorkFile::removeLeftover(const std::string& path)
{
    FolderLock folder(path);
    long owner = 0;
    switch (examine(path, owner)) {
        case Leftover::gone:
            return false;
        case Leftover::stale:
            LOG_NOTICE << "Removing " << path << ", left by the ended process " << owner;
            ::unlink(path.c_str());
            return true;
        case Leftover::live:
        case Leftover::foreign:
            break;
    }
    return true;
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

bool WorkFile::writeHeader()
{
    std::random_device seed;
    m_nonce = (static_cast<u64>(seed()) << 32) ^ seed() ^ static_cast<u64>(::getpid());
    m_header.assign(kHeaderSize, 0);
    std::memcpy(m_header.data(), kMagic, sizeof(kMagic));
    put64(m_header.data() + kNonceAt, m_nonce);
    put64(m_header.data() + kPidAt, static_cast<u64>(::getpid()));
    put64(m_header.data() + kStartAt, processStart(::getpid()));
    const std::string boot = bootId();
    std::memcpy(m_header.data() + kBootAt, boot.data(), std::min(boot.size(), kBootSize));
    if (!pwriteAll(m_fd, m_header.data(), m_header.size(), 0)) {
        setLastErrorFromErrno();
        return false;
    }
    m_size = kHeaderSize;
    return true;
}

void WorkFile::tagSector(u8* sector, u64 offset) const
{
    put64(sector, m_nonce);
    put64(sector + 8, offset);
}

bool WorkFile::reserve(u64 size, bool needClusters, const WorkFileProgress& progress)
{
    size -= size % kSector;
    if (size <= m_size)
        return true;
    if (!needClusters) {
        // Lengthened where the file system can; where it cannot (fusefat), the file keeps the
        // size it was given only here - nothing is read from it.
        (void)::ftruncate(m_fd, static_cast<off_t>(size));
        m_size = size;
        return true;
    }
    // Written, not only allocated: the clusters are then surely the file's, and every sector
    // carries the tag that proves its place before it is discarded.
    std::vector<u8> chunk(kChunk, 0);
    const u64 start = m_size;
    while (m_size < size) {
        const size_t n = static_cast<size_t>(std::min<u64>(size - m_size, kChunk));
        for (size_t at = 0; at < n; at += kSector)
            tagSector(chunk.data() + at, m_size + at);
        if (!pwriteAll(m_fd, chunk.data(), n, m_size)) {
            setLastErrorFromErrno();
            return false;
        }
        m_size += n;
        if (progress && !progress(m_size - start)) {
            setLastError(ERROR_OPERATION_ABORTED);
            return false;
        }
    }
    return true;
}

bool WorkFile::write(const void* data, u32 size, u32& written)
{
    written = 0;
    const u8* p = static_cast<const u8*>(data);
    while (written < size) {
        ssize_t n = ::pwrite(m_fd, p + written, size - written, static_cast<off_t>(m_size + written));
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

bool WorkFile::hasBlockMap(std::vector<FileExtent>* map) const
{
    std::vector<FileExtent> own;
    std::vector<FileExtent>& pieces = map ? *map : own;
    if (!extents(pieces))
        return false;
    u64 covered = 0;
    for (const FileExtent& e : pieces) {
        if (!e.mapped) {
            // A file written in full has no holes: a map that shows one is no map.
            pieces.clear();
            setLastError(ERROR_NOT_SUPPORTED);
            return false;
        }
        covered += e.length;
    }
    if (m_size == 0 || covered < m_size) {
        pieces.clear();
        setLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    return true;
}

bool WorkFile::trimSpace(VolumeHandle& volume, u64& trimmed, const WorkFileProgress& progress)
{
    trimmed = 0;
    if (!flush() || !volume.flush())
        return false;
    std::vector<FileExtent> map;
    if (!hasBlockMap(&map))
        return false;
    // Whole sectors of the file only: a piece that ends in part of a sector keeps that part.
    for (FileExtent& e : map)
        e.length = std::min(e.length, m_size - std::min(m_size, e.logical)) / kSector * kSector;

    // Every sector is proved before anything is discarded.
    std::vector<u8> buffer(kChunk);
    u64 proved = 0;
    for (const FileExtent& e : map) {
        for (u64 at = 0; at < e.length; at += kChunk) {
            const u32 n = static_cast<u32>(std::min<u64>(e.length - at, kChunk));
            u32 got = 0;
            if (!volume.read(e.physical + at, buffer.data(), n, got))
                return false;
            if (got != n) {
                setLastError(ERROR_READ_FAULT);
                return false;
            }
            for (u32 s = 0; s < n; s += kSector) {
                const u64 offset = e.logical + at + s;
                u8 tag[kTagSize];
                tagSector(tag, offset);
                const bool same = offset == 0 ? std::memcmp(buffer.data() + s, m_header.data(), kSector) == 0
                                              : std::memcmp(buffer.data() + s, tag, kTagSize) == 0;
                if (!same) {
                    LOG_ERROR << "Byte " << (e.physical + at + s) << " of " << volume.path() << " does not hold byte "
                              << offset << " of " << m_path << "; nothing is discarded";
                    setLastError(ERROR_INVALID_DATA);
                    return false;
                }
            }
            proved += n;
            if (progress && !progress(proved)) {
                setLastError(ERROR_OPERATION_ABORTED);
                return false;
            }
        }
    }
    // Neighbouring pieces go in one request.
    std::vector<FileExtent> runs;
    for (const FileExtent& e : map) {
        if (e.length == 0)
            continue;
        if (!runs.empty() && runs.back().physical + runs.back().length == e.physical)
            runs.back().length += e.length;
        else
            runs.push_back(e);
    }
    for (const FileExtent& r : runs) {
        if (!volume.discard(r.physical, r.length))
            return false;
        trimmed += r.length;
    }
    return true;
}

}  // namespace Platform
