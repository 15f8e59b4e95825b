/*
 * Tests the section tree: type names by number, and reads through nested sections that land at
 * their device offsets on an in-memory device. They also cover ordering of children by offset then
 * size, the identity text and described variables of a partition, and a section smaller than one
 * 4096-byte block. Each test builds its own view and root.
 */
#include "disk/layout/MBRSections.h"
#include "disk/layout/Section.h"
#include "disk/MemoryDataView.h"
#include "disk/ImageBytes.h"

#include <gtest/gtest.h>

namespace SectionTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Disk;
using TestSupport::MemoryDataView;

namespace {

// Byte i is `i*7 + i/256` cut to 8 bits, so the pattern shifts every 256 bytes. A read from a
// wrong offset then differs from the expected bytes: byte 0 is 0, while byte 256 is 1793 mod 256,
// which is 1.
std::vector<u8> patterned(size_t size)
{
    std::vector<u8> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<u8>(i * 7 + i / 256);
    return bytes;
}

}  // namespace

TEST(Section, TypeNames)
{
    EXPECT_STREQ(sectionTypeName(0u), "Device");
    EXPECT_STREQ(sectionTypeName(SectionType::GUIDPTProtectiveMBR), "GUIDPTProtectiveMBR");
    EXPECT_STREQ(sectionTypeName(16u), "NTFSFileSystem");
    // 17 has no name and gets the fallback text.
    EXPECT_STREQ(sectionTypeName(17u), "<Unknown>");
}

TEST(Section, RootOfEmptyDeviceServesNothing)
{
    // An empty device has size 0, and any read from it, even of one byte, returns null.
    MemoryDataView view({}, 512);
    SectionDisk root(view);
    EXPECT_EQ(root.size(), 0u);
    EXPECT_EQ(root.data(0, 1), nullptr);
    EXPECT_EQ(root.data(0, 512), nullptr);
}

TEST(Section, NestedReadsGoToTheDeviceOffset)
{
    MemoryDataView view(patterned(4 << 20), 512);
    SectionDisk root(view);
    MBRPartitionEntry entry;
    // The extended partition starts at 1 MiB, and the logical one starts 32768 bytes (64 × 512)
    // into it, so the logical partition begins at device offset 1 MiB + 32768.
    auto& extended = root.addChild<SectionExtendedMBRPartition>(1 << 20, 2 << 20, entry);
    auto& logical = extended.addChild<SectionLogicalMBRPartition>(64 * 512, 1 << 20, entry);
    const u8* p = logical.data(100, 16);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(0, std::memcmp(p, view.bytes().data() + (1 << 20) + 64 * 512 + 100, 16));
    EXPECT_EQ(logical.offsetInDevice(), (1u << 20) + 64 * 512);
    // A section does not bound its reads: past its end come the bytes that follow it.
    EXPECT_NE(logical.data(logical.size() + 10, 16), nullptr);
    // ...but the device does.
    EXPECT_EQ(logical.data((4 << 20) - (1 << 20) - 64 * 512, 1), nullptr);
    // An offset whose device position does not fit in 64 bits is refused, not wrapped.
    EXPECT_EQ(logical.data(~0ull - 10, 1), nullptr);
    EXPECT_EQ(logical.blockSize(), 512u);
    // 1 MiB / 512 gives 2048 blocks. For 40000 the segment start is 32768.
    EXPECT_EQ(logical.blockCount(), 2048u);
    EXPECT_EQ(logical.segmentStart(40000), 32768u);
}

TEST(Section, SortIsStableByOffsetThenSize)
{
    MemoryDataView view(std::vector<u8>(1 << 20), 512);
    SectionDisk root(view);
    auto& a = root.addChild<SectionUnknown>(4096, 512);
    auto& b = root.addChild<SectionUnallocated>(0, 4096);
    auto& c = root.addChild<SectionUnknown>(4096, 512);
    auto& d = root.addChild<SectionUnknown>(4096, 256);
    // After the sort, b (offset 0) comes first. At 4096, d (256 bytes) precedes a and c, and a
    // stays ahead of c, its equal, because the sort is stable.
    root.sortChildren(true);
    ASSERT_EQ(root.children().size(), 4u);
    EXPECT_EQ(root.children()[0].get(), &b);
    EXPECT_EQ(root.children()[1].get(), &d);
    EXPECT_EQ(root.children()[2].get(), &a);
    EXPECT_EQ(root.children()[3].get(), &c);
}

TEST(Section, IdentityAndProperties)
{
    MemoryDataView view({}, 512, 256 << 20);
    SectionDisk root(view);
    MBRPartitionEntry entry;
    entry.type = 0x07;
    entry.status = 0x80;
    auto& primary = root.addChild<SectionPrimaryMBRPartition>(1 << 20, 100 << 20, entry);
    // The identity text gives the type name, then the offset and the size in bytes.
    EXPECT_EQ(primary.identityText(), "PrimaryMBRPartition,1048576,104857600");

    Utils::TextVariables v;
    primary.describe(v);
    EXPECT_EQ(v.get("SectionType"), "PrimaryMBRPartition");
    // The root starts at 0, so the begin positions in parent and device agree. The end is 1 MiB +
    // 100 MiB = 105906176, which is 206848 blocks of 512.
    EXPECT_EQ(v.get("BeginInParent"), v.get("BeginInDevice"));
    EXPECT_EQ(v.get("EndInDevice"), "105906176");
    EXPECT_EQ(v.get("BeginInDeviceBlocks"), "2048");
    EXPECT_EQ(v.get("EndInDeviceBlocks"), "206848");
    EXPECT_EQ(v.get("SectionBlockSize"), "512");
    EXPECT_EQ(v.get("SectionBlockCount"), "204800");
    // The type and status bytes are shown in decimal: 0x07 as 7 and 0x80 as 128.
    EXPECT_EQ(v.get("PartitionType"), "7");
    EXPECT_EQ(v.get("PartitionStatus"), "128");
}

TEST(Section, SubBlockSectionOnLargeBlocks)
{
    MemoryDataView view(std::vector<u8>(1 << 20), 4096);
    SectionDisk root(view);
    auto& ebrHolder = root.addChild<SectionUnknown>(8192, 512);
    // A 512-byte section on 4096-byte blocks counts 0 whole blocks. Both of its ends, 8192 and
    // 8704, fall in block 2.
    EXPECT_EQ(ebrHolder.blockCount(), 0u);
    Utils::TextVariables v;
    ebrHolder.describe(v);
    EXPECT_EQ(v.get("BeginInParentBlocks"), "2");
    EXPECT_EQ(v.get("EndInParentBlocks"), "2");
}

}  // namespace SectionTestUnit
