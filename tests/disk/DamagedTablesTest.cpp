// Damaged partition tables as a user's disk may carry them (an image of a larger disk written to
// a small stick, a table edited by hand, a tool that zeroed the disk's last blocks), made by
// sfdisk and sgdisk and then spoilt: what those tools say of each, the layout tree (never room
// past the device's end), and whether the clone model takes the disk and, if not, why: its log
// line and the refusal it keeps for the clone page.
#include "disk/model/CloneDevice.h"
#include "disk/model/CloneDeviceImpl.h"
#include "disk/model/CloneManagerImpl.h"
#include "disk/PlannerImage.h"
#include "disk/ToolCommands.h"
#include "support/CaptureLog.h"
#include "support/TempFolder.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <sstream>

namespace DamagedTablesTestUnit {  // the unit's own names: test binaries are unity builds

using TestSupport::runTool;

namespace {

// Every section that the analyser made up (free or unknown space) lies inside its parent and
// inside the device.
void expectNoRoomPastParents(const Disk::Section& section, u64 deviceSize)
{
    for (const auto& child : section.children()) {
        const auto type = child->sectionType();
        if (type == Disk::SectionType::Unallocated || type == Disk::SectionType::Unknown) {
            EXPECT_LE(child->offsetInParent() + child->size(), section.size())
                << Disk::sectionTypeName(type) << " at " << child->offsetInDevice();
            EXPECT_LE(child->offsetInDevice() + child->size(), deviceSize)
                << Disk::sectionTypeName(type) << " at " << child->offsetInDevice();
        }
        expectNoRoomPastParents(*child, deviceSize);
    }
}

std::string withImage(std::string text, const std::string& image)
{
    for (size_t at = text.find("IMG"); at != std::string::npos; at = text.find("IMG", at + image.size()))
        text.replace(at, 3, TestSupport::quoted(image));
    return text;
}

// Whether every tool of a space-separated list is there.
bool haveAll(const std::string& tools)
{
    std::istringstream names(tools);
    for (std::string name; names >> name;)
        if (!TestSupport::haveTools({name.c_str()}))
            return false;
    return true;
}

}  // namespace

TEST(DamagedTables, ARefusedDiskSaysWhyAndNoTableMakesRoomPastTheDevice)
{
    if (!TestSupport::haveTools({"sfdisk", "sgdisk", "truncate", "dd"}))
        GTEST_SKIP() << "needs sfdisk and sgdisk (scripts/setup installs them)";
    struct Case {
        const char* name;
        const char* make;   // shell commands; IMG is the image
        const char* check;  // what the table's own tool says of it
        const char* toolSays;
        Clone::LayoutRefusal refusal;  // result resOK: the model takes the disk
        u32 partitions;  // of a disk the model takes
        const char* why;  // the clone model's log line
    };
    constexpr auto kPastEnd = Clone::LayoutRefusal::Reason::TablePastEnd;
    const Case cases[] = {
        {"a 2 TB primary on a 64 MiB disk",
         "truncate -s 2000000000000 IMG && printf 'label: dos\\nstart=2048, size=3906240000, type=7\\n' | sfdisk -q IMG && "
         "truncate -s 64M IMG",
         "sfdisk -V IMG", "greater than the maximum 131072",
         {resUnsupportedLayout, Disk::SectionType::PrimaryMBRPartition, 1048576, 1999994880000, 67108864, false, kPastEnd, ""}, 0,
         "PrimaryMBRPartition at 2048 of 1999994880000 bytes reaches past the end of the device (67108864 bytes)"},
        {"a second primary that starts past the end",
         "truncate -s 1G IMG && printf 'label: dos\\nstart=2048, size=32M, type=7\\nstart=100M, size=32M, type=7\\n' | "
         "sfdisk -q IMG && truncate -s 64M IMG",
         "sfdisk -V IMG", "greater than the maximum 131072",
         {resUnsupportedLayout, Disk::SectionType::PrimaryMBRPartition, 104857600, 33554432, 67108864, false, kPastEnd, ""}, 0,
         "PrimaryMBRPartition at 204800 of 33554432 bytes reaches past the end of the device"},
        {"an extended partition past the end, its logical one inside",
         "truncate -s 1G IMG && printf 'label: dos\\nstart=2048, size=512M, type=5\\nstart=4096, size=16M, type=7\\n' | "
         "sfdisk -q IMG && truncate -s 64M IMG",
         "sfdisk -d IMG", "size=     1048576, type=5",
         {resUnsupportedLayout, Disk::SectionType::ExtendedMBRPartition, 1048576, 536870912, 67108864, false, kPastEnd, ""}, 0,
         "ExtendedMBRPartition at 2048 of 536870912 bytes reaches past the end of the device"},
        {"a logical partition past the end of its extended one",
         "truncate -s 64M IMG && printf 'label: dos\\nstart=2048, size=32M, type=5\\nstart=4096, size=16M, type=7\\n' | "
         "sfdisk -q IMG && printf '\\000\\000\\040\\000' | dd of=IMG bs=1 seek=$((2048 * 512 + 458)) conv=notrunc "
         "status=none",
         "sfdisk -V IMG", "Logical partition 5: not entirely in partition 1",
         {resUnsupportedLayout, Disk::SectionType::LogicalMBRPartition, 2097152, 1073741824, 33554432, true, kPastEnd, ""}, 0,
         "LogicalMBRPartition at 4096 of 1073741824 bytes reaches past the end of its extended partition "
         "(33554432 bytes)"},
        {"a GPT partition past the end",
         "truncate -s 1G IMG && sgdisk -n 1:2048:+900M -t 1:0700 IMG >/dev/null && truncate -s 64M IMG", "sgdisk -v IMG",
         "partition 1 is too big for the disk",
         {resUnsupportedLayout, Disk::SectionType::GUIDPartition, 1048576, 943718400, 67108864, false, kPastEnd, ""}, 0,
         "GUIDPartition at 2048 of 943718400 bytes reaches past the end of the device"},
        {"a GPT disk whose backup header is blank",
         "truncate -s 64M IMG && sgdisk -n 1:2048:+32M -t 1:0700 IMG >/dev/null && "
         "dd if=/dev/zero of=IMG bs=512 seek=$((131072 - 33)) count=33 conv=notrunc status=none",
         "sgdisk -v IMG", "Main header: OK\nBackup header: ERROR", {}, 1,
         "GPT backup header at LBA 131071 is not valid"},
    };
    TestSupport::TempRoot root;
    TestSupport::TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = folder / "disk.img";
        std::remove(image.c_str());
        ASSERT_EQ(runTool(withImage(c.make, image), true).status, 0);
        const auto said = runTool(withImage(c.check, image), true);
        EXPECT_NE(said.out.find(c.toolSays), std::string::npos) << said.out;

        TestSupport::CaptureLog log;
        TestSupport::AnalysedImage analysed(image, 512);
        expectNoRoomPastParents(analysed.disk(), analysed.disk().size());
        Clone::ManagerImpl manager(nullptr);
        Clone::DeviceImpl disk(&manager);
        disk.identifier = "PD:damaged";
        disk.size = analysed.disk().size();
        disk.sectorSize = 512;
        EXPECT_EQ(disk.analyseLayout(analysed.disk()), c.refusal.result);
        if (c.refusal.result == resOK) {
            EXPECT_EQ(disk.partitionCount(), c.partitions);
        }
        const Clone::LayoutRefusal& kept = disk.publicObject()->refusal();
        EXPECT_EQ(kept.result, c.refusal.result);
        EXPECT_EQ(kept.entryType, c.refusal.entryType);
        EXPECT_EQ(kept.entryOffset, c.refusal.entryOffset);
        EXPECT_EQ(kept.entrySize, c.refusal.entrySize);
        EXPECT_EQ(kept.room, c.refusal.room);
        EXPECT_EQ(kept.inExtended, c.refusal.inExtended);
        EXPECT_EQ(kept.reason, kPastEnd);
        EXPECT_TRUE(log.contains(Log::llWarning, c.why));
    }
}

// A disk without a partition table is empty only when nothing is there: no signature libblkid
// knows, at its start or at its end (a file system made by its own tool, an ISO 9660 or UDF
// image as a non-hybrid installer image leaves it, its first 32 KiB zero; a RAID member whose
// superblock is in the last 64 KiB; an encrypted volume's header; a swap area), a FAT or NTFS
// volume from the first byte that is smaller than the disk, no other bytes in the regions a
// clone writes first, and no protective MBR over a GPT that reading it as an MBR would lose
// (a damaged or missing GPT, a hybrid MBR that leaves a GPT partition out). Each is refused, saying what it holds; a blank disk, a boot sector with an
// empty table (what initialising a disk writes) and a table whose partitions were deleted (their
// data left behind) are empty. The analysis reads only: the image's bytes stay as they were.
TEST(DamagedTables, ADiskWithoutATableIsEmptyOnlyWhenNothingIsThere)
{
    if (!TestSupport::haveTools({"truncate", "dd", "printf", "cmp", "cp"}))
        GTEST_SKIP() << "needs truncate, dd and cmp";
    using Reason = Clone::LayoutRefusal::Reason;
    using Kind = Disk::DiskContents::Kind;
    constexpr Reason kInUse = Reason::WholeDiskFileSystem;
    struct Case {
        const char* name;
        const char* tool;  // needed by make (space-separated); null for none
        const char* make;  // shell commands on a blank 64 MiB image; IMG is the image
        Result result;
        Reason reason;
        Kind kind;
        const char* fileSystem;
    };
    const Case cases[] = {
        {"blank", nullptr, "true", resOK, Reason::TablePastEnd, Kind::Nothing, ""},
        {"a boot sector with an empty table", nullptr,
         "printf '\\372\\063\\300' | dd of=IMG conv=notrunc status=none && "
         "printf '\\125\\252' | dd of=IMG bs=1 seek=510 conv=notrunc status=none",
         resOK, Reason::TablePastEnd, Kind::Nothing, ""},
        {"an MBR table whose partitions were deleted, their data left", "sfdisk",
         "printf 'label: dos\\nstart=2048, size=32M, type=83\\n' | sfdisk -q IMG && mkfs.ext4 -q -F -E offset=1048576 IMG "
         "32M && printf 'label: dos\\n' | sfdisk -q --wipe never IMG",
         resOK, Reason::TablePastEnd, Kind::Nothing, ""},
        {"ext4", "mkfs.ext4", "mkfs.ext4 -q -F IMG", resUnsupportedLayout, kInUse, Kind::FileSystem, "ext4"},
        {"ext2", "mkfs.ext2", "mkfs.ext2 -q -F IMG", resUnsupportedLayout, kInUse, Kind::FileSystem, "ext2"},
        {"FAT32", "mkfs.vfat", "mkfs.vfat -F 32 IMG >/dev/null", resUnsupportedLayout, kInUse, Kind::FileSystem,
         "FAT32"},
        {"a FAT16 volume of 16 MiB", "mkfs.vfat", "mkfs.vfat -F 16 IMG 16384 >/dev/null", resUnsupportedLayout, kInUse,
         Kind::ShorterFileSystem, "FAT16"},
        {"NTFS", "mkntfs", "mkntfs -q -F -Q IMG", resUnsupportedLayout, kInUse, Kind::FileSystem, "NTFS"},
        {"an NTFS volume of 32 MiB", "mkntfs", "mkntfs -q -F -Q IMG 65536 2>/dev/null", resUnsupportedLayout, kInUse,
         Kind::ShorterFileSystem, "NTFS"},
        {"exFAT", "mkfs.exfat", "mkfs.exfat IMG >/dev/null", resUnsupportedLayout, kInUse, Kind::FileSystem, "exFAT"},
        {"btrfs", "mkfs.btrfs", "mkfs.btrfs -q -f -M IMG >/dev/null 2>&1", resUnsupportedLayout, kInUse,
         Kind::FileSystem, "btrfs"},
        {"swap", "mkswap", "mkswap IMG >/dev/null", resUnsupportedLayout, kInUse, Kind::SwapArea, "swap"},
        {"a LUKS header", nullptr, "printf 'LUKS\\272\\276\\000\\001' | dd of=IMG conv=notrunc status=none",
         resUnsupportedLayout, kInUse, Kind::EncryptedVolume, "LUKS"},
        {"an ISO 9660 image, its first 32 KiB zero", "xorriso",
         "mkdir -p IMG.d && echo installer > IMG.d/setup.txt && xorriso -as mkisofs -quiet -o IMG.iso IMG.d "
         "2>/dev/null && dd if=IMG.iso of=IMG conv=notrunc status=none",
         resUnsupportedLayout, kInUse, Kind::ISO9660Image, "ISO 9660"},
        {"a UDF image", "genisoimage",
         "mkdir -p IMG.d && echo installer > IMG.d/setup.txt && genisoimage -quiet -udf -o IMG.iso IMG.d && "
         "dd if=IMG.iso of=IMG conv=notrunc status=none",
         resUnsupportedLayout, kInUse, Kind::FileSystem, "UDF"},
        // An md 0.90 superblock: its magic and version 0.90 at the last 64 KiB boundary but one.
        {"a RAID member whose superblock is at the end", nullptr,
         "printf '\\374\\116\\053\\251\\000\\000\\000\\000\\132\\000\\000\\000' | "
         "dd of=IMG bs=1 seek=$((64 * 1048576 - 65536)) conv=notrunc status=none",
         resUnsupportedLayout, kInUse, Kind::RAIDMember, "Linux RAID"},
        // A GPT disk whose protective entries a tool zeroed, its boot signature kept: its tables
        // (primary and backup) still say where its partitions, the first an ext4 volume, lie.
        {"a GPT whose protective entries are zeroed", "sgdisk mkfs.ext4",
         "sgdisk -n1:2048:+32M -t1:8300 -n2:0:+16M IMG >/dev/null && mkfs.ext4 -q -F -E offset=1048576 IMG 32M && "
         "dd if=/dev/zero of=IMG bs=1 seek=446 count=64 conv=notrunc status=none",
         resUnsupportedLayout, Reason::TableNotRead, Kind::UnprotectedGPT, "GPT"},
        {"a GPT whose protective entries are zeroed, with boot code", "sgdisk mkfs.ext4",
         "sgdisk -n1:2048:+32M -t1:8300 -n2:0:+16M IMG >/dev/null && mkfs.ext4 -q -F -E offset=1048576 IMG 32M && "
         "dd if=/dev/zero of=IMG bs=1 seek=446 count=64 conv=notrunc status=none && "
         "printf '\\372\\063\\300\\216\\320\\274\\000\\174' | dd of=IMG conv=notrunc status=none",
         resUnsupportedLayout, Reason::TableNotRead, Kind::UnprotectedGPT, "GPT"},
        {"a GPT whose primary table is gone, its backup whole", "sgdisk",
         "sgdisk -n1:2048:+32M -t1:8300 IMG >/dev/null && dd if=/dev/zero of=IMG bs=512 count=34 conv=notrunc "
         "status=none && printf '\\125\\252' | dd of=IMG bs=1 seek=510 conv=notrunc status=none",
         resUnsupportedLayout, Reason::TableNotRead, Kind::GPTBackup, "GPT"},
        // A protective MBR whole over a GPT that an MBR reading would lose: one 0xEE partition
        // (or a hybrid's few) is all that reading would copy.
        {"a GPT whose primary header's checksum is wrong, its protective MBR whole", "sgdisk",
         "sgdisk -n1:2048:+32M -t1:0700 IMG >/dev/null && "
         "printf '\\377' | dd of=IMG bs=1 seek=528 conv=notrunc status=none",
         resUnsupportedLayout, Reason::TableNotRead, Kind::DamagedGPT, "GPT"},
        {"a GPT whose primary header is zeroed, its protective MBR and backup whole", "sgdisk",
         "sgdisk -n1:2048:+32M -t1:0700 IMG >/dev/null && "
         "dd if=/dev/zero of=IMG bs=512 seek=1 count=1 conv=notrunc status=none",
         resUnsupportedLayout, Reason::TableNotRead, Kind::GPTBackup, "GPT"},
        {"a GPT whose headers are both zeroed, its protective MBR whole", "sgdisk",
         "sgdisk -n1:2048:+32M -t1:0700 IMG >/dev/null && "
         "dd if=/dev/zero of=IMG bs=512 seek=1 count=1 conv=notrunc status=none && "
         "dd if=/dev/zero of=IMG bs=512 seek=131071 count=1 conv=notrunc status=none",
         resUnsupportedLayout, Reason::TableNotRead, Kind::MissingGPT, "GPT"},
        {"a hybrid MBR that leaves a partition of its GPT out", "sgdisk",
         "sgdisk -n1:2048:+32M -t1:0700 -n2:0:+16M -t2:8300 IMG >/dev/null && sgdisk -h 1:EE IMG >/dev/null",
         resUnsupportedLayout, Reason::TableNotRead, Kind::HybridMBR, "1"},
        {"raw data in the first block", nullptr, "dd if=/dev/urandom of=IMG bs=512 count=1 conv=notrunc status=none",
         resUnsupportedLayout, Reason::DataWithoutTable, Kind::Data, ""},
        {"raw data where a GPT's entries would lie", nullptr,
         "printf 'x' | dd of=IMG bs=1 seek=16000 conv=notrunc status=none", resUnsupportedLayout,
         Reason::DataWithoutTable, Kind::Data, ""},
        {"data only at 1 MiB", nullptr, "printf 'x' | dd of=IMG bs=1 seek=1048576 conv=notrunc status=none",
         resUnsupportedLayout, Reason::DataWithoutTable, Kind::Data, ""},
        {"data only in the last MiB", nullptr,
         "printf 'x' | dd of=IMG bs=1 seek=$((64 * 1048576 - 4096)) conv=notrunc status=none", resUnsupportedLayout,
         Reason::DataWithoutTable, Kind::Data, ""},
        {"an XFS magic without its superblock", nullptr, "printf 'XFSB' | dd of=IMG conv=notrunc status=none",
         resUnsupportedLayout, Reason::DataWithoutTable, Kind::Data, ""},
    };
    TestSupport::TempRoot root;
    TestSupport::TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.tool && !haveAll(c.tool))
            continue;
        const std::string image = folder / "disk.img";
        const std::string before = folder / "before.img";
        runTool(withImage("rm -rf IMG IMG.d IMG.iso", image), true);
        ASSERT_EQ(runTool(withImage(std::string("truncate -s 64M IMG && ") + c.make, image), true).status, 0);
        ASSERT_EQ(runTool("cp " + TestSupport::quoted(image) + " " + TestSupport::quoted(before), true).status, 0);

        TestSupport::CaptureLog log;
        {
            TestSupport::AnalysedImage analysed(image, 512);
            Clone::ManagerImpl manager(nullptr);
            Clone::DeviceImpl disk(&manager);
            disk.identifier = "PD:whole";
            disk.size = analysed.disk().size();
            disk.sectorSize = 512;
            EXPECT_EQ(disk.analyseLayout(analysed.disk()), c.result);
            const Clone::LayoutRefusal& kept = disk.publicObject()->refusal();
            EXPECT_EQ(kept.result, c.result);
            EXPECT_EQ(disk.partitionCount(), 0u);
            if (c.result == resOK) {
                EXPECT_TRUE(log.contains(Log::llNotice, "Empty disk"));
            } else {
                EXPECT_EQ(kept.reason, c.reason);
                EXPECT_EQ(Disk::diskContentsKindName(kept.contents), std::string(Disk::diskContentsKindName(c.kind)));
                EXPECT_EQ(kept.fileSystem, c.fileSystem);
                EXPECT_TRUE(log.contains(Log::llWarning, c.reason == Reason::TableNotRead
                                                             ? "the partition table is not read, and the disk is not empty"
                                                             : "No partition table, but"));
            }
        }
        EXPECT_EQ(runTool("cmp -s " + TestSupport::quoted(image) + " " + TestSupport::quoted(before), true).status, 0)
            << "the analysis wrote to the disk";
    }
}

// An EBR whose logical partition starts at the EBR itself (its relative start zeroed), first in
// the chain or later, with its boot signature or without: the chain is damaged, and the disk is
// refused with that reason and the EBR's place (kept for the clone page) rather than dropped.
TEST(DamagedTables, AnEBRThatPlacesItsPartitionAtItselfIsADamagedChain)
{
    if (!TestSupport::haveTools({"sfdisk", "truncate", "dd"}))
        GTEST_SKIP() << "needs sfdisk (scripts/setup installs it)";
    // Two logical partitions: their EBRs at sectors 2048 and 22528.
    const char* const kLayout =
        "truncate -s 64M IMG && printf 'label: dos\\nstart=2048, size=32M, type=5\\nstart=4096, size=8M, "
        "type=83\\nstart=24576, size=8M, type=83\\n' | sfdisk -q IMG";
    struct Case {
        const char* name;
        u64 ebr;  // the sector of the spoilt EBR
        bool signedRecord;
    };
    const Case cases[] = {
        {"the first EBR", 2048, true},
        {"the first EBR, unsigned", 2048, false},
        {"the second EBR", 22528, true},
        {"the second EBR, unsigned", 22528, false},
    };
    TestSupport::TempRoot root;
    TestSupport::TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = folder / "disk.img";
        std::remove(image.c_str());
        std::string make = std::string(kLayout) + " && printf '\\000\\000\\000\\000' | dd of=IMG bs=1 seek=" +
                           std::to_string(c.ebr * 512 + 454) + " conv=notrunc status=none";
        if (!c.signedRecord)
            make += " && dd if=/dev/zero of=IMG bs=1 count=2 seek=" + std::to_string(c.ebr * 512 + 510) +
                    " conv=notrunc status=none";
        ASSERT_EQ(runTool(withImage(make, image), true).status, 0);

        TestSupport::CaptureLog log;
        TestSupport::AnalysedImage analysed(image, 512);
        expectNoRoomPastParents(analysed.disk(), analysed.disk().size());
        Clone::ManagerImpl manager(nullptr);
        Clone::DeviceImpl disk(&manager);
        disk.identifier = "PD:chain";
        disk.size = analysed.disk().size();
        disk.sectorSize = 512;
        EXPECT_EQ(disk.analyseLayout(analysed.disk()), resUnsupportedLayout);
        const Clone::LayoutRefusal& kept = disk.publicObject()->refusal();
        EXPECT_EQ(kept.result, resUnsupportedLayout);
        EXPECT_EQ(kept.reason, Clone::LayoutRefusal::Reason::DamagedChain);
        EXPECT_EQ(kept.entryType, Disk::SectionType::ExtendedBootRecord);
        EXPECT_EQ(kept.entryOffset, c.ebr * 512);
        EXPECT_EQ(kept.room, 32u << 20);
        EXPECT_TRUE(kept.inExtended);
        EXPECT_TRUE(log.contains(Log::llWarning, "names a logical partition that starts at the EBR itself; the "
                                                 "extended partition's chain is damaged"));
    }
}

}  // namespace DamagedTablesTestUnit
