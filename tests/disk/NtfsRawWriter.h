// Test helper: writes an NTFS volume (an image or a device) through libntfs-3g directly, for
// the content an ntfs-3g mount cannot make or show: sparse files, large named streams, reparse
// points of any tag with their own streams, short names, times.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include "base/Types.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/bitmap.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/reparse.h>
#include <ntfs-3g/security.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
}
#undef min
#undef max

namespace TestSupport {

inline std::vector<u8> ntfsPattern(size_t size, u8 seed)
{
    std::vector<u8> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<u8>((i * 31 + seed + i / 4096) & 0xFF);
    return bytes;
}

// While it lives, what this thread allocates is not reported as a leak by LeakSanitizer (in the
// sanitizer build; elsewhere it does nothing).
struct LeaksOfThisScopeIgnored {
    LeaksOfThisScopeIgnored()
    {
#if defined(__SANITIZE_ADDRESS__)
        __lsan_disable();
#endif
    }
    ~LeaksOfThisScopeIgnored()
    {
#if defined(__SANITIZE_ADDRESS__)
        __lsan_enable();
#endif
    }
    LeaksOfThisScopeIgnored(const LeaksOfThisScopeIgnored&) = delete;
    LeaksOfThisScopeIgnored& operator=(const LeaksOfThisScopeIgnored&) = delete;
};

// A volume opened for writing through libntfs-3g; written back on destruction.
class NtfsRawWriter {
public:
    explicit NtfsRawWriter(const std::string& image) : m_vol(ntfs_mount(image.c_str(), 0)) {}
    ~NtfsRawWriter()
    {
        if (m_vol)
            ntfs_umount(m_vol, static_cast<BOOL>(0));  // not forced; wxWidgets may define FALSE as 0
    }
    bool ok() const { return m_vol != nullptr; }

    // A new file or folder (mode S_IFREG or S_IFDIR) in the folder at parent ("/" or a path);
    // its MFT reference, 0 where it could not be made.
    u64 createIn(const char* parent, const char* name, mode_t mode)
    {
        ntfs_inode* dir = ntfs_pathname_to_inode(m_vol, nullptr, parent);
        ntfschar* uname = nullptr;
        const int length = ntfs_mbstoucs(name, &uname);
        ntfs_inode* ni = dir ? ntfs_create(dir, const_cpu_to_le32(0), uname, static_cast<u8>(length), mode) : nullptr;
        std::free(uname);
        const u64 ref = ni ? ni->mft_no : 0;
        if (ni)
            ntfs_inode_close_in_dir(ni, dir);
        if (dir)
            ntfs_inode_close(dir);
        return ref;
    }

    ntfs_volume* volume() const { return m_vol; }

    ntfs_inode* create(const char* name)
    {
        ntfs_inode* root = ntfs_inode_open(m_vol, FILE_root);
        ntfschar* uname = nullptr;
        const int length = ntfs_mbstoucs(name, &uname);
        ntfs_inode* ni = ntfs_create(root, const_cpu_to_le32(0), uname, static_cast<u8>(length), S_IFREG);
        std::free(uname);
        if (ni)
            ntfs_inode_close_in_dir(ni, root);
        ntfs_inode_close(root);
        return ni ? ntfs_pathname_to_inode(m_vol, nullptr, name) : nullptr;
    }

    static bool write(ntfs_inode* ni, const char* stream, s64 offset, const std::vector<u8>& bytes)
    {
        ntfschar* uname = nullptr;
        int length = 0;
        if (stream) {
            length = ntfs_mbstoucs(stream, &uname);
            if (!ntfs_attr_exist(ni, AT_DATA, uname, length))
                ntfs_attr_add(ni, AT_DATA, uname, static_cast<u8>(length), nullptr, 0);
        }
        ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, stream ? uname : AT_UNNAMED, length);
        std::free(uname);
        if (!na)
            return false;
        if (bytes.empty()) {
            ntfs_attr_close(na);
            return true;
        }
        const bool ok = ntfs_attr_pwrite(na, offset, static_cast<s64>(bytes.size()), bytes.data()) ==
                        static_cast<s64>(bytes.size());
        ntfs_attr_close(na);
        return ok;
    }

    static bool truncate(ntfs_inode* ni, s64 size)
    {
        ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
        if (!na)
            return false;
        const bool ok = ntfs_attr_truncate(na, size) == 0;
        ntfs_attr_close(na);
        return ok;
    }

    ntfs_inode* open(const char* name) { return ntfs_pathname_to_inode(m_vol, nullptr, name); }

    // One more name for the file at path, in the root folder; false where it cannot be made.
    bool link(const char* path, const std::string& newName)
    {
        ntfs_inode* ni = open(path);
        ntfs_inode* root = ni ? ntfs_inode_open(m_vol, FILE_root) : nullptr;
        ntfschar* uname = nullptr;
        const int length = ntfs_mbstoucs(newName.c_str(), &uname);
        const bool ok = root && length > 0 && ntfs_link(ni, root, uname, static_cast<u8>(length)) == 0;
        std::free(uname);
        if (root)
            ntfs_inode_close(root);
        if (ni)
            ntfs_inode_close(ni);
        return ok;
    }

    // Marks the clusters of the first run of a file's unnamed stream free in the volume's
    // bitmap while the file keeps them: the damage a volume's own checks may miss. The run's
    // first cluster and length; false where the file has no allocated run.
    bool unmarkFirstRun(const char* name, s64& lcn, s64& length)
    {
        ntfs_inode* ni = open(name);
        ntfs_attr* na = ni ? ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0) : nullptr;
        bool ok = na && ntfs_attr_map_whole_runlist(na) == 0 && na->rl && na->rl[0].lcn >= 0 && na->rl[0].length > 0;
        if (ok) {
            lcn = na->rl[0].lcn;
            length = na->rl[0].length;
            ok = ntfs_bitmap_clear_run(m_vol->lcnbmp_na, lcn, length) == 0;
        }
        if (na)
            ntfs_attr_close(na);
        if (ni)
            ntfs_inode_close(ni);
        return ok;
    }

    bool setShortName(const char* name, const char* shortName)
    {
        ntfs_inode* ni = ntfs_pathname_to_inode(m_vol, nullptr, name);
        ntfs_inode* root = ntfs_inode_open(m_vol, FILE_root);
        return ni && root && ntfs_set_ntfs_dos_name(ni, root, shortName, std::strlen(shortName), 0) == 0;
    }

    // Takes the file at that path out of the root folder; false where it cannot.
    bool remove(const char* name)
    {
        ntfs_inode* ni = open((std::string("/") + name).c_str());
        ntfs_inode* root = ni ? ntfs_inode_open(m_vol, FILE_root) : nullptr;
        ntfschar* uname = nullptr;
        const int length = ntfs_mbstoucs(name, &uname);
        // ntfs_delete closes both inodes.
        const bool ok = root && length > 0 && ntfs_delete(m_vol, nullptr, ni, root, uname, static_cast<u8>(length)) == 0;
        std::free(uname);
        if (ni && !root)
            ntfs_inode_close(ni);
        return ok;
    }

    // Leaves the volume's free space in single clusters: one file takes all of it but about
    // 2 x holes clusters, files of one cluster take those (less what their records take), and
    // every other one of them is deleted. false where fewer than holes of them were made.
    bool fragmentFreeSpace(u64 holes)
    {
        // The root folder's inode that libntfs-3g opens for the first file made here is not freed
        // by its ntfs_umount of a volume cut up this way (LeakSanitizer reports it); it belongs to
        // the library's inode cache, not to the code under test, and is left out of the report.
        const LeaksOfThisScopeIgnored ignored;
        const u64 cluster = m_vol->cluster_size;
        // libntfs-3g keeps the zone after the MFT free for it to grow into: given up, the data
        // takes it too, and the MFT grows wherever there is room.
        m_vol->mft_zone_end = m_vol->mft_zone_pos;
        const s64 free = ntfs_attr_get_free_bits(m_vol->lcnbmp_na);
        if (free < 0 || static_cast<u64>(free) < 2 * holes + 256)
            return false;
        ntfs_inode* filler = create("filler.bin");
        bool ok = filler != nullptr;
        const std::vector<u8> chunk = ntfsPattern(1 << 20, 3);
        u64 left = (static_cast<u64>(free) - 2 * holes - 128) * cluster;
        for (s64 at = 0; ok && left > 0;) {
            const u64 n = std::min<u64>(left, chunk.size());
            ok = write(filler, nullptr, at, std::vector<u8>(chunk.begin(), chunk.begin() + static_cast<long>(n)));
            at += static_cast<s64>(n);
            left -= n;
        }
        if (filler)
            ntfs_inode_close(filler);
        // Small files until the volume is full (the last one may fail), at most a bound.
        const std::vector<u8> one(cluster, 0x33);
        u64 made = 0;
        for (; ok && made < 2 * holes + 1024; ++made) {
            ntfs_inode* ni = create(("h" + std::to_string(made)).c_str());
            const bool written = ni && write(ni, nullptr, 0, one);
            if (ni)
                ntfs_inode_close(ni);
            if (!written)
                break;
        }
        for (u64 i = 0; ok && i < made; i += 2)
            ok = remove(("h" + std::to_string(i)).c_str());
        return ok && made >= holes;
    }

    // Cuts the volume's free space into pieces of pieceClusters free clusters, each after one
    // cluster that the file "pins.bin" holds, as on a long-used volume (nothing is written into
    // the file). The pieces are marked in use for a moment, so that libntfs-3g's allocator, led
    // to each pin's cluster in turn, finds only those free. The number of free pieces; 0 where
    // the bitmap cannot be read or the file cannot be made.
    u64 cutFreeSpace(s64 pieceClusters)
    {
        const LeaksOfThisScopeIgnored ignored;
        const s64 total = m_vol->nr_clusters;
        std::vector<u8> bits(static_cast<size_t>((total + 7) / 8));
        if (ntfs_attr_pread(m_vol->lcnbmp_na, 0, static_cast<s64>(bits.size()), bits.data()) !=
            static_cast<s64>(bits.size()))
            return 0;
        const auto used = [&bits](s64 lcn) { return (bits[static_cast<size_t>(lcn / 8)] >> (lcn % 8)) & 1; };
        std::vector<std::pair<s64, s64>> pieces;  // first cluster, count
        std::vector<s64> pins;
        for (s64 lcn = 0; lcn < total;) {
            if (used(lcn)) {
                ++lcn;
                continue;
            }
            s64 end = lcn;
            while (end < total && !used(end))
                ++end;
            for (s64 at = lcn; at < end; at += pieceClusters + 1) {
                const s64 n = std::min(pieceClusters, end - at);
                pieces.emplace_back(at, n);
                if (at + n < end)
                    pins.push_back(at + n);
            }
            lcn = end;
        }
        bool ok = true;
        for (const auto& [at, n] : pieces)
            ok = ok && ntfs_bitmap_set_run(m_vol->lcnbmp_na, at, n) == 0;
        ntfs_inode* file = ok ? create("pins.bin") : nullptr;
        ntfs_attr* na = file ? ntfs_attr_open(file, AT_DATA, AT_UNNAMED, 0) : nullptr;
        ok = na != nullptr;
        for (const s64 at : pins) {
            m_vol->full_zones = 0;
            m_vol->data1_zone_pos = at;
            // The file's records take some of the pins' clusters as it grows: then fewer fit.
            if (!ok || ntfs_attr_truncate_solid(na, na->allocated_size + m_vol->cluster_size) != 0)
                break;
        }
        if (na)
            ntfs_attr_close(na);
        if (file)
            ntfs_inode_close(file);
        for (const auto& [at, n] : pieces)
            ok = ntfs_bitmap_clear_run(m_vol->lcnbmp_na, at, n) == 0 && ok;
        return ok ? pieces.size() : 0;
    }

    // Whether $MFT's runs continue in an extension record, behind its attribute list (libntfs-3g
    // first moves its other attributes out of record 0).
    bool mftRunsSpill() const
    {
        if (!NInoAttrList(m_vol->mft_ni))
            return false;
        ntfs_attr_search_ctx* ctx = ntfs_attr_get_search_ctx(m_vol->mft_ni, nullptr);
        bool spilt = false;
        while (ctx && !spilt && ntfs_attr_lookup(AT_DATA, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx) == 0)
            spilt = ctx->attr->non_resident && sle64_to_cpu(ctx->attr->lowest_vcn) != 0;
        if (ctx)
            ntfs_attr_put_search_ctx(ctx);
        return spilt;
    }

    // Files without data ("r0", "r1", ...) until $MFT's runs continue in an extension record
    // (on fragmented free space), and further more after that; false where a file cannot be
    // made or the runs do not spill within a bound.
    bool spillMFTRuns(u32 further)
    {
        u32 past = 0;
        for (u32 made = 0; made < 12000 && past < further; ++made) {
            ntfs_inode* ni = create(("r" + std::to_string(made)).c_str());
            if (!ni)
                return false;
            ntfs_inode_close(ni);
            past += past > 0 || mftRunsSpill() ? 1 : 0;
        }
        return past >= further;
    }

    // A file of patterned data with names - 1 further names (name-nnn...n1, ...), its data
    // written a cluster at a time so that single free clusters take it.
    bool manyNamedFile(const std::string& name, size_t bytes, u32 names)
    {
        const std::vector<u8> data = ntfsPattern(bytes, 9);
        ntfs_inode* ni = create(name.c_str());
        bool ok = ni != nullptr;
        for (size_t at = 0; ok && at < bytes; at += m_vol->cluster_size) {
            const size_t n = std::min<size_t>(m_vol->cluster_size, bytes - at);
            ok = write(ni, nullptr, static_cast<s64>(at),
                       std::vector<u8>(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n)));
        }
        if (ni)
            ntfs_inode_close(ni);
        for (u32 i = 1; ok && i < names; ++i)
            ok = link(("/" + name).c_str(), name + "-" + std::string(20, 'n') + std::to_string(i));
        return ok;
    }

private:
    ntfs_volume* m_vol;
};

// The reparse buffer of a WOF-compressed file: tag, length 16, then the WOF and file
// provider headers (version 1, provider 2, version 1, algorithm 1).
inline std::vector<u8> wofReparse()
{
    std::vector<u8> r = {0x17, 0x00, 0x00, 0x80, 16, 0, 0, 0};
    const u32 fields[] = {1, 2, 1, 1};
    for (u32 f : fields)
        for (int i = 0; i < 4; ++i)
            r.push_back(static_cast<u8>(f >> (8 * i)));
    return r;
}

// What a clone source's system volume holds besides its files, written in-process: a 200 MiB
// sparse file with two 1 MiB blocks (larger than the volume itself), a file with a 1 MiB named
// stream, and a WOF-style reparse point with its own WofCompressedData stream.
struct InProcessContent {
    static constexpr const char* kSparseFile = "sparse.bin";
    static constexpr s64 kSparseSize = 200 << 20;
    static constexpr const char* kStreamFile = "streams.dat";
    static constexpr const char* kStreamName = "big";
    static constexpr const char* kWofFile = "kernel.dll";
    static constexpr const char* kWofStream = "WofCompressedData";

    static bool write(NtfsRawWriter& w)
    {
        ntfs_inode* sparse = w.create(kSparseFile);
        bool ok = sparse && NtfsRawWriter::truncate(sparse, kSparseSize) &&
                  NtfsRawWriter::write(sparse, nullptr, 0, ntfsPattern(1 << 20, 11)) &&
                  NtfsRawWriter::write(sparse, nullptr, 100 << 20, ntfsPattern(1 << 20, 12));
        if (sparse)
            ntfs_inode_close(sparse);
        ntfs_inode* streams = ok ? w.create(kStreamFile) : nullptr;
        ok = streams && NtfsRawWriter::write(streams, nullptr, 0, ntfsPattern(300, 13)) &&
             NtfsRawWriter::write(streams, kStreamName, 0, ntfsPattern(1 << 20, 14));
        if (streams)
            ntfs_inode_close(streams);
        ntfs_inode* wof = ok ? w.create(kWofFile) : nullptr;
        const std::vector<u8> reparse = wofReparse();
        ok = wof && NtfsRawWriter::truncate(wof, 65536) &&
             NtfsRawWriter::write(wof, kWofStream, 0, ntfsPattern(3000, 15)) &&
             ntfs_set_ntfs_reparse_data(wof, reinterpret_cast<const char*>(reparse.data()), reparse.size(), 0) == 0;
        if (wof)
            ntfs_inode_close(wof);
        return ok;
    }
};

}  // namespace TestSupport
