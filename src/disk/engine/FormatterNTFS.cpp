#include "disk/engine/FormatterNTFS.h"

#include "base/ByteOrder.h"
#include "disk/model/CloneUtils.h"
#include "disk/layout/NTFSRunList.h"
#include "disk/model/NTFSTemplateImage.h"
#include "disk/layout/Section.h"
#include "disk/engine/TransferCause.h"
#include "runtime/Log.h"
#include "runtime/Random.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace Clone {

namespace {

using Disk::readLE16;
using Disk::readLE32;
using Disk::readLE64;

constexpr u32 kSectorSize = 512;
constexpr u32 kSectorsPerCluster = 8;
constexpr u32 kClusterSize = kSectorSize * kSectorsPerCluster;
constexpr u32 kRecordSize = 1024;
constexpr u32 kBitmapRecord = 6;
// The update sequence keeps its check bytes in the last two bytes of each sector of a record;
// the rebuilt attributes stay in front of the first ones, so the sequence needs no change.
constexpr u32 kRecordAttributeLimit = 510;
constexpr u32 kEndMarker = 0xFFFFFFFF;
constexpr u32 kFileNameType = 0x30;
constexpr u32 kDataType = 0x80;
// The further bitmap clusters are looked for from this cluster on, in whole bitmap bytes.
constexpr u64 kBitmapSearchStart = 64;
// NTFS numbers clusters in 32 bits.
constexpr u64 kMaxClusters = 0xFFFFFFFF;

u64 roundUpTo(u64 value, u64 multiple) { return (value + multiple - 1) / multiple * multiple; }

void setBit(std::vector<u8>& bits, u64 n) { bits[n / 8] |= static_cast<u8>(1u << (n % 8)); }
void clearBit(std::vector<u8>& bits, u64 n) { bits[n / 8] &= static_cast<u8>(~(1u << (n % 8))); }

// The new volume's size in the units its metadata count.
struct Geometry {
    u64 totalSectors = 0;    // the boot sector's count; the partition's last sector is left for the backup
    u64 clusters = 0;        // clusters of the volume
    u64 bitmapBytes = 0;     // $Bitmap data size: a bit per cluster, in whole 8-byte words
    u64 bitmapClusters = 0;  // clusters that hold it
};

// Where the template keeps what the formatter patches, read from its boot sector.
struct TemplateLayout {
    u64 clusters = 0;      // the template volume's cluster count
    size_t record = 0;     // byte offset of the $Bitmap file record
};

// The $Bitmap of the new volume and the clusters it is written to.
struct NewBitmap {
    std::vector<u8> bytes;
    NTFSRunList runs;
};

Result corrupt(const char* what)
{
    LOG_WARNING << what;
    return resCorruptedFileSystem;
}

Result readLayout(const std::vector<u8>& image, TemplateLayout& layout)
{
    const u8* boot = image.data();
    if (readLE16(boot + 11) != kSectorSize || boot[13] != kSectorsPerCluster)
        return corrupt("NTFS Image must have 512-byte sectors and 8 sectors per cluster");
    layout.clusters = readLE64(boot + 40) / kSectorsPerCluster;
    const u64 mftCluster = readLE32(boot + 48);
    const u64 record = mftCluster * kClusterSize + kBitmapRecord * kRecordSize;
    if (record + kRecordSize > image.size())
        return corrupt("NTFS Image's $Bitmap MFT entry lies outside the image");
    layout.record = static_cast<size_t>(record);
    return resOK;
}

// The template's bitmap bytes, cleared past its own clusters and set past the new volume's end,
// with the further clusters a larger bitmap needs found and marked. Nothing is written here.
Result buildBitmap(const std::vector<u8>& image, const TemplateLayout& layout, const Geometry& g,
                   u64 imageCluster, u64 initialized, NewBitmap& bitmap)
{
    if (initialized > kClusterSize || (imageCluster + 1) * kClusterSize > image.size() ||
        initialized * 8 < layout.clusters)
        return corrupt("NTFS Image's $Bitmap data does not cover the image");
    if (layout.clusters > g.clusters)
        return corrupt("NTFS Image claims more clusters than the volume made from it");
    bitmap.bytes.assign(g.bitmapClusters * kClusterSize, 0);
    std::memcpy(bitmap.bytes.data(), image.data() + imageCluster * kClusterSize, initialized);
    for (u64 n = layout.clusters; n < initialized * 8; ++n)
        clearBit(bitmap.bytes, n);
    for (u64 n = g.clusters; n < g.bitmapBytes * 8; ++n)
        setBit(bitmap.bytes, n);

    bitmap.runs.clear();
    bitmap.runs.append(NTFSRunList::Extent(imageCluster, 1));
    const u64 more = g.bitmapClusters - 1;
    if (more > 0) {
        // The first byte-aligned place whose bitmap bytes show `more` free clusters. Bits past the
        // volume's end are set, so a place reaching past it fails like a used one.
        bool found = false;
        u64 position = kBitmapSearchStart;
        while (!found && position + 8 < g.clusters) {
            const u64 firstByte = position / 8;
            const u64 endByte = (position + more + 7) / 8;
            if (endByte > g.bitmapBytes)
                break;
            found = true;
            for (u64 b = firstByte; b < endByte; ++b) {
                if (bitmap.bytes[b] != 0) {
                    position = (b + 1) * 8;
                    found = false;
                    break;
                }
            }
        }
        if (!found) {
            LOG_WARNING << "No free room for " << more << " further $Bitmap clusters in a volume of "
                        << g.clusters << " clusters";
            return resInternalError;
        }
        bitmap.runs.append(NTFSRunList::Extent(position, more));
    }
    for (const NTFSRunList::Extent& run : bitmap.runs.extents())
        for (u64 n = run.start; n < run.end; ++n)
            setBit(bitmap.bytes, n);
    return resOK;
}

// The $Bitmap record rebuilt from the template's own into target (a copy of it): the sizes of its
// $FILE_NAME and $DATA follow the new bitmap, whose bytes and clusters come out in bitmap.
Result rebuildBitmapRecord(const std::vector<u8>& image, const TemplateLayout& layout, const Geometry& g,
                           u8* target, NewBitmap& bitmap)
{
    const u8* source = image.data() + layout.record;
    const u32 firstAttribute = readLE16(source + 20);
    const u32 end = readLE32(source + 24);
    if (end > kRecordSize || firstAttribute >= end)
        return corrupt("NTFS Image's $Bitmap MFT entry has no attributes within its size");

    const u64 allocated = g.bitmapClusters * kClusterSize;
    bool haveData = false;
    std::vector<u8> rebuilt;
    u32 p = firstAttribute;
    for (;;) {
        if (end - p < 4)
            return corrupt("MFT Entry attribute list extends beyond real entry size(1)");
        const u32 type = readLE32(source + p);
        if (type == kEndMarker)
            break;
        if (end - p < 16)
            return corrupt("MFT Entry attribute list extends beyond real entry size(2)");
        const u32 length = readLE32(source + p + 4);
        // A length below a header would never move the walk on.
        if (length < 16 || length > end - p)
            return corrupt("MFT Entry attribute list extends beyond real entry size(3)");
        const u8* attribute = source + p;
        const bool resident = attribute[8] == 0;
        const size_t at = rebuilt.size();
        if (type == kFileNameType && resident) {
            const u32 value = readLE16(attribute + 20);
            if (value + 56 > length)
                return corrupt("NTFS Image's $Bitmap file name attribute is too short");
            rebuilt.insert(rebuilt.end(), attribute, attribute + length);
            putLE64(rebuilt.data() + at + value + 40, allocated);
            putLE64(rebuilt.data() + at + value + 48, g.bitmapBytes);
        } else if (type == kDataType && !resident) {
            const u32 mappingPairs = readLE16(attribute + 32);
            if (mappingPairs < 64 || mappingPairs > length)
                return corrupt("NTFS Image's $Bitmap data attribute has no run list within it");
            NTFSRunList runs;
            const u8* stopped = nullptr;
            const Result decoded = runs.decode(attribute + mappingPairs, attribute + length, &stopped);
            if (decoded != resOK) {
                LOG_WARNING << "Could not parse runlist: " << decoded;
                return decoded;
            }
            if (runs.clusterCount() != 1) {
                LOG_WARNING << (runs.clusterCount() > 1 ? "Source image has a bitmap larger than 1 cluster"
                                                        : "Source image has no bitmap cluster");
                return resInternalError;
            }
            const Result built = buildBitmap(image, layout, g, runs.extents()[0].start, readLE64(attribute + 56), bitmap);
            if (built != resOK)
                return built;
            rebuilt.insert(rebuilt.end(), attribute, attribute + mappingPairs);
            u8* header = rebuilt.data() + at;
            putLE64(header + 24, g.bitmapClusters - 1);
            putLE64(header + 40, allocated);
            putLE64(header + 48, g.bitmapBytes);
            putLE64(header + 56, g.bitmapBytes);
            std::vector<u8> encoded;
            bitmap.runs.encode(encoded);
            rebuilt.insert(rebuilt.end(), encoded.begin(), encoded.end());
            rebuilt.resize(at + roundUpTo(rebuilt.size() - at, 8), 0);
            putLE32(rebuilt.data() + at + 4, static_cast<u32>(rebuilt.size() - at));
            haveData = true;
        } else {
            rebuilt.insert(rebuilt.end(), attribute, attribute + length);
        }
        p += length;
    }
    if (!haveData)
        return corrupt("NTFS Image's $Bitmap MFT entry has no non-resident data attribute");
    const u32 marker = firstAttribute + static_cast<u32>(rebuilt.size());
    if (marker + 4 > kRecordAttributeLimit)
        return corrupt("Rebuilt $Bitmap MFT entry does not fit in front of its update sequence");
    std::memcpy(target + firstAttribute, rebuilt.data(), rebuilt.size());
    putLE32(target + marker, kEndMarker);
    putLE32(target + 24, static_cast<u32>(roundUpTo(marker + 4, 8)));
    return resOK;
}

}  // namespace

FormatterNTFS::FormatterNTFS() : Formatter("NTFS"), m_image(sharedNTFSTemplateImage()) {}

FormatterNTFS::FormatterNTFS(std::vector<u8> image)
    : Formatter("NTFS"), m_image(std::make_shared<const std::vector<u8>>(std::move(image)))
{
}

FormatterNTFS::~FormatterNTFS() = default;

Result FormatterNTFS::format(Utils::BlockWriter& writer, u64 firstLBA, u64 size)
{
    m_cause = {};
    const std::vector<u8>& image = *m_image;
    // A template of any other size did not come out of its stream whole.
    if (image.size() != kNTFSTemplateSize) {
        LOG_WARNING << "NTFS Image not set";
        return resInvalidConfiguration;
    }
    if (size < image.size()) {
        LOG_WARNING << "Size must be at least " << image.size() << " bytes";
        return resInvalidConfiguration;
    }
    if (writer.blockSize() != kSectorSize) {
        LOG_WARNING << "Target sector size must be 512 bytes";
        return resNotImplemented;
    }
    if (firstLBA > 0xFFFFFFFFull) {
        LOG_WARNING << "Filesystem start sector must fit in 32 bits, " << firstLBA << " is too large";
        return resInvalidConfiguration;
    }
    const u64 sectors = size / kSectorSize;
    if (writer.blockCount() < sectors) {
        u64 targetBytes;
        if (!Disk::multiplyFits(writer.blockCount(), writer.blockSize(), targetBytes))
            targetBytes = ~u64(0);
        LOG_WARNING << "File system of size " << size << " will not fit in target of size " << targetBytes;
        return resInvalidConfiguration;
    }

    Geometry g;
    g.totalSectors = sectors - 1;
    g.clusters = g.totalSectors / kSectorsPerCluster;
    if (g.clusters > kMaxClusters) {
        LOG_WARNING << "File system of size " << size << " needs " << g.clusters
                    << " clusters; NTFS holds at most " << kMaxClusters;
        return resInvalidConfiguration;
    }
    g.bitmapBytes = roundUpTo((g.clusters + 7) / 8, 8);
    g.bitmapClusters = (g.bitmapBytes + kClusterSize - 1) / kClusterSize;

    TemplateLayout layout;
    Result r = readLayout(image, layout);
    if (r != resOK)
        return r;

    // What differs from the template (its boot sector, its $Bitmap record and the bitmap's first
    // cluster) is made in copies of those pieces; the rest is written from the template itself.
    std::vector<u8> boot(image.begin(), image.begin() + kSectorSize);
    putLE32(boot.data() + 28, static_cast<u32>(firstLBA));
    putLE64(boot.data() + 40, g.totalSectors);
    putLE64(boot.data() + 72, Utils::random64());
    std::vector<u8> record(image.begin() + static_cast<ptrdiff_t>(layout.record),
                           image.begin() + static_cast<ptrdiff_t>(layout.record + kRecordSize));
    NewBitmap bitmap;
    r = rebuildBitmapRecord(image, layout, g, record.data(), bitmap);
    if (r != resOK)
        return r;
    const u64 firstBitmapCluster = bitmap.runs.extents()[0].start;
    struct Piece {
        u64 offset;
        u64 length;
        const u8* bytes;
    };
    std::vector<Piece> pieces = {{0, kSectorSize, boot.data()},
                                 {layout.record, kRecordSize, record.data()},
                                 {firstBitmapCluster * kClusterSize, kClusterSize, bitmap.bytes.data()}};
    std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
    for (size_t i = 1; i < pieces.size(); ++i)
        if (pieces[i].offset < pieces[i - 1].offset + pieces[i - 1].length)
            return corrupt("NTFS Image's $Bitmap data overlaps its boot sector or its $Bitmap record");
    u64 at = 0;
    auto write = [&](u64 offset, u64 length, const u8* bytes) {
        if (r != resOK || length == 0)
            return;
        r = writer.writeBlocks(offset / kSectorSize, static_cast<u32>(length / kSectorSize), bytes);
        if (r != resOK) {
            m_cause = transferCause(r, "write of the new file system at LBA " + std::to_string(firstLBA));
            LOG_WARNING << "Could not write image blocks: " << r;
        }
    };
    for (const Piece& piece : pieces) {
        write(at, piece.offset - at, image.data() + at);
        write(piece.offset, piece.length, piece.bytes);
        at = piece.offset + piece.length;
    }
    write(at, image.size() - at, image.data() + at);
    if (r != resOK)
        return r;
    r = writer.writeBlocks(g.totalSectors, 1, boot.data());
    if (r != resOK) {
        m_cause = transferCause(r, "write of the boot sector copy at LBA " + std::to_string(firstLBA + g.totalSectors));
        LOG_WARNING << "Could not write boot sector copy: " << r;
        return r;
    }
    u64 written = 0;
    for (const NTFSRunList::Extent& run : bitmap.runs.extents()) {
        r = writer.writeBlocks(run.start * kSectorsPerCluster, static_cast<u32>(run.length() * kSectorsPerCluster),
                               bitmap.bytes.data() + written * kClusterSize);
        if (r != resOK) {
            m_cause = transferCause(r, "write of the cluster bitmap at LBA " +
                                           std::to_string(firstLBA + run.start * kSectorsPerCluster));
            LOG_WARNING << "Could not write bitmap data blocks: " << r;
            return r;
        }
        written += run.length();
    }
    LOG_DEBUG << "NTFS volume of " << g.clusters << " clusters at LBA " << firstLBA << ", $Bitmap of "
              << g.bitmapBytes << " bytes in " << bitmap.runs.extents().size() << " run(s)";
    return resOK;
}

}  // namespace Clone
