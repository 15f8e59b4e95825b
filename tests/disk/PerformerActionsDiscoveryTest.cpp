// The new volumes of a clone run on a machine the test makes: the volume that shows up after a
// few polls (and the ones that only look like it), the wait that ends without it, a cancel,
// the mount points taken away, and the global device name. The polls wait through a sleeper
// that only counts.
#include "disk/CloneModelFakes.h"
#include "disk/PerformerActionsSupport.h"
#include "disk/engine/PerformerEventHandler.h"
#include "support/CaptureLog.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

namespace PerformerActionsDiscoveryTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Clone;
using TestSupport::ActionBench;
using TestSupport::kMiB;

namespace {

constexpr const char* kNewGuid = "0000c10e-0000-0000-0000-000000000001";

Platform::VolumeRecord volumeAt(const std::string& guid, u32 disk, u64 offset)
{
    Platform::VolumeRecord v;
    v.guid = guid;
    v.drivePath = "/d";
    v.partitionNumber = 1;
    v.extents = {{disk, offset, kMiB}};
    return v;
}

class CancelAt : public PerformerEventHandler {
public:
    explicit CancelAt(u32 report) : m_report(report) {}
    void progress(ActionType, u64, u64, bool& cancel) override
    {
        if (++reports == m_report)
            cancel = true;
    }
    u32 reports = 0;

private:
    u32 m_report;
};

// A performer whose one source is planned at 8 MiB of the target (disk 1), on a machine of the
// test's making, with a sleeper that counts and lets the test act at each poll.
struct DiscoveryBench {
    DiscoveryBench()
    {
        partition = &bench.addPartition(bench.source, kMiB, 4 * kMiB, FileSystemType::NTFS);
        entry = &bench.addSource(*partition, 8 * kMiB, 4 * kMiB);
        bench.performer.sleeper = [this](u32 milliseconds) {
            EXPECT_EQ(milliseconds, 500u);
            ++sleeps;
            if (atSleep)
                atSleep(sleeps);
        };
    }

    TestSupport::TempRoot root;
    std::shared_ptr<TestSupport::FakeVolumeBackend> backend = std::make_shared<TestSupport::FakeVolumeBackend>("6.1");
    Platform::ScopedStorageBackend scoped{backend};
    ActionBench bench;
    PartitionImpl* partition = nullptr;
    PerformerImpl::SourceEntry* entry = nullptr;
    u32 sleeps = 0;
    std::function<void(u32)> atSleep;
};

}  // namespace

TEST(PerformerDiscovery, TheNewVolumeIsTheOneAtThePlannedPlaceOfTheTarget)
{
    DiscoveryBench d;
    // Look-alikes from the start: the right offset on the source disk, another offset on the
    // target.
    d.backend->records = {volumeAt("0000c10e-0000-0000-0000-0000000000aa", 0, 8 * kMiB),
                          volumeAt("0000c10e-0000-0000-0000-0000000000bb", 1, 12 * kMiB)};
    d.atSleep = [&d](u32 sleep) {
        if (sleep == 3)
            d.backend->records.push_back(volumeAt(kNewGuid, 1, 8 * kMiB));
    };
    PerformerAction* action = d.bench.actions.addFindNewVolume(d.partition);
    d.bench.actions.setCount(*action, 60);
    EXPECT_EQ(d.bench.performer.findNewVolume(d.bench.context, d.bench.actions, *action), OK);
    // A look at once, then one after each wait: the fourth look, after the third wait, finds it.
    EXPECT_EQ(d.sleeps, 3u);
    EXPECT_EQ(action->progress, 3u);  // attempts 0 to 3 were reported
    ASSERT_NE(d.entry->newVolume, nullptr);
    EXPECT_EQ(d.entry->newVolume->guid.toString(), kNewGuid);
}

TEST(PerformerDiscovery, WhatIsThereAlreadyIsTakenWithoutAWait)
{
    for (bool names : {false, true}) {
        SCOPED_TRACE(names ? "global name" : "volume");
        DiscoveryBench d;
        d.backend->records = {volumeAt(kNewGuid, 1, 8 * kMiB)};
        d.backend->globalExtents[6] = {{1, 8 * kMiB, 4 * kMiB}};
        PerformerAction* action = names ? d.bench.actions.addFindNewGlobalName(d.partition)
                                        : d.bench.actions.addFindNewVolume(d.partition);
        d.bench.actions.setCount(*action, 60);
        EXPECT_EQ(names ? d.bench.performer.findNewGlobalName(d.bench.context, d.bench.actions, *action)
                        : d.bench.performer.findNewVolume(d.bench.context, d.bench.actions, *action),
                  OK);
        EXPECT_EQ(d.sleeps, 0u);
    }
}

TEST(PerformerDiscovery, TheWaitsEndWithoutAVolumeOrOnCancel)
{
    struct Case {
        const char* name;
        u32 cancelAtReport;  // 0: never
        ErrorCode volumeCode;
        ErrorCode nameCode;
        u32 sleeps;
    };
    const Case cases[] = {
        // No wait after the last look.
        {"nothing shows up in four attempts", 0, CouldNotFindNewVolumes, CouldNotFindNewGlobalNames, 3},
        {"cancel in the first report", 1, Canceled, Canceled, 0},
        {"cancel in the third report", 3, Canceled, Canceled, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool names : {false, true}) {
            DiscoveryBench d;
            CancelAt handler(c.cancelAtReport);
            d.bench.performer.eventHandler = &handler;
            PerformerAction* action = names ? d.bench.actions.addFindNewGlobalName(d.partition)
                                            : d.bench.actions.addFindNewVolume(d.partition);
            d.bench.actions.setCount(*action, 4);
            const ErrorCode code = names ? d.bench.performer.findNewGlobalName(d.bench.context, d.bench.actions, *action)
                                         : d.bench.performer.findNewVolume(d.bench.context, d.bench.actions, *action);
            EXPECT_EQ(code, names ? c.nameCode : c.volumeCode);
            EXPECT_EQ(d.sleeps, c.sleeps);
            EXPECT_EQ(d.entry->newVolume, nullptr);
            EXPECT_TRUE(d.entry->newGlobalName.empty());
        }
    }
}

TEST(PerformerDiscovery, TheNewVolumesMountPointsAreTakenAwayEachInTurn)
{
    DiscoveryBench d;
    PerformerAction* action = d.bench.actions.addUnmountNewVolume(d.partition);
    TestSupport::CaptureLog log;
    EXPECT_EQ(d.bench.performer.unmountNewVolume(d.bench.context, *action), InternalError);
    EXPECT_TRUE(log.contains(Log::llWarning, "No new OS volume for partition " + d.partition->identifier));

    // The test's machine removes no mount point: each failure is logged and the next one tried.
    d.entry->newVolume = std::make_unique<OSVolume>();
    d.entry->newVolume->mountPoints = {"E:\\", "/mnt/clone/"};
    EXPECT_EQ(d.bench.performer.unmountNewVolume(d.bench.context, *action), OK);
    EXPECT_TRUE(log.contains(Log::llWarning, "DeleteVolumeMountPoint E:\\: "));
    EXPECT_TRUE(log.contains(Log::llWarning, "DeleteVolumeMountPoint /mnt/clone/: "));
}

TEST(PerformerDiscovery, TheGlobalNameIsTheLastOneAtThePlannedPlace)
{
    DiscoveryBench d;
    d.backend->globalExtents[4] = {{0, 8 * kMiB, kMiB}};  // the source disk
    d.atSleep = [&d](u32 sleep) {
        if (sleep == 2) {
            d.backend->globalExtents[6] = {{1, 8 * kMiB, 4 * kMiB}};
            d.backend->globalExtents[9] = {{1, 8 * kMiB, 4 * kMiB}};
        }
    };
    PerformerAction* action = d.bench.actions.addFindNewGlobalName(d.partition);
    d.bench.actions.setCount(*action, 60);
    EXPECT_EQ(d.bench.performer.findNewGlobalName(d.bench.context, d.bench.actions, *action), OK);
    EXPECT_EQ(d.sleeps, 2u);
    EXPECT_EQ(d.entry->newGlobalName, "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume9");
}

}  // namespace PerformerActionsDiscoveryTestUnit
