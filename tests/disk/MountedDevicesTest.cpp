// The MountedDevices key of a SYSTEM hive, read and rewritten by WindowsMountedDevices. Fixture
// hives are made from the regf template with hivexsh; what is written is read back with
// hivexget, and the GPT form's byte order is checked against a partition GUID as sgdisk prints
// it and as it lies in the partition table.
#include "disk/engine/HiveFileMounter.h"
#include "disk/engine/WindowsMountedDevices.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/RegistrySecurity.h"
#include "runtime/UTF.h"
#include "support/CaptureLog.h"
#include "support/HivexTools.h"
#include "support/RegfTemplate.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace MountedDevicesTestUnit {  // the unit's own names: test binaries are unity builds

using namespace TestSupport;

namespace {

// The key's path inside the hive file, as the hivex tools address it.
const char kKey[] = "\\MountedDevices";
// The same key as WindowsMountedDevices sees it once HiveFileMounter has loaded the file under
// TEMP_SYSTEM_HIVE.
const std::u16string kKeyPath = u"TEMP_SYSTEM_HIVE\\MountedDevices";

// Writes the lowest byte first, `bytes` bytes in all: le(0x0102, 4) gives 02 01 00 00.
std::string le(unsigned long long value, int bytes)
{
    std::string out;
    for (int i = 0; i < bytes; ++i, value >>= 8)
        out += static_cast<char>(value & 0xFF);
    return out;
}

// The 12-byte MBR form: a 4-byte disk signature followed by an 8-byte partition offset, both
// little-endian, which are read back as mbrSignature and partitionOffset.
std::string mbr(unsigned signature, unsigned long long offset) { return le(signature, 4) + le(offset, 8); }

// Text that fails to parse fails the test but still returns, so the caller gets whatever parse
// left in g.
Utils::Guid guid(const std::string& text)
{
    Utils::Guid g;
    EXPECT_TRUE(g.parse(text)) << text;
    return g;
}

// The GPT form: the 8-byte prefix followed by the 16 GUID bytes in Guid's own order, 24 bytes in
// all; the 25-byte variant below is rejected.
std::string gptData(const Utils::Guid& g) { return "DMIO:ID:" + std::string(g.bytes.begin(), g.bytes.end()); }

class MountedDevicesTest : public ::testing::Test {
protected:
    // Each test starts from an empty hive file in its own temporary directory.
    void SetUp() override
    {
        // Clears any key security denial left by an earlier test, such as the one set in
        // KeyThatCannotBeTakenOver.
        Platform::clearKeySecurityState();
        m_hive = m_root.path() + "/SYSTEM";
        ASSERT_TRUE(writeEmptyHive(m_hive));
    }
    void fill(const std::vector<HiveValue>& values)
    {
        // Creates the key and its values in one hivexsh commit; with an empty list, it creates
        // only the key.
        ASSERT_TRUE(HivexScript(m_hive).addKey(kKey).setValues(kKey, values).commit());
    }

    TempRoot m_root{"mounted-devices"};
    std::string m_hive;
};

TEST_F(MountedDevicesTest, ValuesAreClassifiedByNameAndData)
{
    const Utils::Guid g1 = guid("11111111-2222-3333-4455-66778899aabb");
    const Utils::Guid g2 = guid("0a0b0c0d-0e0f-1011-1213-141516171819");
    const std::string longLetter(600, 'L');  // a name of more than 512 units
    const std::string longPath = "\\??\\SCSI#Disk&Ven_Veldrin#" + std::string(700, 'p');  // data over 1,024 bytes
    // Volume names must carry a GUID and take the MBR or device-path form, while drive-letter
    // names accept all three forms. Prefixes are matched exactly and case-sensitively, and long
    // names and long data are kept in full.
    fill({
        {"\\??\\Volume{11111111-2222-3333-4455-66778899aabb}", 3, mbr(0x12345678, 0x100000)},
        {"\\??\\Volume{22222222-2222-3333-4455-66778899aabb}", 3, utf16Bytes("\\??\\STORAGE#Volume#1")},
        {"\\??\\Volume{33333333-2222-3333-4455-66778899aabb}", 3, utf16Bytes("_??_USBSTOR#Disk", false)},
        {"\\??\\Volume{44444444-2222-3333-4455-66778899aabb}", 3, gptData(g2)},      // GPT form: not for volumes
        {"\\??\\Volume{not-a-guid}", 3, mbr(1, 2)},                                   // no GUID to match
        {"\\??\\Volume{55555555-2222-3333-4455-66778899aabb}", 3, utf16Bytes(longPath)},
        {"\\DosDevices\\E:", 3, mbr(0xCAFEBABE, 0x7E00000)},
        {"\\DosDevices\\C:", 3, gptData(g1)},
        {"\\DosDevices\\F:", 3, utf16Bytes("\\??\\IDE#CdRom")},
        {"\\DosDevices\\G:", 3, "short"},                                             // no form
        {"\\DosDevices\\H:", 3, gptData(g1) + "x"},                                   // 25 bytes
        {"\\dosdevices\\I:", 3, mbr(1, 2)},                                           // prefixes are exact
        {"#{e2ae0fb1-48ce-11e3-9f9a-806e6f6e6963}", 3, mbr(1, 2)},
        {"\\DosDevices\\" + longLetter, 3, mbr(7, 8)},
    });
    Clone::HiveFileMounter mounter(Utils::fromUTF8(m_hive), u"TEMP_SYSTEM_HIVE");
    ASSERT_EQ(mounter.result(), resOK);
    Clone::WindowsMountedDevices md(kKeyPath);
    // The log is captured only from here on, so the skips checked below come from read.
    CaptureLog log;
    ASSERT_EQ(md.read(), resOK);

    const auto& volumes = md.volumeEntries();
    // The 4444 volume (GPT form) and the one without a GUID are dropped; the rest keep the order
    // in which they were written.
    ASSERT_EQ(volumes.size(), 4u);
    EXPECT_EQ(volumes[0].volumeGuid, g1);
    EXPECT_EQ(volumes[0].kind, Clone::mdkMBRLocation);
    EXPECT_EQ(volumes[0].mbrSignature, 0x12345678u);
    EXPECT_EQ(volumes[0].partitionOffset, 0x100000u);
    EXPECT_EQ(volumes[1].kind, Clone::mdkDevicePath);
    EXPECT_EQ(volumes[1].deviceText, u"\\??\\STORAGE#Volume#1");
    // This volume's GUID comes from the value name and prints back in lowercase.
    EXPECT_EQ(volumes[1].volumeGuid.toString(), "22222222-2222-3333-4455-66778899aabb");
    EXPECT_EQ(volumes[2].kind, Clone::mdkDevicePath);
    EXPECT_EQ(volumes[2].deviceText, u"_??_USBSTOR#Disk");
    EXPECT_EQ(volumes[3].deviceText, Utils::fromUTF8(longPath));

    const auto& letters = md.letterEntries();
    // G: (5 bytes), H: (25 bytes), the lowercase prefix and the #{...} name are all dropped.
    ASSERT_EQ(letters.size(), 4u);
    EXPECT_EQ(letters[0].name, u"E:");
    EXPECT_EQ(letters[0].kind, Clone::mdkMBRLocation);
    EXPECT_EQ(letters[0].mbrSignature, 0xCAFEBABEu);
    EXPECT_EQ(letters[0].partitionOffset, 0x7E00000u);
    EXPECT_EQ(letters[1].name, u"C:");
    EXPECT_EQ(letters[1].kind, Clone::mdkGPTPartition);
    EXPECT_EQ(letters[1].partitionGuid, g1);
    EXPECT_EQ(letters[2].name, u"F:");
    EXPECT_EQ(letters[2].kind, Clone::mdkDevicePath);
    EXPECT_EQ(letters[2].deviceText, u"\\??\\IDE#CdRom");
    EXPECT_EQ(letters[3].name, Utils::fromUTF8(longLetter));

    // Rejections for data log the data after the name; rejections for the name are matched by the
    // name alone.
    EXPECT_TRUE(log.contains(Log::llDebug, "Skipping value \\??\\Volume{44444444-2222-3333-4455-66778899aabb} due to data '"));
    EXPECT_TRUE(log.contains(Log::llDebug, "Skipping value \\??\\Volume{not-a-guid}"));
    EXPECT_TRUE(log.contains(Log::llDebug, "Skipping value \\DosDevices\\G: due to data '"));
    EXPECT_TRUE(log.contains(Log::llDebug, "Skipping value \\DosDevices\\H: due to data '"));
    EXPECT_TRUE(log.contains(Log::llDebug, "Skipping value \\dosdevices\\I:"));
    EXPECT_TRUE(log.contains(Log::llDebug, "Skipping value #{e2ae0fb1-48ce-11e3-9f9a-806e6f6e6963}"));

    // Lookups match the stored name exactly, and skipped values count as absent.
    EXPECT_TRUE(md.hasDriveLetter("C:"));
    EXPECT_FALSE(md.hasDriveLetter("c:"));
    EXPECT_FALSE(md.hasDriveLetter("G:"));
}

TEST_F(MountedDevicesTest, WritesReplaceOrAddValuesAndReadBackWithHivex)
{
    // The undecodable value must come through the rewrites below untouched.
    fill({{"\\DosDevices\\C:", 3, mbr(0x11111111, 0x100000)}, {"\\??\\Volume{not-a-guid}", 3, "kept as it is"}});
    const Utils::Guid volume = guid("9e6d1e5a-0b1c-4d2e-8f30-415263748596");
    const Utils::Guid partition = guid("00112233-4455-6677-8899-aabbccddeeff");
    {
        Clone::HiveFileMounter mounter(Utils::fromUTF8(m_hive), u"TEMP_SYSTEM_HIVE");
        ASSERT_EQ(mounter.result(), resOK);
        Clone::WindowsMountedDevices md(kKeyPath);
        ASSERT_EQ(md.read(), resOK);
        // Replaces the data of the existing C: value rather than adding a second one.
        ASSERT_EQ(md.writeMBRDriveLetter("C:", 0xA1B2C3D4, 0x40000000), resOK);
        // Adds a volume value whose name is built from the GUID in lowercase, as hivexGet finds it
        // below.
        ASSERT_EQ(md.writeVolumeLocation(volume, 0xA1B2C3D4, 0x40000000), resOK);
        ASSERT_EQ(md.writeGPTDriveLetter("D:", partition), resOK);
        // Each write re-reads: the lists show the key's values now.
        ASSERT_EQ(md.letterEntries().size(), 2u);
        EXPECT_EQ(md.letterEntries()[0].partitionOffset, 0x40000000u);
        EXPECT_EQ(md.letterEntries()[1].name, u"D:");
        EXPECT_EQ(md.letterEntries()[1].kind, Clone::mdkGPTPartition);
        EXPECT_EQ(md.letterEntries()[1].partitionGuid, partition);
        // The not-a-guid value is still skipped, so only the new volume is listed.
        ASSERT_EQ(md.volumeEntries().size(), 1u);
        EXPECT_EQ(md.volumeEntries()[0].volumeGuid, volume);

        // A write the registry refuses is returned and leaves the lists as they were.
        CaptureLog log;
        // The byte 0xFF never occurs in valid UTF-8; the error log is matched only up to X:.
        EXPECT_NE(md.writeMBRDriveLetter(std::string("X:\xff", 3), 1, 2), resOK);
        EXPECT_TRUE(log.contains(Log::llError, "Error writing \\DosDevices\\X:"));
        EXPECT_EQ(md.letterEntries().size(), 2u);
    }
    // The file is read after the scope has ended, once the mounter and md have been destroyed.
    std::string data;
    ASSERT_TRUE(hivexGet(m_hive, kKey, "\\DosDevices\\C:", data));
    EXPECT_EQ(data, mbr(0xA1B2C3D4, 0x40000000));
    ASSERT_TRUE(hivexGet(m_hive, kKey, "\\??\\Volume{9e6d1e5a-0b1c-4d2e-8f30-415263748596}", data));
    EXPECT_EQ(data, mbr(0xA1B2C3D4, 0x40000000));
    ASSERT_TRUE(hivexGet(m_hive, kKey, "\\DosDevices\\D:", data));
    EXPECT_EQ(data, gptData(partition));
    ASSERT_TRUE(hivexGet(m_hive, kKey, "\\??\\Volume{not-a-guid}", data));
    EXPECT_EQ(data, "kept as it is");
}

// The GUID of a "DMIO:ID:" value is the partition GUID in the byte order of the GPT entry: the
// text sgdisk prints, parsed, written and read back, equals the entry's bytes.
TEST_F(MountedDevicesTest, GptDriveLetterCarriesThePartitionGuidAsTheTableStoresIt)
{
    const std::string image = m_root.path() + "/gpt.img";
    {
        // Makes a 4 MiB file by seeking to its last byte and writing a single zero.
        std::ofstream(image, std::ios::binary).seekp((4 << 20) - 1) << '\0';
    }
    // -o writes a fresh GPT, and -n creates partition 1 over sectors 2048 to 4095.
    ASSERT_EQ(runTool("sgdisk -o -n 1:2048:4095 " + shellQuoted(image)).exitCode, 0) << "sgdisk could not partition the image";
    const std::string info = runTool("sgdisk -i 1 " + shellQuoted(image), ToolErrors::Apart).output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info, m, std::regex("Partition unique GUID: ([0-9A-Fa-f-]{36})"))) << info;
    // Parsing the printed text must give the bytes in table order for the next assertion to hold.
    const Utils::Guid partition = guid(m[1]);

    std::string entry(16, '\0');
    {
        std::ifstream in(image, std::ios::binary);
        in.seekg(2 * 512 + 16);  // first entry of the table at LBA 2, unique GUID at 16
        in.read(entry.data(), 16);
    }
    // Ties the printed text to the raw table bytes before anything is written to the registry.
    ASSERT_EQ(std::string(partition.bytes.begin(), partition.bytes.end()), entry);

    // An empty MountedDevices key, so the write below adds D: as its only value.
    fill({});
    {
        Clone::HiveFileMounter mounter(Utils::fromUTF8(m_hive), u"TEMP_SYSTEM_HIVE");
        Clone::WindowsMountedDevices md(kKeyPath);
        // Written without a prior read.
        ASSERT_EQ(md.writeGPTDriveLetter("D:", partition), resOK);
    }
    std::string data;
    ASSERT_TRUE(hivexGet(m_hive, kKey, "\\DosDevices\\D:", data));
    // The stored value carries the GUID exactly as the partition table holds it.
    EXPECT_EQ(data, "DMIO:ID:" + entry);
}

TEST_F(MountedDevicesTest, KeyThatCannotBeTakenOverReadsAndWritesNothing)
{
    // This value must still be intact after the failed attempts below.
    fill({{"\\DosDevices\\C:", 3, mbr(1, 2)}});
    Clone::HiveFileMounter mounter(Utils::fromUTF8(m_hive), u"TEMP_SYSTEM_HIVE");
    {
        // A key that does not exist: read and write both report resNotFound, and nothing is
        // listed.
        Clone::WindowsMountedDevices missing(u"TEMP_SYSTEM_HIVE\\NoSuchKey");
        EXPECT_EQ(missing.read(), resNotFound);
        EXPECT_TRUE(missing.letterEntries().empty());
        EXPECT_EQ(missing.writeGPTDriveLetter("D:", Utils::Guid()), resNotFound);
    }
    // Refusing only SetNamedSecurityInfo on this key makes both read and write fail with
    // resAccessDenied, so both depend on that call succeeding.
    Platform::denyKeySecurityCall(Platform::KeySecurityCall::SetNamedSecurityInfo,
                                  "MACHINE\\TEMP_SYSTEM_HIVE\\MountedDevices");
    {
        Clone::WindowsMountedDevices denied(kKeyPath);
        EXPECT_EQ(denied.read(), resAccessDenied);
        EXPECT_TRUE(denied.letterEntries().empty());
        EXPECT_EQ(denied.writeMBRDriveLetter("C:", 3, 4), resAccessDenied);
        EXPECT_FALSE(denied.hasDriveLetter("C:"));
    }
    // With the denial lifted, a new instance reads the original value (offset 2 from mbr(1, 2)),
    // showing that the denied write changed nothing.
    Platform::clearKeySecurityState();
    Clone::WindowsMountedDevices md(kKeyPath);
    ASSERT_EQ(md.read(), resOK);
    ASSERT_EQ(md.letterEntries().size(), 1u);
    EXPECT_EQ(md.letterEntries()[0].partitionOffset, 2u);
}

}  // namespace

}  // namespace MountedDevicesTestUnit
