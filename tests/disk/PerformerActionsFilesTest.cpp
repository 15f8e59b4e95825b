// The file steps of a clone run between folders that stand for the source volume and the new
// volume (reached by their GUID paths through the test's machine): the four steps one after the
// other with their progress, the checks each step makes first, an NTFS source without its
// snapshot, and a step started out of turn.
#include "disk/engine/FileCopyManager.h"
#include "disk/PerformerActionsSupport.h"
#include "platform/Errors.h"
#include "support/CaptureLog.h"
#include "support/TempFolder.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace PerformerActionsFilesTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Clone;
using TestSupport::ActionBench;
using TestSupport::kMiB;

namespace {

// GUIDs of the source volume and of its new volume; the test's machine maps each to a folder
// through the records built by folderVolume.
constexpr const char* kSourceGuid = "00000000-0000-0000-0000-0000000000f5";
constexpr const char* kNewGuid = "0000c10e-0000-0000-0000-0000000000f5";

// A record that the test's machine reaches only through its one mount folder, written with a
// trailing slash. It has no extents, so it is found by GUID and never by place; clearing
// mountFolders makes the volume unreachable.
Platform::VolumeRecord folderVolume(const char* guid, const std::string& folder)
{
    Platform::VolumeRecord v;
    v.guid = guid;
    v.drivePath = "/d";
    v.mountFolders = {folder + "/"};
    return v;
}

// A FAT source volume (copied from the volume itself) with a few files, and its new volume.
struct FilesBench {
    // Builds a source tree of two files: "alpha" (5 bytes) and b.bin (100000 bytes) two folders
    // down, with an empty target folder. The source is FAT32 unless told otherwise; an NTFS source
    // takes the snapshot path instead.
    FilesBench(FileSystemType type = FileSystemType::FAT32)
    {
        std::filesystem::create_directories(folder.path() + "/source/dir/sub");
        std::filesystem::create_directories(folder.path() + "/target");
        std::ofstream(folder.path() + "/source/a.txt") << "alpha";
        std::ofstream(folder.path() + "/source/dir/sub/b.bin") << std::string(100000, 'b');
        backend->records = {folderVolume(kSourceGuid, folder.path() + "/source"),
                            folderVolume(kNewGuid, folder.path() + "/target")};
        OSVolume& os = bench.addOSVolume(type, kSourceGuid);
        // 5 + 100000 bytes of the two files, the total that the scan is expected to report.
        os.usedSize = 100005;
        partition = &bench.addPartition(bench.source, kMiB, 8 * kMiB, type, &os);
        entry = &bench.addSource(*partition, kMiB, 8 * kMiB);
        // The new volume is given up front, with the GUID of the target folder's record, so that
        // no discovery step is needed before the file steps.
        entry->newVolume = std::make_unique<OSVolume>();
        entry->newVolume->guid.parse(kNewGuid);
    }

    // Members are built in declaration order, so the temp root and folder exist first. The scoped
    // backend is declared before the bench, so it is in place for the bench's whole life and is
    // removed only after the bench is destroyed.
    TestSupport::TempRoot root;
    TestSupport::TempFolder folder;
    std::shared_ptr<TestSupport::FolderVolumes> backend = std::make_shared<TestSupport::FolderVolumes>();
    Platform::ScopedStorageBackend scoped{backend};
    ActionBench bench;
    PartitionImpl* partition = nullptr;
    PerformerImpl::SourceEntry* entry = nullptr;
};

using Step = ErrorCode (PerformerImpl::*)(PerformContext&, PerformerActionManager&, PerformerAction&);
// Indexed like addStep: 0 scan, 1 directories, 2 copy, 3 permissions. This is also the order in
// which the steps must run.
constexpr Step kSteps[] = {&PerformerImpl::scanSourceFiles, &PerformerImpl::createTargetDirectories,
                           &PerformerImpl::copyFiles, &PerformerImpl::setTargetDirPermissions};

PerformerAction* addStep(PerformerActionManager& actions, u32 step, PartitionImpl* partition)
{
    switch (step) {
    case 0:
        return actions.addScanSourceFiles(partition);
    case 1:
        return actions.addCreateTargetDirectories(partition);
    case 2:
        return actions.addCopyFiles(partition);
    default:
        // Step 3 and any higher number add the permissions step.
        return actions.addSetTargetDirPermissions(partition);
    }
}

}  // namespace

// All four steps run in turn on one bench, so each step finds what the previous one left in the
// context, such as the copier set up by the scan.
TEST(PerformerFileSteps, TheFourStepsCopyTheSourceVolumeIntoTheNewOne)
{
    FilesBench f;
    for (u32 step = 0; step < 4; ++step) {
        SCOPED_TRACE(step);
        PerformerAction* action = addStep(f.bench.actions, step, f.partition);
        EXPECT_EQ((f.bench.performer.*kSteps[step])(f.bench.context, f.bench.actions, *action), OK);
        if (step == 0) {
            // The scan's total matches the two files' 100005 bytes.
            EXPECT_EQ(f.bench.context.fileCopier->totalBytes(), 100005u);
        }
    }
    std::ifstream copied(f.folder.path() + "/target/dir/sub/b.bin", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), std::string(100000, 'b'));
    std::ifstream small(f.folder.path() + "/target/a.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(small), {}), "alpha");
}

TEST(PerformerFileSteps, EveryStepChecksItsSourceFirst)
{
    struct Case {
        const char* name;
        int spoil;  // 1 no volume, 2 no Windows volume, 3 no new volume
        const char* text;
    };
    const Case cases[] = {
        {"no volume", 1, " - no volume"},
        {"no Windows volume", 2, " - no OS volume"},
        {"no new volume", 3, "No new OS volume for partition "},
    };
    // The check's opening words, indexed by step. The scan and the copy share "Cannot copy files
    // for ".
    const char* checkTexts[] = {"Cannot copy files for ", "Cannot create directories for ", "Cannot copy files for ",
                                "Cannot modify directory permissions for "};
    for (const Case& c : cases)
        for (u32 step = 0; step < 4; ++step) {
            SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(step));
            FilesBench f;
            // A fresh bench for each case and step, so only one thing is spoiled at a time. Case 2
            // keeps the simple volume but drops its OS volume.
            if (c.spoil == 1)
                f.partition->simpleVolume.reset();
            if (c.spoil == 2)
                f.partition->simpleVolume->osVolume = nullptr;
            if (c.spoil == 3)
                f.entry->newVolume.reset();
            PerformerAction* action = addStep(f.bench.actions, step, f.partition);
            TestSupport::CaptureLog log;
            EXPECT_EQ((f.bench.performer.*kSteps[step])(f.bench.context, f.bench.actions, *action), InternalError);
            // Case 3's text comes before the partition's identifier; the other cases' texts follow
            // it. For example, step 1 with no volume expects "Cannot create directories for " +
            // identifier + " - no volume".
            const std::string expected = c.spoil == 3 ? std::string(c.text) + f.partition->identifier
                                                      : checkTexts[step] + f.partition->identifier + c.text;
            EXPECT_TRUE(log.contains(Log::llWarning, expected));
        }
}

TEST(PerformerFileSteps, CopyFailuresAreCouldNotCopyFiles)
{
    {
        // The bench makes no snapshot, so the scan logs an error but records no OS cause.
        SCOPED_TRACE("an NTFS source is copied from its snapshot, and has none");
        FilesBench f(FileSystemType::NTFS);
        PerformerAction* action = f.bench.actions.addScanSourceFiles(f.partition);
        TestSupport::CaptureLog log;
        EXPECT_EQ(f.bench.performer.scanSourceFiles(f.bench.context, f.bench.actions, *action), CouldNotCopyFiles);
        EXPECT_TRUE(log.contains(Log::llError, std::string("No snapshot of \\\\?\\Volume{") + kSourceGuid + "}"));
        EXPECT_FALSE(f.bench.context.cause.failed()) << "no OS call failed: " << f.bench.context.cause;
    }
    {
        SCOPED_TRACE("a new volume that cannot be reached");
        FilesBench f;
        // records[1] is the new volume's record. Without its mount folder, its GUID path fails to
        // open for writing, and the cause carries ERROR_UNRECOGNIZED_VOLUME.
        f.backend->records[1].mountFolders.clear();
        PerformerAction* action = f.bench.actions.addScanSourceFiles(f.partition);
        EXPECT_EQ(f.bench.performer.scanSourceFiles(f.bench.context, f.bench.actions, *action), CouldNotCopyFiles);
        EXPECT_EQ(f.bench.context.cause.osError, Platform::ERROR_UNRECOGNIZED_VOLUME) << f.bench.context.cause;
        EXPECT_EQ(f.bench.context.cause.what, std::string("open \\\\?\\Volume{") + kNewGuid + "} for writing");
    }
    {
        // With no scan run first, the copy cannot start; this is logged but records no OS cause.
        SCOPED_TRACE("the copy before the scan");
        FilesBench f;
        PerformerAction* action = f.bench.actions.addCopyFiles(f.partition);
        TestSupport::CaptureLog log;
        EXPECT_EQ(f.bench.performer.copyFiles(f.bench.context, f.bench.actions, *action), CouldNotCopyFiles);
        EXPECT_TRUE(log.contains(Log::llError, "Could not start file copy: "));
        EXPECT_FALSE(f.bench.context.cause.failed()) << f.bench.context.cause;
    }
    {
        SCOPED_TRACE("a source folder gone after the scan: the copier's cause, its first file's open");
        FilesBench f;
        // Only the scan and the directories run, so the copier knows b.bin before its folder is
        // removed.
        for (u32 step = 0; step < 2; ++step) {
            PerformerAction* action = addStep(f.bench.actions, step, f.partition);
            ASSERT_EQ((f.bench.performer.*kSteps[step])(f.bench.context, f.bench.actions, *action), OK);
        }
        std::filesystem::remove_all(f.folder.path() + "/source/dir/sub");
        PerformerAction* action = f.bench.actions.addCopyFiles(f.partition);
        EXPECT_EQ(f.bench.performer.copyFiles(f.bench.context, f.bench.actions, *action), CouldNotCopyFiles);
        const Utils::ErrorInfo& cause = f.bench.context.cause;
        EXPECT_EQ(cause.osError, Platform::ERROR_PATH_NOT_FOUND) << cause;
        // rfind at position 0 checks that what starts with "open ".
        EXPECT_EQ(cause.what.rfind("open ", 0), 0u) << cause;
        // The failing open is of a file under the removed folder, so the path not found comes from
        // the copier itself.
        EXPECT_NE(cause.what.find("/source/dir/sub/"), std::string::npos) << cause;
    }
}

}  // namespace PerformerActionsFilesTestUnit
