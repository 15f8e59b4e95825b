// SMARTDevice on emulated SSDs: identity, attribute table and status over each transport, the
// log-page cache, the SCT vendor exchange, and what reaches the drive (command counts).
#include "drives/SMARTDevice.h"
#include "drives/SMARTDeviceFixture.h"
#include "support/CaptureLog.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace SMARTDeviceTestUnit {  // the unit's own names: test binaries are unity builds

using TestSupport::ManualClock;
using TestSupport::SMARTMachine;

namespace {

constexpr u8 kSmart = 0xB0;
constexpr int kReadData = 0xD0;
constexpr int kReadLog = 0xD5;
constexpr int kWriteLog = 0xD6;
constexpr int kEnable = 0xD8;
constexpr int kDisable = 0xD9;

struct AttributeRow {
    u8 id;
    u16 flags;
    u8 value;
    u8 worst;
    u8 threshold;
    u64 raw;
    const char* name;  // through the shipped definitions
};

// Written out of order, with one ID the definitions do not know.
const AttributeRow kRows[] = {
    {241, 0x0032, 99, 99, 0, 58822741504ull, "LBASectorsWritten"},
    {9, 0x0032, 97, 97, 0, 14210, "PowerOnHours"},
    {5, 0x0033, 100, 100, 10, 3, "ReallocatedSectorsCount"},
    {250, 0x0000, 100, 100, 0, 0x010203040506ull, "250"},
    {194, 0x0022, 62, 45, 0, 38, "Temperature"},
};

std::string attributeXml(const AttributeRow& a, u8 value)
{
    return "<attribute id=\"" + std::to_string(a.id) + "\" flags=\"" + std::to_string(a.flags) + "\" value=\"" +
           std::to_string(value) + "\" worst=\"" + std::to_string(a.worst) + "\" threshold=\"" +
           std::to_string(a.threshold) + "\" raw=\"" + std::to_string(a.raw) + "\"/>";
}

// The rows; with worn, attribute 5 has fallen to its threshold.
std::string rowsXml(bool worn = false)
{
    std::string xml;
    for (const AttributeRow& a : kRows)
        xml += attributeXml(a, worn && a.id == 5 ? a.threshold : a.value);
    return xml;
}

const std::string kIdentity = "model=\"Veldrin Test SSD 120GB\" serial=\"VT0001\" firmware=\"T1.0\" ";
constexpr u64 kCapacity = 2u << 20;

class ByTransport : public ::testing::TestWithParam<const char*> {};

// The identity and the attribute table are the machine file's, named through the shipped
// definitions and sorted by ID; the status follows the thresholds.
TEST_P(ByTransport, IdentityAttributesAndStatusComeFromTheDrive)
{
    auto registry = TestSupport::shippedRegistry();
    for (bool worn : {false, true}) {
        SCOPED_TRACE(worn ? "worn" : "healthy");
        SMARTMachine machine(kIdentity + "transport=\"" + GetParam() + "\"", rowsXml(worn));
        ManualClock clock;
        SMARTDevice device(registry.get(), SMARTMachine::kDrivePath, kCapacity, clock);
        EXPECT_EQ(device.model(), "Veldrin Test SSD 120GB");
        EXPECT_EQ(device.serial(), "VT0001");
        EXPECT_EQ(device.firmware(), "T1.0");
        EXPECT_TRUE(device.isSmartUsable());
        EXPECT_EQ(device.refresh(), resOK);
        EXPECT_EQ(device.smartStatus(), worn ? 1 : 0);

        const auto& values = device.attributeValues();
        ASSERT_EQ(values.size(), std::size(kRows));
        for (size_t i = 1; i < values.size(); ++i)
            EXPECT_LT(values[i - 1]->id(), values[i]->id());
        for (const AttributeRow& row : kRows) {
            auto it = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v->id() == row.id; });
            ASSERT_NE(it, values.end()) << int(row.id);
            const SMARTAttributeValue& v = **it;
            EXPECT_EQ(v.name(), row.name);
            EXPECT_EQ(v.current(), worn && row.id == 5 ? row.threshold : row.value);
            EXPECT_EQ(v.isPrefailure(), (row.flags & 1) != 0);
            EXPECT_EQ(v.entry()[4], row.worst);
            u64 raw = 0;
            for (int b = 5; b >= 0; --b)
                raw = (raw << 8) | v.entry()[5 + static_cast<size_t>(b)];
            EXPECT_EQ(raw, row.raw) << row.name;
            EXPECT_TRUE(v.hasThreshold());
            EXPECT_EQ(v.threshold(), row.threshold);
        }
        // Decoded by the definition's layouts: PowerOnHours keeps four raw bytes, Temperature two.
        EXPECT_EQ(values[1]->value("Raw"), 14210);
        EXPECT_EQ(values[2]->value("Raw"), 38);
        EXPECT_EQ(values[3]->value("Raw"), 58822741504ll);
    }
}

INSTANTIATE_TEST_SUITE_P(SMARTDevice, ByTransport, ::testing::Values("ata", "sat", "smart"));

// The service's device has no definitions: identity and status all the same, no attributes.
TEST(SMARTDevice, EmptyRegistryStillGivesIdentityAndStatus)
{
    Registry empty;
    SMARTMachine machine(kIdentity, rowsXml(true));
    ManualClock clock;
    SMARTDevice device(&empty, SMARTMachine::kDrivePath, kCapacity, clock);
    EXPECT_EQ(device.model(), "Veldrin Test SSD 120GB");
    EXPECT_TRUE(device.isSmartUsable());
    EXPECT_EQ(device.smartStatus(), 1);
    EXPECT_TRUE(device.attributeValues().empty());
    EXPECT_EQ(device.readSmartData(), resOK);
    EXPECT_TRUE(device.attributeValues().empty());
}

// A drive that answers no ATA command: the identity comes from the storage query, SMART is not
// usable.
TEST(SMARTDevice, DriveWithoutAtaIsNotUsable)
{
    SMARTMachine machine(kIdentity + "transport=\"none\"", rowsXml());
    ManualClock clock;
    SMARTDevice device(nullptr, SMARTMachine::kDrivePath, kCapacity, clock);
    EXPECT_FALSE(device.isSmartUsable());
    EXPECT_EQ(device.refresh(), resInvalidRequestType);
    EXPECT_EQ(device.readSmartData(), resInvalidRequestType);
    EXPECT_EQ(device.model(), "Veldrin Test SSD 120GB");
    EXPECT_EQ(device.smartStatus(), 2);
    EXPECT_EQ(machine.drive()->commandCount(0xB0), 0u);
}

// Only a drive whose SMART was off before this object switched it on is switched off again;
// a failed SMART READ DATA retried after ENABLE does not count.
TEST(SMARTDevice, DisablesSmartOnlyWhereItSwitchedItOn)
{
    struct Case {
        const char* name;
        std::string attributes;
        std::string children;
        u32 enables;
        u32 disables;
        bool smartOnAfterwards;
    };
    const std::string readFails = "<fault command=\"0xB0\" features=\"0xD0\" result=\"abort\"/>";
    const Case cases[] = {
        {"SMART on", "", "", 2, 0, true},
        // IDENTIFY, ENABLE, ENABLE, THRESHOLDS, READ DATA fails, ENABLE, READ DATA fails.
        {"SMART data fails", "", readFails, 3, 0, true},
        {"SMART off", "smart=\"off\"", "", 2, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SMARTMachine machine(kIdentity + c.attributes, rowsXml() + c.children);
        auto drive = machine.drive();
        {
            ManualClock clock;
            SMARTDevice device(nullptr, SMARTMachine::kDrivePath, kCapacity, clock);
            EXPECT_TRUE(device.isSmartUsable());
            EXPECT_EQ(drive->commandCount(kSmart, kEnable), c.enables);
        }
        EXPECT_EQ(drive->commandCount(kSmart, kDisable), c.disables);
        EXPECT_EQ(drive->smartEnabled(), c.smartOnAfterwards);
    }
}

// Pages are kept for ten whole seconds, failures as well; the removal is logged.
TEST(SMARTDevice, LogPagesAreCachedForTenSeconds)
{
    SMARTMachine machine(kIdentity + "sct=\"on\" rotation=\"7200\" percentage-used=\"5\" temperature=\"40\"",
                         rowsXml() + "<fault command=\"0xB0\" features=\"0xD5\" lba-low=\"0x04\" result=\"abort\"/>");
    auto drive = machine.drive();
    ManualClock clock;
    SMARTDevice device(nullptr, SMARTMachine::kDrivePath, kCapacity, clock);
    drive->resetCommandCounts();
    TestSupport::CaptureLog log;

    SMARTDevice::Sector page{};
    EXPECT_EQ(device.readLogPage(0xE0, 0, page.data()), resOK);
    EXPECT_EQ(page[200], 40);
    u32 directoryReads = drive->commandCount(kSmart, kReadLog, 0x00);
    EXPECT_EQ(directoryReads, 1u);
    EXPECT_EQ(drive->commandCount(kSmart, kReadLog, 0xE0), 1u);
    page.fill(0);
    clock.advanceSeconds(10);
    EXPECT_EQ(device.readLogPage(0xE0, 0, page.data()), resOK);
    EXPECT_EQ(page[200], 40);
    EXPECT_EQ(drive->commandCount(kSmart, kReadLog, 0xE0), 1u);
    EXPECT_FALSE(log.contains("removed cached log page"));

    // A failed read is answered from the cache too.
    EXPECT_EQ(device.readLogPage(0x04, 7, page.data()), resIOError);
    EXPECT_EQ(device.readLogPage(0x04, 7, page.data()), resIOError);
    EXPECT_EQ(drive->commandCount(kSmart, kReadLog, 0x04), 1u);

    clock.advanceSeconds(1);
    EXPECT_EQ(device.readLogPage(0xE0, 0, page.data()), resOK);
    EXPECT_EQ(drive->commandCount(kSmart, kReadLog, 0xE0), 2u);
    EXPECT_TRUE(log.contains(Log::llDebug, "/dev/veldrin/sda removed cached log page 224,0 with TS "));

    // A log the directory lacks is refused without a read; the directory is read once.
    EXPECT_EQ(device.readLogPage(0x30, 0, page.data()), resNotSupported);
    EXPECT_EQ(drive->commandCount(kSmart, kReadLog, 0x30), 0u);
    EXPECT_EQ(drive->commandCount(kSmart, kReadLog, 0x00), directoryReads);
}

// The age of a cached page is the time that passed, not the wall clock's difference: a wall
// clock set back a day does not keep the page for that day.
TEST(SMARTDevice, LogPageAgeIgnoresAWallClockSetBack)
{
    SMARTMachine machine(kIdentity + "sct=\"on\" rotation=\"7200\" temperature=\"40\"", rowsXml());
    auto drive = machine.drive();
    ManualClock clock;
    SMARTDevice device(nullptr, SMARTMachine::kDrivePath, kCapacity, clock);
    drive->resetCommandCounts();

    SMARTDevice::Sector page{};
    EXPECT_EQ(device.readLogPage(0xE0, 0, page.data()), resOK);
    clock.setWallClockBack(86400);
    clock.advanceSeconds(10);
    EXPECT_EQ(device.readLogPage(0xE0, 0, page.data()), resOK);
    EXPECT_EQ(drive->commandCount(kSmart, kReadLog, 0xE0), 1u);
    clock.advanceSeconds(1);
    EXPECT_EQ(device.readLogPage(0xE0, 0, page.data()), resOK);
    EXPECT_EQ(drive->commandCount(kSmart, kReadLog, 0xE0), 2u);
}

TEST(SMARTDevice, LogPagesNeedSct)
{
    SMARTMachine machine(kIdentity + "percentage-used=\"5\"", rowsXml());
    ManualClock clock;
    SMARTDevice device(nullptr, SMARTMachine::kDrivePath, kCapacity, clock);
    SMARTDevice::Sector page{};
    EXPECT_EQ(device.readLogPage(0x04, 7, page.data()), resNotSupported);
    EXPECT_EQ(machine.drive()->commandCount(kSmart, kReadLog), 0u);
    EXPECT_EQ(device.readGplLogPage(page.data()), resOK);
    EXPECT_EQ(page[8], 5);
}

// The configuration id: the vendor command through the SCT logs, waiting 200 ms between status
// reads while the drive is busy, ten reads at most; drive-supplied text stays within its page.
TEST(SMARTDevice, ConfigurationIdThroughTheSctExchange)
{
    struct Case {
        const char* name;
        std::string attributes;
        Result result;
        std::string id;
        u32 statusReads;
        size_t sleeps;
    };
    const std::string filled(496, '7');  // fills the page to its end without a NUL
    const Case cases[] = {
        {"answered", "configuration-id=\"1234\"", resOK, "1234", 1, 0},
        {"busy twice", "configuration-id=\"1234\" sct-busy-reads=\"2\"", resOK, "1234", 3, 2},
        {"busy too long", "configuration-id=\"1234\" sct-busy-reads=\"1000\"", resTimeout, "", 10, 9},
        {"zero", "configuration-id=\"0\"", resOK, "", 1, 0},
        {"not a number", "configuration-id=\"abc\"", resOK, "", 1, 0},
        {"no NUL", "configuration-id=\"" + filled + "\"", resOK, filled, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SMARTMachine machine(kIdentity + "sct=\"on\" " + c.attributes, rowsXml());
        ManualClock clock;
        SMARTDevice device(nullptr, SMARTMachine::kDrivePath, kCapacity, clock);
        EXPECT_EQ(device.sandForceConfigurationId(), c.id);
        EXPECT_EQ(machine.drive()->commandCount(kSmart, kWriteLog, 0xE0), 1u);
        EXPECT_EQ(machine.drive()->commandCount(kSmart, kReadLog, 0xE0), c.statusReads);
        EXPECT_EQ(clock.sleeps(), std::vector<u32>(c.sleeps, 200));
        machine.drive()->resetCommandCounts();
        EXPECT_EQ(device.readSandForceConfigurationId(), c.result);
    }
}

// A rotating drive gets no vendor command.
TEST(SMARTDevice, NoVendorCommandToARotatingDrive)
{
    SMARTMachine machine(kIdentity + "sct=\"on\" rotation=\"7200\" configuration-id=\"1234\"", rowsXml());
    ManualClock clock;
    SMARTDevice device(nullptr, SMARTMachine::kDrivePath, kCapacity, clock);
    EXPECT_EQ(device.sandForceConfigurationId(), "");
    EXPECT_EQ(device.readSandForceConfigurationId(), resNotSupported);
    EXPECT_EQ(machine.drive()->commandCount(kSmart, kWriteLog), 0u);
}

// A handle let go is opened again by the next query.
TEST(SMARTDevice, ClosedHandleReopens)
{
    SMARTMachine machine(kIdentity, rowsXml());
    ManualClock clock;
    SMARTDevice device(nullptr, SMARTMachine::kDrivePath, kCapacity, clock);
    EXPECT_EQ(device.devicePath(), SMARTMachine::kDrivePath);
    device.closeHandle();
    EXPECT_EQ(device.refresh(), resOK);
    EXPECT_EQ(machine.drive()->commandCount(kSmart, kReadData), 2u);
}

}  // namespace

}  // namespace SMARTDeviceTestUnit
