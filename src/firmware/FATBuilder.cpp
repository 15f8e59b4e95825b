/*
 * Builds a FAT16 image from a tree of directory and file entries rooted at m_root. addFile and
 * setBootLoader grow the tree and count refused paths, and setBootSector keeps the 512-byte
 * template the boot code comes from. write checks the contents, then chooses a cluster size, plans
 * the geometry, chains clusters in the FAT and builds the boot sector before ImageOutput receives
 * a byte. allocateClusters fills m_clusterMap, which writeData walks to lay out data in cluster
 * order. patchLdlinux needs m_dataOffset from planGeometry and the loader's first cluster from
 * allocateClusters, so the boot sector can only be built after both.
 */
#include "firmware/FATBuilder.h"

#include "base/ByteOrder.h"
#include "firmware/ImageOutput.h"
#include "firmware/LdlinuxPatch.h"
#include "runtime/CaseMapping.h"
#include "runtime/Log.h"
#include "runtime/MemoryRandomAccessStream.h"
#include "runtime/StringUtils.h"
#include "runtime/Timestamp.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <sstream>

namespace Disk {

namespace {

constexpr u32 kSectorSize = 512;
constexpr u32 kEntrySize = 32;
// The boot sector and one zeroed sector before the first FAT.
constexpr u32 kReservedSectors = 2;
// The fixed root directory area in 512-byte sectors: kRootEntries entries of 32 bytes each.
constexpr u32 kRootSectors = FATBuilder::kRootEntries * kEntrySize / kSectorSize;
// Spare space counted into the cluster total beyond what the files and directories need.
constexpr u32 kSpareBytes = 256 * 1024;
// FAT16 end-of-chain marker for a chain's last cluster.
constexpr u16 kEndOfChain = 0xFFF8;
constexpr char kVolumeLabel[] = "HWKFIRMWARE";

std::string hex(u64 value)
{
    std::ostringstream s;
    s << std::uppercase << std::hex << value;
    return s.str();
}

// strchr finds the terminating zero when asked for '\0', hence the separate test.
bool isShortNameCharacter(char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::strchr("!#$%&'()-@^_`{}~", c) != nullptr && c != '\0';
}

// An upper-case 8.3 name: 1-8 characters, optionally a dot and 1-3 more.
bool isValidShortName(const std::string& name)
{
    const size_t dot = name.find('.');
    const std::string base = name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3 || (dot != std::string::npos && ext.empty()))
        return false;
    return std::all_of(base.begin(), base.end(), isShortNameCharacter) &&
           std::all_of(ext.begin(), ext.end(), isShortNameCharacter);
}

}  // namespace

// A directory entry's time stamp in FAT's packed form.
struct FATDateTime {
    u16 time;
    u16 date;
};

namespace {

FATDateTime fatNow()
{
    const Utils::DateTime t = Utils::Timestamp().toUTC();
    FATDateTime r;
    // Packed as hour, minute, then seconds halved: 14:30:45 gives 14 * 2048 + 30 * 32 + 22 =
    // 29654.
    r.time = static_cast<u16>(t.hour * 2048 + t.minute * 32 + t.second / 2);
    // Years since 1980, then the month plus one (it counts from 0), then the day; a year before
    // 1980 has no packed form and gives 0.
    r.date = t.year < 1980 ? 0 : static_cast<u16>((t.year - 1980) * 512 + (t.month + 1) * 32 + t.day);
    return r;
}

// One 32-byte directory entry. The name is split at its last dot.
void putEntry(u8* e, const std::string& name, bool isDirectory, u32 firstCluster, u32 size, FATDateTime when)
{
    std::memset(e, ' ', 11);
    // "." and ".." are not split at their dots.
    const size_t dot = name == "." || name == ".." ? std::string::npos : name.rfind('.');
    const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    std::memcpy(e, base.data(), std::min<size_t>(base.size(), 8));
    std::memcpy(e + 8, ext.data(), std::min<size_t>(ext.size(), 3));
    for (int i = 0; i < 11; ++i)
        if (e[i] == 0)
            e[i] = ' ';
    e[11] = isDirectory ? 0x10 : 0x00;
    // Bytes 12 to 31 are cleared before the creation, access and write times, the two cluster
    // halves and the size are filled in.
    std::memset(e + 12, 0, 20);
    putLE16(e + 14, when.time);
    putLE16(e + 16, when.date);
    putLE16(e + 18, when.date);
    // High word of the first cluster, zero for any FAT16 cluster number.
    putLE16(e + 20, firstCluster >> 16);
    putLE16(e + 22, when.time);
    putLE16(e + 24, when.date);
    putLE16(e + 26, firstCluster & 0xFFFF);
    putLE32(e + 28, size);
}

}  // namespace

FATBuilderFileEntry* FATBuilder::addFile(const std::string& path, Utils::RandomAccessStream* stream)
{
    // On any refusal owned deletes the stream.
    std::unique_ptr<Utils::RandomAccessStream> owned(stream);
    std::string normal = path;
    std::replace(normal.begin(), normal.end(), '\\', '/');
    // "docs\\a.txt" becomes "/DOCS/A.TXT" after this and the upper-casing below.
    if (normal.empty() || normal[0] != '/')
        normal.insert(normal.begin(), '/');
    normal = Utils::toUpper(normal);
    if (!m_root)
        m_root = std::make_unique<FATBuilderDirEntry>(nullptr, "");

    std::vector<std::string> parts;
    Utils::split(normal.substr(1), "/", "", parts);
    auto refuse = [&](const char* why) -> FATBuilderFileEntry* {
        LOG_ERROR << "Cannot add " << path << ": " << why;
        ++m_refusedPaths;
        return nullptr;
    };
    if (parts.empty())
        return refuse("no file name");
    // Every part is checked before any directory is created, so a bad name leaves the tree as it
    // was.
    for (const std::string& part : parts)
        if (!isValidShortName(part))
            return refuse("not a valid 8.3 name");

    FATBuilderDirEntry* dir = m_root.get();
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        auto it = dir->children.find(parts[i]);
        if (it == dir->children.end()) {
            auto sub = std::make_unique<FATBuilderDirEntry>(dir, parts[i]);
            FATBuilderDirEntry* next = sub.get();
            dir->children[parts[i]] = std::move(sub);
            dir = next;
        } else if (it->second->type == FATBuilderFSEntry::typeDirectory) {
            dir = static_cast<FATBuilderDirEntry*>(it->second.get());
        } else {
            return refuse("a part of the path is a file");
        }
    }
    // A file or directory of the same name is refused; the first one stays.
    if (dir->children.count(parts.back()))
        return refuse("the name exists already");
    auto file = std::make_unique<FATBuilderFileEntry>(dir, parts.back(), owned.release());
    FATBuilderFileEntry* result = file.get();
    dir->children[parts.back()] = std::move(file);
    return result;
}

FATBuilderFileEntry* FATBuilder::setBootLoader(const std::string& path, Utils::RandomAccessStream* stream)
{
    FATBuilderFileEntry* entry = addFile(path, stream);
    if (entry)
        m_bootLoader = entry;
    return entry;
}

bool FATBuilder::setBootSector(Utils::RandomAccessStream* stream)
{
    // Cleared first, so a failed call leaves no template and checkContents refuses the image.
    m_bootSectorTemplate.clear();
    if (!stream || stream->size() != kSectorSize) {
        LOG_ERROR << "Boot Sector data size != 512";
        return false;
    }
    std::vector<u8> bytes(kSectorSize);
    if (stream->seek(0, Utils::RandomAccessStream::seekBegin) != 0 ||
        stream->read(bytes.data(), kSectorSize) != kSectorSize) {
        LOG_ERROR << "Could not read the boot sector template";
        return false;
    }
    m_bootSectorTemplate = std::move(bytes);
    return true;
}

u64 FATBuilder::dataSize(const FATBuilderFSEntry& entry) const
{
    if (entry.type == FATBuilderFSEntry::typeDirectory)
        return (static_cast<const FATBuilderDirEntry&>(entry).children.size() + 2) * kEntrySize;
    if (&entry == m_bootLoader)
        return m_loaderDataSize;
    return static_cast<const FATBuilderFileEntry&>(entry).stream->size();
}

u32 FATBuilder::clustersOf(const FATBuilderFSEntry& entry, u32 clusterSize) const
{
    return static_cast<u32>((dataSize(entry) + clusterSize - 1) / clusterSize);
}

u32 FATBuilder::clustersNeeded(u32 clusterSize) const
{
    if (!m_root)
        return 0;
    // With 1 KiB clusters the spare space adds 256 clusters.
    u64 n = kSpareBytes / clusterSize;
    std::deque<const FATBuilderFSEntry*> queue{m_root.get()};
    while (!queue.empty()) {
        const FATBuilderFSEntry* e = queue.front();
        queue.pop_front();
        n += clustersOf(*e, clusterSize);
        if (e->type == FATBuilderFSEntry::typeDirectory)
            for (const auto& [name, child] : static_cast<const FATBuilderDirEntry*>(e)->children)
                queue.push_back(child.get());
    }
    return static_cast<u32>(std::min<u64>(n, 0xFFFFFFFFull));
}

// Chains are contiguous and appended at the FAT's end: with two entries in the FAT, a 3-cluster
// file gets clusters 2, 3, 4 with fat[2] = 3, fat[3] = 4, fat[4] = end of chain. An empty file
// keeps cluster 0 and no map entry.
void FATBuilder::assignClusters(FATBuilderFSEntry& entry, std::vector<u16>& fat)
{
    const u32 count = clustersOf(entry, m_clusterSize);
    if (count == 0) {
        entry.firstCluster = 0;
        return;
    }
    entry.firstCluster = static_cast<u32>(fat.size());
    for (u32 i = 1; i < count; ++i)
        fat.push_back(static_cast<u16>(fat.size() + 1));
    fat.push_back(kEndOfChain);
    m_clusterMap[entry.firstCluster] = &entry;
}

Result FATBuilder::patchLdlinux(u8* bootSector, FATBuilderFileEntry& loader)
{
    Utils::RandomAccessStream& in = *loader.stream;
    const u64 size = in.size();
    std::vector<u8> bytes(static_cast<size_t>(size));
    if (in.seek(0, Utils::RandomAccessStream::seekBegin) != 0 ||
        in.read(bytes.data(), static_cast<u32>(size)) != size) {
        LOG_ERROR << "Could not read the boot loader " << loader.name;
        return resIOError;
    }
    // Example: cluster 5, 2 KiB clusters (4 sectors each) and the data area at sector 100 give
    // sector (5 - 2) * 4 + 100 = 112.
    const u32 firstSector = (loader.firstCluster - 2) * (m_clusterSize / kSectorSize) + m_dataOffset / kSectorSize;
    const Result r = patchLdlinuxImage(bootSector, m_bootSectorTemplate.data(), bytes, firstSector);
    if (r != resOK)
        return r;
    // The file also holds the loader's settings sectors, so they lie in its own clusters.
    bytes.resize(static_cast<size_t>(dataSize(loader)), 0);
    auto patched = std::make_unique<Utils::MemoryRandomAccessStream>();
    if (patched->write(bytes.data(), static_cast<u32>(bytes.size())) != bytes.size())
        return resIOError;
    patched->seek(0, Utils::RandomAccessStream::seekBegin);
    loader.stream = std::move(patched);
    return resOK;
}

Result FATBuilder::checkContents() const
{
    if (!m_root || m_bootSectorTemplate.size() != kSectorSize) {
        LOG_ERROR << "The FAT image needs files and a boot sector template";
        return resInvalidConfiguration;
    }
    if (m_refusedPaths > 0) {
        LOG_ERROR << m_refusedPaths << " file(s) could not be added; the image is not written";
        return resInvalidConfiguration;
    }
    // One slot of the fixed root directory is taken by the volume label entry.
    if (m_root->children.size() > kRootEntries - 1) {
        LOG_ERROR << "The root holds " << m_root->children.size() << " entries; its directory has room for "
                  << kRootEntries - 1 << " beside the volume label";
        return resOutOfSpace;
    }
    return resOK;
}

// 1. Cluster size: the smallest from 1 KiB up that keeps the cluster count within FAT16's range.
Result FATBuilder::chooseClusterSize(u32& needed)
{
    u32 c = 1024;
    u32 n = clustersNeeded(c);
    // Doubling stops when the count fits or at 64 KiB; a count that fits only at 32 KiB gives 32
    // KiB, and one that does not is refused.
    while (n > kMaximumClusters) {
        c *= 2;
        if (c >= 65536)
            break;
        n = clustersNeeded(c);
    }
    if (c >= 65536) {
        LOG_ERROR << "The files need clusters of 64 KiB or more";
        return resOutOfSpace;
    }
    m_clusterSize = c;
    needed = n;
    return resOK;
}

// 2. Geometry: reserved sectors, two FATs and the root directory before the data area.
FATBuilder::Geometry FATBuilder::planGeometry(u32 needed)
{
    Geometry g;
    g.clusters = std::max(needed, kMinimumClusters);
    // FAT bytes are 2 per cluster plus the two reserved entries, rounded up to sectors: 1,000
    // clusters need 2,004 bytes, and (2,000 + 515) / 512 = 4 sectors.
    g.fatSectors = (2 * g.clusters + 515) / kSectorSize;
    const u32 metadataSectors = kReservedSectors + 2 * g.fatSectors + kRootSectors;
    g.totalSectors = static_cast<u64>(g.clusters) * (m_clusterSize / kSectorSize) + metadataSectors;
    // m_dataOffset is in bytes; patchLdlinux and writeData locate clusters from it.
    m_dataOffset = metadataSectors * kSectorSize;
    return g;
}

// Clusters: the loader first, then breadth first from the root in name order. The FAT comes
// back sized to its sectors.
Result FATBuilder::allocateClusters(const Geometry& geometry, std::vector<u16>& fat)
{
    m_clusterMap.clear();
    // The two reserved entries, so the first data cluster is 2.
    fat = {0xFFF8, 0xFFFF};
    // Assigned first, a loader with data always starts at cluster 2.
    if (m_bootLoader)
        assignClusters(*m_bootLoader, fat);
    std::deque<FATBuilderDirEntry*> queue{m_root.get()};
    while (!queue.empty()) {
        FATBuilderDirEntry* dir = queue.front();
        queue.pop_front();
        for (auto& [name, child] : dir->children) {
            if (child.get() == m_bootLoader)
                continue;
            assignClusters(*child, fat);
            if (child->type == FATBuilderFSEntry::typeDirectory)
                queue.push_back(static_cast<FATBuilderDirEntry*>(child.get()));
        }
    }
    // allocateClusters and chooseClusterSize count clusters alike, so more allocated clusters than
    // planned is an internal error.
    if (fat.size() > static_cast<size_t>(geometry.clusters) + 2) {
        LOG_ERROR << "Allocated " << fat.size() - 2 << " clusters of " << geometry.clusters;
        return resInternalError;
    }
    // The FAT fills its sectors; entries beyond the allocated chains stay 0, marking free
    // clusters.
    fat.resize(static_cast<size_t>(geometry.fatSectors) * (kSectorSize / 2), 0);
    return resOK;
}

// Boot sector: the BIOS parameter block, then the boot code (the patched loader's, or the
// template's).
Result FATBuilder::buildBootSector(const Geometry& geometry, u8* boot)
{
    std::memset(boot, 0, kSectorSize);
    // Jump instruction and OEM name, then the BIOS parameter block.
    boot[0] = 0xEB;
    boot[1] = 0x58;
    boot[2] = 0x90;
    std::memcpy(boot + 3, "Harnwick", 8);
    putLE16(boot + 11, kSectorSize);
    boot[13] = static_cast<u8>(m_clusterSize / kSectorSize);
    putLE16(boot + 14, kReservedSectors);
    boot[16] = 2;
    putLE16(boot + 17, kRootEntries);
    // The 16-bit total sector count is 0, so the 32-bit count at offset 32 holds the size.
    putLE16(boot + 19, 0);
    boot[21] = 0xF8;
    putLE16(boot + 22, geometry.fatSectors);
    // Sectors per track and heads for CHS addressing.
    putLE16(boot + 24, 63);
    putLE16(boot + 26, 255);
    putLE32(boot + 28, 0);
    putLE32(boot + 32, static_cast<u32>(geometry.totalSectors));
    boot[36] = 0x80;
    // Extended boot signature: the serial number, label and file system type that follow are
    // valid.
    boot[38] = 0x29;
    putLE32(boot + 39, 0xEEEEEEEE);
    std::memcpy(boot + 43, kVolumeLabel, 11);
    std::memcpy(boot + 54, "FAT16   ", 8);
    boot[510] = 0x55;
    boot[511] = 0xAA;

    if (m_bootLoader)
        return patchLdlinux(boot, *m_bootLoader);
    // Without a loader, the template's boot code fills bytes 62 to 509.
    std::memcpy(boot + 62, m_bootSectorTemplate.data() + 62, 448);
    boot[504] = 0;
    return resOK;
}

// Fills the directory's entries from index `first` on (earlier ones are the caller's) and writes
// them all.
Result FATBuilder::writeDirectory(ImageOutput& out, std::vector<u8>& entries, size_t first,
                                  const FATBuilderDirEntry& dir, const FATDateTime& when) const
{
    // Entries start at index first: 1 in the root after the volume label, 2 in a subdirectory
    // after "." and "..".
    size_t i = first;
    for (const auto& [name, child] : dir.children) {
        const bool isDir = child->type == FATBuilderFSEntry::typeDirectory;
        putEntry(&entries[i++ * kEntrySize], name, isDir, child->firstCluster,
                 isDir ? 0 : static_cast<u32>(dataSize(*child)), when);
    }
    if (&dir != m_root.get())
        LOG_DEBUG << "Writing " << i << " dir entries for " << dir.name << " at 0x" << hex(out.position())
                  << " (Cluster 0x" << hex(dir.firstCluster) << ")";
    // The whole vector is written, unused entries as zeros, filling the root area or the
    // directory's clusters.
    return out.write(entries.data(), static_cast<u32>(entries.size())) ? resOK : out.error();
}

// Data, in cluster order: file contents padded to their clusters, and subdirectories.
Result FATBuilder::writeData(ImageOutput& out)
{
    const u32 c = m_clusterSize;
    for (const auto& [cluster, entry] : m_clusterMap) {
        // Data is written sequentially, so each cluster in the map must begin exactly where the
        // output is.
        if (out.position() != m_dataOffset + static_cast<u64>(cluster - 2) * c) {
            LOG_ERROR << "Cluster 0x" << hex(cluster) << " is not where its data is written";
            return resInternalError;
        }
        if (entry->type == FATBuilderFSEntry::typeFile) {
            auto* file = static_cast<FATBuilderFileEntry*>(entry);
            LOG_DEBUG << "Writing file data for " << file->name << " at 0x" << hex(out.position()) << " (Cluster 0x"
                      << hex(cluster) << ")";
            // The data area need not start on a multiple of the cluster size: pad to the end of
            // the file's own clusters.
            const u64 end = m_dataOffset + static_cast<u64>(cluster - 2 + clustersOf(*file, c)) * c;
            // For the loader, dataSize is its padded size, which the memory stream from
            // patchLdlinux holds in full.
            if (!out.copyFrom(*file->stream, dataSize(*file), file->name) || !out.zeros(end - out.position()))
                return out.error();
        } else {
            auto* dir = static_cast<FATBuilderDirEntry*>(entry);
            const FATDateTime when = fatNow();
            // Sized to the directory's whole clusters so the next cluster starts where it should.
            std::vector<u8> entries(static_cast<size_t>(clustersOf(*dir, c)) * c, 0);
            putEntry(&entries[0], ".", true, dir->firstCluster, 0, when);
            // ".." takes the parent's first cluster.
            putEntry(&entries[kEntrySize], "..", true, dir->parent ? dir->parent->firstCluster : 0, 0, when);
            const Result r = writeDirectory(out, entries, 2, *dir, when);
            if (r != resOK)
                return r;
        }
        if (!out.report())
            return resCancelled;
    }
    return resOK;
}

// Free clusters, in steps of at most 1 MiB.
Result FATBuilder::writeFreeClusters(ImageOutput& out, const Geometry& geometry)
{
    const u64 end = geometry.totalSectors * kSectorSize;
    // About 1 MiB, rounded down to whole clusters and never less than one, between progress
    // reports.
    const u64 step = std::max<u64>(m_clusterSize, 1024 * 1024 / m_clusterSize * m_clusterSize);
    while (out.position() < end) {
        if (!out.zeros(std::min<u64>(step, end - out.position())))
            return out.error();
        if (!out.report())
            return resCancelled;
    }
    LOG_DEBUG << "EOF at 0x" << hex(out.position());
    return resOK;
}

Result FATBuilder::write(Utils::RandomAccessStream* output)
{
    Result r = checkContents();
    if (r != resOK)
        return r;
    if (m_bootLoader) {
        const u64 size = m_bootLoader->stream->size();
        // Rounded up to sectors, then the settings sectors added: 1,000 bytes give 1,024 plus
        // kLoaderSettingsSectors * 512.
        m_loaderDataSize = (size + kSectorSize - 1) / kSectorSize * kSectorSize + kLoaderSettingsSectors * kSectorSize;
    }

    // Everything is planned, and the boot sector built, before the first byte is written.
    u32 needed = 0;
    r = chooseClusterSize(needed);
    if (r != resOK)
        return r;
    const Geometry geometry = planGeometry(needed);
    std::vector<u16> fat;
    r = allocateClusters(geometry, fat);
    if (r != resOK)
        return r;
    u8 boot[kSectorSize];
    r = buildBootSector(geometry, boot);
    if (r != resOK)
        return r;

    ImageOutput out(*output, progressCallback);
    r = out.begin(geometry.totalSectors * kSectorSize);
    if (r != resOK)
        return r;

    // Boot sector, second reserved sector, both FATs.
    std::vector<u8> fatBytes(fat.size() * 2);
    // FAT entries are stored little-endian.
    for (size_t i = 0; i < fat.size(); ++i)
        putLE16(&fatBytes[i * 2], fat[i]);
    // The two FATs are identical copies.
    if (!out.write(boot, kSectorSize) || !out.zeros(kSectorSize) ||
        !out.write(fatBytes.data(), static_cast<u32>(fatBytes.size())) ||
        !out.write(fatBytes.data(), static_cast<u32>(fatBytes.size())))
        return out.error();
    if (!out.report())
        return resCancelled;

    // Root directory. The volume label entry comes first: the boot sector's label must have its
    // twin here.
    const FATDateTime when = fatNow();
    std::vector<u8> rootEntries(kRootEntries * kEntrySize, 0);
    // The name comes out as spaces and is then replaced by the label.
    putEntry(&rootEntries[0], "", false, 0, 0, when);
    std::memcpy(&rootEntries[0], kVolumeLabel, 11);
    // Attribute 0x08 marks the volume label entry.
    rootEntries[11] = 0x08;
    r = writeDirectory(out, rootEntries, 1, *m_root, when);
    if (r == resOK)
        r = writeData(out);
    if (r == resOK)
        r = writeFreeClusters(out, geometry);
    return r;
}

}  // namespace Disk
