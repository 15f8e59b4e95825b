// One volume snapshot: normalising the volume text, refusing what is not a volume of the
// machine file (never a host disk) with one diagnostics line, and the life of a real snapshot
// named in each of the three ways a volume can be named (root and loop devices).
#include "snapshot/VolumeSnapshot.h"

#include "SnapshotMachine.h"
#include "platform/Errors.h"
#include "platform/linux/LinuxStorage.h"
#include "platform/MountInfo.h"
#include "platform/StorageRecords.h"
#include "runtime/ErrorMap.h"
#include "support/EnvironmentGuard.h"
#include "support/TempRoot.h"
#include "support/TmpfsMount.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace VolumeSnapshotTestUnit {  // the unit's own names: test binaries are unity builds

using TestSupport::SnapshotMachine;

namespace {

TEST(VolumeSnapshot, SetVolumeKeepsTheTextAndEndsThePathWithASeparator)
{
    struct Case {
        const char* volume;
        const char* path;
    } cases[] = {
        {"/mnt/data", "/mnt/data/"},
        {"/mnt/data/", "/mnt/data/"},
        {"/dev/loop3p1", "/dev/loop3p1/"},
        {"Volume{0a1b2c3d-0000-0000-0000-000000000001}", "Volume{0a1b2c3d-0000-0000-0000-000000000001}/"},
        {"/", ""},  // one character: the path stays as it was
        {"x", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::ostringstream diagnostics;
        VolumeSnapshot snapshot(diagnostics);
        EXPECT_EQ(snapshot.setVolume(c.volume), resOK);
        EXPECT_EQ(snapshot.volume(), c.volume);
        EXPECT_EQ(snapshot.volumePath(), c.path) << c.volume;
        EXPECT_FALSE(snapshot.hasDevicePath());
    }
}

TEST(VolumeSnapshot, RefusedVolumeWritesOneLineAndHoldsNothing)
{
    TestSupport::TempRoot root;
    struct Case {
        const char* volume;
        bool onMachine;
        i32 error;
    } cases[] = {
        {"/mnt", false, Platform::ERROR_NOT_SUPPORTED},    // no machine file: only host volumes
        {"/proc", true, Platform::ERROR_ACCESS_DENIED},     // a host mount
        {"/proc/../", true, Platform::ERROR_ACCESS_DENIED}, // the host's root volume
        {"/no/such/folder", true, Platform::ERROR_FILE_NOT_FOUND},
        {"/dev/null", true, Platform::ERROR_FILE_NOT_FOUND},  // not a block device
        {"Volume{00000000-0000-0000-0000-000000000000}", true, Platform::ERROR_FILE_NOT_FOUND},
        {"/", true, Platform::ERROR_INVALID_NAME},  // one character: an empty volume path
    };
    for (const Case& c : cases) {
        std::unique_ptr<TestSupport::MachineFixture> machine;
        std::optional<TestSupport::EnvironmentGuard> noMachine;
        if (c.onMachine)
            machine = std::make_unique<TestSupport::MachineFixture>("");
        else
            noMachine.emplace("VELDRIN_MACHINE", std::nullopt);
        std::ostringstream diagnostics;
        VolumeSnapshot snapshot(diagnostics);
        ASSERT_EQ(snapshot.setVolume(c.volume), resOK);
        EXPECT_EQ(snapshot.create(), resUnhandledOSError) << c.volume;
        EXPECT_EQ(diagnostics.str(),
                  std::string("[") + c.volume + "] ResolveVolume: " + Utils::osErrorDescription(c.error) + "\n");
        EXPECT_FALSE(snapshot.hasDevicePath());
        EXPECT_TRUE(snapshot.snapshotId().isNull());
        // Nothing is held, so a new attempt is not refused as a second one.
        EXPECT_EQ(snapshot.setVolume(c.volume), resOK);
        EXPECT_EQ(snapshot.remove(), resInvalidConfiguration);
    }
}

class VolumeSnapshotOnMachine : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!Platform::LoopDevice::available())
            GTEST_SKIP() << "needs root and loop devices to attach the machine's drives";
        ASSERT_TRUE(m_machine.ready()) << "the machine's volumes are not mounted";
        ASSERT_TRUE(Platform::VolumeSnapshotProvider::prepareStore());
    }

    void TearDown() override { EXPECT_EQ(SnapshotMachine::leftovers(), std::vector<std::string>()); }

    // The block device mounted at a folder.
    static std::string deviceOf(const std::string& folder)
    {
        for (const Platform::MountEntry& m : Platform::readMountInfo())
            if (m.folder == folder)
                return m.source;
        return std::string();
    }

    SnapshotMachine m_machine;
};

TEST_F(VolumeSnapshotOnMachine, EachNameOfAVolumeGivesItsSnapshot)
{
    ASSERT_TRUE(TestSupport::writeText(m_machine.ntfsFolder() + "/named.txt", "named"));
    std::string volumeName;
    ASSERT_TRUE(Platform::getVolumeName(m_machine.ntfsFolder(), volumeName));
    const std::string names[] = {m_machine.ntfsFolder(), deviceOf(m_machine.ntfsFolder()), volumeName};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        std::ostringstream diagnostics;
        VolumeSnapshot snapshot(diagnostics);
        ASSERT_EQ(snapshot.setVolume(name), resOK);
        ASSERT_EQ(snapshot.create(), resOK) << diagnostics.str();
        EXPECT_TRUE(snapshot.hasDevicePath());
        EXPECT_FALSE(snapshot.snapshotId().isNull());
        EXPECT_EQ(TestSupport::readText(snapshot.devicePath() + "named.txt"), "named");
        // Once started, the snapshot takes no other volume and no second start.
        EXPECT_EQ(snapshot.setVolume("/other"), resInvalidConfiguration);
        EXPECT_EQ(snapshot.create(), resInvalidConfiguration);
        std::string path = snapshot.devicePath();
        EXPECT_EQ(snapshot.remove(), resOK);
        EXPECT_FALSE(snapshot.hasDevicePath());
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_EQ(snapshot.remove(), resInvalidConfiguration);
        EXPECT_EQ(diagnostics.str(), "");
    }
}

// The snapshot's copy is made by the kernel from the drive's image file where it can; where it
// cannot (here: the store on a tmpfs, which takes no kernel copy from the images' file system),
// the volume is read through its device, and the snapshot still holds the volume as it was. That
// copy tells its progress too.
TEST_F(VolumeSnapshotOnMachine, AVolumeTheKernelCannotCopyIsReadThroughItsDevice)
{
    const std::string store = Platform::snapshotStoreFolder();
    TestSupport::TmpfsMount tmpfs(store, "size=256m,mode=0700");
    if (!tmpfs.mounted())
        GTEST_SKIP() << "needs a tmpfs mount for the snapshot store";
    ASSERT_TRUE(Platform::VolumeSnapshotProvider::prepareStore());
    for (const std::string& volume : {m_machine.ntfsFolder(), m_machine.fatFolder(), m_machine.exfatFolder()}) {
        SCOPED_TRACE(volume);
        ASSERT_TRUE(TestSupport::writeText(volume + "/kept.txt", "before the snapshot"));
        std::ostringstream diagnostics;
        VolumeSnapshot snapshot(diagnostics);
        snapshot.setProgressLines(true);
        ASSERT_EQ(snapshot.setVolume(volume), resOK);
        ASSERT_EQ(snapshot.create(), resOK) << diagnostics.str();
        TestSupport::expectCompleteProgress(TestSupport::progressLines(diagnostics.str()));
        ASSERT_TRUE(TestSupport::writeText(volume + "/kept.txt", "changed afterwards"));
        EXPECT_EQ(TestSupport::readText(snapshot.devicePath() + "kept.txt"), "before the snapshot");
        EXPECT_EQ(snapshot.remove(), resOK);
    }
}

TEST_F(VolumeSnapshotOnMachine, DestructorRemovesAHeldSnapshot)
{
    std::string path;
    {
        VolumeSnapshot snapshot;
        ASSERT_EQ(snapshot.setVolume(m_machine.fatFolder()), resOK);
        ASSERT_EQ(snapshot.create(), resOK);
        path = snapshot.devicePath();
        EXPECT_TRUE(std::filesystem::is_directory(path));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(VolumeSnapshotOnMachine, VolumeWithAFileOpenForWritingIsRefusedAndLeftWritable)
{
    // A read-only remount cannot hold a volume that has a writer; the snapshot is refused
    // rather than taken from a volume that is still changing.
    std::string file = m_machine.ntfsFolder() + "/open.txt";
    std::ofstream writer(file);
    writer << "open";
    writer.flush();
    std::ostringstream diagnostics;
    VolumeSnapshot snapshot(diagnostics);
    ASSERT_EQ(snapshot.setVolume(m_machine.ntfsFolder()), resOK);
    EXPECT_EQ(snapshot.create(), resUnhandledOSError);
    EXPECT_EQ(diagnostics.str().rfind("[" + m_machine.ntfsFolder() + "] HoldWrites: ", 0), 0u) << diagnostics.str();
    writer << " still writable";
    writer.close();
    EXPECT_TRUE(static_cast<bool>(writer));
    EXPECT_EQ(TestSupport::readText(file), "open still writable");
}

}  // namespace

}  // namespace VolumeSnapshotTestUnit
