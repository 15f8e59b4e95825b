#include "platform/linux/NtfsWorkFile.h"

#include "platform/Errors.h"
#include "platform/MountInfo.h"
#include "platform/PlatformLog.h"
#include "platform/VolumeLock.h"
#include "platform/VolumeModel.h"
#include "platform/WorkFileRecord.h"
#include "platform/linux/OpenFiles.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <utility>
#include <vector>

// libntfs-3g's headers are C and define max/min as macros.
extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/bitmap.h>
#include <ntfs-3g/cache.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/device_io.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/index.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/lcnalloc.h>
#include <ntfs-3g/mft.h>
#include <ntfs-3g/mst.h>
#include <ntfs-3g/ntfstime.h>
#include <ntfs-3g/runlist.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
}
#undef min
#undef max

namespace Platform {

namespace {

// The work file is sized in steps: libntfs-3g cannot allocate a few hundred MiB in one call
// once folders' index blocks cut the free space, while steps of this size fit.
constexpr s64 kNtfsStep = 64ll << 20;
// While the file is sized its record is written after every step (a kill then finds it whole),
// and the device is flushed once a second (on clusters of 4 KiB or more; see flushScale), so
// that a power cut loses the records of a second's steps at most.
constexpr auto kFlushEvery = std::chrono::seconds(1);
// The clusters each step takes are recorded before they are taken, and left out of the record
// once a flush has put the file's record holding them on the device. A flush comes sooner once
// the size has grown by a full step since the last one, or once more ranges than this were
// taken since the last one, so that the record stays small, and a power cut followed by a
// mount of the volume, which keeps the sweep from freeing them, leaves at most the clusters of
// two steps (128 MiB) in use without a file. Steps halved to fit free space in small pieces
// take a few clusters each: a flush after each of them would write the file's records and the
// volume's bitmap to the drive thousands of times over.
constexpr size_t kMostRecordedRanges = 256;
// Each call of libntfs-3g spreads its pieces over the volume (one from every 32,768 clusters), so
// a flush writes about as many pages of the volume's bitmap as the bitmap has, and on smaller
// clusters the bitmap is larger for the same volume: eight times at 512 bytes, and so is every
// flush. The flush's bounds in ranges and in time grow by that factor (the clusters of a 4 KiB
// page), so that a run writes as little to the drive on any cluster size (free space in 8 KiB
// pieces on 512-byte clusters: 30 MiB with the bounds of 4 KiB clusters, 4 MiB so). The record
// still names every cluster taken since the last flush, and the flush after a full step still
// bounds them.
u64 flushScale(u64 clusterSize)
{
    return std::max<u64>(1, 4096 / std::max<u64>(clusterSize, 1));
}
// A sizing step that was halved to fit doubles again after this many steps that fit.
constexpr int kFitsToGrow = 4;
// Why a volume with free clusters beyond those kept free gets no work file.
constexpr const char* kTooFragmented = "its free space is too fragmented to size a work file in it";

using ClusterRanges = std::vector<std::pair<u64, u64>>;

void reached(NtfsWorkFile::SizingPoint point, long step)
{
    if (NtfsWorkFile::sizingPointReached)
        NtfsWorkFile::sizingPointReached(point, step);
}

void reachedDeletion(NtfsWorkFile::DeletionPoint point, long step)
{
    if (NtfsWorkFile::deletionPointReached)
        NtfsWorkFile::deletionPointReached(point, step);
}

// Adds [first, first + count) to ranges, joined to the last range where it follows it.
void addRange(ClusterRanges& ranges, u64 first, u64 count)
{
    if (!ranges.empty() && ranges.back().first + ranges.back().second == first)
        ranges.back().second += count;
    else
        ranges.emplace_back(first, count);
}

// The volume's device as the sizing writes it: every write that marks clusters in use in the
// volume's $Bitmap is read against the device first, and the clusters it marks are handed to
// taking (which records them) before the write goes on; when taking fails the write fails, and
// with it the allocation. libntfs-3g writes $Bitmap as it allocates, and the file's record
// holding the clusters only when the file is synced: what it marks in between is known only
// here.
struct BitmapWatch {
    ntfs_volume* vol = nullptr;  // set once the volume is open
    std::function<bool(const ClusterRanges&)> taking;
    long step = -1;
    // Clusters handed to taking (in the record), marked since or not; cleared when the record
    // leaves out what it holds, as is the count of the ranges marked since.
    ClusterRanges ahead;
    size_t markedRanges = 0;
};

// Where clusters are marked in use, the free clusters among the next this many are recorded
// with them: libntfs-3g takes the next free pieces of the same zone in its next calls, and on
// free space in small pieces a record written for every piece (written whole and synced)
// costs more than the sizing itself. A cluster recorded but never taken is free: the sweep
// gives back only recorded clusters that no file holds, as it does for those of a call that
// failed and gave its clusters back.
constexpr u64 kRecordedAhead = 1024;

std::mutex& watchesMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<const ntfs_device*, BitmapWatch*>& watches()
{
    static std::map<const ntfs_device*, BitmapWatch*> map;
    return map;
}

BitmapWatch* watchOf(const ntfs_device* dev)
{
    std::lock_guard<std::mutex> lock(watchesMutex());
    const auto it = watches().find(dev);
    return it == watches().end() ? nullptr : it->second;
}

void setWatch(const ntfs_device* dev, BitmapWatch* watch)
{
    std::lock_guard<std::mutex> lock(watchesMutex());
    if (watch)
        watches()[dev] = watch;
    else
        watches().erase(dev);
}

// The clusters that writing count bytes of buf at offset marks in use in the volume's $Bitmap
// (bits set in buf that are clear on the device now). False with errno when the device cannot
// be read.
bool clustersMarked(ntfs_device* dev, const ntfs_volume* vol, const void* buf, s64 count, s64 offset,
                    ClusterRanges& marked)
{
    const s64 cluster = vol->cluster_size;
    for (const runlist_element* rl = vol->lcnbmp_na->rl; rl && rl->length; ++rl) {
        if (rl->lcn < 0)
            continue;
        const s64 runStart = rl->lcn * cluster, runEnd = runStart + rl->length * cluster;
        const s64 from = std::max(offset, runStart), to = std::min(offset + count, runEnd);
        if (from >= to)
            continue;
        std::vector<u8> before(static_cast<size_t>(to - from));
        for (s64 done = 0; done < to - from;) {
            const s64 n = ntfs_device_unix_io_ops.pread(dev, before.data() + done, to - from - done, from + done);
            if (n <= 0) {
                if (n == 0)
                    errno = EIO;
                return false;
            }
            done += n;
        }
        const u8* after = static_cast<const u8*>(buf) + (from - offset);
        const u64 firstByte = static_cast<u64>(rl->vcn * cluster + (from - runStart));
        for (size_t i = 0; i < before.size(); ++i) {
            const u8 added = after[i] & static_cast<u8>(~before[i]);
            for (int bit = 0; added && bit < 8; ++bit) {
                const u64 lcn = (firstByte + i) * 8 + static_cast<u64>(bit);
                if ((added >> bit) & 1 && lcn < static_cast<u64>(vol->nr_clusters))
                    addRange(marked, lcn, 1);
            }
        }
    }
    return true;
}

// Takes [first, end) out of ranges (kept as sorted, disjoint [first, end) pairs).
void subtractRange(ClusterRanges& ranges, u64 first, u64 end)
{
    ClusterRanges out;
    for (const auto& [from, to] : ranges) {
        if (to <= first || from >= end) {
            out.emplace_back(from, to);
            continue;
        }
        if (from < first)
            out.emplace_back(from, first);
        if (to > end)
            out.emplace_back(end, to);
    }
    ranges.swap(out);
}

// The parts of ranges that no range of covered holds.
ClusterRanges uncoveredBy(const ClusterRanges& ranges, const ClusterRanges& covered)
{
    ClusterRanges left;
    for (const auto& [first, count] : ranges) {
        ClusterRanges pieces{{first, first + count}};  // [first, end)
        for (const auto& [cFirst, cCount] : covered)
            subtractRange(pieces, cFirst, cFirst + cCount);
        for (const auto& [from, to] : pieces)
            addRange(left, from, to - from);
    }
    return left;
}

// Adds to out the clusters of [from, from + count) that the volume's $Bitmap on the device
// marks free. False with errno when the device cannot be read.
bool freeClustersOnDevice(ntfs_device* dev, const ntfs_volume* vol, u64 from, u64 count, ClusterRanges& out)
{
    const u64 total = static_cast<u64>(vol->nr_clusters);
    const u64 end = std::min(total, from + count);
    const u64 cluster = static_cast<u64>(vol->cluster_size);
    for (u64 lcn = from; lcn < end;) {
        // The bitmap byte of lcn lies in the bitmap's cluster vcn, placed by its run list.
        const u64 byte = lcn / 8, vcn = byte / cluster;
        const runlist_element* rl = vol->lcnbmp_na->rl;
        while (rl && rl->length && !(static_cast<u64>(rl->vcn) <= vcn && vcn < static_cast<u64>(rl->vcn + rl->length)))
            ++rl;
        if (!rl || !rl->length || rl->lcn < 0)
            return true;
        const u64 runEndByte = static_cast<u64>(rl->vcn + rl->length) * cluster;
        const u64 lastByte = std::min(runEndByte, (end + 7) / 8);
        std::vector<u8> bits(static_cast<size_t>(lastByte - byte));
        const s64 at = static_cast<s64>((static_cast<u64>(rl->lcn) + vcn - static_cast<u64>(rl->vcn)) * cluster +
                                        byte % cluster);
        for (s64 done = 0; done < static_cast<s64>(bits.size());) {
            const s64 n = ntfs_device_unix_io_ops.pread(dev, bits.data() + done, static_cast<s64>(bits.size()) - done,
                                                        at + done);
            if (n <= 0) {
                if (n == 0)
                    errno = EIO;
                return false;
            }
            done += n;
        }
        const u64 stop = std::min(end, lastByte * 8);
        for (; lcn < stop; ++lcn)
            if (!((bits[static_cast<size_t>(lcn / 8 - byte)] >> (lcn % 8)) & 1))
                addRange(out, lcn, 1);
    }
    return true;
}

// Hands the clusters a write marks in use to the device's watch, with the free clusters that
// follow them (kRecordedAhead), unless they were handed on before; false (errno EIO) when they
// cannot be recorded. took says whether the write marks any.
bool noteMarked(ntfs_device* dev, const void* buf, s64 count, s64 offset, bool& took)
{
    took = false;
    BitmapWatch* watch = watchOf(dev);
    if (!watch || !watch->vol || !watch->vol->lcnbmp_na || count <= 0)
        return true;
    ClusterRanges marked;
    if (!clustersMarked(dev, watch->vol, buf, count, offset, marked))
        return false;
    if (marked.empty())
        return true;
    took = true;
    watch->markedRanges += marked.size();
    ClusterRanges recorded = uncoveredBy(marked, watch->ahead);
    if (recorded.empty())
        return true;
    ClusterRanges ahead;
    for (const auto& [first, n] : recorded)
        if (!freeClustersOnDevice(dev, watch->vol, first + n, kRecordedAhead, ahead))
            return false;
    for (const auto& [first, n] : uncoveredBy(ahead, recorded))
        recorded.emplace_back(first, n);
    std::sort(recorded.begin(), recorded.end());
    ClusterRanges joined;
    for (const auto& [first, n] : recorded)
        if (!joined.empty() && joined.back().first + joined.back().second >= first)
            joined.back().second = std::max(joined.back().first + joined.back().second, first + n) - joined.back().first;
        else
            joined.emplace_back(first, n);
    if (watch->taking && !watch->taking(joined)) {
        errno = EIO;
        return false;
    }
    watch->ahead.insert(watch->ahead.end(), joined.begin(), joined.end());
    return true;
}

void reachedTaken(const ntfs_device* dev)
{
    if (const BitmapWatch* watch = watchOf(dev))
        reached(NtfsWorkFile::SizingPoint::clustersTaken, watch->step);
}

s64 watchedPwrite(ntfs_device* dev, const void* buf, s64 count, s64 offset)
{
    bool took = false;
    if (!noteMarked(dev, buf, count, offset, took))
        return -1;
    const s64 written = ntfs_device_unix_io_ops.pwrite(dev, buf, count, offset);
    if (took && written > 0)
        reachedTaken(dev);
    return written;
}

s64 watchedWrite(ntfs_device* dev, const void* buf, s64 count)
{
    const s64 at = ntfs_device_unix_io_ops.seek(dev, 0, SEEK_CUR);
    bool took = false;
    if (at < 0 || !noteMarked(dev, buf, count, at, took))
        return -1;
    const s64 written = ntfs_device_unix_io_ops.write(dev, buf, count);
    if (took && written > 0)
        reachedTaken(dev);
    return written;
}

ntfs_device_operations watchedOperations()
{
    ntfs_device_operations ops = ntfs_device_unix_io_ops;
    ops.pwrite = watchedPwrite;
    ops.write = watchedWrite;
    return ops;
}

// Opens the NTFS volume at device exclusively, as ntfs_mount does, through a device that
// watch watches from then on. Null with errno.
ntfs_volume* mountWatched(const std::string& device, BitmapWatch* watch)
{
    static ntfs_device_operations operations = watchedOperations();
    ntfs_device* dev = ntfs_device_alloc(device.c_str(), 0, &operations, nullptr);
    if (!dev)
        return nullptr;
    setWatch(dev, watch);
    ntfs_volume* vol = ntfs_device_mount(dev, NTFS_MNT_EXCLUSIVE);
    if (!vol) {
        const int err = errno;
        setWatch(dev, nullptr);
        ntfs_device_free(dev);
        errno = err;
        return nullptr;
    }
    ntfs_create_lru_caches(vol);
    return vol;
}

i32 ntfsError(int err)
{
    if (err == EBUSY)
        return ERROR_SHARING_VIOLATION;
    if (err == 0 || err == EINVAL || err == EIO)
        return ERROR_UNRECOGNIZED_VOLUME;
    return errorFromErrno(err);
}

// The name in libntfs-3g's UTF-16; empty when it cannot be converted.
std::u16string ntfsText(const std::string& text)
{
    ntfschar* name = nullptr;
    const int length = ntfs_mbstoucs(text.c_str(), &name);
    if (length < 0)
        return std::u16string();
    std::u16string out(reinterpret_cast<const char16_t*>(name), static_cast<size_t>(length));
    std::free(name);
    return out;
}

// The key of the entry of that name in the root's index.
std::vector<u8> rootEntryKey(const std::u16string& uname)
{
    std::vector<u8> key(sizeof(FILE_NAME_ATTR) + uname.size() * sizeof(ntfschar), 0);
    auto* fn = reinterpret_cast<FILE_NAME_ATTR*>(key.data());
    fn->parent_directory = MK_LE_MREF(FILE_root, FILE_root);
    fn->file_name_length = static_cast<u8>(uname.size());
    fn->file_name_type = FILE_NAME_POSIX;
    std::memcpy(fn->file_name, uname.data(), uname.size() * sizeof(ntfschar));
    return key;
}

// Marks the clusters [lcn, lcn + count) free, in pieces of at most a sizing step, each on the
// device before the next; piece counts the pieces. False with errno.
bool freeClusters(ntfs_volume* vol, s64 lcn, s64 count, long& piece)
{
    const s64 most = std::max<s64>(kNtfsStep / vol->cluster_size, 1);
    for (s64 done = 0; done < count;) {
        const s64 n = std::min(most, count - done);
        if (ntfs_cluster_free_basic(vol, lcn + done, n) != 0)
            return false;
        done += n;
        reachedDeletion(NtfsWorkFile::DeletionPoint::clustersFreed, piece++);
    }
    return true;
}

// The bytes of clusters that the deletion frees for the open file ni: those of every attribute
// held outside its records, the data's and, once the file has extent records, its attribute
// list's as well (the same attributes deleteWorkFile walks). fallback where they cannot be read.
u64 clusterBytesHeld(ntfs_inode* ni, u64 fallback)
{
    ntfs_attr_search_ctx* ctx = ntfs_attr_get_search_ctx(ni, nullptr);
    if (!ctx)
        return fallback;
    u64 bytes = 0;
    while (ntfs_attrs_walk(ctx) == 0) {
        // The size of an attribute held in several records is in its first only.
        if (ctx->attr->non_resident && sle64_to_cpu(ctx->attr->lowest_vcn) == 0)
            bytes += static_cast<u64>(std::max<s64>(sle64_to_cpu(ctx->attr->allocated_size), 0));
    }
    const bool walked = errno == ENOENT;
    ntfs_attr_put_search_ctx(ctx);
    return walked ? std::max(bytes, fallback) : fallback;
}

// Deletes the work file ni, named name in the volume's root, in an order that leaves the sweep
// something to find whenever the process is killed: the entry goes out of the root's index and
// that reaches the disk first, so that what stays is a file record in use that no index reaches
// and that still carries the file's name and birth (the record's number is in the run's
// record, which goes only once this has ended); then every cluster the file's attributes hold,
// then its extent records and last its own record. ni is closed in every case. record, where
// given, notes when every cluster is free. False with the last OS error.
bool deleteWorkFile(ntfs_volume* vol, ntfs_inode* ni, const std::string& name, WorkFileRecord* record = nullptr)
{
    const std::vector<u8> key = rootEntryKey(ntfsText(name));
    ntfs_inode* root = ntfs_inode_open(vol, FILE_root);
    bool ok = root && ntfs_index_remove(root, ni, key.data(), static_cast<int>(key.size())) == 0;
    int err = errno;
    if (root && ntfs_inode_close(root) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ntfs_device_sync(vol->dev) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ntfs_inode_close(ni);
        setLastError(ntfsError(err));
        return false;
    }
    reachedDeletion(NtfsWorkFile::DeletionPoint::entryRemoved, -1);
    ntfs_attr_search_ctx* ctx = ntfs_attr_get_search_ctx(ni, nullptr);
    ok = ctx != nullptr;
    err = errno;
    long piece = 0;
    while (ok && ntfs_attrs_walk(ctx) == 0) {
        if (!ctx->attr->non_resident)
            continue;
        runlist_element* rl = ntfs_mapping_pairs_decompress(vol, ctx->attr, nullptr);
        ok = rl != nullptr;
        for (const runlist_element* r = rl; ok && r->length; ++r)
            ok = r->lcn < 0 || freeClusters(vol, r->lcn, r->length, piece);
        err = errno;
        std::free(rl);
        errno = err;
    }
    if (ok && errno != ENOENT) {
        ok = false;
        err = errno;
    }
    if (ctx)
        ntfs_attr_put_search_ctx(ctx);
    if (ok && ntfs_device_sync(vol->dev) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ntfs_inode_close(ni);
        setLastError(ntfsError(err));
        return false;
    }
    // A kill from here on leaves file records that hold no space: a sweep that finds the volume
    // mounted again then says that none waits. Where this cannot be noted, the record still
    // says what the file held, more than waits.
    if (record && !record->clustersFreed())
        LOG_WARNING << "Could not note in its record that the clusters of " << name << " are free: " << lastError();
    reachedDeletion(NtfsWorkFile::DeletionPoint::recordLeft, -1);
    // The extent records first: while the file's own record is in use, it names the file.
    for (s32 i = ni->nr_extents - 1; i >= 0; --i) {
        ntfs_inode* extent = ni->extent_nis[i];
        extent->base_ni = nullptr;
        extent->nr_extents = 0;
        if (ntfs_mft_record_free(vol, extent) != 0 && ok) {
            ok = false;
            err = errno;
        }
    }
    if (ni->nr_extents > 0) {
        std::free(ni->extent_nis);
        ni->extent_nis = nullptr;
        ni->nr_extents = 0;
    }
    if (ok && ntfs_mft_record_free(vol, ni) != 0) {
        ok = false;
        err = errno;
        ntfs_inode_close(ni);
    } else if (!ok) {
        ntfs_inode_close(ni);
    }
    if (ok && ntfs_device_sync(vol->dev) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        setLastError(ntfsError(err));
        return false;
    }
    return true;
}

// Takes the entry of that name out of the root's index when it names the MFT record mref and
// that record does not open (it never reached the disk): the entry names nothing, and the
// record's slot, when not in use, is given back. False with the last OS error.
bool removeDanglingEntry(ntfs_volume* vol, ntfs_inode* root, const std::string& device, const std::string& name,
                         u64 mref)
{
    const std::vector<u8> key = rootEntryKey(ntfsText(name));
    if (ntfs_index_remove(root, nullptr, key.data(), static_cast<int>(key.size())) != 0) {
        const int err = errno;
        LOG_ERROR << "Could not take the entry /" << name << " out of the root of " << device << ": "
                  << std::strerror(err);
        setLastError(ntfsError(err));
        return false;
    }
    std::vector<u8> record(vol->mft_record_size);
    auto* m = reinterpret_cast<MFT_RECORD*>(record.data());
    if (ntfs_mft_record_read(vol, MREF(mref), m) == 0 && !(m->flags & MFT_RECORD_IN_USE) &&
        ntfs_bitmap_clear_bit(vol->mftbmp_na, static_cast<s64>(MREF(mref))) != 0)
        LOG_WARNING << "Could not free MFT record " << MREF(mref) << " of " << device << ": " << std::strerror(errno);
    LOG_NOTICE << "Took the entry /" << name << " out of the root of " << device
               << ": its file record, left by an ended process, never reached the disk";
    return true;
}

// Whether the attribute record a is a $FILE_NAME naming /name in the root.
bool namesInRoot(const ATTR_RECORD* a, const std::u16string& name)
{
    if (a->type != AT_FILE_NAME || a->non_resident)
        return false;
    const u32 length = le32_to_cpu(a->value_length);
    if (length < sizeof(FILE_NAME_ATTR))
        return false;
    const auto* fn = reinterpret_cast<const FILE_NAME_ATTR*>(reinterpret_cast<const u8*>(a) + le16_to_cpu(a->value_offset));
    return sizeof(FILE_NAME_ATTR) + fn->file_name_length * sizeof(ntfschar) <= length &&
           MREF_LE(fn->parent_directory) == FILE_root && fn->file_name_length == name.size() &&
           std::memcmp(fn->file_name, name.data(), name.size() * sizeof(ntfschar)) == 0;
}

// A work file has one name, /name in the root, and one link, as the run made it. A file record
// with another name or link is reached from elsewhere too (a link made to the file since, or
// damage): freeing it would leave that name naming nothing, so the sweep leaves it alone.
void leaveNamedElsewhere(const std::string& device, s64 number, const std::string& name, int names, int links)
{
    LOG_WARNING << "The file record " << number << " of " << device << ", which held the work file /" << name
                << " of an ended process, has " << names << (names == 1 ? " name" : " names")
                << " and a link count of " << links << ": another name may reach it, so it is left alone";
}

// Whether the open file has only its work file's name and link (see leaveNamedElsewhere); the
// names are counted in its extent records too. names says how many it has.
bool onlyItsOwnName(ntfs_inode* ni, const std::u16string& name, int& names)
{
    names = 0;
    bool own = true;
    ntfs_attr_search_ctx* ctx = ntfs_attr_get_search_ctx(ni, nullptr);
    if (!ctx)
        return false;
    while (ntfs_attr_lookup(AT_FILE_NAME, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx) == 0) {
        ++names;
        own = own && namesInRoot(ctx->attr, name);
    }
    ntfs_attr_put_search_ctx(ctx);
    return names == 1 && own && le16_to_cpu(ni->mrec->link_count) == 1;
}

// Whether the open file is an empty one: no data and no clusters.
bool emptyFile(ntfs_inode* ni)
{
    ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    if (!na)
        return false;
    const bool empty = na->data_size == 0 && na->allocated_size == 0;
    ntfs_attr_close(na);
    return empty;
}

bool removeUnreachedFile(ntfs_volume* vol, const std::string& device, const std::string& name, u64 reference,
                         u64 born);

// Removes the work file of that name from the root of the open volume when it is the one the
// record names (see removeFile; reference: the file's MFT record number, with its sequence number
// in the top 16 bits where it was recorded).
bool removeFromRoot(ntfs_volume* vol, const std::string& device, const std::string& name, u64 reference, u64 born)
{
    const u64 inode = MREF(reference);
    ntfs_inode* root = ntfs_inode_open(vol, FILE_root);
    if (!root) {
        setLastError(ntfsError(errno));
        return false;
    }
    std::u16string uname = ntfsText(name);
    errno = 0;
    const u64 mref = ntfs_inode_lookup_by_name(root, reinterpret_cast<ntfschar*>(uname.data()),
                                               static_cast<int>(uname.size()));
    if (mref == static_cast<u64>(-1)) {
        const int err = errno;
        ntfs_inode_close(root);
        if (err == ENOENT)
            return removeUnreachedFile(vol, device, name, reference, born);
        setLastError(ntfsError(err));
        return false;
    }
    const std::string path = "/" + name;
    // Without a record number the entry is the run's when it opens as the empty file the run
    // gave that birth, or when its record never reached the disk.
    if (inode != 0 && (MREF(mref) != inode || (MSEQNO(reference) != 0 && MSEQNO(mref) != MSEQNO(reference)))) {
        ntfs_inode_close(root);
        LOG_WARNING << path << " on " << device << " is not the work file its record names; it is left alone";
        return removeUnreachedFile(vol, device, name, reference, born);
    }
    errno = 0;
    ntfs_inode* ni = ntfs_inode_open(vol, mref);
    if (!ni && errno == ENOMEM) {
        ntfs_inode_close(root);
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    if (!ni) {
        const bool removed = removeDanglingEntry(vol, root, device, name, mref);
        const i32 error = removed ? 0 : lastError();
        if (ntfs_inode_close(root) != 0 && removed)
            return setLastError(ntfsError(errno)), false;
        if (!removed)
            setLastError(error);
        return removed;
    }
    ntfs_inode_close(root);
    if (static_cast<u64>(sle64_to_cpu(ni->creation_time)) != born || (ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) ||
        (inode == 0 && !emptyFile(ni))) {
        LOG_WARNING << path << " on " << device << " is not the work file its record names (made at another time"
                    << (inode == 0 ? ", or not empty" : "") << "); it is left alone";
        ntfs_inode_close(ni);
        return true;
    }
    int names = 0;
    if (!onlyItsOwnName(ni, ntfsText(name), names)) {
        leaveNamedElsewhere(device, static_cast<s64>(ni->mft_no), name, names, le16_to_cpu(ni->mrec->link_count));
        ntfs_inode_close(ni);
        return true;
    }
    if (!deleteWorkFile(vol, ni, name))
        return false;
    LOG_NOTICE << "Removed " << path << " from " << device << ", left by an ended process";
    return true;
}

// Calls each for every attribute record of the MFT record m (read whole, its fixups applied).
// False when the record is malformed, or when each answers false.
bool forEachAttribute(const MFT_RECORD* m, u32 recordSize, const std::function<bool(const ATTR_RECORD*)>& each)
{
    const u32 used = le32_to_cpu(m->bytes_in_use);
    u32 offset = le16_to_cpu(m->attrs_offset);
    if (used > recordSize)
        return false;
    for (;;) {
        if (offset + sizeof(ATTR_TYPES) > used)
            return false;
        const auto* a = reinterpret_cast<const ATTR_RECORD*>(reinterpret_cast<const u8*>(m) + offset);
        if (a->type == AT_END)
            return true;
        // A resident attribute's header is 24 bytes, a non-resident one's 64.
        if (offset + 24 > used)
            return false;
        const u32 length = le32_to_cpu(a->length);
        if (length < (a->non_resident ? 64u : 24u) || static_cast<u64>(offset) + length > used)
            return false;
        if (!a->non_resident && static_cast<u64>(le16_to_cpu(a->value_offset)) + le32_to_cpu(a->value_length) > length)
            return false;
        if (!each(a))
            return false;
        offset += length;
    }
}

// Calls each with the run list of every non-resident attribute of the MFT record m. False when
// the record is malformed or a run list cannot be decoded.
bool forEachRunList(ntfs_volume* vol, const MFT_RECORD* m, const std::function<void(const runlist_element*)>& each)
{
    return forEachAttribute(m, vol->mft_record_size, [&](const ATTR_RECORD* a) {
        if (!a->non_resident)
            return true;
        runlist_element* rl = ntfs_mapping_pairs_decompress(vol, a, nullptr);
        if (!rl)
            return false;
        each(rl);
        std::free(rl);
        return true;
    });
}

// Calls each with the number of every MFT record in use and the record, read whole with its
// fixups applied, until each answers false; where freedToo, also with every file record written
// free (not in use) as it was read: only its header, which no fixup touches, may be looked at.
// False when a record that may be in use cannot be read whole: what it holds is unknown.
bool forEachRecordInUse(ntfs_volume* vol, const std::function<bool(s64, const MFT_RECORD*)>& each,
                        bool freedToo = false)
{
    const s64 recordSize = vol->mft_record_size;
    const s64 records = vol->mft_na->initialized_size / recordSize;
    constexpr s64 kBatch = 64;
    std::vector<u8> buffer(static_cast<size_t>(recordSize * kBatch));
    for (s64 first = 0; first < records; first += kBatch) {
        const s64 n = std::min(kBatch, records - first);
        if (ntfs_attr_pread(vol->mft_na, first * recordSize, n * recordSize, buffer.data()) != n * recordSize)
            return false;
        for (s64 i = 0; i < n; ++i) {
            auto* m = reinterpret_cast<MFT_RECORD*>(buffer.data() + i * recordSize);
            // A record torn by a cut write may hold anything.
            if (ntfs_is_baad_record(m->magic))
                return false;
            if (!ntfs_is_file_record(m->magic))
                continue;
            if (!(m->flags & MFT_RECORD_IN_USE)) {
                if (freedToo && !each(first + i, m))
                    return true;
                continue;
            }
            if (ntfs_mst_post_read_fixup(reinterpret_cast<NTFS_RECORD*>(m), static_cast<u32>(recordSize)) != 0)
                return false;
            if (!each(first + i, m))
                return true;
        }
    }
    return true;
}

// Whether the MFT record m (number) is the file whose own record is file (number and sequence)
// or one of that file's extent records.
bool ofFile(s64 number, const MFT_RECORD* m, MFT_REF file)
{
    if (static_cast<u64>(number) == MREF(file))
        return true;
    const MFT_REF base = le64_to_cpu(m->base_mft_record);
    return base != 0 && MREF(base) == MREF(file) && MSEQNO(base) == MSEQNO(file);
}

// Takes out of ranges every cluster that a run of an attribute of an MFT record in use holds,
// but those of the file skip (its own record and its extent records; 0: none). False when a
// record that may be in use cannot be read whole: what it holds is unknown.
bool leaveOutHeldClusters(ntfs_volume* vol, ClusterRanges& ranges, MFT_REF skip = 0)
{
    bool decoded = true;
    const bool read = forEachRecordInUse(vol, [&](s64 number, const MFT_RECORD* m) {
        if (skip != 0 && ofFile(number, m, skip))
            return true;
        decoded = forEachRunList(vol, m, [&](const runlist_element* rl) {
            for (const runlist_element* r = rl; r->length; ++r)
                if (r->lcn >= 0)
                    subtractRange(ranges, static_cast<u64>(r->lcn), static_cast<u64>(r->lcn + r->length));
        });
        return decoded && !ranges.empty();
    });
    return read && decoded;
}

// The parts of ranges ([first, end)) whose clusters are marked in use in the volume's $Bitmap.
// False when the bitmap cannot be read.
bool markedParts(ntfs_volume* vol, const ClusterRanges& ranges, ClusterRanges& marked)
{
    for (const auto& [from, to] : ranges) {
        std::vector<u8> bits(static_cast<size_t>((to + 7) / 8 - from / 8));
        if (ntfs_attr_pread(vol->lcnbmp_na, static_cast<s64>(from / 8), static_cast<s64>(bits.size()), bits.data()) !=
            static_cast<s64>(bits.size()))
            return false;
        const u64 firstByte = from / 8;
        auto inUse = [&bits, firstByte](u64 lcn) { return (bits[lcn / 8 - firstByte] >> (lcn % 8)) & 1; };
        for (u64 lcn = from; lcn < to;) {
            if (!inUse(lcn)) {
                ++lcn;
                continue;
            }
            u64 end = lcn;
            while (end < to && inUse(end))
                ++end;
            marked.emplace_back(lcn, end);
            lcn = end;
        }
    }
    return true;
}

// Frees the clusters of the ranges (first, count) that are marked in use in the volume's
// $Bitmap and that no file holds: what a sizing killed between marking them and writing the
// file's record that holds them left. Answers how many were freed.
u64 giveBackClusters(ntfs_volume* vol, const std::string& device, const ClusterRanges& recorded)
{
    ClusterRanges ranges;  // [first, end)
    const u64 total = static_cast<u64>(vol->nr_clusters);
    for (const auto& [first, count] : recorded)
        if (first < total && count > 0)
            ranges.emplace_back(first, first + std::min(count, total - first));
    std::sort(ranges.begin(), ranges.end());
    ClusterRanges joined;
    for (const auto& r : ranges) {
        if (!joined.empty() && r.first <= joined.back().second)
            joined.back().second = std::max(joined.back().second, r.second);
        else
            joined.push_back(r);
    }
    // Only clusters still marked in use are looked for in the files (a read of every file
    // record): a run killed once its file held them leaves none once the file is gone.
    ClusterRanges marked;
    if (!markedParts(vol, joined, marked)) {
        LOG_WARNING << "Could not read the cluster bitmap of " << device << ": " << std::strerror(errno);
        return 0;
    }
    if (marked.empty())
        return 0;
    if (!leaveOutHeldClusters(vol, marked)) {
        LOG_WARNING << "A file record of " << device << " cannot be read whole: the clusters a killed sizing "
                    << "left marked in use are not given back";
        return 0;
    }
    u64 freed = 0;
    long piece = 0;
    for (const auto& [from, to] : marked) {
        if (!freeClusters(vol, static_cast<s64>(from), static_cast<s64>(to - from), piece)) {
            LOG_WARNING << "Could not free clusters " << from << "-" << to - 1 << " of " << device << ": "
                        << std::strerror(errno);
            continue;
        }
        freed += to - from;
    }
    if (freed != 0)
        LOG_NOTICE << "Gave back " << freed << " clusters of " << device
                   << " that an ended process had marked in use for a work file that never held them";
    return freed;
}

// Reads the MFT record m: the NTFS time it keeps as its file's birth (born, -1 where it keeps
// none: an extension record), and whether it carries the entry name in the root (named). A file
// whose record filled up keeps its $FILE_NAME in one of its extension records, so a file's name
// is looked for in each of them. False when m is malformed.
bool birthAndName(const MFT_RECORD* m, u32 recordSize, const std::u16string& name, s64& born, bool& named)
{
    born = -1;
    named = false;
    return forEachAttribute(m, recordSize, [&](const ATTR_RECORD* a) {
        if (a->non_resident)
            return true;
        const u8* value = reinterpret_cast<const u8*>(a) + le16_to_cpu(a->value_offset);
        const u32 length = le32_to_cpu(a->value_length);
        if (a->type == AT_STANDARD_INFORMATION) {
            if (length < sizeof(sle64))
                return false;
            born = sle64_to_cpu(reinterpret_cast<const STANDARD_INFORMATION*>(value)->creation_time);
        } else if (a->type == AT_FILE_NAME) {
            if (length < sizeof(FILE_NAME_ATTR))
                return false;
            const auto* fn = reinterpret_cast<const FILE_NAME_ATTR*>(value);
            if (sizeof(FILE_NAME_ATTR) + fn->file_name_length * sizeof(ntfschar) > length)
                return false;
            named = named || (MREF_LE(fn->parent_directory) == FILE_root && fn->file_name_length == name.size() &&
                              std::memcmp(fn->file_name, name.data(), name.size() * sizeof(ntfschar)) == 0);
        }
        return true;
    });
}

// Marks the MFT record number free, as libntfs-3g frees one: not in use with its sequence
// number moved on, written, then its bit in $MFT's bitmap cleared. False with errno.
bool freeRecord(ntfs_volume* vol, s64 number)
{
    std::vector<u8> record(vol->mft_record_size);
    auto* m = reinterpret_cast<MFT_RECORD*>(record.data());
    if (ntfs_mft_record_read(vol, static_cast<MFT_REF>(number), m) != 0)
        return false;
    if (m->flags & MFT_RECORD_IN_USE) {
        m->flags = static_cast<MFT_RECORD_FLAGS>(m->flags & ~MFT_RECORD_IN_USE);
        u16 sequence = le16_to_cpu(m->sequence_number);
        sequence = sequence == 0xffff ? 1 : sequence == 0 ? 0 : static_cast<u16>(sequence + 1);
        m->sequence_number = cpu_to_le16(sequence);
        if (ntfs_mft_record_write(vol, static_cast<MFT_REF>(number), m) != 0)
            return false;
    }
    return ntfs_bitmap_clear_bit(vol->mftbmp_na, number) == 0;
}

// Looks at the MFT record the run's record names for its work file, whatever the root's index
// says, and frees it where a deletion was killed after the file's entry went: a record in use
// that carries the recorded name in the root and the recorded birth, and that no entry of the
// root reaches (the caller found the name's entry gone or naming another record), is freed with the
// clusters it holds that no other file holds, its extent records first; a record a deletion was
// killed in the middle of freeing (not in use, still marked in use in $MFT's bitmap), the file's
// own or one of its extent records, gets its slot back. Where the record, or another that may
// hold its clusters, cannot be read whole, nothing is freed and the log asks for a check of the
// file system. False with the last OS error when the volume cannot be read or written.
bool removeUnreachedFile(ntfs_volume* vol, const std::string& device, const std::string& name, u64 reference,
                         u64 born)
{
    const u64 inode = MREF(reference);
    const s64 records = vol->mft_na->initialized_size / vol->mft_record_size;
    if (inode < FILE_first_user || static_cast<s64>(inode) >= records)
        return true;
    const s64 number = static_cast<s64>(inode);
    u8 bits = 0;
    if (ntfs_attr_pread(vol->mftbmp_na, number / 8, 1, &bits) != 1) {
        setLastError(ntfsError(errno));
        return false;
    }
    if (!((bits >> (number % 8)) & 1))
        return true;  // free: the deletion ended, or never began
    const auto askForCheck = [&](const std::string& what) {
        LOG_ERROR << "The file record " << number << " of " << device << ", which held the work file /" << name
                  << " of an ended process and which no folder names any more, " << what
                  << ": nothing of it is freed. Check the file system (chkdsk /f from Windows)";
        return true;
    };
    std::vector<u8> record(vol->mft_record_size);
    auto* m = reinterpret_cast<MFT_RECORD*>(record.data());
    errno = 0;
    if (ntfs_mft_record_read(vol, static_cast<MFT_REF>(number), m) != 0) {
        if (errno == ENOMEM) {
            setLastError(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
        return askForCheck("cannot be read");
    }
    if (!(m->flags & MFT_RECORD_IN_USE)) {
        // Freed, all but its bit in $MFT's bitmap.
        if (ntfs_bitmap_clear_bit(vol->mftbmp_na, number) != 0) {
            setLastError(ntfsError(errno));
            return false;
        }
        LOG_NOTICE << "Gave back the slot of the file record " << number << " of " << device
                   << ", which an ended process was freeing";
        return true;
    }
    const std::u16string uname = ntfsText(name);
    s64 created = -1;
    bool named = false;
    if (!birthAndName(m, vol->mft_record_size, uname, created, named))
        return askForCheck("is damaged");
    const auto anotherFile = [&] {
        LOG_INFO << "The file record " << number << " of " << device << " is another file's now; it is left alone";
        return true;
    };
    if ((m->flags & MFT_RECORD_IS_DIRECTORY) || le64_to_cpu(m->base_mft_record) != 0 || created < 0 ||
        static_cast<u64>(created) != born ||
        (MSEQNO(reference) != 0 && le16_to_cpu(m->sequence_number) != MSEQNO(reference)))
        return anotherFile();
    const MFT_REF file = MK_MREF(static_cast<u64>(number), le16_to_cpu(m->sequence_number));
    // The clusters of the file's records (its own and its extents in use) that are still
    // marked in use and that no other file holds; and the name, where an extension record
    // carries it (the work file's runs filled its own record).
    ClusterRanges held;
    std::vector<s64> extents;
    // Its extent records already written free: ntfs_mft_record_free writes a record free, then
    // clears its bit in $MFT's bitmap, and a deletion killed between the two leaves a slot that
    // stays taken, which no record in use names. Those whose bit is still set get it cleared.
    std::vector<s64> freedExtents;
    bool decoded = true;
    // The file's names, in its own record and its extent records, those written free too: the
    // extension record that carries the name may be freed before the deletion is killed.
    int names = 0;
    bool ownNames = true;
    const auto countNames = [&](const MFT_RECORD* r) {
        return forEachAttribute(r, vol->mft_record_size, [&](const ATTR_RECORD* a) {
            if (a->type == AT_FILE_NAME) {
                ++names;
                ownNames = ownNames && namesInRoot(a, uname);
            }
            return true;
        });
    };
    const bool read = forEachRecordInUse(vol, [&](s64 n, const MFT_RECORD* r) {
        if (!ofFile(n, r, file))
            return true;
        if (!(r->flags & MFT_RECORD_IN_USE)) {
            freedExtents.push_back(n);
            // Where it does not read whole, its names are not counted: with none left, the
            // file is left alone.
            std::vector<u8> whole(reinterpret_cast<const u8*>(r), reinterpret_cast<const u8*>(r) + vol->mft_record_size);
            if (ntfs_mst_post_read_fixup(reinterpret_cast<NTFS_RECORD*>(whole.data()), vol->mft_record_size) == 0)
                countNames(reinterpret_cast<const MFT_RECORD*>(whole.data()));
            return true;
        }
        if (n != number) {
            extents.push_back(n);
        }
        decoded = decoded && countNames(r);
        decoded = decoded && forEachRunList(vol, r, [&](const runlist_element* rl) {
                      for (const runlist_element* run = rl; run->length; ++run)
                          if (run->lcn >= 0)
                              held.emplace_back(static_cast<u64>(run->lcn), static_cast<u64>(run->lcn + run->length));
                  });
        return true;
    }, true);
    if (!read || !decoded)
        return askForCheck(decoded ? "cannot be told from the file records that cannot be read whole" : "is damaged");
    if (names != 1 || !ownNames || le16_to_cpu(m->link_count) != 1) {
        leaveNamedElsewhere(device, number, name, names, le16_to_cpu(m->link_count));
        return true;
    }
    std::sort(held.begin(), held.end());
    ClusterRanges marked;
    if (!markedParts(vol, held, marked)) {
        setLastError(ntfsError(errno));
        return false;
    }
    if (!marked.empty() && !leaveOutHeldClusters(vol, marked, file))
        return askForCheck("may share its clusters with a file record that cannot be read whole");
    u64 freed = 0;
    long piece = 0;
    for (const auto& [from, to] : marked) {
        if (!freeClusters(vol, static_cast<s64>(from), static_cast<s64>(to - from), piece)) {
            setLastError(ntfsError(errno));
            return false;
        }
        freed += to - from;
    }
    if (ntfs_device_sync(vol->dev) != 0) {
        setLastError(ntfsError(errno));
        return false;
    }
    reachedDeletion(NtfsWorkFile::DeletionPoint::recordLeft, -1);
    for (const s64 extent : extents)
        if (!freeRecord(vol, extent)) {
            setLastError(ntfsError(errno));
            return false;
        }
    for (const s64 extent : freedExtents) {
        u8 bits = 0;
        if (ntfs_attr_pread(vol->mftbmp_na, extent / 8, 1, &bits) != 1 ||
            (((bits >> (extent % 8)) & 1) && ntfs_bitmap_clear_bit(vol->mftbmp_na, extent) != 0)) {
            setLastError(ntfsError(errno));
            return false;
        }
    }
    if (!freeRecord(vol, number) || ntfs_device_sync(vol->dev) != 0) {
        setLastError(ntfsError(errno));
        return false;
    }
    LOG_NOTICE << "Freed the file record " << number << " of " << device << " and " << freed
               << " clusters: the work file /" << name << " of an ended process, which no folder named any more";
    return true;
}

// The files that processes hold open on the volume's mounts (see openFilesOn), joined by ", ".
std::string openFilesOnAll(const std::vector<std::string>& folders, bool writersOnly)
{
    std::string found;
    for (const std::string& folder : folders) {
        const std::string open = openFilesOn(folder, writersOnly);
        if (!open.empty())
            found += (found.empty() ? "" : ", ") + open;
    }
    return found;
}

class InProcessWorkFile : public WorkFile {
public:
    InProcessWorkFile(std::string path, std::unique_ptr<WorkFileRecord> record, std::unique_ptr<VolumeLock> lock,
                      std::string device)
        : WorkFile(std::move(path), std::move(device), std::move(record)), m_lock(std::move(lock))
    {
        struct stat st {};
        if (::stat(m_device.c_str(), &st) == 0)
            m_rdev = st.st_rdev;
    }
    ~InProcessWorkFile() override { close(); }

    // Opens the volume taken in this process; false with the last OS error.
    bool open();
    // Fills the file from the volume taken (opened first); false with the last OS error.
    bool make(u64 size, u64 keepFree);
    // Whether make failed because not one cluster of the free space could be given to the file.
    bool tooFragmented() const { return m_tooFragmented; }

    bool onVolume() const override
    {
        struct stat st {};
        if (m_vol && ::stat(m_device.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == m_rdev)
            return true;
        setLastError(ERROR_DEV_NOT_EXIST);
        return false;
    }

protected:
    bool remove() override
    {
        bool ok = true;
        i32 error = 0;
        const u64 data = m_attr ? static_cast<u64>(std::max<s64>(m_attr->allocated_size, 0)) : m_size;
        const u64 held = m_inode ? clusterBytesHeld(m_inode, data) : data;
        if (m_attr) {
            ntfs_attr_close(m_attr);
            m_attr = nullptr;
        }
        if (m_inode) {
            // The record says the deletion has begun before the name goes: a kill after that,
            // with the volume mounted again before the sweep, leaves a file record that no name
            // reaches, and the record keeps it known until a run takes the volume again.
            if (!m_record || !m_record->deletionBegins(held)) {
                ok = false;
                error = lastError();
                ntfs_inode_close(m_inode);
                LOG_ERROR << "Not deleting " << m_name << " from " << m_device
                          << ": its record cannot say that the deletion begins (" << error
                          << "); the file is left for the sweep";
            } else {
                ok = deleteWorkFile(m_vol, m_inode, m_name, m_record.get());
                if (!ok) {
                    error = lastError();
                    LOG_ERROR << "Could not delete " << m_name << " from " << m_device << ": " << error;
                } else if (!m_record->fileDeleted()) {
                    // A kill before the record goes then leaves it waiting for the volume's
                    // next take, which finds the file record free and lets the record go.
                    LOG_WARNING << "Could not note in its record that " << m_name << " is deleted: " << lastError();
                }
            }
            m_inode = nullptr;
        }
        // What ended runs left on the volume that a sweep could not reach while it was mounted
        // again is finished now that the volume is in this process's hands.
        if (m_vol && ok)
            finishLeftovers();
        if (m_vol) {
            setWatch(m_vol->dev, nullptr);
            if (ntfs_umount(m_vol, FALSE) != 0 && ok) {
                ok = false;
                error = ntfsError(errno);
            }
            m_vol = nullptr;
        }
        // Mounted back where and as it was, even when the file could not be deleted.
        if (m_lock && !m_lock->mountAgain() && ok) {
            ok = false;
            error = m_lock->error();
            m_notGivenBack = m_lock->notGivenBack();
            LOG_ERROR << "Could not mount " << m_device << " back: " << error;
        }
        m_lock.reset();
        if (!ok)
            setLastError(error);
        return ok;
    }

private:
    // A flush has put the file's record, holding every cluster taken so far, on the device: the
    // record leaves them out, and clusters taken from now on are recorded afresh.
    void clustersOnDisk()
    {
        m_record->clustersHeld();
        m_watch.ahead.clear();
        m_watch.markedRanges = 0;
    }

    void finishLeftovers()
    {
        // Most runs find nothing left by others: the records' lock is taken only where a record
        // waits for this volume.
        if (!workFileLeftoversWaitFor(m_device))
            return;
        finishLeftoversOnTakenVolume(m_device, [this](const TakenVolumeLeftover& left) {
            if (!left.file.empty() && !removeFromRoot(m_vol, m_device, left.file, left.reference, left.born)) {
                LOG_WARNING << "Could not finish the work file " << left.file << " of the ended process " << left.pid
                            << " on " << m_device << ": " << lastError() << "; its record is kept";
                return false;
            }
            if (!left.clusters.empty())
                giveBackClusters(m_vol, m_device, left.clusters);
            LOG_NOTICE << "Finished what the ended process " << left.pid << " left on " << m_device
                       << " while the volume was mounted again";
            return true;
        });
    }

    std::unique_ptr<VolumeLock> m_lock;
    dev_t m_rdev = 0;
    ntfs_volume* m_vol = nullptr;
    ntfs_inode* m_inode = nullptr;
    ntfs_attr* m_attr = nullptr;
    std::string m_name;
    BitmapWatch m_watch;
    bool m_tooFragmented = false;
};

bool InProcessWorkFile::open()
{
    // Every cluster the work marks in use is in the record before it is marked: a kill before
    // the file's record holds it leaves it to the next sweep, which frees it.
    m_watch.taking = [this](const ClusterRanges& ranges) {
        if (m_record->addClusters(ranges))
            return true;
        LOG_ERROR << "Could not record the clusters about to be taken on " << m_device << ": " << lastError()
                  << "; they are not taken";
        return false;
    };
    errno = 0;
    m_vol = mountWatched(m_device, &m_watch);
    if (!m_vol) {
        const int err = errno;
        LOG_ERROR << "Could not open the NTFS volume " << m_device << ": " << std::strerror(err == 0 ? EIO : err);
        setLastError(ntfsError(err));
        return false;
    }
    // libntfs-3g has just read the volume as NTFS: it is mounted back as that without a probe.
    m_lock->setFileSystem("ntfs");
    return true;
}

bool InProcessWorkFile::make(u64 size, u64 keepFree)
{
    if (!open())
        return false;
    if (ntfs_volume_get_free_space(m_vol) != 0 || ntfs_attr_map_whole_runlist(m_vol->lcnbmp_na) != 0) {
        setLastError(ntfsError(errno));
        return false;
    }
    m_watch.vol = m_vol;
    const u64 cluster = m_vol->cluster_size;
    const u64 available = static_cast<u64>(std::max<s64>(m_vol->free_clusters, 0)) * cluster;
    u64 target = std::min(size, available > keepFree ? available - keepFree : 0);
    target -= target % cluster;
    if (target == 0) {
        setLastError(ERROR_DISK_FULL);
        return false;
    }
    ntfs_inode* root = ntfs_inode_open(m_vol, FILE_root);
    if (!root) {
        setLastError(ntfsError(errno));
        return false;
    }
    // The file's birth is chosen, and recorded with its name, before the file is made: until
    // its record number is recorded too, the sweep knows the file by its name, that birth and
    // its being empty (or by its entry naming a record that never reached the disk).
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const ntfs_time birth = timespec2ntfs(now);
    int createError = 0;
    bool recorded = true;
    for (int n = 0; n < kWorkFileNames && !m_inode; ++n) {
        const std::string name = workFileName(n);
        recorded = m_record->setFile(name, static_cast<u64>(sle64_to_cpu(birth)));
        if (!recorded)
            break;
        std::u16string uname = ntfsText(name);
        m_inode = ntfs_create(root, const_cpu_to_le32(0), reinterpret_cast<ntfschar*>(uname.data()),
                              static_cast<u8>(uname.size()), S_IFREG);
        createError = m_inode ? 0 : errno;
        if (m_inode) {
            m_name = name;
            m_path = m_path + name;
            m_inode->creation_time = birth;
            NInoSetDirty(m_inode);
            NInoFileNameSetDirty(m_inode);
        } else if (createError == EEXIST) {
            LOG_INFO << name << " exists on " << m_device << " and is no work file of this run; it is left alone";
        } else if (createError == EIO) {
            // An entry of that name that cannot be read (one whose file record is damaged) is
            // stepped over: the next name is as good.
            LOG_WARNING << name << " on " << m_device << " cannot be read (input/output error); the next name is tried";
        } else {
            break;
        }
    }
    // The root's index (closing the root writes it) and the new file's record go to the device
    // before anything else: libntfs-3g writes the index entry at once and the record only when
    // it is synced, and a kill between the two leaves an entry that no longer opens, which the
    // sweep takes out of the index as the record names it.
    const bool rootWritten = ntfs_inode_close(root) == 0;
    if (!m_inode) {
        if (!recorded)
            return false;  // with the record's error
        setLastError(createError == EEXIST ? ERROR_FILE_EXISTS : ntfsError(createError));
        return false;
    }
    reached(NtfsWorkFile::SizingPoint::created, -1);
    if (!rootWritten || ntfs_inode_sync(m_inode) != 0 || ntfs_device_sync(m_vol->dev) != 0) {
        setLastError(ntfsError(errno));
        return false;
    }
    clustersOnDisk();
    reached(NtfsWorkFile::SizingPoint::synced, -1);
    if (!m_record->setInode(m_inode->mft_no, static_cast<u64>(sle64_to_cpu(m_inode->creation_time)),
                            le16_to_cpu(m_inode->mrec->sequence_number)))
        return false;
    m_attr = ntfs_attr_open(m_inode, AT_DATA, AT_UNNAMED, 0);
    if (!m_attr) {
        setLastError(ntfsError(errno));
        return false;
    }
    // Clusters allocated step by step, initialized size left at 0: nothing is written into them.
    // After each step the file's record (its run list and size) goes to the device, so that the
    // clusters the step marked in use belong to the file whenever the run is killed: a kill
    // leaves a whole file of the size reached, which the next sweep removes, and the clusters a
    // step had marked before it was killed are in the record. libntfs-3g takes at most one free
    // piece from every 32,768 clusters in one call and marks the zones it searched in vain as
    // full, so that later calls skip them: on a volume whose free space is in small pieces a step
    // fails with ENOSPC however much is free. The marks are cleared before every call, and a
    // step that does not fit is tried again at half its size, down to one cluster; after
    // kFitsToGrow steps that fit it doubles again. The runs go on in extension records as
    // libntfs-3g adds them. Only a step of one cluster that fails ends the sizing.
    s64 sized = 0;
    s64 step = kNtfsStep;
    int fits = 0;
    auto flushed = std::chrono::steady_clock::now();
    s64 flushedSize = 0;
    const auto flushEvery = kFlushEvery * flushScale(cluster);
    const size_t mostRanges = kMostRecordedRanges * flushScale(cluster);
    for (long n = 0; static_cast<u64>(sized) < target; ++n) {
        m_watch.step = n;
        reached(NtfsWorkFile::SizingPoint::step, n);
        const s64 next = std::min<s64>(static_cast<s64>(target), sized + step);
        m_vol->full_zones = 0;
        if (ntfs_attr_truncate_solid(m_attr, next) != 0) {
            if (errno != ENOSPC) {
                setLastError(ntfsError(errno));
                return false;
            }
            m_vol->full_zones = 0;
            if (step <= static_cast<s64>(cluster))
                break;
            step = std::max<s64>(static_cast<s64>(cluster), step / 2);
            fits = 0;
            continue;
        }
        sized = next;
        if (++fits >= kFitsToGrow && step < kNtfsStep) {
            step *= 2;
            fits = 0;
        }
        if (ntfs_inode_sync(m_inode) != 0) {
            setLastError(ntfsError(errno));
            return false;
        }
        if (std::chrono::steady_clock::now() - flushed >= flushEvery || sized - flushedSize >= kNtfsStep ||
            m_watch.markedRanges > mostRanges) {
            if (ntfs_device_sync(m_vol->dev) != 0) {
                setLastError(ntfsError(errno));
                return false;
            }
            clustersOnDisk();
            flushed = std::chrono::steady_clock::now();
            flushedSize = sized;
        }
    }
    m_watch.step = -1;
    if (sized == 0) {
        // Clusters are free beyond those kept free, yet not one could be given to the file.
        m_tooFragmented = true;
        LOG_WARNING << "Not one cluster of the " << available << " free bytes of " << m_device
                    << " could be given to a work file: " << kTooFragmented;
        setLastError(ERROR_DISK_FULL);
        return false;
    }
    m_size = static_cast<u64>(sized);
    if (ntfs_inode_sync(m_inode) != 0 || ntfs_device_sync(m_vol->dev) != 0) {
        setLastError(ntfsError(errno));
        return false;
    }
    clustersOnDisk();
    if (ntfs_attr_map_whole_runlist(m_attr) != 0) {
        setLastError(ntfsError(errno));
        return false;
    }
    u64 covered = 0;
    for (const runlist_element* rl = m_attr->rl; rl && rl->length; ++rl) {
        if (rl->lcn < 0) {
            // A hole, or a run the list does not place: no range of this file may be guessed.
            if (static_cast<u64>(rl->vcn) * cluster >= m_size)
                break;
            LOG_ERROR << "The work file on " << m_device << " has a run without clusters at cluster " << rl->vcn;
            setLastError(ERROR_NOT_SUPPORTED);
            return false;
        }
        FileExtent e;
        e.logical = static_cast<u64>(rl->vcn) * cluster;
        e.physical = static_cast<u64>(rl->lcn) * cluster;
        e.length = static_cast<u64>(rl->length) * cluster;
        covered += e.length;
        appendExtent(m_extents, e);
    }
    if (covered < m_size) {
        setLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    LOG_INFO << "Work file " << m_name << " on " << m_device << ": " << m_size << " bytes allocated in "
             << m_extents.size() << " runs, nothing written";
    return true;
}

// Takes the NTFS volume at place out of its mounts for work in this process, recorded first (see
// create). Null with the last OS error; detail then says what keeps it from being taken.
std::unique_ptr<InProcessWorkFile> takeVolume(const WorkFilePlace& place, std::string& detail)
{
    // Only a volume whose files nobody writes is taken: a writer's data must not be cut off by
    // the unmount.
    const std::vector<std::string> folders = VolumeLock::mountPointsOf(place.device);
    detail = openFilesOnAll(folders, true);
    if (!detail.empty()) {
        LOG_WARNING << place.device << " is not taken for its work file: files on it are open for writing: " << detail;
        setLastError(ERROR_SHARING_VIOLATION);
        return nullptr;
    }
    // ntfs-3g refuses to mount a device that a mount in the table names as its source: while a
    // mount that is not the volume's names its device (anyone may name a FUSE mount of theirs
    // so), the volume could be taken but not given back.
    {
        struct stat node {};
        if (::stat(place.device.c_str(), &node) == 0 && S_ISBLK(node.st_mode)) {
            for (const MountEntry& m : readMountInfo()) {
                struct stat named {};
                if (m.source.empty() || m.source[0] != '/' ||
                    std::find(folders.begin(), folders.end(), m.folder) != folders.end() ||
                    ::stat(m.source.c_str(), &named) != 0 || !S_ISBLK(named.st_mode) || named.st_rdev != node.st_rdev)
                    continue;
                detail = "another mount, at " + m.folder + ", names its device " + place.device +
                         " as its source; it could not be mounted back while that mount stands";
                LOG_WARNING << place.device << " is not taken for its work file: " << detail;
                setLastError(ERROR_SHARING_VIOLATION);
                return nullptr;
            }
        }
    }
    auto lock = std::make_unique<VolumeLock>();
    lock->setPlaceholders(true);
    // The mounts are recorded before they are undone, in the record's first write, with what
    // gives them back as they were: a run killed while the volume is away leaves a record from
    // which the next sweep mounts it back exactly as the run itself would have.
    std::unique_ptr<WorkFileRecord> record;
    if (lock->open(place.device)) {
        const VolumeLock::Taking taking = lock->plannedTake();
        record = WorkFileRecord::begin(place.device, place.folder, place.fileSystem, std::string(), taking.mounts,
                                       taking.daemon, taking.daemonFolder);
        if (!record) {
            const i32 error = lastError();
            lock.reset();
            setLastError(error);
            return nullptr;
        }
    }
    if (!record || !lock->lock()) {
        // What holds it is named (or why the host's mounts are out of reach): the volume is
        // skipped for that, not the run failed.
        const i32 error = lock->holders().empty() ? lock->error() : ERROR_SHARING_VIOLATION;
        detail = lock->holders();
        if (detail.empty())
            detail = openFilesOnAll(VolumeLock::mountPointsOf(place.device), false);
        if (detail.empty())
            detail = "it could not be taken out of its mounts";
        LOG_WARNING << place.device << " could not be taken for its work file: " << error << ", " << detail;
        lock->close();
        lock->mountAgain();
        setLastError(error == 0 ? ERROR_SHARING_VIOLATION : error);
        return nullptr;
    }
    // The handle's claim goes: libntfs-3g opens the device exclusively itself.
    lock->close();
    LOG_INFO << "Took " << place.device << " out of its mounts to size a work file in-process";
    auto file = std::make_unique<InProcessWorkFile>(place.folder, std::move(record), std::move(lock), place.device);
    return file;
}

}  // namespace

namespace NtfsWorkFile {

std::unique_ptr<WorkFile> create(const WorkFilePlace& place, u64 size, u64 keepFree, std::string& detail)
{
    std::unique_ptr<InProcessWorkFile> file = takeVolume(place, detail);
    if (!file)
        return nullptr;
    if (!file->make(size, keepFree)) {
        const i32 error = lastError();
        if (file->tooFragmented())
            detail = kTooFragmented;
        file->close();
        setLastError(error);
        return nullptr;
    }
    return file;
}

bool finishLeftovers(const WorkFilePlace& place, std::string& detail)
{
    std::unique_ptr<InProcessWorkFile> taken = takeVolume(place, detail);
    if (!taken)
        return false;
    // Closing finishes what ended runs left and gives the volume back.
    const bool opened = taken->open();
    const i32 error = opened ? 0 : lastError();
    const bool closed = taken->close();
    if (!opened) {
        setLastError(error);
        return false;
    }
    return closed;
}

bool removeFile(const std::string& device, const std::string& name, u64 reference, u64 born,
                const std::vector<std::pair<u64, u64>>& clusters)
{
    errno = 0;
    ntfs_volume* vol = ntfs_mount(device.c_str(), NTFS_MNT_EXCLUSIVE);
    if (!vol) {
        setLastError(ntfsError(errno));
        return false;
    }
    // The file first: its clusters are freed with it, and the others are then told apart by
    // whether any file holds them.
    const bool ok = name.empty() || removeFromRoot(vol, device, name, reference, born);
    const i32 error = ok ? 0 : lastError();
    if (ok && !clusters.empty())
        giveBackClusters(vol, device, clusters);
    if (ntfs_umount(vol, FALSE) != 0 && ok)
        return setLastError(ntfsError(errno)), false;
    if (!ok)
        setLastError(error);
    return ok;
}

}  // namespace NtfsWorkFile

}  // namespace Platform
