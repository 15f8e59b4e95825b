#include "disk/layout/LayoutAnalyser.h"
#include "disk/ImageBytes.h"
#include "disk/MemoryDataView.h"
#include "disk/TreeText.h"

#include <gtest/gtest.h>

namespace LayoutAnalyserTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Disk;
using namespace TestSupport;

namespace {

std::string analyse(MemoryDataView& view)
{
    std::unique_ptr<Section> root;
    EXPECT_EQ(analyseDevice(view, root), resOK);
    return treeText(*root);
}

}  // namespace

TEST(LayoutAnalyser, BlankDiskIsOneUnknownSection)
{
    MemoryDataView view(std::vector<u8>(1 << 20), 512);
    EXPECT_EQ(analyse(view), "Device 0 1048576\n  Unknown 0 1048576\n");
}

TEST(LayoutAnalyser, TinyDevices)
{
    // No blocks, a single block, and a device shorter than two blocks of 4096.
    MemoryDataView none({}, 512);
    EXPECT_EQ(analyse(none), "Device 0 0\n  Unknown 0 0\n");
    MemoryDataView one(std::vector<u8>(512), 512);
    EXPECT_EQ(analyse(one), "Device 0 512\n  Unknown 0 512\n");
    std::vector<u8> mbr(4096);
    putMBREntry(mbr, 0, 0, 0x07, 1, 100);
    MemoryDataView small(mbr, 4096);
    // The partition lies wholly past the device's end: nothing is made up inside it.
    EXPECT_EQ(analyse(small),
              "Device 0 4096\n"
              "  MasterBootRecord 0 4096\n"
              "  PrimaryMBRPartition 4096 409600\n");
}

TEST(LayoutAnalyser, MBRDiskWithGaps)
{
    std::vector<u8> head(1 << 20);
    putMBREntry(head, 0, 0, 0x07, 2048, 99 * 2048);
    putMBREntry(head, 0, 1, 0x83, 101 * 2048, 99 * 2048);
    MemoryDataView view(head, 512, 256ull << 20);
    EXPECT_EQ(analyse(view),
              "Device 0 268435456\n"
              "  MasterBootRecord 0 512\n"
              "  Unallocated 512 1048064\n"
              "  PrimaryMBRPartition 1048576 103809024\n"
              "    Unknown 1048576 103809024\n"
              "  Unallocated 104857600 1048576\n"
              "  PrimaryMBRPartition 105906176 103809024\n"
              "    Unknown 105906176 103809024\n"
              "  Unallocated 209715200 58720256\n");
}

TEST(LayoutAnalyser, MBRDiskOnLargeBlocks)
{
    std::vector<u8> head(1 << 20);
    putMBREntry(head, 0, 0, 0x07, 256, 256);
    MemoryDataView view(head, 4096, 4 << 20);
    EXPECT_EQ(analyse(view),
              "Device 0 4194304\n"
              "  MasterBootRecord 0 4096\n"
              "  Unallocated 4096 1044480\n"
              "  PrimaryMBRPartition 1048576 1048576\n"
              "    Unknown 1048576 1048576\n"
              "  Unallocated 2097152 2097152\n");
}

TEST(LayoutAnalyser, WholeDeviceFileSystemWithTail)
{
    // A FAT32 volume of 2,000,000 sectors at offset 0 of a larger device.
    std::vector<u8> head(1 << 20);
    FATFields f;
    f.sectorsPerFAT32 = 1000;
    f.totalSectors32 = 2000000;
    putFATBootSector(head, 0, f);
    MemoryDataView view(head, 512, 1100000256ull);
    EXPECT_EQ(analyse(view),
              "Device 0 1100000256\n"
              "  FAT32FileSystem 0 1024000000\n"
              "  Unallocated 1024000000 76000256\n");
}

TEST(LayoutAnalyser, FillGapsOnOverlapsAndEmptyContainers)
{
    MemoryDataView view(std::vector<u8>(1 << 20), 512);
    SectionDisk root(view);
    root.addChild<SectionUnknown>(4096, 8192);
    root.addChild<SectionUnknown>(8192, 1024);  // inside the first: no gap after it
    root.addChild<SectionPartition>(SectionType::PrimaryMBRPartition, 16384, 4096);
    fillGaps(root, true);
    root.sortChildren(true);
    EXPECT_EQ(treeText(root),
              "Device 0 1048576\n"
              "  Unallocated 0 4096\n"
              "  Unknown 4096 8192\n"
              "  Unknown 8192 1024\n"
              "  Unallocated 12288 4096\n"
              "  PrimaryMBRPartition 16384 4096\n"
              "    Unknown 16384 4096\n"
              "  Unallocated 20480 1028096\n");
}

}  // namespace LayoutAnalyserTestUnit
