#include "disk/layout/NTFSSection.h"

#include "disk/layout/NTFSRunList.h"
#include "runtime/Log.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace Disk {

SectionNTFSFileSystem::SectionNTFSFileSystem(Section* parent, u64 length)
    : SectionFileSystem(parent, SectionType::NTFSFileSystem, length), m_bootSector(readBootSector())
{
}

u64 SectionNTFSFileSystem::dataLength() const
{
    u64 length;
    if (!multiplyFits(bytesPerSector(), totalSectors(), length) || length > size())
        return size();
    return length;
}

void SectionNTFSFileSystem::describe(Utils::TextVariables& variables) const
{
    variables.set("SectorsPerCluster", sectorsPerCluster());
    variables.set("BytesPerSector", bytesPerSector());
    variables.set("NumberOfSectors", totalSectors());
    variables.set("ClusterSize", clusterSize());
    variables.set("ClusterCount", clusterSize() == 0 ? u64(0) : totalSectors() / sectorsPerCluster());
    SectionFileSystem::describe(variables);
}

bool isNTFSBootSector(const u8* sector, u64& length)
{
    if (!sector || std::memcmp(sector + 3, "NTFS    ", 8) != 0)
        return false;
    const u32 bps = readLE16(sector + 11);
    if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096)
        return false;
    u64 volume;
    const bool fits = multiplyFits(readLE64(sector + 40), bps, volume);
    if (fits && volume < length && length - volume == bps)
        return true;
    if (!fits || volume > length) {
        LOG_WARNING << "NTFS volume of " << readLE64(sector + 40) << " sectors of " << bps
                    << " bytes claims more than its section of " << length << " bytes; clipped";
        return true;
    }
    length = volume;
    return true;
}

}  // namespace Disk

namespace Disk {

namespace {

constexpr u32 kMFTRecordOfVolume = 3;
constexpr u32 kMFTRecordOfBitmap = 6;
constexpr u32 kAttributeVolumeInformation = 0x70;
constexpr u32 kAttributeData = 0x80;
constexpr u32 kAttributeList = 0x20;
constexpr u32 kAttributeFileName = 0x30;
constexpr u32 kAttributeStandardInformation = 0x10;
constexpr u32 kAttributeSecurityDescriptor = 0x50;
constexpr u32 kAttributeIndexRoot = 0x90;
constexpr u32 kAttributeIndexAllocation = 0xA0;
constexpr u32 kAttributeBitmap = 0xB0;
constexpr u32 kAttributeExtendedAttributes = 0xE0;
// Records 0-23 are the volume's own metadata files (and those kept for them); record 11 is
// $Extend, whose files ($UsnJrnl, $Quota, ...) are metadata too.
constexpr u64 kFirstUserRecord = 24;
constexpr u64 kMFTRecordOfExtend = 11;
constexpr u64 kMFTRecordOfRoot = 5;
// $Secure: the copy carries the descriptors it holds, so its clusters stay counted as used.
constexpr u64 kMFTRecordOfSecure = 9;
constexpr u16 kRecordIsDirectory = 0x0002;
// What an index entry of a name takes besides the name's $FILE_NAME value: the entry's header.
constexpr u64 kIndexEntryHeader = 0x10;
// A name's entry in a node above the leaves also carries the number of the block below it.
constexpr u64 kIndexNodePointer = 8;
// What an index block keeps for itself (its headers and update sequence): the rest holds entries.
constexpr u64 kIndexBlockOwnBytes = 64;
// The entry that ends a leaf's entries, and a node's (which points to a block too).
constexpr u64 kIndexEndEntry = 16;
constexpr u64 kIndexNodeEndEntry = kIndexEndEntry + kIndexNodePointer;
// What a folder's record on the copy takes besides the other attributes its source record has and
// the entries its index root keeps: the record's header, a standard information of 72 bytes,
// the index root's attribute header, name and headers, its end entry (one that points to a block,
// the larger) and the end of the record.
constexpr u64 kCopyRecordHeader = 56;
constexpr u64 kCopyStandardInformation = 24 + 72;
constexpr u64 kRecordEnd = 8;
constexpr u64 kCopyFolderRecordFixed = kCopyRecordHeader + kCopyStandardInformation + 64 + kIndexNodeEndEntry + kRecordEnd;
// A resident attribute's header without a name.
constexpr u64 kResidentHeader = 24;
// A folder with index blocks whose record on the copy takes this much for its header, standard
// information, names and other attributes and its largest entry may get an extension record and
// a non-resident attribute list while the copy fills its index: the index root is moved out of a
// record its growth fills instead of to an index block (measured, with names of up to 240
// characters: never below 448 bytes, for most folders above 896).
constexpr u64 kCopyFolderRecordSpreads = 448;
// The root folder's index on the copy also holds the entries of the volume's own files ($MFT to
// $Extend, and "."): twelve names of up to eight characters.
constexpr u64 kRootMetadataEntries = 12;
constexpr u64 kRootMetadataEntryBytes = kRootMetadataEntries * ((kIndexEntryHeader + 0x42 + 2 * 8 + 7) / 8 * 8);
// The most of a copy's 1 KiB folder record its index root may fill and keep its entries there:
// while the copy inserts a folder's names, the record also holds a security descriptor that it
// later trades for an id of $Secure, and the root moves out to an index block once the record
// is full (measured: roots that fill 792 bytes of a record stay, 904 move out).
constexpr u64 kCopyFolderRecordRoom = 768;
// An index root's attribute header, its name ($I30) and its root and node headers.
constexpr u64 kIndexRootInRecord = 24 + 8 + 16 + 16;
// A record of the copy whose source record used more than this may not keep its resident data:
// the copy's 1 KiB record has room for a little less than the source's attributes took there.
constexpr u64 kCopyRecordRoom = Disk::kNTFSCopyRecordSize - 64;
// Growth counts stop here: a volume that needs more is too large for any target anyway, and
// the sums never wrap.
constexpr u64 kMostGrowth = 1ull << 60;
constexpr u8 kDosNamespace = 2;
constexpr u16 kDataCompressed = 0x00FF;
constexpr u16 kDataSparse = 0x8000;
// The most of the MFT read at once while walking it.
constexpr u32 kScanPiece = 16384;
constexpr u32 kAttributeEnd = 0xFFFFFFFF;
constexpr u16 kVolumeIsDirty = 0x0001;
// The stride of the update sequence (fix-ups), whatever the sector size.
constexpr u32 kFixupStride = 512;
// The most read at once through the reader.
constexpr u32 kReadPiece = 4096;
// The longest attribute list of $MFT read: entries of 32 bytes or more for many thousand
// extension records.
constexpr u64 kMostAttributeList = 256 * 1024;

class NTFSMetadata {
public:
    NTFSMetadata(const VolumeBytesReader& read, u64 length) : m_read(read), m_length(length) {}

    bool open(NTFSVolumeState& state)
    {
        u8 boot[512];
        if (!m_read(0, sizeof(boot), boot))
            return fail("the boot sector cannot be read");
        u64 length = ~0ull;
        if (!isNTFSBootSector(boot, length))
            return fail("no NTFS boot sector");
        const u32 bps = readLE16(boot + 11);
        const u8 spcByte = boot[13];
        // Above 0x80 the byte is a negative power of two (clusters over 64 KiB).
        const u64 sectorsPerCluster = spcByte <= 0x80 ? spcByte : (1ull << std::min(256 - spcByte, 31));
        if (sectorsPerCluster == 0)
            return fail("no cluster size");
        m_clusterSize = bps * sectorsPerCluster;
        const i8 perRecord = static_cast<i8>(boot[64]);
        m_recordSize = perRecord > 0 ? static_cast<u64>(perRecord) * m_clusterSize
                                     : (perRecord > -31 ? 1ull << -perRecord : 0);
        if (m_recordSize < kFixupStride || m_recordSize > 65536 || m_recordSize % kFixupStride != 0)
            return fail("an MFT record size of " + std::to_string(m_recordSize) + " bytes");
        // The bitmap count reads a bit per cluster: a cluster count the partition cannot hold
        // would have it read far more than the partition (runs of a damaged $Bitmap may cover
        // the same clusters again and again).
        const u64 totalClusters = readLE64(boot + 40) / sectorsPerCluster;
        if (totalClusters > m_length / m_clusterSize)
            return fail("the volume's " + std::to_string(totalClusters) + " clusters of " +
                        std::to_string(m_clusterSize) + " bytes reach past its partition of " +
                        std::to_string(m_length) + " bytes");
        state.clusterSize = m_clusterSize;
        state.totalClusters = totalClusters;
        m_totalClusters = state.totalClusters;

        // The MFT's own runs place every later record.
        const u64 mftLcn = readLE64(boot + 48);
        if (mftLcn >= m_totalClusters)
            return fail("the MFT lies beyond the volume");
        std::vector<u8> record;
        m_mftRuns.append(Clone::NTFSRunList::Extent(mftLcn, (m_recordSize + m_clusterSize - 1) / m_clusterSize));
        if (!readRecord(0, record))
            return false;
        Clone::NTFSRunList runs;
        u64 dataSize = 0;
        if (!nonResidentRuns(record, kAttributeData, runs, dataSize, "$MFT"))
            return false;
        m_mftRuns = runs;
        m_mftBytes = dataSize;
        // A $MFT grown through fragmented free space has more runs than its record holds: they
        // continue in extension records that its attribute list names. Without them the records
        // past record 0's runs cannot be read; the copy count refuses the volume then.
        if (findAttribute(record, kAttributeList) >= 0 && !followMFTList(record))
            m_mftShort = m_why;
        else if (m_mftRuns.clusterCount() < (m_mftBytes / m_recordSize * m_recordSize + m_clusterSize - 1) / m_clusterSize)
            m_mftShort = "$MFT's runs hold " + std::to_string(m_mftRuns.clusterCount() * m_clusterSize) +
                         " bytes, less than its data size of " + std::to_string(m_mftBytes) + " bytes";
        m_why.clear();
        return true;
    }

    bool readDirty(bool& dirty)
    {
        std::vector<u8> record;
        if (!readRecord(kMFTRecordOfVolume, record))
            return false;
        const i64 at = findAttribute(record, kAttributeVolumeInformation);
        if (at < 0 || record[static_cast<size_t>(at) + 8] != 0)
            return fail("$Volume has no resident volume information");
        const u8* attribute = record.data() + at;
        const u32 valueLength = readLE32(attribute + 0x10);
        const u32 valueOffset = readLE16(attribute + 0x14);
        if (valueLength < 12 || static_cast<u64>(at) + valueOffset + valueLength > record.size())
            return fail("$Volume's volume information is cut short");
        dirty = (readLE16(attribute + valueOffset + 10) & kVolumeIsDirty) != 0;
        return true;
    }

    bool countFree(u64& freeClusters)
    {
        std::vector<u8> record;
        if (!readRecord(kMFTRecordOfBitmap, record))
            return false;
        const u64 bitmapBytes = (m_totalClusters + 7) / 8;
        u64 used = 0;
        auto count = [&](const u8* bytes, u64 first, u64 n) {
            for (u64 i = 0; i < n; ++i) {
                u8 b = bytes[i];
                const u64 bit = (first + i) * 8;
                if (bit + 8 > m_totalClusters)
                    b &= static_cast<u8>((1u << (m_totalClusters - bit)) - 1);
                used += static_cast<u64>(std::popcount(b));
            }
        };
        const i64 at = findAttribute(record, kAttributeData);
        if (at < 0)
            return fail("$Bitmap has no data");
        if (record[static_cast<size_t>(at) + 8] == 0) {
            const u8* attribute = record.data() + at;
            const u32 valueLength = readLE32(attribute + 0x10);
            const u32 valueOffset = readLE16(attribute + 0x14);
            if (valueLength < bitmapBytes || static_cast<u64>(at) + valueOffset + valueLength > record.size())
                return fail("$Bitmap's resident data is too short");
            count(attribute + valueOffset, 0, bitmapBytes);
        } else {
            Clone::NTFSRunList runs;
            u64 dataSize = 0;
            if (!nonResidentRuns(record, kAttributeData, runs, dataSize, "$Bitmap"))
                return false;
            if (dataSize < bitmapBytes)
                return fail("$Bitmap holds fewer bits than the volume has clusters");
            std::vector<u8> piece(kReadPiece);
            for (u64 done = 0; done < bitmapBytes;) {
                const u32 n = static_cast<u32>(std::min<u64>(kReadPiece, bitmapBytes - done));
                if (!readData(runs, done, n, piece.data()))
                    return fail("$Bitmap cannot be read");
                count(piece.data(), done, n);
                done += n;
            }
        }
        freeClusters = m_totalClusters - std::min(used, m_totalClusters);
        return true;
    }

    // Walks every record of the MFT once, in large reads along its runs, and adds up what a
    // file-by-file copy writes beyond the clusters each file holds (NTFSCopyGrowth).
    bool countCopyGrowth(NTFSCopyGrowth& growth)
    {
        // Bounded as a damaged $MFT cannot stretch it: no more records than the volume holds,
        // each of the MFT's clusters read once. Past that the volume is refused, with the reason.
        const u64 volumeBytes = m_totalClusters * m_clusterSize;
        if (m_mftBytes > volumeBytes)
            return refuse(growth, "$MFT's data size of " + std::to_string(m_mftBytes) + " bytes is more than the volume's " +
                                      std::to_string(volumeBytes) + " bytes");
        std::vector<Clone::NTFSRunList::Extent> sorted = m_mftRuns.extents();
        std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
        for (size_t i = 0; i < sorted.size(); ++i) {
            if (sorted[i].end > m_totalClusters)
                return refuse(growth, "$MFT's runs reach past the volume's " + std::to_string(m_totalClusters) +
                                          " clusters");
            if (i > 0 && sorted[i].start < sorted[i - 1].end)
                return refuse(growth, "$MFT's runs name cluster " + std::to_string(sorted[i].start) +
                                          " more than once");
        }
        // A count that misses records would be taken for the whole: the volume is refused.
        if (!m_mftShort.empty())
            return refuse(growth, m_mftShort);
        const u64 records = m_mftBytes / m_recordSize;
        // What each file holds and its copy takes, gathered over its base record and any
        // extension records (whose attributes belong to their base record's file).
        struct File {
            u32 names = 0;
            bool skipped = false;  // a directory, or a file of the volume's own metadata
            bool metadata = false; // a file of the volume's own metadata (the copy makes its own)
            bool folder = false;
            bool kept = false;     // $Secure: the copy carries what it holds
            bool packed = false;   // compressed data
            bool rounded = false;  // data that takes more of the copy's larger clusters
            bool spilled = false;  // resident data that a record of the copy cannot keep
            u64 held = 0;
            u64 copied = 0;
            u64 records = 0;       // the records of the copy its records in use take
            u64 ownHeld = 0;       // the clusters all its non-resident attributes hold
            u64 indexHeld = 0;     // the clusters its index blocks and their bitmap hold
            u64 securityHeld = 0;  // the clusters its own security descriptor holds
            u64 listHeld = 0;      // the clusters its attribute list holds, and its length
            u64 listSize = 0;
            // What a record of the copy takes for one of its names: the longest name, the DOS
            // name beside it, and the other attributes (but its standard information, security
            // descriptor and attribute list, and the resident data the copy moves out).
            u64 longestName = 0;
            u64 dosName = 0;
            u64 otherBytes = 0;
        };
        std::unordered_map<u64, File> spread;
        // The entries each folder's index gets on the copy, by the folder's record number.
        struct Folder {
            u64 entries = 0;
            u64 bytes = 0;
            u64 largest = 0;
        };
        std::unordered_map<u64, Folder> indexes;
        // The bytes the attributes of a folder's record take on the copy besides its standard
        // information, security descriptor and index, by the folder's record number: its index
        // root may keep a few entries beside them. A folder spread over several records has none.
        std::unordered_map<u64, u64> folderRecords;
        std::string damaged;
        // The copy's formatter makes clusters of 4 KiB whatever the source's are: a file takes
        // as many of them as its size fills there, more than it holds on smaller clusters, less
        // on larger ones.
        const u64 copyCluster = kNTFSCopyClusterSize;
        auto roundUp = [](u64 bytes, u64 unit) { return (bytes + unit - 1) / unit * unit; };
        // The clusters a piece of a sparse stream holds and those its copy takes, from its runs
        // (holes included); false where they do not decode.
        auto countRuns = [&](const u8* attribute, u32 length, u64& held, u64& copied) {
            const u32 runsOffset = readLE16(attribute + 0x20);
            if (runsOffset >= length)
                return false;
            u64 vcn = readLE64(attribute + 0x10);
            u64 counted = 0;  // the copy's clusters below this one are counted
            for (const u8* p = attribute + runsOffset; p < attribute + length && *p != 0;) {
                const u32 lengthBytes = *p & 0x0F, offsetBytes = *p >> 4;
                if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8 ||
                    static_cast<u64>(attribute + length - p) < 1ull + lengthBytes + offsetBytes)
                    return false;
                const i64 run = Clone::NTFSRunList::readSigned(p + 1, lengthBytes);
                if (run <= 0 || static_cast<u64>(run) > m_totalClusters)
                    return false;
                if (offsetBytes != 0) {
                    held += static_cast<u64>(run) * m_clusterSize;
                    const u64 from = std::max(vcn * m_clusterSize / copyCluster, counted);
                    const u64 to = roundUp((vcn + static_cast<u64>(run)) * m_clusterSize, copyCluster) / copyCluster;
                    if (to > from)
                        copied += (to - from) * copyCluster;
                    counted = std::max(counted, to);
                }
                vcn += static_cast<u64>(run);
                p += 1 + lengthBytes + offsetBytes;
            }
            return true;
        };
        // The clusters the runs of a non-resident attribute piece name (holes not).
        auto heldByRuns = [&](const u8* attribute, u32 length) {
            const u32 runsOffset = readLE16(attribute + 0x20);
            u64 clusters = 0;
            for (const u8* p = attribute + std::min<u32>(runsOffset, length); p < attribute + length && *p != 0;) {
                const u32 lengthBytes = *p & 0x0F, offsetBytes = *p >> 4;
                if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8 ||
                    static_cast<u64>(attribute + length - p) < 1ull + lengthBytes + offsetBytes)
                    break;
                const i64 run = Clone::NTFSRunList::readSigned(p + 1, lengthBytes);
                if (run <= 0 || static_cast<u64>(run) > m_totalClusters)
                    break;
                if (offsetBytes != 0)
                    clusters = std::min(clusters + static_cast<u64>(run), m_totalClusters);
                p += 1 + lengthBytes + offsetBytes;
            }
            return clusters * m_clusterSize;
        };
        auto times = [](u64 count, u64 bytes) {
            return bytes != 0 && count > kMostGrowth / bytes ? kMostGrowth : count * bytes;
        };
        auto add = [](u64& sum, u64 bytes) { sum = std::min(kMostGrowth, sum + std::min(bytes, kMostGrowth)); };
        auto settle = [&](const File& file) {
            if (file.metadata) {
                if (!file.kept)
                    add(growth.freshBytes, file.ownHeld);
                return;
            }
            // The copy writes a file of several names as a file for each, of one name each: a
            // record of one name may keep all the rest where the file here needs more than one
            // for its names.
            const u64 names = file.folder ? 1 : std::max<u32>(file.names, 1);
            const bool oneRecordEach = names > 1 && kCopyRecordHeader + kCopyStandardInformation + file.otherBytes +
                                                        file.longestName + file.dosName + kRecordEnd <=
                                                    kNTFSCopyRecordSize;
            const u64 records = oneRecordEach ? 1 : std::max<u64>(file.records, 1);
            // Every file and folder the copy makes takes records of its MFT (each further name's
            // file in bytes, below), and an attribute list where it takes more than one: the copy
            // makes its own, of a cluster or as long as the list here, and carries none.
            add(growth.recordBytes, records * kNTFSCopyRecordSize);
            add(growth.freshBytes, file.listHeld);
            // A security descriptor of its own (libntfs-3g moves one out to a cluster where the
            // record fills) is kept in $Secure on the copy, once for all that are alike.
            add(growth.freshBytes, file.securityHeld);
            if (records > 1)
                add(growth.listBytes,
                    times(names, std::max(kNTFSCopyClusterSize, roundUp(file.listSize, kNTFSCopyClusterSize))));
            // A folder's index is made afresh; its named streams and extended attributes are
            // carried as a file's are.
            if (file.folder) {
                ++growth.folders;
                add(growth.freshBytes, file.indexHeld);
            } else {
                ++growth.files;
            }
            const u64 copied = std::min(file.copied, kMostGrowth);
            const u64 copy = std::min(kMostGrowth, names * copied + (names - 1) * records * kNTFSCopyRecordSize);
            if (copy <= file.held) {
                add(growth.savedBytes, file.held - copy);
                return;
            }
            add(growth.bytes, copy - file.held);
            if (names > 1)
                ++growth.manyNamedFiles;
            if (file.packed)
                ++growth.packedFiles;
            if (file.rounded || file.spilled)
                ++growth.roundedFiles;
            if (file.spilled)
                ++growth.spilledFiles;
        };
        auto scan = [&](u64 number, u8* record) {
            if (fixUp(record) != nullptr)
                return;
            const u16 flags = readLE16(record + 0x16);
            if ((flags & 0x0001) == 0)  // not in use
                return;
            // An extension record names its base record with that record's sequence number: the
            // reference is not 0 even where the base is record 0 ($MFT's own extension records).
            const u64 baseReference = readLE64(record + 0x20);
            const bool extension = baseReference != 0;
            File file;
            file.records = 1;
            bool listed = false;
            const u64 owner = extension ? baseReference & 0xFFFFFFFFFFFFull : number;
            // The volume's own metadata files and directories are not copied as data.
            if (owner < kFirstUserRecord || (flags & kRecordIsDirectory) != 0)
                file.skipped = true;
            // The root folder is the copy's own too, but its index is made anew like any folder's.
            file.metadata = owner < kFirstUserRecord && owner != kMFTRecordOfRoot;
            file.kept = owner == kMFTRecordOfSecure;
            file.folder = (flags & kRecordIsDirectory) != 0;
            u64 at = readLE16(record + 0x14);
            const u64 end = std::min<u64>(readLE32(record + 0x18), m_recordSize);
            // A record larger than the copy's, fuller than one of the copy's can be, does not
            // keep its resident data there: the data takes clusters of the copy.
            const bool crowded = m_recordSize > kNTFSCopyRecordSize && end > kCopyRecordRoom;
            // The bytes of the record's resident data that the copy moves out to clusters.
            u64 moved = 0;
            // A folder's attributes the copy keeps in its record beside the index root.
            u64 besideIndex = 0;
            // A file's attributes the copy keeps in its record beside its unnamed stream (its
            // security descriptor goes to $Secure before the stream is written), whether one of
            // them is not resident, and the length of an unnamed stream that holds clusters
            // here but that the copy's record may keep.
            u64 besideData = 0;
            u64 namesHere = 0;
            bool besideOut = false;
            u64 mayKeep = 0, mayKeepHeld = 0;
            bool keepable = false;
            while (at + 16 <= end) {
                const u8* attribute = record + at;
                const u32 type = readLE32(attribute);
                const u32 length = readLE32(attribute + 4);
                if (type == kAttributeEnd || length < 16 || at + length > end)
                    break;
                if (attribute[8] != 0 && length >= 0x40) {
                    const u64 runsHeld = heldByRuns(attribute, length);
                    file.ownHeld = std::min(kMostGrowth, file.ownHeld + runsHeld);
                    if (type == kAttributeIndexAllocation || type == kAttributeBitmap)
                        file.indexHeld = std::min(kMostGrowth, file.indexHeld + runsHeld);
                    if (type == kAttributeSecurityDescriptor)
                        file.securityHeld = std::min(kMostGrowth, file.securityHeld + runsHeld);
                    if (type == kAttributeList) {
                        file.listHeld = std::min(kMostGrowth, file.listHeld + runsHeld);
                        const u64 listLength = std::min(readLE64(attribute + 0x30), volumeBytes);
                        file.listSize = std::min(kMostGrowth, file.listSize + listLength);
                    }
                }
                if (type != kAttributeStandardInformation && type != kAttributeSecurityDescriptor &&
                    type != kAttributeIndexRoot && type != kAttributeIndexAllocation && type != kAttributeBitmap)
                    besideIndex += length;
                const bool unnamedData = type == kAttributeData && attribute[9] == 0;
                if (type != kAttributeStandardInformation && type != kAttributeSecurityDescriptor && !unnamedData &&
                    type != kAttributeList) {
                    besideData += length;
                    besideOut = besideOut || attribute[8] != 0;
                }
                if (type != kAttributeStandardInformation && type != kAttributeSecurityDescriptor &&
                    type != kAttributeList && type != kAttributeFileName)
                    file.otherBytes += length;
                if (type == kAttributeList) {
                    listed = true;
                } else if (type == kAttributeFileName && attribute[8] == 0 && length >= 0x18) {
                    const u32 valueOffset = readLE16(attribute + 0x14);
                    if (valueOffset + 0x42ull <= length) {
                        const u8* value = attribute + valueOffset;
                        // A DOS name is a second name of a long one, not a name of its own.
                        if (value[0x41] != kDosNamespace) {
                            ++file.names;
                            file.longestName = std::max<u64>(file.longestName, length);
                        } else {
                            file.dosName = std::max<u64>(file.dosName, length);
                        }
                        namesHere += length;
                        const u64 parent = readLE64(value) & 0xFFFFFFFFFFFFull;
                        if (parent == kMFTRecordOfExtend)
                            file.skipped = file.metadata = true;
                        else if (owner >= kFirstUserRecord) {
                            // Every name, a DOS one too, is an entry of its folder's index.
                            const u64 entry = (kIndexEntryHeader + 0x42ull + 2 * value[0x40] + 7) / 8 * 8;
                            Folder& folder = indexes[parent];
                            ++folder.entries;
                            folder.bytes += entry;
                            folder.largest = std::max(folder.largest, entry);
                            add(growth.nameBytes, entry);
                        }
                    }
                } else if (type == kAttributeData && attribute[8] == 0 && crowded && length >= 0x18) {
                    const u64 valueLength = readLE32(attribute + 0x10);
                    if (valueLength > 0) {
                        file.spilled = true;
                        file.copied += roundUp(valueLength, copyCluster);
                        moved += std::min<u64>(length, end);
                    }
                } else if (type == kAttributeData && attribute[8] != 0 && length >= 0x40) {
                    const u16 dataFlags = readLE16(attribute + 0x0C);
                    const bool first = readLE64(attribute + 0x10) == 0;
                    // A compressed stream (sparse or not) is written out whole; a sparse one that
                    // is not compressed is carried as it is, its holes kept.
                    const bool packed = (dataFlags & kDataCompressed) != 0 && length >= 0x48;
                    const bool sparse = (dataFlags & kDataSparse) != 0;
                    const u64 allocated = readLE64(attribute + 0x28);
                    const u64 size = readLE64(attribute + 0x30);
                    // No stream holds more than the volume, nor, but for the length of a sparse
                    // one that is not compressed, is longer: such sizes are damage, not data.
                    if (first && !file.metadata && damaged.empty() &&
                        (packed ? size > volumeBytes || readLE64(attribute + 0x40) > volumeBytes
                                : !sparse && (allocated > volumeBytes || size > allocated)))
                        damaged = "MFT record " + std::to_string(number) + " claims a stream of " + std::to_string(size) +
                                  " bytes in " + std::to_string(packed ? readLE64(attribute + 0x40) : allocated) +
                                  " allocated, more than the volume's " + std::to_string(volumeBytes) + " bytes hold";
                    if (packed) {
                        // Written out whole: its size in the copy's clusters (or the volume's,
                        // where larger), against the clusters it holds.
                        if (first) {
                            file.packed = true;
                            file.held += readLE64(attribute + 0x40);
                            file.copied += roundUp(size, copyCluster);
                        }
                    } else if (sparse) {
                        // Its holes kept: each run the copy's clusters it touches. Every piece
                        // of the stream (in its base record or extension records) has its runs.
                        u64 held = 0, copied = 0;
                        if (countRuns(attribute, length, held, copied)) {
                            file.held += held;
                            file.copied += std::max(held, copied);
                            file.rounded = file.rounded || copied > held;
                        } else if (first) {
                            file.held += allocated;
                            file.copied += allocated;
                        }
                    } else if (first) {
                        // The copy gives the stream the clusters its size fills: where the
                        // copy's clusters are larger than the volume's, the last one is filled
                        // out; where smaller, or where the stream holds more than its size
                        // needs, it takes less than it holds. An unnamed one may fit in the
                        // copy's record instead (decided once the record's other attributes
                        // are counted).
                        file.held += allocated;
                        if (attribute[9] == 0 && !keepable && size <= kNTFSCopyRecordSize) {
                            keepable = true;
                            mayKeep = size;
                            mayKeepHeld = allocated;
                        } else {
                            file.copied += roundUp(size, copyCluster);
                            file.rounded = file.rounded || roundUp(size, copyCluster) > allocated;
                        }
                    }
                } else if (type == kAttributeExtendedAttributes && attribute[8] != 0 && length >= 0x40 &&
                           readLE64(attribute + 0x10) == 0) {
                    // Extended attributes too long for the record: the copy writes them out
                    // anew, in as many of its clusters as their size fills.
                    const u64 allocated = readLE64(attribute + 0x28);
                    const u64 size = readLE64(attribute + 0x30);
                    if (!file.metadata && damaged.empty() && (allocated > volumeBytes || size > allocated))
                        damaged = "MFT record " + std::to_string(number) + " claims extended attributes of " +
                                  std::to_string(size) + " bytes in " + std::to_string(allocated) +
                                  " allocated, more than the volume's " + std::to_string(volumeBytes) + " bytes hold";
                    else if (!file.metadata) {
                        file.held += allocated;
                        file.copied += roundUp(size, copyCluster);
                        file.rounded = file.rounded || roundUp(size, copyCluster) > allocated;
                    }
                }
                at += length;
            }
            // A file whose record is whole here: the copy sizes its unnamed stream while it is
            // resident, and it stays so where the record has room for it beside the other
            // attributes (a source whose files kept a security descriptor of their own, or that
            // were written larger and cut, holds such streams in clusters). A file of several
            // names is written once for each, with that name alone (and the DOS name beside it).
            if (keepable) {
                const u64 oneName = besideData - std::min(namesHere, besideData) + file.longestName + file.dosName;
                const u64 inRecord = kCopyRecordHeader + kCopyStandardInformation + oneName + kResidentHeader +
                                     roundUp(mayKeep, 8) + kRecordEnd;
                if (extension || listed || besideOut || inRecord > kNTFSCopyRecordSize) {
                    file.copied += roundUp(mayKeep, copyCluster);
                    file.rounded = file.rounded || roundUp(mayKeep, copyCluster) > mayKeepHeld;
                }
            }
            file.otherBytes -= std::min(moved, file.otherBytes);
            // What stays of a crowded record takes as many of the copy's records as it fills; a
            // folder's holds no index root there but the few entries counted with its index.
            if (crowded) {
                const u64 kept = file.folder ? kCopyFolderRecordFixed + besideIndex - std::min(moved, besideIndex)
                                             : end - std::min(moved, end);
                file.records = std::max<u64>(1, (kept + kCopyRecordRoom - 1) / kCopyRecordRoom);
            }
            if (!extension && !listed) {
                if (file.folder)
                    folderRecords[number] = besideIndex;
                settle(file);
                return;
            }
            File& whole = spread[owner];
            whole.names += file.names;
            whole.skipped = whole.skipped || file.skipped;
            whole.metadata = whole.metadata || file.metadata;
            whole.kept = whole.kept || file.kept;
            whole.folder = whole.folder || file.folder;
            whole.packed = whole.packed || file.packed;
            whole.rounded = whole.rounded || file.rounded;
            whole.spilled = whole.spilled || file.spilled;
            whole.held = std::min(kMostGrowth, whole.held + file.held);
            whole.copied = std::min(kMostGrowth, whole.copied + file.copied);
            whole.records += file.records;
            whole.ownHeld = std::min(kMostGrowth, whole.ownHeld + file.ownHeld);
            whole.indexHeld = std::min(kMostGrowth, whole.indexHeld + file.indexHeld);
            whole.securityHeld = std::min(kMostGrowth, whole.securityHeld + file.securityHeld);
            whole.listHeld = std::min(kMostGrowth, whole.listHeld + file.listHeld);
            whole.listSize = std::min(kMostGrowth, whole.listSize + file.listSize);
            whole.longestName = std::max(whole.longestName, file.longestName);
            whole.dosName = std::max(whole.dosName, file.dosName);
            whole.otherBytes = std::min(kMostGrowth, whole.otherBytes + file.otherBytes);
        };

        // The MFT's bytes, read along its runs a piece at a time; a record that spans two runs
        // is put together in carry.
        std::vector<u8> piece(std::max<u64>(kScanPiece, m_recordSize));
        std::vector<u8> carry;
        u64 number = 0;
        u64 position = 0;
        for (const auto& extent : m_mftRuns.extents()) {
            const u64 extentBytes = extent.length() * m_clusterSize;
            for (u64 done = 0; done < extentBytes && number < records;) {
                const u32 n = static_cast<u32>(std::min<u64>({piece.size(), extentBytes - done,
                                                              (records - number) * m_recordSize - carry.size()}));
                if (!m_read(extent.start * m_clusterSize + done, n, piece.data()))
                    return refuse(growth, "the MFT cannot be read at byte " + std::to_string(position));
                done += n;
                position += n;
                u64 used = 0;
                if (!carry.empty()) {
                    used = std::min<u64>(n, m_recordSize - carry.size());
                    carry.insert(carry.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(used));
                    if (carry.size() < m_recordSize)
                        continue;
                    scan(number++, carry.data());
                    carry.clear();
                }
                for (; used + m_recordSize <= n; used += m_recordSize)
                    scan(number++, piece.data() + used);
                carry.assign(piece.begin() + static_cast<std::ptrdiff_t>(used),
                             piece.begin() + static_cast<std::ptrdiff_t>(n));
            }
        }
        if (number < records)
            return refuse(growth, "$MFT's runs end at record " + std::to_string(number) + " of the " +
                                      std::to_string(records) + " its data size holds");
        if (!damaged.empty())
            return refuse(growth, damaged);
        for (const auto& [base, file] : spread)
            settle(file);
        // A folder's index on the copy: its entries in the index root of its record while they
        // fit there, else in index blocks. A block that fills is split in two by the count of
        // its entries, its middle entry going up a level: every block but a lone first one is
        // left at least half full, whatever order the names come in (less the largest entry
        // twice, where the halves' names differ in length). The level above holds an entry for
        // each block below but the last, in the root while they fit, else in blocks that fill
        // alike.
        const u64 leafRoom = kNTFSCopyIndexBlockSize - kIndexBlockOwnBytes - kIndexEndEntry;
        const u64 nodeRoom = kNTFSCopyIndexBlockSize - kIndexBlockOwnBytes - kIndexNodeEndEntry;
        const auto halfFullBlocks = [](u64 bytes, u64 room, u64 largest) {
            const u64 half = room > 3 * largest ? room - 2 * largest : room / 3;
            return (2 * bytes + half - 1) / half;
        };
        for (const auto& [number, folder] : indexes) {
            const bool root = number == kMFTRecordOfRoot;
            const auto own = folderRecords.find(number);
            const auto inRoot = [&](u64 entries) {
                return !root && own != folderRecords.end() &&
                       kCopyFolderRecordFixed + own->second + entries <= kCopyFolderRecordRoom;
            };
            const u64 bytes = folder.bytes + (root ? kRootMetadataEntryBytes : 0);
            const u64 largest = std::max(folder.largest, root ? kRootMetadataEntryBytes / kRootMetadataEntries : 0);
            u64 blocks = 0;
            if (!inRoot(bytes)) {
                blocks = bytes <= leafRoom ? 1 : halfFullBlocks(bytes, leafRoom, largest);
                const u64 nodeEntry = largest + kIndexNodePointer;
                for (u64 below = blocks; below > 1 && !inRoot((below - 1) * nodeEntry);) {
                    const u64 separators = (below - 1) * nodeEntry;
                    below = separators <= nodeRoom ? 1 : halfFullBlocks(separators, nodeRoom, nodeEntry);
                    blocks += below;
                }
            }
            if (blocks > 0 && own != folderRecords.end() &&
                kCopyRecordHeader + kCopyStandardInformation + own->second + largest >= kCopyFolderRecordSpreads) {
                add(growth.recordBytes, kNTFSCopyRecordSize);
                add(growth.listBytes, kNTFSCopyClusterSize);
                // The index root moved out to an extension record of its own keeps there the
                // entries that fill no more of it than a folder's record keeps.
                if (kCopyRecordHeader + kIndexRootInRecord + bytes + kIndexNodeEndEntry + kRecordEnd <=
                    kCopyFolderRecordRoom)
                    blocks = 0;
            }
            add(growth.indexBytes, blocks * kNTFSCopyIndexBlockSize);
        }
        return true;
    }

    const std::string& why() const { return m_why; }

private:
    bool fail(const std::string& why)
    {
        m_why = why;
        return false;
    }

    bool refuse(NTFSCopyGrowth& growth, const std::string& why)
    {
        growth.refused = why;
        return fail(why);
    }

    // Bytes at a position of a non-resident attribute's data, cluster by cluster through its runs.
    bool readData(const Clone::NTFSRunList& runs, u64 position, u32 length, u8* out)
    {
        while (length > 0) {
            u64 vcn = position / m_clusterSize;
            const u64 within = position % m_clusterSize;
            u64 lcn = ~0ull;
            for (const auto& extent : runs.extents()) {
                if (vcn < extent.length()) {
                    lcn = extent.start + vcn;
                    break;
                }
                vcn -= extent.length();
            }
            if (lcn >= m_totalClusters)
                return false;
            const u32 n = static_cast<u32>(std::min<u64>({length, m_clusterSize - within, kReadPiece}));
            if (!m_read(lcn * m_clusterSize + within, n, out))
                return false;
            out += n;
            position += n;
            length -= n;
        }
        return true;
    }

    bool readRecord(u64 number, std::vector<u8>& record)
    {
        const std::string name = "MFT record " + std::to_string(number);
        record.assign(m_recordSize, 0);
        if (!readData(m_mftRuns, number * m_recordSize, static_cast<u32>(m_recordSize), record.data()))
            return fail(name + " cannot be read");
        const char* damage = fixUp(record.data());
        return damage ? fail(name + damage) : true;
    }

    // Checks the record's signature and applies its update sequence in place; null when it is
    // whole, else what is wrong with it.
    const char* fixUp(u8* record) const
    {
        if (std::memcmp(record, "FILE", 4) != 0)
            return " has no FILE signature";
        const u32 usaOffset = readLE16(record + 4);
        const u32 usaCount = readLE16(record + 6);
        if (usaCount != m_recordSize / kFixupStride + 1 || usaOffset + 2ull * usaCount > m_recordSize)
            return " has a damaged update sequence";
        const u8* usa = record + usaOffset;
        for (u32 i = 1; i < usaCount; ++i) {
            u8* end = record + i * kFixupStride - 2;
            if (std::memcmp(end, usa, 2) != 0)
                return " is torn (its update sequence does not match)";
            std::memcpy(end, usa + 2 * i, 2);
        }
        return nullptr;
    }

    // Offset of the first unnamed attribute of the type; -1 when there is none or the list is
    // damaged.
    i64 findAttribute(const std::vector<u8>& record, u32 type) const
    {
        u64 at = readLE16(record.data() + 0x14);
        const u64 end = std::min<u64>(readLE32(record.data() + 0x18), record.size());
        while (at + 16 <= end) {
            const u32 t = readLE32(record.data() + at);
            if (t == kAttributeEnd)
                return -1;
            const u32 length = readLE32(record.data() + at + 4);
            if (length < 16 || at + length > end)
                return -1;
            if (t == type && record[at + 9] == 0)
                return static_cast<i64>(at);
            at += length;
        }
        return -1;
    }

    // Appends the runs of $MFT's data that its attribute list places in extension records, in
    // the order of their first cluster (each must start where the runs so far end). The list is
    // read whole, up to kMostAttributeList bytes; each extension record is read through the runs
    // gathered before it.
    bool followMFTList(const std::vector<u8>& record)
    {
        const i64 at = findAttribute(record, kAttributeList);
        const u8* attribute = record.data() + at;
        const u32 length = readLE32(attribute + 4);
        std::vector<u8> list;
        if (attribute[8] == 0) {
            const u32 valueLength = readLE32(attribute + 0x10);
            const u32 valueOffset = readLE16(attribute + 0x14);
            if (valueOffset + static_cast<u64>(valueLength) > length)
                return fail("$MFT's attribute list reaches past its attribute");
            list.assign(attribute + valueOffset, attribute + valueOffset + valueLength);
        } else {
            if (length < 0x40 || readLE64(attribute + 0x10) != 0)
                return fail("$MFT's attribute list is not a whole non-resident attribute");
            const u64 size = readLE64(attribute + 0x30);
            if (size > kMostAttributeList)
                return fail("$MFT's attribute list of " + std::to_string(size) + " bytes is longer than " +
                            std::to_string(kMostAttributeList));
            const u32 runsOffset = readLE16(attribute + 0x20);
            Clone::NTFSRunList runs;
            const u8* stopped = nullptr;
            if (runsOffset >= length || runs.decode(attribute + runsOffset, attribute + length, &stopped) != resOK ||
                runs.clusterCount() * m_clusterSize < size)
                return fail("$MFT's attribute list's runs do not decode");
            list.resize(size);
            if (size > 0 && !readData(runs, 0, static_cast<u32>(size), list.data()))
                return fail("$MFT's attribute list cannot be read");
        }
        struct Entry {
            u64 vcn;
            u64 record;
        };
        std::vector<Entry> entries;
        for (size_t i = 0; i + 0x1A <= list.size();) {
            const u8* entry = list.data() + i;
            const u32 entryLength = readLE16(entry + 4);
            if (entryLength < 0x1A || i + entryLength > list.size())
                return fail("$MFT's attribute list is damaged at byte " + std::to_string(i));
            const u64 reference = readLE64(entry + 0x10) & 0xFFFFFFFFFFFFull;
            if (readLE32(entry) == kAttributeData && entry[6] == 0 && reference != 0)
                entries.push_back({readLE64(entry + 8), reference});
            i += entryLength;
        }
        std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.vcn < b.vcn; });
        // One extension record may hold many pieces of the runs, each with its own entry: every
        // record is read once, and the runs of all its pieces are kept by their first cluster.
        std::unordered_map<u64, std::unordered_map<u64, Clone::NTFSRunList>> pieces;
        std::vector<u8> extension;
        for (const Entry& entry : entries) {
            const u64 vcn = m_mftRuns.clusterCount();
            if (entry.vcn != vcn)
                return fail("$MFT's attribute list places runs from cluster " + std::to_string(entry.vcn) + " of its data, where " +
                            std::to_string(vcn) + " were expected");
            auto held = pieces.find(entry.record);
            if (held == pieces.end()) {
                if (!readRecord(entry.record, extension))
                    return false;
                held = pieces.emplace(entry.record, runsOfMFTPieces(entry.record, extension)).first;
            }
            // The record's unnamed $DATA attribute whose runs start at that cluster of the data.
            const auto piece = held->second.find(entry.vcn);
            if (piece == held->second.end())
                return fail("MFT record " + std::to_string(entry.record) + " holds no runs of $MFT's data from cluster " +
                            std::to_string(entry.vcn));
            if (piece->second.extents().empty())
                return fail("$MFT's runs in MFT record " + std::to_string(entry.record) + " do not decode");
            for (const auto& extent : piece->second.extents())
                m_mftRuns.append(extent);
        }
        return true;
    }

    // The runs of each piece of $MFT's data (an unnamed non-resident $DATA attribute) that an
    // extension record holds, by the first cluster of the data each starts at; a piece whose
    // runs do not decode has none.
    std::unordered_map<u64, Clone::NTFSRunList> runsOfMFTPieces(u64 number, const std::vector<u8>& record) const
    {
        std::unordered_map<u64, Clone::NTFSRunList> found;
        u64 on = readLE16(record.data() + 0x14);
        const u64 end = std::min<u64>(readLE32(record.data() + 0x18), record.size());
        while (on + 16 <= end) {
            const u8* a = record.data() + on;
            const u32 aLength = readLE32(a + 4);
            if (readLE32(a) == kAttributeEnd || aLength < 16 || on + aLength > end)
                break;
            if (readLE32(a) == kAttributeData && a[9] == 0 && a[8] != 0 && aLength >= 0x40 &&
                !found.contains(readLE64(a + 0x10))) {
                Clone::NTFSRunList& runs = found[readLE64(a + 0x10)];
                const u32 runsOffset = readLE16(a + 0x20);
                const u8* stopped = nullptr;
                if (runsOffset >= aLength || runs.decode(a + runsOffset, a + aLength, &stopped) != resOK) {
                    runs.clear();
                    LOG_DEBUG << "A piece of $MFT's runs in MFT record " << number << " does not decode";
                }
            }
            on += aLength;
        }
        return found;
    }

    bool nonResidentRuns(const std::vector<u8>& record, u32 type, Clone::NTFSRunList& runs, u64& dataSize,
                         const std::string& name)
    {
        const i64 at = findAttribute(record, type);
        if (at < 0)
            return fail(name + " has no data attribute");
        const u8* attribute = record.data() + at;
        const u32 length = readLE32(attribute + 4);
        if (attribute[8] == 0 || length < 0x40 || readLE64(attribute + 0x10) != 0)
            return fail(name + "'s data is not a whole non-resident attribute");
        const u32 runsOffset = readLE16(attribute + 0x20);
        if (runsOffset >= length)
            return fail(name + "'s runs lie outside its attribute");
        dataSize = readLE64(attribute + 0x30);
        runs.clear();
        const u8* stopped = nullptr;
        if (runs.decode(attribute + runsOffset, attribute + length, &stopped) != resOK || runs.extents().empty())
            return fail(name + "'s runs do not decode");
        return true;
    }

    const VolumeBytesReader& m_read;
    const u64 m_length;
    u64 m_clusterSize = 0;
    u64 m_recordSize = 0;
    u64 m_totalClusters = 0;
    Clone::NTFSRunList m_mftRuns;
    u64 m_mftBytes = 0;
    // Why $MFT's runs do not reach its data size (its attribute list cannot be followed, or the
    // runs end short); empty when they do.
    std::string m_mftShort;
    std::string m_why;
};

}  // namespace

bool readNTFSCopyGrowth(const VolumeBytesReader& read, u64 length, NTFSCopyGrowth& growth)
{
    growth = NTFSCopyGrowth();
    NTFSMetadata metadata(read, length);
    NTFSVolumeState state;
    if (!metadata.open(state) || !metadata.countCopyGrowth(growth)) {
        LOG_WARNING << "NTFS MFT not walked: " << metadata.why();
        const std::string refused = growth.refused;
        growth = NTFSCopyGrowth();
        growth.refused = refused;
        return false;
    }
    growth.walked = true;
    return true;
}

bool readNTFSVolumeState(const VolumeBytesReader& read, u64 length, NTFSVolumeState& state)
{
    state = NTFSVolumeState();
    NTFSMetadata metadata(read, length);
    if (!metadata.open(state) || !metadata.readDirty(state.dirty) || !metadata.countFree(state.freeClusters)) {
        LOG_WARNING << "NTFS metadata not read: " << metadata.why();
        state = NTFSVolumeState();
        return false;
    }
    return true;
}

}  // namespace Disk
