/*
 * Builds an ISO 9660 image in two phases around a CDROMBuilderLayout. collectDirectories,
 * numberDirectories, addEntries, sizePathTable and allocateSectors plan every directory, entry and
 * sector number before ImageOutput receives a byte. They must run in that order: numbering needs
 * levels and parents, entries follow the numbered order, and sector allocation sizes directories
 * from their entries. The write helpers then emit each region in ascending sector order, from the
 * zeroed system area to the file data, and turn a refused progress report into resCancelled.
 * m_files owns the streams, keyed by upper-cased path, and the setters edit the stored primary
 * volume descriptor in place.
 */
#include "firmware/CDROMBuilder.h"

#include "base/ByteOrder.h"
#include "firmware/ImageOutput.h"
#include "runtime/CaseMapping.h"
#include "runtime/Log.h"
#include "runtime/Timestamp.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace Disk {

namespace {

constexpr u32 kSector = CDROMBuilder::kSectorSize;
// Sectors 0 to 15 are the system area and are written as zeros, so the first volume descriptor is
// sector 16.
constexpr u32 kSystemAreaSectors = 16;
constexpr u32 kPrimaryDescriptorSector = 16;
// Fixed bytes of a directory record; the identifier starts at byte 33.
constexpr u32 kDirectoryRecordBase = 33;
// A "." or ".." record: 33 fixed bytes plus a one-byte identifier, already even, so
// recordLength(1) gives the same 34.
constexpr u32 kDotRecordLength = 34;
// The largest value the 32-bit data length of a directory record can hold.
constexpr u64 kLargestFile = 0xFFFFFFFFull;

struct CDROMBuilderDirectory;

// One child of a directory: a file (stream set) or a subdirectory (directory set).
struct CDROMBuilderEntry {
    std::string name;
    // The directory name for a subdirectory, or the file name with ";1" appended for a file;
    // recordLength and appendRecord use this, not name.
    std::string identifier;
    // Not owned: it points into the builder's m_files, which outlives the layout.
    Utils::RandomAccessStream* stream = nullptr;
    CDROMBuilderDirectory* directory = nullptr;
    std::string path;
    u64 size = 0;
    // First sector; a subdirectory's entry copies it from its directory in allocateSectors.
    u32 extent = 0;
    u32 sectorCount = 0;
};

struct CDROMBuilderDirectory {
    std::string path;
    std::string name;
    std::string parentPath;
    CDROMBuilderDirectory* parent = nullptr;
    // 1 for the root, one more per ancestor; the path table groups directories by it.
    u32 level = 1;
    // 1-based position in layout.ordered, so the root is 1; children's path-table records refer to
    // their parent by it.
    u32 number = 0;
    u32 extent = 0;
    u32 sectorCount = 0;
    // Byte size of the records, counting the padding that keeps records inside one sector.
    u32 size = 0;
    // In name order.
    std::map<std::string, CDROMBuilderEntry> entries;
};

// Rounds up: 2,049 bytes take 2 sectors, 0 bytes take 0.
u32 sectorsFor(u64 bytes) { return static_cast<u32>((bytes + kSector - 1) / kSector); }

void putBE16(u8* p, u16 v)
{
    p[0] = static_cast<u8>(v >> 8);
    p[1] = static_cast<u8>(v);
}
void putBE32(u8* p, u32 v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<u8>(v >> (8 * (3 - i)));
}
// ISO 9660 both-byte-order field: the little-endian copy first, then the big-endian copy right
// after it.
void putBoth16(u8* p, u16 v)
{
    putLE16(p, v);
    putBE16(p + 2, v);
}
void putBoth32(u8* p, u32 v)
{
    putLE32(p, v);
    putBE32(p + 4, v);
}
// p[3] is cast first so that shifting it into bit 31 happens on an unsigned value, not on a
// promoted int.
u32 getLE32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

// Years since 1900, the month field plus one (it counts from 0), then day and time; the last byte
// is the GMT offset, 0 because every time passed in is UTC.
void putDate7(u8* p, const Utils::DateTime& t)
{
    p[0] = static_cast<u8>(t.year - 1900);
    p[1] = static_cast<u8>(t.month + 1);
    p[2] = static_cast<u8>(t.day);
    p[3] = static_cast<u8>(t.hour);
    p[4] = static_cast<u8>(t.minute);
    p[5] = static_cast<u8>(t.second);
    p[6] = 0;
}

// Sixteen ASCII digits, the last two hundredths of a second, then a zero GMT offset; 3 March 2024
// 12:05:09.870 becomes "2024030312050987".
void putDate17(u8* p, const Utils::DateTime& t)
{
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%02d", t.year, t.month + 1, t.day, t.hour, t.minute,
                  t.second, t.millisecond / 10);
    std::memcpy(p, text, 16);
    p[16] = 0;
}

// The record is padded to an even length: "README.TXT;1" (12 characters) gives 33 + 12 + 1 = 46,
// and a 13-character identifier gives 46 with no pad.
u32 recordLength(size_t identifierLength)
{
    return kDirectoryRecordBase + static_cast<u32>(identifierLength) + (identifierLength % 2 == 0 ? 1 : 0);
}

// Appends one directory record; a record never crosses a sector boundary, so one that would is
// placed at the start of the next sector (the gap stays zero).
void appendRecord(std::vector<u8>& out, u32 extent, u32 dataLength, bool isDirectory, const std::string& identifier)
{
    const u32 length = recordLength(identifier.size());
    const size_t within = out.size() % kSector;
    // Example: with 2,000 bytes used in the current sector, a 60-byte record would end at 2,060,
    // so 48 zero bytes are added and it starts the next sector.
    if (within + length > kSector)
        out.resize(out.size() + (kSector - within), 0);
    const size_t at = out.size();
    out.resize(at + length, 0);
    u8* r = out.data() + at;
    r[0] = static_cast<u8>(length);
    putBoth32(r + 2, extent);
    putBoth32(r + 10, dataLength);
    putDate7(r + 18, Utils::Timestamp().toUTC());
    // File flag 2 marks a directory; files get no flags.
    r[25] = isDirectory ? 2 : 0;
    // Volume sequence number 1, the only volume of the set.
    putBoth16(r + 28, 1);
    r[32] = static_cast<u8>(identifier.size());
    std::memcpy(r + 33, identifier.data(), identifier.size());
}

// The byte size of a directory's records under the same placement rule as appendRecord.
u32 directorySize(const CDROMBuilderDirectory& dir)
{
    // Starts after the "." and ".." records, 68 bytes, which always fit in the first sector.
    u32 size = 2 * kDotRecordLength;
    for (const auto& [name, entry] : dir.entries) {
        const u32 length = recordLength(entry.identifier.size());
        if (size % kSector + length > kSector)
            size += kSector - size % kSector;
        size += length;
    }
    return size;
}

// Where everything goes, planned whole before the first byte is written.
struct CDROMBuilderLayout {
    // The root and every proper ancestor of a file, by path.
    std::map<std::string, std::unique_ptr<CDROMBuilderDirectory>> directories;
    // In path-table order; the root first.
    std::vector<CDROMBuilderDirectory*> ordered;
    // Files in the order their data is written.
    std::vector<CDROMBuilderEntry*> fileOrder;
    // Stays null when there is no boot image or its path names no file of the image; the catalogue
    // then points at sector 0 and no file gets the boot table.
    const CDROMBuilderEntry* bootEntry = nullptr;
    u32 pathTableSize = 0;
    // The type-L path table's first sector.
    u32 pathTableSector = 0;
    // 0 when there is no boot image.
    u32 catalogueSector = 0;
    u64 totalSectors = 0;

    CDROMBuilderDirectory* directoryOf(const std::string& path) const
    {
        auto it = directories.find(path);
        return it == directories.end() ? nullptr : it->second.get();
    }
};

using CDROMBuilderFiles = std::map<std::string, std::unique_ptr<Utils::RandomAccessStream>>;

// "A/B/C.TXT" gives "A/B"; a path without '/' gives "", the root's key.
std::string parentPathOf(const std::string& path)
{
    const size_t cut = path.rfind('/');
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

// "A/B/C.TXT" gives "C.TXT"; a path without '/' is returned whole.
std::string leafNameOf(const std::string& path)
{
    const size_t cut = path.rfind('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Directories: the root and every proper ancestor of a file, with their parents and levels.
void collectDirectories(const CDROMBuilderFiles& files, CDROMBuilderLayout& layout)
{
    auto& directories = layout.directories;
    directories[""] = std::make_unique<CDROMBuilderDirectory>();
    for (const auto& [path, stream] : files) {
        // Each '/' ends one ancestor: "A/B/C.TXT" adds "A" and "A/B", while the last component
        // stays a file.
        for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            const std::string dirPath = path.substr(0, slash);
            if (!directories.count(dirPath)) {
                auto dir = std::make_unique<CDROMBuilderDirectory>();
                dir->path = dirPath;
                dir->name = leafNameOf(dirPath);
                dir->parentPath = parentPathOf(dirPath);
                directories[dirPath] = std::move(dir);
            }
        }
    }
    // Parents are linked in a second pass, once every directory exists; the root alone keeps a
    // null parent.
    for (auto& [path, dir] : directories)
        if (!path.empty())
            dir->parent = layout.directoryOf(dir->parentPath);
    // Level counts the chain of parents, so "A/B" has level 3 and the root 1.
    for (auto& [path, dir] : directories) {
        dir->level = 1;
        for (CDROMBuilderDirectory* p = dir->parent; p; p = p->parent)
            ++dir->level;
    }
}

// Numbering in path-table order: by level, then by the parent's number, then by name.
void numberDirectories(CDROMBuilderLayout& layout)
{
    std::vector<CDROMBuilderDirectory*>& ordered = layout.ordered;
    for (auto& [path, dir] : layout.directories)
        ordered.push_back(dir.get());
    // A stable sort groups directories by level; numbers are then given one level at a time, from
    // the root down.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const CDROMBuilderDirectory* a, const CDROMBuilderDirectory* b) { return a->level < b->level; });
    for (size_t begin = 0; begin < ordered.size();) {
        size_t end = begin;
        while (end < ordered.size() && ordered[end]->level == ordered[begin]->level)
            ++end;
        // Every parent is one level up and was numbered in an earlier pass, so its number is final
        // by the time this sort reads it.
        std::sort(ordered.begin() + begin, ordered.begin() + end,
                  [](const CDROMBuilderDirectory* a, const CDROMBuilderDirectory* b) {
                      const u32 pa = a->parent ? a->parent->number : 0;
                      const u32 pb = b->parent ? b->parent->number : 0;
                      return pa != pb ? pa < pb : a->name < b->name;
                  });
        // The number is the position plus one, which is the path table's 1-based index.
        for (size_t i = begin; i < end; ++i)
            ordered[i]->number = static_cast<u32>(i + 1);
        begin = end;
    }
}

// Entries: subdirectories, then files. resInvalidParameter for a file of 4 GiB or more and for
// a file whose path is also a directory.
Result addEntries(const CDROMBuilderFiles& files, CDROMBuilderLayout& layout)
{
    // Subdirectory entries go in first so that a file with a directory's path is caught below:
    // files "A" and "A/B.TXT" make directory "A", and file "A" then collides with it.
    for (CDROMBuilderDirectory* dir : layout.ordered) {
        if (!dir->parent)
            continue;
        CDROMBuilderEntry& e = dir->parent->entries[dir->name];
        e.name = dir->name;
        e.identifier = dir->name;
        e.directory = dir;
        e.path = dir->path;
    }
    for (const auto& [path, stream] : files) {
        // Never null: collectDirectories created every ancestor of every file.
        CDROMBuilderDirectory* dir = layout.directoryOf(parentPathOf(path));
        const std::string name = leafNameOf(path);
        const u64 size = stream->size();
        if (size > kLargestFile) {
            LOG_ERROR << "File " << path << " has " << size << " bytes; ISO 9660 holds files below 4 GiB";
            return resInvalidParameter;
        }
        if (dir->entries.count(name)) {
            LOG_ERROR << "File " << path << " has the path of a directory";
            return resInvalidParameter;
        }
        CDROMBuilderEntry& e = dir->entries[name];
        e.name = name;
        e.identifier = name + ";1";
        e.stream = stream.get();
        e.path = path;
        e.size = size;
        e.sectorCount = sectorsFor(size);
    }
    return resOK;
}

// Path table: its size, which must fit one sector.
Result sizePathTable(CDROMBuilderLayout& layout)
{
    u32 size = 0;
    for (const CDROMBuilderDirectory* dir : layout.ordered)
        size += dir->parent ? 8 + static_cast<u32>(dir->name.size() + dir->name.size() % 2) : 10;
    // Only one sector is reserved for the path table, so a size of 2,048 bytes or more is refused.
    if (size >= kSector) {
        LOG_ERROR << "The path table needs " << size << " bytes, more than one sector";
        return resInternalError;
    }
    layout.pathTableSize = size;
    return resOK;
}

// Sector allocation: descriptors, path table, directories, boot catalogue, then file data.
Result allocateSectors(u32 descriptorCount, bool hasBootImage, CDROMBuilderLayout& layout)
{
    // Without a boot image the descriptors are the primary one and the terminator, so the path
    // table is sector 18; a boot record moves it to 19.
    u32 next = kSystemAreaSectors + descriptorCount;
    layout.pathTableSector = next;
    next += sectorsFor(layout.pathTableSize);
    // Directories get consecutive sectors in path-table order, the same order writeDirectories
    // writes them.
    for (CDROMBuilderDirectory* dir : layout.ordered) {
        dir->size = directorySize(*dir);
        dir->sectorCount = sectorsFor(dir->size);
        dir->extent = next;
        next += dir->sectorCount;
    }
    // Entry extents are copied only after every directory is placed, because a child may come
    // later in the order than its parent.
    for (CDROMBuilderDirectory* dir : layout.ordered)
        for (auto& [name, e] : dir->entries)
            if (e.directory) {
                e.extent = e.directory->extent;
                e.sectorCount = e.directory->sectorCount;
            }
    layout.catalogueSector = hasBootImage ? next : 0;
    if (hasBootImage)
        ++next;
    // File data follows in path-table order of the directories and name order within each, the
    // order writeFileData replays through fileOrder; an empty file takes no sector and shares the
    // next file's extent.
    for (CDROMBuilderDirectory* dir : layout.ordered)
        for (auto& [name, e] : dir->entries)
            if (!e.directory) {
                e.extent = next;
                next += e.sectorCount;
                layout.fileOrder.push_back(&e);
            }
    layout.totalSectors = next;
    // Sector numbers are 32-bit fields in the descriptors and records.
    if (layout.totalSectors > 0xFFFFFFFFull) {
        LOG_ERROR << "The image would need " << layout.totalSectors << " sectors";
        return resInvalidParameter;
    }
    return resOK;
}

// The boot image's entry, when it is a file of the image.
const CDROMBuilderEntry* findBootEntry(const std::string& bootImagePath, const CDROMBuilderLayout& layout)
{
    const CDROMBuilderDirectory* dir = layout.directoryOf(parentPathOf(bootImagePath));
    if (!dir)
        return nullptr;
    auto it = dir->entries.find(leafNameOf(bootImagePath));
    return it != dir->entries.end() && !it->second.directory ? &it->second : nullptr;
}

// Primary volume descriptor: the stored one, completed with the layout's numbers and dates.
Result writePrimaryVolumeDescriptor(ImageOutput& out, u8* d, const CDROMBuilderLayout& layout,
                                    const Utils::DateTime& now)
{
    // numberDirectories put the root first.
    const CDROMBuilderDirectory* root = layout.ordered.front();
    // Volume space size: the total sector count of the image.
    putBoth32(d + 80, static_cast<u32>(layout.totalSectors));
    putBoth32(d + 132, layout.pathTableSize);
    // Location of the type-L path table; the fields after it are set to 0.
    putLE32(d + 140, layout.pathTableSector);
    putLE32(d + 144, 0);
    putLE32(d + 148, 0);
    putLE32(d + 152, 0);
    // The root's own directory record, with a one-byte zero identifier, as the "." record inside
    // the root holds it too.
    u8* rootRecord = d + 156;
    std::memset(rootRecord, 0, kDotRecordLength);
    rootRecord[0] = kDotRecordLength;
    putBoth32(rootRecord + 2, root->extent);
    // A directory's data length is its whole sectors, matching what writeDirectories writes.
    putBoth32(rootRecord + 10, root->sectorCount * kSector);
    putDate7(rootRecord + 18, now);
    rootRecord[25] = 2;
    putBoth16(rootRecord + 28, 1);
    rootRecord[32] = 1;
    // Creation and modification dates; the expiration date below is all '0' digits with a zero
    // offset.
    putDate17(d + 813, now);
    putDate17(d + 830, now);
    std::memcpy(d + 847, "0000000000000000", 16);
    d[863] = 0;
    putDate17(d + 864, now);
    // d is the builder's stored descriptor, so these layout fields stay in it after write and are
    // overwritten by the next write.
    if (!out.write(d, kSector))
        return out.error();
    return out.report() ? resOK : resCancelled;
}

// Boot record (when there is a boot image) and the set terminator.
Result writeBootRecordAndTerminator(ImageOutput& out, bool hasBootImage, const CDROMBuilderLayout& layout)
{
    std::vector<u8> sector(kSector, 0);
    if (hasBootImage) {
        // Type 0 (boot record) is left by the zero fill; "CD001" and version 1 follow as in every
        // volume descriptor.
        std::memcpy(&sector[1], "CD001", 5);
        sector[6] = 1;
        std::memcpy(&sector[7], kBootRecordSystemId, sizeof(kBootRecordSystemId) - 1);
        // The El Torito catalogue pointer: the sector allocateSectors reserved.
        putLE32(&sector[71], layout.catalogueSector);
        if (!out.write(sector.data(), kSector))
            return out.error();
    }
    if (!out.report())
        return resCancelled;

    std::fill(sector.begin(), sector.end(), 0);
    // Type 255 ends the descriptor set.
    sector[0] = 255;
    std::memcpy(&sector[1], "CD001", 5);
    sector[6] = 1;
    if (!out.write(sector.data(), kSector))
        return out.error();
    return out.report() ? resOK : resCancelled;
}

// Type-L path table, padded to its sector.
Result writePathTable(ImageOutput& out, const CDROMBuilderLayout& layout)
{
    for (const CDROMBuilderDirectory* dir : layout.ordered) {
        std::vector<u8> rec;
        // The root's identifier is one zero byte.
        const std::string id = dir->parent ? dir->name : std::string(1, '\0');
        rec.resize(8 + id.size() + id.size() % 2, 0);
        rec[0] = static_cast<u8>(id.size());
        putLE32(&rec[2], dir->extent);
        // Parent number; the root refers to itself, number 1.
        putLE16(&rec[6], static_cast<u16>(dir->parent ? dir->parent->number : dir->number));
        std::memcpy(&rec[8], id.data(), id.size());
        if (!out.write(rec.data(), static_cast<u32>(rec.size())))
            return out.error();
        if (!out.report())
            return resCancelled;
    }
    // Fills the rest of the single sector sizePathTable allowed for.
    if (!out.padTo(kSector))
        return out.error();
    return out.report() ? resOK : resCancelled;
}

// Directories: "." and ".." first, then the entries in name order.
Result writeDirectories(ImageOutput& out, const CDROMBuilderLayout& layout)
{
    for (const CDROMBuilderDirectory* dir : layout.ordered) {
        std::vector<u8> records;
        records.reserve(dir->sectorCount * kSector);
        // The root's ".." record refers to the root itself.
        const CDROMBuilderDirectory* parent = dir->parent ? dir->parent : dir;
        appendRecord(records, dir->extent, dir->sectorCount * kSector, true, std::string(1, '\0'));
        appendRecord(records, parent->extent, parent->sectorCount * kSector, true, std::string(1, '\1'));
        for (const auto& [name, e] : dir->entries)
            appendRecord(records, e.extent,
                         e.directory ? e.sectorCount * kSector : static_cast<u32>(e.size), e.directory != nullptr,
                         e.identifier);
        // Pads the last sector so the next directory starts on the extent allocateSectors gave it.
        records.resize(static_cast<size_t>(dir->sectorCount) * kSector, 0);
        if (!out.write(records.data(), static_cast<u32>(records.size())))
            return out.error();
        if (!out.report())
            return resCancelled;
    }
    return resOK;
}

// Boot catalogue: validation entry and the initial/default entry.
Result writeBootCatalogue(ImageOutput& out, u32 bootLoadSize, const CDROMBuilderLayout& layout)
{
    std::vector<u8> sector(kSector, 0);
    // Validation entry header id 1, with platform 0 left by the zero fill.
    sector[0] = 1;
    sector[30] = 0x55;
    sector[31] = 0xAA;
    // The sixteen 16-bit little-endian words must sum to zero: here they are 0x0001 and 0xAA55,
    // sum 0xAA56, so the checksum word is 0x10000 - 0xAA56 = 0x55AA.
    u16 sum = 0;
    for (int i = 0; i < 32; i += 2)
        sum = static_cast<u16>(sum + (sector[i] | (sector[i + 1] << 8)));
    putLE16(&sector[28], static_cast<u16>(0x10000 - sum));
    u8* entry = &sector[32];
    // Initial entry: 0x88 marks it bootable, and media type 0 from the zero fill means no
    // emulation.
    entry[0] = 0x88;
    // Number of 512-byte sectors the firmware loads.
    putLE16(entry + 6, static_cast<u16>(bootLoadSize));
    putLE32(entry + 8, layout.bootEntry ? layout.bootEntry->extent : 0);
    if (!out.write(sector.data(), kSector))
        return out.error();
    return out.report() ? resOK : resCancelled;
}

// The boot image, read whole and given its boot information table.
Result writeBootImage(ImageOutput& out, const CDROMBuilderEntry& e)
{
    // The buffer is rounded up to whole sectors, with zeros after the file's bytes.
    std::vector<u8> image(static_cast<size_t>(e.sectorCount) * kSector, 0);
    if (e.stream->seek(0, Utils::RandomAccessStream::seekBegin) != 0 ||
        e.stream->read(image.data(), static_cast<u32>(e.size)) != e.size) {
        LOG_ERROR << "Could not read the boot image " << e.path;
        return resIOError;
    }
    // Fields that would lie beyond a very short image are skipped.
    auto patch = [&](size_t offset, u32 value) {
        if (offset + 4 <= image.size())
            putLE32(&image[offset], value);
    };
    u32 checksum = 0;
    // The checksum adds every 32-bit little-endian word from byte 64 to the padded end; the fields
    // patched below lie before 64, so patching does not change it.
    for (size_t i = 64; i + 4 <= image.size(); i += 4)
        checksum += getLE32(&image[i]);
    // Boot information table: primary descriptor sector, the image's own sector, its padded
    // length, then the checksum.
    patch(8, kPrimaryDescriptorSector);
    patch(12, e.extent);
    patch(16, static_cast<u32>(image.size()));
    patch(20, checksum);
    return out.write(image.data(), static_cast<u32>(image.size())) ? resOK : out.error();
}

// File data; the boot image gets its boot information table on the way.
Result writeFileData(ImageOutput& out, const CDROMBuilderLayout& layout)
{
    for (const CDROMBuilderEntry* e : layout.fileOrder) {
        // Only the boot entry is read whole and patched; every other file is copied from its
        // stream.
        if (e == layout.bootEntry) {
            const Result r = writeBootImage(out, *e);
            if (r != resOK)
                return r;
        } else if (!out.copyFrom(*e->stream, e->size, e->path) || !out.padTo(kSector)) {
            return out.error();
        }
        if (!out.report())
            return resCancelled;
    }
    return resOK;
}

}  // namespace

CDROMBuilder::CDROMBuilder() { reset(); }

// reset clears m_files, which deletes every stream it owns.
CDROMBuilder::~CDROMBuilder() { reset(); }

void CDROMBuilder::reset()
{
    m_files.clear();
    m_hasBootImage = false;
    m_bootImagePath.clear();
    m_bootLoadSize = 0;
    u8* d = m_primaryVolumeDescriptor;
    std::memset(d, 0, kSectorSize);
    // Type 1 primary descriptor, "CD001", version 1; offsets 120, 124 and 128 get volume set size
    // 1, sequence number 1 and the 2,048-byte block size.
    d[0] = 1;
    std::memcpy(d + 1, "CD001", 5);
    d[6] = 1;
    putBoth16(d + 120, 1);
    putBoth16(d + 124, 1);
    putBoth16(d + 128, static_cast<u16>(kSectorSize));
    // File structure version 1.
    d[881] = 1;
    // Every identifier field starts as spaces.
    setSystemID("");
    setVolumeID("");
    setVolumeSetID("");
    setPublisherID("");
    setDataPreparerID("");
    setApplicationID("");
    setCopyrightFileID("");
    setAbstractFileID("");
    setBibliographicFileID("");
}

void CDROMBuilder::addFile(const std::string& path, Utils::RandomAccessStream* stream)
{
    // The upper-cased key makes "docs/a.txt" and "DOCS/A.TXT" one file; reset deletes the stream
    // the key held before.
    m_files[Utils::toUpper(path)].reset(stream);
}

void CDROMBuilder::setBootImage(const std::string& path, Utils::RandomAccessStream* stream)
{
    addFile(path, stream);
    m_bootImagePath = Utils::toUpper(path);
    m_hasBootImage = true;
    // 4 sectors of 512 bytes, one 2,048-byte sector of the image.
    m_bootLoadSize = kBootLoadSize;
}

void CDROMBuilder::setIdentifier(u32 offset, u32 width, const std::string& text)
{
    // Text is cut to the field and the rest filled with spaces: setVolumeID("DISK") stores "DISK"
    // and 28 spaces.
    const size_t n = std::min<size_t>(text.size(), width);
    std::memcpy(m_primaryVolumeDescriptor + offset, text.data(), n);
    std::memset(m_primaryVolumeDescriptor + offset + n, ' ', width - n);
}

void CDROMBuilder::setSystemID(const std::string& text) { setIdentifier(8, 32, text); }
void CDROMBuilder::setVolumeID(const std::string& text) { setIdentifier(40, 32, text); }
void CDROMBuilder::setVolumeSetID(const std::string& text) { setIdentifier(190, 128, text); }
void CDROMBuilder::setPublisherID(const std::string& text) { setIdentifier(318, 128, text); }
void CDROMBuilder::setDataPreparerID(const std::string& text) { setIdentifier(446, 128, text); }
void CDROMBuilder::setApplicationID(const std::string& text) { setIdentifier(574, 128, text); }
void CDROMBuilder::setCopyrightFileID(const std::string& text) { setIdentifier(702, 37, text); }
void CDROMBuilder::setAbstractFileID(const std::string& text) { setIdentifier(739, 37, text); }
void CDROMBuilder::setBibliographicFileID(const std::string& text) { setIdentifier(776, 37, text); }

Result CDROMBuilder::write(Utils::RandomAccessStream* output)
{
    const Utils::DateTime now = Utils::Timestamp().toUTC();
    // Primary descriptor and terminator, plus the boot record when there is a boot image.
    const u32 descriptorCount = m_hasBootImage ? 3 : 2;

    CDROMBuilderLayout layout;
    collectDirectories(m_files, layout);
    numberDirectories(layout);
    Result r = addEntries(m_files, layout);
    if (r == resOK)
        r = sizePathTable(layout);
    if (r == resOK)
        r = allocateSectors(descriptorCount, m_hasBootImage, layout);
    if (r != resOK)
        return r;
    if (m_hasBootImage)
        layout.bootEntry = findBootEntry(m_bootImagePath, layout);

    ImageOutput out(*output, progressCallback);
    // The output is sized to the whole image before any region is written.
    r = out.begin(layout.totalSectors * kSector);
    if (r != resOK)
        return r;
    if (!out.report())
        return resCancelled;

    // System area.
    if (!out.zeros(kSystemAreaSectors * kSector))
        return out.error();

    r = writePrimaryVolumeDescriptor(out, m_primaryVolumeDescriptor, layout, now);
    if (r == resOK)
        r = writeBootRecordAndTerminator(out, m_hasBootImage, layout);
    if (r == resOK)
        r = writePathTable(out, layout);
    if (r == resOK)
        r = writeDirectories(out, layout);
    if (r == resOK && m_hasBootImage)
        r = writeBootCatalogue(out, m_bootLoadSize, layout);
    if (r == resOK)
        r = writeFileData(out, layout);
    return r;
}

}  // namespace Disk
