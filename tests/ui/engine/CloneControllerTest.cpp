// The clone controller on machine files of partitioned image drives: which drives it offers
// as targets and which one it picks, the partitions of the active drive and the choices that
// carry over a rescan, the largest size a partition may take, the sizes the engine gets, and a
// start that refuses a target which gained a partition since the last check.
#include "devices/DeviceManagerImpl.h"
#include "devices/DeviceModel.h"
#include "disk/model/CloneDevice.h"
#include "disk/model/ClonePartition.h"
#include "platform/emulated/MachineAttachment.h"
#include "platform/Errors.h"
#include "platform/VolumeModel.h"
#include "runtime/ErrorMap.h"
#include "ui/engine/CloneDrives.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <thread>

namespace CloneControllerTestUnit {  // the unit's own names: test binaries are unity builds

using namespace CloneTest;

namespace {

// The host a manager would be: the active drive a test chooses, and a count of the times the
// controller asked for the drives' handles to be closed.
class TestHost : public TrovikApp::CloneHost {
public:
    std::string active;
    int handleCloses = 0;
    const char* activeDeviceIdentifier() override { return active.empty() ? nullptr : active.c_str(); }
    void closeDeviceHandles() override { ++handleCloses; }
};

// The clone drives with a controller on them and the device model that names their drives.
// The fixture does for the controller what the manager does: a rescan once the drives are
// listed, and the lists rebuilt when another drive becomes active.
class CloneMachine : public CloneDrives {
protected:
    void build(const std::vector<ImageDrive>& drives)
    {
        buildMachine(drives);
        if (IsSkipped() || HasFatalFailure())
            return;
        m_devices.reset(Devices::Win32::createDeviceManager());
        m_devices->setEnumerateFloppies(false);
        m_devices->setEnumerateCDROMs(false);
        ASSERT_EQ(m_devices->refresh(), resOK);
        m_controller = std::make_unique<CloneController>(m_host);
        m_controller->refresh();
        ASSERT_EQ(controller().cloneModel().deviceCount() + controller().cloneModel().refusedDeviceCount(), drives.size());
    }

    void TearDown() override
    {
        m_controller.reset();
        m_devices.reset();
        CloneDrives::TearDown();
    }

    CloneController& controller() { return *m_controller; }

    // Makes the drive of that device path the active one ("" for none).
    void activate(const std::string& name)
    {
        const std::string identifier = name.empty() ? std::string() : identifierOf(name);
        ASSERT_TRUE(name.empty() || !identifier.empty()) << "no drive /dev/veldrin/" << name;
        if (identifier == m_host.active)
            return;
        m_host.active = identifier;
        controller().refreshTargets();
        controller().refreshSources();
    }
    std::string identifierOf(const std::string& name)
    {
        for (u32 i = 0; i < m_devices->getPhysicalDeviceCount(); ++i)
            if (Devices::PhysicalDevice* drive = m_devices->getPhysicalDevice(i);
                drive && std::string(drive->getUniquePath()) == "/dev/veldrin/" + name)
                return drive->getIdentifier();
        return {};
    }
    // The device name ("sdb") of a drive's identifier.
    std::string nameOf(const std::string& identifier)
    {
        for (u32 i = 0; i < m_devices->getPhysicalDeviceCount(); ++i)
            if (Devices::PhysicalDevice* drive = m_devices->getPhysicalDevice(i);
                drive && identifier == drive->getIdentifier())
                return std::string(drive->getUniquePath()).substr(13);
        return {};
    }
    std::vector<std::string> targetNames()
    {
        std::vector<std::string> names;
        for (Clone::Device* device : controller().targetList())
            if (std::string name = nameOf(device->identifier()); !name.empty())
                names.push_back(name);
        return names;
    }
    std::string targetName() { return nameOf(controller().targetIdentifier()); }
    // A drive's image file as it stands (read in one piece: a character at a time, the test
    // code's unoptimised build took seconds for each 64 MiB image).
    std::string imageBytes(const std::string& name)
    {
        std::ifstream in(image(name), std::ios::binary | std::ios::ate);
        std::string bytes(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
        in.seekg(0);
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return in ? bytes : std::string();
    }

    TestHost m_host;
    std::unique_ptr<Devices::DeviceManager> m_devices;
    std::unique_ptr<CloneController> m_controller;
};

}  // namespace

TEST_F(CloneMachine, WithoutAnActiveDriveEveryDriveIsATargetAndThereIsNoSource)
{
    build({{"sda", 64 * kMiB, kGptTwo}, {"sdb", 64 * kMiB, ""}});
    if (IsSkipped() || HasFatalFailure())
        return;
    activate("");
    EXPECT_EQ(targetNames(), (std::vector<std::string>{"sda", "sdb"}));
    EXPECT_TRUE(controller().sourceEntries().empty());
    EXPECT_EQ(controller().validate(), Clone::NoSource);
}

TEST_F(CloneMachine, AMachineWithOneDriveHasNoTarget)
{
    build({{"sda", 64 * kMiB, kGptTwo}});
    if (IsSkipped() || HasFatalFailure())
        return;
    activate("sda");
    EXPECT_TRUE(controller().targetList().empty());
    EXPECT_EQ(controller().sourceEntries().size(), 2u);
    EXPECT_EQ(controller().validate(), Clone::NoTarget);
}

TEST_F(CloneMachine, TheLastEmptyDriveIsChosenAndAChosenTargetSurvivesARescan)
{
    // sdb holds only a Microsoft Reserved partition (empty), sdc an MBR partition (not
    // empty), sdd nothing (empty, and last).
    build({{"sda", 64 * kMiB, kGptTwo},
           {"sdb", 64 * kMiB, kGptReserved},
           {"sdc", 64 * kMiB, kMbrOne},
           {"sdd", 64 * kMiB, ""}});
    if (IsSkipped() || HasFatalFailure())
        return;
    activate("sda");
    EXPECT_EQ(targetNames(), (std::vector<std::string>{"sdb", "sdc", "sdd"}));
    EXPECT_EQ(targetName(), "sdd");

    controller().selectTarget(identifierOf("sdb"));
    EXPECT_EQ(targetName(), "sdb");
    EXPECT_EQ(controller().validate(), Clone::OK);
    controller().refresh();
    EXPECT_EQ(targetName(), "sdb") << "the choice carries over a rescan";

    controller().selectTarget(identifierOf("sdc"));
    EXPECT_EQ(controller().validate(), Clone::TargetNotEmpty);

    controller().selectTarget("no such drive");
    EXPECT_EQ(controller().targetIdentifier(), "");
    EXPECT_EQ(controller().validate(), Clone::NoTarget);
}

TEST_F(CloneMachine, WithoutAnEmptyDriveNoTargetIsChosen)
{
    build({{"sda", 64 * kMiB, kGptTwo}, {"sdb", 64 * kMiB, kMbrOne}});
    if (IsSkipped() || HasFatalFailure())
        return;
    activate("sda");
    EXPECT_EQ(targetNames(), (std::vector<std::string>{"sdb"}));
    EXPECT_EQ(controller().targetIdentifier(), "");
}

// An empty drive with 4096-byte logical blocks is listed but never picked by itself, neither at
// the first listing nor after a rescan or another active drive rebuilds the lists: the clone
// would refuse it. Chosen by hand it stays chosen, and the verdict says no.
TEST_F(CloneMachine, TheTargetPickedByItselfIsOneTheCloneAccepts)
{
    struct Case {
        const char* label;
        std::vector<ImageDrive> drives;
        const char* picked;  // "" for none
    };
    const Case cases[] = {
        {"512-byte drive before the 4K one", {{"sda", 64 * kMiB, kGptTwo}, {"sdb", 64 * kMiB, ""}, {"sdc", 64 * kMiB, ""}}, "sdb"},
        {"the 4K drive alone", {{"sda", 64 * kMiB, kGptTwo}, {"sdc", 64 * kMiB, ""}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        m_driveAttributes["sdc"] = "block-size=\"4096\"";
        build(c.drives);
        if (IsSkipped() || HasFatalFailure())
            return;
        activate("sda");
        EXPECT_EQ(targetName(), c.picked);
        controller().refresh();
        EXPECT_EQ(targetName(), c.picked) << "after a rescan";
        activate("");
        activate("sda");
        EXPECT_EQ(targetName(), c.picked) << "after the lists were rebuilt for another active drive";
        if (*c.picked) {
            EXPECT_EQ(controller().validate(), Clone::OK);
        }

        controller().selectTarget(identifierOf("sdc"));
        EXPECT_EQ(targetName(), "sdc");
        EXPECT_EQ(controller().validate(), Clone::NotSupported);
        controller().refresh();
        EXPECT_EQ(targetName(), "sdc") << "a choice made by hand carries over a rescan";
        TearDown();
    }
}

TEST_F(CloneMachine, TheLargestSizeLeavesRoomForTheOtherSelectedPartitionsAndTheGPTStructures)
{
    // 256,060,514,304 bytes with 512-byte sectors: 16,896 bytes of GPT room at the end. The last
    // partition may end there; one before another ends on a whole MiB (244,198 MiB of room).
    // The other selected partition takes 101 MiB, the gap before the first 1 MiB; sizes are
    // offered in whole 4 KiB.
    build({{"sda", 64 * kMiB, kGptTwo}, {"sdb", 256060514304ull, ""}});
    if (IsSkipped() || HasFatalFailure())
        return;
    activate("sda");
    ASSERT_EQ(targetName(), "sdb");
    const u64 room = 256060514304ull - 16896;
    controller().setSourceSize(0, 104857601);
    EXPECT_EQ(controller().maxSourceSize(1), (room - 102 * kMiB) / 4096 * 4096);
    EXPECT_EQ(controller().sourceEntries()[1].maximumSize, (room - 102 * kMiB) / 4096 * 4096);
    // The first is followed by the second: its room ends on a whole MiB.
    EXPECT_EQ(controller().maxSourceSize(0), 244198 * kMiB - kMiB - 16 * kMiB);

    // When the others fill the target, the default size is the answer.
    controller().setSourceSize(0, 256060514304ull);
    EXPECT_EQ(controller().maxSourceSize(1), controller().sourceEntries()[1].defaultSize);

    // Entry 1 itself never counts, and an unselected entry does not either.
    controller().setSourceSelected(0, false);
    EXPECT_EQ(controller().maxSourceSize(1), (room - kMiB) / 4096 * 4096);
}

// A drive of exactly the source's size, whose last partition ends at the last usable sector
// and is no whole number of 4 KiB (the drive is 7 sectors over a whole MiB): at the sizes the
// controller offers, no choice changed, the target takes every partition at its own size, and
// the largest size the last one is offered is no less than its own.
TEST_F(CloneMachine, ADriveOfTheSourcesSizeTakesItsPartitionsAtTheirOwnSizes)
{
    const u64 bytes = 64 * kMiB + 7 * 512;
    build({{"sda", bytes, "-n1:2048:+32M -t1:0700 -n2:0:0 -t2:0700"}, {"sdb", bytes, ""}});
    if (IsSkipped() || HasFatalFailure())
        return;
    activate("sda");
    ASSERT_EQ(targetName(), "sdb");
    ASSERT_EQ(controller().sourceEntries().size(), 2u);
    const auto& last = controller().sourceEntries()[1];
    ASSERT_NE(last.partition->size() % 4096, 0u) << "the layout is meant to end off a 4 KiB boundary";
    EXPECT_EQ(last.newSize, last.partition->size());
    EXPECT_GE(last.maximumSize, last.partition->size());
    EXPECT_EQ(controller().validate(), Clone::OK)
        << Clone::errorCodeName(controller().validate()) << ": " << controller().validationCause();
    // The largest size offered is taken too.
    controller().setSourceSize(1, last.maximumSize);
    EXPECT_EQ(controller().validate(), Clone::OK)
        << Clone::errorCodeName(controller().validate()) << ": " << controller().validationCause();
}

TEST_F(CloneMachine, SizesReachTheEngineRoundedUpTo4096Bytes)
{
    build({{"sda", 64 * kMiB, kGptTwo}, {"sdb", 64 * kMiB, ""}});
    if (IsSkipped() || HasFatalFailure())
        return;
    activate("sda");
    ASSERT_EQ(controller().sourceEntries().size(), 2u);
    const u64 size = controller().sourceEntries()[1].newSize;
    // A partition without a file system cannot be resized: only its own size is accepted, so
    // the engine's answer shows the size it got.
    controller().setSourceSize(1, size - 4095);
    EXPECT_EQ(controller().validate(), Clone::OK);
    controller().setSourceSize(1, size - 4096);
    EXPECT_EQ(controller().validate(), Clone::NotResizable);
}

TEST_F(CloneMachine, ChoicesCarryOverARescanOfTheSameDriveOnly)
{
    build({{"sda", 64 * kMiB, kGptTwo}, {"sdb", 64 * kMiB, kGptTwo}, {"sdc", 64 * kMiB, ""}});
    if (IsSkipped() || HasFatalFailure())
        return;
    activate("sda");
    ASSERT_EQ(controller().sourceEntries().size(), 2u);
    EXPECT_TRUE(controller().sourceEntries()[0].selected) << "a partition seen first is selected";
    const u64 size = controller().sourceEntries()[0].newSize;
    controller().setSourceSelected(0, false);
    controller().setSourceSize(1, 12345);
    // A carried size below the minimum is raised to it (here the partition size).
    controller().refresh();
    EXPECT_FALSE(controller().sourceEntries()[0].selected);
    EXPECT_EQ(controller().sourceEntries()[0].newSize, size);
    EXPECT_EQ(controller().sourceEntries()[1].newSize, controller().sourceEntries()[1].minimumSize);

    controller().setSourceSize(1, 64 * kMiB);
    controller().refresh();
    EXPECT_EQ(controller().sourceEntries()[1].newSize, 64 * kMiB);

    activate("sdb");
    activate("sda");
    EXPECT_TRUE(controller().sourceEntries()[0].selected) << "only the list just replaced is consulted";
}

TEST_F(CloneMachine, ListenerHearsOfRebuildsAndOfEntriesWhoseMaximumChanged)
{
    build({{"sda", 64 * kMiB, kGptTwo}, {"sdb", 64 * kMiB, ""}, {"sdc", 128 * kMiB, ""}});
    if (IsSkipped() || HasFatalFailure())
        return;
    activate("sda");
    RecordingUI ui;
    controller().setListener(&ui);
    EXPECT_EQ(ui.calls, (std::vector<std::string>{"targets", "sources"}));
    ui.calls.clear();
    controller().selectTarget(identifierOf("sdb"));
    EXPECT_EQ(ui.calls, (std::vector<std::string>{"config 0", "config 1"}));
    ui.calls.clear();
    controller().selectTarget(identifierOf("sdb"));
    EXPECT_TRUE(ui.calls.empty()) << "the same target again changes nothing";
    controller().setListener(nullptr);
}

TEST_F(CloneMachine, StartRefusesATargetThatGainedAPartitionAndLeavesItUntouched)
{
    build({{"sda", 64 * kMiB, kGptTwo}, {"sdb", 64 * kMiB, ""}});
    if (IsSkipped() || HasFatalFailure())
        return;
    activate("sda");
    ASSERT_EQ(controller().validate(), Clone::OK);

    // Someone partitions the target after the check (through its device, as a partitioner
    // would, so the drive's cache sees it).
    const std::string loop = m_machine->loop("/dev/veldrin/sdb");
    ASSERT_FALSE(loop.empty());
    toolOutput("sgdisk -n1:2048:+8M -t1:0700 " + quoted(loop));
    const std::string before = imageBytes("sdb");

    EXPECT_FALSE(controller().start());
    EXPECT_EQ(controller().cloneResult(), Clone::TargetNotEmpty);
    EXPECT_FALSE(controller().isCloning());
    EXPECT_EQ(m_host.handleCloses, 0) << "refused before anything was set up";
    EXPECT_TRUE(imageBytes("sdb") == before) << "the target image changed";
}

// A drive whose table names space past its end (sdb: its one partition spoilt to about 2 TB).
// The model lists it apart with what it refused; as the active drive it offers no partition and
// cannot be cloned, as a target it is offered but never chosen by itself and, chosen, holds
// partitions - both verdicts with the refusal behind them, and start writes nothing. Erased, it
// is an ordinary empty drive.
TEST_F(CloneMachine, ADriveWhoseTableReachesPastItsEndIsListedWithWhatWasRefused)
{
    m_spoilers["sdb"] = kPastEndSpoiler;
    build({{"sda", 64 * kMiB, kGptTwo}, {"sdb", 64 * kMiB, kMbrOne}, {"sdc", 64 * kMiB, ""}});
    if (IsSkipped() || HasFatalFailure())
        return;
    Clone::Manager& model = controller().cloneModel();
    ASSERT_EQ(model.deviceCount(), 2u);
    ASSERT_EQ(model.refusedDeviceCount(), 1u);
    // (Taken by value: the model's disks go with the rescan of a start.)
    const Clone::Device& refused = *model.refusedDevice(0);
    EXPECT_EQ(nameOf(refused.identifier()), "sdb");
    EXPECT_EQ(refused.partitionCount(), 0u);
    EXPECT_EQ(model.deviceByIdentifier(refused.identifier()), nullptr) << "no clone reads or plans it";
    const Clone::LayoutRefusal why = refused.refusal();
    EXPECT_EQ(why.result, resUnsupportedLayout);
    EXPECT_EQ(why.entryType, Disk::SectionType::PrimaryMBRPartition);
    EXPECT_EQ(why.entryOffset, 2048u * 512);
    EXPECT_EQ(why.entrySize, 0xE8000000ull * 512);
    EXPECT_EQ(why.room, 64 * kMiB);
    EXPECT_FALSE(why.inExtended);

    // The source: nothing to copy, and no target makes it clonable.
    activate("sdb");
    EXPECT_TRUE(controller().sourceEntries().empty());
    EXPECT_EQ(targetNames(), (std::vector<std::string>{"sda", "sdc"}));
    EXPECT_EQ(targetName(), "sdc");
    EXPECT_EQ(controller().validate(), Clone::NotSupported);
    ASSERT_TRUE(controller().validationRefusal());
    EXPECT_TRUE(controller().validationRefusal()->source);
    EXPECT_EQ(controller().validationRefusal()->refusal.entrySize, why.entrySize);
    EXPECT_FALSE(controller().start());
    EXPECT_EQ(controller().cloneResult(), Clone::NotSupported);

    // A target: offered after the drives the model took, not chosen by itself.
    activate("sda");
    EXPECT_EQ(targetNames(), (std::vector<std::string>{"sdc", "sdb"}));
    EXPECT_EQ(targetName(), "sdc");
    EXPECT_EQ(controller().validate(), Clone::OK);
    EXPECT_FALSE(controller().validationRefusal());
    controller().selectTarget(identifierOf("sdb"));
    EXPECT_EQ(targetName(), "sdb");
    EXPECT_EQ(controller().validate(), Clone::TargetNotEmpty);
    ASSERT_TRUE(controller().validationRefusal());
    EXPECT_FALSE(controller().validationRefusal()->source);
    const std::string before = imageBytes("sdb");
    EXPECT_FALSE(controller().start());
    EXPECT_EQ(controller().cloneResult(), Clone::TargetNotEmpty);
    EXPECT_EQ(m_host.handleCloses, 0) << "refused before anything was set up";
    EXPECT_TRUE(imageBytes("sdb") == before) << "the refused drive changed";

    // Erased (zeroed through its device, as an erase leaves it), it takes the clone. Its table
    // alone zeroed would leave its partition's data, and a drive that holds data is not empty.
    const std::string loop = m_machine->loop("/dev/veldrin/sdb");
    ASSERT_FALSE(loop.empty());
    toolOutput("dd if=/dev/zero bs=1M count=64 conv=notrunc status=none of=" + quoted(loop));
    controller().refresh();
    EXPECT_EQ(model.refusedDeviceCount(), 0u);
    EXPECT_EQ(targetName(), "sdb") << "the choice carries over the rescan";
    EXPECT_EQ(controller().validate(), Clone::OK);
}

// Drives without a partition table that are in use: sdb holds ext4 over its whole space (it
// was taken for empty, chosen by itself and overwritten), sdc FAT32 (it was left out with a log
// line). Both are listed apart with what is on them; as targets they are offered but never
// chosen by themselves and, chosen, are not empty, and start writes nothing; active, sdc
// cannot be cloned.
TEST_F(CloneMachine, ADriveWithAFileSystemButNoTableIsInUse)
{
    if (!TestSupport::haveTools({"mkfs.ext4", "mkfs.vfat"}))
        GTEST_SKIP() << "needs mkfs.ext4 and mkfs.vfat";
    m_spoilers["sdb"] = "mkfs.ext4 -q -F ";
    m_spoilers["sdc"] = "mkfs.vfat -F 32 ";
    build({{"sda", 64 * kMiB, kGptTwo}, {"sdb", 64 * kMiB, ""}, {"sdc", 64 * kMiB, ""}});
    if (IsSkipped() || HasFatalFailure())
        return;
    Clone::Manager& model = controller().cloneModel();
    ASSERT_EQ(model.deviceCount(), 1u);
    ASSERT_EQ(model.refusedDeviceCount(), 2u);
    for (u32 i = 0; i < 2; ++i) {
        const Clone::Device& refused = *model.refusedDevice(i);
        const std::string name = nameOf(refused.identifier());
        SCOPED_TRACE(name);
        EXPECT_EQ(refused.refusal().reason, Clone::LayoutRefusal::Reason::WholeDiskFileSystem);
        EXPECT_EQ(refused.refusal().fileSystem, name == "sdb" ? "ext4" : "FAT32");
        EXPECT_EQ(refused.partitionCount(), 0u);
    }

    activate("sda");
    EXPECT_EQ(targetNames(), (std::vector<std::string>{"sdb", "sdc"}));
    EXPECT_EQ(targetName(), "") << "a drive in use is never chosen by itself";
    EXPECT_EQ(controller().validate(), Clone::NoTarget);
    controller().selectTarget(identifierOf("sdb"));
    EXPECT_EQ(controller().validate(), Clone::TargetNotEmpty);
    ASSERT_TRUE(controller().validationRefusal());
    EXPECT_FALSE(controller().validationRefusal()->source);
    EXPECT_EQ(controller().validationRefusal()->refusal.fileSystem, "ext4");
    const std::string before = imageBytes("sdb");
    EXPECT_FALSE(controller().start());
    EXPECT_EQ(controller().cloneResult(), Clone::TargetNotEmpty);
    EXPECT_EQ(m_host.handleCloses, 0) << "refused before anything was set up";
    EXPECT_TRUE(imageBytes("sdb") == before) << "the ext4 drive changed";

    activate("sdc");
    EXPECT_TRUE(controller().sourceEntries().empty());
    EXPECT_EQ(controller().validate(), Clone::NotSupported);
    ASSERT_TRUE(controller().validationRefusal());
    EXPECT_TRUE(controller().validationRefusal()->source);
    EXPECT_EQ(controller().validationRefusal()->refusal.fileSystem, "FAT32");
}

// The source's NTFS volume grows after the page checked it, written through the partition's
// device as a mounted file system writes (ntfscp, 24 MiB of random data each time). The drive
// is read through its whole-disk device, whose cache kept what the first scan read: the growth
// went unseen, and the clone started at the old least size and failed after writing the
// target. Reading the sources again sees it, and so does a start, which refuses the size
// chosen before the growth and writes nothing.
TEST_F(CloneMachine, WhatAPartitionsDeviceWroteAfterTheCheckIsSeenWhenTheSourcesAreReadAgain)
{
    if (!TestSupport::haveTools({"mkntfs", "ntfscp", "head"}))
        GTEST_SKIP() << "needs mkntfs and ntfscp (scripts/setup installs them)";
    // The volume is made in a file and put at the partition's place before the drive is attached.
    m_spoilers["sda"] = "sh -c 'truncate -s 96M \"$1.ntfs\" && mkntfs -q -F -Q -p 2048 \"$1.ntfs\" >/dev/null 2>&1 && "
                        "dd if=\"$1.ntfs\" of=\"$1\" bs=1M seek=1 conv=notrunc status=none && rm -f \"$1.ntfs\"' make ";
    build({{"sda", 128 * kMiB, "-n1:2048:+96M -t1:0700"}, {"sdb", 128 * kMiB, ""}});
    if (IsSkipped() || HasFatalFailure())
        return;
    activate("sda");
    ASSERT_EQ(controller().sourceEntries().size(), 1u);
    const u64 least = controller().sourceEntries()[0].minimumSize;
    ASSERT_GT(least, 0u);
    controller().setSourceSize(0, least);
    ASSERT_EQ(controller().validate(), Clone::OK);
    ASSERT_EQ(targetName(), "sdb");

    const std::string node = Platform::partitionNode(m_machine->loop("/dev/veldrin/sda"), 1);
    ASSERT_FALSE(node.empty());
    TestSupport::TempFolder folder;
    const std::string data = folder / "grow.bin";
    const auto grow = [&](const char* name) {
        toolOutput("head -c 25165824 /dev/urandom > " + quoted(data) + " && ntfscp " + quoted(node) + " " +
                   quoted(data) + " " + name);
    };

    grow("/a.bin");
    EXPECT_TRUE(controller().rereadSources()) << "the growth is seen";
    ASSERT_EQ(controller().sourceEntries().size(), 1u);
    const u64 grown = controller().sourceEntries()[0].minimumSize;
    // The least size holds the 24 MiB written (it was the smallest volume the formatter makes).
    EXPECT_GT(grown, least);
    EXPECT_GE(grown, 24 * kMiB);

    controller().setSourceSize(0, grown);
    ASSERT_EQ(controller().validate(), Clone::OK);
    grow("/b.bin");
    const std::string before = imageBytes("sdb");
    EXPECT_FALSE(controller().start());
    EXPECT_EQ(controller().cloneResult(), Clone::SizeTooLow);
    EXPECT_FALSE(controller().isCloning());
    EXPECT_GE(controller().sourceEntries()[0].minimumSize, grown + 16 * kMiB);
    EXPECT_EQ(m_host.handleCloses, 0) << "refused before anything was set up";
    EXPECT_TRUE(imageBytes("sdb") == before) << "the target image changed";
}

// GPT drives whose protective MBR is whole but whose GPT an MBR reading would lose: the primary
// header's checksum spoilt (sda), the primary header zeroed with the backup whole (sdb), both
// headers zeroed (sdc), a hybrid MBR that lists the first partition alone (sdd). Read as MBR,
// each was cloned "OK" as one protective partition (or the hybrid's one), its GPT partitions
// dropped. Each is refused as a source with what it holds, and a start writes nothing.
TEST_F(CloneMachine, AGPTThatAnMBRReadingWouldLoseIsRefusedWithWhyAndNothingIsWritten)
{
    using Kind = Disk::DiskContents::Kind;
    struct Case {
        const char* drive;
        const char* spoiler;  // the image's quoted path is appended
        Kind kind;
        const char* name;
    };
    const Case cases[] = {
        {"sda", "printf '\\377' | dd bs=1 seek=528 conv=notrunc status=none of=", Kind::DamagedGPT, "GPT"},
        {"sdb", "dd if=/dev/zero bs=512 seek=1 count=1 conv=notrunc status=none of=", Kind::GPTBackup, "GPT"},
        {"sdc",
         "sh -c 'dd if=/dev/zero bs=512 seek=1 count=1 conv=notrunc status=none of=\"$1\" && "
         "dd if=/dev/zero bs=512 seek=131071 count=1 conv=notrunc status=none of=\"$1\"' spoil ",
         Kind::MissingGPT, "GPT"},
        {"sdd", "sgdisk -h 1:EE ", Kind::HybridMBR, "1"},
    };
    std::vector<ImageDrive> drives;
    for (const Case& c : cases) {
        m_spoilers[c.drive] = c.spoiler;
        drives.push_back({c.drive, 64 * kMiB, kGptTwo});
    }
    drives.push_back({"sde", 64 * kMiB, ""});
    build(drives);
    if (IsSkipped() || HasFatalFailure())
        return;
    Clone::Manager& model = controller().cloneModel();
    EXPECT_EQ(model.deviceCount(), 1u);
    EXPECT_EQ(model.refusedDeviceCount(), 4u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drive);
        activate(c.drive);
        EXPECT_TRUE(controller().sourceEntries().empty()) << "no partition of it is offered";
        EXPECT_EQ(targetName(), "sde");
        EXPECT_EQ(controller().validate(), Clone::NotSupported);
        ASSERT_TRUE(controller().validationRefusal());
        const Clone::LayoutRefusal why = controller().validationRefusal()->refusal;
        EXPECT_TRUE(controller().validationRefusal()->source);
        EXPECT_EQ(why.reason, Clone::LayoutRefusal::Reason::TableNotRead);
        EXPECT_EQ(Disk::diskContentsKindName(why.contents), std::string(Disk::diskContentsKindName(c.kind)));
        EXPECT_EQ(why.fileSystem, c.name);
        const std::string before = imageBytes("sde");
        EXPECT_FALSE(controller().start());
        EXPECT_EQ(controller().cloneResult(), Clone::NotSupported);
        EXPECT_FALSE(controller().isCloning());
        EXPECT_EQ(m_host.handleCloses, 0) << "refused before anything was set up";
        EXPECT_TRUE(imageBytes("sde") == before) << "the target image changed";
    }
}

// GPT drives (kGptTwo: partitions at LBA 2048 of 32 MiB and at 67584 of 16 MiB; the primary
// entry array at LBA 2-33, the backup's at 131039-131070) whose primary array an edit spoilt
// after sgdisk wrote it: zeroed (sda: read as an empty drive, a target that was overwritten),
// or one field of the second entry changed in it alone (its last LBA halved, sdb; a byte of its
// type, sdc; its first LBA moved 8 blocks on, sdd: cloned "OK" at half length, with the wrong
// type, or from inside the volume). Each is read from the backup, the table as sgdisk wrote it;
// none is an empty target, and a start onto one writes nothing. sdd's clone copies that table,
// and its second partition from its true start.
TEST_F(CloneMachine, AGPTWhosePrimaryEntryArrayIsDamagedIsReadAndClonedFromItsBackup)
{
    m_spoilers["sda"] = "dd if=/dev/zero bs=512 seek=2 count=32 conv=notrunc status=none of=";
    m_spoilers["sdb"] = "printf '\\107' | dd bs=1 seek=1193 conv=notrunc status=none of=";
    m_spoilers["sdc"] = "printf '\\377' | dd bs=1 seek=1155 conv=notrunc status=none of=";
    // sdd's second partition also starts with a mark (its first block, LBA 67584).
    m_spoilers["sdd"] = "sh -c 'printf \"\\010\" | dd bs=1 seek=1160 conv=notrunc status=none of=\"$1\" && "
                        "printf MARK | dd bs=512 seek=67584 conv=notrunc status=none of=\"$1\"' spoil ";
    std::vector<ImageDrive> drives;
    for (const char* name : {"sda", "sdb", "sdc", "sdd"})
        drives.push_back({name, 64 * kMiB, kGptTwo});
    drives.push_back({"sde", 64 * kMiB, ""});
    build(drives);
    if (IsSkipped() || HasFatalFailure())
        return;
    EXPECT_EQ(controller().cloneModel().deviceCount(), 5u);

    for (const char* name : {"sda", "sdb", "sdc", "sdd"}) {
        SCOPED_TRACE(name);
        activate(name);
        const auto& entries = controller().sourceEntries();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].partition->offset(), 1 * kMiB);
        EXPECT_EQ(entries[0].partition->size(), 32 * kMiB);
        EXPECT_EQ(entries[1].partition->offset(), 33 * kMiB);
        EXPECT_EQ(entries[1].partition->size(), 16 * kMiB);
        for (const auto& entry : entries)
            EXPECT_EQ(entry.partition->gptPartitionType(), Disk::GPTPartitionType::WindowsBasicData);
        EXPECT_TRUE(controller().sourceDevice()->gptEntriesFromBackup());
        EXPECT_EQ(targetName(), "sde") << "only the blank drive is chosen by itself";
        EXPECT_EQ(controller().validate(), Clone::OK);
        for (const char* other : {"sda", "sdb", "sdc", "sdd"}) {
            if (std::string(other) == name)
                continue;
            controller().selectTarget(identifierOf(other));
            EXPECT_EQ(controller().validate(), Clone::TargetNotEmpty) << other;
        }
        controller().selectTarget(identifierOf("sde"));
    }
    // A start (which reads the drives again) writes nothing to one.
    controller().selectTarget(identifierOf("sda"));
    const std::string before = imageBytes("sda");
    EXPECT_FALSE(controller().start());
    EXPECT_EQ(controller().cloneResult(), Clone::TargetNotEmpty);
    EXPECT_TRUE(imageBytes("sda") == before) << "the target image changed";
    EXPECT_EQ(m_host.handleCloses, 0) << "refused before anything was set up";

    controller().selectTarget(identifierOf("sde"));
    ASSERT_EQ(controller().validate(), Clone::OK);
    ASSERT_TRUE(controller().start());
    for (int i = 0; i < 6000 && controller().isCloning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(controller().isCloning());
    ASSERT_EQ(controller().cloneResult(), Clone::OK);
    const std::string dump = toolOutput("sfdisk --dump " + quoted(image("sde")));
    const std::regex row(R"(start=\s*(\d+), size=\s*(\d+), type=([0-9A-F-]{36}))");
    std::vector<std::pair<u64, u64>> copied;
    for (auto it = std::sregex_iterator(dump.begin(), dump.end(), row); it != std::sregex_iterator(); ++it) {
        copied.emplace_back(std::stoull((*it)[1]), std::stoull((*it)[2]));
        EXPECT_EQ((*it)[3], "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
    }
    ASSERT_EQ(copied.size(), 2u) << dump;
    EXPECT_EQ(copied[0].second, 32 * kMiB / 512);
    EXPECT_EQ(copied[1].second, 16 * kMiB / 512);
    EXPECT_EQ(imageBytes("sde").substr(copied[1].first * 512, 4), "MARK");
}

// GPT drives no entry array of which proves itself, or that a boot record reads wrong: both
// arrays zeroed (sdb: read as an empty drive), a hybrid MBR over a zeroed primary array (sdc:
// read as an MBR listing "every" partition) and an extended partition from LBA 1 with no
// protective entry over a sound GPT (sdd: an MBR with nothing in it, an empty target). Each is
// refused as a source with what it holds, is never an empty target, and a start writes nothing.
TEST_F(CloneMachine, AGPTWithoutAProvenEntryArrayIsRefusedWithWhyAndIsNeverAnEmptyTarget)
{
    using Kind = Disk::DiskContents::Kind;
    m_spoilers["sdb"] = "sh -c 'dd if=/dev/zero bs=512 seek=2 count=32 conv=notrunc status=none of=\"$1\" && "
                        "dd if=/dev/zero bs=512 seek=131039 count=32 conv=notrunc status=none of=\"$1\"' spoil ";
    m_spoilers["sdc"] = "sh -c 'sgdisk -h 1:EE \"$1\" >/dev/null && "
                        "dd if=/dev/zero bs=512 seek=2 count=32 conv=notrunc status=none of=\"$1\"' spoil ";
    // Entry 1 of the boot record: type 5 from LBA 1 over the rest of the drive, the others blank.
    m_spoilers["sdd"] = "sh -c 'dd if=/dev/zero bs=1 seek=446 count=64 conv=notrunc status=none of=\"$1\" && "
                        "printf \"\\005\" | dd bs=1 seek=450 conv=notrunc status=none of=\"$1\" && "
                        "printf \"\\001\\000\\000\\000\\377\\377\\001\\000\" | "
                        "dd bs=1 seek=454 conv=notrunc status=none of=\"$1\"' spoil ";
    std::vector<ImageDrive> drives;
    for (const char* name : {"sda", "sdb", "sdc", "sdd"})
        drives.push_back({name, 64 * kMiB, kGptTwo});
    drives.push_back({"sde", 64 * kMiB, ""});
    build(drives);
    if (IsSkipped() || HasFatalFailure())
        return;
    EXPECT_EQ(controller().cloneModel().deviceCount(), 2u);
    EXPECT_EQ(controller().cloneModel().refusedDeviceCount(), 3u);

    const struct {
        const char* drive;
        Kind kind;
        const char* name;
    } cases[] = {{"sdb", Kind::DamagedGPTEntries, "GPT"}, {"sdc", Kind::HybridMBR, "1"}, {"sdd", Kind::UnprotectedGPT, "GPT"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.drive);
        activate(c.drive);
        EXPECT_TRUE(controller().sourceEntries().empty());
        EXPECT_EQ(controller().validate(), Clone::NotSupported);
        ASSERT_TRUE(controller().validationRefusal());
        const Clone::LayoutRefusal why = controller().validationRefusal()->refusal;
        EXPECT_EQ(why.reason, Clone::LayoutRefusal::Reason::TableNotRead);
        EXPECT_EQ(Disk::diskContentsKindName(why.contents), std::string(Disk::diskContentsKindName(c.kind)));
        EXPECT_EQ(why.fileSystem, c.name);
    }
    // A start (which reads the drives again) refuses the source and writes nothing.
    const std::string blank = imageBytes("sde");
    EXPECT_FALSE(controller().start());
    EXPECT_EQ(controller().cloneResult(), Clone::NotSupported);
    EXPECT_TRUE(imageBytes("sde") == blank) << "the target image changed";

    activate("sda");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.drive);
        controller().selectTarget(identifierOf(c.drive));
        ASSERT_EQ(targetName(), c.drive);
        EXPECT_EQ(controller().validate(), Clone::TargetNotEmpty);
        ASSERT_TRUE(controller().validationRefusal());
        EXPECT_EQ(controller().validationRefusal()->refusal.contents, c.kind);
    }
    const std::string before = imageBytes("sdb");
    controller().selectTarget(identifierOf("sdb"));
    EXPECT_FALSE(controller().start());
    EXPECT_EQ(controller().cloneResult(), Clone::TargetNotEmpty);
    EXPECT_TRUE(imageBytes("sdb") == before) << "the target image changed";
    EXPECT_EQ(m_host.handleCloses, 0) << "refused before anything was set up";
}

TEST_F(CloneMachine, StartWithoutSourceOrTargetAnswersWhy)
{
    build({{"sda", 64 * kMiB, kGptTwo}});
    if (IsSkipped() || HasFatalFailure())
        return;
    EXPECT_EQ(controller().cloneResult(), std::nullopt) << "no result before any start";
    EXPECT_FALSE(controller().cloneCause().failed());
    activate("sda");
    EXPECT_FALSE(controller().start());
    EXPECT_EQ(controller().cloneResult(), Clone::NoTarget);
    activate("");
    EXPECT_FALSE(controller().start());
    EXPECT_EQ(controller().cloneResult(), Clone::NoSource);
}

// A clone whose target refuses one write: the copy of the first partition's sectors, or the
// new table's primary header (LBA 1, which no sector copy touches). The OS error of the write
// and which write it was reach the controller's result beside the code, and the log line of
// the failed run names them.
struct WriteFault {
    const char* name;
    u64 lba;
    i32 error;
    const char* what;  // the cause's account of what failed, or its start
    bool whole;        // what is the whole account
};

class CloneWriteFault : public CloneMachine, public ::testing::WithParamInterface<WriteFault> {};

TEST_P(CloneWriteFault, TheWritesOSErrorAndWhatFailedReachTheResult)
{
    const WriteFault& fault = GetParam();
    m_driveElements["sdb"] = "<fail-writes lba=\"" + std::to_string(fault.lba) + "\" count=\"8\" error=\"" +
                             std::to_string(fault.error) + "\"/>";
    build({{"sda", 64 * kMiB, kGptTwo}, {"sdb", 64 * kMiB, ""}});
    if (IsSkipped() || HasFatalFailure())
        return;
    activate("sda");
    ASSERT_EQ(controller().validate(), Clone::OK);
    TestSupport::CaptureLog log;
    ASSERT_TRUE(controller().start());
    // Both failures come long before any wait of the run; the bound is only there so that a
    // broken run does not hang the test.
    for (int i = 0; i < 6000 && controller().isCloning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(controller().isCloning());
    EXPECT_EQ(controller().cloneResult(), Clone::CouldNotWriteTarget);
    const Utils::ErrorInfo cause = controller().cloneCause();
    EXPECT_EQ(cause.osError, fault.error) << cause;
    EXPECT_EQ(cause.result, Utils::mapOSError(fault.error)) << cause;
    if (fault.whole)
        EXPECT_EQ(cause.what, fault.what);
    else
        EXPECT_EQ(cause.what.rfind(fault.what, 0), 0u) << cause;
    EXPECT_FALSE(Utils::errorReason(cause).empty()) << "the page has a reason to show under its message";
    EXPECT_TRUE(log.contains(Log::llError, "The clone failed with CouldNotWriteTarget: " + std::string(fault.what)));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CloneWriteFault,
    ::testing::Values(
        WriteFault{"SectorCopy", 4096, Platform::ERROR_IO_DEVICE, "write of /dev/veldrin/sdb at LBA ", false},
        WriteFault{"TableUpdate", 1, Platform::ERROR_DISK_FULL, "write of /dev/veldrin/sdb at LBA 1", true}),
    [](const ::testing::TestParamInfo<WriteFault>& info) { return std::string(info.param.name); });

TEST(CloneControllerProgress, TheFractionIsDoneOverTotalAndTheCancelFlagIsHandedOn)
{
    TestHost host;
    CloneController controller(host);
    bool cancel = true;
    // Before the engine's first report the action is Idle, which names a run's end: the page
    // tells the two apart by whether the engine has reported.
    EXPECT_FALSE(controller.engineReported());
    EXPECT_EQ(controller.currentAction(), Clone::ActionType::Idle);
    controller.progress(Clone::ActionType::CopyFiles, 1, 4, cancel);
    EXPECT_TRUE(controller.engineReported());
    EXPECT_FALSE(cancel);
    EXPECT_EQ(controller.currentAction(), Clone::ActionType::CopyFiles);
    EXPECT_FLOAT_EQ(controller.progressFraction(), 0.25f);
    controller.progress(Clone::ActionType::Idle, 0, 0, cancel);
    EXPECT_FLOAT_EQ(controller.progressFraction(), 0.0f);
    controller.cancel();  // no job: nothing to cancel
    controller.progress(Clone::ActionType::Idle, 0, 0, cancel);
    EXPECT_FALSE(cancel);
}

// The total grows when the file scan ends (the files' sizes, their growth and sparse parts are
// known only then): the fraction holds where it stood until the work done passes it.
TEST(CloneControllerProgress, TheFractionNeverFallsWhenTheTotalGrows)
{
    TestHost host;
    CloneController controller(host);
    bool cancel = false;
    const struct {
        u64 done, total;
        float shown;
    } reports[] = {{39, 50, 0.78f}, {40, 160, 0.78f}, {120, 160, 0.78f}, {136, 160, 0.85f}, {160, 160, 1.0f}};
    for (const auto& r : reports) {
        controller.progress(Clone::ActionType::CopyFiles, r.done, r.total, cancel);
        EXPECT_FLOAT_EQ(controller.progressFraction(), r.shown) << r.done << " of " << r.total;
    }
}

}  // namespace CloneControllerTestUnit
