// The clone model on a machine of loop-attached drives (needs root and loop devices): an MBR
// drive made by sfdisk and a GPT drive made by sgdisk, with NTFS and FAT volumes and a running
// Windows. The inventory, the roles of its volumes, GUIDs across rescans, and the layout dump
// against the golden file tests/fixtures/clone-layout.txt.
#include "disk/model/CloneDevice.h"
#include "disk/model/CloneDeviceImpl.h"
#include "disk/engine/CloneManager.h"
#include "disk/model/CloneManagerImpl.h"
#include "disk/model/ClonePartition.h"
#include "disk/model/ClonePartitionImpl.h"
#include "disk/model/CloneSimpleVolume.h"
#include "disk/model/CloneSimpleVolumeImpl.h"
#include "devices/DeviceManagerImpl.h"
#include "devices/DeviceModel.h"
#include "platform/Paths.h"
#include "platform/VolumeModel.h"
#include "platform/VolumeModelMachine.h"
#include "support/CaptureLog.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <regex>
#include <sstream>

namespace CloneModelLoopTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Clone;

namespace {

// Tests the clone model's Manager and the device model on a machine of loop-attached drives that
// TestSupport::VolumeModelMachine builds, one MBR drive and one GPT drive. Each test skips when
// the machine could not be built. Tests rescan a fresh Manager and check its devices, partitions
// and simple volumes against the platform's volume records, found by drive path and partition
// number. Other tests spoil a file system before the rescan, compare the logged layout dump with a
// golden file, and check the names the device model gives a volume.
class CloneModelOnLoops : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A machine that failed to build, for example without root or loop devices, gives a reason
        // here, and no test body runs on it.
        if (!m_machine.skipReason().empty())
            GTEST_SKIP() << m_machine.skipReason();
    }

    // A linear search of the machine's volumes; with no match it returns a default record, so a
    // caller's check that there is one extent fails instead of indexing an empty vector.
    Platform::VolumeRecord volumeOf(const char* drive, u32 partition)
    {
        for (const Platform::VolumeRecord& v : m_machine.machine()->volumes())
            if (v.drivePath == drive && v.partitionNumber == partition)
                return v;
        return Platform::VolumeRecord();
    }

    // gtest makes a new fixture object for each test, so each test gets its own member here, and a
    // volume spoilt by one test is not seen by another.
    TestSupport::VolumeModelMachine m_machine;
};

// The dump with the folders that differ between runs (the state folder and the attachment's
// own folder) written as "<mounts>".
std::string normalisedDump(const std::vector<std::string>& lines)
{
    std::string text;
    // Every regex metacharacter in the state folder is prefixed with a backslash ("$&" is the
    // whole match), so a folder such as "/tmp/a.b" matches only as "/tmp/a\.b"; then "/mounts/",
    // two numbers joined by '-', and '/'.
    const std::regex mounts(std::regex_replace(Platform::stateFolder(), std::regex("[.^$|()\\[\\]{}*+?\\\\]"),
                                               "\\$&") +
                            "/mounts/[0-9]+-[0-9]+/");
    // Each line ends with a newline, the last one included, so the text can equal a golden file
    // that ends with one.
    for (const std::string& line : lines)
        text += std::regex_replace(line, mounts, "<mounts>/") + "\n";
    return text;
}

}  // namespace

TEST_F(CloneModelOnLoops, InventoryListsDisksPartitionsAndVolumeRoles)
{
    Manager manager;
    ASSERT_EQ(manager.rescan(), resOK);
    ASSERT_EQ(manager.deviceCount(), 2u);

    Device* mbr = manager.device(0);
    Device* gpt = manager.device(1);
    EXPECT_EQ(mbr->partitionScheme(), PartitionScheme::MBR);
    EXPECT_EQ(gpt->partitionScheme(), PartitionScheme::GPT);
    // 96 << 20 is 100663296 bytes, that is 96 MiB.
    EXPECT_EQ(mbr->size(), 96u << 20);
    EXPECT_EQ(mbr->sectorSize(), 512u);
    EXPECT_EQ(mbr->manager(), &manager);
    EXPECT_EQ(manager.deviceByIdentifier(mbr->identifier()), mbr);
    // Upper-casing the identifier gives a string that must find nothing, because the lookup
    // compares identifiers case-sensitively.
    std::string upper = mbr->identifier();
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(manager.deviceByIdentifier(upper.c_str()), nullptr);
    EXPECT_EQ(mbr->impl()->deviceNumber, 0u);
    EXPECT_EQ(gpt->impl()->deviceNumber, 1u);
    EXPECT_EQ(mbr->impl()->mbrDiskSignature, 0x1234abcdu);
    EXPECT_EQ(gpt->impl()->diskGuid.toString(), "11111111-2222-3333-4444-555555555555");

    // Two partitions on each disk; the MBR rows below have entries 1 and 5.
    ASSERT_EQ(mbr->partitionCount(), 2u);
    ASSERT_EQ(gpt->partitionCount(), 2u);
    // An index one past the last partition gives null rather than failing.
    EXPECT_EQ(mbr->partition(2), nullptr);

    struct Expect {
        Device* disk;
        u32 index;
        const char* drive;
        u32 number;
        u32 arc;
        bool bootable;
        FileSystemType type;
        bool resizable;
        bool systemVolume;
        bool bootVolume;
    };
    // Only the MBR drive's first partition has ARC index 1; every other row expects 0. Only the
    // NTFS rows are resizable, and the GPT drive's first partition is the boot volume.
    const Expect expected[] = {
        {mbr, 0, TestSupport::VolumeModelMachine::kMBRDrive, 1, 1, true, FileSystemType::NTFS, true, true, false},
        {mbr, 1, TestSupport::VolumeModelMachine::kMBRDrive, 5, 0, false, FileSystemType::FAT16, false, false, false},
        {gpt, 0, TestSupport::VolumeModelMachine::kGPTDrive, 1, 0, true, FileSystemType::FAT16, false, false, true},
        {gpt, 1, TestSupport::VolumeModelMachine::kGPTDrive, 2, 0, false, FileSystemType::NTFS, true, false, false},
    };
    for (const Expect& e : expected) {
        SCOPED_TRACE(std::string(e.drive) + " " + std::to_string(e.number));
        Partition* p = e.disk->partition(e.index);
        Platform::VolumeRecord record = volumeOf(e.drive, e.number);
        // The partition's offset and size must equal the volume's single extent.
        ASSERT_EQ(record.extents.size(), 1u);
        EXPECT_EQ(p->offset(), record.extents[0].offset);
        EXPECT_EQ(p->size(), record.extents[0].length);
        EXPECT_EQ(p->impl()->arcPartitionIndex, e.arc);
        EXPECT_EQ(p->isBootable(), e.bootable);
        ASSERT_NE(p->simpleVolume(), nullptr);
        SimpleVolume* v = p->simpleVolume();
        ASSERT_NE(v->osVolumeGuid(), nullptr);
        EXPECT_EQ(v->osVolumeGuid(), record.guid);
        EXPECT_EQ(v->fileSystemType(), e.type);
        EXPECT_EQ(v->isResizable(), e.resizable);
        EXPECT_EQ(v->isWindowsSystemVolume(), e.systemVolume);
        EXPECT_EQ(v->impl()->windowsBootVolume, e.bootVolume);
        const OSVolume* os = v->impl()->osVolume;
        ASSERT_NE(os, nullptr);
        // Never below the 16 MiB the NTFS formatter makes, nor above the volume itself (its
        // copy does not grow), nor below what the volume uses beside the formatter's metadata.
        if (e.resizable) {
            EXPECT_GE(v->minimumSize(), 16777216u);
            EXPECT_LE(v->minimumSize(), v->size());
            EXPECT_GE(v->minimumSize(), os->totalSize - os->freeSize + SimpleVolumeImpl::formatterMetadataBytes());
        } else
            EXPECT_EQ(v->minimumSize(), v->size()) << "a volume copied as it is needs its own size";
        // The MountedDevices data the model keeps must be byte for byte what the platform recorded
        // for the volume.
        EXPECT_EQ(os->mountedDevicesData, record.mountedDevicesData);
    }
    EXPECT_EQ(gpt->partition(0)->gptPartitionType(), Disk::GPTPartitionType::EFISystem);
    EXPECT_EQ(gpt->partition(0)->impl()->partitionGuid.toString(), TestSupport::VolumeModelMachine::kEFIGuid);
    // Four global volume names, as many as the volumes in the table.
    EXPECT_EQ(manager.impl()->globalVolumeNames.size(), 4u);
}

// Two rescans of one Manager must give the same volume GUIDs in the same order, and the same
// identifier for the GPT drive's second partition, while device and partition objects are built
// anew.
TEST_F(CloneModelOnLoops, GuidsSurviveARescanAndPointersAreRenewed)
{
    Manager manager;
    ASSERT_EQ(manager.rescan(), resOK);
    std::vector<std::string> first;
    for (const auto& v : manager.impl()->osVolumes)
        first.push_back(v->guid.toString());
    std::string identifier = manager.device(1)->partition(1)->identifier();
    ASSERT_EQ(first.size(), 4u);
    ASSERT_EQ(manager.rescan(), resOK);
    std::vector<std::string> second;
    for (const auto& v : manager.impl()->osVolumes)
        second.push_back(v->guid.toString());
    EXPECT_EQ(second, first);
    EXPECT_EQ(manager.deviceCount(), 2u);
    EXPECT_EQ(manager.impl()->globalVolumeNames.size(), 4u);
    EXPECT_EQ(manager.device(1)->partition(1)->identifier(), identifier);
}

TEST_F(CloneModelOnLoops, ASpoiltFileSystemLeavesItsPartitionWithoutVolume)
{
    // The FAT logical volume, unmounted and with its boot sector spoilt, is still a Windows
    // volume (extents, name) but no longer a file system of the clone model.
    Platform::VolumeRecord logical = volumeOf(TestSupport::VolumeModelMachine::kMBRDrive, 5);
    // The logical volume's mount point goes first, so that zeroing its boot sector does not happen
    // under a mounted file system.
    ASSERT_TRUE(Platform::deleteVolumeMountPoint(logical.mountFolders[0]));
    {
        // Opened for both reading and writing, so the device node is not truncated; the block
        // closes the stream and so flushes the 512 zero bytes before the rescan.
        std::fstream node(logical.deviceNode, std::ios::in | std::ios::out | std::ios::binary);
        std::string zeros(512, '\0');
        node.write(zeros.data(), zeros.size());
    }
    TestSupport::CaptureLog log;
    Manager manager;
    ASSERT_EQ(manager.rescan(), resOK);
    ASSERT_EQ(manager.deviceCount(), 2u);
    // The logical partition has no recognised file system any more.
    ASSERT_EQ(manager.device(0)->partitionCount(), 2u);
    EXPECT_EQ(manager.device(0)->partition(1)->simpleVolume(), nullptr);
    // Still four OS volumes: the platform keeps the spoilt volume, and only the clone model drops
    // its file system.
    EXPECT_EQ(manager.impl()->osVolumes.size(), 4u);
    EXPECT_TRUE(log.contains("Child section is not a recognized filesystem"));
}

TEST_F(CloneModelOnLoops, TheLayoutDumpMatchesTheGoldenFile)
{
    TestSupport::CaptureLog log;
    Manager manager;
    ASSERT_EQ(manager.rescan(), resOK);
    std::vector<std::string> dumped;
    for (const auto& e : log.entries())
        if (e.sourceFile == "Clone::Manager" && e.line == 0 && e.level == Log::llDebug)
            dumped.push_back(e.text);
    // The logged dump must equal what layoutLines() returns now.
    EXPECT_EQ(dumped, manager.impl()->layoutLines());
    std::string text = normalisedDump(dumped);
    const std::string golden = std::string(VELDRIN_SOURCE_DIR) + "/tests/fixtures/clone-layout.txt";
    std::ifstream in(golden);
    std::stringstream expected;
    expected << in.rdbuf();
    // With VELDRIN_WRITE_GOLDEN set, the new text is written to the golden file. The expected text
    // was read before that, so the run that changes the file still fails, and the next run passes.
    if (std::getenv("VELDRIN_WRITE_GOLDEN"))
        std::ofstream(golden) << text;
    EXPECT_EQ(text, expected.str());
}

TEST_F(CloneModelOnLoops, TheDeviceModelNamesLetteredVolumesAndDescribesDrivers)
{
    TestSupport::CaptureLog log;
    std::unique_ptr<Devices::DeviceManager> devices(Devices::Win32::createDeviceManager());
    ASSERT_EQ(devices->refresh(), resOK);
    // The records carry what Linux knows of the drivers.
    EXPECT_TRUE(log.contains(Log::llDebug, "  ProviderName Linux"));
    // The driver version must begin with the first three characters of the running kernel's
    // release, e.g. "5.15.0" gives "5.1".
    EXPECT_TRUE(log.contains(Log::llDebug, "  DriverVersion " + TestSupport::runTool("uname -r", TestSupport::ToolErrors::Apart).output.substr(0, 3)));
    Platform::VolumeRecord system = volumeOf(TestSupport::VolumeModelMachine::kMBRDrive, 1);
    Devices::LogicalDevice* volume = nullptr;
    // The device whose first name is "Volume{" + GUID + "}" is the system volume; if several
    // match, the last one wins.
    for (u32 i = 0; i < devices->getLogicalDeviceCount(); ++i)
        if (std::string(devices->getLogicalDevice(i)->getDeviceName(0)) == "Volume{" + system.guid + "}")
            volume = devices->getLogicalDevice(i);
    ASSERT_NE(volume, nullptr);
    // Three names: the volume GUID name, the device node, and the global HarddiskVolume name.
    ASSERT_EQ(volume->getDeviceNameCount(), 3u);
    EXPECT_EQ(std::string(volume->getDeviceName(1)), system.deviceNode);
    EXPECT_EQ(std::string(volume->getDeviceName(2)), "\\Device\\HarddiskVolume1");
    // The letter is a device name, never a mount point: mount points stay folders.
    for (u32 i = 0; i < volume->getMountPointCount(); ++i)
        EXPECT_EQ(volume->getMountPoint(i)[0], '/');
}

}  // namespace CloneModelLoopTestUnit
