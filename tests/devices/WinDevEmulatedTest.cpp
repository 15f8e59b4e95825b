#include "devices/DevOpFunctions.h"
#include "devices/WinDev.h"
#include "devices/MachineFixture.h"
#include "platform/Registry.h"
#include "support/CaptureLog.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstring>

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

}  // namespace
