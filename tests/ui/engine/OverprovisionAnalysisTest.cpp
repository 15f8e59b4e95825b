// The over-provisioning analysis: its arithmetic on a table of drives, partitions and free
// space, and the statuses of volumes it cannot change.
#include "devices/DeviceManagerImpl.h"
#include "devices/DeviceModel.h"
#include "disk/engine/CloneManager.h"
#include "platform/VolumeModelMachine.h"
#include "support/FakeDevices.h"
#include "ui/engine/DevicePartitioner.h"
#include "ui/engine/OverprovisionAnalysis.h"

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace OverprovisionAnalysisTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

constexpr u64 GB = 1000000000ull;

struct Case {
    const char* name;
    u64 drive;
    std::vector<OverprovisionPartition> partitions;  // the first is the volume's
    u64 total;
    u64 free;
    u64 volume;
    u64 factory;
    OverprovisionStatus status;
    u64 current;      // CurOP_OPSize
    u64 maximum;      // MaxOP_OPSize
    u64 recommended;  // RecOP_OPSize
};

TEST(OverprovisionAnalysis, Arithmetic)
{
    const u64 M = 1000000;
    const Case cases[] = {
        // The last partition ends 10 GB before the drive's end: 1 MB is kept free.
        {"RoomBehind", 500 * GB, {{M, 490 * GB - M}}, 490 * GB, 10 * GB, 490 * GB - M, 0, CanOverprovision, 10 * GB - M,
         18 * GB - M, (18 * GB - M) / 10},
        // The next partition follows at once: no room.
        {"NoGap", 500 * GB, {{M, 100 * GB}, {M + 100 * GB, 10 * GB}}, 100 * GB, 10 * GB, 100 * GB, 0,
         CanOverprovision, 0, 8 * GB, GB},
        // 80 % of 9,999,990,000 bytes is cut to 7 GB.
        {"CutToWholeGB", 500 * GB, {{0, 100 * GB}, {100 * GB, GB}}, 100 * GB, 9999990000ull, 100 * GB, 0, CanOverprovision, 0,
         7 * GB, GB},
        // 60 GB behind, 8 GB free to give: the change stops at 64 GB.
        {"RoomOf60", 160 * GB + M, {{0, 100 * GB}}, 100 * GB, 10 * GB, 100 * GB, 0, CanOverprovision, 60 * GB,
         64 * GB, 64 * GB / 10},
        // More than 64 GB behind already: the volume can only grow.
        {"RoomOf70", 170 * GB + M, {{0, 100 * GB}}, 100 * GB, 10 * GB, 100 * GB, 0, CanOverprovision, 70 * GB,
         70 * GB, 7 * GB},
        // Less than 1 GB reachable: the sizes are filled all the same.
        {"NothingToGive", 500 * GB, {{0, 100 * GB}, {100 * GB, GB}}, 100 * GB, 1249999998ull, 100 * GB, 0,
         CannotBeChanged, 0, 0, 0},
        {"OneGBToGive", 500 * GB, {{0, 100 * GB}, {100 * GB, GB}}, 100 * GB, 1249999999ull, 100 * GB, 0,
         CanOverprovision, 0, GB, GB},
        // A tenth of 100 GB on a 500 GB drive (6 % would be 30 GB); the factory's 12 GB cover it.
        {"Recommended", 500 * GB, {{0, 100 * GB}, {200 * GB + M, GB}}, 100 * GB, 50 * GB, 100 * GB, 0,
         CanOverprovision, 100 * GB, 100 * GB, 10 * GB},
        {"FactoryCovers", 500 * GB, {{0, 100 * GB}, {200 * GB + M, GB}}, 100 * GB, 50 * GB, 100 * GB, 12 * GB,
         CanOverprovision, 100 * GB, 100 * GB, 0},
        // 6 % of a small drive.
        {"SixPercent", 40 * GB, {{0, 20 * GB}}, 20 * GB, 15 * GB, 20 * GB, 0, CanOverprovision, 20 * GB - M,
         32 * GB - M, 40 * GB * 6 / 100},
        // The page's example: 4.6 GB behind shows as 5 current, 4 maximum.
        // A full 1 GB volume with 4.6 GB behind it: the page shows 5 GB current and 4 GB maximum.
        {"PageExample", GB + 4600000000ull + M, {{0, GB}}, GB, 0, GB, 0, CanOverprovision, 4600000000ull,
         4600000000ull, (GB + 4600000000ull + M) * 6 / 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const u64 volume = c.volume;
        OverprovisionInfo info = computeOverprovision(c.drive, c.partitions, 0, c.total, c.free, volume, c.factory);
        EXPECT_EQ(info.status, c.status);
        EXPECT_EQ(info.CurOP_OPSize, c.current);
        EXPECT_EQ(info.MaxOP_OPSize, c.maximum);
        EXPECT_EQ(info.RecOP_OPSize, c.recommended);
        // The groups agree with each other.
        const u64 used = c.total - c.free;
        EXPECT_EQ(info.BaselineSize, c.partitions[0].size + c.current);
        EXPECT_EQ(info.MinOP_VolumeSize, volume + info.CurOP_OPSize);
        EXPECT_EQ(info.MinOP_VolumeFree, volume + info.CurOP_OPSize - used);
        EXPECT_EQ(info.MinOP_OPSize, 0u);
        EXPECT_EQ(info.MaxOP_VolumeSize, volume - (info.MaxOP_OPSize - info.CurOP_OPSize));
        EXPECT_EQ(info.CurOP_VolumeSize, volume);
        EXPECT_EQ(info.CurOP_VolumeFree, volume - used);
        EXPECT_EQ(info.RecOP_VolumeSize, volume + info.CurOP_OPSize - info.RecOP_OPSize);
        EXPECT_EQ(info.RecOP_VolumeFree, volume + info.CurOP_OPSize - info.RecOP_OPSize - used);
        if (std::string(c.name) == "PageExample") {
            // Current rounds half up, the maximum is cut.
            EXPECT_EQ((info.CurOP_OPSize + 500000000ull) / GB, 5u);
            EXPECT_EQ(info.MaxOP_OPSize / GB, 4u);
        }
    }
}

// Volumes the analysis cannot change: no volume, no drive, more than one drive, a drive the
// clone model does not know.
TEST(OverprovisionAnalysis, StatusesBeforeTheSizes)
{
    Clone::Manager model;  // never scanned: it knows no drive
    EXPECT_EQ(TrovikApp::analyzeOverprovision(nullptr, 0, model).status, DeviceNotFound);
    TestSupport::FakeVolume none("LD:v", {"/mnt/v/"});
    none.holders.clear();
    EXPECT_EQ(TrovikApp::analyzeOverprovision(&none, 0, model).status, DeviceNotFound);
    TestSupport::FakeVolume spanned("LD:v", {"/mnt/v/"});
    spanned.holders = {"PD:a", "PD:b"};
    EXPECT_EQ(TrovikApp::analyzeOverprovision(&spanned, 0, model).status, NotSimpleLayout);
    TestSupport::FakeVolume unknown("LD:v", {"/mnt/v/"});
    OverprovisionInfo info = TrovikApp::analyzeOverprovision(&unknown, 0, model);
    EXPECT_EQ(info.status, DeviceNotFound);
    EXPECT_EQ(info.BaselineSize, 0u);
    EXPECT_STREQ(overprovisionStatusName(NotMounted), "NotMounted");
    EXPECT_STREQ(overprovisionStatusName(NoLiveResize), "NoLiveResize");
    EXPECT_STREQ(overprovisionStatusName(static_cast<OverprovisionStatus>(1)), "");
}

// On loop-attached drives (needs root and loop devices): the NTFS volume's partition is found
// through its volume name and the clone model calls the ntfs-3g mount NTFS; a FAT volume is
// not resizable; and the partitioner on the real NTFS volume stops at once with the layer's
// refusal, leaving the table as it was.
TEST(OverprovisionAnalysis, LoopAttachedVolumes)
{
    TestSupport::VolumeModelMachine machine;
    if (!machine.skipReason().empty())
        GTEST_SKIP() << machine.skipReason();
    std::unique_ptr<Devices::DeviceManager> devices(Devices::Win32::createDeviceManager());
    ASSERT_EQ(devices->refresh(), resOK);
    Clone::Manager model;
    ASSERT_EQ(model.rescan(), resOK);
    Devices::LogicalDevice* ntfs = nullptr;
    Devices::LogicalDevice* fat = nullptr;
    for (u32 i = 0; i < devices->getLogicalDeviceCount(); ++i) {
        Devices::LogicalDevice* volume = devices->getLogicalDevice(i);
        const char* drive = volume->getPhysicalDeviceCount() ? volume->getPhysicalDeviceIdentifier(0) : "";
        if (std::string(drive).find(TestSupport::VolumeModelMachine::kGPTDrive) == std::string::npos)
            continue;
        OverprovisionInfo info = TrovikApp::analyzeOverprovision(volume, 0, model);
        if (info.status == UnsupportedFilesystem)
            fat = volume;
        else
            ntfs = volume;
        if (volume != ntfs)
            continue;
        // 32 MiB of NTFS with 15 MiB behind it: too little to change, every size filled.
        EXPECT_EQ(info.status, CannotBeChanged);
        EXPECT_GT(info.CurOP_OPSize, 10000000u);
        EXPECT_GT(info.CurOP_VolumeSize, 30000000u);
        EXPECT_EQ(info.MinOP_VolumeSize, info.CurOP_VolumeSize + info.CurOP_OPSize);
    }
    ASSERT_NE(ntfs, nullptr);
    ASSERT_NE(fat, nullptr);
    // The page learns before Start that this system cannot resize the mounted NTFS volume.
    EXPECT_NE(TrovikApp::DevicePartitionerThread::liveResizeRefusal(ntfs), 0);

    TrovikApp::DevicePartitionerThread thread(ntfs, 40 * 1000000ull);
    ASSERT_TRUE(thread.start());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (thread.isRunning() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_FALSE(thread.isRunning());
    TrovikApp::PartitionerProgress p;
    thread.getStatus(p);
    EXPECT_EQ(p.state, TrovikApp::psFinished);
    EXPECT_NE(p.result, resOK);
    EXPECT_EQ(p.percent, 0);
}

}  // namespace

}  // namespace OverprovisionAnalysisTestUnit
