// The contents of a clone's new partitions on machine drives: the sector copy through the
// window at the planned place (sector sizes that differ, a partition larger or smaller than its
// planned size, a failing target, a source that cannot be opened) and the new NTFS file system.
#include "disk/PerformerActionsSupport.h"
#include "platform/Errors.h"
#include "support/CaptureLog.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

namespace PerformerActionsContentsTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Clone;
using TestSupport::ActionBench;
using TestSupport::kMiB;

namespace {

std::vector<u8> pattern(u64 length, u8 seed)
{
    std::vector<u8> bytes(length);
    for (u64 i = 0; i < length; ++i)
        bytes[i] = static_cast<u8>((i / 512 + seed) * 13 + i % 7 + 1);
    return bytes;
}

}  // namespace

TEST(PerformerContents, TheRawCopyFillsTheWindowAtThePlannedPlace)
{
    struct Case {
        const char* name;
        u32 sourceSector;
        u64 partitionSize;
        u64 targetSize;
        const char* targetInner;  // a failing stretch of the target
        ErrorCode code;
        u64 copied;
        const char* logLine;
        const char* cause;  // what failed, as the run's cause says; null for none
    };
    const u64 kTargetOffset = 8 * kMiB;  // LBA 16384
    const Case cases[] = {
        {"two chunks, 1 MiB and 4 KiB", 512, kMiB + 4096, kMiB + 4096, "", OK, kMiB + 4096, nullptr, nullptr},
        {"4,096-byte source sectors onto 512-byte ones", 4096, kMiB + 8192, kMiB + 8192, "", OK, kMiB + 8192,
         nullptr, nullptr},
        {"a larger new partition keeps the rest unwritten", 512, kMiB, 2 * kMiB, "", OK, kMiB, nullptr, nullptr},
        {"a smaller new partition ends the copy", 512, 2 * kMiB, kMiB + 512 * 3, "", OK, kMiB + 512 * 3,
         " bytes behind its planned size are left out", nullptr},
        // The failing write is the first chunk's, which starts at the window's first block.
        {"a failing target", 512, 2 * kMiB, 2 * kMiB, "<fail-writes lba=\"16400\" count=\"1\" error=\"1117\"/>",
         CouldNotWriteTarget, 0, "Error writing dest: ", "write of /dev/veldrin/sdb at LBA 16384"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempRoot root;
        ActionBench bench;
        bench.source.sectorSize = c.sourceSector;
        PartitionImpl& partition = bench.addPartition(bench.source, 4 * kMiB, c.partitionSize);
        bench.addSource(partition, kTargetOffset, c.targetSize);
        bench.machineDrives("", c.targetInner,
                            c.sourceSector == 512 ? "" : "block-size=\"" + std::to_string(c.sourceSector) + "\"");
        const std::vector<u8> source = pattern(c.partitionSize, 3);
        TestSupport::writeBytes(bench.sourceImage(), partition.offset, source);
        ASSERT_EQ(bench.performer.createWriter(bench.context), OK);
        PerformerAction* action = bench.actions.addRawCopyPartition(&partition);
        bench.actions.setCount(*action, c.partitionSize);

        TestSupport::CaptureLog log;
        EXPECT_EQ(bench.performer.rawCopyPartition(bench.context, bench.actions, *action), c.code);
        if (c.logLine) {
            EXPECT_TRUE(log.contains(c.code == OK ? Log::llNotice : Log::llError, c.logLine));
        }
        if (c.cause) {
            EXPECT_EQ(bench.context.cause.osError, Platform::ERROR_IO_DEVICE) << bench.context.cause;
            EXPECT_EQ(bench.context.cause.what, c.cause);
        } else {
            EXPECT_FALSE(bench.context.cause.failed()) << bench.context.cause;
        }
        bench.context.targetWriter.reset();
        if (c.code != OK)
            continue;
        const std::vector<u8> written = TestSupport::fileBytes(bench.targetImage(), kTargetOffset, c.targetSize + 512);
        EXPECT_TRUE(std::equal(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(c.copied), written.begin()));
        // Nothing behind what was copied: not the rest of a larger partition, not the sector
        // after the window.
        EXPECT_TRUE(std::all_of(written.begin() + static_cast<std::ptrdiff_t>(c.copied), written.end(),
                                [](u8 b) { return b == 0; }));
    }
}

TEST(PerformerContents, ASourceThatCannotBeOpenedIsReported)
{
    TestSupport::TempRoot root;
    ActionBench bench;
    bench.source.path = "/dev/veldrin/missing";
    PartitionImpl& partition = bench.addPartition(bench.source, kMiB, kMiB);
    bench.addSource(partition, kMiB, kMiB);
    bench.machineDrives();
    ASSERT_EQ(bench.performer.createWriter(bench.context), OK);
    PerformerAction* action = bench.actions.addRawCopyPartition(&partition);
    TestSupport::CaptureLog log;
    EXPECT_EQ(bench.performer.rawCopyPartition(bench.context, bench.actions, *action), CouldNotOpenSourceDevice);
    EXPECT_TRUE(log.contains(Log::llError, "CreateFileA /dev/veldrin/missing: "));
    EXPECT_EQ(bench.context.cause.osError, Platform::ERROR_FILE_NOT_FOUND) << bench.context.cause;
    EXPECT_EQ(bench.context.cause.what, "open /dev/veldrin/missing");
}

TEST(PerformerContents, ANewFileSystemIsNTFSOnly)
{
    TestSupport::TempRoot root;
    ActionBench bench;
    OSVolume& ntfsVolume = bench.addOSVolume(FileSystemType::NTFS, "00000000-0000-0000-0000-0000000000a1");
    OSVolume& fatVolume = bench.addOSVolume(FileSystemType::FAT32, "00000000-0000-0000-0000-0000000000a2");
    PartitionImpl& ntfs = bench.addPartition(bench.source, kMiB, 32 * kMiB, FileSystemType::NTFS, &ntfsVolume);
    PartitionImpl& fat = bench.addPartition(bench.source, 40 * kMiB, 8 * kMiB, FileSystemType::FAT32, &fatVolume);
    PartitionImpl& bare = bench.addPartition(bench.source, 50 * kMiB, 8 * kMiB);
    bench.addSource(ntfs, 2 * kMiB, 24 * kMiB);
    bench.addSource(fat, 30 * kMiB, 8 * kMiB);
    bench.addSource(bare, 40 * kMiB, 8 * kMiB);
    bench.machineDrives();
    ASSERT_EQ(bench.performer.createWriter(bench.context), OK);

    struct Case {
        PartitionImpl* partition;
        ErrorCode code;
        Log::LogLevel level;
        const char* logLine;
    };
    const Case cases[] = {
        {&ntfs, OK, Log::llInfo, "Formatting NTFS file system at LBA 4096 size 25165824 (24.00 MB)"},
        {&fat, CannotFormatFilesystem, Log::llWarning, "No formatter for filesystem 2"},
        {&bare, InternalError, Log::llWarning, " - no volume"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logLine);
        PerformerAction* action = bench.actions.addCreateFilesystem(c.partition);
        TestSupport::CaptureLog log;
        EXPECT_EQ(bench.performer.createFilesystem(bench.context, *action), c.code);
        EXPECT_TRUE(log.contains(c.level, c.logLine));
    }
    bench.context.targetWriter.reset();
    // The boot sector at the planned place, the backup boot sector in the new partition's last
    // sector, nothing behind it.
    const std::vector<u8> boot = TestSupport::fileBytes(bench.targetImage(), 2 * kMiB, 512);
    EXPECT_EQ(std::string(boot.begin() + 3, boot.begin() + 11), "NTFS    ");
    EXPECT_EQ(TestSupport::fileBytes(bench.targetImage(), 26 * kMiB - 512, 512), boot);
    EXPECT_EQ(TestSupport::fileBytes(bench.targetImage(), 26 * kMiB, 512), std::vector<u8>(512, 0));
}

}  // namespace PerformerActionsContentsTestUnit
