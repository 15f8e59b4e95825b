// The platform's volume model: volume GUIDs and MountedDevices data from partition identities,
// the extent and device-number requests through the device seam, the running-Windows element
// of the machine file, and (with root and loop devices) the volumes of a machine with an MBR
// and a GPT drive, checked against lsblk, findmnt and ntfsinfo.
#include "platform/DeviceRequests.h"
#include "platform/Errors.h"
#include "platform/linux/LinuxStorage.h"
#include "platform/emulated/MachineFile.h"
#include "platform/OSVersion.h"
#include "platform/Registry.h"
#include "platform/VolumeModel.h"
#include "platform/VolumeModelMachine.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sys/statvfs.h>

namespace VolumeModelTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Platform;

namespace {

// Builds a one-entry GPT layout whose partition starts at 1 MiB (1 << 20) and spans 16 MiB under
// the given unique id. An empty guid leaves the partition without identity, which
// PartitionsWithoutIdentityHaveNone relies on.
PartitionLayout gptLayout(const std::string& guid)
{
    PartitionLayout layout;
    layout.scheme = "gpt";
    layout.id = "11111111-2222-3333-4444-555555555555";
    PartitionEntry e;
    e.number = 1;
    e.offset = 1 << 20;
    e.length = 16 << 20;
    e.uniqueId = guid;
    layout.entries.push_back(e);
    return layout;
}

// Builds a one-entry dos layout whose table id is the signature and whose entry sits at the offset
// given, so a test can vary either half of the MBR identity alone. The entry has no uniqueId.
PartitionLayout mbrLayout(const std::string& signature, u64 offset)
{
    PartitionLayout layout;
    layout.scheme = "dos";
    layout.id = signature;
    PartitionEntry e;
    e.number = 1;
    e.offset = offset;
    e.length = 16 << 20;
    layout.entries.push_back(e);
    return layout;
}

}  // namespace

// The GUID text must be 36 characters, repeat for the same input, and differ from the partition's
// own GUID and from another partition's. For MBR both the signature and the offset feed it: moving
// the entry from 1 MiB to 2 MiB, or changing the signature's last digit, gives a different GUID.
TEST(VolumeGuid, IsStableDistinctFromThePartitionAndFollowsTheIdentity)
{
    const std::string partition = "aaaaaaaa-0000-4000-8000-000000000001";
    PartitionLayout gpt = gptLayout(partition);
    std::string guid = volumeGuidText(gpt, gpt.entries[0]);
    ASSERT_EQ(guid.size(), 36u);
    // The volume GUID is derived from the partition's GUID, not copied from it.
    EXPECT_NE(guid, partition);
    EXPECT_EQ(guid, volumeGuidText(gpt, gpt.entries[0]));
    PartitionLayout other = gptLayout("aaaaaaaa-0000-4000-8000-000000000002");
    EXPECT_NE(guid, volumeGuidText(other, other.entries[0]));

    PartitionLayout mbr = mbrLayout("1234abcd", 1 << 20);
    PartitionLayout moved = mbrLayout("1234abcd", 2 << 20);
    PartitionLayout resigned = mbrLayout("1234abce", 1 << 20);
    std::string mbrGuid = volumeGuidText(mbr, mbr.entries[0]);
    ASSERT_EQ(mbrGuid.size(), 36u);
    EXPECT_NE(mbrGuid, volumeGuidText(moved, moved.entries[0]));
    EXPECT_NE(mbrGuid, volumeGuidText(resigned, resigned.entries[0]));
    // partitionVolumeName wraps the same GUID text in "Volume{...}", the form the loop tests put
    // after "\\\\?\\".
    EXPECT_EQ(partitionVolumeName(mbr, mbr.entries[0]), "Volume{" + mbrGuid + "}");
}

// There are three ways to lack identity: an empty MBR signature, an empty GPT GUID, or a layout
// with no scheme at all. Each gives an empty GUID text, and the last gives no MountedDevices
// bytes.
TEST(VolumeGuid, PartitionsWithoutIdentityHaveNone)
{
    PartitionLayout noSignature = mbrLayout("", 1 << 20);
    PartitionLayout noGuid = gptLayout("");
    PartitionLayout noTable;
    PartitionEntry e;
    EXPECT_EQ(volumeGuidText(noSignature, noSignature.entries[0]), "");
    EXPECT_EQ(volumeGuidText(noGuid, noGuid.entries[0]), "");
    // noTable has no entries, so a default-constructed entry stands in where entries[0] would be.
    EXPECT_EQ(volumeGuidText(noTable, e), "");
    EXPECT_TRUE(mountedDevicesData(noTable, e).empty());
}

TEST(MountedDevicesData, MBRIsSignatureAndOffsetGPTIsDMIOAndPartitionGuid)
{
    PartitionLayout mbr = mbrLayout("1234abcd", 0x100000);
    std::vector<u8> expectMBR = {0xcd, 0xab, 0x34, 0x12, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(mountedDevicesData(mbr, mbr.entries[0]), expectMBR);

    // The GUID in the Windows layout: the three leading fields little-endian.
    PartitionLayout gpt = gptLayout("00112233-4455-6677-8899-aabbccddeeff");
    // The eight ASCII bytes "DMIO:ID:" come first, then the 16 GUID bytes, 24 in all. For example,
    // the first field 00112233 becomes 33 22 11 00, while the trailing 8899aabbccddeeff keeps its
    // order.
    std::vector<u8> expectGPT = {'D', 'M', 'I', 'O', ':', 'I', 'D', ':', 0x33, 0x22, 0x11, 0x00, 0x55, 0x44,
                                 0x77, 0x66, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(mountedDevicesData(gpt, gpt.entries[0]), expectGPT);
}

namespace {

// A target that answers the two requests of the volume model with what the test gives it.
class ExtentTarget : public VolumeOnlyTarget {
public:
    // The error given is returned by both requests after each has filled its output, so a case can
    // make the target fail with data already written.
    explicit ExtentTarget(std::vector<StorageExtent> extents, i32 error = 0)
        : VolumeOnlyTarget("\\\\?\\Volume{test}"), m_extents(std::move(extents)), m_error(error)
    {
    }
    // Every access mask is accepted.
    i32 admit(u32) override { return 0; }
    i32 deviceNumber(StorageDeviceNumber& out) override
    {
        // This fixed answer of device 3 and partition 2 is what the last check of
        // ShortBuffersAndFailuresAnswerTheWindowsErrors expects. It is filled in even when m_error
        // is nonzero.
        out = {FILE_DEVICE_DISK, 3, 2};
        return m_error;
    }
    i32 volumeExtents(std::vector<StorageExtent>& out) override
    {
        // The extents are handed back exactly as the test gave them, even when an error follows.
        out = m_extents;
        return m_error;
    }

private:
    std::vector<StorageExtent> m_extents;
    i32 m_error;
};

}  // namespace

TEST(VolumeRequests, ExtentsAreLaidOutAsVolumeDiskExtents)
{
    // There are two extents: disk 1 at 512 for 4096 bytes, and disk 2 at 1024 for 8192 bytes.
    DeviceRequests device(std::make_unique<ExtentTarget>(std::vector<StorageExtent>{{1, 512, 4096}, {2, 1024, 8192}}));
    // The buffer is room for an 8-byte header and two 24-byte records, 56 bytes in all. It is
    // filled with 0xEE so any byte left unwritten would show in the checks.
    std::vector<u8> out(8 + 2 * 24, 0xEE);
    u32 returned = 0;
    ASSERT_TRUE(device.control(IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, out.data(),
                               static_cast<u32>(out.size()), &returned, {}));
    // A full answer reports every byte of the buffer as returned.
    EXPECT_EQ(returned, out.size());
    VolumeDiskExtentsHeader header;
    DiskExtentRecord second;
    std::memcpy(&header, out.data(), sizeof(header));
    // Records begin after the 8-byte header, 24 bytes each, so the second starts at byte 32.
    std::memcpy(&second, out.data() + 8 + 24, sizeof(second));
    EXPECT_EQ(header.numberOfDiskExtents, 2u);
    EXPECT_EQ(second.diskNumber, 2u);
    EXPECT_EQ(second.startingOffset, 1024u);
    EXPECT_EQ(second.extentLength, 8192u);
}

TEST(VolumeRequests, ShortBuffersAndFailuresAnswerTheWindowsErrors)
{
    struct Case {
        const char* name;
        u32 code;
        u32 outSize;
        i32 targetError;
        i32 expected;
    };
    // The extents request needs 8 bytes for the header: 4 bytes is too short, while 32 bytes holds
    // the header and only one of the two records, hence ERROR_MORE_DATA. The device number needs
    // 12 bytes, so 8 is short. In the failure cases the buffers are large enough, and the target's
    // own error must come through unchanged.
    const Case cases[] = {
        {"extents: no room for the header", IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, 4, 0, ERROR_INSUFFICIENT_BUFFER},
        {"extents: room for one of two", IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, 8 + 24, 0, ERROR_MORE_DATA},
        {"extents: the target's failure", IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, 200, ERROR_NOT_SUPPORTED,
         ERROR_NOT_SUPPORTED},
        {"device number: short", IOCTL_STORAGE_GET_DEVICE_NUMBER, 8, 0, ERROR_INSUFFICIENT_BUFFER},
        {"device number: the target's failure", IOCTL_STORAGE_GET_DEVICE_NUMBER, 12, ERROR_INVALID_FUNCTION,
         ERROR_INVALID_FUNCTION},
    };
    // Each case builds a fresh device whose target holds two extents, so the room for one of two
    // case has a second record to miss.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceRequests device(
            std::make_unique<ExtentTarget>(std::vector<StorageExtent>{{1, 0, 1}, {2, 0, 1}}, c.targetError));
        std::vector<u8> out(c.outSize);
        // returned starts nonzero so the test sees that a failed request resets it to 0.
        u32 returned = 7;
        EXPECT_FALSE(device.control(c.code, nullptr, 0, out.data(), c.outSize, &returned, {}));
        // lastError reports the code the failed control left behind.
        EXPECT_EQ(lastError(), c.expected);
        EXPECT_EQ(returned, 0u);
    }
    // The closing check uses a target with no extents and no error, since only the device number
    // is asked for. The 3 and 2 come from ExtentTarget::deviceNumber.
    DeviceRequests device(std::make_unique<ExtentTarget>(std::vector<StorageExtent>{}));
    StorageDeviceNumber number = {};
    u32 returned = 0;
    ASSERT_TRUE(device.control(IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof(number), &returned, {}));
    EXPECT_EQ(number.deviceNumber, 3u);
    EXPECT_EQ(number.partitionNumber, 2u);
}

namespace {

// This is one drive element, an 8M image. Every machine file below starts with it so that the
// windows element has a drive to name.
const char* kDrives = "<drive path=\"/dev/veldrin/sda\" image=\"sda.img\" size=\"8M\"/>\n";

}  // namespace

TEST(MachineFileWindows, ReadsVersionSystemLettersAndHives)
{
    TestSupport::TempFolder folder;
    std::string file = folder.write(
        "m.xml", std::string("<machine os-version=\"5.1\">\n") + kDrives +
                     "<windows version=\"6.2\" system-drive=\"/dev/veldrin/sda\" system-partition=\"2\">\n"
                     "  <letter letter=\"E\" drive=\"/dev/veldrin/sda\" partition=\"3\"/>\n"
                     "  <hive key=\"\\REGISTRY\\MACHINE\\SYSTEM\" drive=\"/dev/veldrin/sda\" partition=\"2\"\n"
                     "        path=\"\\Windows\\System32\\config\\SYSTEM\"/>\n"
                     "</windows></machine>");
    MachineFile machine;
    std::string error;
    // The loader's error text is shown if loading fails.
    ASSERT_TRUE(loadMachineFile(file, machine, error)) << error;
    ASSERT_TRUE(machine.hasWindows);
    EXPECT_EQ(machine.windows.version, "6.2");
    EXPECT_EQ(machine.windows.systemVolume.partition, 2u);
    // The file gives no system directory, so this value comes from the loader.
    EXPECT_EQ(machine.windows.systemDirectory, "\\Windows\\System32");
    ASSERT_EQ(machine.windows.letters.size(), 1u);
    EXPECT_EQ(machine.windows.letters[0].letter, 'E');
    ASSERT_EQ(machine.windows.hives.size(), 1u);
    // The leading separator of a hive's path is dropped: it is the path inside the volume.
    EXPECT_EQ(machine.windows.hives[0].path, "Windows\\System32\\config\\SYSTEM");
}

// Each body follows kDrives inside <machine>. Loading must fail with a message that holds the
// reason and the file's path followed by a colon.
TEST(MachineFileWindows, RefusesBadElementsWithTheirLine)
{
    struct Case {
        const char* name;
        const char* body;
        const char* reason;
    };
    // /dev/x is no drive of kDrives, and partition 0 names none. A letter must be a single
    // character and may not be given twice, a hive needs both key and path, and only one windows
    // element is allowed.
    const Case cases[] = {
        {"unknown drive", "<windows system-drive=\"/dev/x\" system-partition=\"1\"/>", "names no partition"},
        {"partition 0", "<windows system-drive=\"/dev/veldrin/sda\" system-partition=\"0\"/>", "names no partition"},
        {"bad letter",
         "<windows system-drive=\"/dev/veldrin/sda\" system-partition=\"1\"><letter letter=\"cc\" "
         "drive=\"/dev/veldrin/sda\" partition=\"1\"/></windows>",
         "bad value 'cc' of letter"},
        {"letter twice",
         "<windows system-drive=\"/dev/veldrin/sda\" system-partition=\"1\">"
         "<letter letter=\"C\" drive=\"/dev/veldrin/sda\" partition=\"1\"/>\n"
         "<letter letter=\"C\" drive=\"/dev/veldrin/sda\" partition=\"2\"/></windows>",
         "letter C is given twice"},
        {"hive without path",
         "<windows system-drive=\"/dev/veldrin/sda\" system-partition=\"1\"><hive key=\"\\REGISTRY\\MACHINE\\SYSTEM\" "
         "drive=\"/dev/veldrin/sda\" partition=\"1\"/></windows>",
         "needs key and path"},
        {"second windows",
         "<windows system-drive=\"/dev/veldrin/sda\" system-partition=\"1\"/>\n"
         "<windows system-drive=\"/dev/veldrin/sda\" system-partition=\"1\"/>",
         "a second <windows>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, so no case reads another's file.
        TestSupport::TempFolder folder;
        std::string file = folder.write("m.xml", std::string("<machine>\n") + kDrives + c.body + "</machine>");
        MachineFile machine;
        std::string error;
        EXPECT_FALSE(loadMachineFile(file, machine, error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_NE(error.find(file + ":"), std::string::npos) << error;
    }
}

namespace {

// The machine comes from VolumeModelMachine. When it reports a skip reason, SetUp skips the test,
// so test bodies only run with a built machine.
class VolumeModelOnLoops : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!m_machine.skipReason().empty())
            GTEST_SKIP() << m_machine.skipReason();
    }

    // The volume named by a drive and its partition.
    VolumeRecord volumeOf(const char* drive, u32 partition)
    {
        // This is a linear scan by drive path and partition number. When nothing matches, the test
        // is marked failed but goes on with an empty record.
        for (const VolumeRecord& v : m_machine.machine()->volumes())
            if (v.drivePath == drive && v.partitionNumber == partition)
                return v;
        ADD_FAILURE() << "no volume " << drive << " " << partition;
        return VolumeRecord();
    }

    TestSupport::VolumeModelMachine m_machine;
};

// One value of a JSON object text of lsblk: the number after "key": in the object that names
// the device.
u64 lsblkNumber(const std::string& json, const std::string& name, const std::string& key)
{
    // lsblk may print the name with or without a space after the colon, so both spellings are
    // tried. Returning ~0ull when nothing is found makes the following comparison fail visibly.
    size_t at = json.find("\"name\":\"" + name + "\"");
    if (at == std::string::npos)
        at = json.find("\"name\": \"" + name + "\"");
    if (at == std::string::npos)
        return ~0ull;
    std::smatch m;
    // The search starts at the device's own object. Since the columns are asked in the order
    // NAME,START,SIZE, the first match of the key belongs to that device.
    std::string rest = json.substr(at);
    // An optional space after the colon and an optional quote before the digits are allowed,
    // covering numbers printed either bare or as strings.
    if (!std::regex_search(rest, m, std::regex("\"" + key + "\": ?\"?([0-9]+)")))
        return ~0ull;
    return std::stoull(m[1]);
}

}  // namespace

TEST_F(VolumeModelOnLoops, ListsTheVolumesWithNumbersExtentsAndLettersThatLsblkAndFindmntConfirm)
{
    std::vector<VolumeRecord> volumes = m_machine.machine()->volumes();
    // There are four volumes: MBR partitions 1 and 5, then GPT partitions 1 and 2.
    ASSERT_EQ(volumes.size(), 4u);
    struct Expect {
        const char* drive;
        u32 partition;
        u32 number;
        u32 disk;
        const char* letter;
    };
    // Volumes are numbered 1 to 4 in list order. The MBR drive is disk 0 and the GPT drive disk 1,
    // and only MBR partition 1 and GPT partition 2 carry letters.
    const Expect expected[] = {{TestSupport::VolumeModelMachine::kMBRDrive, 1, 1, 0, "C"},
                               {TestSupport::VolumeModelMachine::kMBRDrive, 5, 2, 0, ""},
                               {TestSupport::VolumeModelMachine::kGPTDrive, 1, 3, 1, ""},
                               {TestSupport::VolumeModelMachine::kGPTDrive, 2, 4, 1, "D"}};
    for (size_t i = 0; i < volumes.size(); ++i) {
        const VolumeRecord& v = volumes[i];
        SCOPED_TRACE(v.deviceNode);
        EXPECT_EQ(v.drivePath, expected[i].drive);
        EXPECT_EQ(v.partitionNumber, expected[i].partition);
        EXPECT_EQ(v.number, expected[i].number);
        EXPECT_EQ(v.letter, expected[i].letter);
        ASSERT_EQ(v.extents.size(), 1u);
        EXPECT_EQ(v.extents[0].diskNumber, expected[i].disk);

        // substr(5) drops "/dev/" to give the kernel name that lsblk reports.
        const std::string node = v.deviceNode.substr(5);
        const std::string disk = m_machine.loop(v.drivePath.c_str()).substr(5);
        std::string json = TestSupport::runTool("lsblk -J -b -o NAME,START,SIZE /dev/" + disk, TestSupport::ToolErrors::Apart).output;
        // lsblk's START counts 512-byte sectors, so it is multiplied by 512 to compare with the
        // byte offset. SIZE under -b is already in bytes.
        EXPECT_EQ(v.extents[0].offset, lsblkNumber(json, node, "start") * 512) << json;
        EXPECT_EQ(v.extents[0].length, lsblkNumber(json, node, "size")) << json;

        // Only the first line of findmnt's output is kept. A slash is appended because
        // mountFolders entries end in '/'.
        std::string target = TestSupport::runTool("findmnt -n -o TARGET --source " + v.deviceNode, TestSupport::ToolErrors::Apart).output;
        ASSERT_EQ(v.mountFolders.size(), 1u);
        EXPECT_EQ(v.mountFolders[0], target.substr(0, target.find('\n')) + "/");
    }
    // The GPT volume's GUID is derived from its partition's, never that GUID itself.
    EXPECT_NE(volumes[2].guid, TestSupport::VolumeModelMachine::kEFIGuid);
}

TEST_F(VolumeModelOnLoops, AnswersTheWindowsVolumeFunctions)
{
    VolumeRecord system = volumeOf(TestSupport::VolumeModelMachine::kMBRDrive, 1);
    VolumeRecord efi = volumeOf(TestSupport::VolumeModelMachine::kGPTDrive, 1);
    // The volume name ends with a backslash, the form in which listVolumeNames reports it and
    // getVolumePathNames takes it.
    const std::string systemName = "\\\\?\\Volume{" + system.guid + "}\\";

    std::vector<std::string> names;
    ASSERT_TRUE(listVolumeNames(names));
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0], systemName);

    std::vector<std::string> paths;
    // The letter comes first, then the mount folder.
    ASSERT_TRUE(getVolumePathNames(systemName, paths));
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0], "C:\\");
    EXPECT_EQ(paths[1], system.mountFolders[0]);

    struct FsCase {
        std::string root;
        const char* name;
    };
    // A file system name can be asked by GUID root or by letter root. The EFI partition reads FAT,
    // while the system volume and D: read NTFS.
    const FsCase fs[] = {{systemName, "NTFS"}, {"\\\\?\\Volume{" + efi.guid + "}\\", "FAT"}, {"D:\\", "NTFS"}};
    for (const FsCase& c : fs) {
        std::string name;
        EXPECT_TRUE(getVolumeFileSystemName(c.root, name)) << c.root;
        EXPECT_EQ(name, c.name) << c.root;
    }

    u64 total = 0, free = 0;
    ASSERT_TRUE(getVolumeSpace("C:\\", total, free));
    struct statvfs s;
    ASSERT_EQ(::statvfs(system.mountFolders[0].c_str(), &s), 0);
    // Total must equal f_blocks × f_frsize and free must equal f_bfree × f_frsize on the same
    // mount folder.
    EXPECT_EQ(total, static_cast<u64>(s.f_blocks) * s.f_frsize);
    EXPECT_EQ(free, static_cast<u64>(s.f_bfree) * s.f_frsize);

    std::vector<std::string> targets;
    ASSERT_TRUE(queryDosDevice("C:", targets));
    // C: is volume number 1, hence HarddiskVolume1. The EFI volume is number 3.
    EXPECT_EQ(targets, std::vector<std::string>{"\\Device\\HarddiskVolume1"});
    ASSERT_TRUE(queryDosDevice("Volume{" + efi.guid + "}", targets));
    EXPECT_EQ(targets, std::vector<std::string>{"\\Device\\HarddiskVolume3"});
    // A letter that no volume holds fails with ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(queryDosDevice("Q:", targets));
    EXPECT_EQ(lastError(), ERROR_FILE_NOT_FOUND);

    std::string directory;
    ASSERT_TRUE(getSystemDirectory(directory));
    // The system directory joins letter C with the machine's Windows directory.
    EXPECT_EQ(directory, "C:\\Windows\\System32");
    EXPECT_EQ(osVersion().major, 6u);
    EXPECT_EQ(osVersion().minor, 1u);

    // The extents through the device seam, by GUID and by global name.
    for (const std::string& path : {"\\\\?\\Volume{" + efi.guid + "}", std::string("\\\\?\\GLOBALROOT\\Device\\HarddiskVolume3")}) {
        // The open asks for read access and allows others to read and write.
        std::unique_ptr<Device> volume = openDevice(path, GENERIC_READ_ACCESS, FILE_SHARE_READ | FILE_SHARE_WRITE);
        ASSERT_TRUE(volume) << path;
        // The buffer has room for the header and one record, enough because each volume here has a
        // single extent.
        std::vector<u8> out(8 + 24);
        u32 returned = 0;
        ASSERT_TRUE(deviceIoControl(volume.get(), IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, out.data(),
                                    static_cast<u32>(out.size()), &returned));
        DiskExtentRecord r;
        std::memcpy(&r, out.data() + 8, sizeof(r));
        EXPECT_EQ(r.diskNumber, 1u);
        EXPECT_EQ(r.startingOffset, efi.extents[0].offset);
    }
    // With four volumes, HarddiskVolume5 names none, so the open fails with ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(openDevice("\\\\?\\GLOBALROOT\\Device\\HarddiskVolume5", GENERIC_READ_ACCESS, FILE_SHARE_READ));
    EXPECT_EQ(lastError(), ERROR_FILE_NOT_FOUND);

    // The drive answers its disk number.
    std::unique_ptr<Device> drive = openDevice(TestSupport::VolumeModelMachine::kGPTDrive, GENERIC_READ_ACCESS, FILE_SHARE_READ);
    ASSERT_TRUE(drive);
    StorageDeviceNumber number = {};
    u32 returned = 0;
    ASSERT_TRUE(deviceIoControl(drive.get(), IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof(number),
                                &returned));
    // The GPT drive answers disk 1, the same number its volumes' extents give.
    EXPECT_EQ(number.deviceNumber, 1u);
}

TEST_F(VolumeModelOnLoops, TheRegistryHoldsTheHiveListAndMountedDevices)
{
    VolumeRecord system = volumeOf(TestSupport::VolumeModelMachine::kMBRDrive, 1);
    HKEY key = nullptr;
    // The BCD hive's hivelist value names the EFI volume, number 3, by its device path.
    ASSERT_EQ(regOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\hivelist", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    char text[256] = {};
    u32 length = sizeof(text), type = 0;
    // length goes in as the buffer's size and comes back as the bytes written.
    ASSERT_EQ(regQueryValueEx(key, "\\REGISTRY\\MACHINE\\BCD00000000", &type, reinterpret_cast<u8*>(text), &length),
              ERROR_SUCCESS);
    regCloseKey(key);
    EXPECT_STREQ(text, "\\Device\\HarddiskVolume3\\EFI\\Microsoft\\Boot\\BCD");

    ASSERT_EQ(regOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\MountedDevices", 0, KEY_READ, &key), ERROR_SUCCESS);
    u8 data[64];
    // Both the GUID entry and the C: entry must hold, as REG_BINARY, exactly the record's
    // mountedDevicesData.
    for (const std::string& name : {"\\??\\Volume{" + system.guid + "}", std::string("\\DosDevices\\C:")}) {
        length = sizeof(data);
        ASSERT_EQ(regQueryValueEx(key, name, &type, data, &length), ERROR_SUCCESS) << name;
        EXPECT_EQ(type, REG_BINARY);
        EXPECT_EQ(std::vector<u8>(data, data + length), system.mountedDevicesData) << name;
    }
    regCloseKey(key);
    // Twelve bytes is the MBR form: signature, then offset.
    ASSERT_EQ(system.mountedDevicesData.size(), 12u);
    EXPECT_EQ(system.mountedDevicesData[0], 0xcd);  // the signature sfdisk was given, little-endian
}

TEST_F(VolumeModelOnLoops, ReachesFilesByVolumeNameAndUnmountedVolumesPrivately)
{
    // GPT partition 2 is the volume with letter D and number 4.
    VolumeRecord data = volumeOf(TestSupport::VolumeModelMachine::kGPTDrive, 2);
    const std::string folder = data.mountFolders[0];
    {
        // The stream is a temporary, closed at the end of its statement, so the file is complete
        // before it is resolved.
        std::ofstream(folder + "note.txt") << "kept";
    }
    std::string viaGuid, viaNumber;
    ASSERT_TRUE(resolveVolumePath("\\\\?\\Volume{" + data.guid + "}\\note.txt", viaGuid));
    // HarddiskVolume4 is this volume's number, so both names must reach the same file.
    ASSERT_TRUE(resolveVolumePath("\\\\?\\GLOBALROOT\\Device\\HarddiskVolume4\\note.txt", viaNumber));
    EXPECT_EQ(viaGuid, folder + "note.txt");
    EXPECT_EQ(viaNumber, viaGuid);

    // Removing the folder mount point unmounts it; the file is then read through a private
    // read-only mount, and the free space agrees with ntfsinfo on the unmounted volume.
    ASSERT_TRUE(deleteVolumeMountPoint(folder));
    // Once the folder mount point is removed, the volume has no mount folders left.
    EXPECT_TRUE(volumeOf(TestSupport::VolumeModelMachine::kGPTDrive, 2).mountFolders.empty());
    // Only the Cluster Size and Free Clusters lines of this output are used.
    std::string info = TestSupport::runTool("ntfsinfo -m " + data.deviceNode, TestSupport::ToolErrors::Apart).output;
    u64 total = 0, free = 0;
    ASSERT_TRUE(getVolumeSpace("D:\\", total, free));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info, m, std::regex("Cluster Size: ([0-9]+)"))) << info;
    u64 cluster = std::stoull(m[1]);
    ASSERT_TRUE(std::regex_search(info, m, std::regex("Free Clusters: ([0-9]+)"))) << info;
    // Free bytes are free clusters × cluster size. For example, 1000 free clusters of 4096 bytes
    // give 4096000.
    EXPECT_EQ(free, std::stoull(m[1]) * cluster);

    std::string privatePath;
    ASSERT_TRUE(resolveVolumePath("D:\\note.txt", privatePath));
    // With the folder mount gone, the path leads through a private mount, not the old folder.
    EXPECT_NE(privatePath, viaGuid);
    std::ifstream in(privatePath);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "kept");
    in.close();

    // A private mount that went behind the model's back (the clone writes a new volume
    // in-process after unmounting it) is made again, for reading and for writing: the empty
    // folder left behind is never answered.
    for (bool writing : {false, true}) {
        // The same remount is checked for the read path and then for the write path.
        SCOPED_TRACE(writing ? "writing" : "reading");
        std::string before, after;
        ASSERT_TRUE(writing ? resolveVolumePathForWriting("D:\\note.txt", before)
                            : resolveVolumePath("D:\\note.txt", before));
        // Cutting "note.txt" off the resolved path leaves the private mount's folder.
        const std::string privateFolder = before.substr(0, before.size() - std::string("note.txt").size());
        // The private mount is taken off outside the model. errno explains a failure.
        ASSERT_EQ(::umount2(privateFolder.c_str(), 0), 0) << privateFolder << ": " << std::strerror(errno);
        // Resolving again must mount afresh rather than answer the now-empty folder, which reading
        // "kept" back proves.
        ASSERT_TRUE(writing ? resolveVolumePathForWriting("D:\\note.txt", after)
                            : resolveVolumePath("D:\\note.txt", after));
        std::ifstream again(after);
        std::string kept;
        again >> kept;
        EXPECT_EQ(kept, "kept") << after;
    }

    // Removing a letter drops it for the process.
    ASSERT_TRUE(deleteVolumeMountPoint("D:\\"));
    std::vector<std::string> targets;
    // With the letter deleted, D: names nothing.
    EXPECT_FALSE(queryDosDevice("D:", targets));
    // A folder that is no mount point cannot be deleted as one.
    EXPECT_FALSE(deleteVolumeMountPoint("/not/a/mount/"));
}

TEST_F(VolumeModelOnLoops, AnUnreadableFileSystemAnswersUnrecognizedVolume)
{
    // MBR partition 5 is volume number 2, hence HarddiskVolume2 below.
    VolumeRecord logical = volumeOf(TestSupport::VolumeModelMachine::kMBRDrive, 5);
    // It is unmounted first so that the zeros go to a volume no file system is using.
    ASSERT_TRUE(deleteVolumeMountPoint(logical.mountFolders[0]));
    // Spoil the boot sector of the unmounted FAT volume.
    {
        // in|out opens the node without truncating it, and the write puts 512 zero bytes at offset
        // 0.
        std::fstream node(logical.deviceNode, std::ios::in | std::ios::out | std::ios::binary);
        std::string zeros(512, '\0');
        node.write(zeros.data(), zeros.size());
    }
    std::string name, path;
    // Both the file system query and path resolution must fail with ERROR_UNRECOGNIZED_VOLUME.
    EXPECT_FALSE(getVolumeFileSystemName("\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2", name));
    EXPECT_EQ(lastError(), ERROR_UNRECOGNIZED_VOLUME);
    EXPECT_FALSE(resolveVolumePath("\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2\\x", path));
    EXPECT_EQ(lastError(), ERROR_UNRECOGNIZED_VOLUME);
}

TEST(DriverFacts, TheKernelBuildDateReadsAsTheDriverDate)
{
    struct Case {
        const char* version;
        const char* date;
    };
    // The cases cover a parenthesised year-month-day date, a weekday-month-day date at the end, a
    // date after a parenthesis that holds none, and a version with no date. A month of 13 gives an
    // empty answer. Answers are month-day-year without leading zeros.
    const Case cases[] = {
        {"#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)", "2-1-2024"},
        {"#1 SMP Tue Feb  6 10:00:00 UTC 2024", "2-6-2024"},
        {"#1 SMP PREEMPT_DYNAMIC (not a date) Thu Dec 11 1:02:03 2025", "12-11-2025"},
        {"#1 SMP", ""},
        {"(2024-13-01)", ""},
    };
    // The version text is shown with any mismatch.
    for (const Case& c : cases)
        EXPECT_EQ(kernelBuildDate(c.version), c.date) << c.version;
}

}  // namespace VolumeModelTestUnit
