// An NTFS volume's figures and dirty flag read from its own metadata, without mounting it:
// against ntfsinfo on volumes made by mkntfs (with files written through ntfs-3g's tools so that
// the bitmap is not the fresh one), with the dirty flag set, and on spoilt metadata.
#include "disk/layout/NTFSRunList.h"
#include "disk/layout/NTFSSection.h"
#include "disk/MemoryDataView.h"
#include "disk/NtfsRawWriter.h"
#include "disk/model/CloneSimpleVolumeImpl.h"
#include "disk/NtfsVolumeFlags.h"
#include "disk/ToolCommands.h"
#include "support/CaptureLog.h"
#include "support/TempFolder.h"

extern "C" {
#include <ntfs-3g/ea.h>
}

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

namespace NtfsVolumeStateTestUnit {  // the unit's own names: test binaries are unity builds

using TestSupport::runTool;

namespace {

Disk::VolumeBytesReader fileReader(const std::string& path)
{
    return [path](u64 offset, u32 length, u8* out) {
        std::ifstream in(path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        return static_cast<bool>(in.read(reinterpret_cast<char*>(out), length));
    };
}

// The same, adding the bytes each read asks for to read.
Disk::VolumeBytesReader countingFileReader(const std::string& path, u64& read)
{
    return [file = fileReader(path), &read](u64 offset, u32 length, u8* out) {
        read += length;
        return file(offset, length, out);
    };
}

u64 ntfsinfoNumber(const std::string& image, const std::string& pattern)
{
    return TestSupport::matchedNumber(runTool("ntfsinfo -m " + image, true).out, pattern);
}

// Overwrites bytes of the image at an offset.
void spoil(const std::string& image, u64 offset, const std::string& bytes)
{
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Gives the unnamed $DATA attribute of the MFT record at recordOffset of the image's bytes new
// runs, and size as its allocated, data and initialized size; the attribute becomes the
// record's last. The record is the volume's first 1,024 bytes' kind: the runs must end before
// its first fix-up at 510.
void setDataRuns(std::vector<u8>& bytes, u64 recordOffset, const Clone::NTFSRunList& runs, u64 size)
{
    u8* record = bytes.data() + recordOffset;
    u64 at = Disk::readLE16(record + 0x14);
    while (Disk::readLE32(record + at) != 0x80)
        at += Disk::readLE32(record + at + 4);
    u8* data = record + at;
    std::vector<u8> encoded;
    runs.encode(encoded);
    const u32 runsOffset = Disk::readLE16(data + 0x20);
    const u32 length = static_cast<u32>(runsOffset + encoded.size());
    ASSERT_LT(at + length + 8, 510u) << "the new runs stay clear of the record's first fix-up";
    std::memcpy(data + runsOffset, encoded.data(), encoded.size());
    for (u32 field : {0x28u, 0x30u, 0x38u})
        std::memcpy(data + field, &size, 8);
    std::memcpy(data + 4, &length, 4);
    std::memset(data + length, 0xFF, 4);
    const u32 inUse = static_cast<u32>(at + length + 8);
    std::memcpy(record + 0x18, &inUse, 4);
}

std::vector<u8> imageBytes(const std::string& image, u64 size)
{
    std::vector<u8> bytes(size);
    std::ifstream(image, std::ios::binary).read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    return bytes;
}

class NtfsVolumeState : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!TestSupport::haveTools({"mkntfs", "ntfsinfo", "ntfscp"}))
            GTEST_SKIP() << "needs ntfs-3g's tools (scripts/setup installs them)";
    }

    // A volume of that size and cluster size (and sector size: mkntfs makes MFT records of 4 KiB
    // on 4 KiB sectors) with a file of fill bytes.
    std::string makeVolume(const std::string& name, u64 size, u32 cluster, u64 fill, u32 sector = 512)
    {
        const std::string image = m_folder.path() + "/" + name;
        EXPECT_EQ(runTool("truncate -s " + std::to_string(size) + " " + image + " && mkntfs -q -F -Q -s " +
                              std::to_string(sector) + " -c " + std::to_string(cluster) + " " + image,
                          true)
                      .status,
                  0);
        if (fill) {
            const std::string data = m_folder.path() + "/fill-" + name;
            EXPECT_EQ(runTool("head -c " + std::to_string(fill) + " /dev/urandom > " + data + " && ntfscp -q " + image +
                                  " " + data + " fill.bin",
                              true)
                          .status,
                      0);
        }
        return image;
    }

    TestSupport::TempFolder m_folder;
    TestSupport::CaptureLog m_log;
};

TEST_F(NtfsVolumeState, FiguresMatchNtfsinfoAndTheDirtyFlagIsSeen)
{
    struct Case {
        const char* name;
        u64 size;
        u32 cluster;
        u64 fill;
    };
    for (const Case& c : {Case{"small-512", 12ull << 20, 512, 1ull << 20}, Case{"plain-4k", 40ull << 20, 4096, 9ull << 20},
                          Case{"big-64k", 96ull << 20, 65536, 3ull << 20}}) {
        SCOPED_TRACE(c.name);
        const std::string image = makeVolume(c.name, c.size, c.cluster, c.fill);
        Disk::NTFSVolumeState state;
        ASSERT_TRUE(Disk::readNTFSVolumeState(fileReader(image), std::filesystem::file_size(image), state));
        EXPECT_EQ(state.clusterSize, c.cluster);
        EXPECT_EQ(state.totalClusters, ntfsinfoNumber(image, R"(Volume Size in Clusters: (\d+))"));
        EXPECT_EQ(state.freeClusters, ntfsinfoNumber(image, R"(Free Clusters: (\d+))"));
        EXPECT_FALSE(state.dirty);

        ASSERT_TRUE(TestSupport::setNtfsDirtyFlag(image, 0, true));
        EXPECT_NE(runTool("ntfsinfo -m " + image, true).out.find("Volume is scheduled for check"), std::string::npos)
            << "ntfsinfo sees the flag the helper set";
        ASSERT_TRUE(Disk::readNTFSVolumeState(fileReader(image), std::filesystem::file_size(image), state));
        EXPECT_TRUE(state.dirty);
    }
}

TEST_F(NtfsVolumeState, SpoiltMetadataIsNotReadAndSaysWhy)
{
    const std::string pristine = makeVolume("pristine", 12ull << 20, 4096, 0);
    std::string boot(512, '\0');
    std::ifstream(pristine, std::ios::binary).read(boot.data(), 512);
    const u64 mft = (static_cast<u8>(boot[48]) | static_cast<u8>(boot[49]) << 8) * 4096ull;
    struct Case {
        const char* name;
        u64 offset;
        std::string bytes;
        const char* why;
    };
    const Case cases[] = {
        {"no boot sector", 3, "XXXX", "no NTFS boot sector"},
        {"the MFT beyond the volume", 48, std::string("\xff\xff\xff\x00", 4), "the MFT lies beyond the volume"},
        {"$MFT without its signature", mft, "BAAD", "MFT record 0 has no FILE signature"},
        {"a torn $Bitmap record", mft + 6 * 1024 + 510, "\x7f\x7f", "MFT record 6 is torn"},
        {"a torn $Volume record", mft + 3 * 1024 + 1022, "\x7f\x7f", "MFT record 3 is torn"},
        {"more clusters than the partition holds", 40, std::string("\x00\x00\x00\x01", 4),
         "the volume's 2097152 clusters of 4096 bytes reach past its partition of 12582912 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = m_folder.path() + "/spoilt.img";
        ASSERT_EQ(runTool("cp " + pristine + " " + image, true).status, 0);
        spoil(image, c.offset, c.bytes);
        Disk::NTFSVolumeState state;
        state.dirty = true;
        EXPECT_FALSE(Disk::readNTFSVolumeState(fileReader(image), std::filesystem::file_size(image), state));
        EXPECT_EQ(state.totalClusters, 0u);
        EXPECT_FALSE(state.dirty);
        EXPECT_TRUE(m_log.contains(Log::llWarning, std::string("NTFS metadata not read: ") + c.why));
    }
}

// A boot sector that claims a volume far larger than its partition, with a $Bitmap whose runs
// cover the same clusters again and again up to the bitmap size that volume would need: the
// count would read the partition four times over and report the made-up size. It is refused
// from the boot sector, having read no more than a few records.
TEST_F(NtfsVolumeState, AVolumeLargerThanItsPartitionIsRefusedBeforeItsBitmapIsRead)
{
    constexpr u64 kSize = 12ull << 20;
    constexpr u64 kCluster = 4096;
    constexpr u64 kRepeats = 4;
    const std::string image = makeVolume("claims", kSize, kCluster, 0);
    std::vector<u8> bytes = imageBytes(image, kSize);
    const u64 mft = Disk::readLE64(bytes.data() + 48) * kCluster;
    Clone::NTFSRunList runs;
    for (u64 i = 0; i < kRepeats; ++i)
        runs.append(Clone::NTFSRunList::Extent(0, kSize / kCluster));
    const u64 bitmapBytes = kRepeats * kSize;
    setDataRuns(bytes, mft + 6 * 1024, runs, bitmapBytes);
    if (HasFatalFailure())
        return;
    const u64 claimedSectors = bitmapBytes * 8 * (kCluster / 512);
    std::memcpy(bytes.data() + 40, &claimedSectors, 8);
    std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), kSize);

    u64 read = 0;
    const Disk::VolumeBytesReader counted = countingFileReader(image, read);
    Disk::NTFSVolumeState state;
    EXPECT_FALSE(Disk::readNTFSVolumeState(counted, kSize, state));
    EXPECT_EQ(state.totalClusters, 0u);
    EXPECT_LE(read, 4096u);
    EXPECT_TRUE(m_log.contains(Log::llWarning, "NTFS metadata not read: the volume's " +
                                                   std::to_string(bitmapBytes * 8) + " clusters of 4096 bytes"));
}

// A damaged $MFT that lists the whole volume again and again (runs from cluster 0 over every
// cluster, eight times), with a data size far past the volume's or equal to it: the copy-growth
// walk would read the volume eight times over, or take the volume's own clusters for MFT
// records. It is refused with its reason before any run is walked, having read no more than the
// boot sector and the $MFT's record, and a clone model's volume of it is not resizable.
TEST_F(NtfsVolumeState, AnMFTThatRepeatsItsRunsIsRefusedAfterABoundedRead)
{
    constexpr u64 kSize = 12ull << 20;
    constexpr u64 kCluster = 4096;
    constexpr u64 kRepeats = 8;
    struct Case {
        const char* name;
        u64 dataSize;
        std::string why;
    };
    const Case cases[] = {
        {"a data size of 2^62", 1ull << 62,
         "$MFT's data size of 4611686018427387904 bytes is more than the volume's 12578816 bytes"},
        {"a data size of the volume's", kSize - kCluster, "$MFT's runs name cluster 0 more than once"},
    };
    const std::string pristine = makeVolume("pristine", kSize, kCluster, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> bytes = imageBytes(pristine, kSize);
        const u64 mft = Disk::readLE64(bytes.data() + 48) * kCluster;
        Clone::NTFSRunList runs;
        for (u64 i = 0; i < kRepeats; ++i)
            runs.append(Clone::NTFSRunList::Extent(0, kSize / kCluster - 1));
        setDataRuns(bytes, mft, runs, c.dataSize);
        if (HasFatalFailure())
            return;
        const std::string image = m_folder.path() + "/repeats.img";
        std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), kSize);

        u64 read = 0;
        const Disk::VolumeBytesReader counted = countingFileReader(image, read);
        Disk::NTFSCopyGrowth growth;
        growth.bytes = 1;
        EXPECT_FALSE(Disk::readNTFSCopyGrowth(counted, kSize, growth));
        EXPECT_EQ(growth.bytes, 0u);
        EXPECT_EQ(growth.refused, c.why);
        EXPECT_LE(read, 8192u) << "the boot sector and the $MFT's record";
        EXPECT_TRUE(m_log.contains(Log::llWarning, "NTFS MFT not walked: " + c.why));

        // Through a disk's view, as the clone model reads it: no growth, and the reason.
        TestSupport::MemoryDataView view(bytes, 512);
        const Disk::NTFSCopyGrowth seen = Clone::SimpleVolumeImpl::readCopyGrowth(view, 0, kSize);
        EXPECT_EQ(seen.refused, c.why);
        EXPECT_LE(view.requests(), 16u);
    }
}

}  // namespace

// What a file-by-file copy writes beyond what the files hold, from a walk of the MFT, on
// volumes edited in-process: every further name of a file costs its clusters and a record (its
// short DOS name costs nothing), the names of a file with so many that they spill into
// extension records are all counted, a compressed file costs the clusters it saves, and a
// sparse one (copied with its holes) costs nothing.
TEST_F(NtfsVolumeState, TheCopysGrowthCountsFurtherNamesAndCompressedFiles)
{
    constexpr u64 kFile = 1ull << 20;
    constexpr u64 kRecord = 1024;
    // Stands for a figure that depends on how well the data compressed.
    constexpr u64 kCompressedGrowth = ~0ull;
    const std::vector<u8> data(kFile, 0x5a);
    struct Case {
        const char* name;
        std::function<bool(TestSupport::NtfsRawWriter&)> edit;
        u64 growth;
        u64 manyNamed;
        u64 packed;
    };
    auto fileWithNames = [&](u32 names, size_t nameLength) {
        return [=, &data](TestSupport::NtfsRawWriter& w) {
            ntfs_inode* ni = w.create("many.bin");
            const bool written = ni && TestSupport::NtfsRawWriter::write(ni, nullptr, 0, data);
            if (ni)
                ntfs_inode_close(ni);
            bool ok = written;
            for (u32 i = 1; ok && i < names; ++i)
                ok = w.link("/many.bin", std::string(nameLength, 'n') + std::to_string(i));
            return ok;
        };
    };
    const Case cases[] = {
        {"plain files", [](TestSupport::NtfsRawWriter&) { return true; }, 0, 0, 0},
        {"a file with a short name", [&](TestSupport::NtfsRawWriter& w) {
             ntfs_inode* ni = w.create("Long File Name.bin");
             const bool ok = ni && TestSupport::NtfsRawWriter::write(ni, nullptr, 0, data);
             if (ni)
                 ntfs_inode_close(ni);
             return ok && w.setShortName("Long File Name.bin", "LONGFI~1.BIN");
         }, 0, 0, 0},
        {"a file with ten names", fileWithNames(10, 8), 9 * (kFile + kRecord), 1, 0},
        {"a file whose names spill into extension records", fileWithNames(120, 200), 119 * (kFile + kRecord), 1, 0},
        {"a sparse file", [&](TestSupport::NtfsRawWriter& w) {
             ntfs_inode* ni = w.create("sparse.bin");
             const bool ok = ni && TestSupport::NtfsRawWriter::write(ni, nullptr, 0, std::vector<u8>(4096, 1)) &&
                             TestSupport::NtfsRawWriter::truncate(ni, 8 * kFile);
             if (ni)
                 ntfs_inode_close(ni);
             return ok;
         }, 0, 0, 0},
        {"a compressed file", [&](TestSupport::NtfsRawWriter& w) {
             // Files made in a compressed folder are compressed, where the volume allows it.
             NVolSetCompression(w.volume());
             if (w.createIn("/", "packed", S_IFDIR) == 0)
                 return false;
             ntfs_inode* dir = w.open("/packed");
             const le32 compressed = FILE_ATTR_COMPRESSED;
             const bool flagged =
                 dir && ntfs_set_ntfs_attrib(dir, reinterpret_cast<const char*>(&compressed), sizeof(compressed), 0) == 0;
             if (dir)
                 ntfs_inode_close(dir);
             if (!flagged || w.createIn("/packed", "text.bin", S_IFREG) == 0)
                 return false;
             std::vector<u8> text(kFile);
             for (size_t i = 0; i < text.size(); ++i)
                 text[i] = static_cast<u8>("compressible "[i % 13]);
             ntfs_inode* ni = w.open("/packed/text.bin");
             const bool ok = ni && (ni->flags & FILE_ATTR_COMPRESSED) && TestSupport::NtfsRawWriter::write(ni, nullptr, 0, text);
             if (ni)
                 ntfs_inode_close(ni);
             return ok;
         }, kCompressedGrowth, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = makeVolume("growth.img", 40ull << 20, 4096, 1ull << 20);
        {
            TestSupport::NtfsRawWriter writer(image);
            ASSERT_TRUE(writer.ok());
            ASSERT_TRUE(c.edit(writer));
        }
        Disk::NTFSCopyGrowth growth;
        ASSERT_TRUE(Disk::readNTFSCopyGrowth(fileReader(image), std::filesystem::file_size(image), growth));
        if (c.growth == kCompressedGrowth) {
            // A megabyte of repeated text takes a few of its clusters compressed.
            EXPECT_GT(growth.bytes, kFile / 2);
            EXPECT_LT(growth.bytes, kFile);
        } else {
            EXPECT_EQ(growth.bytes, c.growth);
        }
        EXPECT_EQ(growth.manyNamedFiles, c.manyNamed);
        EXPECT_EQ(growth.packedFiles, c.packed);
        std::filesystem::remove(image);
    }
    // An MFT that cannot be read gives no figure, and says why.
    const std::string image = makeVolume("growth.img", 12ull << 20, 4096, 0);
    spoil(image, 3, "XXXX");
    Disk::NTFSCopyGrowth growth;
    EXPECT_FALSE(Disk::readNTFSCopyGrowth(fileReader(image), std::filesystem::file_size(image), growth));
    EXPECT_TRUE(m_log.contains(Log::llWarning, "NTFS MFT not walked: no NTFS boot sector"));
}

// $MFT grown through free space in single clusters: its runs no longer fit record 0 and continue
// in an extension record behind its attribute list. Four files of 200 names each, made after
// that, lie in records that record 0's runs do not reach; the count follows the list to them.
// With the extension record spoilt the records past record 0's runs cannot be found: the
// volume is refused, with the reason, rather than counted in part.
TEST_F(NtfsVolumeState, AnMFTContinuedBehindItsAttributeListIsCountedWholeOrRefused)
{
    if (!TestSupport::haveTools({"ntfsfix"}))
        GTEST_SKIP() << "needs ntfsfix";
    constexpr u64 kFile = 32768;
    constexpr u64 kRecord = 1024;
    constexpr u32 kNames = 200;
    const std::string image = makeVolume("listed.img", 48ull << 20, 4096, 0);
    std::vector<u64> extensions;  // where $MFT's extension records lie in the image
    {
        TestSupport::NtfsRawWriter w(image);
        ASSERT_TRUE(w.ok());
        ASSERT_TRUE(w.fragmentFreeSpace(1500));
        ASSERT_TRUE(w.spillMFTRuns(64));
        for (int f = 0; f < 4; ++f)
            ASSERT_TRUE(w.manyNamedFile("many" + std::to_string(f), kFile, kNames));
        ntfs_volume* vol = w.volume();
        ASSERT_EQ(ntfs_attr_map_whole_runlist(vol->mft_na), 0);
        ASSERT_GT(vol->mft_ni->nr_extents, 0);
        for (int i = 0; i < vol->mft_ni->nr_extents; ++i) {
            const u64 at = vol->mft_ni->extent_nis[i]->mft_no * kRecord;
            const s64 lcn = ntfs_attr_vcn_to_lcn(vol->mft_na, static_cast<s64>(at / vol->cluster_size));
            ASSERT_GE(lcn, 0);
            extensions.push_back(static_cast<u64>(lcn) * vol->cluster_size + at % vol->cluster_size);
        }
    }
    const auto check = runTool("ntfsfix -n " + image, true);
    ASSERT_EQ(check.status, 0) << check.out;

    Disk::NTFSCopyGrowth growth;
    ASSERT_TRUE(Disk::readNTFSCopyGrowth(fileReader(image), std::filesystem::file_size(image), growth)) << growth.refused;
    EXPECT_EQ(growth.bytes, 4 * (kNames - 1) * (kFile + kRecord));
    EXPECT_EQ(growth.manyNamedFiles, 4u);
    EXPECT_EQ(growth.refused, "");
    Disk::NTFSVolumeState state;
    ASSERT_TRUE(Disk::readNTFSVolumeState(fileReader(image), std::filesystem::file_size(image), state));
    EXPECT_EQ(state.freeClusters, ntfsinfoNumber(image, R"(Free Clusters: (\d+))"));

    for (u64 offset : extensions)
        spoil(image, offset, "BAAD");
    growth.bytes = 1;
    EXPECT_FALSE(Disk::readNTFSCopyGrowth(fileReader(image), std::filesystem::file_size(image), growth));
    EXPECT_EQ(growth.bytes, 0u);
    EXPECT_TRUE(growth.refused.rfind("MFT record ", 0) == 0 &&
                growth.refused.find(" has no FILE signature") != std::string::npos)
        << growth.refused;
    EXPECT_TRUE(m_log.contains(Log::llWarning, "NTFS MFT not walked: " + growth.refused));
}

// The copy's volume has clusters of 4 KiB: a file on smaller clusters takes whole ones there
// (its size rounded up, or for a sparse file each of its runs); on larger ones it takes only the
// 4 KiB clusters its size fills, and what it holds beyond them is saved. A small file whose
// record here kept a security descriptor of its own holds its data in a cluster; the copy's
// record, whose descriptor is an id of $Secure, keeps 700 bytes of it, not 900.
TEST_F(NtfsVolumeState, TheCopysGrowthCountsTheNewVolumesClusters)
{
    struct Case {
        const char* name;
        u64 size;
        u32 cluster;
        u32 files;
        bool sparse;
        u64 growth;
        u64 saved;
        size_t bytes = 1024;
    };
    const Case cases[] = {
        {"1 KiB files on 512-byte clusters", 16ull << 20, 512, 3800, false, 3800 * 3072ull, 0},
        {"1 KiB files on 2 KiB clusters", 16ull << 20, 2048, 1000, false, 1000 * 2048ull, 0},
        {"1 KiB files on 4 KiB clusters", 40ull << 20, 4096, 1000, false, 0, 0},
        {"1 KiB files on 16 KiB clusters", 40ull << 20, 16384, 200, false, 0, 200 * 12288ull},
        {"1 KiB files on 64 KiB clusters", 96ull << 20, 65536, 200, false, 0, 200 * 61440ull},
        // Three runs of one cluster 64 KiB apart: a 4 KiB cluster each.
        {"a sparse file on 512-byte clusters", 16ull << 20, 512, 1, true, 3 * 3584ull, 0},
        {"700-byte files in a cluster each, kept in the copy's records", 40ull << 20, 4096, 1000, false, 0,
         1000 * 4096ull, 700},
        {"900-byte files in a cluster each, too long for the copy's records", 40ull << 20, 4096, 1000, false, 0, 0, 900},
        {"700-byte files on 16 KiB clusters, kept in the copy's records", 40ull << 20, 16384, 200, false, 0,
         200 * 16384ull, 700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = makeVolume("clusters.img", c.size, c.cluster, 0);
        {
            TestSupport::NtfsRawWriter w(image);
            ASSERT_TRUE(w.ok());
            for (u32 i = 0; i < c.files; ++i) {
                ntfs_inode* ni = w.create(("f" + std::to_string(i)).c_str());
                ASSERT_NE(ni, nullptr);
                bool ok = true;
                if (c.sparse) {
                    ok = TestSupport::NtfsRawWriter::truncate(ni, 196608);
                    for (s64 at : {0, 65536, 131072})
                        ok = ok && TestSupport::NtfsRawWriter::write(ni, nullptr, at, std::vector<u8>(512, 7));
                } else {
                    ok = TestSupport::NtfsRawWriter::write(ni, nullptr, 0, TestSupport::ntfsPattern(c.bytes, 1));
                }
                ntfs_inode_close(ni);
                ASSERT_TRUE(ok) << i;
            }
        }
        Disk::NTFSCopyGrowth growth;
        ASSERT_TRUE(Disk::readNTFSCopyGrowth(fileReader(image), std::filesystem::file_size(image), growth));
        EXPECT_EQ(growth.bytes, c.growth);
        EXPECT_EQ(growth.savedBytes, c.saved);
        EXPECT_EQ(growth.roundedFiles, c.growth ? c.files : 0u);
        EXPECT_EQ(growth.manyNamedFiles, 0u);
        std::filesystem::remove(image);
    }
}

namespace {

// The bytes a name of that many characters takes as an entry of its folder's index.
u64 indexEntryOf(size_t characters) { return (0x10 + 0x42 + 2 * characters + 7) / 8 * 8; }

// Where the MFT record of that number lies in the image of a fresh volume (its MFT in one run).
u64 recordOffset(const std::string& image, u64 number, u64 recordSize)
{
    const std::vector<u8> boot = imageBytes(image, 512);
    const u64 cluster = Disk::readLE16(boot.data() + 11) * static_cast<u64>(boot[13]);
    return Disk::readLE64(boot.data() + 48) * cluster + number * recordSize;
}

// The offset in the record of its first attribute of that type ($DATA where not given).
u64 dataAttributeOffset(const std::vector<u8>& record, u32 type = 0x80)
{
    u64 at = Disk::readLE16(record.data() + 0x14);
    while (at + 8 < record.size() && Disk::readLE32(record.data() + at) != type)
        at += Disk::readLE32(record.data() + at + 4);
    return at;
}

}  // namespace

// What the copy's MFT and folder indexes take, from the walk: every file and folder it makes
// (the root among the folders, the volume's own files not) takes a record of 1 KiB, whatever the
// source's record size; each name is an entry of its folder's index, which the copy keeps in the
// folder's record while a few fit there, else in blocks left at least half full (the root's
// beside the entries of the volume's own files); the clusters of the metadata files and indexes that the copy makes
// afresh are what the volume uses beyond its files' data and the descriptors of $Secure. On a
// volume of 4 KiB records, data its record keeps where a 1 KiB record cannot takes a cluster of
// the copy; data a 1 KiB record keeps too costs nothing.
TEST_F(NtfsVolumeState, TheWalkCountsWhatTheCopysRecordsAndIndexesTake)
{
    struct Case {
        const char* name;
        u32 sector;
        size_t fileBytes;  // of each file; half of them where there are 4 KiB records
        u64 spilled;       // files whose data the copy's record cannot keep
        u64 growth;
    };
    constexpr u32 kFolders = 3, kPerFolder = 40;
    constexpr u64 kFiles = kFolders * kPerFolder;
    const Case cases[] = {
        {"1 KiB records, files of 5,000 bytes", 512, 5000, 0, 0},
        {"4 KiB records, files of 3,000 bytes kept in them and of 300", 4096, 3000, kFiles / 2, kFiles / 2 * 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = makeVolume("walk.img", 40ull << 20, 4096, 0, c.sector);
        u64 dataBytes = 0;
        {
            TestSupport::NtfsRawWriter w(image);
            ASSERT_TRUE(w.ok());
            ASSERT_NE(w.createIn("/", "empty", S_IFDIR), 0u);
            for (u32 f = 0; f < kFolders; ++f) {
                const std::string folder = "/dir" + std::to_string(f);
                ASSERT_NE(w.createIn("/", folder.c_str() + 1, S_IFDIR), 0u);
                for (u32 i = 0; i < kPerFolder; ++i) {
                    const std::string name = "file-" + std::to_string(100 + i) + ".txt";
                    ASSERT_NE(w.createIn(folder.c_str(), name.c_str(), S_IFREG), 0u);
                    const size_t bytes = c.sector == 512 || i % 2 == 0 ? c.fileBytes : 300;
                    ntfs_inode* ni = w.open((folder + "/" + name).c_str());
                    ASSERT_NE(ni, nullptr);
                    const bool written = TestSupport::NtfsRawWriter::write(ni, nullptr, 0, TestSupport::ntfsPattern(bytes, 3));
                    ntfs_inode_close(ni);
                    ASSERT_TRUE(written);
                    if (bytes > 1000 && c.sector == 512)
                        dataBytes += (bytes + 4095) / 4096 * 4096;
                }
            }
        }
        Disk::NTFSCopyGrowth growth;
        ASSERT_TRUE(Disk::readNTFSCopyGrowth(fileReader(image), std::filesystem::file_size(image), growth)) << growth.refused;
        EXPECT_TRUE(growth.walked);
        EXPECT_EQ(growth.files, kFiles);
        EXPECT_EQ(growth.folders, kFolders + 2) << "the root, the empty folder and the three";
        EXPECT_EQ(growth.recordBytes, (kFiles + kFolders + 2) * 1024);
        EXPECT_EQ(growth.nameBytes, kFiles * indexEntryOf(12) + kFolders * indexEntryOf(4) + indexEntryOf(5));
        // Each folder of forty names: three blocks, the two entries above them kept in its
        // record; the root's one; the empty folder none.
        EXPECT_EQ(growth.indexBytes, (kFolders * 3 + 1) * 4096);
        EXPECT_EQ(growth.listBytes, 0u) << "short names leave every folder's record room for its index root";
        EXPECT_EQ(growth.spilledFiles, c.spilled);
        EXPECT_EQ(growth.bytes, c.growth);
        Disk::NTFSVolumeState state;
        ASSERT_TRUE(Disk::readNTFSVolumeState(fileReader(image), std::filesystem::file_size(image), state));
        const u64 used = state.totalBytes() - state.freeBytes();
        ASSERT_LE(growth.freshBytes, used);
        EXPECT_GE(used - growth.freshBytes, dataBytes);
        EXPECT_LE(used - growth.freshBytes, dataBytes + (1u << 20)) << "the files' data and $Secure's descriptors";
        std::filesystem::remove(image);
    }
}

// A stream whose sizes claim more than the volume holds is damage: the volume is refused with
// the file's record named, and sizes near 2^62 on a file of several names are never multiplied
// into a figure that wraps. A folder's named stream and extended attributes held in clusters are
// counted too, and checked alike. A sparse stream that is not compressed may be longer than the
// volume: its runs say what it holds, and it is counted.
TEST_F(NtfsVolumeState, AFileThatClaimsMoreThanTheVolumeIsDamagedNotSummed)
{
    constexpr u64 kSize = 24ull << 20;
    enum class Holder { file, folderStream, extendedAttributes };
    struct Case {
        const char* name;
        bool sparse;
        u64 allocated, size;  // written over the stream's own; 0 keeps it
        bool refused;
        Holder holder = Holder::file;
    };
    const Case cases[] = {
        {"a dense stream of 2^62 bytes", false, 1ull << 62, 1ull << 62, true},
        {"a dense stream longer than its clusters", false, 0, 1ull << 40, true},
        {"a sparse stream of 2^40 bytes", true, 0, 1ull << 40, false},
        {"a folder's named stream of 2^62 bytes", false, 1ull << 62, 1ull << 62, true, Holder::folderStream},
        {"extended attributes of 2^62 bytes", false, 1ull << 62, 1ull << 62, true, Holder::extendedAttributes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = makeVolume("claims.img", kSize, 4096, 0);
        u64 number = 0;
        {
            TestSupport::NtfsRawWriter w(image);
            ASSERT_TRUE(w.ok());
            if (c.holder == Holder::folderStream) {
                ASSERT_NE(w.createIn("/", "claims", S_IFDIR), 0u);
                ntfs_inode* dir = w.open("/claims");
                ASSERT_NE(dir, nullptr);
                number = dir->mft_no;
                const bool ok = TestSupport::NtfsRawWriter::write(dir, "meta", 0, TestSupport::ntfsPattern(65536, 2));
                ntfs_inode_close(dir);
                ASSERT_TRUE(ok);
            } else {
                ntfs_inode* ni = w.create("claims.bin");
                ASSERT_NE(ni, nullptr);
                number = ni->mft_no;
                bool ok = TestSupport::NtfsRawWriter::write(ni, nullptr, 0, TestSupport::ntfsPattern(65536, 2));
                if (c.sparse)
                    ok = ok && TestSupport::NtfsRawWriter::truncate(ni, 8 << 20);
                if (c.holder == Holder::extendedAttributes) {
                    // One attribute of 60,000 bytes: the list takes clusters.
                    std::vector<u8> ea(16, 0);
                    ea[5] = 4;
                    ea[6] = static_cast<u8>(60000 & 0xFF);
                    ea[7] = static_cast<u8>(60000 >> 8);
                    std::memcpy(ea.data() + 8, "META", 5);
                    ea.resize(ea.size() + 60000, 0x41);
                    ea.resize((ea.size() + 3) / 4 * 4, 0);
                    const u32 next = static_cast<u32>(ea.size());
                    std::memcpy(ea.data(), &next, 4);
                    ok = ok && ntfs_set_ntfs_ea(ni, reinterpret_cast<const char*>(ea.data()), ea.size(), 0) == 0;
                }
                ntfs_inode_close(ni);
                ASSERT_TRUE(ok);
                for (int i = 1; i < 5; ++i)
                    ASSERT_TRUE(w.link("/claims.bin", "name" + std::to_string(i)));
            }
        }
        const u64 at = recordOffset(image, number, 1024);
        std::vector<u8> record = imageBytes(image, at + 1024);
        record.erase(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(at));
        const u64 data = dataAttributeOffset(record, c.holder == Holder::extendedAttributes ? 0xE0 : 0x80);
        ASSERT_EQ(record[data + 8], 1) << "the stream is not resident";
        ASSERT_EQ((Disk::readLE16(record.data() + data + 0x0C) & 0x8000) != 0, c.sparse);
        const auto put = [&](u64 field, u64 value) {
            std::string bytes(8, '\0');
            std::memcpy(bytes.data(), &value, 8);
            ASSERT_NE((data + field) % 512, 510u) << "clear of the update sequence's check bytes";
            spoil(image, at + data + field, bytes);
        };
        if (c.allocated)
            put(0x28, c.allocated);
        put(0x30, c.size);

        Disk::NTFSCopyGrowth growth;
        EXPECT_EQ(Disk::readNTFSCopyGrowth(fileReader(image), kSize, growth), !c.refused);
        if (c.refused) {
            const std::string claim =
                c.holder == Holder::extendedAttributes ? " claims extended attributes of " : " claims a stream of ";
            EXPECT_EQ(growth.refused.rfind("MFT record " + std::to_string(number) + claim, 0), 0u) << growth.refused;
            EXPECT_EQ(growth.bytes, 0u);
            EXPECT_FALSE(growth.walked);
        } else {
            EXPECT_EQ(growth.refused, "");
            EXPECT_EQ(growth.bytes, 4 * (65536 + 1024)) << "four further names of the clusters it holds";
        }
        std::filesystem::remove(image);
    }
}

}  // namespace NtfsVolumeStateTestUnit
