/*
 * Tests how the layout analyser recognises MBR and EBR sectors and turns a partition table and its
 * chain of extended boot records into sections. Sectors are built in byte vectors with putMBREntry
 * and served through a MemoryDataView with a chosen block size. analyseDevice then analyses them,
 * and results are checked as section types, offsets and sizes, as treeText output, or as warnings
 * caught by CaptureLog. The cases cover table validity rules, EBR geometry on 512- and 4096-byte
 * blocks, and chains that loop, leave the extended partition or run too long.
 */
#include "disk/layout/LayoutAnalyser.h"
#include "disk/layout/MBRSections.h"
#include "disk/ImageBytes.h"
#include "disk/MemoryDataView.h"
#include "disk/TreeText.h"
#include "support/CaptureLog.h"

#include <gtest/gtest.h>

namespace MBRTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Disk;
using namespace TestSupport;

namespace {

// One table slot as given to putMBREntry: partition type, first sector, sector count and status
// byte.
struct Entry {
    u8 type;
    u32 first;
    u32 count;
    u8 status;
};

// A sector to check, with whether it should pass as an MBR and whether it should pass as an EBR.
struct RecordCase {
    const char* name;
    std::vector<Entry> entries;
    bool mbr;
    bool ebr;
};

std::vector<u8> recordOf(const std::vector<Entry>& entries)
{
    std::vector<u8> sector(512);
    // Set here as well so that a sector with no entries, where putMBREntry never runs, still
    // carries the boot signature.
    sector[510] = 0x55;
    sector[511] = 0xAA;
    for (size_t i = 0; i < entries.size(); ++i)
        putMBREntry(sector, 0, static_cast<int>(i), entries[i].type, entries[i].first, entries[i].count,
                    entries[i].status);
    return sector;
}

}  // namespace

TEST(MBR, RecordTests)
{
    // The EBR check is looser than the MBR check: it ignores the status byte and anything after
    // the first two slots, so an empty signed table passes as an EBR but not as an MBR. Overlaps
    // are found whatever the table order. Entries that only touch are allowed (2048 + 2048 ends at
    // 4096, where the other starts), and two empty entries at one start do not collide.
    const std::vector<RecordCase> cases = {
        {"empty table", {}, false, true},
        {"one partition", {{0x07, 2048, 1000, 0x80}}, true, true},
        {"first LBA 0", {{0x07, 0, 1000, 0}}, false, false},
        {"status 0x01", {{0x07, 2048, 1000, 0x01}}, false, true},
        {"same start, both sized", {{0x07, 2048, 10, 0}, {0x83, 2048, 10, 0}}, false, false},
        {"same start, both empty", {{0x07, 2048, 0, 0}, {0x83, 2048, 0, 0}}, true, true},
        {"overlap out of table order", {{0x07, 4096, 100, 0}, {0x83, 2048, 2049, 0}}, false, false},
        {"touching", {{0x07, 4096, 100, 0}, {0x83, 2048, 2048, 0}}, true, true},
        // 32-bit ends would wrap to 1999 and let the second entry pass.
        {"end beyond 2^32", {{0x07, 0xFFFFF000u, 0x1000 + 2000, 0}, {0x83, 0xFFFFF800u, 10, 0}}, false, false},
        // Only the first two entries count in an EBR.
        {"bad third entry", {{0x07, 2048, 10, 0}, {0, 0, 0, 0}, {0x83, 0, 5, 0x01}}, false, true},
    };
    for (const RecordCase& c : cases) {
        const std::vector<u8> sector = recordOf(c.entries);
        EXPECT_EQ(isMasterBootRecord(sector.data()), c.mbr) << c.name;
        EXPECT_EQ(isExtendedBootRecord(sector.data()), c.ebr) << c.name;
    }
    // Clearing one byte of the 0x55 0xAA signature makes an otherwise valid table fail both
    // checks.
    std::vector<u8> unsigned_ = recordOf({{0x07, 2048, 1000, 0}});
    unsigned_[511] = 0;
    EXPECT_FALSE(isMasterBootRecord(unsigned_.data()));
    EXPECT_FALSE(isExtendedBootRecord(unsigned_.data()));
    EXPECT_FALSE(isMasterBootRecord(nullptr));
}

TEST(MBR, RecordFieldsAndCounts)
{
    // Slot 2 is left empty, so the counts below skip it, while entries() still indexes by slot:
    // entries()[3] holds the partition at 6144.
    std::vector<u8> image(4 << 20);
    putMBREntry(image, 0, 0, 0x07, 2048, 2048, 0x80);
    putMBREntry(image, 0, 1, 0x0F, 4096, 2048);
    putMBREntry(image, 0, 3, 0x83, 6144, 100);
    // The four bytes at offset 440 are read as the disk signature and described as uppercase hex.
    putLE32(image, 440, 0xA1B2C3D4);
    MemoryDataView view(image, 512);
    SectionDisk root(view);
    auto& mbr = root.addChild<SectionMasterBootRecord>(512);
    EXPECT_EQ(mbr.partitionCount(), 3u);
    // Type 0x0F is counted as extended, which leaves two primaries among the three non-empty
    // slots.
    EXPECT_EQ(mbr.extendedPartitionCount(), 1u);
    EXPECT_EQ(mbr.primaryPartitionCount(), 2u);
    EXPECT_EQ(mbr.entries()[0].status, 0x80);
    EXPECT_EQ(mbr.entries()[3].firstLBA, 6144u);
    Utils::TextVariables v;
    mbr.describe(v);
    EXPECT_EQ(v.get("DiskSignature"), "A1B2C3D4");
    EXPECT_EQ(v.get("PartitionCount"), "3");
}

TEST(MBR, ExtendedChainGeometry)
{
    // Extended partition at LBA 2048 with 1,000,000 sectors (beyond this small device; its
    // EBRs lie inside). EBR 1 at 0: first entry unused, link to 10,000. EBR 2 at 10,000: logical
    // at 63 of 500 sectors, no link.
    std::vector<u8> image(16 << 20);
    // Link entries are relative to the extended partition's start and logical entries to their own
    // EBR: the logical lands at 10,000 × 512 + 63 × 512 = 5,152,256 bytes into the extended
    // partition.
    putMBREntry(image, 0, 0, 0x0F, 2048, 1000000);
    const u64 ext = 2048 * 512;
    putMBREntry(image, ext, 1, 0x05, 10000, 1000);
    putMBREntry(image, ext + 10000 * 512, 0, 0x83, 63, 500);
    MemoryDataView view(image, 512);
    std::unique_ptr<Section> root;
    ASSERT_EQ(analyseDevice(view, root), resOK);
    const Section* extended = nullptr;
    for (const auto& c : root->children())
        if (c->sectionType() == SectionType::ExtendedMBRPartition)
            extended = c.get();
    ASSERT_NE(extended, nullptr);
    EXPECT_EQ(extended->offsetInParent(), 1048576u);
    // The extended section keeps its declared 1,000,000 × 512 bytes even though the device holds
    // only 16 MiB.
    EXPECT_EQ(extended->size(), 512000000u);
    std::vector<std::string> kinds;
    for (const auto& c : extended->children())
        kinds.push_back(std::string(sectionTypeName(c->sectionType())) + "@" + std::to_string(c->offsetInParent()) +
                        "+" + std::to_string(c->size()));
    // Gaps are filled as Unallocated: 5,120,512 + 31,744 = 5,152,256, where the logical starts,
    // and the last gap is 16,777,216 − 1,048,576 − 5,408,256 = 10,320,384.
    const std::vector<std::string> expected = {
        "ExtendedBootRecord@0+512",
        "Unallocated@512+5119488",
        "ExtendedBootRecord@5120000+512",
        "Unallocated@5120512+31744",
        "LogicalMBRPartition@5152256+256000",
        // The free space after the logical partition ends with the device.
        "Unallocated@5408256+10320384",
    };
    EXPECT_EQ(kinds, expected);
}

TEST(MBR, EBRsAre512BytesOnLargeBlocks)
{
    std::vector<u8> image(8 << 20);
    // With 4096-byte blocks, sector numbers scale by 4096: the extended partition at 256 starts at
    // 1,048,576 and spans 1024 × 4096 bytes, and the logical at 1 lies one block past its EBR.
    putMBREntry(image, 0, 0, 0x05, 256, 1024);
    putMBREntry(image, 256 * 4096, 0, 0x83, 1, 100);
    MemoryDataView view(image, 4096);
    std::unique_ptr<Section> root;
    analyseDevice(view, root);
    // treeText prints offsets from the device start. The MBR covers a whole block, but the EBR
    // takes only 512 bytes, leaving 3,584 unallocated, and the logical partition's unrecognised
    // content shows as Unknown.
    EXPECT_EQ(treeText(*root),
              "Device 0 8388608\n"
              "  MasterBootRecord 0 4096\n"
              "  Unallocated 4096 1044480\n"
              "  ExtendedMBRPartition 1048576 4194304\n"
              "    ExtendedBootRecord 1048576 512\n"
              "    Unallocated 1049088 3584\n"
              "    LogicalMBRPartition 1052672 409600\n"
              "      Unknown 1052672 409600\n"
              "    Unallocated 1462272 3780608\n"
              "  Unallocated 5242880 3145728\n");
}

TEST(MBR, ExtendedPartitionWithoutValidEBRIsUnallocated)
{
    std::vector<u8> image(4 << 20);
    // The extended partition's first sector is all zeros, so without a boot signature there is no
    // EBR and its whole span becomes one Unallocated section.
    putMBREntry(image, 0, 0, 0x0F, 2048, 2048);
    MemoryDataView view(image, 512);
    std::unique_ptr<Section> root;
    analyseDevice(view, root);
    EXPECT_EQ(treeText(*root),
              "Device 0 4194304\n"
              "  MasterBootRecord 0 512\n"
              "  Unallocated 512 1048064\n"
              "  ExtendedMBRPartition 1048576 1048576\n"
              "    Unallocated 1048576 1048576\n"
              "  Unallocated 2097152 2097152\n");
}

// One way the last EBR of a three-EBR chain can go wrong, with the warning text expected for it.
struct HostileChain {
    const char* name;
    u32 linkOfLast;  // where the last EBR links to (relative to the extended partition)
    const char* logLine;
};

TEST(MBR, HostileEBRChainsEnd)
{
    // Three EBRs at 0, 100 and 200 sectors, each with a logical partition; the last one links
    // back into the chain, onto itself, or out of the extended partition.
    const std::vector<HostileChain> cases = {
        {"back to the first", 0, "loops back"},
        {"onto itself", 200, "loops back"},
        {"past the extended partition", 5000, "leaves the extended partition"},
        {"to its very end", 2000, "leaves the extended partition"},
    };
    for (const HostileChain& c : cases) {
        CaptureLog log;
        std::vector<u8> image(4 << 20);
        putMBREntry(image, 0, 0, 0x05, 2048, 2000);
        const u64 ext = 2048 * 512;
        for (u32 i = 0; i < 3; ++i) {
            // Each EBR has a 50-sector logical 10 sectors past itself and links to the next EBR
            // 100 sectors on; only the third uses the case's link.
            const u64 at = ext + i * 100 * 512;
            putMBREntry(image, at, 0, 0x83, 10, 50);
            putMBREntry(image, at, 1, 0x05, i < 2 ? (i + 1) * 100 : c.linkOfLast, 100);
        }
        MemoryDataView view(image, 512);
        std::unique_ptr<Section> root;
        ASSERT_EQ(analyseDevice(view, root), resOK) << c.name;
        // The children are the MBR, the gap up to LBA 2048, and then the extended partition.
        const Section* extended = root->children()[2].get();
        ASSERT_EQ(extended->sectionType(), SectionType::ExtendedMBRPartition) << c.name;
        int ebrs = 0, logicals = 0;
        for (const auto& s : extended->children()) {
            ebrs += s->sectionType() == SectionType::ExtendedBootRecord;
            logicals += s->sectionType() == SectionType::LogicalMBRPartition;
        }
        // The chain stops after the third EBR whatever the link, so no EBR or logical is listed
        // twice.
        EXPECT_EQ(ebrs, 3) << c.name;
        EXPECT_EQ(logicals, 3) << c.name;
        EXPECT_TRUE(log.contains(Log::llWarning, c.logLine)) << c.name;
    }
}

TEST(MBR, LongEBRChainIsCapped)
{
    // A chain of distinct EBRs, one per sector, longer than the cap.
    const u32 length = kMaximumEBRCount + 100;
    // Room for the gap before LBA 2048 and the whole chain: the extended partition ends at sector
    // 2048 + length + 1000, below length + 4096.
    std::vector<u8> image((length + 4096) * 512ull);
    putMBREntry(image, 0, 0, 0x05, 2048, length + 1000);
    for (u32 i = 0; i < length; ++i)
        putMBREntry(image, (2048ull + i) * 512, 1, 0x05, i + 1, 1);
    CaptureLog log;
    MemoryDataView view(image, 512);
    std::unique_ptr<Section> root;
    analyseDevice(view, root);
    u32 ebrs = 0;
    for (const auto& s : root->children()[2]->children())
        ebrs += s->sectionType() == SectionType::ExtendedBootRecord;
    // Exactly kMaximumEBRCount EBRs are kept, and the rest are dropped with a warning.
    EXPECT_EQ(ebrs, kMaximumEBRCount);
    EXPECT_TRUE(log.contains(Log::llWarning, "longer than"));
}

}  // namespace MBRTestUnit
