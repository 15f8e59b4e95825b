// The NTFS formatter and its built-in volume: the template's layout, its expansion, the volumes
// the formatter writes (in memory, read back field by field, for many sizes), the refusals that
// write nothing, write failures, hostile templates, and volumes of 16 MiB to 100 GiB in sparse
// files checked by ntfs-3g's tools, mounted read-write through ntfs-3g and filled.

#include "disk/engine/FormatterNTFS.h"
#include "disk/ImageBytes.h"
#include "disk/layout/NTFSRunList.h"
#include "disk/model/NTFSTemplateImage.h"
#include "disk/layout/Section.h"
#include "disk/ToolCommands.h"
#include "platform/Errors.h"
#include "platform/FileIO.h"
#include "runtime/BZip2Compression.h"
#include "runtime/HandleBlockWriter.h"
#include "support/CaptureLog.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace FormatterNTFSTestUnit {  // the unit's own names: test binaries are unity builds

using Clone::FormatterNTFS;
using Clone::kNTFSTemplateSize;
using Clone::NTFSRunList;
using Disk::readLE16;
using Disk::readLE32;
using Disk::readLE64;
using TestSupport::putLE32;
using TestSupport::putLE64;
using Bytes = std::vector<u8>;


namespace {

constexpr u64 MiB = 1024 * 1024;
constexpr u64 GiB = 1024 * MiB;

// The built-in template, expanded once per process into a function-local static, whose
// initialization C++ makes thread-safe. Every test compares against this one copy.
const Bytes& templateImage()
{
    static const Bytes image = [] {
        Bytes b;
        Clone::ntfsTemplateImage(b);
        return b;
    }();
    return image;
}

// Reads bit n of a bitmap with the least significant bit of each byte first. For example, n = 10
// reads bit 2 of bits[1]. The caller must keep n below bits.size() * 8, because nothing here
// checks the range.
bool bit(const Bytes& bits, u64 n) { return (bits[n / 8] >> (n % 8)) & 1; }

// Where the $Bitmap record and its attributes lie in a volume image.
struct BitmapRecord {
    // The MFT's cluster number comes from boot sector offset 48, read as only its low 32 bits,
    // which the template test asserts is enough. It is scaled by 4096-byte clusters, and six
    // records of 1024 bytes are added to reach record 6. For example, an MFT at cluster 4 puts the
    // record at 16384 + 6144 = 22528.
    size_t record = 0;     // byte offset of file record 6
    size_t fileName = 0;   // of its $FILE_NAME attribute
    size_t data = 0;       // of its $DATA attribute
    size_t marker = 0;     // of the end marker
};

BitmapRecord findBitmapRecord(const Bytes& volume)
{
    BitmapRecord r;
    r.record = readLE32(volume.data() + 48) * 4096ull + 6 * 1024;
    // Attributes start at the 16-bit offset stored at record + 20. Each attribute's length at +4
    // leads to the next, and the walk stops at the type 0xFFFFFFFF end marker. Fields stay 0 when
    // no attribute of that type is met, which is what the tests assert against.
    size_t at = r.record + readLE16(volume.data() + r.record + 20);
    while (readLE32(volume.data() + at) != 0xFFFFFFFF) {
        const u32 type = readLE32(volume.data() + at);
        if (type == 0x30)
            r.fileName = at;
        if (type == 0x80)
            r.data = at;
        at += readLE32(volume.data() + at + 4);
    }
    r.marker = at;
    return r;
}

// Decodes the run list of the non-resident attribute at `data`. The list starts at the 16-bit
// offset at +32 and is bounded by the attribute's own length at +4. A decoding failure is only a
// non-fatal expectation, so the caller still gets whatever runs were decoded.
NTFSRunList runsOf(const Bytes& volume, size_t data)
{
    NTFSRunList runs;
    const u8* stopped = nullptr;
    EXPECT_EQ(runs.decode(volume.data() + data + readLE16(volume.data() + data + 32),
                          volume.data() + data + readLE32(volume.data() + data + 4), &stopped),
              resOK);
    return runs;
}

// Pins the template facts the formatter depends on: 512-byte sectors and 8 sectors per cluster. It
// also pins 32767 total sectors, one less than the 32768 sectors of 16 MiB, because the last
// sector holds the backup boot sector.
TEST(NTFSTemplate, HasTheLayoutTheFormatterReliesOn)
{
    const Bytes& image = templateImage();
    ASSERT_EQ(image.size(), kNTFSTemplateSize);
    const u8* boot = image.data();
    EXPECT_EQ(std::memcmp(boot + 3, "NTFS    ", 8), 0);
    EXPECT_EQ(readLE16(boot + 11), 512u);
    EXPECT_EQ(boot[13], 8u);
    EXPECT_EQ(readLE64(boot + 40), 32767u);
    EXPECT_EQ(boot[64], 0xF6) << "file records of 1024 bytes";
    EXPECT_LT(readLE64(boot + 48), 0x100000000ull) << "MFT cluster in the low 32 bits";
    EXPECT_EQ(std::memcmp(boot, image.data() + kNTFSTemplateSize - 512, 512), 0) << "backup boot sector in the last sector";

    const BitmapRecord r = findBitmapRecord(image);
    EXPECT_EQ(std::memcmp(image.data() + r.record, "FILE", 4), 0);
    EXPECT_LE(r.marker + 4, r.record + 510) << "attributes clear of the update sequence";
    // Bytes in use, at record + 24, must stay within the record's first 512-byte sector.
    EXPECT_LE(readLE32(image.data() + r.record + 24), 512u);
    ASSERT_NE(r.fileName, 0u);
    ASSERT_NE(r.data, 0u);
    EXPECT_EQ(image[r.fileName + 8], 0) << "$FILE_NAME resident";
    const size_t name = r.fileName + readLE16(image.data() + r.fileName + 20);
    std::u16string fileName;
    // The $FILE_NAME value holds the name's length in UTF-16 units at +64, and the name itself
    // starts at +66.
    for (u32 i = 0; i < image[name + 64]; ++i)
        fileName += static_cast<char16_t>(readLE16(image.data() + name + 66 + 2 * i));
    EXPECT_EQ(fileName, u"$Bitmap");
    EXPECT_EQ(image[r.data + 8], 1) << "$DATA non-resident";

    const NTFSRunList runs = runsOf(image, r.data);
    ASSERT_EQ(runs.extents().size(), 1u);
    EXPECT_EQ(runs.extents()[0].length(), 1u);
    const u64 initialized = readLE64(image.data() + r.data + 56);
    // 32767 / 8 gives 4095 whole clusters, and the partial last cluster is dropped. An initialized
    // size of 512 bytes (4096 bits) then leaves only bit 4095 in the loop below, and that bit must
    // be set.
    const u64 clusters = readLE64(boot + 40) / 8;
    EXPECT_GE(initialized * 8, clusters) << "the initialized bitmap covers the image's clusters";
    const Bytes bitmap(image.begin() + static_cast<ptrdiff_t>(runs.extents()[0].start * 4096),
                       image.begin() + static_cast<ptrdiff_t>(runs.extents()[0].start * 4096 + initialized));
    for (u64 n = clusters; n < initialized * 8; ++n)
        EXPECT_TRUE(bit(bitmap, n)) << "bit " << n << " past the image's clusters";
    EXPECT_TRUE(bit(bitmap, runs.extents()[0].start)) << "the bitmap's own cluster is used";
}

// Two threads expand the template at the same time. Both must get the full size, and both results
// must equal each other and the cached copy.
TEST(NTFSTemplate, ExpandsOnceAndGivesEveryCallerTheSameBytes)
{
    Bytes a, b;
    std::thread other([&] { Clone::ntfsTemplateImage(a); });
    Clone::ntfsTemplateImage(b);
    other.join();
    EXPECT_EQ(a.size(), kNTFSTemplateSize);
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a == templateImage());
}

// Compresses the whole buffer in one write. After finish() the output buffer is sized from
// available(), then trimmed to what read() actually returned.
Bytes bzip2(const Bytes& data)
{
    Compress::BZip2Compressor bz;
    EXPECT_EQ(bz.write(data.data(), static_cast<u32>(data.size())), resOK);
    EXPECT_EQ(bz.finish(), resOK);
    Bytes out(bz.available());
    u32 got = 0;
    EXPECT_EQ(bz.read(out.data(), static_cast<u32>(out.size()), &got), resOK);
    out.resize(got);
    return out;
}

// expandNTFSTemplate accepts only a stream that decompresses to exactly kNTFSTemplateSize bytes.
// Each case starts from the non-empty {1, 2, 3}, which shows that a refusal empties the output
// instead of leaving old content.
TEST(NTFSTemplate, OnlyAStreamOfExactlySixteenMiBIsAVolume)
{
    const Bytes exact = bzip2(Bytes(kNTFSTemplateSize, 0xA5));
    const Bytes garbage(300, 0x42);
    struct Case {
        const char* what;
        Bytes stream;
        bool accepted;
    };
    const Case cases[] = {
        {"exactly 16 MiB", exact, true},
        {"one byte short", bzip2(Bytes(kNTFSTemplateSize - 1, 0xA5)), false},
        {"one byte more", bzip2(Bytes(kNTFSTemplateSize + 1, 0xA5)), false},
        {"nothing", bzip2(Bytes()), false},
        {"the stream cut in half", Bytes(exact.begin(), exact.begin() + static_cast<ptrdiff_t>(exact.size() / 2)), false},
        {"not bzip2 at all", garbage, false},
    };
    for (const Case& c : cases) {
        TestSupport::CaptureLog log;
        Bytes image{1, 2, 3};
        EXPECT_EQ(Clone::expandNTFSTemplate(c.stream.data(), c.stream.size(), image), c.accepted) << c.what;
        EXPECT_EQ(image.size(), c.accepted ? kNTFSTemplateSize : 0u) << c.what;
        if (c.accepted) {
            EXPECT_TRUE(image == Bytes(kNTFSTemplateSize, 0xA5)) << c.what;
        }
    }
}

// A block writer that keeps what is written (as writes, so that 100 GiB need not be held),
// refuses requests past its end, and can fail its n-th write.
class RecordingWriter : public Utils::BlockWriter {
public:
    // The failing write leaves failingError as the last OS error, as the writers of handles do.
    RecordingWriter(u32 blockSize, u64 blockCount, int failingWrite = 0,
                    i32 failingError = Platform::ERROR_IO_DEVICE)
        : m_blockSize(blockSize), m_blockCount(blockCount), m_failingWrite(failingWrite), m_failingError(failingError)
    {
    }
    u64 blockCount() const override { return m_blockCount; }
    u32 blockSize() const override { return m_blockSize; }
    u32 optimalBlockCount() const override { return 0; }
    // The bounds check comes before the call counter. A request past the end is therefore neither
    // recorded nor counted toward the failing write.
    Result writeBlocks(u64 firstBlock, u32 count, const void* buffer) override
    {
        if (firstBlock + count > m_blockCount)
            return resOutOfBounds;
        // The counter starts at 0 and is incremented first, so failingWrite 0 never fires. With
        // failingWrite 3, the first two in-range writes are kept and the third returns resIOError.
        if (++m_calls == m_failingWrite) {
            Platform::setLastError(m_failingError);
            return resIOError;
        }
        const u8* bytes = static_cast<const u8*>(buffer);
        // Writes are stored by byte offset. count is widened to u64 before the multiply so the
        // byte count cannot wrap in 32 bits.
        writes.push_back({firstBlock * m_blockSize, Bytes(bytes, bytes + u64(count) * m_blockSize)});
        return resOK;
    }

    // The bytes at offset as the writes left them; 0 where nothing was written.
    Bytes read(u64 offset, u64 length) const
    {
        // Writes are applied in the order they were made, so a later overlapping write wins. For
        // example, a write of 4096 bytes at 4096 read back with read(6144, 4096) copies 2048 bytes
        // from w.bytes + 2048 to out + 0, and the rest stays 0.
        Bytes out(length, 0);
        for (const Write& w : writes) {
            const u64 from = std::max(offset, w.offset);
            const u64 to = std::min(offset + length, w.offset + w.bytes.size());
            if (from < to)
                std::memcpy(out.data() + (from - offset), w.bytes.data() + (from - w.offset), to - from);
        }
        return out;
    }

    struct Write {
        u64 offset;
        Bytes bytes;
    };
    // Public so that tests can count the writes and check their order and offsets.
    std::vector<Write> writes;

private:
    u32 m_blockSize;
    u64 m_blockCount;
    int m_failingWrite;
    i32 m_failingError;
    // Counts only the calls that passed the bounds check.
    int m_calls = 0;
};

// What a volume of `size` bytes must hold, worked out here from the template.
struct Expected {
    // The geometry is derived here independently of the formatter. Worked for 100 GiB: 209715200
    // sectors minus 1 gives 209715199, and / 8 gives 26214399 clusters. One bit per cluster rounds
    // up to 3276800 bytes, already a multiple of 8, which is 800 clusters of 4096 bytes.
    u64 totalSectors, clusters, bitmapBytes, bitmapClusters;
    explicit Expected(u64 size)
    {
        // The last sector is kept for the backup boot sector, and clusters drop any partial
        // cluster at the end.
        totalSectors = size / 512 - 1;
        clusters = totalSectors / 8;
        // The bitmap is one bit per cluster, rounded up to whole bytes and then up to a multiple
        // of 8 bytes. For example, 32776 clusters give 4097 bytes, which become 4104 bytes and so
        // 2 clusters.
        bitmapBytes = ((clusters + 7) / 8 + 7) / 8 * 8;
        bitmapClusters = (bitmapBytes + 4095) / 4096;
    }
};

// Checks a volume written to the writer against the template and the expected geometry.
void checkVolume(const RecordingWriter& writer, u64 size, u32 firstLBA)
{
    const Expected e(size);
    const Bytes& image = templateImage();
    const Bytes head = writer.read(0, kNTFSTemplateSize);
    // The backup boot sector lies in the volume's last sector, right after the totalSectors
    // sectors.
    const Bytes backup = writer.read(e.totalSectors * 512, 512);
    EXPECT_EQ(readLE64(head.data() + 40), e.totalSectors);
    // Offset 28 of the boot sector must carry the first LBA the formatter was given.
    EXPECT_EQ(readLE32(head.data() + 28), firstLBA);
    EXPECT_TRUE(std::equal(backup.begin(), backup.end(), head.begin())) << "backup boot sector";

    const BitmapRecord r = findBitmapRecord(head);
    const size_t name = r.fileName + readLE16(head.data() + r.fileName + 20);
    // Both the $FILE_NAME copy of the sizes and the $DATA header must describe the grown bitmap.
    // The last VCN is one less than its cluster count.
    EXPECT_EQ(readLE64(head.data() + name + 40), e.bitmapClusters * 4096) << "$FILE_NAME allocated size";
    EXPECT_EQ(readLE64(head.data() + name + 48), e.bitmapBytes) << "$FILE_NAME real size";
    EXPECT_EQ(readLE64(head.data() + r.data + 24), e.bitmapClusters - 1) << "last VCN";
    EXPECT_EQ(readLE64(head.data() + r.data + 40), e.bitmapClusters * 4096) << "allocated size";
    EXPECT_EQ(readLE64(head.data() + r.data + 48), e.bitmapBytes) << "data size";
    EXPECT_EQ(readLE64(head.data() + r.data + 56), e.bitmapBytes) << "initialized size";
    const u32 used = readLE32(head.data() + r.record + 24);
    // Bytes in use stay a multiple of 8, and they include the 4-byte end marker.
    EXPECT_EQ(used % 8, 0u);
    EXPECT_EQ(r.marker + 4 <= r.record + used, true);
    EXPECT_LE(r.marker + 4, r.record + 510);

    // The template's bitmap and where the formatter may put the rest of the new one.
    const BitmapRecord t = findBitmapRecord(image);
    // Only the template's first bitmap cluster is taken, which is 32768 bits. That is enough for
    // its 4095 clusters, and any cluster beyond the template's range counts as free.
    const u64 imageBitmapCluster = runsOf(image, t.data).extents()[0].start;
    const u64 imageClusters = readLE64(image.data() + 40) / 8;
    const Bytes imageBitmap(image.begin() + static_cast<ptrdiff_t>(imageBitmapCluster * 4096),
                            image.begin() + static_cast<ptrdiff_t>(imageBitmapCluster * 4096 + 4096));
    auto usedInImage = [&](u64 n) { return n < imageClusters && bit(imageBitmap, n); };

    const NTFSRunList runs = runsOf(head, r.data);
    ASSERT_EQ(runs.clusterCount(), e.bitmapClusters);
    // The first run stays at the template's own bitmap cluster with length 1. Any further clusters
    // must form exactly one second run.
    EXPECT_EQ(runs.extents()[0], NTFSRunList::Extent(imageBitmapCluster, 1));
    if (e.bitmapClusters > 1) {
        ASSERT_EQ(runs.extents().size(), 2u);
        // The first place, in whole bitmap bytes from cluster 64 on, that the template leaves free.
        u64 place = 64;
        // The search steps by 8 from cluster 64 so the run starts on a bitmap byte boundary, and
        // the checked range is rounded up to whole bytes. For 800 bitmap clusters at place 64,
        // clusters 64 up to (64 + 799 + 7) / 8 * 8 = 864 are checked.
        for (;; place += 8) {
            bool free = true;
            for (u64 n = place; free && n < (place + e.bitmapClusters - 1 + 7) / 8 * 8; ++n)
                free = !usedInImage(n);
            if (free)
                break;
        }
        EXPECT_EQ(runs.extents()[1], NTFSRunList::Extent(place, e.bitmapClusters - 1));
    }

    // The runs are joined in order, which gives the bitmap as a reader of the file sees it.
    Bytes bitmap;
    for (const NTFSRunList::Extent& run : runs.extents()) {
        const Bytes part = writer.read(run.start * 4096, run.length() * 4096);
        bitmap.insert(bitmap.end(), part.begin(), part.end());
    }
    auto inRuns = [&](u64 n) {
        for (const NTFSRunList::Extent& run : runs.extents())
            if (n >= run.start && n < run.end)
                return true;
        return false;
    };
    // Used: what the template uses, the bitmap's clusters and every bit past the volume's end.
    // Also the copy inside the template's area must be the bitmap's first cluster.
    u64 wrong = 0;
    for (u64 n = 0; n < bitmap.size() * 8; ++n) {
        // Bits from the volume's last cluster up to the bitmap's real size must be set, and bits
        // beyond it in the last allocated cluster must be clear. Within the volume, a bit is set
        // only for template clusters and bitmap clusters. wrong++ < 5 limits the messages to five
        // while still counting every mismatch.
        const bool expected = n >= e.clusters ? n < e.bitmapBytes * 8 : (usedInImage(n) || inRuns(n));
        if (bit(bitmap, n) != expected && wrong++ < 5)
            ADD_FAILURE() << "bitmap bit " << n << " is " << bit(bitmap, n);
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_TRUE(std::equal(bitmap.begin(), bitmap.begin() + 4096, head.begin() + static_cast<ptrdiff_t>(imageBitmapCluster * 4096)));
}

// Formats exactly 16 MiB with first LBA 0xFFFFFFFF, the largest value 32 bits hold. Only bytes 28
// to 31 and 72 to 79 of the first and last sectors may differ from the template.
TEST(FormatterNTFS, SixteenMiBVolumeIsTheTemplateButForHiddenSectorsAndSerial)
{
    FormatterNTFS formatter;
    EXPECT_EQ(formatter.name(), "NTFS");
    RecordingWriter writer(512, kNTFSTemplateSize / 512);
    ASSERT_EQ(formatter.format(writer, 0xFFFFFFFF, kNTFSTemplateSize), resOK);
    const Bytes volume = writer.read(0, kNTFSTemplateSize);
    const Bytes& image = templateImage();
    for (u64 i = 0; i < kNTFSTemplateSize; ++i) {
        const u64 inSector = i % 512;
        const bool mayDiffer = (i < 512 || i >= kNTFSTemplateSize - 512) &&
                               ((inSector >= 28 && inSector < 32) || (inSector >= 72 && inSector < 80));
        if (!mayDiffer) {
            ASSERT_EQ(volume[i], image[i]) << "byte " << i;
        }
    }
    checkVolume(writer, kNTFSTemplateSize, 0xFFFFFFFF);

    // Each volume gets a serial number of its own; one formatter formats again and again.
    RecordingWriter second(512, kNTFSTemplateSize / 512);
    ASSERT_EQ(formatter.format(second, 0, kNTFSTemplateSize), resOK);
    // The second format uses first LBA 0. Its 8 bytes at 72 must differ from the first volume's.
    EXPECT_NE(readLE64(second.read(72, 8).data()), readLE64(volume.data() + 72));
}

TEST(FormatterNTFS, StretchesTheTemplateToVolumesOfManySizes)
{
    const u64 sizes[] = {
        kNTFSTemplateSize + 511,                 // the same sectors as 16 MiB
        kNTFSTemplateSize + 9 * 4096 + 3 * 512,  // clusters not a multiple of 8
        100 * MiB,
        128 * MiB + 8 * 4096 + 512,              // a bitmap just over one cluster
        1 * GiB,
        1 * GiB + 12345 * 512,
        100 * GiB,
    };
    FormatterNTFS formatter;
    for (const u64 size : sizes) {
        SCOPED_TRACE(size);
        RecordingWriter writer(512, size / 512);
        ASSERT_EQ(formatter.format(writer, 2048, size), resOK);
        checkVolume(writer, size, 2048);
        // The image once, in pieces that follow each other from its first byte to its last; then
        // the backup boot sector and one write per bitmap run; nothing else.
        const size_t runs = Expected(size).bitmapClusters > 1 ? 2u : 1u;
        ASSERT_GT(writer.writes.size(), 1 + runs);
        const size_t imageWrites = writer.writes.size() - 1 - runs;
        u64 at = 0;
        for (size_t i = 0; i < imageWrites; ++i) {
            EXPECT_EQ(writer.writes[i].offset, at) << "image write " << i;
            at = writer.writes[i].offset + writer.writes[i].bytes.size();
        }
        EXPECT_EQ(at, kNTFSTemplateSize);
        EXPECT_EQ(writer.writes[imageWrites].offset, Expected(size).totalSectors * 512);
    }
    // Pins the worked numbers so that Expected's own arithmetic is checked as well. For 128 MiB +
    // 8 * 4096 + 512 bytes there are 262208 sectors and 32776 clusters, giving a 4104-byte bitmap
    // in 2 clusters.
    const Expected hundred(100 * GiB);
    EXPECT_EQ(hundred.clusters, 26214399u);
    EXPECT_EQ(hundred.bitmapBytes, 3276800u);
    EXPECT_EQ(hundred.bitmapClusters, 800u);
    EXPECT_EQ(Expected(128 * MiB + 8 * 4096 + 512).bitmapClusters, 2u);
}

TEST(FormatterNTFS, RefusesWithoutWritingAnything)
{
    struct Case {
        const char* what;
        Bytes image;
        u32 blockSize;
        u64 blockCount;
        u64 firstLBA;
        u64 size;
        Result result;
        const char* logged;
    };
    const u64 blocks = kNTFSTemplateSize / 512;
    // (2^32 * 4096 + 512) bytes give 2^35 + 1 sectors, minus 1 is 2^35, and / 8 is 2^32 clusters.
    // That is one more than the logged limit of 4294967295.
    const u64 tooManyClusters = (u64(1) << 32) * 4096 + 512;
    // In "target one block short", 16776704 is (32768 - 1) * 512, the writer's real size in bytes.
    const Case cases[] = {
        {"16 MiB - 1", templateImage(), 512, blocks, 0, kNTFSTemplateSize - 1, resInvalidConfiguration, "Size must be at least 16777216 bytes"},
        {"4096-byte blocks", templateImage(), 4096, blocks / 8, 0, kNTFSTemplateSize, resNotImplemented, "Target sector size must be 512 bytes"},
        {"first LBA 2^32", templateImage(), 512, blocks, 0x100000000ull, kNTFSTemplateSize, resInvalidConfiguration, "must fit in 32 bits, 4294967296 is too large"},
        {"target one block short", templateImage(), 512, blocks - 1, 0, kNTFSTemplateSize, resInvalidConfiguration, "will not fit in target of size 16776704"},
        {"2^32 clusters", templateImage(), 512, tooManyClusters / 512, 0, tooManyClusters, resInvalidConfiguration, "NTFS holds at most 4294967295"},
        {"no template", Bytes(), 512, blocks, 0, kNTFSTemplateSize, resInvalidConfiguration, "NTFS Image not set"},
        {"template one byte short", Bytes(kNTFSTemplateSize - 1, 0), 512, blocks, 0, kNTFSTemplateSize, resInvalidConfiguration, "NTFS Image not set"},
    };
    for (const Case& c : cases) {
        TestSupport::CaptureLog log;
        // Each formatter gets its own template bytes. An empty or short template is refused with
        // the same message.
        FormatterNTFS formatter(c.image);
        RecordingWriter writer(c.blockSize, c.blockCount);
        EXPECT_EQ(formatter.format(writer, c.firstLBA, c.size), c.result) << c.what;
        // Every case is refused before any block reaches the writer.
        EXPECT_TRUE(writer.writes.empty()) << c.what;
        EXPECT_TRUE(log.contains(Log::llWarning, c.logged)) << c.what;
    }
}

TEST(FormatterNTFS, ReportsTheWriteThatFailed)
{
    // Which write failed, as the log and the cause tell it (the volume starts at LBA 2048): the
    // image's pieces, the backup boot sector, the bitmap's two runs.
    FormatterNTFS formatter;
    // The full 1 GiB format first counts the writes. 1 GiB gives 262143 clusters and a 32768-byte
    // bitmap of 8 clusters, so there are two runs, and subtracting them and the backup sector
    // leaves the image's writes.
    RecordingWriter all(512, GiB / 512);
    ASSERT_EQ(formatter.format(all, 2048, GiB), resOK);
    const int writes = static_cast<int>(all.writes.size()), imageWrites = writes - 3;
    ASSERT_GT(imageWrites, 0);
    // Each possible write fails once in turn. The formatter stops at the failure, so exactly
    // failing - 1 writes are kept. The cause must carry the OS error the writer set, and its text
    // must begin with the expected prefix (rfind with 0 is a prefix test).
    for (int failing = 1; failing <= writes; ++failing) {
        const bool image = failing <= imageWrites, backup = failing == imageWrites + 1;
        const char* message = image    ? "Could not write image blocks"
                              : backup ? "Could not write boot sector copy"
                                       : "Could not write bitmap data blocks";
        const char* cause = image    ? "write of the new file system at LBA 2048"
                            : backup ? "write of the boot sector copy at LBA "
                                     : "write of the cluster bitmap at LBA ";
        TestSupport::CaptureLog log;
        RecordingWriter writer(512, GiB / 512, failing);
        EXPECT_EQ(formatter.format(writer, 2048, GiB), resIOError) << failing;
        EXPECT_EQ(writer.writes.size(), static_cast<size_t>(failing - 1));
        EXPECT_TRUE(log.contains(Log::llWarning, message)) << failing;
        EXPECT_EQ(formatter.cause().osError, Platform::ERROR_IO_DEVICE) << failing;
        EXPECT_EQ(formatter.cause().what.rfind(cause, 0), 0u) << formatter.cause();
    }
    // An error left by some other call is not the write's: the answer is kept alone.
    RecordingWriter stale(512, GiB / 512, 1, Platform::ERROR_ACCESS_DENIED);
    EXPECT_EQ(formatter.format(stale, 2048, GiB), resIOError);
    EXPECT_EQ(formatter.cause().result, resIOError);
    EXPECT_EQ(formatter.cause().osError, 0) << formatter.cause();
    // A format that succeeds leaves no cause of the last one behind.
    RecordingWriter whole(512, GiB / 512);
    EXPECT_EQ(formatter.format(whole, 2048, GiB), resOK);
    // A later success clears the cause left by the earlier failure.
    EXPECT_FALSE(formatter.cause().failed());
}

TEST(FormatterNTFS, RefusesTemplatesThatLackItsLayoutBeforeWriting)
{
    const BitmapRecord r = findBitmapRecord(templateImage());
    // The run list starts at the offset stored at +32 of $DATA. Its first byte is the run header,
    // followed by the length bytes and then the offset bytes.
    const size_t runList = r.data + readLE16(templateImage().data() + r.data + 32);
    const u64 bitmapCluster = runsOf(templateImage(), r.data).extents()[0].start;
    struct Case {
        const char* what;
        std::function<void(Bytes&)> spoil;
        u64 size;
        Result result;
        const char* logged;
    };
    const Case cases[] = {
        {"one sector per cluster", [](Bytes& b) { b[13] = 1; }, GiB, resCorruptedFileSystem, "8 sectors per cluster"},
        {"MFT past the image", [](Bytes& b) { putLE64(b, 48, 0x10000); }, GiB, resCorruptedFileSystem, "outside the image"},
        {"record claims more bytes than it has", [&](Bytes& b) { putLE32(b, r.record + 24, 2000); }, GiB, resCorruptedFileSystem, "no attributes within its size"},
        {"record ends before its end marker", [&](Bytes& b) { putLE32(b, r.record + 24, static_cast<u32>(r.marker - r.record)); }, GiB, resCorruptedFileSystem, "real entry size(1)"},
        {"record ends inside an attribute header", [&](Bytes& b) { putLE32(b, r.record + 24, static_cast<u32>(r.data - r.record + 8)); }, GiB, resCorruptedFileSystem, "real entry size(2)"},
        {"attribute of length 0", [&](Bytes& b) { putLE32(b, r.fileName + 4, 0); }, GiB, resCorruptedFileSystem, "real entry size(3)"},
        {"attribute reaching past the record", [&](Bytes& b) { putLE32(b, r.data + 4, 900); }, GiB, resCorruptedFileSystem, "real entry size(3)"},
        {"bitmap of two clusters", [&](Bytes& b) { b[runList + 1] = 2; }, GiB, resInternalError, "bitmap larger than 1 cluster"},
        {"sparse bitmap run", [&](Bytes& b) { b[runList] = 0x01; }, GiB, resInternalError, "Could not parse runlist: resInternalError"},
        {"bitmap run past the data", [&](Bytes& b) { b[runList] = 0x81; }, GiB, resCorruptedFileSystem, "Could not parse runlist: resCorruptedFileSystem"},
        {"no non-resident data", [&](Bytes& b) { putLE32(b, r.data, 0x81); }, GiB, resCorruptedFileSystem, "no non-resident data attribute"},
        {"bitmap in the boot sector's cluster",
         [&](Bytes& b) {
             // The header's high nibble is the number of offset bytes. Zeroing those bytes moves
             // the bitmap to cluster 0, which holds the boot sector.
             const u8 header = b[runList];
             std::memset(b.data() + runList + 1 + (header & 0xF), 0, header >> 4);
         },
         GiB, resCorruptedFileSystem, "overlaps its boot sector or its $Bitmap record"},
        {"attributes reaching the update sequence",
         [&](Bytes& b) {
             // A resident attribute of 192 bytes in front of the end marker: the rebuilt
             // attributes then run over the update sequence's check bytes at 510.
             const size_t filler = r.marker;
             // The memset leaves the non-resident flag at +8 zero, so the filler is resident. The
             // new end marker follows it, and bytes in use cover the marker plus 4 bytes, which
             // keeps the size a multiple of 8.
             std::memset(b.data() + filler, 0, 192);
             putLE32(b, filler, 0x100);
             putLE32(b, filler + 4, 192);
             putLE32(b, filler + 192, 0xFFFFFFFF);
             putLE32(b, r.record + 24, static_cast<u32>(filler + 200 - r.record));
         },
         GiB, resCorruptedFileSystem, "does not fit in front of its update sequence"},
        {"no room for the further bitmap clusters",
         [&](Bytes& b) {
             // A template that claims and uses 32767 clusters leaves no byte-aligned place for a
             // second bitmap cluster in a volume of 32776 clusters.
             putLE64(b, 40, 262143);
             putLE64(b, r.data + 56, 4096);
             std::memset(b.data() + bitmapCluster * 4096, 0xFF, 4096);
         },
         (32776ull * 8 + 1) * 512, resInternalError, "No free room for 1 further $Bitmap clusters"},
    };
    for (const Case& c : cases) {
        TestSupport::CaptureLog log;
        Bytes image = templateImage();
        c.spoil(image);
        // The spoiled copy is moved into the formatter, so the cached template stays untouched.
        FormatterNTFS formatter(std::move(image));
        RecordingWriter writer(512, c.size / 512);
        EXPECT_EQ(formatter.format(writer, 0, c.size), c.result) << c.what;
        EXPECT_TRUE(writer.writes.empty()) << c.what;
        EXPECT_TRUE(log.contains(Log::llWarning, c.logged)) << c.what;
    }
}

// ---------------------------------------------------------------------------------------------
// Volumes in sparse files, read by ntfs-3g's tools and mounted through ntfs-3g.

using TestSupport::matchedNumber;
using TestSupport::quoted;
using TestSupport::runTool;

// The volume tests run only when all of these ntfs-3g tools are present.
bool haveTools() { return TestSupport::haveTools({"ntfsfix", "ntfsinfo", "ntfsresize", "ntfscat", "ntfs-3g.probe"}); }

void expectCheckerAccepts(const std::string& image, const char* when)
{
    // ntfsfix -n only reports and changes nothing, so the image can still be mounted and checked
    // again afterwards.
    const TestSupport::ToolRun fix = runTool("ntfsfix -n " + quoted(image), true);
    EXPECT_EQ(fix.status, 0) << when << "\n" << fix.out;
    EXPECT_NE(fix.out.find("was processed successfully"), std::string::npos) << when << "\n" << fix.out;
}

// A volume mounted read-write by ntfs-3g, kept in the foreground so that its end can be waited
// for: once the process has exited, everything it wrote is in the image.
class NTFSMount {
public:
    // ntfs-3g's standard output goes to the log file, and standard error is duplicated onto it.
    // no_detach keeps the spawned pid as the FUSE process itself, and PATH is set explicitly
    // because envp replaces the whole environment.
    NTFSMount(const std::string& image, const std::string& folder, const std::string& log) : m_folder(folder)
    {
        std::filesystem::create_directories(folder);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const char* argv[] = {"ntfs-3g", "-o", "no_detach", image.c_str(), folder.c_str(), nullptr};
        const std::string path = std::string("PATH=/usr/bin:/bin:/usr/sbin:/sbin");
        char* envp[] = {const_cast<char*>(path.c_str()), nullptr};
        if (posix_spawnp(&m_pid, "ntfs-3g", &actions, nullptr, const_cast<char* const*>(argv), envp) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Mounted once the folder is another file system than its parent; at most 30 s.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Waiting ends when the mount appears, after 30 s, or when ntfs-3g exits early, for
        // example after a failed mount.
        while (m_pid > 0 && !mounted() && std::chrono::steady_clock::now() < deadline && !exited(false))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        m_mounted = mounted();
    }
    ~NTFSMount() { unmount(); }

    bool isMounted() const { return m_mounted; }

    // Unmounts and waits (at most 60 s) for ntfs-3g to close the volume; true when it did.
    bool unmount()
    {
        // A plain unmount is tried first. If it fails, a lazy detach with MNT_DETACH takes the
        // folder away anyway.
        if (m_mounted && ::umount2(m_folder.c_str(), 0) != 0)
            ::umount2(m_folder.c_str(), MNT_DETACH);
        m_mounted = false;
        // A pid of -1 means ntfs-3g was never spawned or has already been reaped.
        if (m_pid <= 0)
            return true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!exited(false) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Still running after 60 s: it is sent SIGTERM, reaped with a blocking wait, and reported
        // as not closed cleanly.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            exited(true);
            return false;
        }
        // Returns true only when ntfs-3g exited normally with status 0.
        return m_status == 0;
    }

private:
    bool mounted() const
    {
        struct stat folder, parent;
        return ::stat(m_folder.c_str(), &folder) == 0 &&
               ::stat((m_folder + "/..").c_str(), &parent) == 0 && folder.st_dev != parent.st_dev;
    }
    bool exited(bool wait)
    {
        int status = 0;
        if (m_pid <= 0 || ::waitpid(m_pid, &status, wait ? 0 : WNOHANG) != m_pid)
            return m_pid <= 0;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        m_pid = -1;
        return true;
    }

    std::string m_folder;
    pid_t m_pid = -1;
    int m_status = -1;
    bool m_mounted = false;
};

// The content of file `index`: every 4 KiB says which file and which 4 KiB it is.
Bytes fileContent(u32 index, u64 size)
{
    // Within each 8-byte group, byte i is byte i % 4 of a value computed from the 4 KiB block
    // number and the file index. Blocks and files therefore differ, while the two halves of a
    // group are equal.
    Bytes b(size);
    for (u64 at = 0; at < size; at += 8)
        for (u32 i = 0; i < 8 && at + i < size; ++i)
            b[at + i] = static_cast<u8>(((at / 4096) * 0x9E3779B1u + index * 0x85EBCA77u) >> (8 * (i % 4)));
    return b;
}

struct VolumeCase {
    const char* name;
    u64 size;
    // Fill the mounted volume to 90 %; else write a few files.
    bool fill;
};

// Lets gtest print a case by its name.
void PrintTo(const VolumeCase& c, std::ostream* os) { *os << c.name; }

class FormattedVolume : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(FormattedVolume, PassesNtfs3gToolsAndTakesFilesThroughAMount)
{
    if (!haveTools())
        GTEST_SKIP() << "needs ntfs-3g's tools (ntfsfix, ntfsinfo, ntfsresize, ntfscat, ntfs-3g.probe)";
    const VolumeCase& c = GetParam();
    const Expected e(c.size);
    TestSupport::TempFolder folder;
    const std::string image = folder / "volume.img";
    {
        std::ofstream(image, std::ios::binary).close();
        std::filesystem::resize_file(image, c.size);
        const Platform::FileHandle handle = Platform::createFile(image, true, Platform::FileShare::none,
                                                                 Platform::FileDisposition::openExisting);
        ASSERT_NE(handle, Platform::kInvalidFileHandle);
        Utils::HandleBlockWriter writer(handle, 512, c.size / 512, 0);
        FormatterNTFS formatter;
        ASSERT_EQ(formatter.format(writer, 2048, c.size), resOK);
    }

    expectCheckerAccepts(image, "after formatting");
    const TestSupport::ToolRun info = runTool("ntfsinfo -m " + quoted(image), true);
    ASSERT_EQ(info.status, 0) << info.out;
    // ntfsinfo's numbers must match the geometry Expected derives, including the bitmap's three
    // sizes in its $Bitmap section.
    EXPECT_EQ(matchedNumber(info.out, R"(Sector Size: (\d+))"), 512u);
    EXPECT_EQ(matchedNumber(info.out, R"(Cluster Size: (\d+))"), 4096u);
    EXPECT_EQ(matchedNumber(info.out, R"(Volume Size in Clusters: (\d+))"), e.clusters);
    const std::string bitmapPart = info.out.substr(info.out.find("FILE_Bitmap Data Attribute"));
    EXPECT_EQ(matchedNumber(bitmapPart, R"(Attribute Allocated Size: (\d+))"), e.bitmapClusters * 4096);
    EXPECT_EQ(matchedNumber(bitmapPart, R"(Attribute Data Size: (\d+))"), e.bitmapBytes);
    EXPECT_EQ(matchedNumber(bitmapPart, R"(Attribute Initialized Size: (\d+))"), e.bitmapBytes);

    // The bitmap as ntfs-3g reads it: bits past the volume's end set, and the free clusters it
    // counts are the clear bits.
    const TestSupport::ToolRun bitmap = runTool("ntfscat " + quoted(image) + " '$Bitmap'", false);
    ASSERT_EQ(bitmap.status, 0);
    ASSERT_EQ(bitmap.out.size(), e.bitmapBytes);
    const Bytes bits(bitmap.out.begin(), bitmap.out.end());
    // Clear bits within the volume are counted. That count must equal the free clusters ntfsinfo
    // reports, and every padding bit past the end must be set.
    u64 clear = 0;
    for (u64 n = 0; n < e.clusters; ++n)
        clear += !bit(bits, n);
    for (u64 n = e.clusters; n < e.bitmapBytes * 8; ++n)
        ASSERT_TRUE(bit(bits, n)) << "bit " << n << " past the end";
    EXPECT_EQ(matchedNumber(info.out, R"(Free Clusters: (\d+))"), clear);

    const TestSupport::ToolRun resize = runTool("ntfsresize --info --force " + quoted(image), true);
    EXPECT_EQ(resize.status, 0) << resize.out;
    // ntfsresize must exit with 0 and print no "ERROR" for the new volume.
    EXPECT_EQ(resize.out.find("ERROR"), std::string::npos) << resize.out;
    const TestSupport::ToolRun probe = runTool("ntfs-3g.probe --readwrite " + quoted(image), true);
    EXPECT_EQ(probe.status, 0) << probe.out;

    // The tool checks have already run. Only the mount part needs root and /dev/fuse.
    if (geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "the read-write mount needs root and /dev/fuse; the tools' checks passed";
    std::vector<std::pair<std::string, u64>> files;
    {
        // The mount lives in a scope, so the destructor unmounts it when an ASSERT returns early.
        NTFSMount mount(image, folder / "mnt", folder / "ntfs-3g.log");
        if (!mount.isMounted()) {
            std::ifstream log(folder / "ntfs-3g.log");
            GTEST_SKIP() << "ntfs-3g could not mount through FUSE here; the tools' checks passed\n" << log.rdbuf();
        }
        struct statvfs fs;
        ASSERT_EQ(::statvfs((folder / "mnt").c_str(), &fs), 0);
        const u64 total = u64(fs.f_blocks) * fs.f_frsize;
        const u64 used = total - u64(fs.f_bfree) * fs.f_frsize;
        // A few large files: up to 90 % of the volume, or three of 4 MiB.
        const u64 toWrite = c.fill ? (total * 9 / 10 > used ? total * 9 / 10 - used : 0) : 12 * MiB;
        const u32 count = c.fill ? 4 : 3;
        for (u32 i = 0; i < count; ++i) {
            // Each file's size is rounded up to a whole 4 KiB. For example, 12 MiB / 3 gives 4 MiB
            // files, already aligned.
            const u64 size = (toWrite / count + 4095) / 4096 * 4096;
            const std::string name = "file" + std::to_string(i) + ".bin";
            std::ofstream out(folder / "mnt/" + name, std::ios::binary);
            const Bytes content = fileContent(i, size);
            out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
            out.close();
            ASSERT_TRUE(out.good()) << name;
            files.emplace_back(name, size);
        }
        ASSERT_EQ(::statvfs((folder / "mnt").c_str(), &fs), 0);
        const u64 nowUsed = total - u64(fs.f_bfree) * fs.f_frsize;
        if (c.fill) {
            EXPECT_GE(nowUsed * 10, total * 9) << "filled to 90 %";
        }
        // After this succeeds, m_mounted is false and m_pid is -1, so the destructor's unmount
        // does nothing.
        ASSERT_TRUE(mount.unmount()) << "ntfs-3g did not close the volume cleanly";
    }

    // The checker runs again on the image as ntfs-3g left it. Each file read back through ntfscat
    // must have its recorded size and content.
    expectCheckerAccepts(image, "after the files were written");
    for (u32 i = 0; i < files.size(); ++i) {
        const TestSupport::ToolRun content = runTool("ntfscat " + quoted(image) + " " + files[i].first, false);
        ASSERT_EQ(content.out.size(), files[i].second) << files[i].first;
        EXPECT_TRUE(Bytes(content.out.begin(), content.out.end()) == fileContent(i, files[i].second)) << files[i].first;
    }
}

// Four sizes, named by their name field. The 16 MiB and 100 MiB volumes are filled to 90 %, while
// 1 GiB and 100 GiB get three files of 4 MiB.
INSTANTIATE_TEST_SUITE_P(Sizes, FormattedVolume,
                         ::testing::Values(VolumeCase{"16MiB", kNTFSTemplateSize, true}, VolumeCase{"100MiB", 100 * MiB, true},
                                           VolumeCase{"1GiB", GiB, false}, VolumeCase{"100GiB", 100 * GiB, false}),
                         [](const ::testing::TestParamInfo<VolumeCase>& info) { return info.param.name; });

}  // namespace

}  // namespace FormatterNTFSTestUnit
