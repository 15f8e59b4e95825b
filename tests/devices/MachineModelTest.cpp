// The device manager on machine files whose drives are attached as loop devices and mounted:
// drives, volumes, links, types, bus types, identities and mount points, checked against
// lsblk, findmnt and blkid on the same loop devices. And the host's own disks, read only.
#include "support/MachineFixture.h"
#include "devices/DeviceManagerImpl.h"
#include "devices/DeviceProperties.h"
#include "platform/linux/LoopDevice.h"
#include "platform/StorageRecords.h"
#include "support/EnvironmentGuard.h"
#include "support/TempRoot.h"
#include "support/ToolRunner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <cctype>
#include <algorithm>
#include <sys/wait.h>
#include <unistd.h>

namespace MachineModelTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Devices;

namespace {

// Six drives: sda is a GPT disk with two partitions, sdb an MBR disk with one primary, an extended
// container and two logical partitions, sdc a filesystem on the whole disk, sdd a removable USB
// stick, sde a drive without media and sdf a blank drive. Their volumes number 2, 3, 1, 1, 0 and
// 0, seven in all, the count the tests expect.
const char* const kMachine = R"(
  <drive path="/dev/veldrin/sda" size="64M" table="gpt" serial="GPT0001" model="Veldrin GPT SSD" port="2">
    <partition size="16M" fs="ext4" label="SYSTEM"/>
    <partition fs="ntfs" label="DATA"/>
  </drive>
  <drive path="/dev/veldrin/sdb" size="96M" table="mbr" serial="MBR00001" bus="scsi" transport="scsi">
    <partition size="16M" fs="ext4" label="BOOT"/>
    <partition kind="extended" size="64M"/>
    <partition kind="logical" size="16M" fs="vfat" label="FATVOL"/>
    <partition kind="logical" size="16M" fs="exfat" label="EXVOL"/>
  </drive>
  <drive path="/dev/veldrin/sdc" size="32M" fs="ext4" label="WHOLE" serial="RAW0001"/>
  <drive path="/dev/veldrin/sdd" size="32M" bus="usb" removable="yes" table="mbr" serial="USB0001"
         transport="sat" vendor="Stick">
    <partition fs="vfat" label="STICK"/>
  </drive>
  <drive path="/dev/veldrin/sde" size="32M" media="no" serial="NOMEDIA1"/>
  <drive path="/dev/veldrin/sdf" size="8M" serial="BLANK001"/>
)";

// A tool's standard output without its last line ends.
std::string run(const std::string& command)
{
    // Every trailing newline goes, so a one-line result compares directly with strings such as "5"
    // or "".
    std::string output = TestSupport::runTool(command, TestSupport::ToolErrors::Apart).output;
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

// The size of the first device in lsblk's JSON listing ("size": 123).
std::string lsblkSize(const std::string& device)
{
    std::string json = run("lsblk -J -b -d -o SIZE " + device);
    // When the key is missing, the whole output is returned, so a failed comparison shows what
    // lsblk printed; for {"size":33554432} the digits after the key give "33554432".
    size_t key = json.find("\"size\"");
    if (key == std::string::npos)
        return json;
    size_t digits = json.find_first_of("0123456789", key);
    return json.substr(digits, json.find_first_not_of("0123456789", digits) - digits);
}

bool canAttach()
{
    return Platform::LoopDevice::available();
}

std::string text(const char* value)
{
    // Null texts become empty strings, so expectations can compare them with literals.
    return value ? value : "";
}

std::vector<std::string> volumesOf(PhysicalDevice& drive)
{
    std::vector<std::string> ids;
    for (u32 i = 0; i < drive.getLogicalDeviceCount(); ++i)
        ids.push_back(drive.getLogicalDeviceIdentifier(i));
    return ids;
}

// One machine attached for a test, released at its end.
class MachineModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!canAttach())
            GTEST_SKIP() << "needs root and loop devices to attach the machine's drives";
        // The fixture points the environment at the machine file before the manager is created, so
        // the manager sees only the machine's drives.
        m_machine = std::make_unique<TestSupport::MachineFixture>(kMachine);
        m_manager.reset(Win32::createDeviceManager());
        ASSERT_EQ(m_manager->refresh(), resOK);
    }

    void TearDown() override
    {
        // The manager is destroyed before the machine is released, the same order the two-process
        // test's child keeps.
        m_manager.reset();
        // A skipped SetUp leaves no machine, and TearDown still runs, hence the check.
        if (m_machine)
            Platform::EmulatedMachine::release(m_machine->file());
    }

    PhysicalDevice& drive(const std::string& path)
    {
        // Physical device identifiers carry a "PD:" prefix before the hardware identifier.
        PhysicalDevice* d = m_manager->findPhysicalDevice(("PD:" + path).c_str());
        if (!d)
            ADD_FAILURE() << "no drive " << path;
        return *d;
    }

    LogicalDevice& volume(const std::string& id)
    {
        LogicalDevice* v = m_manager->findLogicalDevice(id.c_str());
        if (!v)
            ADD_FAILURE() << "no volume " << id;
        return *v;
    }

    // Declared first, so it is built before the machine and destroyed after it; the tests check
    // that mount points lie below its path.
    TestSupport::TempRoot m_root;
    std::unique_ptr<TestSupport::MachineFixture> m_machine;
    std::unique_ptr<DeviceManager> m_manager;
};

}  // namespace

TEST_F(MachineModel, DrivesVolumesLinksAndIdentities)
{
    // Six drives, the ones without media or volumes included.
    ASSERT_EQ(m_manager->getPhysicalDeviceCount(), 6u);
    // Identifiers ascend in byte order.
    for (u32 i = 1; i < m_manager->getPhysicalDeviceCount(); ++i)
        EXPECT_LT(text(m_manager->getPhysicalDevice(i - 1)->getIdentifier()),
                  text(m_manager->getPhysicalDevice(i)->getIdentifier()));

    struct Expected {
        const char* id;
        EBusType bus;
        EPhysicalDeviceType type;
        const char* serial;
        u32 volumes;
        bool ready;
        u64 blocks;
    };
    // Block counts are sizes in 512-byte blocks: 64M gives 131072, 96M 196608, 32M 65536 and 8M
    // 16384. The drive without media reports 0 and is the only one not ready.
    const Expected drives[] = {
        {"IDE\\DISK\\/dev/veldrin/sda", btATAPI, pdtFixedDisk, "GPT0001", 2, true, 131072},
        {"SCSI\\DISK\\/dev/veldrin/sdb", btSCSI, pdtFixedDisk, "MBR00001", 3, true, 196608},
        {"IDE\\DISK\\/dev/veldrin/sdc", btATAPI, pdtFixedDisk, "RAW0001", 1, true, 65536},
        {"USBSTOR\\DISK\\/dev/veldrin/sdd", btUSB, pdtRemovableDisk, "USB0001", 1, true, 65536},
        {"IDE\\DISK\\/dev/veldrin/sde", btATAPI, pdtFixedDisk, "NOMEDIA1", 0, false, 0},
        {"IDE\\DISK\\/dev/veldrin/sdf", btATAPI, pdtFixedDisk, "BLANK001", 0, true, 16384},
    };
    for (const Expected& e : drives) {
        PhysicalDevice& d = drive(e.id);
        EXPECT_EQ(d.getBusType(), e.bus) << e.id;
        EXPECT_EQ(d.getDeviceType(), e.type) << e.id;
        EXPECT_EQ(text(d.getHardwareSerial()), e.serial) << e.id;
        EXPECT_EQ(d.getLogicalDeviceCount(), e.volumes) << e.id;
        EXPECT_EQ(d.isReady(), e.ready) << e.id;
        EXPECT_EQ(d.isMediaPresent(), e.ready) << e.id;
        EXPECT_EQ(d.getBlockCount(), e.blocks) << e.id;
        // Read-only follows readiness here, so only the drive without media is read-only, and
        // creating a writer on it is refused below.
        EXPECT_EQ(d.isReadOnly(), !e.ready) << e.id;
        EXPECT_TRUE(d.isDevicePresent()) << e.id;
    }
    // The ATA drive's identity comes from its IDENTIFY data: no vendor; the SCSI drive keeps
    // its descriptor's texts.
    EXPECT_EQ(text(drive(drives[0].id).getHardwareModel()), "Veldrin GPT SSD");
    EXPECT_EQ(text(drive(drives[0].id).getHardwareVendor()), "");
    EXPECT_EQ(drive(drives[0].id).getPortNumber(), 2);
    EXPECT_EQ(text(drive(drives[0].id).getUniquePath()), "/dev/veldrin/sda");
    Utils::BlockWriter* writer = nullptr;
    EXPECT_EQ(drive(drives[4].id).createBlockWriter(writer), resReadOnly);

    // Volumes: every one linked back to its drive; labels, serials and mount points.
    std::map<std::string, std::string> labelToVolume;
    // Each volume names exactly one drive, and that drive lists the volume back, so the links run
    // both ways.
    for (u32 i = 0; i < m_manager->getLogicalDeviceCount(); ++i) {
        LogicalDevice* v = m_manager->getLogicalDevice(i);
        labelToVolume[text(v->getVolumeLabel())] = v->getIdentifier();
        ASSERT_EQ(v->getPhysicalDeviceCount(), 1u) << v->getIdentifier();
        PhysicalDevice* holder = m_manager->findPhysicalDevice(v->getPhysicalDeviceIdentifier(0));
        ASSERT_NE(holder, nullptr);
        std::vector<std::string> ids = volumesOf(*holder);
        EXPECT_NE(std::find(ids.begin(), ids.end(), v->getIdentifier()), ids.end());
        EXPECT_EQ(v->getDeviceNameCount(), 2u);
        // Of the two device names, index 1 is the unique path; index 2 is past the end and yields
        // null.
        EXPECT_EQ(text(v->getDeviceName(1)), text(v->getUniquePath()));
        EXPECT_EQ(v->getDeviceName(2), nullptr);
    }
    EXPECT_EQ(m_manager->getLogicalDeviceCount(), 7u);
    for (const char* label : {"SYSTEM", "DATA", "BOOT", "FATVOL", "EXVOL", "WHOLE", "STICK"}) {
        ASSERT_EQ(labelToVolume.count(label), 1u) << label;
        LogicalDevice& v = volume(labelToVolume[label]);
        EXPECT_EQ(v.getMountPointCount(), 1u) << label;
        EXPECT_TRUE(v.isFormatted()) << label;
        EXPECT_TRUE(v.isReady()) << label;
        EXPECT_GT(v.getFreeBlockCount(), 0u) << label;
        EXPECT_EQ(v.getUsedBlockCount() + v.getFreeBlockCount(), v.getBlockCount()) << label;
        std::string mount = text(v.getMountPoint(0));
        // Each mount point starts with the test root's path, so no mount lands outside it.
        EXPECT_EQ(mount.rfind(m_root.path(), 0), 0u) << label << " mounted at " << mount;
        EXPECT_EQ(v.getDeviceType(), std::string(label) == "STICK" ? ldtRemovableDisk : ldtFixedDisk) << label;
        // Mount points end in a separator, so appending a name gives a path inside the volume; the
        // root folder lies outside all of them.
        EXPECT_TRUE(v.containsPath((mount + "some/file").c_str())) << label;
        EXPECT_FALSE(v.containsPath("/")) << label;
    }
    // FAT, exFAT and NTFS keep a 32-bit serial; ext4 has none.
    EXPECT_EQ(text(volume(labelToVolume["SYSTEM"]).getVolumeSerial()), "");
    for (const char* label : {"DATA", "FATVOL", "EXVOL", "STICK"})
        EXPECT_EQ(text(volume(labelToVolume[label]).getVolumeSerial()).size(), 9u) << label;
    // GPT and MBR volumes alike are named by a volume GUID derived from their partition's
    // identity (VolumeModel).
    EXPECT_EQ(text(volume(labelToVolume["SYSTEM"]).getDeviceName(0)).size(), std::string("Volume{}").size() + 36);
    EXPECT_EQ(text(volume(labelToVolume["BOOT"]).getDeviceName(0)).size(), std::string("Volume{}").size() + 36);
    // The drive holding a path.
    std::string dataMount = text(volume(labelToVolume["DATA"]).getMountPoint(0));
    // DATA lives on sda, so only that drive contains a path under its mount.
    EXPECT_TRUE(drive(drives[0].id).containsPath((dataMount + "x").c_str()));
    EXPECT_FALSE(drive(drives[1].id).containsPath((dataMount + "x").c_str()));

    // On a machine file the mount table holds the machine's own mounts only.
    std::vector<std::string> folders = Platform::listMountFolders();
    // Seven folders, one per volume.
    EXPECT_EQ(folders.size(), 7u);
    for (const std::string& folder : folders)
        EXPECT_EQ(folder.rfind(m_root.path(), 0), 0u) << folder;
    std::string hostRoot;
    // The host's root is not among the machine's mounts, so it has no volume name.
    EXPECT_FALSE(Platform::getVolumeName("/", hostRoot));

    Utils::TextVariables properties;
    getDeviceProperties(drive(drives[0].id), properties);
    EXPECT_EQ(properties.get("BusType"), "btATAPI");
    // Property values are text: the bus type as its enumerator name and the count as a decimal
    // string.
    EXPECT_EQ(properties.get("LogicalDeviceCount"), "2");
    EXPECT_TRUE(properties.contains("LogicalDevice1"));
    EXPECT_NE(properties.get("MountPoints").find(dataMount), std::string::npos);

    // A refresh makes new objects under the same identifiers, in the same order.
    std::vector<std::string> before, after;
    for (u32 i = 0; i < m_manager->getLogicalDeviceCount(); ++i)
        before.push_back(m_manager->getLogicalDevice(i)->getIdentifier());
    // A second refresh must list the same identifiers in the same order.
    ASSERT_EQ(m_manager->refresh(), resOK);
    for (u32 i = 0; i < m_manager->getLogicalDeviceCount(); ++i)
        after.push_back(m_manager->getLogicalDevice(i)->getIdentifier());
    EXPECT_EQ(before, after);
    EXPECT_EQ(m_manager->getPhysicalDeviceCount(), 6u);
}

TEST_F(MachineModel, AgreesWithLsblkFindmntAndBlkid)
{
    for (u32 i = 0; i < m_manager->getLogicalDeviceCount(); ++i) {
        LogicalDevice* v = m_manager->getLogicalDevice(i);
        std::string node = text(v->getUniquePath());
        SCOPED_TRACE(node);
        // Sizes are compared in bytes, block count times block size, which lsblk prints because of
        // -b; a 16M partition gives 16777216.
        EXPECT_EQ(lsblkSize(node), std::to_string(v->getBlockCount() * v->getBlockSize()));
        EXPECT_EQ(run("blkid -o value -s LABEL " + node), text(v->getVolumeLabel()));
        std::string mount = text(v->getMountPoint(0));
        ASSERT_FALSE(mount.empty());
        // Mount points end in a separator, which has to come off for findmnt's mount-point match.
        mount.pop_back();
        EXPECT_EQ(run("findmnt -n -o SOURCE --mountpoint " + mount), node);
        std::string serial = text(v->getVolumeSerial());
        std::string uuid = run("blkid -o value -s UUID " + node);
        if (!serial.empty()) {
            // A serial "ABCD-1234" becomes "ABCD1234"; the UUID loses its dashes and is
            // upper-cased, and its last eight hex digits must match.
            std::string hex = serial.substr(0, 4) + serial.substr(5);
            std::string uuidHex;
            for (char c : uuid)
                if (c != '-')
                    uuidHex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_EQ(uuidHex.substr(uuidHex.size() - 8), hex);
        }
    }
    // Each drive's size as lsblk sees its loop device.
    for (u32 i = 0; i < m_manager->getPhysicalDeviceCount(); ++i) {
        PhysicalDevice* d = m_manager->getPhysicalDevice(i);
        // A drive without volumes gives no loop node to ask lsblk about.
        if (d->getLogicalDeviceCount() == 0)
            continue;
        LogicalDevice* first = m_manager->findLogicalDevice(d->getLogicalDeviceIdentifier(0));
        ASSERT_NE(first, nullptr);
        std::string node = text(first->getUniquePath());
        // Partition nodes look like /dev/loop3p1, so the first 'p' after "/dev/loop" starts the
        // partition suffix; a whole-disk volume such as /dev/loop5 has none and is the drive's
        // node itself.
        size_t p = node.find('p', std::string("/dev/loop").size());
        std::string loop = p == std::string::npos ? node : node.substr(0, p);
        EXPECT_EQ(lsblkSize(loop), std::to_string(d->getBlockCount() * d->getBlockSize()))
            << d->getIdentifier();
    }
    // The MBR disk's partitions as lsblk sees them: two primary-table volumes and the logical
    // drives, the extended container not a volume.
    PhysicalDevice* mbr = m_manager->findPhysicalDevice("PD:SCSI\\DISK\\/dev/veldrin/sdb");
    ASSERT_NE(mbr, nullptr);
    LogicalDevice* boot = m_manager->findLogicalDevice(mbr->getLogicalDeviceIdentifier(0));
    ASSERT_NE(boot, nullptr);
    std::string loop = text(boot->getUniquePath());
    loop = loop.substr(0, loop.rfind('p'));
    // The loop disk's own line plus one line per partition entry: BOOT, the extended container and
    // the two logical partitions make five.
    EXPECT_EQ(run("lsblk -n -r -o NAME " + loop + " | wc -l"), "5");
    // blkid names an MBR partition table "dos".
    EXPECT_EQ(run("blkid -o value -s PTTYPE " + loop), "dos");
}

TEST(MachineRelease, NothingStaysAttachedAndLeftoversAreUndone)
{
    if (!canAttach())
        GTEST_SKIP() << "needs root and loop devices to attach the machine's drives";
    TestSupport::TempRoot root;
    TestSupport::MachineFixture machine(R"(<drive path="/dev/veldrin/sda" size="32M" fs="ext4" label="ONE"/>)");
    std::string image = machine.folder() + "/sda.img";

    // A process that attaches and dies without releasing.
    pid_t child = ::fork();
    if (child == 0) {
        std::unique_ptr<DeviceManager> manager(Win32::createDeviceManager());
        manager->refresh();
        ::_exit(manager->getLogicalDeviceCount() == 1 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // grep -c counts the mount targets under the test root; a nonzero count proves the child left
    // a mount.
    EXPECT_NE(run("findmnt -n -o TARGET | grep -c " + root.path()), "0");

    // The next attachment in the same state folder undoes the leftovers, and release undoes
    // its own.
    {
        std::unique_ptr<DeviceManager> manager(Win32::createDeviceManager());
        manager->refresh();
        ASSERT_EQ(manager->getLogicalDeviceCount(), 1u);
        // Exactly one: the leftover mount was undone before this attachment mounted its own.
        EXPECT_EQ(run("findmnt -n -o TARGET | grep -c " + root.path()), "1");
    }
    Platform::EmulatedMachine::release(machine.file());
    // Destroying the manager at the closing brace kept the mount; only release removes it.
    EXPECT_EQ(run("findmnt -n -o TARGET | grep -c " + root.path()), "0");
    // Loop devices detach once their last user is gone.
    std::string attached;
    // Detaching may lag behind release, so the check polls up to 100 times, 20 ms apart, two
    // seconds in all.
    for (int i = 0; i < 100; ++i) {
        attached = run("losetup -n -O NAME -j " + image);
        if (attached.empty())
            break;
        ::usleep(20000);
    }
    EXPECT_EQ(attached, "");
}

TEST(HostDrives, ListedReadOnlyWithoutAMachineFile)
{
    TestSupport::TempRoot root;
    std::unique_ptr<DeviceManager> manager;
    {
        // VELDRIN_MACHINE is unset only while the manager is created and refreshed, so it lists
        // the host's disks.
        TestSupport::EnvironmentGuard hostDrives("VELDRIN_MACHINE", std::nullopt);
        manager.reset(Win32::createDeviceManager());
        manager->refresh();
    }
    std::set<std::string> expected;
    // The host's disks as lsblk lists them, minus loop, ram, zram and fd devices, each printed as
    // its /dev path.
    std::string names = run("lsblk -d -n -r -o NAME,TYPE | awk '$2==\"disk\" && $1 !~ /^(loop|ram|zram|fd)/{print \"/dev/\"$1}'");
    std::istringstream in(names);
    for (std::string name; std::getline(in, name);)
        expected.insert(name);
    std::set<std::string> listed;
    for (u32 i = 0; i < manager->getPhysicalDeviceCount(); ++i)
        listed.insert(text(manager->getPhysicalDevice(i)->getUniquePath()));
    EXPECT_EQ(listed, expected);
    for (u32 i = 0; i < manager->getPhysicalDeviceCount(); ++i) {
        PhysicalDevice* d = manager->getPhysicalDevice(i);
        EXPECT_EQ(text(d->getIdentifier()).rfind("PD:", 0), 0u);
        // A drive that is not ready is not asked for a block size.
        if (d->isReady()) {
            EXPECT_GT(d->getBlockSize(), 0u);
        }
    }
}

TEST(MachineWithoutLoopDevices, DrivesArePlainImagesWithoutVolumes)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to try the machine as a user who may not attach loop devices";
    // The other user must reach the machine's folders: they go into a folder of this test's
    // own directly below the system's temporary folder, not below the suite's private root.
    TestSupport::EnvironmentGuard systemTemp("VELDRIN_ROOT", std::nullopt);
    TestSupport::TempRoot root("plain-machine");
    TestSupport::MachineFixture machine(R"(
  <drive path="/dev/veldrin/sda" size="8M" table="gpt" serial="PLAIN001">
    <partition fs="ext4" label="NEVER"/>
  </drive>)");
    // A process that is not root: it may not attach loop devices.
    run("chmod -R a+rwX " + root.path());
    pid_t child = ::fork();
    if (child == 0) {
        // Each exit code from 10 to 15 marks the check that failed, so the parent's expectation of
        // 0 shows which check broke.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(10);
        std::unique_ptr<DeviceManager> manager(Win32::createDeviceManager());
        manager->refresh();
        if (manager->getPhysicalDeviceCount() != 1 || manager->getLogicalDeviceCount() != 0)
            ::_exit(11);
        PhysicalDevice* d = manager->getPhysicalDevice(0);
        // 8M in 512-byte blocks is 16384.
        if (!d->isReady() || d->getBlockCount() != 16384 || d->getBlockSize() != 512)
            ::_exit(12);
        if (text(d->getHardwareSerial()) != "PLAIN001" || d->getLogicalDeviceCount() != 0)
            ::_exit(13);
        // Its blocks are the image's: the partition table written into it.
        Utils::BlockReader* reader = nullptr;
        if (d->createBlockReader(reader) != resOK)
            ::_exit(14);
        std::vector<u8> sector(512);
        // A GPT header sits in block 1 and begins with the signature "EFI PART", so finding it
        // shows that the reader returns the image's own bytes.
        bool gpt = reader->readBlocks(1, 1, sector.data()) == resOK && std::memcmp(sector.data(), "EFI PART", 8) == 0;
        manager->releaseBlockReader(reader);
        ::_exit(gpt ? 0 : 15);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The unprivileged run left no loop device on the image.
    EXPECT_EQ(run("losetup -n -O NAME -j " + machine.folder() + "/sda.img"), "");
}

TEST(MachineRelease, AnImageAttachedByAnotherProcessIsNotAttachedTwice)
{
    if (!canAttach())
        GTEST_SKIP() << "needs root and loop devices to attach the machine's drives";
    TestSupport::TempRoot root;
    TestSupport::MachineFixture machine(R"(<drive path="/dev/veldrin/sda" size="32M" fs="ext4" label="SHARED"/>)");
    std::string image = machine.folder() + "/sda.img";
    int toChild[2], toParent[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(toParent), 0);
    pid_t child = ::fork();
    if (child == 0) {
        std::unique_ptr<DeviceManager> manager(Win32::createDeviceManager());
        manager->refresh();
        // The child reports over one pipe, then blocks reading the other until the parent is done,
        // so its attachment lasts through the parent's checks.
        char c = manager->getLogicalDeviceCount() == 1 ? 'y' : 'n';
        if (::write(toParent[1], &c, 1) != 1 || ::read(toChild[0], &c, 1) != 1)
            ::_exit(2);
        manager.reset();
        Platform::EmulatedMachine::release(machine.file());
        ::_exit(0);
    }
    char ready = 0;
    ASSERT_EQ(::read(toParent[0], &ready, 1), 1);
    EXPECT_EQ(ready, 'y');
    {
        std::unique_ptr<DeviceManager> manager(Win32::createDeviceManager());
        manager->refresh();
        ASSERT_EQ(manager->getLogicalDeviceCount(), 1u);
        EXPECT_EQ(text(manager->getLogicalDevice(0)->getVolumeLabel()), "SHARED");
        EXPECT_EQ(manager->getLogicalDevice(0)->getMountPointCount(), 1u);
        // One loop device for the image: the parent reuses the child's attachment instead of
        // attaching again.
        EXPECT_EQ(run("losetup -n -O NAME -j " + image + " | wc -l"), "1");
        EXPECT_EQ(run("findmnt -n -o TARGET | grep -c " + root.path()), "1");
    }
    // Releasing the borrowed attachment leaves the other process's mount alone.
    Platform::EmulatedMachine::release(machine.file());
    // Still one mount: the parent's release leaves alone what the child attached.
    EXPECT_EQ(run("findmnt -n -o TARGET | grep -c " + root.path()), "1");
    char go = 'x';
    // This unblocks the child, which drops its manager and releases, after which no mount under
    // the root is left.
    ASSERT_EQ(::write(toChild[1], &go, 1), 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(run("findmnt -n -o TARGET | grep -c " + root.path()), "0");
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]})
        ::close(fd);
}

}  // namespace MachineModelTestUnit
