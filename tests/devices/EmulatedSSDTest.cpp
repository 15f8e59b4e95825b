/*
 * Drives an emulated SSD through DeviceOperationManager and checks what comes back: IDENTIFY and
 * INQUIRY data, SMART status, tables, self-tests and logs, reads, writes and TRIM on the image
 * file, 4096-byte logical blocks, and faults named in the machine file. Each test builds a
 * MachineFixture from driveXml, which fixes the model, serial, firmware and a 2 MiB image, and
 * picks a transport: ATA direct or buffered, SAT with descriptor or fixed sense, SMART or SCSI.
 * Commands are built, passed to execute and read back from their buffers and output registers. A
 * resOK from execute means the request went through; the drive's own verdict sits in hasError and
 * getError. Parameterized suites repeat one check across several transports.
 */
#include "devices/DevOpFunctions.h"
#include "devices/DeviceOperationManager.h"
#include "support/MachineFixture.h"
#include "devices/SCSICommand.h"
#include "support/CaptureLog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace EmulatedSSDTestUnit {  // the unit's own names: test binaries are unity builds

using namespace DevOp;
using TestSupport::MachineFixture;

namespace {

const std::string kPath = "/dev/veldrin/sdb";

// 2 MiB of 512-byte sectors is 2 * 1048576 / 512 = 4096 sectors, last LBA 4095; sdb.img lies in
// the fixture's folder.
std::string driveXml(const std::string& attributes, const std::string& children = std::string())
{
    return "<drive path=\"" + kPath + "\" image=\"sdb.img\" size=\"2M\" model=\"Veldrin Bench 240\" "
           "serial=\"VB24000017\" firmware=\"FW01.2\" " + attributes + ">" + children + "</drive>";
}

// Three SMART attributes. Attribute 9's raw value 1234 reappears as power-on hours in the
// self-test log, and 177's threshold 5 is read back from the threshold table.
const char* const kAttributes =
    "<attribute id=\"5\" flags=\"0x0033\" value=\"100\" worst=\"100\" threshold=\"10\" raw=\"0\"/>"
    "<attribute id=\"9\" flags=\"0x0032\" value=\"99\" worst=\"99\" threshold=\"0\" raw=\"1234\"/>"
    "<attribute id=\"177\" flags=\"0x0013\" value=\"95\" worst=\"95\" threshold=\"5\" raw=\"42\"/>";

// Commands the system does not build itself yet, for driving the emulated drive.
class WriteDMAExt : public ATACommand {
public:
    // ATA opcode 0x35 with data going out, in LBA mode; isValid answers true unconditionally.
    WriteDMAExt() : ATACommand(0x35, dirOut, true, true) { setLBAMode(); }
    bool isValid() const override { return true; }
};
class SetFeatures : public ATACommand {
public:
    // The features register carries the subcommand. The tests use 0x02 to turn the write cache on,
    // 0x82 to turn it off, and 0x55 as one the drive refuses.
    explicit SetFeatures(u8 feature) : ATACommand(0xEF, dirNone, false, false) { inputCurrent()[regFeatures] = feature; }
    bool isValid() const override { return true; }
};

// Little-endian 16-bit word n of a sector, from bytes 2n and 2n+1: word 85 is bytes 170 and 171.
u16 word(const u8* data, int n)
{
    return static_cast<u16>(data[2 * n] | (data[2 * n + 1] << 8));
}

// Adds all 512 bytes modulo 256; IDENTIFY data, SMART tables and logs must sum to zero.
bool sumsToZero(const u8* data)
{
    u8 sum = 0;
    for (int i = 0; i < 512; ++i)
        sum = static_cast<u8>(sum + data[i]);
    return sum == 0;
}

// Byte 363 of SMART READ DATA holds the self-test execution status, whose high nibble is 0xF while
// a test runs.
u8 selfTestStatus(DeviceOperationManager& m)
{
    ATACommandSmart read(0xD0);
    EXPECT_EQ(m.execute(read), resOK);
    return read.getBuffer()[363];
}

// The copy takes count * 512 bytes whatever execute answered; error, when given, receives the ATA
// error register.
Result readSectors(DeviceOperationManager& m, u64 lba, u16 count, std::vector<u8>& data, u8* error = nullptr)
{
    ATACommandReadDMAExt read;
    read.setLBA(lba);
    read.setTransferSectors(count);
    Result r = m.execute(read);
    data.assign(read.getBuffer(), read.getBuffer() + count * 512);
    if (error)
        *error = read.getError();
    return r;
}

// Writes count blocks of one byte value at lba through WRITE DMA EXT; *failed tells whether the
// drive answered with its error bit.
Result writeSectors(DeviceOperationManager& m, u64 lba, u16 count, u8 fill, bool* failed = nullptr,
                    u32 blockSize = 512)
{
    WriteDMAExt write;
    write.setLBA(lba);
    write.setSectorCount(count);
    // The buffer size counts 512-byte units while the count is in logical blocks: two 4096-byte
    // blocks need 16 buffer sectors.
    write.setBufferSectors(static_cast<u16>(count * (blockSize / 512)));
    std::memset(write.getBuffer(), fill, static_cast<size_t>(count) * blockSize);
    Result r = m.execute(write);
    if (failed)
        *failed = write.hasError();
    return r;
}

}  // namespace

class IdentityByTransport : public ::testing::TestWithParam<const char*> {};

TEST_P(IdentityByTransport, IdentifyDataDecodes)
{
    MachineFixture machine(driveXml(GetParam()));
    DeviceOperationManager m(kPath);
    ASSERT_EQ(m.getPersistentResult(), resOK);
    ATACommandIdentifyDevice identify;
    ASSERT_EQ(m.execute(identify), resOK);
    const u8* d = identify.getBuffer();
    EXPECT_FALSE(identify.hasError());
    EXPECT_EQ(identifyModelText(d + kIdentifyModelOffset), "Veldrin Bench 240");
    EXPECT_EQ(identifySerialText(d + kIdentifySerialOffset), "VB24000017");
    EXPECT_EQ(identifyFirmwareText(d + kIdentifyFirmwareOffset), "FW01.2");
    EXPECT_EQ(ataModelText(d + kIdentifyModelOffset), "Veldrin Bench 240");
    EXPECT_EQ(ataMajorVersionName(word(d, 80)), "ATA8-ACS");
    EXPECT_EQ(ataMinorVersionName(word(d, 81)), "ATA8-ACS version 6");
    // Words 100 and 101 give 4096, the 2 MiB image in 512-byte sectors. Byte 510 holds the 0xA5
    // signature and byte 511 the checksum that sumsToZero checks.
    u64 sectors = word(d, 100) | (static_cast<u64>(word(d, 101)) << 16);
    EXPECT_EQ(sectors, 4096u);
    EXPECT_TRUE(word(d, 82) & 0x0001);   // SMART
    EXPECT_TRUE(word(d, 85) & 0x0001);   // SMART enabled
    EXPECT_TRUE(word(d, 85) & 0x0020);   // write cache on
    EXPECT_TRUE(word(d, 169) & 0x0001);  // TRIM
    EXPECT_EQ(word(d, 217), 1);          // non-rotating
    EXPECT_EQ(d[510], 0xA5);
    EXPECT_TRUE(sumsToZero(d));
}

INSTANTIATE_TEST_SUITE_P(EmulatedSSD, IdentityByTransport,
                         ::testing::Values("transport=\"ata\"", "transport=\"ata-buffered\"", "transport=\"sat\"",
                                           "transport=\"sat\" sense=\"fixed\""));

// One drive's transport and attributes, and whether SMART RETURN STATUS must report a threshold
// exceeded.
struct HealthCase {
    const char* name;
    std::string attributes;
    std::string children;
    bool exceeded;
};

void PrintTo(const HealthCase& c, std::ostream* os)
{
    *os << c.name;
}

class HealthByTransport : public ::testing::TestWithParam<HealthCase> {};

// The verdict of SMART RETURN STATUS reaches the caller on every path, the SCSI/ATA translation
// of both sense formats included.
TEST_P(HealthByTransport, ReturnStatusReportsTheThreshold)
{
    const HealthCase& c = GetParam();
    MachineFixture machine(driveXml(c.attributes, c.children));
    DeviceOperationManager m(kPath);
    ASSERT_EQ(m.getPersistentResult(), resOK);
    ATACommandSmart status(0xDA);
    ASSERT_EQ(m.execute(status), resOK);
    EXPECT_FALSE(status.hasError());
    // ATA reports the verdict in LBA mid and high: 0x4F and 0xC2 when healthy, 0xF4 and 0x2C when
    // a threshold is exceeded.
    EXPECT_EQ(status.outputCurrent()[regLBAMid], c.exceeded ? 0xF4 : 0x4F);
    EXPECT_EQ(status.outputCurrent()[regLBAHigh], c.exceeded ? 0x2C : 0xC2);
}

// A threshold counts as exceeded when the machine file says so, with or without attributes, or
// when an attribute's value has fallen to its threshold, as 177 at 5 of 5 does.
INSTANTIATE_TEST_SUITE_P(
    EmulatedSSD, HealthByTransport,
    ::testing::Values(
        HealthCase{"ata_healthy", "transport=\"ata\"", kAttributes, false},
        HealthCase{"ata_flagged", "transport=\"ata\" threshold-exceeded=\"yes\"", kAttributes, true},
        HealthCase{"sat_healthy", "transport=\"sat\"", kAttributes, false},
        HealthCase{"sat_flagged", "transport=\"sat\" threshold-exceeded=\"yes\"", "", true},
        HealthCase{"sat_worn_attribute", "transport=\"sat\"",
                   "<attribute id=\"177\" flags=\"0x0013\" value=\"5\" worst=\"5\" threshold=\"5\" raw=\"3000\"/>",
                   true},
        HealthCase{"sat_fixed_sense_healthy", "transport=\"sat\" sense=\"fixed\"", kAttributes, false},
        HealthCase{"sat_fixed_sense_flagged", "transport=\"sat\" sense=\"fixed\" threshold-exceeded=\"yes\"", "",
                   true}),
    [](const ::testing::TestParamInfo<HealthCase>& info) { return std::string(info.param.name); });

class AbortByTransport : public ::testing::TestWithParam<const char*> {};

TEST_P(AbortByTransport, AbortedCommandIsVisibleToTheCaller)
{
    // Only SMART READ DATA (features 0xD0) is aborted. Execute still answers resOK and the abort
    // shows as error 0x04, while the thresholds request (0xD1) is untouched.
    MachineFixture machine(driveXml(GetParam(), "<fault command=\"0xB0\" features=\"0xD0\" result=\"abort\"/>"));
    DeviceOperationManager m(kPath);
    ATACommandSmart read(0xD0);
    EXPECT_EQ(m.execute(read), resOK);
    EXPECT_TRUE(read.hasError());
    EXPECT_EQ(read.getError(), 0x04);
    ATACommandSmart thresholds(0xD1);
    EXPECT_EQ(m.execute(thresholds), resOK);
    EXPECT_FALSE(thresholds.hasError());
}

INSTANTIATE_TEST_SUITE_P(EmulatedSSD, AbortByTransport,
                         ::testing::Values("transport=\"ata\"", "transport=\"ata-buffered\"", "transport=\"sat\"",
                                           "transport=\"sat\" sense=\"fixed\""));

TEST(EmulatedSSD, SmartTablesCarryTheMachineFilesAttributes)
{
    // Vendor bytes land where the machine file puts them; an empty run is allowed and adds none.
    MachineFixture machine(driveXml("", std::string(kAttributes) + "<smart-bytes offset=\"400\" hex=\"\"/>"
                                                                   "<smart-bytes offset=\"401\" hex=\"5A\"/>"));
    DeviceOperationManager m(kPath);
    ATACommandSmart data(0xD0);
    ATACommandSmart thresholds(0xD1);
    ASSERT_EQ(m.execute(data), resOK);
    ASSERT_EQ(m.execute(thresholds), resOK);
    const u8* d = data.getBuffer();
    const u8* t = thresholds.getBuffer();
    EXPECT_TRUE(sumsToZero(d));
    EXPECT_TRUE(sumsToZero(t));
    // The second 12-byte entry starts at byte 2 + 12: id 9, flags 0x0032 little-endian, value and
    // worst 99, and raw 1234 = 0x04D2 stored as D2 04.
    const u8 second[12] = {9, 0x32, 0x00, 99, 99, 0xD2, 0x04, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(d + 2 + 12, second, 12), 0);
    EXPECT_EQ(d[2 + 24], 177);
    // Threshold entries hold the id, then the threshold: 5 and 10 for the first, 177 and 5 for the
    // third.
    EXPECT_EQ(t[2], 5);
    EXPECT_EQ(t[3], 10);
    EXPECT_EQ(t[2 + 24], 177);
    EXPECT_EQ(t[3 + 24], 5);
    EXPECT_EQ(d[372], 1);   // short self-test, minutes
    EXPECT_EQ(d[373], 10);  // extended self-test, minutes
    // The empty hex run at 400 writes nothing, so byte 400 stays 0 and the checksum still
    // balances.
    EXPECT_EQ(d[400], 0);
    EXPECT_EQ(d[401], 0x5A);
}

TEST(EmulatedSSD, SmartCanBeSwitchedOffAndOn)
{
    MachineFixture machine(driveXml(""));
    DeviceOperationManager m(kPath);
    // Once SMART is disabled, READ DATA returns an error and IDENTIFY word 85 bit 0 clears.
    // Enabling brings both back, and the emulated drive records the state.
    ATACommandSmart disable(0xD9);
    ASSERT_EQ(m.execute(disable), resOK);
    ATACommandSmart read(0xD0);
    m.execute(read);
    EXPECT_TRUE(read.hasError());
    ATACommandIdentifyDevice identify;
    m.execute(identify);
    EXPECT_FALSE(word(identify.getBuffer(), 85) & 0x0001);
    ATACommandSmart enable(0xD8);
    ASSERT_EQ(m.execute(enable), resOK);
    ATACommandSmart again(0xD0);
    m.execute(again);
    EXPECT_FALSE(again.hasError());
    EXPECT_TRUE(machine.drive(kPath)->smartEnabled());
}

TEST(EmulatedSSD, SelfTestsProgressWithTheClockAndAreLogged)
{
    // Test lengths of 100 and 1000 seconds on the drive's own clock, which advanceClock moves
    // forward.
    MachineFixture machine(driveXml("short-test=\"100\" extended-test=\"1000\"", kAttributes));
    DeviceOperationManager m(kPath);
    auto drive = machine.drive(kPath);
    EXPECT_EQ(selfTestStatus(m), 0x00);

    ATACommandSmart shortTest(0xD4);
    shortTest.setLogAddress(0x01);
    ASSERT_EQ(m.execute(shortTest), resOK);
    EXPECT_FALSE(shortTest.hasError());
    // 0xF9: running, with 9 in the low nibble right after the start.
    EXPECT_EQ(selfTestStatus(m), 0xF9);
    ATACommandSmart second(0xD4);
    second.setLogAddress(0x02);
    m.execute(second);
    EXPECT_TRUE(second.hasError());  // one test at a time
    drive->advanceClock(std::chrono::seconds(55));
    // 55 seconds in the low nibble reads 5. At 105 seconds the 100-second test has ended and the
    // status is back to 0x00.
    EXPECT_EQ(selfTestStatus(m), 0xF5);
    drive->advanceClock(std::chrono::seconds(50));
    EXPECT_EQ(selfTestStatus(m), 0x00);

    ATACommandSmart extended(0xD4);
    extended.setLogAddress(0x02);
    ASSERT_EQ(m.execute(extended), resOK);
    drive->advanceClock(std::chrono::seconds(300));
    // 300 of 1000 seconds: low nibble 7.
    EXPECT_EQ(selfTestStatus(m), 0xF7);
    ATACommandSmart abort(0xD4);
    // Log address 0x7F aborts the running test, and status 0x10 records the abort.
    abort.setLogAddress(0x7F);
    ASSERT_EQ(m.execute(abort), resOK);
    EXPECT_EQ(selfTestStatus(m), 0x10);

    // The SMART self-test log, address 6, keeps 24-byte entries from byte 2 and the index of the
    // newest at byte 508. Each entry holds the test's log address, its status and the power-on
    // hours.
    ATACommandSmart log(0xD5);
    log.setLogAddress(0x06);
    ASSERT_EQ(m.execute(log), resOK);
    const u8* l = log.getBuffer();
    EXPECT_TRUE(sumsToZero(l));
    EXPECT_EQ(l[508], 2);  // the most recent entry
    EXPECT_EQ(l[2], 0x01);
    EXPECT_EQ(l[3], 0x00);
    EXPECT_EQ(l[4] | (l[5] << 8), 1234);  // power-on hours from attribute 9
    EXPECT_EQ(l[2 + 24], 0x02);
    EXPECT_EQ(l[3 + 24], 0x10);

    // The extended log, address 7, keeps the newest index at byte 2 and 26-byte entries from byte
    // 4.
    ATACommandReadLogExt extLog;
    extLog.setLogAddress(0x07);
    ASSERT_EQ(m.execute(extLog), resOK);
    const u8* e = extLog.getBuffer();
    EXPECT_EQ(e[2], 2);
    EXPECT_EQ(e[4], 0x01);
    EXPECT_EQ(e[4 + 26 + 1], 0x10);

    // The directories hold the page count for log n at byte 2n: one page for log 6 in the SMART
    // directory and one for log 7 in the general-purpose one. An unlisted log such as 0x30 errors.
    ATACommandSmart directory(0xD5);
    directory.setLogAddress(0x00);
    ASSERT_EQ(m.execute(directory), resOK);
    EXPECT_EQ(directory.getBuffer()[2 * 6], 1);
    ATACommandReadLogExt gpl;
    gpl.setLogAddress(0x00);
    ASSERT_EQ(m.execute(gpl), resOK);
    EXPECT_EQ(gpl.getBuffer()[2 * 7], 1);
    ATACommandReadLogExt missing;
    missing.setLogAddress(0x30);
    m.execute(missing);
    EXPECT_TRUE(missing.hasError());
}

TEST(EmulatedSSD, FailingSelfTestLogsTheFailure)
{
    // short-test of 0 makes the short test end at once, and the read-failure result gives status
    // 0x70.
    MachineFixture machine(driveXml("self-test-result=\"read-failure\" short-test=\"0\""));
    DeviceOperationManager m(kPath);
    ATACommandSmart shortTest(0xD4);
    shortTest.setLogAddress(0x01);
    ASSERT_EQ(m.execute(shortTest), resOK);
    EXPECT_EQ(selfTestStatus(m), 0x70);
    ATACommandSmart captive(0xD4);
    // Log address 0x81 asks for the short test in captive mode; here it comes back with an error.
    captive.setLogAddress(0x81);
    m.execute(captive);
    EXPECT_TRUE(captive.hasError());
}

TEST(EmulatedSSD, WritesReadBackAndTrimmedBlocksReadAsZeros)
{
    MachineFixture machine(driveXml("transport=\"sat\""));
    DeviceOperationManager m(kPath);
    bool failed = true;
    // 16 sectors of 0xC3 from sector 8, covering sectors 8..23.
    ASSERT_EQ(writeSectors(m, 8, 16, 0xC3, &failed), resOK);
    ASSERT_FALSE(failed);
    std::vector<u8> data;
    ASSERT_EQ(readSectors(m, 8, 16, data), resOK);
    EXPECT_EQ(data, std::vector<u8>(16 * 512, 0xC3));

    std::string image = machine.folder() + "/sdb.img";
    struct stat st;
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    // The image keeps its full 2 MiB (2 << 20 bytes).
    EXPECT_EQ(st.st_size, 2 << 20);

    ATACommandDataSetManagement trim;
    // TRIM of sectors 16..23, the second half of the range read from sector 8, so bytes from 8 *
    // 512 onward read as zero.
    ASSERT_TRUE(trim.setRange(trim.findFreeEntry(), 16, 8));
    ASSERT_EQ(m.execute(trim), resOK);
    EXPECT_FALSE(trim.hasError());
    ASSERT_EQ(readSectors(m, 8, 16, data), resOK);
    for (size_t i = 0; i < data.size(); ++i)
        ASSERT_EQ(data[i], (i >= 8 * 512) ? 0x00 : 0xC3) << i;

    // Where the file system can punch holes, the trimmed 4 KiB are one.
    std::string probe = machine.folder() + "/probe";
    // A throwaway file checks whether this file system can punch holes before the same is expected
    // of the image.
    int fd = ::open(probe.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    std::vector<u8> page(8192, 1);
    bool canPunch = ::write(fd, page.data(), page.size()) == 8192 &&
                    ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096) == 0;
    ::close(fd);
    if (canPunch) {
        fd = ::open(image.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        // The trimmed range starts at byte 16 * 512 = 8192 and covers 8 * 512 = 4096 bytes, which
        // appear as a hole.
        EXPECT_EQ(::lseek(fd, 16 * 512, SEEK_HOLE), 16 * 512);
        ::close(fd);
    }

    ATACommandDataSetManagement outside;
    // 4090 + 10 = 4100 passes the 4096 sectors, so the drive rejects the range.
    outside.setRange(0, 4090, 10);
    ASSERT_EQ(m.execute(outside), resOK);
    EXPECT_TRUE(outside.hasError());
}

TEST(EmulatedSSD, ReadsOutsideTheDriveAreRefused)
{
    MachineFixture machine(driveXml(""));
    DeviceOperationManager m(kPath);
    std::vector<u8> data;
    u8 error = 0;
    // 4095 + 2 runs one sector past the end and gives error 0x10; one sector at 4095 is the last
    // valid read.
    ASSERT_EQ(readSectors(m, 4095, 2, data, &error), resOK);
    EXPECT_EQ(error, 0x10);
    ASSERT_EQ(readSectors(m, 4095, 1, data, &error), resOK);
    EXPECT_EQ(error, 0x00);
}

TEST(EmulatedSSD, WriteCacheFollowsSetFeatures)
{
    // Starts with the write cache off so SET FEATURES can be seen turning it on, with IDENTIFY
    // word 85 bit 5 following.
    MachineFixture machine(driveXml("write-cache=\"off\""));
    DeviceOperationManager m(kPath);
    EXPECT_FALSE(machine.drive(kPath)->writeCacheEnabled());
    SetFeatures on(0x02);
    ASSERT_EQ(m.execute(on), resOK);
    EXPECT_TRUE(machine.drive(kPath)->writeCacheEnabled());
    ATACommandIdentifyDevice identify;
    m.execute(identify);
    EXPECT_TRUE(word(identify.getBuffer(), 85) & 0x0020);
    SetFeatures off(0x82);
    m.execute(off);
    EXPECT_FALSE(machine.drive(kPath)->writeCacheEnabled());
    SetFeatures unknown(0x55);
    m.execute(unknown);
    EXPECT_TRUE(unknown.hasError());
}

TEST(EmulatedSSD, SCSIInquiryPagesAndCapacity)
{
    MachineFixture machine(driveXml("transport=\"scsi\" vendor=\"VELDRIN\""));
    DeviceOperationManager m(kPath);
    ASSERT_EQ(m.getDeviceType(), ddtSCSI);
    SCSICommandInquiry standard;
    ASSERT_EQ(m.execute(standard), resOK);
    // The vendor sits in INQUIRY bytes 8..15, padded with a blank to 8. Bytes 32..35 hold the
    // revision, here the last four characters of FW01.2.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(standard.getBuffer()) + 8, 8), "VELDRIN ");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(standard.getBuffer()) + 32, 4), "01.2");

    SCSICommandInquiry serial;
    // VPD page 0x80 returns the page code at byte 1, the length at byte 3 and the serial from byte
    // 4.
    serial.setVPDPage(0x80);
    ASSERT_EQ(m.execute(serial), resOK);
    EXPECT_EQ(serial.getBuffer()[1], 0x80);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(serial.getBuffer()) + 4, serial.getBuffer()[3]), "VB24000017");

    SCSICommandInquiry unknown;
    unknown.setVPDPage(0x99);
    ASSERT_EQ(m.execute(unknown), resOK);
    // An unsupported page answers with sense key 5 and ASC 0x24 rather than a failed request.
    EXPECT_EQ(unknown.getSense().getSenseKey(), 5u);
    EXPECT_EQ(unknown.getSense().getASC(), 0x24);

    // READ CAPACITY(10), opcode 0x25, returns the big-endian last LBA, 4095, and block length,
    // 512.
    SCSICommand capacity(0x25, dirIn, cdb10);
    capacity.setBufferSize(8);
    ASSERT_EQ(m.execute(capacity), resOK);
    const u8* c = capacity.getBuffer();
    EXPECT_EQ((c[0] << 24) | (c[1] << 16) | (c[2] << 8) | c[3], 4095);
    EXPECT_EQ((c[4] << 24) | (c[5] << 16) | (c[6] << 8) | c[7], 512);
}

// A fault on direct ATA requests and the result the first IDENTIFY must give.
struct FaultCase {
    const char* name;
    std::string fault;
    Result firstIdentify;
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class RequestFaults : public ::testing::TestWithParam<FaultCase> {};

// A direct ATA request failing with each error the drivers give: the errors that say "not this
// form" send the command buffered, the others reach the caller.
TEST_P(RequestFaults, DirectFormFailures)
{
    const FaultCase& c = GetParam();
    MachineFixture machine(driveXml("transport=\"ata\"", c.fault));
    DeviceOperationManager m(kPath);
    ASSERT_EQ(m.getPersistentResult(), resOK);
    ATACommandIdentifyDevice identify;
    EXPECT_EQ(m.execute(identify), c.firstIdentify);
}

// Errors 1, 50 and 87 make the command fall back to the buffered form and succeed. 1117 becomes
// resIOError, whether or not the buffered form fails too.
INSTANTIATE_TEST_SUITE_P(
    EmulatedSSD, RequestFaults,
    ::testing::Values(FaultCase{"invalid_function", "<fault request=\"ata-direct\" error=\"1\"/>", resOK},
                      FaultCase{"not_supported", "<fault request=\"ata-direct\" error=\"50\"/>", resOK},
                      FaultCase{"invalid_parameter", "<fault request=\"ata-direct\" error=\"87\"/>", resOK},
                      FaultCase{"io_device", "<fault request=\"ata-direct\" error=\"1117\"/>", resIOError},
                      FaultCase{"io_device_everywhere",
                                "<fault request=\"ata-direct\" error=\"1117\"/>"
                                "<fault request=\"ata-buffered\" error=\"1117\"/>",
                                resIOError}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST(EmulatedSSD, TimedOutCommandFailsTheRequest)
{
    // On SAT, READ DMA EXT goes out inside ATA PASS THROUGH 16; a timeout on it fails the ioctl
    // with 121 and the read fails with it.
    MachineFixture machine(driveXml("transport=\"sat\"", "<fault command=\"0x25\" result=\"timeout\"/>"));
    DeviceOperationManager m(kPath);
    TestSupport::CaptureLog log;
    std::vector<u8> data;
    EXPECT_NE(readSectors(m, 0, 1, data), resOK);
    EXPECT_TRUE(log.contains(Log::llWarning, "ioctl SCSI_PTD failed for ATA PASS THROUGH 16: 121"));
}

TEST(EmulatedSSD, SmartRequestsTrustNoClaimedSize)
{
    MachineFixture machine(driveXml("transport=\"smart\""));
    std::unique_ptr<Platform::Device> device = Platform::openDevice(kPath, Platform::ALL_ACCESS, 7);
    ASSERT_TRUE(device);
    // A 544-byte input and 528-byte output: the output is 16 bytes of header and one 512-byte
    // sector, and the IDENTIFY data starts after the header.
    std::vector<u8> in(544, 0);
    Platform::SendCmdInParams p = {};
    // The claimed size is 0xFFFFFFFF, yet the driver returns only 528 bytes.
    p.bufferSize = 0xFFFFFFFF;
    p.driveRegs.commandReg = 0xEC;
    std::memcpy(in.data(), &p, sizeof(p));
    std::vector<u8> out(528, 0);
    u32 returned = 0;
    ASSERT_TRUE(Platform::deviceIoControl(device.get(), Platform::SMART_RCV_DRIVE_DATA, in.data(), 544, out.data(),
                                          528, &returned));
    EXPECT_EQ(returned, 528u);
    EXPECT_EQ(identifyModelText(out.data() + 16 + kIdentifyModelOffset), "Veldrin Bench 240");
}

namespace {

std::vector<u8> imageBytes(const std::string& image, u64 offset, size_t length)
{
    // Prefilled with 0xEE so a short or failed read cannot pass for image data.
    std::vector<u8> bytes(length, 0xEE);
    int fd = ::open(image.c_str(), O_RDONLY);
    if (fd >= 0) {
        EXPECT_EQ(::pread(fd, bytes.data(), length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
        ::close(fd);
    }
    return bytes;
}

}  // namespace

// A drive of 4096-byte logical blocks announces them (IDENTIFY words 106 and 117-118, READ
// CAPACITY) and counts every address, transfer and TRIM range in them.
TEST(EmulatedSSD, LogicalBlocksOf4096Bytes)
{
    // 2 MiB of 4096-byte blocks is 512 blocks, last LBA 511.
    MachineFixture machine(driveXml("transport=\"sat\" block-size=\"4096\""));
    DeviceOperationManager m(kPath);
    ATACommandIdentifyDevice identify;
    ASSERT_EQ(m.execute(identify), resOK);
    const u8* d = identify.getBuffer();
    // Both the 28-bit count in words 60-61 and the 48-bit count in words 100-101 are given in
    // 4096-byte blocks: 512.
    EXPECT_EQ(word(d, 60) | (word(d, 61) << 16), 512);
    EXPECT_EQ(word(d, 100) | (word(d, 101) << 16), 512);
    // 0x5000 sets bit 14 (word valid) and bit 12 (logical sector longer than 256 words). Words
    // 117-118 give the size in words, 4096 / 2 = 2048.
    EXPECT_EQ(word(d, 106), 0x5000);
    EXPECT_EQ(word(d, 117) | (word(d, 118) << 16), 2048);  // in words
    EXPECT_TRUE(sumsToZero(d));

    SCSICommand capacity(0x25, dirIn, cdb10);
    capacity.setBufferSize(8);
    ASSERT_EQ(m.execute(capacity), resOK);
    const u8* c = capacity.getBuffer();
    EXPECT_EQ((c[0] << 24) | (c[1] << 16) | (c[2] << 8) | c[3], 511);
    EXPECT_EQ((c[4] << 24) | (c[5] << 16) | (c[6] << 8) | c[7], 4096);

    bool failed = true;
    // Two blocks from block 3 land at bytes 3 * 4096 = 12288 through 20479; block 5 stays zero.
    ASSERT_EQ(writeSectors(m, 3, 2, 0xC3, &failed, 4096), resOK);
    ASSERT_FALSE(failed);
    const std::string image = machine.folder() + "/sdb.img";
    EXPECT_EQ(imageBytes(image, 3 * 4096, 2 * 4096), std::vector<u8>(2 * 4096, 0xC3));
    EXPECT_EQ(imageBytes(image, 5 * 4096, 1), std::vector<u8>(1, 0x00));

    ATACommandReadDMAExt read;
    // One 4096-byte block needs eight 512-byte buffer sectors; with the block size set, the
    // command passes isValid.
    read.setLogicalBlockSize(4096);
    read.setBufferSectors(8);
    read.setSectorCount(1);
    read.setLBA(4);
    EXPECT_TRUE(read.isValid());
    ASSERT_EQ(m.execute(read), resOK);
    EXPECT_FALSE(read.hasError());
    EXPECT_EQ(std::vector<u8>(read.getBuffer(), read.getBuffer() + 4096), std::vector<u8>(4096, 0xC3));

    // One block does not fit a 512-byte buffer; a read past the last block is not found.
    std::vector<u8> data;
    u8 error = 0;
    // The helper's 512-byte buffer cannot take one 4096-byte block, so the drive aborts with 0x04.
    ASSERT_EQ(readSectors(m, 4, 1, data, &error), resOK);
    EXPECT_EQ(error, 0x04);
    ATACommandReadDMAExt past;
    past.setLogicalBlockSize(4096);
    past.setBufferSectors(16);
    past.setSectorCount(2);
    // 511 + 2 = 513 passes the 512 blocks, giving error 0x10.
    past.setLBA(511);
    ASSERT_EQ(m.execute(past), resOK);
    EXPECT_EQ(past.getError(), 0x10);

    ATACommandDataSetManagement trim;
    // TRIM ranges count in blocks too: block 3 alone is zeroed and block 4 keeps its 0xC3.
    ASSERT_TRUE(trim.setRange(trim.findFreeEntry(), 3, 1));
    ASSERT_EQ(m.execute(trim), resOK);
    EXPECT_FALSE(trim.hasError());
    EXPECT_EQ(imageBytes(image, 3 * 4096, 4096), std::vector<u8>(4096, 0x00));
    EXPECT_EQ(imageBytes(image, 4 * 4096, 4096), std::vector<u8>(4096, 0xC3));
    ATACommandDataSetManagement outside;
    // 510 + 4 = 514 passes the end.
    outside.setRange(0, 510, 4);
    ASSERT_EQ(m.execute(outside), resOK);
    EXPECT_TRUE(outside.hasError());
}

class FailingWritesByTransport : public ::testing::TestWithParam<const char*> {};

// A write that touches the machine file's failing blocks fails the request with its Windows
// error after writing the blocks before them; other writes and every read go through.
TEST_P(FailingWritesByTransport, WriteFailsWithTheMachineFilesError)
{
    // Writes to sectors 10 and 11 fail with error 1117.
    MachineFixture machine(driveXml(GetParam(), "<fail-writes lba=\"10\" count=\"2\" error=\"1117\"/>"));
    DeviceOperationManager m(kPath);
    const std::string image = machine.folder() + "/sdb.img";
    // Writing 8..11 stops at 10: sectors 8 and 9 hold 0xC3, 10 and 11 stay zero, and the request
    // fails as resIOError.
    EXPECT_EQ(writeSectors(m, 8, 4, 0xC3), resIOError);
    EXPECT_EQ(imageBytes(image, 8 * 512, 2 * 512), std::vector<u8>(2 * 512, 0xC3));
    EXPECT_EQ(imageBytes(image, 10 * 512, 2 * 512), std::vector<u8>(2 * 512, 0x00));

    bool failed = true;
    ASSERT_EQ(writeSectors(m, 12, 4, 0xA5, &failed), resOK);
    EXPECT_FALSE(failed);
    std::vector<u8> data;
    // Reading 9..12 succeeds across the failing sectors: sector 9 holds 0xC3 and sector 12, at
    // offset 3 * 512, holds 0xA5.
    ASSERT_EQ(readSectors(m, 9, 4, data), resOK);
    EXPECT_EQ(data[0], 0xC3);
    EXPECT_EQ(data[3 * 512], 0xA5);
}

INSTANTIATE_TEST_SUITE_P(EmulatedSSD, FailingWritesByTransport,
                         ::testing::Values("transport=\"ata\"", "transport=\"sat\""));

}  // namespace EmulatedSSDTestUnit
