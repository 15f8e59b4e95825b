// The health values of SMARTDevice on emulated SSDs: temperatures from the SCT status or the
// Temperature attribute, percentage used from the Device Statistics log over both log commands,
// the vendor life estimate, power-on hours and gigabytes written.
#include "drives/SMARTDevice.h"
#include "drives/SMARTDeviceFixture.h"

#include <gtest/gtest.h>

namespace SMARTHealthTestUnit {  // the unit's own names: test binaries are unity builds

using TestSupport::ManualClock;
using TestSupport::SMARTMachine;

namespace {

constexpr u64 kCapacity = 2u << 20;

std::string attribute(int id, u64 raw)
{
    return "<attribute id=\"" + std::to_string(id) + "\" flags=\"0x0032\" value=\"100\" worst=\"100\" raw=\"" +
           std::to_string(raw) + "\"/>";
}

// Temperature attribute: 36 degrees now, 18 the lowest, 55 the highest (Raw[2],Min[2],Max[2]).
const std::string kTemperatureAttribute = attribute(194, 36ull | (18ull << 16) | (55ull << 32));

class HealthValues : public ::testing::Test {
protected:
    std::unique_ptr<Registry> m_registry = TestSupport::shippedRegistry();
    ManualClock m_clock;
};

TEST_F(HealthValues, Temperature)
{
    struct Case {
        const char* name;
        std::string attributes;
        int current, lowest, highest;
    };
    const Case cases[] = {
        // Signed bytes: 0xFB is five degrees below zero.
        {"SCT status", "sct=\"on\" temperature=\"41\" temperature-min=\"0xFB\" temperature-max=\"60\"", 41, -5, 60},
        {"SCT says not reported", "sct=\"on\" temperature=\"0x80\" temperature-min=\"10\"", 36, 18, 55},
        {"no SCT", "sct=\"off\" temperature=\"41\"", 36, 18, 55},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SMARTMachine machine("model=\"Veldrin Test SSD\" rotation=\"7200\" " + c.attributes, kTemperatureAttribute);
        SMARTDevice device(m_registry.get(), SMARTMachine::kDrivePath, kCapacity, m_clock);
        EXPECT_TRUE(device.updateTemperature());
        EXPECT_EQ(device.temperature(), c.current);
        EXPECT_EQ(device.temperatureMin(), c.lowest);
        EXPECT_EQ(device.temperatureMax(), c.highest);
        EXPECT_FALSE(device.updateTemperature());
    }
}

TEST_F(HealthValues, TemperatureWithoutAttributesStaysUnknown)
{
    SMARTMachine machine("model=\"Veldrin Test SSD\"", "");
    SMARTDevice device(m_registry.get(), SMARTMachine::kDrivePath, kCapacity, m_clock);
    EXPECT_FALSE(device.updateTemperature());
    EXPECT_EQ(device.temperature(), 0);
}

// Page 7 of the Device Statistics log: through SMART READ LOG where the drive has SCT, else
// through READ LOG EXT; taken only when supported and valid.
TEST_F(HealthValues, PercentageUsed)
{
    struct Case {
        const char* name;
        std::string attributes;
        std::string faults;
        bool changed;
        int percentage;
        u32 smartLogReads;  // SMART READ LOG of log 4
        u32 extLogReads;    // READ LOG EXT of log 4
    };
    const std::string smartLogFails = "<fault command=\"0xB0\" features=\"0xD5\" lba-low=\"0x04\" result=\"abort\"/>";
    const Case cases[] = {
        {"SMART READ LOG", "sct=\"on\" percentage-used=\"12\"", "", true, 12, 1, 0},
        {"READ LOG EXT", "percentage-used=\"12\"", "", true, 12, 0, 1},
        {"not valid", "percentage-used=\"12\" percentage-used-flags=\"0x80\"", "", false, -1, 0, 1},
        {"not supported", "percentage-used=\"12\" percentage-used-flags=\"0x40\"", "", false, -1, 0, 1},
        {"no statistics log", "sct=\"on\"", "", false, -1, 0, 0},
        // A read error is not a missing log: no second way is tried.
        {"read fails", "sct=\"on\" percentage-used=\"12\"", smartLogFails, false, -1, 1, 0},
        // The drive keeps fewer pages than the one asked for and refuses the read.
        {"short log", "sct=\"on\" percentage-used=\"12\" statistics-pages=\"2\"", "", false, -1, 1, 0},
        {"short log, READ LOG EXT", "percentage-used=\"12\" statistics-pages=\"2\"", "", false, -1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SMARTMachine machine("model=\"Veldrin Test SSD\" rotation=\"7200\" " + c.attributes, c.faults);
        SMARTDevice device(m_registry.get(), SMARTMachine::kDrivePath, kCapacity, m_clock);
        EXPECT_EQ(device.updatePercentageUsed(), c.changed);
        EXPECT_EQ(device.percentageUsed(), c.percentage);
        EXPECT_EQ(machine.drive()->commandCount(0xB0, 0xD5, 0x04), c.smartLogReads);
        EXPECT_EQ(machine.drive()->commandCount(0x2F, -1, 0x04), c.extLogReads);
        EXPECT_FALSE(device.updatePercentageUsed());
    }
}

// Remaining life of ten years scaled by attribute 173 against the model's rated erase count.
TEST_F(HealthValues, VendorLifeEstimate)
{
    struct Case {
        const char* model;
        u64 raw;
        bool changed;
        int estimate;
    };
    const Case cases[] = {
        {"Zelmor SSD 850 PRO 512GB", 2500, true, 236520000},
        {"Zelmor SSD 850 PRO 512GB", 12000, false, 0},
        {"Zelmor 840 EVO 250GB", 250, true, 236520000},
        {"Zelmor SSD 64GB", 1500, true, 157680000},
        {"Zelmor Flash 64GB", 10, false, 0},
        {"Other SSD 850 PRO", 2500, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        SMARTMachine machine(std::string("model=\"") + c.model + "\"", attribute(173, c.raw));
        SMARTDevice device(m_registry.get(), SMARTMachine::kDrivePath, kCapacity, m_clock);
        // The vendor's drives take the estimate in place of the percentage used.
        EXPECT_EQ(device.updatePercentageUsed(), c.changed);
        EXPECT_EQ(device.vendorLifeEstimate(), c.estimate);
        EXPECT_EQ(device.percentageUsed(), -1);
        EXPECT_FALSE(device.updateVendorLifeEstimate());
    }
}

TEST_F(HealthValues, UsageCounters)
{
    struct Case {
        const char* name;
        std::string model;
        std::string attributes;
        i64 hours;
        i64 written;
    };
    const Case cases[] = {
        // 4,194,304 sectors of 512 bytes are 2 GiB.
        {"sectors written", "Veldrin Test SSD", attribute(9, 14210) + attribute(241, 4194304), 14210, 2},
        {"gigabytes written", "KINGSTON SV300S37A120G", attribute(9, 5) + attribute(241, 1234), 5, 1234},
        {"none reported", "Veldrin Test SSD", attribute(5, 0), -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SMARTMachine machine("model=\"" + c.model + "\" threshold-exceeded=\"yes\"", c.attributes);
        SMARTDevice device(m_registry.get(), SMARTMachine::kDrivePath, kCapacity, m_clock);
        EXPECT_EQ(device.updateUsageCounters(), c.hours != -1);
        EXPECT_EQ(device.powerOnHours(), c.hours);
        EXPECT_EQ(device.lifetimeGBWritten(), c.written);
        EXPECT_EQ(device.smartStatus(), 1);
        EXPECT_FALSE(device.updateUsageCounters());
    }
}

}  // namespace

}  // namespace SMARTHealthTestUnit
