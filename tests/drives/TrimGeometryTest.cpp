// The DATA SET MANAGEMENT method's arithmetic: volume geometry from boot sectors (including
// damaged ones) and cluster runs to drive ranges of at most 65535 blocks.
#include "drives/DeviceTrimmerThreadATA.h"
#include "support/TempFolder.h"
#include "support/ToolRunner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>

namespace TrimGeometryTestUnit {  // the unit's own names: test binaries are unity builds

using namespace TRIM;
using Layout = DeviceTrimmerThreadATA::VolumeLayout;
using Run = DeviceTrimmerThreadATA::ClusterRun;

namespace {

struct Boot {
    u8 bytes[512] = {};
    Boot& u8at(int at, u8 v)
    {
        bytes[at] = v;
        return *this;
    }
    Boot& u16at(int at, u16 v)
    {
        bytes[at] = static_cast<u8>(v);
        bytes[at + 1] = static_cast<u8>(v >> 8);
        return *this;
    }
    Boot& u32at(int at, u32 v)
    {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = static_cast<u8>(v >> (8 * i));
        return *this;
    }
    Boot& u64at(int at, u64 v)
    {
        for (int i = 0; i < 8; ++i)
            bytes[at + i] = static_cast<u8>(v >> (8 * i));
        return *this;
    }
};

// FAT16: 512-byte sectors, 4 per cluster, 1 reserved, 2 FATs of 200 sectors, root entries.
Boot fat16(u16 rootEntries, u32 totalSectors)
{
    Boot b;
    b.u16at(11, 512).u8at(13, 4).u16at(14, 1).u8at(16, 2).u16at(17, rootEntries).u16at(22, 200);
    if (totalSectors <= 0xFFFF)
        b.u16at(19, static_cast<u16>(totalSectors));
    else
        b.u32at(32, totalSectors);
    return b;
}

}  // namespace

TEST(TrimGeometry, BootSectorsOfEachFileSystem)
{
    struct Case {
        const char* name;
        i32 fs;
        Boot boot;
        Result result;
        u32 clusterSize;
        u64 dataOffset;
        u64 clusterCount;
    };
    const Case cases[] = {
        // 512 x (2 x 200 + 1) + 512 x 32 bytes of root directory.
        {"FAT16", fsFAT, fat16(512, 65535), resOK, 2048, 221696, (65535ull * 512 - 221696) / 2048},
        // Total sectors from the 32-bit field when the 16-bit one is 0.
        {"FAT16 big", fsFAT, fat16(512, 200000), resOK, 2048, 221696, (200000ull * 512 - 221696) / 2048},
        // A root directory that ends inside a sector takes the whole sector.
        {"FAT16 odd root", fsFAT, fat16(17, 65535), resOK, 2048, 512 * 401 + 1024, (65535ull * 512 - (512 * 401 + 1024)) / 2048},
        {"FAT32", fsFAT32, Boot().u16at(11, 512).u8at(13, 8).u16at(14, 32).u8at(16, 2).u32at(36, 1000).u32at(32, 1000000),
         resOK, 4096, 512ull * (2000 + 32), (1000000ull * 512 - 512ull * 2032) / 4096},
        {"exFAT 9/3", fsExFAT, Boot().u8at(108, 9).u8at(109, 3).u32at(88, 2048).u32at(92, 5000), resOK, 4096,
         512ull * 2048, 5000},
        {"NTFS", fsNTFS, Boot().u16at(11, 512).u8at(13, 8).u64at(40, 1310719), resOK, 4096, 0, 1310719ull * 512 / 4096},
        {"NTFS no clusters", fsNTFS, Boot().u16at(11, 512), resCorruptedFileSystem, 0, 0, 0},
        {"NTFS odd sector size", fsNTFS, Boot().u16at(11, 700).u8at(13, 8), resCorruptedFileSystem, 0, 0, 0},
        {"FAT zero sector size", fsFAT, Boot().u8at(13, 4), resCorruptedFileSystem, 0, 0, 0},
        {"FAT zero cluster", fsFAT, fat16(512, 65535).u8at(13, 0), resOK, 0, 221696, 0},
        {"exFAT huge shift", fsExFAT, Boot().u8at(108, 9).u8at(109, 40), resCorruptedFileSystem, 0, 0, 0},
        {"unknown type", 7, Boot(), resInternalError, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Layout layout;
        EXPECT_EQ(DeviceTrimmerThreadATA::readBootSector(c.fs, c.boot.bytes, layout), c.result) << c.name;
        if (c.result != resOK)
            continue;
        EXPECT_EQ(layout.clusterSize, c.clusterSize) << c.name;
        EXPECT_EQ(layout.dataOffset, c.dataOffset) << c.name;
        EXPECT_EQ(layout.clusterCount, c.clusterCount) << c.name;
    }
}

TEST(TrimGeometry, RunsBecomeRangesOfAtMost65535Blocks)
{
    Layout layout;
    layout.clusterSize = 512;
    layout.dataOffset = 1024 * 1024;  // partition at 1 MiB, data from its start
    // 200,000 blocks in one run: 65535 x 3 + 3395, consecutive.
    auto ranges = DeviceTrimmerThreadATA::toRanges({{100, 200000}}, layout, 512);
    ASSERT_EQ(ranges.size(), 4u);
    const u64 counts[] = {65535, 65535, 65535, 3395};
    u64 next = 2048 + 100;
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(ranges[i].first, next);
        EXPECT_EQ(ranges[i].count, counts[i]);
        next += counts[i];
    }
    // One cluster of 4096 bytes: one range of 8 blocks.
    layout.clusterSize = 4096;
    ranges = DeviceTrimmerThreadATA::toRanges({{3, 1}}, layout, 512);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].first, (3 * 4096 + 1024 * 1024) / 512);
    EXPECT_EQ(ranges[0].count, 8u);
    EXPECT_TRUE(DeviceTrimmerThreadATA::toRanges({}, layout, 512).empty());
}

// ext4 geometry from the superblock, checked against dumpe2fs on images mkfs.ext4 made (with and
// without the 64-bit feature, 1 KiB and 4 KiB blocks); xfs from a hand-made superblock; a
// superblock of neither, or a spoilt one, is refused.
TEST(TrimGeometry, SuperblocksOfExtAndXfs)
{
    TestSupport::TempFolder folder;
    const std::string image = folder.path() + "/ext4.img";
    const char* const options[] = {"-b 1024 -O ^64bit", "-b 4096 -O 64bit"};
    for (const char* option : options) {
        ::unlink(image.c_str());
        ASSERT_EQ(TestSupport::runTool("truncate -s 64M " + image).exitCode, 0);
        TestSupport::ToolResult made = TestSupport::runTool(std::string("mkfs.ext4 -q -F ") + option + " " + image);
        ASSERT_EQ(made.exitCode, 0) << made.output;
        const std::string info = TestSupport::runTool("dumpe2fs -h " + image, TestSupport::ToolErrors::Apart).output;
        auto field = [&](const std::string& name) {
            const size_t at = info.find(name + ":");
            return at == std::string::npos ? 0ull : std::stoull(info.substr(at + name.size() + 1));
        };
        std::vector<u8> start(DeviceTrimmerThreadATA::kSuperblockBytes);
        std::ifstream(image, std::ios::binary).read(reinterpret_cast<char*>(start.data()), start.size());
        Layout layout;
        ASSERT_EQ(DeviceTrimmerThreadATA::readSuperblock("ext4", start.data(), layout), resOK) << option;
        EXPECT_EQ(layout.clusterSize, field("Block size")) << option;
        EXPECT_EQ(layout.clusterCount, field("Block count")) << option;
        EXPECT_EQ(layout.dataOffset, 0u) << option;
        start[1024 + 0x38] = 0;  // the magic spoilt
        EXPECT_EQ(DeviceTrimmerThreadATA::readSuperblock("ext4", start.data(), layout), resCorruptedFileSystem);
    }
    std::vector<u8> xfs(DeviceTrimmerThreadATA::kSuperblockBytes, 0);
    std::memcpy(xfs.data(), "XFSB", 4);
    xfs[6] = 0x10;                          // 4096-byte blocks, big-endian
    xfs[11] = 0x01, xfs[13] = 0x01, xfs[14] = 0x86, xfs[15] = 0xA0;  // 0x1000186A0 data blocks
    Layout layout;
    ASSERT_EQ(DeviceTrimmerThreadATA::readSuperblock("xfs", xfs.data(), layout), resOK);
    EXPECT_EQ(layout.clusterSize, 4096u);
    EXPECT_EQ(layout.clusterCount, 0x1000186A0ull);
    xfs[6] = 0x0F;  // a block size that is no power of two
    EXPECT_EQ(DeviceTrimmerThreadATA::readSuperblock("xfs", xfs.data(), layout), resCorruptedFileSystem);
    EXPECT_EQ(DeviceTrimmerThreadATA::readSuperblock("btrfs", xfs.data(), layout), resNotSupported);
}

}  // namespace TrimGeometryTestUnit
