/*
 * Checks how FAT12, FAT16, FAT32 and NTFS boot sectors are recognised and how their sections are
 * measured. Boot sectors are built into byte vectors and passed to the detectors, which take the
 * section's length and may shorten it. Sections are then built either directly as a child of a
 * SectionDisk over a MemoryDataView, or by analyseDevice reading an MBR entry. The tests compare
 * derived offsets, cluster counts and lengths with hand-worked numbers, and check the warnings and
 * errors logged through CaptureLog.
 */
#include "disk/layout/FATSections.h"
#include "disk/layout/LayoutAnalyser.h"
#include "disk/layout/MBRSections.h"
#include "disk/layout/NTFSSection.h"
#include "disk/ImageBytes.h"
#include "disk/MemoryDataView.h"
#include "disk/TreeText.h"
#include "support/CaptureLog.h"

#include <gtest/gtest.h>

namespace FileSystemTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Disk;
using namespace TestSupport;

namespace {

// Builds one 512-byte sector holding the boot sector at offset 0.
std::vector<u8> sectorOf(const FATFields& f)
{
    std::vector<u8> s(512);
    putFATBootSector(s, 0, f);
    return s;
}

// 4096-byte clusters (512 × 8). The first FAT starts after 32 reserved sectors, at byte 16384. Two
// FATs of 1000 sectors put the data start at 512 × (32 + 2000) = 1040384. The volume is 2000000 ×
// 512 = 1024000000 bytes, which leaves (1024000000 − 1040384) / 4096 = 249746 clusters.
FATFields fat32Example()
{
    FATFields f;
    f.bytesPerSector = 512;
    f.sectorsPerCluster = 8;
    f.reservedSectors = 32;
    f.numberOfFATs = 2;
    f.sectorsPerFAT32 = 1000;
    f.totalSectors32 = 2000000;
    return f;
}

// 512 root entries of 32 bytes fill 16384 bytes, which the size tests below count as 32 sectors of
// 512. The type argument gives the FAT12 variant the same geometry.
FATFields fat16Example(const char* type = "FAT16   ")
{
    FATFields f;
    f.type = type;
    f.sectorsPerCluster = 4;
    f.reservedSectors = 4;
    f.rootEntries = 512;
    f.sectorsPerFAT16 = 20;
    f.totalSectors16 = 20480;
    return f;
}

}  // namespace

TEST(FAT, FAT32Geometry)
{
    const std::vector<u8> s = sectorOf(fat32Example());
    // A section exactly as long as the volume is accepted and its length left unchanged.
    u64 length = 1024000000;
    ASSERT_TRUE(isFAT32BootSector(s.data(), length));
    EXPECT_EQ(length, 1024000000u);

    std::vector<u8> image(1 << 20);
    putFATBootSector(image, 0, fat32Example());
    MemoryDataView view(image, 512);
    SectionDisk root(view);
    // The data length is the volume's 1024000000 bytes less the 1040384 before the data:
    // 1022959616.
    auto& fs = root.addChild<SectionFAT32FileSystem>(length);
    EXPECT_EQ(fs.dataStartOffset(), 1040384u);
    EXPECT_EQ(fs.clusterCount(), 249746u);
    EXPECT_EQ(fs.dataLength(), 1022959616u);
    Utils::TextVariables v;
    fs.describe(v);
    EXPECT_EQ(v.get("ClusterSize"), "4096");
    EXPECT_EQ(v.get("FATSize"), "512000");
    EXPECT_EQ(v.get("FAT1Offset"), "16384");
    EXPECT_EQ(v.get("SectorsPerFAT"), "1000");
    EXPECT_EQ(v.get("DataStartOffset"), "1040384");
    EXPECT_EQ(v.get("SectionType"), "FAT32FileSystem");
}

TEST(FAT, FAT32LongerThanItsSectionKeepsTheSection)
{
    CaptureLog log;
    const std::vector<u8> s = sectorOf(fat32Example());
    // The section is 24000000 bytes shorter than the volume the boot sector claims. The sector is
    // still accepted and the length stays at the section's, while an error names both ends.
    u64 length = 1000000000;
    ASSERT_TRUE(isFAT32BootSector(s.data(), length));
    EXPECT_EQ(length, 1000000000u);
    EXPECT_TRUE(log.contains(Log::llError, "EndOfFS 1024000000 Length 1000000000"));
}

// 64 GiB volume, 2^36 bytes, with 32768-byte clusters. The data starts at 512 × (32 + 2 × 16384) =
// 16793600. The count works out to (2^36 − 16793600) / 32768 = 2096639, a value whose byte
// arithmetic does not fit in 32 bits.
TEST(FAT, FAT32Of64GiBCountsBeyond32Bits)
{
    FATFields f = fat32Example();
    f.sectorsPerCluster = 64;
    f.totalSectors32 = 134217728;  // 64 GiB
    f.sectorsPerFAT32 = 16384;
    std::vector<u8> image(1 << 20);
    putFATBootSector(image, 0, f);
    MemoryDataView view(image, 512);
    SectionDisk root(view);
    auto& fs = root.addChild<SectionFAT32FileSystem>(64ull << 30);
    const u64 dataStart = 512ull * (32 + 2 * 16384);
    EXPECT_EQ(fs.clusterCount(), ((64ull << 30) - dataStart) / 32768);
}

// Each boot sector is passed to all three detectors, and at most one of them accepts it.
TEST(FAT, BootSectorTests)
{
    struct Case {
        const char* name;
        FATFields fields;
        bool fat32, fat16, fat12;
    };
    auto with = [](FATFields f, auto change) {
        change(f);
        return f;
    };
    const std::vector<Case> cases = {
        {"FAT32", fat32Example(), true, false, false},
        {"FAT16", fat16Example(), false, true, false},
        {"FAT12", fat16Example("FAT12   "), false, false, true},
        {"FAT16 without reserved sectors", with(fat16Example(), [](FATFields& f) { f.reservedSectors = 0; }), false,
         false, false},
        {"FAT16 with 129 reserved sectors", with(fat16Example(), [](FATFields& f) { f.reservedSectors = 129; }),
         false, false, false},
        {"FAT16 spc 3", with(fat16Example(), [](FATFields& f) { f.sectorsPerCluster = 3; }), false, false, false},
        {"FAT16 bps 513", with(fat16Example(), [](FATFields& f) { f.bytesPerSector = 513; }), false, false, false},
        {"FAT16 of 128 KiB clusters",
         with(fat16Example(),
              [](FATFields& f) {
                  f.bytesPerSector = 1024;
                  f.sectorsPerCluster = 128;
              }),
         false, false, false},
        {"FAT12 of 8 KiB clusters",
         with(fat16Example("FAT12   "), [](FATFields& f) { f.sectorsPerCluster = 16; }), false, false, false},
        {"FAT32 without boot signature", fat32Example(), false, false, false},
        // The data area would start beyond the volume: not FAT (no wrapped cluster counts).
        {"FAT32 data start past its end", with(fat32Example(), [](FATFields& f) { f.totalSectors32 = 1000; }), false,
         false, false},
        {"FAT16 data start past its end", with(fat16Example(), [](FATFields& f) { f.totalSectors16 = 40; }), false,
         false, false},
        {"FAT12 data start past its end",
         with(fat16Example("FAT12   "), [](FATFields& f) { f.sectorsPerFAT16 = 30000; }), false, false, false},
    };
    for (const Case& c : cases) {
        std::vector<u8> s = sectorOf(c.fields);
        // Clears the sector's last byte, part of the 0x55AA boot signature at bytes 510 and 511.
        if (std::string(c.name) == "FAT32 without boot signature")
            s[511] = 0;
        // All three lengths start at 1 GiB. A rejected FAT32 sector must leave its length as it
        // was.
        u64 a = 1 << 30, b = 1 << 30, d = 1 << 30;
        EXPECT_EQ(isFAT32BootSector(s.data(), a), c.fat32) << c.name;
        EXPECT_EQ(isFAT16BootSector(s.data(), b), c.fat16) << c.name;
        EXPECT_EQ(isFAT12BootSector(s.data(), d), c.fat12) << c.name;
        if (!c.fat32) {
            EXPECT_EQ(a, 1u << 30) << c.name;
        }
    }
}

TEST(FAT, FAT16LengthAndTotals)
{
    FATFields f = fat16Example();
    std::vector<u8> s = sectorOf(f);
    // 100 MiB is longer than the volume, so the length is cut to 20480 × 512 = 10485760. A 1 MiB
    // section, shorter than the volume, keeps its own length.
    u64 length = 100 << 20;
    ASSERT_TRUE(isFAT16BootSector(s.data(), length));
    EXPECT_EQ(length, 20480u * 512);
    length = 1 << 20;
    ASSERT_TRUE(isFAT16BootSector(s.data(), length));
    EXPECT_EQ(length, 1u << 20);
    // A 16-bit total of 0 takes the 32-bit total.
    f.totalSectors16 = 0;
    f.totalSectors32 = 40960;
    s = sectorOf(f);
    length = 100 << 20;
    ASSERT_TRUE(isFAT16BootSector(s.data(), length));
    EXPECT_EQ(length, 40960u * 512);

    std::vector<u8> image(1 << 20);
    putFATBootSector(image, 0, f);
    MemoryDataView view(image, 512);
    SectionDisk root(view);
    auto& fs = root.addChild<SectionFAT16FileSystem>(length);
    // The data starts after 4 reserved sectors, two FATs of 20 sectors and the 32-sector root
    // folder: 512 × 44 + 16384 = 38912. With 2048-byte clusters that leaves (20971520 − 38912) /
    // 2048 = 10221.
    EXPECT_EQ(fs.dataStartOffset(), 512u * (4 + 2 * 20) + 512 * 32);
    EXPECT_EQ(fs.clusterCount(), (40960u * 512 - fs.dataStartOffset()) / 2048);
    EXPECT_EQ(fs.totalSectors(), 40960u);
}

TEST(NTFS, BootSectorTest)
{
    struct Case {
        const char* name;
        const char* oem;
        u16 bps;
        u64 sectors;
        u64 sectionLength;
        bool accepted;
        u64 length;
        bool clipped;
    };
    // 999999 sectors of 512 and one more sector fill the 512000000-byte section exactly, so it
    // keeps its length. 999990 sectors give 999990 × 512 = 511994880. Counts too large for the
    // section, including one whose byte size passes 64 bits, keep the section's length and warn.
    // Rejected sectors leave the length untouched.
    const std::vector<Case> cases = {
        {"volume plus backup sector", "NTFS    ", 512, 999999, 512000000, true, 512000000, false},
        {"shorter volume", "NTFS    ", 512, 999990, 512000000, true, 511994880, false},
        {"exact volume", "NTFS    ", 4096, 1000, 4096000, true, 4096000, false},
        {"volume longer than the section", "NTFS    ", 512, 2000000, 512000000, true, 512000000, true},
        {"volume beyond 64 bits", "NTFS    ", 4096, 1ull << 62, 512000000, true, 512000000, true},
        {"other OEM name", "NTFSX   ", 512, 999999, 512000000, false, 512000000, false},
        {"bps 0", "NTFS    ", 0, 999999, 512000000, false, 512000000, false},
        {"bps 520", "NTFS    ", 520, 999999, 512000000, false, 512000000, false},
    };
    for (const Case& c : cases) {
        CaptureLog log;
        std::vector<u8> s(512);
        // Eight sectors per cluster give the 4096-byte clusters seen at 512 bytes per sector.
        putNTFSBootSector(s, 0, c.bps, 8, c.sectors, c.oem);
        u64 length = c.sectionLength;
        EXPECT_EQ(isNTFSBootSector(s.data(), length), c.accepted) << c.name;
        EXPECT_EQ(length, c.length) << c.name;
        EXPECT_EQ(log.contains(Log::llWarning, "claims more"), c.clipped) << c.name;
    }
}

TEST(NTFS, SectionInPartition)
{
    // A partition of 1,000,000 sectors holding a volume of 999,990: the section is shorter and
    // the rest of the partition becomes unallocated. The image holds the partition's start only
    // (the device is larger).
    std::vector<u8> image(4 << 20);
    putMBREntry(image, 0, 0, 0x07, 2048, 1000000);
    putNTFSBootSector(image, 2048 * 512, 512, 8, 999990);
    // The view reports a device of 1 GiB while the vector holds only 4 MiB, enough for the MBR and
    // the boot sector at sector 2048.
    MemoryDataView view(image, 512, 1ull << 30);
    std::unique_ptr<Section> root;
    analyseDevice(view, root);
    const Section& partition = *root->children()[2];
    ASSERT_EQ(partition.children().size(), 2u);
    const auto& ntfs = static_cast<const SectionNTFSFileSystem&>(*partition.children()[0]);
    EXPECT_EQ(ntfs.sectionType(), SectionType::NTFSFileSystem);
    // 999990 × 512 = 511994880 bytes for the volume. The partition's other 10 sectors, 5120 bytes,
    // become the unallocated child.
    EXPECT_EQ(ntfs.size(), 511994880u);
    EXPECT_EQ(ntfs.dataLength(), 511994880u);
    EXPECT_EQ(partition.children()[1]->sectionType(), SectionType::Unallocated);
    EXPECT_EQ(partition.children()[1]->size(), 5120u);
    Utils::TextVariables v;
    ntfs.describe(v);
    // 999990 sectors / 8 per cluster = 124998.75, counted as 124998 whole clusters.
    EXPECT_EQ(v.get("ClusterCount"), "124998");
    EXPECT_EQ(v.get("ClusterSize"), "4096");
    EXPECT_EQ(v.get("NumberOfSectors"), "999990");
    EXPECT_EQ(v.get("DataStartOffset"), "0");
}

TEST(NTFS, VolumeClaimingMoreThanItsPartitionIsClipped)
{
    CaptureLog log;
    std::vector<u8> image(4 << 20);
    putMBREntry(image, 0, 0, 0x07, 2048, 4096);
    // The volume claims 2^40 sectors in a partition of 4096. The section is cut to the partition's
    // 4096 × 512 = 2097152 bytes, with no room left for an unallocated child.
    putNTFSBootSector(image, 2048 * 512, 512, 8, 1ull << 40);
    MemoryDataView view(image, 512);
    std::unique_ptr<Section> root;
    analyseDevice(view, root);
    const Section& partition = *root->children()[2];
    ASSERT_EQ(partition.children().size(), 1u);
    const auto& ntfs = static_cast<const SectionNTFSFileSystem&>(*partition.children()[0]);
    EXPECT_EQ(ntfs.size(), 4096u * 512);
    EXPECT_EQ(ntfs.dataLength(), 4096u * 512);
    EXPECT_TRUE(log.contains(Log::llWarning, "claims more"));
}

TEST(FAT, DataStartPastTheEndIsUnknown)
{
    std::vector<u8> image(4 << 20);
    putMBREntry(image, 0, 0, 0x0C, 2048, 4096);
    FATFields f = fat32Example();
    // 100 sectors is 51200 bytes, while the two FATs of 1000 sectors alone push the data start to
    // 1040384. The boot sector is rejected and the partition's content stays an Unknown section.
    f.totalSectors32 = 100;  // data would start at 1,040,384 bytes, past the volume's 51,200
    putFATBootSector(image, 2048 * 512, f);
    MemoryDataView view(image, 512);
    std::unique_ptr<Section> root;
    analyseDevice(view, root);
    const Section& partition = *root->children()[2];
    ASSERT_EQ(partition.children().size(), 1u);
    EXPECT_EQ(partition.children()[0]->sectionType(), SectionType::Unknown);
}

}  // namespace FileSystemTestUnit
