// A FAT volume's hidden-sectors field set for a new place: in the boot sector, and for FAT32 in
// its backup boot sector too, on volumes made by mkfs.fat; anything that is not a FAT boot
// sector is left alone. fsck.fat judges the patched volumes.
#include "disk/layout/FATSections.h"
#include "disk/ToolCommands.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

namespace FATHiddenSectorsTestUnit {  // the unit's own names: test binaries are unity builds

using TestSupport::runTool;

namespace {

u32 le32(const std::vector<u8>& bytes, size_t at)
{
    return static_cast<u32>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<u32>(bytes[at + 3]) << 24);
}

TEST(FATHiddenSectors, TheBootSectorAndFat32sBackupTakeTheNewValue)
{
    if (!TestSupport::haveTools({"mkfs.fat", "fsck.fat", "mkntfs"}))
        GTEST_SKIP() << "needs dosfstools and ntfs-3g's tools (scripts/setup installs them)";
    TestSupport::TempFolder folder;
    struct Case {
        const char* name;
        std::string make;  // command on the image; empty: the image stays zeros
        const char* size;
        bool fat;
        bool backup;  // a FAT32 backup boot sector at sector 6
    };
    const Case cases[] = {
        {"FAT12", "mkfs.fat -F 12 -h 63", "4M", true, false},
        {"FAT16", "mkfs.fat -F 16 -h 63", "40M", true, false},
        {"FAT32", "mkfs.fat -F 32 -h 63", "40M", true, true},
        {"NTFS", "mkntfs -q -F -Q -p 63 -H 16 -S 63", "40M", false, false},
        {"zeros", "", "40M", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = folder.path() + "/volume.img";
        ASSERT_EQ(runTool("rm -f " + image + " && truncate -s " + c.size + " " + image, true).status, 0);
        if (!c.make.empty()) {
            ASSERT_EQ(runTool(c.make + " " + image + " >/dev/null", true).status, 0);
        }
        std::vector<u8> head(1 << 20);  // the raw copy's first chunk
        std::ifstream(image, std::ios::binary).read(reinterpret_cast<char*>(head.data()), head.size());
        const std::vector<u8> before = head;

        EXPECT_EQ(Disk::setFATHiddenSectors(head.data(), head.size(), 0x12345678), c.fat);
        if (!c.fat) {
            EXPECT_TRUE(head == before);
            continue;
        }
        EXPECT_EQ(le32(head, 28), 0x12345678u);
        EXPECT_EQ(le32(head, 6 * 512 + 28), c.backup ? 0x12345678u : le32(before, 6 * 512 + 28));
        // Nothing else changed.
        for (size_t i = 0; i < head.size(); ++i)
            if (head[i] != before[i] && !(i >= 28 && i < 32) && !(c.backup && i >= 6 * 512 + 28 && i < 6 * 512 + 32))
                ADD_FAILURE() << "byte " << i << " changed";
        {
            std::fstream out(image, std::ios::in | std::ios::out | std::ios::binary);
            out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
        }
        const auto fsck = runTool("fsck.fat -n " + image, true);
        EXPECT_EQ(fsck.status, 0) << fsck.out;
    }
}

}  // namespace

}  // namespace FATHiddenSectorsTestUnit
