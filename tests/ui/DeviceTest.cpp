// The per-drive object: its self-test history across drive objects, the property list's
// temperature and byte counts, the erase answer by OEM switch and TRIM support, and the system
// volume (the host's mounts read only; a machine file's marked volume on attached drives).
#include "UITestSupport.h"

#include "support/MachineFixture.h"
#include "platform/emulated/EmulatedMachine.h"
#include "platform/linux/LoopDevice.h"
#include "support/CaptureLog.h"
#include "support/EnvironmentGuard.h"
#include "support/TempRoot.h"
#include "ui/TrovikDevice.h"
#include "ui/TrovikHarnwickApp.h"

#include <fstream>
#include <sstream>

namespace DeviceTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

using UITest::TestManager;

class DriveObject : public ::testing::Test {
protected:
    void start(const std::string& machineBody, const std::function<void(UITest::DeviceManager&)>& fill)
    {
        m_machine = std::make_unique<TestSupport::MachineFixture>(machineBody);
        m_manager = std::make_unique<TestManager>();
        m_manager->fakeDevices = std::make_unique<UITest::DeviceManager>();
        fill(*m_manager->fakeDevices);
        m_manager->start();
        ASSERT_TRUE(m_manager->fatalErrors.empty());
    }

    static UITest::Drive& drive(UITest::DeviceManager& devices, const std::string& path, std::vector<std::string> volumes = {})
    {
        UITest::Drive& d = devices.addDrive("PD:" + path, std::move(volumes));
        d.setUniquePath(path);
        d.setBlockSize(512);
        return d;
    }

    TestSupport::TempRoot m_root{"ui"};
    std::unique_ptr<TestSupport::MachineFixture> m_machine;
    std::unique_ptr<TestManager> m_manager;
};

TEST_F(DriveObject, SelfTestHistoryOutlivesTheDriveObjectUnderAKeyWithoutSeparators)
{
    start(R"(<drive path="/dev/veldrin/sda" image="sda.img" size="1M"/>)", [](UITest::DeviceManager& devices) {
        UITest::Drive& d = drive(devices, "/dev/veldrin/sda");
        d.vendor = "V";
        d.model = "M";
        d.serial = "S/1:2";
    });
    TrovikDevice* device = m_manager->device(0);
    EXPECT_EQ(device->selfTestCachePrefix().rfind("DeviceSMARTCache/V_M_S_1_2_", 0), 0u) << device->selfTestCachePrefix();
    SMARTDevice::SelfTestRecord& record = device->smartDevice()->selfTestHistory()[1];
    record.result = 0;
    record.time = Utils::Timestamp(1700000000ull * 1000000);

    // A refresh deletes the drive object, which keeps the history in the settings; the new
    // object reads it back.
    m_manager->refreshDevices();
    TrovikDevice* again = m_manager->device(0);
    EXPECT_EQ(again->smartDevice()->lastSelfTestResult(1), 0);
    EXPECT_EQ(again->smartDevice()->lastSelfTestTime(1).value(), 1700000000ull * 1000000);
    const std::string prefix = again->selfTestCachePrefix();
    EXPECT_EQ(m_manager->getIntegerSetting(prefix + "/1/TS", -1), 1700000000);
    EXPECT_FALSE(m_manager->settings()->hasGroup("DeviceSMARTCache/V_M_S"));
}

// The program's end (what OnExit runs) keeps a drive's self-test result: the drives' histories
// go into the settings before the settings are written and closed, and the next start reads
// them. (The close wrote and closed the settings first; the drive objects deleted after it found
// none to keep their histories in, and the next start said "Never run".)
TEST_F(DriveObject, SelfTestHistoryOutlivesTheProgramsEnd)
{
    const auto fill = [](UITest::DeviceManager& devices) { drive(devices, "/dev/veldrin/sda").serial = "S1"; };
    start(R"(<drive path="/dev/veldrin/sda" image="sda.img" size="1M"/>)", fill);
    SMARTDevice::SelfTestRecord& record = m_manager->device(0)->smartDevice()->selfTestHistory()[1];
    record.result = 0;
    record.time = Utils::Timestamp(1700000000ull * 1000000);

    (void)m_manager.release();  // the end of the run deletes it
    TrovikHarnwickApp::finishRun(nullptr);
    ASSERT_EQ(TrovikApp::TrovikManagerBase::instance, nullptr);

    // The next start, on the same machine.
    m_manager = std::make_unique<TestManager>();
    m_manager->fakeDevices = std::make_unique<UITest::DeviceManager>();
    fill(*m_manager->fakeDevices);
    m_manager->start();
    SMARTDevice* again = m_manager->device(0)->smartDevice();
    EXPECT_EQ(again->lastSelfTestResult(1), 0);
    EXPECT_EQ(again->lastSelfTestTime(1).value(), 1700000000ull * 1000000);
}

TEST_F(DriveObject, PropertiesGiveATemperatureOnlyInItsRangeAndBytesWritten)
{
    const int raws[] = {45, 200, 0, 1, 119, 120};
    std::string body;
    for (int raw : raws)
        body += "<drive path=\"/dev/veldrin/t" + std::to_string(raw) + "\" image=\"t" + std::to_string(raw) +
                ".img\" size=\"1M\"><attribute id=\"194\" flags=\"0x22\" value=\"60\" worst=\"50\" raw=\"" +
                std::to_string(raw) + "\"/><attribute id=\"241\" flags=\"0x32\" value=\"99\" raw=\"1000\"/></drive>";
    start(body, [&](UITest::DeviceManager& devices) {
        // Listed by port: in the order of the table.
        for (size_t i = 0; i < std::size(raws); ++i)
            drive(devices, "/dev/veldrin/t" + std::to_string(raws[i])).port = static_cast<i32>(i);
    });
    const char* expected[] = {"45", "", "", "1", "119", ""};
    for (size_t i = 0; i < std::size(raws); ++i) {
        Utils::TextVariables properties;
        m_manager->device(static_cast<u32>(i))->getProperties(properties);
        EXPECT_EQ(properties.get("Temperature"), expected[i]) << "raw " << raws[i];
        EXPECT_EQ(properties.get("TotalBytesWritten"), "512000");  // sectors x the drive's 512-byte blocks
        EXPECT_EQ(properties.get("TotalBytesRead"), "0");
        EXPECT_EQ(properties.get("HardwareSerial"), "S");  // the drive's own properties come first
        EXPECT_NE(properties.get("Features").find("TRIM"), std::string::npos);
    }
}

TEST_F(DriveObject, WithoutIdentifyDataThePropertiesSayUnknown)
{
    start(R"(<drive path="/dev/veldrin/s" image="s.img" size="1M" transport="scsi"/>)",
          [](UITest::DeviceManager& devices) { drive(devices, "/dev/veldrin/s"); });
    Utils::TextVariables properties;
    m_manager->device(0)->getProperties(properties);
    EXPECT_EQ(properties.get("ATAMajorVersion"), "Unknown");
    EXPECT_EQ(properties.get("WWName"), "0000000000000000");
    EXPECT_EQ(properties.get("Features"), "");
    // The drive object's account of what it could read, its flags in words.
    TestSupport::CaptureLog log;
    m_manager->refreshDevices();
    EXPECT_TRUE(log.contains(Log::llDebug, "=== HID=false HBD=")) << "debug line";
}

TEST_F(DriveObject, EraseIsOfferedByTrimSupportUnlessTheOEMSaysOtherwise)
{
    start(R"(<drive path="/dev/veldrin/trim" image="trim.img" size="1M"/>
             <drive path="/dev/veldrin/notrim" image="notrim.img" size="1M" trim="off"/>)",
          [](UITest::DeviceManager& devices) {
              drive(devices, "/dev/veldrin/trim").serial = "T";
              drive(devices, "/dev/veldrin/notrim").serial = "N";
          });
    TrovikDevice* trim = m_manager->deviceByIdentifier("PD:/dev/veldrin/trim");
    TrovikDevice* noTrim = m_manager->deviceByIdentifier("PD:/dev/veldrin/notrim");
    OEM::Group& settings = m_manager->oem().group("Settings");
    struct Case {
        const char* always;  // "true", "false", "number" or null for missing
        const char* ifNoTrim;
        bool withTrim;
        bool withoutTrim;
    };
    const Case cases[] = {
        {nullptr, nullptr, true, false},     {nullptr, "true", true, true}, {nullptr, "false", true, false},
        {nullptr, "number", true, false},    {"true", nullptr, true, true}, {"false", "true", true, true},
        {"number", nullptr, true, false},
    };
    auto set = [&](const char* name, const char* value) {
        settings.removeValue(name);
        if (!value)
            return;
        if (std::string(value) == "number")
            settings.addValue(name, OEM::Variant(static_cast<i32>(1)));
        else
            settings.addValue(name, OEM::Variant::fromBool(std::string(value) == "true"));
    };
    for (const Case& c : cases) {
        set("AlwaysUseZeroWipe", c.always);
        set("UseZeroWipeIfNoTRIM", c.ifNoTrim);
        EXPECT_EQ(trim->isWipeSupported(), c.withTrim) << (c.always ? c.always : "-") << " " << (c.ifNoTrim ? c.ifNoTrim : "-");
        EXPECT_EQ(noTrim->isWipeSupported(), c.withoutTrim) << (c.always ? c.always : "-") << " " << (c.ifNoTrim ? c.ifNoTrim : "-");
    }
}

TEST(DriveObjectHost, TheHostsRootAndSwapCountAsSystemVolumes)
{
    // The host's mount table and swap list, read only; the drives are fakes.
    TestSupport::TempRoot root("ui");
    TestSupport::EnvironmentGuard hostOnly("VELDRIN_MACHINE", std::nullopt);
    std::string swap;
    {
        std::ifstream swaps("/proc/swaps");
        std::string line;
        std::getline(swaps, line);
        if (std::getline(swaps, line))
            std::istringstream(line) >> swap;
    }
    {
        TestManager manager;
        manager.fakeDevices = std::make_unique<UITest::DeviceManager>();
        UITest::DeviceManager& devices = *manager.fakeDevices;
        devices.addDrive("PD:root", {"LD:root"});
        devices.addDrive("PD:data", {"LD:data"});
        devices.addDrive("PD:swap", {"LD:swap"});
        devices.addVolume("LD:root", {"/"}, {"PD:root"});
        devices.addVolume("LD:data", {"/veldrin-not-a-mount/"}, {"PD:data"});
        devices.addVolume("LD:swap", {}, {"PD:swap"}).names = {"{swap}", swap.empty() ? "/dev/none" : swap};
        manager.start();
        EXPECT_TRUE(manager.deviceByIdentifier("PD:root")->containsSystemVolume());
        EXPECT_FALSE(manager.deviceByIdentifier("PD:data")->containsSystemVolume());
        EXPECT_EQ(manager.deviceByIdentifier("PD:swap")->containsSystemVolume(), !swap.empty());
    }
}

TEST(DriveObjectMachine, TheVolumeTheMachineFileMarksIsTheSystemVolume)
{
    if (!Platform::LoopDevice::available())
        GTEST_SKIP() << "needs root and loop devices to attach the machine's drives";
    TestSupport::TempRoot root("ui");
    TestSupport::MachineFixture machine(R"(
      <drive path="/dev/veldrin/sda" image="sda.img" size="16M" table="gpt" model="SYS" serial="1">
        <partition fs="ext4" label="SYSTEM" system="yes"/>
      </drive>
      <drive path="/dev/veldrin/sdb" image="sdb.img" size="16M" table="gpt" model="DATA" serial="2">
        <partition fs="ext4" label="DATA"/>
      </drive>)");
    {
        TestManager manager;
        manager.start();
        manager.refreshDevices();
        ASSERT_EQ(manager.deviceCount(), 2u);
        for (u32 i = 0; i < 2; ++i) {
            TrovikDevice* device = manager.device(i);
            const std::string model = device->physicalDevice()->getHardwareModel();
            EXPECT_EQ(device->containsSystemVolume(), model == "SYS") << model;
        }
    }
    Platform::EmulatedMachine::release(machine.file());
}

}  // namespace

}  // namespace DeviceTestUnit
