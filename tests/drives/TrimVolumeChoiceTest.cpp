// The worker's choice of volumes, on small fakes of the device model: which layouts make the
// whole run fail, and which volumes are only skipped.
#include "drives/DeviceTrimmerThreadFSCTL.h"
#include "support/CaptureLog.h"
#include "support/FakeDevices.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace TrimVolumeChoiceTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

struct VolumeSpec {
    std::string id;
    std::vector<std::string> holders;
    std::vector<std::string> mounts;
    std::string uniquePath = "/dev/fake1";
};

std::unique_ptr<TestSupport::FakeVolume> makeVolume(const VolumeSpec& shape)
{
    auto volume = std::make_unique<TestSupport::FakeVolume>(shape.id, shape.mounts);
    volume->holders = shape.holders;
    volume->setUniquePath(shape.uniquePath);
    return volume;
}

}  // namespace

TEST(TrimVolumeChoice, LayoutsThatEndTheRunAndVolumesThatAreSkipped)
{
    TestSupport::TempRoot root;
    // The mount folders here belong to no machine volume: a mounted volume there cannot be
    // queried and is skipped.
    const VolumeSpec unmounted{"LD:off", {"PD:drive"}, {}};
    const VolumeSpec elsewhere{"LD:else", {"PD:drive"}, {"/mnt/else/"}};
    const VolumeSpec spanning{"LD:span", {"PD:drive", "PD:other"}, {"/mnt/span/"}};
    const VolumeSpec foreign{"LD:foreign", {"PD:other"}, {"/mnt/f/"}};
    const VolumeSpec noPath{"LD:nopath", {"PD:drive"}, {"/mnt/n/"}, ""};
    struct Case {
        const char* name;
        std::vector<VolumeSpec> volumes;
        std::vector<std::string> listed;  // the drive's volume identifiers
        Result expected;
        const char* logged;
    };
    const Case cases[] = {
        {"no volumes", {}, {}, resUnsupportedLayout, "logical device count is 0"},
        {"unknown volume", {}, {"LD:ghost"}, resUnsupportedLayout, "Could not get logical device instance"},
        {"volume set after a good one", {unmounted, spanning}, {"LD:off", "LD:span"}, resUnsupportedLayout,
         "is backed in more than one PhysicalDevice"},
        {"volume of another drive", {foreign}, {"LD:foreign"}, resUnsupportedLayout, "doesn't match ID PD:drive"},
        {"no unique path", {noPath}, {"LD:nopath"}, resInternalError, "unique path is not set"},
        {"only unmounted", {unmounted}, {"LD:off"}, resNotMounted, "is not mounted"},
        {"unqueryable mount", {elsewhere, unmounted}, {"LD:else", "LD:off"}, resNotMounted, "GetVolumeInformation failed"},
    };
    for (const Case& c : cases) {
        TestSupport::FakeDeviceManager manager;
        for (const VolumeSpec& v : c.volumes)
            manager.volumes[v.id] = makeVolume(v);
        TestSupport::FakeDrive drive(&manager, c.listed);
        drive.setUniquePath("/dev/veldrin/fake");
        drive.setBlockSize(512);
        TestSupport::CaptureLog log;
        TRIM::DeviceTrimmerThreadFSCTL worker(&drive, 2000);
        // Making the worker chooses nothing: its run does, on the worker's thread.
        EXPECT_EQ(worker.constructorResult(), resOK) << c.name;
        EXPECT_FALSE(log.contains(c.logged)) << c.name;
        // The run ends at once with the verdict; nothing is opened.
        ASSERT_TRUE(worker.start()) << c.name;
        worker.join();
        EXPECT_EQ(worker.constructorResult(), c.expected) << c.name;
        EXPECT_TRUE(worker.volumes().empty()) << c.name;
        EXPECT_TRUE(log.contains(c.logged)) << c.name;
        Result result;
        float progress;
        TRIM::TrimState state;
        std::string text;
        worker.getStatus(result, progress, state, text);
        EXPECT_EQ(result, c.expected) << c.name;
        EXPECT_EQ(state, TRIM::tsIdle) << c.name;
    }
}

// Which mounted volumes a run passes over, from the file system and the free space: the one
// decision the run makes and the TRIM page shows before Start.
TEST(TrimVolumeChoice, AVolumeIsPassedOverForItsFileSystemOrTooLittleRoom)
{
    using TRIM::VolumeOutcome;
    constexpr u64 kNeed = TRIM::DeviceTrimmerThread::kKeepFree + TRIM::DeviceTrimmerThread::kMinWorkFile;
    struct Case {
        const char* fileSystem;
        u64 freeBytes;
        VolumeOutcome expected;
    };
    const Case cases[] = {
        {"NTFS", 8ull << 30, VolumeOutcome::notReached},
        {"NTFS", kNeed, VolumeOutcome::notReached},
        {"NTFS", kNeed - 1, VolumeOutcome::tooLittleSpace},
        {"ext4", 0, VolumeOutcome::tooLittleSpace},
        {"ext4", TRIM::kFreeNotMeasured, VolumeOutcome::notReached},
        // Of the other file systems only those whose extent map gives offsets on the device are
        // tried; btrfs maps files to addresses of its own, and the rest are not known to.
        {"xfs", 8ull << 30, VolumeOutcome::notReached},
        {"btrfs", 8ull << 30, VolumeOutcome::fileSystemNotHandled},
        {"UDF", 8ull << 30, VolumeOutcome::fileSystemNotHandled},
        // The FAT family gives no block map, whatever its room.
        {"FAT32", 8ull << 30, VolumeOutcome::noBlockMap},
        {"exFAT", 0, VolumeOutcome::noBlockMap},
        {"FAT", TRIM::kFreeNotMeasured, VolumeOutcome::noBlockMap},
        {"", TRIM::kFreeNotMeasured, VolumeOutcome::fileSystemNotHandled},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TRIM::volumeSkip(c.fileSystem, c.freeBytes), c.expected) << c.fileSystem << " " << c.freeBytes;
}

}  // namespace TrimVolumeChoiceTestUnit
