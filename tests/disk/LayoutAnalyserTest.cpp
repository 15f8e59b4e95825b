#include "disk/layout/LayoutAnalyser.h"
#include "disk/ImageBytes.h"
#include "disk/MemoryDataView.h"
#include "disk/ToolCommands.h"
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

// A disk whose boot record is signed with an empty table (what a tool leaves when it blanks a
// GPT's protective entries, or when the primary GPT is gone) still holds partitions where a sound
// GPT header (signature, size, CRC) stands at LBA 1 or at the last LBA, of 512-byte or 4 KiB
// blocks whatever the disk's own, or where libblkid finds another table: it is not empty. A
// header whose CRC does not match is no table, and the empty boot record then stands.
TEST(LayoutAnalyser, APartitionTableItDoesNotReadMakesTheDiskNotEmpty)
{
    using Kind = DiskContents::Kind;
    constexpr u64 kSize = 8ull << 20;
    struct Case {
        const char* name;
        u32 diskBlock;    // the view's block size
        u32 headerBlock;  // the GPT's block size; 0: no GPT header
        bool primary;     // the header at LBA 1, else at the last LBA
        bool spoilCRC;
        bool sunLabel;    // a Sun disk label in place of the boot record
        Kind kind;
        const char* name2;
    };
    const Case cases[] = {
        {"a primary GPT of 512-byte blocks", 512, 512, true, false, false, Kind::UnprotectedGPT, "GPT"},
        {"a primary GPT of 4 KiB blocks on a disk of 512-byte blocks", 512, 4096, true, false, false,
         Kind::UnprotectedGPT, "GPT"},
        {"a primary GPT of 4 KiB blocks on a disk of 4 KiB blocks", 4096, 4096, true, false, false,
         Kind::UnprotectedGPT, "GPT"},
        {"a GPT backup of 512-byte blocks only", 512, 512, false, false, false, Kind::GPTBackup, "GPT"},
        {"a GPT backup of 4 KiB blocks only on a disk of 512-byte blocks", 512, 4096, false, false, false,
         Kind::GPTBackup, "GPT"},
        {"a primary GPT header whose CRC does not match", 512, 512, true, true, false, Kind::Nothing, ""},
        {"a GPT backup header whose CRC does not match", 512, 512, false, true, false, Kind::Nothing, ""},
        {"a Sun disk label", 512, 0, true, false, true, Kind::PartitionTable, "Sun disk label"},
        {"a boot record with an empty table alone", 512, 0, true, false, false, Kind::Nothing, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> bytes(kSize);
        if (c.sunLabel) {
            // Its magic at 508 and a checksum that makes the sector's 16-bit words XOR to zero.
            bytes[508] = bytes[510] = 0xDA;
            bytes[509] = bytes[511] = 0xBE;
        } else {
            bytes[510] = 0x55;
            bytes[511] = 0xAA;
        }
        if (c.headerBlock) {
            const u64 last = kSize / c.headerBlock - 1;
            GPTHeaderFields f;
            f.currentLBA = c.primary ? 1 : last;
            f.alternateLBA = c.primary ? last : 1;
            f.entryArrayLBA = c.primary ? 2 : last - 16384 / c.headerBlock;
            putGPTHeader(bytes, c.headerBlock, f.currentLBA, f);
            if (c.spoilCRC)
                bytes[f.currentLBA * c.headerBlock + 60] ^= 1;
        }
        MemoryDataView view(bytes, c.diskBlock);
        const DiskContents found = wholeDiskContents(view);
        EXPECT_EQ(diskContentsKindName(found.kind), std::string(diskContentsKindName(c.kind)));
        EXPECT_EQ(found.name, c.name2);
        // The tree the clone model reads: no table of its own, one unknown section that says it.
        std::unique_ptr<Section> root;
        ASSERT_EQ(analyseDevice(view, root), resOK);
        ASSERT_EQ(root->children().size(), 1u);
        ASSERT_EQ(root->children().front()->sectionType(), SectionType::Unknown);
        EXPECT_EQ(static_cast<const SectionUnknown&>(*root->children().front()).contents().kind, c.kind);
    }
}

// libblkid's superblock types are identifiers ("zfs_member", "crypto_LUKS"); what a page shows is
// the name a user knows, of the kind it is. Every type the installed libblkid knows has one, and
// a type of a later libblkid shows no identifier's underscores.
TEST(LayoutAnalyser, LibblkidTypesAreSaidInWords)
{
    using Kind = DiskContents::Kind;
    struct Case {
        const char* type;
        const char* usage;
        const char* version;
        Kind kind;
        const char* name;
    };
    const Case cases[] = {
        {"zfs_member", "filesystem", "5000", Kind::VolumeGroupMember, "ZFS pool"},
        {"linux_raid_member", "raid", "1.2", Kind::RAIDMember, "Linux RAID"},
        {"isw_raid_member", "raid", "", Kind::RAIDMember, "Intel RAID"},
        {"LVM2_member", "raid", "LVM2 001", Kind::VolumeGroupMember, "LVM2"},
        {"crypto_LUKS", "crypto", "2", Kind::EncryptedVolume, "LUKS"},
        {"BitLocker", "crypto", "", Kind::EncryptedVolume, "BitLocker"},
        {"vfat", "filesystem", "FAT16", Kind::FileSystem, "FAT16"},
        {"xfs", "filesystem", "", Kind::FileSystem, "XFS"},
        {"jbd", "other", "", Kind::Signature, "ext3/ext4 external journal"},
        {"new_raid_thing", "raid", "", Kind::RAIDMember, "new raid thing"},
        {"some_marker", "other", "", Kind::Signature, "some marker"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const DiskContents said = diskContentsOfType(c.type, c.usage, c.version);
        EXPECT_EQ(diskContentsKindName(said.kind), std::string(diskContentsKindName(c.kind)));
        EXPECT_EQ(said.name, c.name);
    }
    EXPECT_EQ(partitionTableName("dos"), "MBR");
    EXPECT_EQ(partitionTableName("sun"), "Sun disk label");
    if (!haveTools({"blkid"}))
        GTEST_SKIP() << "needs blkid to list the types the installed libblkid knows";
    std::istringstream known(toolOutput("blkid -k"));
    int count = 0;
    for (std::string type; std::getline(known, type);) {
        if (type.empty())
            continue;
        ++count;
        // Only a type the table leaves out comes back as a signature named after itself.
        std::string spelt = type;
        std::replace(spelt.begin(), spelt.end(), '_', ' ');
        const DiskContents said = diskContentsOfType(type, "", "");
        EXPECT_FALSE(said.kind == Kind::Signature && said.name == spelt) << type << " has no words";
        EXPECT_EQ(said.name.find('_'), std::string::npos) << type;
    }
    EXPECT_GT(count, 20);
}

}  // namespace LayoutAnalyserTestUnit
