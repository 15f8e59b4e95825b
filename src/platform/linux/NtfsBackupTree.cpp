#include "platform/linux/NtfsBackupTree.h"
#include "platform/linux/WriteBackCache.h"

#include "platform/Errors.h"
#include "platform/MountInfo.h"
#include "platform/PlatformLog.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unordered_map>

// libntfs-3g's headers are C, expect the system's time and argument headers before them, and
// define min and max as macros.
extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/cache.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/device_io.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/ea.h>
#include <ntfs-3g/index.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/reparse.h>
#include <ntfs-3g/security.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
}
#undef min
#undef max

namespace Platform {

namespace {

// What a stream record held in memory may carry at most (security descriptors, extended
// attributes and reparse data are far smaller on NTFS).
constexpr u64 kMaximumMetadata = 1u << 20;
const char16_t kDataSuffix[] = u":$DATA";

bool fail(i32 code)
{
    setLastError(code);
    return false;
}

bool failErrno(int err, const std::string& what, const std::string& path)
{
    const int e = err == 0 ? EIO : err;
    LOG_WARNING << what << " " << path << ": " << std::strerror(e);
    setLastErrorFromErrno(e);
    return false;
}

void putU64(u8* out, u64 v)
{
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<u8>(v >> (8 * i));
}

u64 getU64(const u8* in)
{
    u64 v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | in[i];
    return v;
}

std::string withoutSlash(const std::string& path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    if (p.empty())
        p = "/";
    return p;
}

std::string parentOf(const std::string& path, std::string& name)
{
    const size_t slash = path.find_last_of('/');
    name = path.substr(slash + 1);
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// UTF-8 from an NTFS name; false for a name that has no UTF-8 form.
bool toUtf8(const ntfschar* name, int length, std::string& out)
{
    char* text = nullptr;
    if (ntfs_ucstombs(name, length, &text, 0) < 0)
        return false;
    out = text;
    std::free(text);
    return true;
}

bool toNtfs(const std::string& text, std::u16string& out)
{
    ntfschar* name = nullptr;
    const int length = ntfs_mbstoucs(text.c_str(), &name);
    if (length < 0)
        return false;
    out.assign(reinterpret_cast<const char16_t*>(name), static_cast<size_t>(length));
    std::free(name);
    return true;
}

ntfschar* ntfsName(std::u16string& name) { return reinterpret_cast<ntfschar*>(name.data()); }

u64 fileTime(sle64 t) { return static_cast<u64>(sle64_to_cpu(t)); }

// The closer of an inode pointer.
struct InodeCloser {
    void operator()(ntfs_inode* ni) const
    {
        if (ni)
            ntfs_inode_close(ni);
    }
};
using Inode = std::unique_ptr<ntfs_inode, InodeCloser>;

struct AttrCloser {
    void operator()(ntfs_attr* na) const
    {
        if (na)
            ntfs_attr_close(na);
    }
};
using Attr = std::unique_ptr<ntfs_attr, AttrCloser>;

bool isDirectoryInode(ntfs_inode* ni) { return (ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0; }

// The file attributes of an inode as a plain word: libntfs-3g keeps them in an enum, which cannot
// hold the bits 30 and 31 a damaged record may set, so the word is never loaded as the enum.
u32 attributesOf(const ntfs_inode* ni)
{
    u32 word = 0;
    std::memcpy(&word, &ni->flags, sizeof(word));
    return le32_to_cpu(word);
}

void fillFindData(ntfs_inode* ni, BackupFindData& data)
{
    // NTFS's own bits for the folder and view indexes are no file attributes.
    data.fileAttributes = attributesOf(ni) & ~0x30000000u;
    if (isDirectoryInode(ni))
        data.fileAttributes |= FILE_ATTRIBUTE_DIRECTORY;
    if (data.fileAttributes == 0)
        data.fileAttributes = FILE_ATTRIBUTE_NORMAL;
    data.creationTime = fileTime(ni->creation_time);
    data.lastWriteTime = fileTime(ni->last_data_change_time);
    data.lastAccessTime = fileTime(ni->last_access_time);
    data.changeTime = fileTime(ni->last_mft_change_time);
    data.fileSize = isDirectoryInode(ni) ? 0 : static_cast<u64>(ni->data_size);
}

// An attribute value read whole through one of libntfs-3g's "get" calls, which answer the
// size needed for a null buffer; empty where the inode has none.
template <typename Get>
bool readWhole(Get get, std::vector<u8>& value, int& err)
{
    value.clear();
    err = 0;
    const int size = get(nullptr, 0);
    if (size < 0) {
        err = -size == ENODATA || errno == ENODATA ? 0 : (size == -1 ? errno : -size);
        return err == 0;
    }
    value.resize(static_cast<size_t>(size));
    if (size == 0)
        return true;
    const int again = get(reinterpret_cast<char*>(value.data()), value.size());
    if (again != size) {
        err = again < 0 ? (again == -1 ? errno : -again) : EIO;
        return false;
    }
    return true;
}

}  // namespace

namespace {

// The device under a volume: libntfs-3g's own file calls on one descriptor (with the device's
// lock) for everything but large aligned transfers, which go through a second descriptor opened
// with O_DIRECT, past the page cache. The copy moves a volume's file data once, through the
// source's and the target's page caches otherwise: filling fresh cache pages costs several
// times the transfer itself, and the target's dirty pages would then still have to be written
// out at the close. Metadata (records, indexes, bitmaps) stays in the cache, where libntfs-3g
// reads parts of blocks back and rewrites them. The kernel keeps the two descriptors coherent:
// a direct transfer writes back and drops the cached pages of its range. A device or file that
// refuses direct transfers (a file system without them, a sector size the transfer does not
// meet) is used through the cache alone. On a volume opened for writing, transfers of a page or
// less go to the process's own write-back cache instead of the page cache, one system call
// each, and reach the device together when the volume is synced or closed.
struct DirectDevice {
    int fd;      // first, where libntfs-3g's own calls look for their descriptor
    int direct;  // -1 where direct transfers are not made
    void* bounce;
    // A volume opened for writing: its small transfers. Owned, but the struct is libntfs-3g's
    // to free (with free()), so the cache is let go by hand in directClose.
    WriteBackCache* cache;
};

// The part of a transfer that goes direct: whole aligned blocks, where they add up to at least
// kDirectMinimum (file data in runs; records and index blocks are smaller). A stream's data
// comes in pieces that need not start on a block (the backup records before it have their own
// lengths), so the unaligned head and tail of a transfer go through the cache: whole pages, so
// that no page is both cached and written direct.
constexpr s64 kDirectMinimum = 64 * 1024;
constexpr size_t kBounceBytes = 4u << 20;
constexpr s64 kDirectAlignment = 4096;
// What a volume opened for writing holds of its small transfers, at most.
constexpr u64 kWriteBackBytes = 64u << 20;

DirectDevice* directOf(ntfs_device* dev) { return static_cast<DirectDevice*>(dev->d_private); }

// The direct part [first, end) of count bytes at offset; empty (first == end) where none.
void directPart(ntfs_device* dev, s64 count, s64 offset, s64& first, s64& end)
{
    first = end = offset;
    if (directOf(dev)->direct < 0 || count < kDirectMinimum)
        return;
    const s64 a = (offset + kDirectAlignment - 1) / kDirectAlignment * kDirectAlignment;
    const s64 b = (offset + count) / kDirectAlignment * kDirectAlignment;
    if (b - a >= kDirectMinimum) {
        first = a;
        end = b;
    }
}

// A whole transfer through one of the two ways; the bytes done, -1 (errno set) where none were.
s64 transfer(ntfs_device* dev, u8* buffer, s64 count, s64 offset, bool write, bool direct)
{
    if (!direct)
        return write ? ntfs_device_unix_io_ops.pwrite(dev, buffer, count, offset)
                     : ntfs_device_unix_io_ops.pread(dev, buffer, count, offset);
    DirectDevice* own = directOf(dev);
    s64 done = 0;
    while (done < count) {
        const size_t n = static_cast<size_t>(std::min<s64>(count - done, static_cast<s64>(kBounceBytes)));
        if (write)
            std::memcpy(own->bounce, buffer + done, n);
        const ssize_t moved = write ? ::pwrite(own->direct, own->bounce, n, offset + done)
                                    : ::pread(own->direct, own->bounce, n, offset + done);
        if (moved < 0 && errno == EINTR)
            continue;
        if (moved < 0 && done == 0 && errno == EINVAL) {
            // A sector size the alignment does not meet: through the cache from now on.
            ::close(own->direct);
            own->direct = -1;
            return transfer(dev, buffer, count, offset, write, false);
        }
        if (moved < 0)
            return done > 0 ? done : -1;
        if (!write)
            std::memcpy(buffer + done, own->bounce, static_cast<size_t>(moved));
        done += moved;
        if (static_cast<size_t>(moved) < n)
            break;  // the end of the device
    }
    return done;
}

// A transfer of the write-back cache's: all length bytes, or false with errno set (EIO where the
// device ended first).
bool wholeTransfer(ntfs_device* dev, u8* buffer, u64 length, u64 offset, bool write, bool direct)
{
    const s64 n = transfer(dev, buffer, static_cast<s64>(length), static_cast<s64>(offset), write, direct);
    if (n >= 0 && static_cast<u64>(n) != length)
        errno = EIO;
    return n >= 0 && static_cast<u64>(n) == length;
}

// On a volume opened for writing, the small transfers libntfs-3g makes of its records, index
// blocks and bitmaps (hundreds of thousands for a volume of small files) stay in the process's
// write-back cache, and every other transfer keeps that cache in step.
s64 cachedTransfer(ntfs_device* dev, u8* buffer, s64 count, s64 offset, bool write, bool direct)
{
    WriteBackCache* cache = directOf(dev)->cache;
    if (!cache || count <= 0 || offset < 0)
        return transfer(dev, buffer, count, offset, write, direct);
    if (!direct && cache->takes(static_cast<u64>(count), static_cast<u64>(offset))) {
        if (write)
            NDevSetDirty(dev);
        const bool ok = write ? cache->write(buffer, static_cast<u64>(count), static_cast<u64>(offset))
                              : cache->read(buffer, static_cast<u64>(count), static_cast<u64>(offset));
        return ok ? count : -1;
    }
    const s64 moved = transfer(dev, buffer, count, offset, write, direct);
    if (moved > 0 && write)
        cache->wrotePast(buffer, static_cast<u64>(moved), static_cast<u64>(offset));
    else if (moved > 0)
        cache->readPast(buffer, static_cast<u64>(moved), static_cast<u64>(offset));
    return moved;
}

// Head through the cache, the aligned middle direct, the tail through the cache.
s64 splitTransfer(ntfs_device* dev, u8* buffer, s64 count, s64 offset, bool write)
{
    s64 first = 0, end = 0;
    directPart(dev, count, offset, first, end);
    if (first == end)
        return cachedTransfer(dev, buffer, count, offset, write, false);
    if (write)
        NDevSetDirty(dev);
    const s64 parts[3][2] = {{offset, first}, {first, end}, {end, offset + count}};
    s64 done = 0;
    for (int i = 0; i < 3; ++i) {
        const s64 length = parts[i][1] - parts[i][0];
        if (length == 0)
            continue;
        const s64 moved = cachedTransfer(dev, buffer + (parts[i][0] - offset), length, parts[i][0], write, i == 1);
        if (moved < 0)
            return done > 0 ? done : -1;
        done += moved;
        if (moved < length)
            break;
    }
    return done;
}

int directOpen(ntfs_device* dev, int flags)
{
    if (ntfs_device_unix_io_ops.open(dev, flags) != 0)
        return -1;
    auto* own = static_cast<DirectDevice*>(std::malloc(sizeof(DirectDevice)));
    if (!own) {
        ntfs_device_unix_io_ops.close(dev);
        errno = ENOMEM;
        return -1;
    }
    own->fd = *static_cast<int*>(dev->d_private);
    own->direct = -1;
    own->bounce = nullptr;
    own->cache = nullptr;
    std::free(dev->d_private);
    dev->d_private = own;
    // Not exclusive: the first descriptor holds the device as libntfs-3g was asked to.
    const int direct = ::open(dev->d_name, (flags & O_ACCMODE) | O_DIRECT | O_CLOEXEC);
    if (direct >= 0 && ::posix_memalign(&own->bounce, static_cast<size_t>(kDirectAlignment), kBounceBytes) == 0)
        own->direct = direct;
    else if (direct >= 0)
        ::close(direct);
    if ((flags & O_ACCMODE) != O_RDONLY) {
        const off_t size = ::lseek(own->fd, 0, SEEK_END);
        own->cache = std::make_unique<WriteBackCache>(
            [dev](u8* buffer, u64 length, u64 offset) {
                return wholeTransfer(dev, buffer, length, offset, false, false);
            },
            [dev](const u8* buffer, u64 length, u64 offset) {
                // Only read from: transfer shares its buffer with reads.
                return wholeTransfer(dev, const_cast<u8*>(buffer), length, offset, true, directOf(dev)->direct >= 0);
            },
            size > 0 ? static_cast<u64>(size) : 0, kWriteBackBytes)
                         .release();
    }
    return 0;
}

// Writes out what the write-back cache holds; 0, or -1 with errno set.
int flushCache(ntfs_device* dev)
{
    WriteBackCache* cache = directOf(dev)->cache;
    return !cache || cache->flush() ? 0 : -1;
}

int directSync(ntfs_device* dev)
{
    if (flushCache(dev) != 0)
        return -1;
    return ntfs_device_unix_io_ops.sync(dev);
}

int directClose(ntfs_device* dev)
{
    DirectDevice* own = directOf(dev);
    const int flushed = flushCache(dev) == 0 ? 0 : (errno != 0 ? errno : EIO);
    std::unique_ptr<WriteBackCache>(own->cache).reset();
    own->cache = nullptr;
    if (own->direct >= 0)
        ::close(own->direct);
    own->direct = -1;
    std::free(own->bounce);
    own->bounce = nullptr;
    // Syncs where anything was written, unlocks, closes the descriptor and frees own.
    const int closed = ntfs_device_unix_io_ops.close(dev);
    if (flushed != 0) {
        errno = flushed;
        return -1;
    }
    return closed;
}

s64 directPread(ntfs_device* dev, void* buffer, s64 count, s64 offset)
{
    return splitTransfer(dev, static_cast<u8*>(buffer), count, offset, false);
}

s64 directPwrite(ntfs_device* dev, const void* buffer, s64 count, s64 offset)
{
    if (NDevReadOnly(dev))
        return ntfs_device_unix_io_ops.pwrite(dev, buffer, count, offset);
    // Only read from: the transfer is shared with reads, which fill the buffer.
    return splitTransfer(dev, static_cast<u8*>(const_cast<void*>(buffer)), count, offset, true);
}

ntfs_device_operations* directDeviceOperations()
{
    static ntfs_device_operations operations = [] {
        ntfs_device_operations o = ntfs_device_unix_io_ops;
        o.open = directOpen;
        o.close = directClose;
        o.pread = directPread;
        o.pwrite = directPwrite;
        o.sync = directSync;
        return o;
    }();
    return &operations;
}

// ntfs_mount over the device layer above. A volume opened read-only goes without libntfs-3g's
// caches: its inode cache keeps one closed inode per record, and the second of two inodes open
// on one record at a time (a folder listed while its own records are read) is then lost when it
// closes, neither cached nor freed; without the cache every close frees its inode, and the
// records read again come from the page cache. A volume opened for writing keeps the caches,
// which its index updates (the reparse index among them) rely on.
ntfs_volume* mountDirect(const std::string& device, ntfs_mount_flags flags)
{
    ntfs_device* dev = ntfs_device_alloc(device.c_str(), 0, directDeviceOperations(), nullptr);
    if (!dev)
        return nullptr;
    ntfs_volume* vol = ntfs_device_mount(dev, flags);
    if (!vol) {
        const int err = errno;
        ntfs_device_free(dev);
        errno = err;
        return nullptr;
    }
    // A boot sector that claims more clusters than the device holds, or an MFT larger than the
    // volume, is damage: every walk over the volume's clusters or records would be bounded by
    // the claim, not by the device.
    const s64 deviceSize = ntfs_device_size_get(vol->dev, 1);
    const u64 volumeBytes = static_cast<u64>(vol->nr_clusters) << vol->cluster_size_bits;
    if (deviceSize <= 0 || vol->nr_clusters <= 0 || volumeBytes > static_cast<u64>(deviceSize) ||
        vol->mft_na->initialized_size < 0 || static_cast<u64>(vol->mft_na->initialized_size) > volumeBytes) {
        LOG_WARNING << "The NTFS volume " << device << " claims " << vol->nr_clusters << " clusters of "
                    << vol->cluster_size << " bytes and an MFT of " << vol->mft_na->initialized_size
                    << " bytes on a device of " << deviceSize << " bytes";
        ntfs_umount(vol, FALSE);
        errno = EINVAL;
        return nullptr;
    }
    if (!(flags & NTFS_MNT_RDONLY))
        ntfs_create_lru_caches(vol);
    return vol;
}

// Reading ahead on a volume opened read-only. libntfs-3g reads each file record, index block
// and run of a small file in a read of its own and waits for each; asked of the device ahead,
// they are read together and the copy finds them in the page cache. Runs of kDirectMinimum and
// more are read direct, past the cache, and are left to those reads.
constexpr s64 kReadAheadFileBytes = 1 << 20;

void adviseWillNeed(ntfs_volume* vol, u64 offset, u64 length)
{
    ::posix_fadvise(directOf(vol->dev)->fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                    POSIX_FADV_WILLNEED);
}

// The used part of $MFT, where every file record the copy opens comes from.
void readAheadMft(ntfs_volume* vol)
{
    ntfs_attr* mft = vol->mft_na;
    if (ntfs_attr_map_whole_runlist(mft) != 0)
        return;
    s64 left = mft->initialized_size;
    for (const runlist_element* r = mft->rl; r && r->length > 0 && left > 0; ++r) {
        const s64 bytes = std::min<s64>(r->length << vol->cluster_size_bits, left);
        if (r->lcn >= 0)
            adviseWillNeed(vol, static_cast<u64>(r->lcn) << vol->cluster_size_bits, static_cast<u64>(bytes));
        left -= bytes;
    }
}

// The device ranges (offset, length) of a small file's unnamed stream's runs that are read
// through the cache; nothing for a folder, a resident or larger stream.
void addSmallRuns(ntfs_inode* ni, std::vector<std::pair<u64, u64>>& runs)
{
    ntfs_attr_search_ctx* ctx = ntfs_attr_get_search_ctx(ni, nullptr);
    if (!ctx)
        return;
    if (ntfs_attr_lookup(AT_DATA, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx) == 0) {
        const ATTR_RECORD* a = ctx->attr;
        if (a->non_resident && sle64_to_cpu(a->lowest_vcn) == 0 &&
            sle64_to_cpu(a->allocated_size) <= kReadAheadFileBytes) {
            runlist_element* rl = ntfs_mapping_pairs_decompress(ni->vol, a, nullptr);
            const u32 bits = ni->vol->cluster_size_bits;
            for (const runlist_element* r = rl; r && r->length > 0; ++r)
                if (r->lcn >= 0 && (r->length << bits) < kDirectMinimum)
                    runs.emplace_back(static_cast<u64>(r->lcn) << bits, static_cast<u64>(r->length) << bits);
            std::free(rl);
        }
    }
    ntfs_attr_put_search_ctx(ctx);
}

}  // namespace

struct NtfsBackupTree::Volume {
    ntfs_volume* vol = nullptr;
    std::string device;
    bool writable = false;
    // Paths to their MFT references, as listed or made: a file is opened without walking
    // its path again.
    std::unordered_map<std::string, u64> refs;
    // Short names of the last listed folder's entries, by MFT reference.
    std::unordered_map<u64, std::string> shortNames;
    // The path each folder was first listed under, by MFT reference: a folder that a second
    // entry names too (a loop back to itself or an ancestor on a damaged volume) is handed out
    // once only.
    std::unordered_map<u64, std::string> folderPaths;
    // On a volume opened read-only: the runs of each listed folder's small files, until
    // readAhead takes them.
    std::unordered_map<std::string, std::vector<std::pair<u64, u64>>> smallRuns;

    Inode openInode(const std::string& rawPath)
    {
        const std::string path = withoutSlash(rawPath);
        if (path == "/")
            return Inode(ntfs_inode_open(vol, FILE_root));
        auto known = refs.find(path);
        if (known != refs.end())
            return Inode(ntfs_inode_open(vol, known->second));
        ntfs_inode* ni = ntfs_pathname_to_inode(vol, nullptr, path.c_str());
        if (ni)
            refs[path] = ni->mft_no;
        return Inode(ni);
    }
};

namespace {

// One data stream of a file as the reader hands it out.
struct Piece {
    std::vector<u8> bytes;  // a record header (with its name and any leading data)
    std::u16string stream;  // the stream the data comes from (empty: the unnamed one)
    u64 offset = 0;
    u64 length = 0;         // bytes of stream data after the header bytes
};

std::vector<u8> recordHeader(u32 id, u32 attributes, u64 size, const std::u16string& name)
{
    StreamId sid;
    sid.streamId = id;
    sid.streamAttributes = attributes;
    sid.size = size;
    sid.streamNameSize = static_cast<u32>(name.size() * 2);
    std::vector<u8> out(kStreamIdSize + sid.streamNameSize);
    encodeStreamId(sid, out.data());
    for (size_t i = 0; i < name.size(); ++i) {
        out[kStreamIdSize + 2 * i] = static_cast<u8>(name[i]);
        out[kStreamIdSize + 2 * i + 1] = static_cast<u8>(name[i] >> 8);
    }
    return out;
}

class NtfsFile : public BackupTreeFile {
public:
    NtfsFile(NtfsBackupTree::Volume& volume, const std::string& path, Inode inode, bool writing)
        : m_volume(volume), m_path(path), m_inode(std::move(inode)), m_writing(writing)
    {
    }
    ~NtfsFile() override { close(); }

    const std::string& path() const override { return m_path; }

    // Lists the file's records; false with the last OS error.
    bool prepareRead()
    {
        ntfs_inode* ni = m_inode.get();
        struct SECURITY_CONTEXT scx;
        std::memset(&scx, 0, sizeof(scx));
        scx.vol = m_volume.vol;
        std::vector<u8> value;
        int err = 0;
        if (!checkSecurityDescriptor())
            return false;
        if (!readWhole([&](char* b, size_t n) { return ntfs_get_ntfs_acl(&scx, ni, b, n); }, value, err))
            return failErrno(err, "Reading the security descriptor of", m_path);
        addMemory(BACKUP_SECURITY_DATA, value);
        if (!readWhole([&](char* b, size_t n) { return ntfs_get_ntfs_ea(ni, b, n); }, value, err))
            return failErrno(err, "Reading the extended attributes of", m_path);
        addMemory(BACKUP_EA_DATA, value);
        if (attributesOf(ni) & static_cast<u32>(FILE_ATTR_REPARSE_POINT)) {
            if (!readWhole([&](char* b, size_t n) { return ntfs_get_ntfs_reparse_data(ni, b, n); }, value, err))
                return failErrno(err, "Reading the reparse data of", m_path);
            addMemory(BACKUP_REPARSE_DATA, value);
        }
        return listStreams();
    }

    bool read(u8* buffer, u32 length, u32& done) override
    {
        done = 0;
        while (done < length && m_piece < m_pieces.size()) {
            Piece& piece = m_pieces[m_piece];
            const u64 total = piece.bytes.size() + piece.length;
            if (m_at >= total) {
                ++m_piece;
                m_at = 0;
                continue;
            }
            if (m_at < piece.bytes.size()) {
                const u32 n = static_cast<u32>(std::min<u64>(length - done, piece.bytes.size() - m_at));
                std::memcpy(buffer + done, piece.bytes.data() + m_at, n);
                done += n;
                m_at += n;
                continue;
            }
            const u64 into = m_at - piece.bytes.size();
            const u32 n = static_cast<u32>(std::min<u64>(length - done, piece.length - into));
            if (!openStream(piece.stream, false))
                return false;
            const s64 got = ntfs_attr_pread(m_attr.get(), static_cast<s64>(piece.offset + into), n, buffer + done);
            if (got != static_cast<s64>(n))
                return failErrno(got < 0 ? errno : EIO, "Reading a stream of", m_path);
            done += n;
            m_at += n;
        }
        setLastError(ERROR_SUCCESS);
        return true;
    }

    bool write(const u8* buffer, u32 length, u32& done) override
    {
        done = 0;
        if (!m_writing)
            return fail(ERROR_ACCESS_DENIED);
        while (done < length) {
            if (m_headerHave < kStreamIdSize) {
                const u32 n = std::min<u32>(length - done, kStreamIdSize - m_headerHave);
                std::memcpy(m_header + m_headerHave, buffer + done, n);
                m_headerHave += n;
                done += n;
                if (m_headerHave < kStreamIdSize)
                    break;
                m_id = decodeStreamId(m_header);
                m_nameBytes.clear();
                m_dataHave = 0;
                if (m_id.streamNameSize % 2 != 0 || m_id.streamNameSize > 1024)
                    return fail(ERROR_INVALID_DATA);
                if (m_id.streamNameSize == 0 && !startRecord())
                    return false;
                continue;
            }
            if (m_nameBytes.size() < m_id.streamNameSize) {
                const u32 n = std::min<u32>(length - done, m_id.streamNameSize - static_cast<u32>(m_nameBytes.size()));
                m_nameBytes.insert(m_nameBytes.end(), buffer + done, buffer + done + n);
                done += n;
                if (m_nameBytes.size() == m_id.streamNameSize && !startRecord())
                    return false;
                continue;
            }
            const u32 n = static_cast<u32>(std::min<u64>(length - done, m_id.size - m_dataHave));
            if (!takeData(buffer + done, n))
                return false;
            done += n;
            m_dataHave += n;
            if (m_dataHave == m_id.size && !endRecord())
                return false;
        }
        setLastError(ERROR_SUCCESS);
        return true;
    }

    bool getFileTime(u64& creation, u64& lastAccess, u64& lastWrite, u64& change) override
    {
        ntfs_inode* ni = m_inode.get();
        creation = fileTime(ni->creation_time);
        lastAccess = fileTime(ni->last_access_time);
        lastWrite = fileTime(ni->last_data_change_time);
        change = fileTime(ni->last_mft_change_time);
        return true;
    }

    bool setFileTime(u64 creation, u64 lastAccess, u64 lastWrite, u64 change) override
    {
        // Kept until the file closes: what is restored before then would change them again.
        m_times = {creation, lastAccess, lastWrite, change};
        m_timesSet = true;
        return true;
    }

    bool setAttributes(u32 attributes) override
    {
        if (!m_writing)
            return fail(ERROR_ACCESS_DENIED);
        // The directory bit is the file system's, and "normal" asks for nothing.
        m_attributes = attributes & ~static_cast<u32>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL);
        m_attributesSet = true;
        return true;
    }

    bool setShortName(const std::string& shortName) override
    {
        if (!m_writing)
            return fail(ERROR_ACCESS_DENIED);
        m_shortName = shortName;
        return true;
    }

    bool close() override
    {
        if (!m_inode)
            return true;
        bool ok = true;
        m_attr.reset();
        if (m_writing && m_headerHave != 0 && (m_headerHave < kStreamIdSize || m_dataHave < m_id.size)) {
            LOG_WARNING << "Restore of " << m_path << " ended inside a stream record";
        }
        if (m_writing && !m_shortName.empty() && m_path != "/")
            ok = applyShortName() && ok;
        if (!m_inode)
            return false;
        ntfs_inode* ni = m_inode.get();
        // Attributes: the call keeps what it may not change (sparse, reparse point, compressed).
        if (m_writing && m_attributesSet &&
            ntfs_set_ntfs_attrib(ni, reinterpret_cast<const char*>(&m_attributes), sizeof(m_attributes), 0) != 0)
            ok = failErrno(errno, "Setting the attributes of", m_path);
        if (m_writing && m_timesSet) {
            const auto set = [](sle64& field, u64 value) {
                if (value != 0)
                    field = cpu_to_sle64(static_cast<s64>(value));
            };
            set(ni->creation_time, m_times[0]);
            set(ni->last_access_time, m_times[1]);
            set(ni->last_data_change_time, m_times[2]);
            set(ni->last_mft_change_time, m_times[3]);
            NInoSetDirty(ni);
            NInoFileNameSetDirty(ni);
        }
        if (ntfs_inode_close(m_inode.release()) != 0)
            ok = failErrno(errno, "Closing", m_path);
        return ok;
    }

private:
    // The short name is a second name in the parent folder; the call closes both inodes, so
    // the file's is opened again after it.
    bool applyShortName()
    {
        std::string name;
        const std::string parent = parentOf(m_path, name);
        Inode dir = m_volume.openInode(parent);
        if (!dir)
            return failErrno(errno, "Opening the folder of", m_path);
        const u64 ref = m_inode->mft_no;
        const int result =
            ntfs_set_ntfs_dos_name(m_inode.release(), dir.release(), m_shortName.c_str(), m_shortName.size(), 0);
        const int err = errno;
        m_inode.reset(ntfs_inode_open(m_volume.vol, ref));
        if (!m_inode)
            return failErrno(errno, "Opening again", m_path);
        if (result != 0) {
            // The file keeps its long name only; the copy goes on.
            LOG_WARNING << "Could not give " << m_path << " the short name " << m_shortName << ": " << std::strerror(err);
        }
        return true;
    }

    // A security descriptor shorter than a descriptor's header is damage: libntfs-3g reads the
    // header's offsets before it checks the length, past the value it read. It is measured
    // where the library takes it from: for a file with a security id in its long standard
    // information, the $SII entry of that id in $Secure (its length less the entry's header is
    // what the library reads from $SDS); for any other file, its own attribute.
    bool checkSecurityDescriptor()
    {
        constexpr u64 kHeaderBytes = 20;
        ntfs_inode* ni = m_inode.get();
        ntfs_volume* vol = m_volume.vol;
        u64 length = kHeaderBytes;
        const char* where = "its own attribute";
        if (test_nino_flag(ni, v3_Extensions) && vol->secure_ni && ni->security_id) {
            where = "$Secure";
            if (!sharedDescriptorLength(vol, ni->security_id, length))
                return true;  // no entry: the library reads nothing and answers as for no descriptor
        } else {
            ntfs_attr_search_ctx* ctx = ntfs_attr_get_search_ctx(ni, nullptr);
            if (!ctx)
                return failErrno(errno, "Reading the security descriptor of", m_path);
            if (!ntfs_attr_lookup(AT_SECURITY_DESCRIPTOR, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx))
                length = static_cast<u64>(ntfs_get_attribute_value_length(ctx->attr));
            ntfs_attr_put_search_ctx(ctx);
        }
        if (length >= kHeaderBytes)
            return true;
        LOG_WARNING << "The security descriptor of " << m_path << " is damaged: " << length
                    << " bytes in " << where << ", shorter than its header";
        return fail(ERROR_INVALID_DATA);
    }

    // The length of the descriptor that the $SII entry of a security id gives (its $SDS entry's
    // length less that entry's header, 0 where it is shorter); false when $SII has no entry.
    static bool sharedDescriptorLength(ntfs_volume* vol, le32 securityId, u64& length)
    {
        ntfs_index_context* xsii = vol->secure_xsii;
        if (!xsii)
            return false;
        SII_INDEX_KEY key;
        key.security_id = securityId;
        ntfs_index_ctx_reinit(xsii);
        bool found = !ntfs_index_lookup(&key, sizeof(key), xsii) && xsii->entry;
        if (found) {
            // The entry's data where the library reads it: right after the header and the key.
            SII_INDEX_DATA data;
            std::memcpy(&data, reinterpret_cast<const u8*>(xsii->entry) + sizeof(INDEX_ENTRY_HEADER) + sizeof(key),
                        sizeof(data));
            const u64 entryLength = le32_to_cpu(data.length);
            length = entryLength > sizeof(SECURITY_DESCRIPTOR_HEADER) ? entryLength - sizeof(SECURITY_DESCRIPTOR_HEADER) : 0;
        }
        ntfs_index_ctx_reinit(xsii);
        return found;
    }

    void addMemory(u32 id, const std::vector<u8>& value)
    {
        if (value.empty())
            return;
        Piece piece;
        piece.bytes = recordHeader(id, STREAM_NORMAL_ATTRIBUTE, value.size(), std::u16string());
        piece.bytes.insert(piece.bytes.end(), value.begin(), value.end());
        m_pieces.push_back(std::move(piece));
    }

    bool listStreams()
    {
        ntfs_inode* ni = m_inode.get();
        struct Stream {
            std::u16string name;
            u64 size;
            bool sparse;
        };
        std::vector<Stream> streams;
        ntfs_attr_search_ctx* ctx = ntfs_attr_get_search_ctx(ni, nullptr);
        if (!ctx)
            return failErrno(errno, "Listing the streams of", m_path);
        while (!ntfs_attr_lookup(AT_DATA, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx)) {
            const ATTR_RECORD* a = ctx->attr;
            // A stream in several extents is listed once, by its first.
            if (a->non_resident && sle64_to_cpu(a->lowest_vcn) != 0)
                continue;
            const auto* name = reinterpret_cast<const char16_t*>(reinterpret_cast<const u8*>(a) + le16_to_cpu(a->name_offset));
            const u16 flags = le16_to_cpu(a->flags);
            streams.push_back({std::u16string(name, a->name_length), static_cast<u64>(ntfs_get_attribute_value_length(a)),
                               a->non_resident && (flags & ATTR_IS_SPARSE) && !(flags & ATTR_COMPRESSION_MASK)});
        }
        const int err = errno;
        ntfs_attr_put_search_ctx(ctx);
        if (err != ENOENT)
            return failErrno(err, "Listing the streams of", m_path);
        for (const Stream& s : streams) {
            std::u16string recordName;
            const u32 id = s.name.empty() ? BACKUP_DATA : BACKUP_ALTERNATE_DATA;
            if (!s.name.empty())
                recordName = u":" + s.name + kDataSuffix;
            if (!s.sparse) {
                Piece piece;
                piece.bytes = recordHeader(id, STREAM_NORMAL_ATTRIBUTE, s.size, recordName);
                piece.stream = s.name;
                piece.length = s.size;
                m_pieces.push_back(std::move(piece));
                continue;
            }
            Piece head;
            head.bytes = recordHeader(id, STREAM_SPARSE_ATTRIBUTE, 8, recordName);
            head.bytes.resize(head.bytes.size() + 8);
            putU64(head.bytes.data() + head.bytes.size() - 8, s.size);
            m_pieces.push_back(std::move(head));
            if (!addSparseBlocks(s.name, recordName, s.size))
                return false;
        }
        return true;
    }

    // One BACKUP_SPARSE_BLOCK per run of allocated clusters.
    bool addSparseBlocks(const std::u16string& stream, const std::u16string& recordName, u64 size)
    {
        if (!openStream(stream, false))
            return false;
        ntfs_attr* na = m_attr.get();
        if (ntfs_attr_map_whole_runlist(na) != 0)
            return failErrno(errno, "Mapping a stream of", m_path);
        const u32 bits = m_volume.vol->cluster_size_bits;
        u64 start = 0, end = 0;
        bool open = false;
        const auto flush = [&] {
            if (!open)
                return;
            open = false;
            const u64 from = std::min(start, size), to = std::min(end, size);
            if (to <= from)
                return;
            Piece piece;
            piece.bytes = recordHeader(BACKUP_SPARSE_BLOCK, STREAM_SPARSE_ATTRIBUTE, 8 + (to - from), recordName);
            piece.bytes.resize(piece.bytes.size() + 8);
            putU64(piece.bytes.data() + piece.bytes.size() - 8, from);
            piece.stream = stream;
            piece.offset = from;
            piece.length = to - from;
            m_pieces.push_back(std::move(piece));
        };
        for (const runlist_element* rl = na->rl; rl && rl->length != 0; ++rl) {
            const u64 from = static_cast<u64>(rl->vcn) << bits;
            const u64 to = static_cast<u64>(rl->vcn + rl->length) << bits;
            if (rl->lcn < 0) {
                if (rl->lcn != LCN_HOLE)
                    return failErrno(EIO, "Unmapped runs in a stream of", m_path);
                flush();
                continue;
            }
            if (open && from == end) {
                end = to;
            } else {
                flush();
                start = from;
                end = to;
                open = true;
            }
        }
        flush();
        m_attr.reset();
        return true;
    }

    // Opens a data stream of the inode (creating a named one when restoring).
    bool openStream(const std::u16string& name, bool create)
    {
        if (m_attr && m_attrName == name)
            return true;
        m_attr.reset();
        std::u16string n = name;
        ntfschar* np = n.empty() ? AT_UNNAMED : ntfsName(n);
        ntfs_inode* ni = m_inode.get();
        if (create && !n.empty() && !ntfs_attr_exist(ni, AT_DATA, np, static_cast<u32>(n.size())) &&
            ntfs_attr_add(ni, AT_DATA, np, static_cast<u8>(n.size()), nullptr, 0) != 0)
            return failErrno(errno, "Adding a stream to", m_path);
        if (create && n.empty() && isDirectoryInode(ni))
            return fail(ERROR_NOT_SUPPORTED);
        m_attr.reset(ntfs_attr_open(ni, AT_DATA, np, static_cast<u32>(n.size())));
        if (!m_attr)
            return failErrno(errno, "Opening a stream of", m_path);
        m_attrName = name;
        return true;
    }

    bool isStreamRecord() const
    {
        return m_id.streamId == BACKUP_DATA || m_id.streamId == BACKUP_ALTERNATE_DATA ||
               m_id.streamId == BACKUP_SPARSE_BLOCK;
    }

    // The header and name of a record are in: gets ready for its data.
    bool startRecord()
    {
        m_memory.clear();
        switch (m_id.streamId) {
        case BACKUP_SECURITY_DATA:
        case BACKUP_EA_DATA:
        case BACKUP_REPARSE_DATA:
            if (!m_nameBytes.empty() || m_id.size > kMaximumMetadata)
                return fail(ERROR_INVALID_DATA);
            break;
        case BACKUP_DATA:
        case BACKUP_ALTERNATE_DATA:
        case BACKUP_SPARSE_BLOCK: {
            std::u16string stream;
            if (!streamOfRecord(stream))
                return false;
            if (!openStream(stream, true))
                return false;
            const bool sparse = (m_id.streamAttributes & STREAM_SPARSE_ATTRIBUTE) != 0;
            if ((m_id.streamId == BACKUP_SPARSE_BLOCK || sparse) && m_id.size < 8)
                return fail(ERROR_INVALID_DATA);
            if (m_id.streamId != BACKUP_SPARSE_BLOCK) {
                // A fresh stream: what it held goes, and a dense one gets its clusters at once
                // (in as few runs as the volume allows) instead of one write at a time.
                if (ntfs_attr_truncate(m_attr.get(), 0) != 0)
                    return failErrno(errno, "Emptying a stream of", m_path);
                if (!sparse && m_id.size > 0 && !sizeDense(static_cast<s64>(m_id.size)))
                    return failErrno(errno, "Sizing a stream of", m_path);
            }
            break;
        }
        default:
            return fail(ERROR_INVALID_DATA);
        }
        if (m_id.size == 0)
            return endRecord();
        return true;
    }

    // Gives a dense stream its length and its clusters, in steps. libntfs-3g takes at most one
    // free piece from every 32,768 clusters of the volume in one call, and fails with ENOSPC where
    // the free space is cut into shorter pieces (by folders' index blocks, or a volume filled to
    // its last megabytes), however much of it there is; a call that fails also leaves the zones
    // it searched marked full, so that the calls after it skip them. So the marks are cleared
    // before every call, and a step that does not fit is tried again halved, down to one
    // cluster, and doubled again after each that fits. libntfs-3g keeps an eighth of the volume
    // free for the MFT to grow into: a volume filled to its minimum would be full with that
    // zone free, so where not even one cluster fits outside it, the zone is given up whole to
    // the data (the MFT then grows wherever there is room, as it does on a full volume). Only
    // when one cluster fails after that is the volume full. False with errno set.
    bool sizeDense(s64 size)
    {
        constexpr s64 kLargestStep = 64 << 20;
        ntfs_attr* na = m_attr.get();
        ntfs_volume* vol = m_volume.vol;
        const s64 cluster = vol->cluster_size;
        s64 step = kLargestStep;
        while (na->data_size < size) {
            const s64 next = std::min(size, na->data_size + step);
            vol->full_zones = 0;
            if (ntfs_attr_truncate_solid(na, next) == 0) {
                step = std::min(kLargestStep, step * 2);
                continue;
            }
            if (errno != ENOSPC)
                return false;
            vol->full_zones = 0;
            if (step > cluster) {
                step = std::max(cluster, step / 2);
                continue;
            }
            if (vol->mft_zone_end <= vol->mft_zone_start) {
                errno = ENOSPC;
                return false;
            }
            LOG_INFO << "Giving the MFT zone's clusters " << vol->mft_zone_start << " to " << vol->mft_zone_end
                     << " to the data of " << m_path;
            vol->mft_zone_end = vol->mft_zone_start;
            vol->mft_zone_pos = vol->mft_zone_start;
            vol->data1_zone_pos = std::max(vol->data1_zone_pos, vol->mft_zone_end);
        }
        return true;
    }

    bool streamOfRecord(std::u16string& stream)
    {
        stream.clear();
        if (m_nameBytes.empty())
            return m_id.streamId != BACKUP_ALTERNATE_DATA || fail(ERROR_INVALID_DATA);
        if (m_id.streamId == BACKUP_DATA)
            return fail(ERROR_INVALID_DATA);
        std::u16string name;
        for (size_t i = 0; i + 1 < m_nameBytes.size(); i += 2)
            name.push_back(static_cast<char16_t>(m_nameBytes[i] | (m_nameBytes[i + 1] << 8)));
        const std::u16string suffix = kDataSuffix;
        if (name.size() < 2 + suffix.size() || name[0] != u':' ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            return fail(ERROR_INVALID_DATA);
        stream = name.substr(1, name.size() - 1 - suffix.size());
        return !stream.empty() || fail(ERROR_INVALID_DATA);
    }

    bool takeData(const u8* data, u32 n)
    {
        if (!isStreamRecord()) {
            m_memory.insert(m_memory.end(), data, data + n);
            return true;
        }
        const bool sparse = m_id.streamId == BACKUP_SPARSE_BLOCK || (m_id.streamAttributes & STREAM_SPARSE_ATTRIBUTE);
        u64 at = m_dataHave;
        if (sparse) {
            // The first 8 bytes: the offset of a block, the length of a sparse stream.
            while (n > 0 && at < 8) {
                m_lead[at] = *data;
                ++data;
                --n;
                ++at;
            }
            if (at < 8 || n == 0)
                return true;
            if (m_id.streamId != BACKUP_SPARSE_BLOCK)
                return fail(ERROR_INVALID_DATA);
            at = getU64(m_lead) + (at - 8);
        }
        const s64 put = ntfs_attr_pwrite(m_attr.get(), static_cast<s64>(at), n, data);
        if (put != static_cast<s64>(n))
            return failErrno(put < 0 ? errno : ENOSPC, "Writing a stream of", m_path);
        return true;
    }

    bool endRecord()
    {
        ntfs_inode* ni = m_inode.get();
        int result = 0;
        const char* what = nullptr;
        switch (m_id.streamId) {
        case BACKUP_SECURITY_DATA: {
            struct SECURITY_CONTEXT scx;
            std::memset(&scx, 0, sizeof(scx));
            scx.vol = m_volume.vol;
            result = ntfs_set_ntfs_acl(&scx, ni, reinterpret_cast<const char*>(m_memory.data()), m_memory.size(), 0);
            what = "Setting the security descriptor of";
            break;
        }
        case BACKUP_EA_DATA:
            result = ntfs_set_ntfs_ea(ni, reinterpret_cast<const char*>(m_memory.data()), m_memory.size(), 0);
            what = "Setting the extended attributes of";
            break;
        case BACKUP_REPARSE_DATA:
            result = ntfs_set_ntfs_reparse_data(ni, reinterpret_cast<const char*>(m_memory.data()), m_memory.size(), 0);
            what = "Setting the reparse data of";
            break;
        case BACKUP_DATA:
        case BACKUP_ALTERNATE_DATA:
            if (m_id.streamAttributes & STREAM_SPARSE_ATTRIBUTE) {
                // A sparse stream's length: a hole up to it, its blocks follow.
                result = ntfs_attr_truncate(m_attr.get(), static_cast<s64>(getU64(m_lead)));
                what = "Sizing a sparse stream of";
            }
            break;
        default:
            break;
        }
        m_headerHave = 0;
        m_memory.clear();
        if (result < 0)
            return failErrno(errno, what, m_path);
        return true;
    }

    NtfsBackupTree::Volume& m_volume;
    std::string m_path;
    Inode m_inode;
    bool m_writing;
    Attr m_attr;
    std::u16string m_attrName;

    // reading
    std::vector<Piece> m_pieces;
    size_t m_piece = 0;
    u64 m_at = 0;

    // writing
    u8 m_header[kStreamIdSize] = {};
    u32 m_headerHave = 0;
    StreamId m_id;
    std::vector<u8> m_nameBytes;
    u64 m_dataHave = 0;
    std::vector<u8> m_memory;
    u8 m_lead[8] = {};
    std::array<u64, 4> m_times{};
    bool m_timesSet = false;
    u32 m_attributes = 0;
    bool m_attributesSet = false;
    std::string m_shortName;
};

struct ListContext {
    struct Entry {
        std::string name;
        u64 ref;
    };
    std::vector<Entry> entries;
    std::unordered_map<u64, std::string>* shortNames;
    std::string folder;
    int error = 0;
};

// A name no path can carry: empty, or holding the separator or NUL (a damaged or hostile
// index; the scan would otherwise go round the same folder under ever longer paths).
bool isUnusableName(const ntfschar* name, int length)
{
    if (length <= 0)
        return true;
    for (int i = 0; i < length; ++i) {
        const u16 c = le16_to_cpu(name[i]);
        if (c == 0 || c == '/')
            return true;
    }
    return false;
}

int collectEntry(void* context, const ntfschar* name, const int length, const int type, const s64, const MFT_REF mref,
                 const unsigned)
{
    auto& list = *static_cast<ListContext*>(context);
    const u64 ref = MREF(mref);
    if (ref < FILE_first_user)
        return 0;  // the volume's own files, "." and ".." among them
    if (isUnusableName(name, length)) {
        LOG_WARNING << "Skipping an entry of " << list.folder << " (file record " << ref
                    << "): its name is empty or holds '/' or NUL";
        return 0;
    }
    std::string text;
    if (!toUtf8(name, length, text)) {
        list.error = errno == 0 ? EILSEQ : errno;
        return -1;
    }
    if (type & FILE_NAME_DOS)
        (*list.shortNames)[ref] = text;
    if (type == FILE_NAME_DOS)
        return 0;
    if (text == "." || text == "..")
        return 0;
    list.entries.push_back({text, ref});
    return 0;
}

}  // namespace

NtfsBackupTree::NtfsBackupTree(std::unique_ptr<Volume> volume) : m_volume(std::move(volume)) {}

NtfsBackupTree::~NtfsBackupTree()
{
    if (m_volume && m_volume->vol && !close())
        LOG_WARNING << "Could not close the NTFS volume " << m_volume->device;
}

std::unique_ptr<NtfsBackupTree> NtfsBackupTree::open(const std::string& device, bool writable)
{
    auto volume = std::make_unique<Volume>();
    volume->device = device;
    volume->writable = writable;
    errno = 0;
    volume->vol = mountDirect(device, writable ? NTFS_MNT_EXCLUSIVE : NTFS_MNT_RDONLY);
    if (!volume->vol) {
        const int err = errno;
        LOG_WARNING << "Could not open the NTFS volume " << device << (writable ? " for writing: " : ": ")
                    << std::strerror(err == 0 ? EIO : err);
        if (err == EBUSY)
            setLastError(ERROR_SHARING_VIOLATION);
        else if (err == EINVAL || err == EIO || err == 0)
            setLastError(1005);  // ERROR_UNRECOGNIZED_VOLUME
        else
            setLastErrorFromErrno(err);
        return nullptr;
    }
    LOG_INFO << "Opened the NTFS volume " << device << (writable ? " for writing" : " for reading");
    if (!writable)
        readAheadMft(volume->vol);
    return std::unique_ptr<NtfsBackupTree>(new NtfsBackupTree(std::move(volume)));
}

bool NtfsBackupTree::close()
{
    if (!m_volume->vol)
        return true;
    ntfs_volume* vol = m_volume->vol;
    m_volume->vol = nullptr;
    if (ntfs_umount(vol, FALSE) != 0)
        return failErrno(errno, "Closing the NTFS volume", m_volume->device);
    LOG_INFO << "Closed the NTFS volume " << m_volume->device;
    return true;
}

namespace {

// A piece of a file's clusters (first cluster, count) that the volume's bitmap marks free, and
// the file record that names it.
struct UnmarkedRun {
    u64 lcn;
    u64 length;
    u64 record;
};

// More pieces than this unmarked in the bitmap is no slip of a few bits: the volume is refused.
constexpr size_t kMostUnmarkedRuns = 1u << 20;
// Log lines naming unmarked pieces, at most.
constexpr size_t kMostLoggedRuns = 20;

// The attributes of a raw file record, each once its header lies whole inside the record's
// used bytes; stops at the end marker or at the first one that does not fit (a damaged record,
// which the copy itself refuses when it reads the file).
template <typename Visit>
void forEachAttribute(const u8* record, u32 size, Visit visit)
{
    const auto* m = reinterpret_cast<const MFT_RECORD*>(record);
    const u32 used = std::min<u32>(le32_to_cpu(m->bytes_in_use), size);
    u32 at = le16_to_cpu(m->attrs_offset);
    while (at + 16 <= used) {
        const auto* a = reinterpret_cast<const ATTR_RECORD*>(record + at);
        u32 type = 0;
        std::memcpy(&type, &a->type, sizeof(type));
        if (le32_to_cpu(type) == 0xFFFFFFFFu)
            return;
        const u32 length = le32_to_cpu(a->length);
        if (length < 24 || length > used - at || (a->non_resident && length < 64))
            return;
        visit(a, le32_to_cpu(type));
        at += length;
    }
}

// The first long name of a raw file record, for log lines; empty where it has none.
std::string recordName(const u8* record, u32 size)
{
    std::string found;
    forEachAttribute(record, size, [&](const ATTR_RECORD* a, u32 type) {
        if (type != 0x30 || a->non_resident || !found.empty())
            return;
        const u32 valueAt = le16_to_cpu(a->value_offset), valueLength = le32_to_cpu(a->value_length);
        if (valueAt > le32_to_cpu(a->length) || valueLength > le32_to_cpu(a->length) - valueAt || valueLength < 66)
            return;
        const u8* value = reinterpret_cast<const u8*>(a) + valueAt;
        const u32 nameLength = value[64];
        if (value[65] == FILE_NAME_DOS || 66 + 2 * nameLength > valueLength)
            return;
        std::u16string name(nameLength, u'\0');
        std::memcpy(name.data(), value + 66, 2 * nameLength);
        toUtf8(reinterpret_cast<const ntfschar*>(name.data()), static_cast<int>(nameLength), found);
    });
    return found;
}

// Reads the MFT, records at a time, and hands each record in use (fix-ups applied) to visit
// with its number. False with errno where the MFT cannot be read.
template <typename Visit>
bool forEachRecord(ntfs_volume* vol, Visit visit)
{
    const u32 size = vol->mft_record_size;
    const s64 records = vol->mft_na->initialized_size >> vol->mft_record_size_bits;
    std::vector<u8> buffer(static_cast<size_t>(size) * 256);
    for (s64 first = 0; first < records;) {
        const s64 want = std::min<s64>(256, records - first);
        const s64 got = ntfs_attr_mst_pread(vol->mft_na, first << vol->mft_record_size_bits, want, size, buffer.data());
        if (got <= 0) {
            if (got == 0)
                errno = EIO;
            return false;
        }
        for (s64 i = 0; i < got; ++i) {
            const u8* record = buffer.data() + static_cast<size_t>(i) * size;
            const auto* m = reinterpret_cast<const MFT_RECORD*>(record);
            if (ntfs_is_file_record(m->magic) && (le16_to_cpu(m->flags) & le16_to_cpu(MFT_RECORD_IN_USE)))
                if (!visit(static_cast<u64>(first + i), record, size))
                    return false;
        }
        first += got;
    }
    return true;
}

// The pieces of a run [lcn, lcn + length) that the sorted, apart cluster ranges leave out,
// added until out holds more than kMostUnmarkedRuns: one run over a bitmap of alternate bits
// has a piece for every second cluster, and a damaged volume is refused at that count anyway.
void addUnmarked(const std::vector<std::pair<u64, u64>>& marked, u64 lcn, u64 length, u64 record,
                 std::vector<UnmarkedRun>& out)
{
    const u64 end = lcn + length;
    auto it = std::upper_bound(marked.begin(), marked.end(), std::pair<u64, u64>(lcn, ~u64(0)));
    if (it != marked.begin())
        --it;
    u64 at = lcn;
    for (; at < end && it != marked.end() && it->first < end && out.size() <= kMostUnmarkedRuns; ++it) {
        const u64 from = it->first, to = it->first + it->second;
        if (to <= at)
            continue;
        if (from > at)
            out.push_back({at, from - at, record});
        at = to;
    }
    if (at < end && out.size() <= kMostUnmarkedRuns)
        out.push_back({at, end - at, record});
}

}  // namespace

bool NtfsBackupTree::usedRanges(const std::string& device, std::vector<std::pair<u64, u64>>& ranges, u64* unmarkedRuns,
                                std::vector<std::string>* unmarkedFiles)
{
    ranges.clear();
    if (unmarkedRuns)
        *unmarkedRuns = 0;
    errno = 0;
    ntfs_volume* vol = mountDirect(device, NTFS_MNT_RDONLY);
    if (!vol) {
        const int err = errno;
        LOG_WARNING << "Could not open the NTFS volume " << device << ": " << std::strerror(err == 0 ? EIO : err);
        setLastError(err == EBUSY ? ERROR_SHARING_VIOLATION : err == 0 || err == EINVAL || err == EIO ? 1005 : errorFromErrno(err));
        return false;
    }
    const u64 clusterSize = vol->cluster_size;
    const u64 clusters = static_cast<u64>(vol->nr_clusters);
    const s64 deviceSize = ntfs_device_size_get(vol->dev, 512);
    // The clusters in use as the bitmap has them, in cluster units.
    std::vector<std::pair<u64, u64>> marked;
    std::vector<u8> bits(1u << 20);
    u64 runStart = 0, runLength = 0;
    bool ok = deviceSize > 0;
    for (u64 first = 0; ok && first < clusters; first += bits.size() * 8) {
        const s64 want = static_cast<s64>(std::min<u64>(bits.size(), (clusters - first + 7) / 8));
        if (ntfs_attr_pread(vol->lcnbmp_na, static_cast<s64>(first / 8), want, bits.data()) != want) {
            ok = false;
            break;
        }
        const u64 end = std::min<u64>(clusters, first + static_cast<u64>(want) * 8);
        for (u64 lcn = first; lcn < end; ++lcn) {
            if (!(bits[(lcn - first) / 8] & (1u << (lcn % 8))))
                continue;
            if (runLength > 0 && runStart + runLength == lcn) {
                ++runLength;
                continue;
            }
            if (runLength > 0)
                marked.emplace_back(runStart, runLength);
            runStart = lcn;
            runLength = 1;
        }
    }
    if (runLength > 0)
        marked.emplace_back(runStart, runLength);
    // Every cluster a file record's attributes use must be in the copy, whatever the bitmap
    // says: a bitmap that marks some of them free (a damaged volume that its checks may still
    // call clean) would otherwise leave zeros in the copy's files.
    std::vector<UnmarkedRun> unmarked;
    bool pastEnd = false;
    if (ok)
        ok = forEachRecord(vol, [&](u64 record, const u8* bytes, u32 size) {
            forEachAttribute(bytes, size, [&](const ATTR_RECORD* a, u32) {
                if (!a->non_resident || pastEnd || unmarked.size() > kMostUnmarkedRuns)
                    return;
                runlist_element* rl = ntfs_mapping_pairs_decompress(vol, a, nullptr);
                for (const runlist_element* r = rl; r && r->length > 0 && unmarked.size() <= kMostUnmarkedRuns; ++r) {
                    if (r->lcn < 0)
                        continue;
                    const u64 lcn = static_cast<u64>(r->lcn), length = static_cast<u64>(r->length);
                    if (lcn >= clusters || length > clusters - lcn) {
                        LOG_ERROR << "File record " << record << " of " << device << " names clusters " << lcn
                                  << "+" << length << ", past the volume's " << clusters;
                        pastEnd = true;
                        break;
                    }
                    addUnmarked(marked, lcn, length, record, unmarked);
                }
                std::free(rl);
            });
            return !pastEnd && unmarked.size() <= kMostUnmarkedRuns;
        });
    const int err = errno;
    if (unmarked.size() > kMostUnmarkedRuns)
        LOG_ERROR << "The files of " << device << " use more than " << kMostUnmarkedRuns
                  << " pieces of clusters that the cluster bitmap marks free";
    bool mismatch = pastEnd || unmarked.size() > kMostUnmarkedRuns;
    if (!unmarked.empty() && !mismatch) {
        LOG_WARNING << "The cluster bitmap of " << device << " marks " << unmarked.size()
                    << " runs of its files' clusters free; they are copied all the same. Check the volume.";
        std::vector<u8> record(vol->mft_record_size);
        for (size_t i = 0; i < unmarked.size() && i < kMostLoggedRuns; ++i) {
            const UnmarkedRun& u = unmarked[i];
            std::string name;
            if (ntfs_attr_mst_pread(vol->mft_na, static_cast<s64>(u.record) << vol->mft_record_size_bits, 1,
                                    vol->mft_record_size, record.data()) == 1)
                name = recordName(record.data(), vol->mft_record_size);
            LOG_WARNING << "File record " << u.record << " (" << name << ") uses clusters " << u.lcn << "+" << u.length
                        << ", which the bitmap marks free";
            if (unmarkedFiles && !name.empty() &&
                std::find(unmarkedFiles->begin(), unmarkedFiles->end(), name) == unmarkedFiles->end())
                unmarkedFiles->push_back(name);
        }
        for (const UnmarkedRun& u : unmarked)
            marked.emplace_back(u.lcn, u.length);
        std::sort(marked.begin(), marked.end());
        std::vector<std::pair<u64, u64>> merged;
        for (const auto& [lcn, length] : marked) {
            if (!merged.empty() && merged.back().first + merged.back().second >= lcn)
                merged.back().second = std::max(merged.back().second, lcn + length - merged.back().first);
            else
                merged.emplace_back(lcn, length);
        }
        marked.swap(merged);
    }
    if (ok && !mismatch) {
        ranges.reserve(marked.size() + 1);
        for (const auto& [lcn, length] : marked)
            ranges.emplace_back(lcn * clusterSize, length * clusterSize);
        const u64 volumeEnd = clusters * clusterSize, size = static_cast<u64>(deviceSize) * 512;
        if (size > volumeEnd)
            ranges.emplace_back(volumeEnd, size - volumeEnd);
        if (unmarkedRuns)
            *unmarkedRuns = unmarked.size();
    }
    ntfs_umount(vol, FALSE);
    if (mismatch) {
        LOG_ERROR << "Refusing the NTFS volume: " << kBitmapMismatchCause << " (" << device << ")";
        return fail(ERROR_INVALID_DATA);
    }
    if (!ok) {
        ranges.clear();
        return failErrno(err, "Reading the cluster bitmap and the file records of", device);
    }
    return true;
}

std::string NtfsBackupTree::deviceOfMount(const std::string& folder)
{
    const std::string wanted = withoutSlash(folder);
    for (const MountEntry& e : readMountInfo())
        if (e.folder == wanted)
            return e.source;
    return std::string();
}

bool NtfsBackupTree::releaseMounts(const std::string& device)
{
    bool unmounted = false;
    for (const MountEntry& e : readMountInfo()) {
        if (e.source != device)
            continue;
        if (::umount2(e.folder.c_str(), 0) != 0) {
            const int err = errno;
            LOG_WARNING << "Could not unmount " << e.folder << " (" << device << "): " << std::strerror(err);
            setLastError(ERROR_SHARING_VIOLATION);
            return false;
        }
        LOG_INFO << "Unmounted " << e.folder << " (" << device << ") to write it in-process";
        unmounted = true;
    }
    if (!unmounted)
        return true;
    // A FUSE file system's process lets go of the device some time after the unmount.
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int fd = ::open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        if (errno != EBUSY)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    LOG_WARNING << device << " is still held after its unmount";
    setLastError(ERROR_SHARING_VIOLATION);
    return false;
}

const std::string& NtfsBackupTree::device() const { return m_volume->device; }

std::string NtfsBackupTree::label() const
{
    return m_volume->vol && m_volume->vol->vol_name ? std::string(m_volume->vol->vol_name) : std::string();
}

bool NtfsBackupTree::setLabel(const std::string& label)
{
    if (!m_volume->writable)
        return fail(ERROR_ACCESS_DENIED);
    std::u16string name;
    if (!toNtfs(label, name))
        return fail(ERROR_INVALID_NAME);
    if (ntfs_volume_rename(m_volume->vol, ntfsName(name), static_cast<int>(name.size())) != 0)
        return failErrno(errno, "Labelling the NTFS volume", m_volume->device);
    return true;
}

bool NtfsBackupTree::list(const std::string& directory, std::vector<BackupFindData>& entries)
{
    entries.clear();
    const std::string path = withoutSlash(directory);
    Inode dir = m_volume->openInode(path);
    if (!dir)
        return failErrno(errno, "Opening the folder", path);
    if (!isDirectoryInode(dir.get()))
        return fail(ERROR_DIRECTORY);
    ListContext context;
    m_volume->shortNames.clear();
    context.shortNames = &m_volume->shortNames;
    context.folder = path;
    m_volume->folderPaths.emplace(dir->mft_no, path);
    s64 position = 0;
    if (ntfs_readdir(dir.get(), &position, &context, collectEntry) != 0 || context.error != 0)
        return failErrno(context.error != 0 ? context.error : errno, "Listing the folder", path);
    dir.reset();
    const std::string prefix = path == "/" ? path : path + "/";
    std::vector<std::pair<u64, u64>> runs;
    for (const ListContext::Entry& e : context.entries) {
        Inode ni(ntfs_inode_open(m_volume->vol, e.ref));
        if (!ni)
            return failErrno(errno, "Opening", prefix + e.name);
        BackupFindData data;
        data.name = e.name;
        fillFindData(ni.get(), data);
        if (isDirectoryInode(ni.get())) {
            const auto [known, added] = m_volume->folderPaths.emplace(e.ref, prefix + e.name);
            if (!added && known->second != prefix + e.name) {
                LOG_WARNING << "Skipping " << prefix + e.name << ": it is the folder " << known->second
                            << " (file record " << e.ref << ") again";
                continue;
            }
        }
        auto shortName = m_volume->shortNames.find(e.ref);
        if (shortName != m_volume->shortNames.end())
            data.alternateName = shortName->second;
        m_volume->refs[prefix + e.name] = e.ref;
        if (!m_volume->writable && !isDirectoryInode(ni.get()))
            addSmallRuns(ni.get(), runs);
        entries.push_back(std::move(data));
    }
    if (!runs.empty())
        m_volume->smallRuns[path] = std::move(runs);
    setLastError(ERROR_SUCCESS);
    return true;
}

void NtfsBackupTree::readAhead(const std::string& directory)
{
    auto found = m_volume->smallRuns.find(withoutSlash(directory));
    if (found == m_volume->smallRuns.end())
        return;
    for (const auto& [offset, length] : found->second)
        adviseWillNeed(m_volume->vol, offset, length);
    m_volume->smallRuns.erase(found);
}

bool NtfsBackupTree::findData(const std::string& rawPath, BackupFindData& data)
{
    const std::string path = withoutSlash(rawPath);
    errno = 0;
    Inode ni = m_volume->openInode(path);
    if (!ni) {
        if (errno == ENOENT)
            return fail(ERROR_FILE_NOT_FOUND);
        return failErrno(errno, "Opening", path);
    }
    data = BackupFindData();
    std::string name;
    const std::string parent = parentOf(path, name);
    data.name = path == "/" ? std::string() : name;
    fillFindData(ni.get(), data);
    if (path != "/") {
        Inode dir = m_volume->openInode(parent);
        char shortName[64];
        const int length = dir ? ntfs_get_ntfs_dos_name(ni.get(), dir.get(), shortName, sizeof(shortName) - 1) : -1;
        if (length > 0) {
            shortName[length] = '\0';
            data.alternateName = shortName;
        }
    }
    setLastError(ERROR_SUCCESS);
    return true;
}

bool NtfsBackupTree::createDirectory(const std::string& path) { return create(path, true) != nullptr; }

std::unique_ptr<BackupTreeFile> NtfsBackupTree::open(const std::string& rawPath, Open how)
{
    if (how == Open::create)
        return create(rawPath, false);
    const std::string path = withoutSlash(rawPath);
    if (how != Open::read && !m_volume->writable) {
        setLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    {
        errno = 0;
        Inode ni = m_volume->openInode(path);
        if (!ni) {
            if (errno == ENOENT)
                setLastError(ERROR_FILE_NOT_FOUND);
            else
                failErrno(errno, "Opening", path);
            return nullptr;
        }
        auto file = std::make_unique<NtfsFile>(*m_volume, path, std::move(ni), how == Open::restore);
        if (how == Open::read && !file->prepareRead())
            return nullptr;
        return file;
    }
}

std::unique_ptr<BackupTreeFile> NtfsBackupTree::create(const std::string& rawPath, bool folder)
{
    const std::string path = withoutSlash(rawPath);
    if (!m_volume->writable) {
        setLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    std::string name;
    const std::string parent = parentOf(path, name);
    Inode dir = m_volume->openInode(parent);
    if (!dir) {
        setLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    std::u16string ntfs;
    if (name.empty() || !toNtfs(name, ntfs) || ntfs.size() > 255) {
        setLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    const u64 existing = ntfs_inode_lookup_by_name(dir.get(), ntfsName(ntfs), static_cast<int>(ntfs.size()));
    if (existing != static_cast<u64>(-1)) {
        setLastError(folder ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS);
        return nullptr;
    }
    ntfs_inode* made = ntfs_create(dir.get(), const_cpu_to_le32(0), ntfsName(ntfs), static_cast<u8>(ntfs.size()),
                                   folder ? S_IFDIR : S_IFREG);
    if (!made) {
        failErrno(errno, "Creating", path);
        return nullptr;
    }
    m_volume->refs[path] = made->mft_no;
    // The new inode stays open for the restore; its record and its entry in the folder are
    // written when the file closes.
    return std::make_unique<NtfsFile>(*m_volume, path, Inode(made), true);
}

}  // namespace Platform
