// SMART self-tests of SMARTDevice on emulated SSDs whose clock moves with the test's: support
// by kind, start, progress, polling, completion, abort, the history and its settings cache.
#include "drives/SMARTDevice.h"
#include "drives/SMARTDeviceFixture.h"
#include "drives/SMARTSelfTestCache.h"
#include "framework/Group.h"
#include "framework/OEMGroup.h"

#include <gtest/gtest.h>

namespace SMARTSelfTestTestUnit {  // the unit's own names: test binaries are unity builds

using TestSupport::ManualClock;
using TestSupport::SMARTMachine;

namespace {

constexpr u64 kCapacity = 2u << 20;
constexpr u8 kSmart = 0xB0;
constexpr int kReadData = 0xD0;
constexpr int kOffline = 0xD4;

class SelfTests : public ::testing::Test {
protected:
    std::unique_ptr<SMARTDevice> open(const std::string& attributes, const std::string& children = "")
    {
        // One machine at a time: a machine's end names the previous machine file again.
        m_machine.reset();
        m_machine = std::make_unique<SMARTMachine>("rotation=\"7200\" " + attributes, children);
        return std::make_unique<SMARTDevice>(nullptr, SMARTMachine::kDrivePath, kCapacity, m_clock);
    }
    void advance(u64 seconds) { m_machine->advanceSeconds(m_clock, seconds); }
    u32 dataReads() const { return m_machine->drive()->commandCount(kSmart, kReadData); }
    // The next poll is due in that many seconds: a second before, a poll reads nothing of the
    // drive; at the second, it reads the drive's SMART data once.
    void expectPollDueIn(SMARTDevice& device, u64 seconds)
    {
        const u32 reads = dataReads();
        advance(seconds - 1);
        EXPECT_TRUE(device.pollSelfTest());
        EXPECT_EQ(dataReads(), reads);
        advance(1);
        EXPECT_TRUE(device.pollSelfTest());
        EXPECT_EQ(dataReads(), reads + 1);
    }
    // Polls every 15 seconds, at most 12 times, until the test has ended.
    void pollToTheEnd(SMARTDevice& device)
    {
        for (int i = 0; i < 12 && device.runningSelfTestKind() != SMARTDevice::stNone; ++i) {
            advance(15);
            EXPECT_TRUE(device.pollSelfTest());
        }
    }

    ManualClock m_clock;
    std::unique_ptr<SMARTMachine> m_machine;
};

TEST_F(SelfTests, SupportByKind)
{
    struct Case {
        const char* name;
        std::string attributes;
        bool strict;
        bool supported[5];  // kinds 0..4
        int durations[5];
    };
    const Case cases[] = {
        {"usual", "", false, {false, true, true, true, false}, {0, 60, 600, 120, 0}},
        {"no off-line immediate", "offline-capability=\"0x30\"", false, {false, false, false, false, false},
         {0, 60, 600, 120, 0}},
        {"no conveyance", "offline-capability=\"0x11\"", false, {false, true, true, false, false}, {0, 60, 600, 120, 0}},
        {"off-line collection", "offline-capability=\"0x39\" offline-time=\"45\"", true,
         {false, true, true, true, true}, {0, 60, 600, 120, 45}},
        {"strict without polling times", "short-poll=\"0\" extended-poll=\"0\" offline-capability=\"0x39\"", true,
         {false, false, false, true, false}, {0, 0, 0, 120, 0}},
        {"lenient without polling times", "short-poll=\"0\" extended-poll=\"0\" offline-capability=\"0x39\"", false,
         {false, true, true, true, true}, {0, 0, 0, 120, 0}},
        // The extension word of the standard is not consulted.
        {"255 minutes", "extended-poll=\"255\"", false, {false, true, true, true, false}, {0, 60, 15300, 120, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = open(c.attributes);
        device->setStrictSelfTestRequirements(c.strict);
        for (int kind = 0; kind < 5; ++kind) {
            EXPECT_EQ(device->isSelfTestSupported(kind), c.supported[kind]) << "kind " << kind;
            EXPECT_EQ(device->selfTestDuration(kind), c.durations[kind]) << "kind " << kind;
        }
        EXPECT_FALSE(device->isSelfTestSupported(5));
        EXPECT_EQ(device->selfTestDuration(-1), 0);
    }
}

// A short test of five minutes on a drive that advertises two: polled after two minutes, then
// every 15 seconds until the drive reports the end.
TEST_F(SelfTests, ShortTestRunsToItsEnd)
{
    auto device = open("short-test=\"300\" short-poll=\"2\"");
    EXPECT_EQ(device->lastSelfTestResult(SMARTDevice::stShort), -3);
    ASSERT_TRUE(device->startSelfTest(SMARTDevice::stShort));
    EXPECT_EQ(device->runningSelfTestKind(), SMARTDevice::stShort);
    EXPECT_EQ(m_machine->drive()->commandCount(kSmart, kOffline, 0x01), 1u);
    // The drive has not been read since the start: the progress is estimated from the time.
    advance(60);
    SMARTDevice::SelfTestProgress estimate = device->selfTestProgress();
    EXPECT_EQ(estimate.state, 0);
    EXPECT_EQ(estimate.percent, 50);

    expectPollDueIn(*device, 60);
    EXPECT_EQ(device->lastSelfTestResult(SMARTDevice::stShort), 15);
    // 120 of 300 seconds done: the drive reports 60 % remaining.
    SMARTDevice::SelfTestProgress reported = device->selfTestProgress();
    EXPECT_EQ(reported.state, 1);
    EXPECT_EQ(reported.percent, 40);

    expectPollDueIn(*device, 15);
    pollToTheEnd(*device);
    EXPECT_EQ(device->runningSelfTestKind(), SMARTDevice::stNone);
    EXPECT_EQ(device->lastSelfTestResult(SMARTDevice::stShort), 0);
    EXPECT_EQ(SMARTDevice::selfTestStatusName(device->lastSelfTestResult(SMARTDevice::stShort) + 3),
              std::string("CompletedOK"));
    EXPECT_EQ(device->lastSelfTestTime(SMARTDevice::stShort).value(), m_clock.nowMicroseconds());
}

// The wall clock set back a day while a test runs (a clock corrected by NTP): the estimate and
// the poll spacing go on with the time that passed, and the result is dated by the wall clock.
TEST_F(SelfTests, WallClockSetBackNeitherFreezesProgressNorPolls)
{
    auto device = open("short-test=\"300\" short-poll=\"2\"");
    ASSERT_TRUE(device->startSelfTest(SMARTDevice::stShort));
    advance(60);
    m_clock.setWallClockBack(86400);
    EXPECT_EQ(device->selfTestProgress().percent, 50);

    expectPollDueIn(*device, 60);
    EXPECT_EQ(device->lastSelfTestResult(SMARTDevice::stShort), 15);
    EXPECT_EQ(device->lastSelfTestTime(SMARTDevice::stShort).value(), m_clock.nowMicroseconds());

    pollToTheEnd(*device);
    EXPECT_EQ(device->runningSelfTestKind(), SMARTDevice::stNone);
    EXPECT_EQ(device->lastSelfTestResult(SMARTDevice::stShort), 0);
}

TEST_F(SelfTests, FailedTestIsRecordedByItsStatus)
{
    auto device = open("extended-test=\"60\" extended-poll=\"1\" self-test-result=\"read-failure\"");
    ASSERT_TRUE(device->startSelfTest(SMARTDevice::stExtended));
    advance(60);
    EXPECT_TRUE(device->pollSelfTest());
    EXPECT_EQ(device->runningSelfTestKind(), SMARTDevice::stNone);
    EXPECT_EQ(device->lastSelfTestResult(SMARTDevice::stExtended), 7);
    EXPECT_EQ(SMARTDevice::selfTestStatusName(7 + 3), std::string("CompletedReadFailure"));
}

// Without a polling time the test assumes a minute and calls its estimate unreliable.
TEST_F(SelfTests, UnknownDurationGivesNoReliableEstimate)
{
    auto device = open("short-poll=\"0\"");
    ASSERT_TRUE(device->startSelfTest(SMARTDevice::stShort));
    advance(30);
    SMARTDevice::SelfTestProgress progress = device->selfTestProgress();
    EXPECT_EQ(progress.state, 2);
    EXPECT_EQ(progress.percent, 50);
}

// Statuses the drive reports while no test of this object runs land under kind 0; a status
// without a name is kept as -2; a remaining count above ten counts as ten.
TEST_F(SelfTests, StatusBytesOfTheDrive)
{
    struct Case {
        const char* status;
        bool startable;
        int recorded;
        SMARTDevice::SelfTestProgress progress;
    };
    const Case cases[] = {
        {"0xF9", false, 15, {1, 10}},
        {"0xFF", false, 15, {1, 0}},
        {"0xB0", true, -2, {0, 0}},
        {"0x10", true, 1, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        auto device = open(std::string("self-test-status=\"") + c.status + "\"");
        EXPECT_TRUE(device->pollSelfTest());
        EXPECT_EQ(device->lastSelfTestResult(SMARTDevice::stNone), c.recorded);
        if (c.recorded == SMARTDevice::kStatusInProgress) {
            EXPECT_EQ(device->selfTestProgress().state, c.progress.state);
            EXPECT_EQ(device->selfTestProgress().percent, c.progress.percent);
        }
        // A test the drive runs already is not started over.
        EXPECT_EQ(device->startSelfTest(SMARTDevice::stShort), c.startable);
    }
}

TEST_F(SelfTests, StatusNames)
{
    const std::pair<int, const char*> names[] = {
        {-1, "UnknownStatus"}, {0, "NeverStarted"},          {1, "UnknownStatus"},
        {2, "Canceled"},       {3, "CompletedOK"},           {11, "CompletedHandlingError"},
        {12, "UnknownStatus"}, {17, "UnknownStatus"},        {18, "InProgress"},
        {19, "UnknownStatus"}, {1000, "UnknownStatus"},
    };
    for (const auto& [index, name] : names)
        EXPECT_EQ(SMARTDevice::selfTestStatusName(index), std::string(name)) << index;
}

TEST_F(SelfTests, StartRefusals)
{
    auto device = open("offline-capability=\"0x01\"");
    EXPECT_FALSE(device->startSelfTest(SMARTDevice::stShort));
    EXPECT_FALSE(device->startSelfTest(7));

    device.reset();
    device = open("", "<fault command=\"0xB0\" features=\"0xD4\" result=\"abort\"/>");
    EXPECT_FALSE(device->startSelfTest(SMARTDevice::stShort));
    EXPECT_EQ(device->runningSelfTestKind(), SMARTDevice::stNone);
}

// The abort sub-command ends the test and leaves SMART on; SMART DISABLE and ENABLE only where
// the drive refuses it; nothing is recorded when the drive took no abort at all.
TEST_F(SelfTests, Abort)
{
    struct Case {
        const char* name;
        std::string faults;
        Result result;
        u32 disables;
        int running;
        int recorded;
    };
    const std::string abortRefused = "<fault command=\"0xB0\" features=\"0xD4\" lba-low=\"0x7F\" result=\"abort\"/>";
    const std::string disableRefused = "<fault command=\"0xB0\" features=\"0xD9\" result=\"abort\"/>";
    const Case cases[] = {
        {"abort taken", "", resOK, 0, SMARTDevice::stNone, -1},
        {"abort refused", abortRefused, resOK, 1, SMARTDevice::stNone, -1},
        {"nothing taken", abortRefused + disableRefused, resIOError, 1, SMARTDevice::stExtended, -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = open("", c.faults);
        ASSERT_TRUE(device->startSelfTest(SMARTDevice::stExtended));
        advance(5);
        EXPECT_EQ(device->abortSelfTest(), c.result);
        EXPECT_EQ(device->runningSelfTestKind(), c.running);
        EXPECT_EQ(device->lastSelfTestResult(SMARTDevice::stExtended), c.recorded);
        EXPECT_EQ(m_machine->drive()->commandCount(kSmart, 0xD9), c.disables);
        EXPECT_TRUE(m_machine->drive()->smartEnabled());
        if (c.result == resOK) {
            EXPECT_EQ(device->lastSelfTestTime(SMARTDevice::stExtended).value(), m_clock.nowMicroseconds());
        }
    }
}

TEST(SMARTSelfTestCache, SettingsPrefix)
{
    EXPECT_EQ(SMARTSelfTestCache::settingsPrefix("A", "B", "C"),
              "DeviceSMARTCache/A_B_C_415F425F43" + std::string(38, '0'));
    // The fold wraps after 24 bytes: the 25th byte lands on the first.
    std::string fold = "1D";
    for (int i = 0; i < 22; ++i)
        fold += "41";
    fold += "5F";
    EXPECT_EQ(SMARTSelfTestCache::settingsPrefix("", std::string(22, 'A'), "B"),
              "DeviceSMARTCache/_" + std::string(22, 'A') + "_B_" + fold);
    // Separators of paths are replaced after the fold.
    EXPECT_EQ(SMARTSelfTestCache::settingsPrefix("V", "X/Y:Z", "S\\1").substr(17, 13), "V_X_Y_Z_S_1_5");
}

// The history goes into the settings tree and comes back into a new device.
TEST_F(SelfTests, HistoryRoundTripsThroughTheSettings)
{
    Configuration::Group settings("", "Settings");
    const std::string prefix = "DeviceSMARTCache/drive";
    settings.getValue(prefix + "/1")->setInteger(0);
    settings.getValue(prefix + "/1/TS")->setInteger(1781000000);
    settings.getValue(prefix + "/2")->setInteger(-1);
    settings.getValue(prefix + "/3/TS")->setInteger(1781000000);  // a time without a result

    auto device = open("");
    device->selfTestHistory()[4] = {Utils::Timestamp(5), 9};
    OEM::Group noDefaults;
    SMARTSelfTestCache::restore(settings, noDefaults, prefix, *device);
    EXPECT_EQ(device->selfTestHistory().size(), 2u);
    EXPECT_EQ(device->lastSelfTestResult(1), 0);
    EXPECT_EQ(device->lastSelfTestTime(1).value(), 1781000000ull * 1000000);
    EXPECT_EQ(device->lastSelfTestResult(2), -1);
    EXPECT_EQ(device->lastSelfTestTime(2).value(), 0u);
    EXPECT_EQ(device->lastSelfTestResult(3), -3);
    EXPECT_EQ(device->lastSelfTestResult(4), -3);

    // A time past 2038 survives the 32-bit setting.
    device->selfTestHistory()[0] = {Utils::Timestamp(3000000000ull * 1000000), 15};
    Configuration::Group saved("", "Settings");
    SMARTSelfTestCache::save(saved, prefix, *device);
    EXPECT_EQ(saved.findValue(prefix + "/3")->asInteger(), -3);
    auto again = open("");
    SMARTSelfTestCache::restore(saved, noDefaults, prefix, *again);
    for (int kind = 0; kind < 5; ++kind) {
        EXPECT_EQ(again->lastSelfTestResult(kind), device->lastSelfTestResult(kind)) << kind;
        EXPECT_EQ(again->lastSelfTestTime(kind), device->lastSelfTestTime(kind)) << kind;
    }
}

// The edition's defaults under "DefaultConfig/" stand in for settings the user tree lacks, as
// for every user setting; a user value of the right type wins, and a default of another type
// counts as none.
TEST_F(SelfTests, OEMDefaultsStandInForMissingSettings)
{
    const std::string prefix = "DeviceSMARTCache/drive";
    OEM::Group oem;
    auto put = [&oem](const std::string& path, const OEM::Variant& variant) {
        OEM::Group* group = &oem;
        size_t start = 0;
        for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
            const std::string name = path.substr(start, slash - start);
            group = group->hasGroup(name) ? &group->group(name) : group->addGroup(name);
        }
        group->addValue(path.substr(start), variant);
    };
    const std::string defaults = "DefaultConfig/" + prefix;
    put(defaults + "/0", OEM::Variant(static_cast<i32>(7)));
    put(defaults + "/0/TS", OEM::Variant(static_cast<i32>(1781000000)));
    put(defaults + "/1", OEM::Variant(static_cast<i32>(5)));
    put(defaults + "/1/TS", OEM::Variant(static_cast<i32>(1000)));
    put(defaults + "/2", OEM::Variant("3"));  // not a 32-bit number
    put(prefix + "/3", OEM::Variant(static_cast<i32>(4)));  // not below DefaultConfig

    Configuration::Group settings("", "Settings");
    settings.getValue(prefix + "/1")->setInteger(0);
    settings.getValue(prefix + "/4")->setString("1");  // a user value of another type

    auto device = open("");
    SMARTSelfTestCache::restore(settings, oem, prefix, *device);
    EXPECT_EQ(device->selfTestHistory().size(), 2u);
    EXPECT_EQ(device->lastSelfTestResult(0), 7);
    EXPECT_EQ(device->lastSelfTestTime(0).value(), 1781000000ull * 1000000);
    EXPECT_EQ(device->lastSelfTestResult(1), 0);  // the user's result, the default's time
    EXPECT_EQ(device->lastSelfTestTime(1).value(), 1000ull * 1000000);
    for (int kind : {2, 3, 4})
        EXPECT_EQ(device->selfTestHistory().count(kind), 0u) << kind;
}

}  // namespace

}  // namespace SMARTSelfTestTestUnit
