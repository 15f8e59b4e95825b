/*
 * Tests that loadMachineFile turns a machine's XML into drives, partitions, volumes, SMART
 * attributes and faults, and that it refuses each wrong value, missing file or cut-off file with
 * an error naming the file, the line and the reason. Other tests follow a machine file further: an
 * EmulatedMachine whose file does not load has no drives, and prepareDriveImage removes an image
 * whose partition table cannot be written. MachineAttachment mounts and releases a drive below a
 * folder holding a blank, and devlist and the storage backend report the same load errors. Each
 * test writes its files into its own TempFolder, and the kBadMachines table is shared by the three
 * error tests.
 */
#include "platform/DeviceIo.h"
#include "platform/emulated/EmulatedMachine.h"
#include "platform/Errors.h"
#include "platform/emulated/MachineAttachment.h"
#include "platform/emulated/MachineFile.h"
#include "platform/StorageBackend.h"
#include "support/TempFolder.h"
#include "support/TempRoot.h"
#include "support/ToolRunner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

namespace MachineFileTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Platform;

using TestSupport::TempFolder;

// Drive a sets most attributes, while drive b sets only its path and an absolute image, so b shows
// the defaults.
TEST(MachineFile, ReadsDrivesVolumesAttributesAndFaults)
{
    TempFolder folder;
    std::string file = folder.write("m.xml", R"(<machine name="bench">
  <drive path="/dev/veldrin/sda" image="a.img" size="8M" model="M" serial="S" firmware="F" vendor="V"
         bus="usb" transport="sat" sat-devices="both" sense="fixed" smart="off" write-cache="no" trim="0"
         threshold-exceeded="yes" ata-major="0x00F0" ata-minor="0x001D" short-test="5" extended-test="50"
         conveyance-test="7" self-test-result="read-failure">
    <attribute id="5" flags="0x33" value="90" worst="80" threshold="10" raw="0x1234"/>
    <fault request="scsi" error="1117"/>
    <fault command="0xB0" features="0xDA" result="timeout"/>
  </drive>
  <drive path="/dev/veldrin/sdb" image="/abs/b.img"/>
  <volume path="/dev/veldrin/sda1"/>
</machine>)");
    MachineFile m;
    std::string error;
    ASSERT_TRUE(loadMachineFile(file, m, error)) << error;
    EXPECT_EQ(m.name, "bench");
    ASSERT_EQ(m.drives.size(), 2u);
    const MachineDrive& a = m.drives[0];
    // A relative image is taken from the machine file's own folder, while an absolute one, as on
    // drive b, is kept as written.
    EXPECT_EQ(a.image, folder.path() + "/a.img");
    // 8M reads as 8 × 2^20 = 8388608 bytes.
    EXPECT_EQ(a.sizeBytes, 8u << 20);
    EXPECT_EQ(a.busType, 7u);
    EXPECT_EQ(a.transport, MachineTransport::sat);
    EXPECT_EQ(a.satDevices, MachineSatDevices::both);
    EXPECT_TRUE(a.fixedSense);
    EXPECT_FALSE(a.smartEnabled);
    EXPECT_FALSE(a.writeCache);
    EXPECT_FALSE(a.trim);
    EXPECT_TRUE(a.thresholdExceeded);
    EXPECT_EQ(a.ataMajor, 0x00F0);
    EXPECT_EQ(a.ataMinor, 0x001D);
    EXPECT_EQ(a.conveyanceTestSeconds, 7u);
    // self-test-result="read-failure" is what sets selfTestFails.
    EXPECT_TRUE(a.selfTestFails);
    ASSERT_EQ(a.attributes.size(), 1u);
    EXPECT_EQ(a.attributes[0].raw, 0x1234u);
    EXPECT_EQ(a.attributes[0].worst, 80);
    ASSERT_EQ(a.faults.size(), 2u);
    // A fault's kind comes from its attributes: request="scsi" gives requestError, and a command
    // with result="timeout" gives commandTimeout.
    EXPECT_EQ(a.faults[0].kind, MachineFault::requestError);
    EXPECT_EQ(a.faults[0].error, 1117);
    EXPECT_EQ(a.faults[1].kind, MachineFault::commandTimeout);
    EXPECT_EQ(a.faults[1].features, 0xDA);
    const MachineDrive& b = m.drives[1];
    EXPECT_EQ(b.image, "/abs/b.img");
    EXPECT_EQ(b.transport, MachineTransport::ata);
    EXPECT_TRUE(b.smartEnabled);
    ASSERT_EQ(m.volumes.size(), 1u);
}

TEST(MachineFile, RefusesBadInput)
{
    TempFolder folder;
    struct Case {
        const char* text;
        const char* reason;
    };
    // 1000 bytes is not a whole number of 512-byte sectors. 16777216T is 2^24 × 2^40 = 2^64 bytes,
    // so one more T no longer fits in 64 bits. A document cut off inside a tag reports "cannot
    // read", and a root other than machine reports "no <machine>".
    const Case cases[] = {
        {"<machine><drive size=\"1M\"/></machine>", "without path"},
        {"<machine><drive path=\"/x\" transport=\"magic\"/></machine>", "transport"},
        {"<machine><drive path=\"/x\" size=\"1000\"/></machine>", "512-byte"},
        {"<machine><drive path=\"/x\" size=\"12Q\"/></machine>", "size"},
        // A size past 64 bits, or a negative one, is not read as some other size.
        {"<machine><drive path=\"/x\" size=\"16777217T\"/></machine>", "size"},
        {"<machine><drive path=\"/x\" size=\"-512\"/></machine>", "size"},
        {"<machine><drive path=\"/x\"><attribute id=\"300\"/></drive></machine>", "id"},
        {"<machine><drive path=\"/x\"><fault request=\"scsi\"/></drive></machine>", "error"},
        // Vendor bytes stay in the vendor area, before the checksum, and are hexadecimal pairs.
        {"<machine><drive path=\"/x\"><smart-bytes offset=\"374\" hex=\"00\"/></drive></machine>", "smart-bytes"},
        {"<machine><drive path=\"/x\"><smart-bytes offset=\"509\" hex=\"0000\"/></drive></machine>", "smart-bytes"},
        {"<machine><drive path=\"/x\"><smart-bytes offset=\"400\" hex=\"5G\"/></drive></machine>", "smart-bytes"},
        {"<machine><drive path=\"/x\"><smart-bytes offset=\"400\" hex=\"534\"/></drive></machine>", "smart-bytes"},
        {"<machine><drive path=\"/x\"><smart-bytes offset=\"600\" hex=\"00\"/></drive></machine>", "offset"},
        {"<machine><drive path=\"/x\"><fault command=\"0xB0\" result=\"melt\"/></drive></machine>", "result"},
        {"<machine><drive path=\"/x\"", "cannot read"},
        {"<computer/>", "no <machine>"},
    };
    for (const Case& c : cases) {
        MachineFile m;
        std::string error;
        EXPECT_FALSE(loadMachineFile(folder.write("bad.xml", c.text), m, error)) << c.text;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    // A path with no file behind it must fail as well; its message is checked in
    // ErrorsNameTheFileTheLineAndTheReason.
    MachineFile m;
    std::string error;
    EXPECT_FALSE(loadMachineFile(folder.path() + "/missing.xml", m, error));
}

TEST(MachineFile, AMachineThatCannotBeReadHasNoDrives)
{
    TempFolder folder;
    // A size of 7 bytes is not a multiple of 512, so this file does not load.
    std::string file = folder.write("broken.xml", "<machine><drive path=\"/dev/sda\" size=\"7\"/></machine>");
    // forFile still returns a machine; loaded() reports the failure, and the machine acts as one
    // without drives, so open fails with ERROR_FILE_NOT_FOUND.
    auto machine = EmulatedMachine::forFile(file);
    EXPECT_FALSE(machine->loaded());
    EXPECT_TRUE(machine->drivePaths().empty());
    EXPECT_EQ(machine->open("/dev/sda", ALL_ACCESS, 7), nullptr);
    EXPECT_EQ(lastError(), ERROR_FILE_NOT_FOUND);
}

TEST(MachineFile, TheTestMachineHasNoDrives)
{
    // scripts/test runs everything on an empty machine: no device path can be opened.
    const char* machine = std::getenv("VELDRIN_MACHINE");
    // Outside that script no machine is named, so there is nothing to compare and the test is
    // skipped.
    if (!machine || !*machine)
        GTEST_SKIP() << "VELDRIN_MACHINE is not set";
    EXPECT_EQ(machineFilePath(), machine);
    for (const char* path : {"/dev/sda", "/dev/nvme0n1", "/dev/vda"})
        EXPECT_EQ(openDevice(path, GENERIC_READ_ACCESS, 7), nullptr) << path;
}

TEST(DeviceIo, DescriptorSerialSwapsEachWordsCharacters)
{
    // Each pair of characters is swapped and written as hex bytes, so "AB" becomes 0x42 0x41,
    // "4241". An odd length is padded with a blank (0x20), so "ABC" becomes "BA" then " C", giving
    // "4241" "2043".
    EXPECT_EQ(encodeDescriptorSerial("AB"), "4241");
    EXPECT_EQ(encodeDescriptorSerial("ABC"), "42412043");
    EXPECT_EQ(encodeDescriptorSerial(""), "");
    u32 returned = 7;
    // On an invalid handle the call fails with ERROR_INVALID_HANDLE and sets the returned count to
    // 0 in place of the 7 put there first.
    EXPECT_FALSE(deviceIoControl(kInvalidDeviceHandle, IOCTL_STORAGE_QUERY_PROPERTY, nullptr, 0, nullptr, 0, &returned));
    EXPECT_EQ(lastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(returned, 0u);
}

TEST(MachineFile, ReadsPartitionTablesAndMedia)
{
    TempFolder folder;
    std::string file = folder.write("layout.xml", R"(<machine>
  <drive path="/dev/veldrin/sda" table="mbr" removable="yes" port="3">
    <partition size="8M" fs="ext4" label="A"/>
    <partition kind="extended"/>
    <partition kind="logical" size="4M" fs="vfat"/>
  </drive>
  <drive path="/dev/veldrin/sdb" fs="ntfs" label="WHOLE" media="no"/>
</machine>)");
    MachineFile m;
    std::string error;
    ASSERT_TRUE(loadMachineFile(file, m, error)) << error;
    const MachineDrive& a = m.drives[0];
    EXPECT_EQ(a.table, "mbr");
    EXPECT_TRUE(a.removable);
    EXPECT_EQ(a.port, 3u);
    // The extended partition, written without a size, reads 0 bytes, and the logical partition
    // after it is the third entry.
    ASSERT_EQ(a.partitions.size(), 3u);
    EXPECT_EQ(a.partitions[0].sizeBytes, 8u << 20);
    EXPECT_EQ(a.partitions[0].fs, "ext4");
    EXPECT_EQ(a.partitions[1].kind, MachinePartition::extended);
    EXPECT_EQ(a.partitions[1].sizeBytes, 0u);
    EXPECT_EQ(a.partitions[2].kind, MachinePartition::logical);
    const MachineDrive& b = m.drives[1];
    // Drive b has no table, and its fs and label are set on the drive itself; media="no" clears
    // mediaPresent.
    EXPECT_TRUE(b.table.empty());
    EXPECT_EQ(b.fs, "ntfs");
    EXPECT_EQ(b.label, "WHOLE");
    EXPECT_FALSE(b.mediaPresent);

    // A partition on a drive with no table, and a logical partition in a gpt table, are both
    // refused as not fitting.
    const std::pair<const char*, const char*> bad[] = {
        {"<machine><drive path=\"/x\" table=\"apm\"/></machine>", "table"},
        {"<machine><drive path=\"/x\" fs=\"zfs\"/></machine>", "fs"},
        {"<machine><drive path=\"/x\"><partition size=\"1M\"/></drive></machine>", "does not fit"},
        {"<machine><drive path=\"/x\" table=\"gpt\"><partition kind=\"logical\"/></drive></machine>", "does not fit"},
        {"<machine><drive path=\"/x\" table=\"mbr\"><partition kind=\"middle\"/></drive></machine>", "kind"},
    };
    for (const auto& [text, reason] : bad) {
        EXPECT_FALSE(loadMachineFile(folder.write("bad.xml", text), m, error)) << text;
        EXPECT_NE(error.find(reason), std::string::npos) << error;
    }
}

// A table that cannot be written leaves no image behind: a later start would take the blank
// image as prepared and show the drive without its partitions.
TEST(MachineFile, AnImageWhoseTableFailsIsNotLeftBehind)
{
    TempFolder folder;
    MachineDrive drive;
    drive.path = "/dev/veldrin/sda";
    drive.image = folder.path() + "/sda.img";
    drive.sizeBytes = 1 << 20;
    drive.table = "gpt";
    MachinePartition part;
    part.sizeBytes = 16 << 20;
    drive.partitions.push_back(part);
    // A 16 MiB partition cannot be placed on a 1 MiB drive, so preparation fails and no image file
    // may remain.
    EXPECT_FALSE(prepareDriveImage(drive));
    EXPECT_NE(::access(drive.image.c_str(), F_OK), 0);

    // With a size of 0 the same drive prepares, and its image stays.
    drive.partitions[0].sizeBytes = 0;
    EXPECT_TRUE(prepareDriveImage(drive));
    EXPECT_EQ(::access(drive.image.c_str(), F_OK), 0);
}

// A state folder whose path holds a blank: the kernel lists such mount folders escaped, and a
// FUSE mount there must still be seen as made, kept and undone on release.
TEST(MachineAttachment, FuseMountBelowAFolderWithABlankIsReleased)
{
    if (!LoopDevice::available())
        GTEST_SKIP() << "needs root and loop devices to attach the machine's drives";
    // The blank in the TempRoot name puts the state folder below a path holding a space.
    // /proc/self/mountinfo writes that space as \040, so mounted() searches for the escaped form.
    TestSupport::TempRoot root("with blank");
    TempFolder folder;
    MachineDrive drive;
    drive.path = "/dev/veldrin/sda";
    drive.image = folder.path() + "/sda.img";
    drive.sizeBytes = 8 << 20;
    drive.fs = "vfat";
    drive.label = "BLANKS";
    auto mounted = [&] {
        std::string folders;
        std::ifstream in("/proc/self/mountinfo");
        for (std::string line; std::getline(in, line);)
            if (line.find("with\\040blank") != std::string::npos)
                folders += line + "\n";
        return folders;
    };
    {
        // The inner scope also runs the attachment's destructor after release, and the check after
        // the scope shows no mount is left or comes back.
        MachineAttachment attachment({drive});
        ASSERT_TRUE(attachment.attach());
        EXPECT_EQ(attachment.mountFolders(drive.path).size(), 1u);
        EXPECT_NE(mounted(), "");
        attachment.release();
        EXPECT_EQ(mounted(), "");
    }
    EXPECT_EQ(mounted(), "");
}

namespace {

// The three ways a new user gets a machine file wrong: a bad value, no file, a cut-off file.
struct BadMachine {
    const char* what;
    const char* text;  // null: the file does not exist
    const char* where; // what follows the path in the error: ":line: " or ": "
    const char* reason;
};

const BadMachine kBadMachines[] = {
    {"bad value", "<machine name=\"m\">\n  <drive path=\"/dev/veldrin/sda\"\n         size=\"abc\"/>\n</machine>\n",
     ":2: ", "bad value 'abc' of size"},
    {"missing file", nullptr, ": ", "No such file"},
    {"truncated file", "<machine name=\"m\">\n  <drive path=\"/dev/veldrin/sda\" size=\"1M\"/>\n  <dri", ":3: ",
     "cannot read the machine file"},
};

}  // namespace

TEST(MachineFile, ErrorsNameTheFileTheLineAndTheReason)
{
    TempFolder folder;
    for (const BadMachine& c : kBadMachines) {
        // A null text stands for a file that is never written.
        std::string file = c.text ? folder.write("bad.xml", c.text) : folder.path() + "/missing.xml";
        MachineFile m;
        std::string error;
        EXPECT_FALSE(loadMachineFile(file, m, error)) << c.what;
        // rfind from position 0 matches only at the start, so the error must begin with the path
        // followed by the line or ": ".
        EXPECT_EQ(error.rfind(file + c.where, 0), 0u) << c.what << ": " << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    }
}

// devlist on each bad file says so on standard error and ends with a failure, instead of
// listing a machine without drives.
TEST(MachineFile, DevlistRefusesBadMachineFiles)
{
    // The test is skipped when devlist has not been built under VELDRIN_BINARY_DIR.
    std::string devlist = std::string(VELDRIN_BINARY_DIR) + "/tools/devlist/devlist";
    if (::access(devlist.c_str(), X_OK) != 0)
        GTEST_SKIP() << "devlist is not built";
    TestSupport::TempRoot root;
    TempFolder folder;
    for (const BadMachine& c : kBadMachines) {
        std::string file = c.text ? folder.write("bad.xml", c.text) : folder.path() + "/missing.xml";
        const TestSupport::ToolResult run =
            TestSupport::runTool("'" + devlist + "' '" + file + "'", TestSupport::ToolErrors::Apart);
        // An exit code of -1 means the tool did not exit normally.
        ASSERT_NE(run.exitCode, -1) << c.what << ": devlist did not exit normally";
        EXPECT_NE(run.exitCode, 0) << c.what;
        const std::string& errorText = run.errors;
        const std::string& outputText = run.output;
        EXPECT_NE(errorText.find(file + c.where), std::string::npos) << c.what << ": " << errorText;
        EXPECT_NE(errorText.find(c.reason), std::string::npos) << c.what << ": " << errorText;
        // devlist must not fall back to listing an empty machine.
        EXPECT_EQ(outputText.find("== 0 drives"), std::string::npos) << c.what;
    }
}

// A program asks the backend whether its machine file was read; only a file that lists no
// drives is an empty machine.
TEST(MachineFile, TheBackendTellsWhyItsMachineFileWasNotRead)
{
    TestSupport::TempRoot root;
    TempFolder folder;
    std::string bad = folder.write("bad.xml", kBadMachines[0].text);
    std::string empty = folder.write("empty.xml", "<machine name=\"empty\"/>\n");
    {
        ScopedStorageBackend scope(std::make_shared<EmulatedMachine>(bad));
        EXPECT_EQ(machineFileError().rfind(bad + ":2: ", 0), 0u) << machineFileError();
    }
    {
        ScopedStorageBackend scope(std::make_shared<EmulatedMachine>(empty));
        // A file that loads but lists no drives is not an error, so the message is empty.
        EXPECT_EQ(machineFileError(), "");
    }
}

}  // namespace MachineFileTestUnit
