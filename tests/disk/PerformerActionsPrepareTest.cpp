// The preparation actions of a clone run: the target opened for the whole run and who refuses
// it, the backup privileges, the snapshot program that cannot be started, and the sources that
// get no snapshot.
#include "disk/PerformerActionsSupport.h"
#include "platform/Errors.h"
#include "disk/ToolCommands.h"
#include "disk/engine/VSSManager.h"
#include "platform/linux/LoopDevice.h"
#include "platform/MountInfo.h"
#include "runtime/BlockWriter.h"
#include "support/CaptureLog.h"
#include "support/DroppedCapability.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <unistd.h>

namespace PerformerActionsPrepareTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Clone;
using TestSupport::ActionBench;
using TestSupport::kMiB;

// Each case builds a fresh bench and machine and calls createWriter once. A refused open must
// leave no writer, log the failed CreateFile and record the open's own OS error as the cause.
// Every case, including the successful one, compares the whole target image afterwards, so opening
// for the run writes nothing to it.
TEST(PerformerPreparation, TheTargetIsOpenedForTheRunUnlessSomeoneHoldsIt)
{
    struct Case {
        const char* name;
        const char* targetAttributes;
        int holder;  // 0 none, 1 a holder of its blocks, 2 another run's writer
        ErrorCode code;
    };
    const Case cases[] = {
        {"free target", "", 0, OK},
        {"someone holds its blocks", "", 1, CouldNotOpenTargetDevice},
        {"another run holds it", "", 2, CouldNotOpenTargetDevice},
        {"drive refuses exclusive opens", "exclusive-open=\"refuse\"", 0, CouldNotOpenTargetDevice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempRoot root;
        ActionBench bench;
        // This must be set before machineDrives, which sizes both the drive element and the image
        // from target.size; 8 MiB of 512-byte blocks gives the 16384 blocks checked below.
        bench.target.size = 8 * kMiB;
        bench.machineDrives("", "", "", c.targetAttributes);
        // Stays -1 unless case 1 opens a holder, and only a descriptor of 0 or more is closed at
        // the end.
        int held = -1;
        if (c.holder == 1) {
            // A loop device (root) is held exclusively, a plain image with flock.
            TestSupport::MachineFixture& fixture = bench.machine();
            fixture.machine()->attachment().attach();
            // An empty loop path selects the image file and the flock branch; otherwise the loop
            // device is opened with O_EXCL.
            const std::string loop = fixture.machine()->attachment().loopPath(ActionBench::kTargetPath);
            held = ::open(loop.empty() ? bench.targetImage().c_str() : loop.c_str(),
                          O_RDONLY | O_CLOEXEC | (loop.empty() ? 0 : O_EXCL));
            ASSERT_GE(held, 0);
            if (loop.empty()) {
                ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
            }
        }
        // A second context on the same performer; in case 2 it takes the target's writer first, so
        // the bench's own createWriter meets a target the same performer already holds.
        PerformContext other(&bench.performer);
        if (c.holder == 2) {
            ASSERT_EQ(bench.performer.createWriter(other), OK);
        }
        // Taken before any open and compared after both writers are dropped.
        const std::vector<u8> before = TestSupport::fileBytes(bench.targetImage(), 0, bench.target.size);

        TestSupport::CaptureLog log;
        EXPECT_EQ(bench.performer.createWriter(bench.context), c.code);
        if (c.code == OK) {
            ASSERT_NE(bench.context.targetWriter, nullptr);
            EXPECT_NE(bench.context.targetHandle, Platform::kInvalidFileHandle);
            EXPECT_EQ(bench.context.targetWriter->blockSize(), 512u);
            EXPECT_EQ(bench.context.targetWriter->blockCount(), bench.target.size / 512);
            // 1024 blocks of 512 bytes is 512 KiB per optimal write.
            EXPECT_EQ(bench.context.targetWriter->optimalBlockCount(), 1024u);
        } else {
            EXPECT_EQ(bench.context.targetWriter, nullptr);
            EXPECT_TRUE(log.contains(Log::llError, std::string("CreateFile ") + ActionBench::kTargetPath + ": "));
            EXPECT_NE(bench.context.cause.osError, 0) << bench.context.cause;
            EXPECT_EQ(bench.context.cause.what, std::string("open ") + ActionBench::kTargetPath);
        }
        // Both writers are released before the image is read back, and before the next case builds
        // its own bench.
        bench.context.targetWriter.reset();
        other.targetWriter.reset();
        EXPECT_TRUE(TestSupport::fileBytes(bench.targetImage(), 0, bench.target.size) == before);
        if (held >= 0)
            ::close(held);
    }
}

// The target gets an MBR table with one 16 MiB ext4 partition, attached and mounted. The busy case
// runs first, while the mount exists; the idle case then reuses the same bench and context and
// must find the folder gone from the mount table.
TEST(PerformerPreparation, ATargetsMountedPartitionIsUnmountedUnlessItIsBusy)
{
    if (!Platform::LoopDevice::available())
        GTEST_SKIP() << "needs root and loop devices";
    if (!TestSupport::haveTools({"mkfs.ext4"}))
        GTEST_SKIP() << "needs mkfs.ext4";
    TestSupport::TempRoot root;
    ActionBench bench;
    TestSupport::MachineFixture& fixture =
        bench.machineDrives("", "<partition size=\"16M\" fs=\"ext4\"/>", "", "table=\"mbr\"");
    std::filesystem::remove(bench.targetImage());  // the machine makes it with its table
    ASSERT_TRUE(fixture.machine()->attachment().attach());
    const auto folders = fixture.machine()->attachment().mountFolders(ActionBench::kTargetPath);
    // Exactly one folder, that of the single partition.
    ASSERT_EQ(folders.size(), 1u);
    {
        SCOPED_TRACE("a file open in the mounted volume keeps it");
        const int busy = ::open((folders[0] + "/busy").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(busy, 0);
        TestSupport::CaptureLog log;
        EXPECT_EQ(bench.performer.createWriter(bench.context), CouldNotOpenTargetDevice);
        EXPECT_TRUE(log.contains(Log::llWarning, "DeleteVolumeMountPoint " + folders[0]));
        EXPECT_TRUE(log.contains(Log::llError, std::string("CreateFile ") + ActionBench::kTargetPath + ": "));
        ::close(busy);
    }
    {
        SCOPED_TRACE("an idle mount is taken away");
        TestSupport::CaptureLog log;
        EXPECT_EQ(bench.performer.createWriter(bench.context), OK);
        EXPECT_TRUE(log.contains(Log::llInfo, "Unmounted " + folders[0]));
        bool mounted = false;
        for (const Platform::MountEntry& m : Platform::readMountInfo())
            mounted |= m.folder + "/" == folders[0] || m.folder == folders[0];
        EXPECT_FALSE(mounted);
        bench.context.targetWriter.reset();
    }
}

// The first expectation follows the thread's own capabilities: OK only when all three are held.
// After one is dropped the call must fail whatever the thread held before.
TEST(PerformerPreparation, BackupPrivilegesNeedTheCapabilitiesTheyStandFor)
{
    TestSupport::TempRoot root;
    ActionBench bench;
    const bool held = TestSupport::threadHoldsCapability(CAP_DAC_READ_SEARCH) &&
                      TestSupport::threadHoldsCapability(CAP_DAC_OVERRIDE) &&
                      TestSupport::threadHoldsCapability(CAP_SYS_ADMIN);
    EXPECT_EQ(bench.performer.enableBackupPrivilege(bench.context), held ? OK : CouldNotEnableBackupPrivilege);
    // The capability stays dropped until the end of the test, so even a root run sees the refusal.
    TestSupport::DroppedCapability dropped(CAP_DAC_READ_SEARCH);
    EXPECT_EQ(bench.performer.enableBackupPrivilege(bench.context), CouldNotEnableBackupPrivilege);
}

TEST(PerformerPreparation, NoSnapshotProgramNoRun)
{
    // The test program's folder has no snapshot helper beside it.
    TestSupport::TempRoot root;
    ActionBench bench;
    TestSupport::CaptureLog log;
    EXPECT_EQ(bench.performer.initializeVSS(bench.context), CouldNotInitializeVSS);
    // A failed start leaves the context without a snapshot client.
    EXPECT_EQ(bench.context.snapshotClient, nullptr);
    // The start's own error is the cause.
    EXPECT_EQ(bench.context.cause.osError, Platform::ERROR_FILE_NOT_FOUND) << bench.context.cause;
    // rfind at position 0 checks that the text begins with "start of /", naming an absolute
    // program path.
    EXPECT_EQ(bench.context.cause.what.rfind("start of /", 0), 0u) << bench.context.cause;
}

// Each partition lacks one thing a snapshot needs. Each createSnapshot call must return
// InternalError and warn with the partition's identifier and the reason.
TEST(PerformerPreparation, OnlyWindowsNTFSVolumesAreSnapshotted)
{
    TestSupport::TempRoot root;
    ActionBench bench;
    OSVolume& fat = bench.addOSVolume(FileSystemType::FAT32, "00000000-0000-0000-0000-0000000000f1");
    // No type and no OS volume, so addPartition gives this partition no simple volume.
    PartitionImpl& bare = bench.addPartition(bench.source, kMiB, kMiB);
    // NTFS without an OS volume: a simple volume exists, but its osVolume is null and it is not
    // resizable.
    PartitionImpl& unknown = bench.addPartition(bench.source, 2 * kMiB, kMiB, FileSystemType::NTFS);
    PartitionImpl& fatPartition = bench.addPartition(bench.source, 3 * kMiB, kMiB, FileSystemType::FAT32, &fat);
    struct Case {
        PartitionImpl* partition;
        const char* text;
    };
    const Case cases[] = {
        {&bare, " - no volume"},
        {&unknown, " - no OS volume"},
        {&fatPartition, " - snapshot not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case appends its own CreateSnapshot action to the shared action list; earlier
        // cases' actions stay in it.
        PerformerAction* action = bench.actions.addCreateSnapshot(c.partition);
        TestSupport::CaptureLog log;
        EXPECT_EQ(bench.performer.createSnapshot(bench.context, bench.actions, *action), InternalError);
        EXPECT_TRUE(log.contains(Log::llWarning, "Cannot create snapshot of " + c.partition->identifier + c.text));
    }
}

}  // namespace PerformerActionsPrepareTestUnit
