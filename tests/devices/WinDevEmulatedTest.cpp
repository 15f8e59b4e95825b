#include "devices/DevOpFunctions.h"
#include "devices/DeviceOperationManager.h"
#include "devices/WinDev.h"
#include "support/MachineFixture.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "support/CaptureLog.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstring>

namespace WinDevEmulatedTestUnit {  // the unit's own names: test binaries are unity builds

using TestSupport::MachineFixture;

namespace {

// A drive path in the device-interface form, so that the drive has an instance key.
const std::string kPath = "\\\\?\\scsi#disk&ven_veldrin&prod_bench#4&1a2b&0&000100#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
const std::string kInstanceKey = "SYSTEM\\CurrentControlSet\\Enum\\scsi\\disk&ven_veldrin&prod_bench\\4&1a2b&0&000100";

std::string xmlEscaped(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += c == '&' ? std::string("&amp;") : std::string(1, c);
    return out;
}

struct MachineAttributeRow {
    u8 id;
    u16 flags;
    u8 value;
    u8 worst;
    u8 threshold;
    u64 raw;
};

const MachineAttributeRow kAttributes[] = {
    {5, 0x0033, 100, 100, 10, 0},
    {9, 0x0032, 99, 99, 0, 1234},
    {177, 0x0013, 95, 90, 5, 0x0102030405ull},
    {194, 0x0022, 64, 50, 0, 36},
};

std::string driveXml(const std::string& attributes, const std::string& children = std::string())
{
    std::string rows;
    for (const MachineAttributeRow& a : kAttributes)
        rows += "<attribute id=\"" + std::to_string(a.id) + "\" flags=\"" + std::to_string(a.flags) + "\" value=\"" +
                std::to_string(a.value) + "\" worst=\"" + std::to_string(a.worst) + "\" threshold=\"" +
                std::to_string(a.threshold) + "\" raw=\"" + std::to_string(a.raw) + "\"/>";
    return "<drive path=\"" + xmlEscaped(kPath) + "\" image=\"bench.img\" size=\"2M\" model=\"Veldrin Bench 240\" "
           "serial=\"VB24000017\" firmware=\"FW01.2\" " + attributes + ">" + rows + children + "</drive>";
}

u16 word(const u8* data, int n)
{
    return static_cast<u16>(data[2 * n] | (data[2 * n + 1] << 8));
}

// The per-drive registry key the system makes for every disk instance.
void makeInstanceKey()
{
    Platform::HKEY key = nullptr;
    ASSERT_EQ(Platform::regCreateKeyEx(Platform::HKEY_LOCAL_MACHINE, kInstanceKey, 0, Platform::KEY_ALL_ACCESS, &key,
                                       nullptr),
              0);
    Platform::regCloseKey(key);
}

constexpr int N = -1;  // nobody answers: the operation is remembered as unsupported

struct TransportCase {
    const char* transport;
    int smart;     // who answers identify, SMART data, thresholds, SMART logs, self-tests, status
    int logExt;    // who answers READ LOG EXT and SMART WRITE LOG
    int identity;  // who answers getIdentity
    int cache;     // who answers the cache operations
};

void PrintTo(const TransportCase& c, std::ostream* os)
{
    *os << c.transport;
}

class FacadeByTransport : public ::testing::TestWithParam<TransportCase> {};

i32 chosen(int who)
{
    return who == N ? WinDev::WinDev::kNobody : who;
}

// Every operation goes to the implementation the drive's transport allows, and delivers the
// drive's own data through it.
TEST_P(FacadeByTransport, EachOperationReachesTheDrive)
{
    const TransportCase& c = GetParam();
    TestSupport::TempRoot root;
    MachineFixture machine(driveXml(std::string("transport=\"") + c.transport + "\""));
    makeInstanceKey();
    WinDev::WinDev windev(kPath);

    WinDev::DeviceIdentity identity;
    EXPECT_EQ(windev.getIdentity(identity), resOK);
    EXPECT_EQ(windev.getChoice(0), chosen(c.identity));
    EXPECT_EQ(identity.model, "Veldrin Bench 240");
    EXPECT_EQ(identity.serial, "VB24000017");
    EXPECT_EQ(identity.firmwareRevision, "FW01.2");

    u8 data[512] = {};
    Result expected = c.smart == N ? resNotSupported : resOK;
    EXPECT_EQ(windev.identify(data), expected);
    EXPECT_EQ(windev.getChoice(3), chosen(c.smart));
    if (c.smart != N) {
        EXPECT_EQ(DevOp::identifyModelText(data + DevOp::kIdentifyModelOffset), "Veldrin Bench 240");
        EXPECT_EQ(DevOp::identifySerialText(data + DevOp::kIdentifySerialOffset), "VB24000017");
    }
    EXPECT_EQ(windev.enableSMART(), expected);
    bool exceeded = true;
    EXPECT_EQ(windev.smartReturnStatus(exceeded), expected);
    if (c.smart != N) {
        EXPECT_FALSE(exceeded);
    }
    EXPECT_EQ(windev.readSMARTThresholds(data), expected);
    EXPECT_EQ(windev.smartReadLog(0x06, 0, data), expected);
    EXPECT_EQ(windev.getChoice(8), chosen(c.smart));

    u8 page[512];
    for (int i = 0; i < 512; ++i)
        page[i] = static_cast<u8>(i * 7);
    Result logExpected = c.logExt == N ? resNotSupported : resOK;
    EXPECT_EQ(windev.smartWriteLog(0x80, page), logExpected);
    EXPECT_EQ(windev.readLogExt(0x80, 0, data), logExpected);
    if (c.logExt != N) {
        EXPECT_EQ(std::memcmp(data, page, 512), 0);
    }

    WinDev::CacheInformation cache;
    Result cacheExpected = c.cache == N ? resNotSupported : resOK;
    EXPECT_EQ(windev.getCacheInformation(cache), cacheExpected);
    EXPECT_EQ(windev.getChoice(12), chosen(c.cache));
    if (c.cache != N) {
        EXPECT_TRUE(cache.writeCacheEnabled);
        EXPECT_TRUE(cache.readCacheEnabled);
        EXPECT_EQ(windev.setCacheInformation(false), resOK);
        EXPECT_EQ(windev.getCacheInformation(cache), resOK);
        EXPECT_FALSE(cache.writeCacheEnabled);
        EXPECT_FALSE(machine.drive(kPath)->writeCacheEnabled());
        if (c.smart != N) {
            ASSERT_EQ(windev.identify(data), resOK);
            EXPECT_FALSE(word(data, 85) & 0x0020);
        }
    }

    bool orderly = false;
    EXPECT_EQ(windev.getRemovalPolicy(orderly), resOK);
    EXPECT_TRUE(orderly);
    EXPECT_EQ(windev.getChoice(14), 3);
}

INSTANTIATE_TEST_SUITE_P(WinDev, FacadeByTransport,
                         ::testing::Values(TransportCase{"ata", 0, 0, 0, 2}, TransportCase{"ata-buffered", 0, 0, 0, 2},
                                           TransportCase{"sat", 0, 0, 0, 2}, TransportCase{"smart", 1, N, 1, 2},
                                           TransportCase{"scsi", N, N, 2, 2}, TransportCase{"none", N, N, 2, N}),
                         [](const ::testing::TestParamInfo<TransportCase>& info) {
                             std::string name = info.param.transport;
                             for (char& ch : name)
                                 if (ch == '-')
                                     ch = '_';
                             return name;
                         });


class SmartTransports : public ::testing::TestWithParam<const char*> {};

// The attribute table decodes to the machine file's rows (id, flags, value, worst, 48-bit raw
// value, threshold) and both sectors carry their checksum.
TEST_P(SmartTransports, AttributeTableMatchesTheMachineFile)
{
    MachineFixture machine(driveXml(std::string("transport=\"") + GetParam() + "\""));
    WinDev::WinDev windev(kPath);
    u8 values[512] = {};
    u8 thresholds[512] = {};
    ASSERT_EQ(windev.readSMARTData(values), resOK);
    ASSERT_EQ(windev.readSMARTThresholds(thresholds), resOK);
    u8 sum = 0;
    for (u8 b : values)
        sum = static_cast<u8>(sum + b);
    EXPECT_EQ(sum, 0);
    for (size_t i = 0; i < std::size(kAttributes); ++i) {
        const MachineAttributeRow& a = kAttributes[i];
        const u8* e = values + 2 + 12 * i;
        const u8* t = thresholds + 2 + 12 * i;
        u64 raw = 0;
        for (int b = 0; b < 6; ++b)
            raw |= static_cast<u64>(e[5 + b]) << (8 * b);
        EXPECT_EQ(e[0], a.id);
        EXPECT_EQ(e[1] | (e[2] << 8), a.flags);
        EXPECT_EQ(e[3], a.value);
        EXPECT_EQ(e[4], a.worst);
        EXPECT_EQ(raw, a.raw);
        EXPECT_EQ(t[0], a.id);
        EXPECT_EQ(t[1], a.threshold);
    }
    EXPECT_EQ(values[2 + 12 * std::size(kAttributes)], 0);
}

// A short self-test starts, runs, is aborted by the host, and the self-test log says so.
TEST_P(SmartTransports, SelfTestStartsAndIsAborted)
{
    MachineFixture machine(driveXml(std::string("transport=\"") + GetParam() + "\""));
    WinDev::WinDev windev(kPath);
    u8 data[512] = {};
    ASSERT_EQ(windev.smartExecuteOfflineImmediate(0x01), resOK);
    ASSERT_EQ(windev.readSMARTData(data), resOK);
    EXPECT_EQ(data[363] & 0xF0, 0xF0);
    ASSERT_EQ(windev.smartExecuteOfflineImmediate(0x7F), resOK);
    ASSERT_EQ(windev.readSMARTData(data), resOK);
    EXPECT_EQ(data[363], 0x10);
    ASSERT_EQ(windev.smartReadLog(0x06, 0, data), resOK);
    EXPECT_EQ(data[2], 0x01);
    EXPECT_EQ(data[3], 0x10);
    EXPECT_EQ(data[508], 1);
}

TEST_P(SmartTransports, ThresholdExceededIsReported)
{
    MachineFixture machine(driveXml(std::string("transport=\"") + GetParam() + "\" threshold-exceeded=\"yes\""));
    WinDev::WinDev windev(kPath);
    bool exceeded = false;
    EXPECT_EQ(windev.smartReturnStatus(exceeded), resOK);
    EXPECT_TRUE(exceeded);
}

// A drive that aborts SMART READ DATA and SMART RETURN STATUS: the caller gets failures and a
// zeroed buffer, never the stale contents as data or a healthy verdict.
TEST_P(SmartTransports, AbortedCommandIsAFailure)
{
    MachineFixture machine(driveXml(std::string("transport=\"") + GetParam() + "\"",
                                    "<fault command=\"0xB0\" features=\"0xD0\" result=\"abort\"/>"
                                    "<fault command=\"0xB0\" features=\"0xDA\" result=\"abort\"/>"));
    WinDev::WinDev windev(kPath);
    // The ATA commands, asked first on every transport, zero what they fail to deliver.
    u8 data[512];
    std::memset(data, 0xAB, sizeof(data));
    EXPECT_EQ(windev.readSMARTData(data), resIOError);
    EXPECT_EQ(data[0], 0);
    EXPECT_EQ(data[511], 0);
    bool exceeded = false;
    EXPECT_EQ(windev.smartReturnStatus(exceeded), resIOError);
    EXPECT_FALSE(exceeded);
    EXPECT_EQ(windev.readSMARTThresholds(data), resOK);
}

INSTANTIATE_TEST_SUITE_P(WinDev, SmartTransports, ::testing::Values("ata", "sat", "smart"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST(WinDevOnEmulatedSSD, AbortedCommandsLeaveTheCallersBuffersAsTheyWere)
{
    MachineFixture machine(driveXml("transport=\"ata\" smart=\"off\""));
    WinDev::WinDev windev(kPath);
    u8 data[512];
    std::memset(data, 0xAB, sizeof(data));
    EXPECT_EQ(windev.readSMARTThresholds(data), resIOError);
    EXPECT_EQ(data[0], 0);
    EXPECT_EQ(data[362], 0);
    EXPECT_EQ(data[363], 0xAB);
    std::memset(data, 0xAB, sizeof(data));
    EXPECT_EQ(windev.smartReadLog(0x06, 0, data), resIOError);
    EXPECT_EQ(data[0], 0xAB);
}

// Host-specific logs have 16 pages: pages are read by their full number, never by its low
// byte alone, and a SMART log read too long for the sector count never reaches the drive.
TEST(WinDevOnEmulatedSSD, LogPagesAreAddressedInFull)
{
    // Any SMART READ LOG that reached the drive would time out.
    MachineFixture machine(driveXml("transport=\"ata\"", "<fault command=\"0xB0\" features=\"0xD5\" result=\"timeout\"/>"));
    WinDev::WinDev windev(kPath);
    u8 page[512];
    for (int i = 0; i < 512; ++i)
        page[i] = static_cast<u8>(255 - i);
    ASSERT_EQ(windev.smartWriteLog(0x81, page), resOK);
    u8 data[512] = {};
    ASSERT_EQ(windev.readLogExt(0x81, 0, data), resOK);
    EXPECT_EQ(std::memcmp(data, page, 512), 0);
    ASSERT_EQ(windev.readLogExt(0x81, 1, data), resOK);
    EXPECT_EQ(data[0], 0);
    std::memset(data, 0xCD, sizeof(data));
    EXPECT_EQ(windev.readLogExt(0x81, 256, data), resIOError);
    EXPECT_EQ(data[0], 0xCD);
    EXPECT_EQ(windev.readLogExt(0x81, 0x10000, data), resInvalidParameter);

    TestSupport::CaptureLog log;
    EXPECT_EQ(windev.smartReadLog(0x81, 255, data), resInvalidParameter);
    EXPECT_EQ(windev.smartReadLog(0x81, 1000, data), resInvalidParameter);
    EXPECT_FALSE(log.contains("READ LOG (129"));
    Result reached = windev.smartReadLog(0x81, 0, data);
    EXPECT_NE(reached, resOK);
    EXPECT_NE(reached, resInvalidParameter);
}

TEST(WinDevOnEmulatedSSD, SmartLogPagesAreReadFromTheLogsStart)
{
    for (const char* transport : {"ata", "smart"}) {
        MachineFixture machine(driveXml(std::string("transport=\"") + transport + "\""));
        WinDev::WinDev windev(kPath);
        u8 data[512] = {};
        ASSERT_EQ(windev.smartReadLog(0x00, 0, data), resOK) << transport;
        EXPECT_EQ(data[2 * 0x80], 16) << transport;
        ASSERT_EQ(windev.smartReadLog(0x82, 3, data), resOK) << transport;
        EXPECT_EQ(windev.smartReadLog(0x82, 16, data), resIOError) << transport;
    }
}

// The SMART request's driver status is judged: a SMART log the drive does not have fails.
TEST(WinDevOnEmulatedSSD, DriverStatusErrorIsAFailure)
{
    MachineFixture machine(driveXml("transport=\"smart\""));
    WinDev::WinDev windev(kPath);
    u8 data[512];
    std::memset(data, 0xAB, sizeof(data));
    TestSupport::CaptureLog log;
    EXPECT_EQ(windev.smartReadLog(0x30, 0, data), resIOError);
    EXPECT_EQ(data[0], 0xAB);
    EXPECT_TRUE(log.contains(Log::llError, " DIOCTL SMART_RCV_DRIVE_DATA SMART_READ_LOG: driver error 1, IDE error 4"));
}

TEST(WinDevOnEmulatedSSD, WriteCacheSwitchesBothWaysAndShowsInIdentify)
{
    MachineFixture machine(driveXml("transport=\"sat\" write-cache=\"off\""));
    WinDev::WinDev windev(kPath);
    WinDev::CacheInformation cache;
    ASSERT_EQ(windev.getCacheInformation(cache), resOK);
    EXPECT_FALSE(cache.writeCacheEnabled);
    EXPECT_FALSE(cache.parametersSavable);
    ASSERT_EQ(windev.setCacheInformation(true), resOK);
    ASSERT_EQ(windev.getCacheInformation(cache), resOK);
    EXPECT_TRUE(cache.writeCacheEnabled);
    u8 data[512] = {};
    ASSERT_EQ(windev.identify(data), resOK);
    EXPECT_TRUE(word(data, 85) & 0x0020);
}

struct CacheFaultCase {
    const char* name;
    std::string fault;
    Result get;
    Result set;
    bool switched;
};

void PrintTo(const CacheFaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class CacheFaults : public ::testing::TestWithParam<CacheFaultCase> {};

// A driver that does not know the cache requests answers "not supported"; any other failure is
// the answer; a failed read never sends the switch.
TEST_P(CacheFaults, FailuresOfTheCacheRequests)
{
    const CacheFaultCase& c = GetParam();
    MachineFixture machine(driveXml("transport=\"ata\"", c.fault));
    WinDev::WinDev windev(kPath);
    EXPECT_EQ(windev.setCacheInformation(false), c.set);
    EXPECT_EQ(machine.drive(kPath)->writeCacheEnabled(), !c.switched);
    WinDev::CacheInformation cache;
    EXPECT_EQ(windev.getCacheInformation(cache), c.get);
}

INSTANTIATE_TEST_SUITE_P(
    WinDev, CacheFaults,
    ::testing::Values(
        CacheFaultCase{"read_unknown", "<fault request=\"get-cache\" error=\"1\"/>", resNotSupported, resNotSupported,
                       false},
        CacheFaultCase{"read_io_error", "<fault request=\"get-cache\" error=\"1117\"/>", resIOError, resIOError,
                       false},
        CacheFaultCase{"switch_refused", "<fault request=\"set-cache\" error=\"1117\"/>", resOK, resIOError, false},
        CacheFaultCase{"drive_aborts_switch", "<fault command=\"0xEF\" result=\"abort\"/>", resOK, resIOError,
                       false}),
    [](const ::testing::TestParamInfo<CacheFaultCase>& info) { return std::string(info.param.name); });

// Over the failure prediction (a drive reached by SCSI only through this request): SMART data
// and the verdict, healthy and exceeded.
TEST(WinDevOnEmulatedSSD, FailurePredictionGivesDataAndVerdict)
{
    for (bool exceeded : {false, true}) {
        MachineFixture machine(driveXml(std::string("transport=\"ata\" threshold-exceeded=\"") +
                                        (exceeded ? "yes" : "no") + "\"",
                                        "<fault request=\"ata-direct\" error=\"1\"/><fault request=\"ata-buffered\" "
                                        "error=\"1\"/><fault request=\"scsi\" error=\"1\"/><fault request=\"smart\" "
                                        "error=\"1\"/>"));
        WinDev::WinDev windev(kPath);
        u8 data[512] = {};
        ASSERT_EQ(windev.readSMARTData(data), resOK);
        EXPECT_EQ(windev.getChoice(5), 2);
        EXPECT_EQ(data[2], 5);
        EXPECT_EQ(data[2 + 12 * 3], 194);
        bool verdict = !exceeded;
        ASSERT_EQ(windev.smartReturnStatus(verdict), resOK);
        EXPECT_EQ(verdict, exceeded);
    }
}

// The removal policy is kept in the drive's instance key: absent reads as orderly removal, and
// what is written reads back.
TEST(WinDevOnEmulatedSSD, RemovalPolicyReadAndWritten)
{
    TestSupport::TempRoot root;
    MachineFixture machine(driveXml("transport=\"ata\""));
    makeInstanceKey();
    WinDev::WinDev windev(kPath);
    bool orderly = false;
    ASSERT_EQ(windev.getRemovalPolicy(orderly), resOK);
    EXPECT_TRUE(orderly);
    ASSERT_EQ(windev.setRemovalPolicy(false), resOK);
    ASSERT_EQ(windev.getRemovalPolicy(orderly), resOK);
    EXPECT_FALSE(orderly);

    Platform::HKEY key = nullptr;
    ASSERT_EQ(Platform::regOpenKeyEx(Platform::HKEY_LOCAL_MACHINE, kInstanceKey + "\\Device Parameters\\Classpnp", 0,
                                     Platform::KEY_READ, &key),
              0);
    u32 type = 0;
    u32 value = 0;
    u32 length = sizeof(value);
    EXPECT_EQ(Platform::regQueryValueEx(key, "UserRemovalPolicy", &type, reinterpret_cast<u8*>(&value), &length), 0);
    Platform::regCloseKey(key);
    EXPECT_EQ(type, Platform::REG_DWORD);
    EXPECT_EQ(value, 3u);

    ASSERT_EQ(windev.setRemovalPolicy(true), resOK);
    ASSERT_EQ(windev.getRemovalPolicy(orderly), resOK);
    EXPECT_TRUE(orderly);
}

// A Linux drive path has no instance key: the policy is not supported for that drive.
TEST(WinDevOnEmulatedSSD, RemovalPolicyOfAPlainDevicePathIsNotSupported)
{
    MachineFixture machine("<drive path=\"/dev/veldrin/sda\" image=\"sda.img\" size=\"1M\"/>");
    WinDev::WinDev windev("/dev/veldrin/sda");
    TestSupport::CaptureLog log;
    bool orderly = false;
    EXPECT_EQ(windev.getRemovalPolicy(orderly), resNotSupported);
    EXPECT_EQ(windev.setRemovalPolicy(true), resNotSupported);
    EXPECT_TRUE(log.contains(Log::llError, "/dev/veldrin/sda Unexpected path format"));
}

// A failed request carries its cause up beside its result: the OS error of a failed device
// request, the sense of a command that the translation layer answered with CHECK CONDITION, the
// failed open of the device. The log gives each in one line.
TEST(WinDevOnEmulatedSSD, AFailureCarriesItsCauseToTheCallerAndTheLog)
{
    {
        SCOPED_TRACE("a device request that fails with an OS error");
        MachineFixture machine(driveXml("transport=\"ata\"", "<fault request=\"get-cache\" error=\"1117\"/>"));
        TestSupport::CaptureLog log;
        WinDev::WinDev windev(kPath);
        WinDev::CacheInformation cache;
        ASSERT_EQ(windev.getCacheInformation(cache), resIOError);
        const Utils::ErrorInfo& cause = windev.lastCause();
        EXPECT_EQ(cause.result, resIOError);
        EXPECT_EQ(cause.osError, Platform::ERROR_IO_DEVICE);
        EXPECT_EQ(cause.what, "IOCTL_DISK_GET_CACHE_INFORMATION on " + kPath);
        EXPECT_TRUE(log.contains(Log::llError, "IOCTL_DISK_GET_CACHE_INFORMATION: 1117 ("));
        // The next operation that succeeds clears it.
        u8 identify[512] = {};
        ASSERT_EQ(windev.identify(identify), resOK);
        EXPECT_FALSE(windev.lastCause().failed());
    }
    {
        SCOPED_TRACE("a command aborted behind a SCSI translation layer");
        MachineFixture machine(driveXml("transport=\"sat\"", "<fault command=\"0xB0\" result=\"abort\"/>"));
        TestSupport::CaptureLog log;
        WinDev::WinDev windev(kPath);
        u8 data[512] = {};
        ASSERT_EQ(windev.readSMARTData(data), resIOError);
        const Utils::ErrorInfo& cause = windev.lastCause();
        EXPECT_EQ(cause.result, resIOError);
        EXPECT_EQ(cause.osError, 0);
        ASSERT_TRUE(cause.sense.has_value()) << cause;
        EXPECT_EQ(cause.sense->key, 0xB) << "ABORTED COMMAND";
        EXPECT_NE(Utils::describeError(cause).find("sense B/"), std::string::npos) << cause;
        // A page shows the sense in words, the raw code after them.
        const std::string reason = Utils::errorReason(cause);
        EXPECT_EQ(reason.rfind("The drive aborted the command", 0), 0u) << reason;
        EXPECT_NE(reason.find(" [B/"), std::string::npos) << reason;
    }
    {
        SCOPED_TRACE("a device that cannot be opened");
        MachineFixture machine(driveXml("transport=\"ata\""));
        DevOp::DeviceOperationManager missing("/dev/veldrin/sdz");
        EXPECT_EQ(missing.getPersistentResult(), resNotFound);
        EXPECT_EQ(missing.getPersistentCause().osError, Platform::ERROR_FILE_NOT_FOUND);
        DevOp::ATACommandIdentifyDevice identify;
        EXPECT_EQ(missing.execute(identify), resNotFound);
        EXPECT_EQ(identify.cause().osError, Platform::ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(identify.cause().what, "open /dev/veldrin/sdz");
    }
}

}  // namespace

}  // namespace WinDevEmulatedTestUnit
