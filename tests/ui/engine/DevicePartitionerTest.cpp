// The volume partitioner on the emulated NTFS volume model of a machine file: grow, shrink
// with cluster moves (metadata streams, sparse runs, resident files, an extent ending at the
// new end), files that refuse moves or are held open, a volume without room below the new
// end, a bitmap whose last window is short, cancel during the scan, a failed extension, and a
// volume the layer cannot resize. The new partition size is read back from the image with
// sfdisk and sgdisk.
#include "DevicePartitionerMachine.h"

#include "platform/linux/DeviceIoLinux.h"
#include "support/CaptureLog.h"

namespace DevicePartitionerTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

using namespace TrovikApp;
using namespace PartitionerTest;

TEST(DevicePartitioner, ModelLoadsWithItsPartitionsGeometry)
{
    PartitionerMachine m("");
    ASSERT_TRUE(m.model);
    EXPECT_EQ(m.model->totalClusters(), 511u);
    EXPECT_EQ(m.model->partitionLength(), 2 * kMiB);
}

// Growing extends the partition in the image, then the file system; a target that is no whole
// number of clusters is cut down to one.
TEST(DevicePartitioner, GrowRewritesTheTableEntry)
{
    for (const std::string table : {"gpt", "mbr"}) {
        SCOPED_TRACE(table);
        PartitionerMachine m("    <file path=\"a.bin\" runs=\"10+5\"/>\n", table);
        ASSERT_TRUE(m.model);
        PartitionerProgress p = m.run(3 * kMiB + 100);
        EXPECT_EQ(p.state, psFinished);
        EXPECT_EQ(p.result, resOK);
        EXPECT_EQ(p.percent, 100);
        EXPECT_EQ(m.model->totalClusters(), 768u);
        const u64 length = 2 * kMiB + (768 - 511) * kCluster;
        EXPECT_EQ(m.model->partitionLength(), length);
        EXPECT_EQ(sfdiskSectors(m.image()), static_cast<long long>(length / 512));
        if (table == "gpt") {
            EXPECT_EQ(sgdiskSectors(m.image()), static_cast<long long>(length / 512));
        }
    }
}

TEST(DevicePartitioner, UnchangedSizeEndsAtOnce)
{
    PartitionerMachine m("");
    PartitionerProgress p = m.run(511 * kCluster + kCluster - 1);
    EXPECT_EQ(p.result, resOK);
    EXPECT_EQ(p.percent, 100);
    EXPECT_EQ(m.model->partitionLength(), 2 * kMiB);
    EXPECT_EQ(sfdiskSectors(m.image()), 4096);
}

// Shrinking to 256 clusters (boundary 255): every cluster at or past the boundary is moved
// down, metadata streams and files of the walk alike; sparse runs stay sparse, resident files
// have nothing to move, and the boundary cluster itself is freed and never a destination.
TEST(DevicePartitioner, ShrinkMovesEveryClusterBelowTheNewEnd)
{
    PartitionerMachine m("    <used lcn=\"0\" count=\"16\"/>\n"
                         "    <file path=\"$MFT::$DATA\" runs=\"16+32,470+8\"/>\n"
                         "    <file path=\"$Extend/$UsnJrnl:$J:$DATA\" runs=\"*+64,480+4\"/>\n"
                         "    <file path=\"$Bitmap\" runs=\"490+1\"/>\n"
                         "    <file path=\"docs/b.bin\" runs=\"100+5,300+20\"/>\n"
                         "    <file path=\"docs/deep/c.bin\" runs=\"400+10\"/>\n"
                         "    <file path=\"sparse.bin\" runs=\"200+2,*+100,330+3\"/>\n"
                         "    <file path=\"edge.bin\" runs=\"250+6\"/>\n"
                         "    <file path=\"small.txt\"/>\n"
                         "    <folder path=\"empty\"/>\n");
    ASSERT_TRUE(m.model);
    TestSupport::CaptureLog log;
    PartitionerProgress p = m.run(256 * kCluster);
    EXPECT_EQ(p.state, psFinished);
    EXPECT_EQ(p.result, resOK);
    EXPECT_EQ(p.percent, 100);
    // 8 + 4 + 1 + 20 + 10 + 3 clusters past the boundary, and cluster 255 of edge.bin.
    EXPECT_EQ(p.bytesToMove, 47 * kCluster);
    EXPECT_EQ(p.bytesMoved, 47 * kCluster);
    EXPECT_EQ(m.model->totalClusters(), 256u);
    const u64 length = 2 * kMiB - (511 - 256) * kCluster;
    EXPECT_EQ(m.model->partitionLength(), length);
    EXPECT_EQ(sfdiskSectors(m.image()), static_cast<long long>(length / 512));
    EXPECT_EQ(sgdiskSectors(m.image()), static_cast<long long>(length / 512));
    for (const char* file : {"$MFT::$DATA", "$Extend/$UsnJrnl:$J:$DATA", "$Bitmap", "docs/b.bin", "docs/deep/c.bin",
                             "sparse.bin", "edge.bin"})
        EXPECT_TRUE(m.below(file, 255)) << file;
    EXPECT_FALSE(m.model->clusterInUse(255));
    EXPECT_EQ(m.model->runs("edge.bin").front().lcn, 250);
    // The sparse runs keep their virtual clusters.
    auto sparse = m.model->runs("sparse.bin");
    ASSERT_GE(sparse.size(), 2u);
    EXPECT_EQ(sparse[1].lcn, -1);
    EXPECT_EQ(sparse[1].count, 100u);
    EXPECT_EQ(m.model->moveRequests("small.txt"), 0u);
    EXPECT_EQ(m.model->moveRequests("docs/b.bin"), 1u);
    EXPECT_TRUE(log.contains("Need to move " + m.root + "$MFT::$DATA"));
    EXPECT_FALSE(log.contains("Need to move " + m.root + "small.txt"));
}

// Runs that end the shrink early: each leaves the volume and its partition as they were,
// after the abort request.
struct ShrinkFailure {
    const char* name;
    const char* content;
    Result result;
    u32 moveRequests;  // of "x.bin"
};

class ShrinkFailures : public ::testing::TestWithParam<ShrinkFailure> {};

TEST_P(ShrinkFailures, AbortAndKeepTheSize)
{
    PartitionerMachine m(GetParam().content);
    ASSERT_TRUE(m.model);
    TestSupport::CaptureLog log;
    PartitionerProgress p = m.run(256 * kCluster);
    EXPECT_EQ(p.state, psFinished);
    EXPECT_EQ(p.result, GetParam().result) << Utils::resultName(p.result);
    EXPECT_EQ(p.percent, 100);
    EXPECT_FALSE(m.model->shrinkPrepared());
    EXPECT_TRUE(log.contains("Aborted Shrink Volume"));
    EXPECT_EQ(m.model->totalClusters(), 511u);
    EXPECT_EQ(sfdiskSectors(m.image()), 4096);
    EXPECT_EQ(m.model->moveRequests("x.bin"), GetParam().moveRequests);
}

INSTANTIATE_TEST_SUITE_P(
    DevicePartitioner, ShrinkFailures,
    ::testing::Values(
        // Five refused moves of one file.
        ShrinkFailure{"LockedFile", "    <file path=\"x.bin\" runs=\"300+4\" move=\"refuse\"/>\n", resAccessDenied, 5},
        // Held open elsewhere: skipped, so the commit finds its clusters in the way.
        ShrinkFailure{"HeldOpen", "    <file path=\"x.bin\" runs=\"300+4\" open=\"exclusive\"/>\n", resBusy, 0},
        // Nothing free below the boundary.
        ShrinkFailure{"OutOfSpace", "    <used lcn=\"0\" count=\"255\"/>\n    <file path=\"x.bin\" runs=\"300+4\"/>\n",
                      resOutOfSpace, 0}),
    [](const ::testing::TestParamInfo<ShrinkFailure>& info) { return std::string(info.param.name); });

// A volume of 127 clusters: its bitmap answer is 16 bytes behind the header. The window is
// what came back (127 clusters), so the free clusters 80-84 are found.
TEST(DevicePartitioner, ShortBitmapTailIsReadWhole)
{
    PartitionerMachine m("    <used lcn=\"0\" count=\"80\"/>\n    <file path=\"a.bin\" runs=\"110+5\"/>\n", "gpt",
                         "512K");
    ASSERT_TRUE(m.model);
    ASSERT_EQ(m.model->totalClusters(), 127u);
    PartitionerProgress p = m.run(100 * kCluster);
    EXPECT_EQ(p.result, resOK) << Utils::resultName(p.result);
    EXPECT_EQ(m.model->totalClusters(), 100u);
    EXPECT_EQ(m.model->runs("a.bin").front().lcn, 80);
}

TEST(DevicePartitioner, CancelDuringTheScan)
{
    PartitionerMachine m("    <file path=\"docs/a.bin\" runs=\"300+4\"/>\n");
    ASSERT_TRUE(m.model);
    m.model->holdListings();
    DevicePartitionerThread thread(m.volume.get(), 256 * kCluster);
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(m.model->waitForHeldListing(std::chrono::seconds(30)));
    PartitionerProgress p;
    thread.getStatus(p);
    EXPECT_EQ(p.state, psScanningDrive);
    EXPECT_EQ(p.text, m.root);
    // The stop is asked while the first listing waits; the walk sees it at its first entry.
    thread.requestStop();
    m.model->releaseListings();
    PartitionerMachine::waitForEnd(thread);
    thread.getStatus(p);
    EXPECT_EQ(p.state, psFinished);
    EXPECT_EQ(p.result, resCancelled);
    EXPECT_FALSE(m.model->shrinkPrepared());
    EXPECT_EQ(m.model->totalClusters(), 511u);
    EXPECT_EQ(m.model->runs("docs/a.bin").front().lcn, 300);
}

// The page's controller: its progress while none runs, and a stop that waits for the end.
TEST(DevicePartitioner, ControllerStopsAndForgetsItsWorker)
{
    PartitionerMachine m("    <file path=\"docs/a.bin\" runs=\"300+4\"/>\n");
    DevicePartitioner partitioner;
    PartitionerProgress untouched;
    untouched.percent = 42;
    partitioner.getProgress(untouched);
    EXPECT_EQ(untouched.percent, 42);
    EXPECT_TRUE(partitioner.isFinished());
    ASSERT_TRUE(partitioner.start(m.volume.get(), 256 * kCluster));
    partitioner.stopAndWait();
    EXPECT_TRUE(partitioner.isFinished());
    PartitionerProgress p;
    partitioner.getProgress(p);
    EXPECT_EQ(p.state, psFinished);
    // Stopped before or during its moves, or finished first: never half-done.
    EXPECT_TRUE(p.result == resCancelled || p.result == resOK) << Utils::resultName(p.result);
    EXPECT_FALSE(m.model->shrinkPrepared());
    partitioner.cancelAndDelete();
    p = PartitionerProgress();
    partitioner.getProgress(p);
    EXPECT_EQ(p.state, psInitializing);
}

// A failed extension gives the partition back; a give-back that fails too is logged.
TEST(DevicePartitioner, FailedExtensionGivesThePartitionBack)
{
    {
        PartitionerMachine m("    <fault request=\"extend-volume\" error=\"5\"/>\n");
        PartitionerProgress p = m.run(3 * kMiB);
        EXPECT_EQ(p.result, resAccessDenied);
        EXPECT_EQ(p.percent, 100);
        EXPECT_EQ(m.model->partitionLength(), 2 * kMiB);
        EXPECT_EQ(sfdiskSectors(m.image()), 4096);
    }
    {
        PartitionerMachine m("    <fault request=\"extend-volume\" error=\"5\"/>\n"
                             "    <fault request=\"shrink-partition\" error=\"1117\"/>\n");
        TestSupport::CaptureLog log;
        EXPECT_EQ(m.run(3 * kMiB).result, resAccessDenied);
        EXPECT_TRUE(log.contains(Log::llWarning, "Grow Partition (give back) LD:model: 1117"));
    }
}

// A volume that cannot be resized in use (no model: a plain file of the host, as the Linux
// backend answers) ends at once, before anything changed, with the layer's refusal.
TEST(DevicePartitioner, VolumeWithoutResizeSupportFailsClearly)
{
    TestSupport::TempFolder folder;
    const std::string path = folder.write("volume", std::string(4096, '\0'));
    Platform::ScopedStorageBackend hostBackend(std::make_shared<Platform::LinuxBackend>());
    TestSupport::FakeVolume volume("LD:plain", {folder.path() + "/"});
    volume.setUniquePath(path);
    TestSupport::CaptureLog log;
    DevicePartitionerThread thread(&volume, 1 * kMiB);
    ASSERT_TRUE(thread.start());
    PartitionerMachine::waitForEnd(thread);
    PartitionerProgress p;
    thread.getStatus(p);
    EXPECT_EQ(p.state, psFinished);
    EXPECT_EQ(p.result, resInvalidRequestType);
    EXPECT_EQ(p.percent, 0);
    EXPECT_TRUE(log.contains(Log::llWarning, "Get Partition Info LD:plain: 1"));
}

TEST(DevicePartitioner, UnknownVolumePathFailsToOpen)
{
    PartitionerMachine m("");
    TestSupport::FakeVolume volume("LD:gone", {m.root});
    volume.setUniquePath("/dev/veldrin/none");
    DevicePartitionerThread thread(&volume, 1 * kMiB);
    ASSERT_TRUE(thread.start());
    PartitionerMachine::waitForEnd(thread);
    PartitionerProgress p;
    thread.getStatus(p);
    EXPECT_EQ(p.result, resNotFound);
}

}  // namespace

}  // namespace DevicePartitionerTestUnit
