// The drive list and the per-drive checks of the manager: list order and the active drive
// across refreshes on fake drives; the TRIM check, the firmware status and the icon rules on
// drives of a machine file (what the drives answer decides the drive object's flags).
#include "UITestSupport.h"

#include "support/MachineFixture.h"
#include "platform/emulated/EmulatedMachine.h"
#include "platform/linux/LoopDevice.h"
#include "platform/Paths.h"
#include "support/CaptureLog.h"
#include "support/TempRoot.h"
#include "ui/TrovikCreateFirmwareImage.h"
#include "ui/TrovikDevice.h"

namespace DriveListTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

using UITest::TestManager;

std::vector<std::string> listedIds(TestManager& manager)
{
    std::vector<std::string> ids;
    for (u32 i = 0; i < manager.deviceCount(); ++i)
        ids.push_back(manager.device(i)->physicalDevice()->getIdentifier());
    return ids;
}

std::string active(TestManager& manager)
{
    const char* id = manager.activeDeviceIdentifier();
    return id ? id : "<none>";
}

TEST(DriveList, OrderedByPortAndPathWithTheActiveDriveKeptAcrossRefreshes)
{
    TestSupport::TempRoot root("ui");
    TestManager manager;
    manager.fakeDevices = std::make_unique<UITest::DeviceManager>();
    UITest::DeviceManager& devices = *manager.fakeDevices;
    struct Listed {
        const char* id;
        i32 port;
        const char* path;
        std::vector<std::string> volumes;
    };
    const Listed drives[] = {
        {"PD:noVolumes1", 3, "/dev/sdd", {}},
        {"PD:twoMounts", 1, "/dev/sdc", {"LD:d", "LD:c"}},
        {"PD:unmounted", -1, "/dev/sda", {"LD:u"}},  // no port: after every numbered one
        {"PD:oneMount", 1, "/dev/sdb", {"LD:b"}},     // the same port: by device path,
        {"PD:sdaa", 1, "/dev/sdaa", {}},              // a shorter one first
    };
    for (const Listed& d : drives) {
        UITest::Drive& drive = devices.addDrive(d.id, d.volumes);
        drive.port = d.port;
        drive.setUniquePath(d.path);
    }
    devices.addDrive("PD:removable", {"LD:a"}).type = Devices::pdtRemovableDisk;
    devices.addVolume("LD:d", {"/mnt/d/"}, {"PD:twoMounts"});
    devices.addVolume("LD:c", {"/mnt/c/", "/mnt/c/"}, {"PD:twoMounts"});
    devices.addVolume("LD:a", {"/mnt/a/"}, {"PD:removable"});
    devices.addVolume("LD:u", {}, {"PD:unmounted"});
    devices.addVolume("LD:b", {"/mnt/b/"}, {"PD:oneMount"});
    UITest::DeviceManager* fake = manager.fakeDevices.get();
    manager.start();
    manager.refreshDevices();  // as the user interface's manager does at its start

    // The removable disk is not listed. The first drive is active after the start.
    const std::vector<std::string> order{"PD:oneMount", "PD:twoMounts", "PD:sdaa", "PD:noVolumes1", "PD:unmounted"};
    EXPECT_EQ(listedIds(manager), order);
    EXPECT_EQ(active(manager), "PD:oneMount");

    // A clone or a format mounts volumes elsewhere (the unmounted drive's volume now sorts
    // first by its folder): the order stays.
    fake->onRefresh = [](UITest::DeviceManager& d) {
        static_cast<UITest::Volume&>(*d.volumes["LD:u"]).mounts = {"/"};
        d.onRefresh = nullptr;
    };
    manager.refreshDevices();
    EXPECT_EQ(listedIds(manager), order);
    EXPECT_EQ(active(manager), "PD:oneMount");

    // A chosen drive stays active across a refresh.
    manager.setActiveDevice(3);
    manager.refreshDevices();
    EXPECT_EQ(active(manager), "PD:noVolumes1");
    EXPECT_EQ(manager.activeDevice(), manager.device(3));

    // When it is gone, no drive is active (announced), and the first is not chosen for it.
    fake->onRefresh = [](UITest::DeviceManager& d) {
        d.drives.erase(d.drives.begin());
        d.onRefresh = nullptr;
    };
    {
        TestSupport::CaptureLog log;
        manager.refreshDevices();
        EXPECT_TRUE(log.contains(Log::llDebug, "activeDeviceChanged <none>"));
    }
    EXPECT_EQ(active(manager), "<none>");
    EXPECT_EQ(manager.activeDevice(), nullptr);
    // With no active drive, a refresh chooses the first one.
    manager.refreshDevices();
    EXPECT_EQ(active(manager), "PD:oneMount");
    // Selecting outside the list makes no drive active.
    manager.setActiveDevice(7);
    EXPECT_EQ(active(manager), "<none>");
}

// The drive list's volume line: labels, and the folders the host shows; the program's own
// mount folders (below its state and runtime folders) never.
TEST(DriveList, VolumesShowTheirLabelsAndTheHostsFoldersOnly)
{
    TestSupport::TempRoot root("ui");
    TestManager manager;
    manager.fakeDevices = std::make_unique<UITest::DeviceManager>();
    UITest::DeviceManager& devices = *manager.fakeDevices;
    const std::string state = Platform::stateFolder();
    const std::string run = Platform::runtimeFolder();
    struct Case {
        const char* label;
        std::vector<std::string> mounts;
        const char* shown;
    };
    const Case cases[] = {
        {"SYSTEM", {state + "/mounts/demo/sda2"}, "SYSTEM"},
        {"DATA", {"/home/"}, "DATA (/home/)"},
        {"", {"/srv"}, "/srv"},
        {"EXCHANGE", {run + "/private/x", "/media/x"}, "EXCHANGE (/media/x)"},
        {"", {state}, nullptr},  // neither label nor a folder of the host: left out
        {"  ", {}, nullptr},
    };
    std::vector<std::string> ids;
    std::string expected;
    for (const Case& c : cases) {
        const std::string id = "LD:" + std::to_string(ids.size());
        devices.addVolume(id, c.mounts, {"PD:one"}).label = c.label;
        ids.push_back(id);
        if (c.shown)
            expected += (expected.empty() ? "" : ", ") + std::string(c.shown);
    }
    devices.addDrive("PD:one", ids);
    devices.addDrive("PD:none", {}).port = 1;
    manager.start();
    manager.refreshDevices();
    ASSERT_EQ(manager.deviceCount(), 2u);
    EXPECT_EQ(manager.device(0)->volumesText(), expected);
    EXPECT_EQ(manager.device(1)->volumesText(), "");
}

// One volume by itself, as the pages name it in a sentence, its properties and its files: what
// the host shows is kept, the program's own mount folders are never named, and a volume with
// neither a label nor a folder of the host is named by its size.
TEST(DriveList, AVolumeAndItsFilesAreNamedWithoutThePrivateFolders)
{
    TestSupport::TempRoot root("ui");
    TestManager manager;
    manager.fakeDevices = std::make_unique<UITest::DeviceManager>();
    UITest::DeviceManager& devices = *manager.fakeDevices;
    const std::string own = Platform::stateFolder() + "/mounts/demo/sda2";
    const std::string run = Platform::runtimeFolder() + "/work";
    UITest::Volume& hidden = devices.addVolume("LD:hidden", {own}, {"PD:one"});
    hidden.label = "SYSTEM";
    UITest::Volume& both = devices.addVolume("LD:both", {run, "/media/data"}, {"PD:one"});
    both.label = "DATA";
    UITest::Volume& nameless = devices.addVolume("LD:nameless", {own + "x"}, {"PD:one"});
    nameless.label = "";
    nameless.setSize(2500000, 512);
    devices.addDrive("PD:one", {"LD:hidden", "LD:both", "LD:nameless"});
    manager.start();
    manager.refreshDevices();
    ASSERT_EQ(manager.deviceCount(), 1u);

    EXPECT_EQ(TrovikDevice::volumeName(hidden), "SYSTEM");
    EXPECT_EQ(TrovikDevice::volumeName(both), "DATA (/media/data)");
    EXPECT_EQ(TrovikDevice::volumeName(nameless), "without a label (1.3 GB)");
    EXPECT_EQ(TrovikDevice::volumeText(nameless), "");

    struct FileCase {
        Devices::LogicalDevice* volume;
        std::string path;
        const char* shown;
    };
    const FileCase files[] = {
        {&hidden, "/home/user/a.bin", "/home/user/a.bin"},  // not a private folder: as it is
        {&hidden, own + "/docs/a.bin", "docs/a.bin on SYSTEM"},
        {&hidden, own + "/", "SYSTEM"},
        {&both, run + "/docs/", "/media/data/docs"},
        {&both, run, "/media/data"},
        {&nameless, own + "x/f", "f on without a label (1.3 GB)"},
        {&both, own + "/docs/a.bin", "a.bin"},  // below another volume's mount: its name only
        {nullptr, own + "/$TRIM/work0", "work0"},
    };
    for (const FileCase& c : files)
        EXPECT_EQ(TrovikDevice::fileText(c.volume, c.path), c.shown) << c.path;

    Utils::TextVariables volume;
    TrovikDevice::volumeProperties(both, volume);
    EXPECT_EQ(volume.get("MountPoints"), "/media/data");
    EXPECT_EQ(volume.get("MountPoint0"), "/media/data");
    EXPECT_EQ(volume.get("MountPoint1"), "");
    EXPECT_EQ(volume.get("MountCount"), "1");
    EXPECT_EQ(volume.get("VolumeLabel"), "DATA");
    // Names already given keep their values.
    Utils::TextVariables given;
    given.set("MountPoints", "kept");
    TrovikDevice::volumeProperties(hidden, given);
    EXPECT_EQ(given.get("MountPoints"), "kept");
    EXPECT_EQ(given.get("MountCount"), "0");

    Utils::TextVariables drive;
    manager.device(0)->getProperties(drive);
    EXPECT_EQ(drive.get("MountPoints"), "/media/data");
}

// The update medium's stick list and its question before a stick is erased name the stick's
// volumes as the drive list does: never by the program's own mount folders.
TEST(DriveList, TheUpdateMediumsSticksShowTheirVolumesWithoutThePrivateFolders)
{
    TestSupport::TempRoot root("ui");
    TestManager manager;
    manager.fakeDevices = std::make_unique<UITest::DeviceManager>();
    UITest::DeviceManager& devices = *manager.fakeDevices;
    const std::string own = Platform::stateFolder() + "/mounts/demo/sdd";
    devices.addVolume("LD:labelled", {own + "1"}, {"PD:stick"}).label = "STICKDATA";
    devices.addVolume("LD:shown", {own + "2", "/media/usb"}, {"PD:stick"}).label = "";
    UITest::Volume& bare = devices.addVolume("LD:bare", {Platform::runtimeFolder() + "/x"}, {"PD:stick"});
    bare.label = "";
    bare.setSize(4000000, 512);
    devices.addVolume("LD:unmounted", {}, {"PD:stick"}).label = "";
    UITest::Drive& stick = devices.addDrive("PD:stick", {"LD:labelled", "LD:shown", "LD:bare", "LD:unmounted"});
    stick.model = "Veldrin USB Stick";
    stick.serial = "STICK1";
    devices.addDrive("PD:private", {"LD:bare"}).serial = "STICK2";
    manager.start();
    manager.refreshDevices();

    const std::string entry = TrovikCreateFirmwareImage::stickEntry(stick);
    EXPECT_EQ(entry, "Veldrin USB Stick (STICK1) STICKDATA, /media/usb") << entry;
    EXPECT_EQ(entry.find(Platform::stateFolder()), std::string::npos);
    EXPECT_EQ(TrovikCreateFirmwareImage::mountList(&stick), "STICKDATA, /media/usb, without a label (2.0 GB)");
    // A stick mounted only by the program: model and serial alone.
    Devices::PhysicalDevice* onlyPrivate = devices.findPhysicalDevice("PD:private");
    ASSERT_NE(onlyPrivate, nullptr);
    EXPECT_EQ(TrovikCreateFirmwareImage::stickEntry(*onlyPrivate), "Model (STICK2)");
}

// A volume of a machine drive with neither a label nor a folder of the host (the program mounts
// it below its own folder) is named by its partition's place on the drive.
TEST(DriveList, AnUnlabelledPartitionIsNamedByItsNumberOnTheDrive)
{
    if (!Platform::LoopDevice::available())
        GTEST_SKIP() << "needs root and loop devices to attach the machine's drives";
    TestSupport::TempRoot root("ui");
    TestSupport::MachineFixture machine(R"(
      <drive path="/dev/veldrin/sda" image="sda.img" size="24M" table="gpt" model="DATA" serial="1">
        <partition fs="ext4" label="DATA" size="8M"/>
        <partition fs="ext4"/>
      </drive>)");
    {
        TestManager manager;
        manager.start();
        manager.refreshDevices();
        ASSERT_EQ(manager.deviceCount(), 1u);
        Devices::PhysicalDevice& drive = *manager.device(0)->physicalDevice();
        std::set<std::string> names;
        for (u32 i = 0; i < drive.getLogicalDeviceCount(); ++i)
            if (Devices::LogicalDevice* volume = manager.findLogicalDevice(drive.getLogicalDeviceIdentifier(i)))
                names.insert(TrovikDevice::volumeName(*volume));
        ASSERT_EQ(names.size(), 2u);
        EXPECT_EQ(names.count("DATA"), 1u);
        EXPECT_EQ(names.rbegin()->rfind("partition 2 without a label (", 0), 0u) << "\"" << *names.rbegin() << "\"";
    }
    Platform::EmulatedMachine::release(machine.file());
}

// The drives the checks run on: each answers differently, and so gets different flags.
const char* const kMachine = R"(
  <drive path="/dev/veldrin/ata" image="ata.img" size="1M" model="VELDRIN TEST SSD" serial="ATA1" firmware="FW2"/>
  <drive path="/dev/veldrin/nodsm" image="nodsm.img" size="1M" model="VELDRIN OLD SSD" serial="OLD1" trim="off"/>
  <drive path="/dev/veldrin/silent" image="silent.img" size="1M" transport="none"/>
  <drive path="/dev/veldrin/scsi" image="scsi.img" size="1M" transport="scsi"/>
  <drive path="/dev/veldrin/smart" image="smart.img" size="1M" transport="smart"/>
  <drive path="/dev/veldrin/nolog" image="nolog.img" size="1M"><fault command="0x2F" result="abort"/></drive>
)";

class DriveChecks : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_manager = std::make_unique<TestManager>();
        m_manager->fakeDevices = std::make_unique<UITest::DeviceManager>();
        m_devices = m_manager->fakeDevices.get();
    }

    // A drive of the machine at that path, with volumes and bus.
    UITest::Drive& drive(const std::string& path, Devices::EBusType bus, std::vector<std::string> volumes)
    {
        UITest::Drive& d = m_devices->addDrive("PD:" + path, std::move(volumes));
        d.setUniquePath(path);
        d.bus = bus;
        return d;
    }

    TestSupport::TempRoot m_root{"ui"};
    TestSupport::MachineFixture m_machine{kMachine};
    std::unique_ptr<TestManager> m_manager;
    UITest::DeviceManager* m_devices = nullptr;
};

TEST_F(DriveChecks, TrimSupportFollowsBusIdentityAndTheFirstVolumeThatDecides)
{
    using namespace TrovikApp;
    struct Case {
        const char* name;
        std::string path;
        Devices::EBusType bus;
        std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> volumes;  // mounts, holders
        TrimCapability expected;
    };
    const std::string self = "<self>";
    const Case cases[] = {
        {"bus unknown", "/dev/veldrin/ata", Devices::btUnknown, {{{"/m/"}, {self}}}, tcNotSupported},
        {"no identity", "/dev/veldrin/silent", Devices::btSATA, {{{"/m/"}, {self}}}, tcNotSupported},
        {"no DSM", "/dev/veldrin/nodsm", Devices::btSATA, {{{"/m/"}, {self}}}, tcNotSupported},
        {"no volumes", "/dev/veldrin/ata", Devices::btSATA, {}, tcNoFileSystem},
        {"second volume decides", "/dev/veldrin/ata", Devices::btSATA, {{{}, {self}}, {{"/m/"}, {self}}}, tcOK},
        {"last failure: unmounted", "/dev/veldrin/ata", Devices::btSATA, {{{"/a/", "/b/"}, {self}}, {{}, {self}}},
         tcNoFileSystem},
        {"last failure: spanning", "/dev/veldrin/ata", Devices::btSATA, {{{}, {self}}, {{"/m/"}, {self, "PD:x"}}},
         tcNotSimpleVolume},
        {"other drive's volume", "/dev/veldrin/ata", Devices::btSATA, {{{"/m/"}, {"PD:x"}}}, tcNotSimpleVolume},
        {"driver block on SATA", "/dev/veldrin/smart", Devices::btSATA, {{{"/m/"}, {self}}}, tcNoSAT},
        {"driver block on SCSI", "/dev/veldrin/smart", Devices::btSCSI, {{{"/m/"}, {self}}}, tcDriverBlocks},
        {"no IDENTIFY on USB", "/dev/veldrin/scsi", Devices::btUSB, {{{"/m/"}, {self}}}, tcNoSAT},
        {"no IDENTIFY on SATA", "/dev/veldrin/scsi", Devices::btSATA, {{{"/m/"}, {self}}}, tcNotSupported},
        {"ATA commands refused", "/dev/veldrin/nolog", Devices::btSATA, {{{"/m/"}, {self}}}, tcDriverBlocks},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::vector<std::string> ids;
        const std::string driveId = "PD:" + c.path + std::to_string(n);
        for (const auto& [mounts, holders] : c.volumes) {
            const std::string id = "LD:" + std::to_string(n) + "." + std::to_string(ids.size());
            std::vector<std::string> owners;
            for (const std::string& h : holders)
                owners.push_back(h == self ? driveId : h);
            m_devices->addVolume(id, mounts, owners);
            ids.push_back(id);
        }
        UITest::Drive& d = m_devices->addDrive(driveId, ids);
        d.setUniquePath(c.path);
        d.bus = c.bus;
        ++n;
    }
    m_manager->start();
    ASSERT_TRUE(m_manager->fatalErrors.empty());

    n = 0;
    for (const Case& c : cases) {
        TrovikDevice* device = m_manager->deviceByIdentifier("PD:" + c.path + std::to_string(n++));
        ASSERT_NE(device, nullptr) << c.name;
        EXPECT_EQ(device->trimSupport(), c.expected) << c.name;
    }
    // The flags the cases rely on.
    TrovikDevice* smart = m_manager->deviceByIdentifier("PD:/dev/veldrin/smart8");
    EXPECT_TRUE(smart->driverBlock());
    TrovikDevice* scsi = m_manager->deviceByIdentifier("PD:/dev/veldrin/scsi10");
    EXPECT_TRUE(scsi->hasDeviceStrings());
    EXPECT_FALSE(scsi->hasIdentifyData());
    TrovikDevice* nolog = m_manager->deviceByIdentifier("PD:/dev/veldrin/nolog12");
    EXPECT_TRUE(nolog->hasIdentifyData());
    EXPECT_FALSE(nolog->ataAccessible());
}

TEST_F(DriveChecks, FirmwareStatusComparesTheRevisionWithTheApplicableSpecifications)
{
    using namespace TrovikApp;
    drive("/dev/veldrin/ata", Devices::btSATA, {}).revision = "FW2";
    drive("/dev/veldrin/ata", Devices::btUSB, {}).revision = "FW2";
    m_manager->start();
    auto offer = [](int sequence, const std::string& version, const std::string& model = "VELDRIN TEST") {
        return "<Firmware Version=\"" + version + "\" URL=\"http://example.invalid/fw.bin\" DisplayVersion=\"d\" "
               "SequenceNumber=\"" + std::to_string(sequence) + "\"><AppliesTo ModelPattern=\"" + model +
               "\" SerialPattern=\".*\" VersionPattern=\".*\"/></Firmware>";
    };
    struct Case {
        std::string offers;
        FirmwareStatus sata;
    };
    const Case cases[] = {
        {"", fsNoUpdatesAvailable},
        {offer(1, "FW1", "OTHER MODEL"), fsNoUpdatesAvailable},
        {offer(2, "FW2"), fsUpToDate},
        {offer(1, "FW1") + offer(2, "FW2"), fsUpToDateOlderAvailable},
        {offer(2, "FW2") + offer(3, "FW3"), fsNewerAvailable},
        {offer(3, "FW3"), fsNewerAvailable},
        {offer(-1, "FW2"), fsNewerAvailable},
        {offer(2, "fw2"), fsNewerAvailable},  // versions compare with case
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(m_manager->loadFirmwareSpecs("<Firmwares>" + c.offers + "</Firmwares>")) << c.offers;
        EXPECT_EQ(m_manager->device(0)->firmwareStatus(), c.sata) << c.offers;
        // On USB the same answers, marked experimental.
        EXPECT_EQ(m_manager->device(1)->firmwareStatus(), c.sata + 4) << c.offers;
    }
    EXPECT_EQ(m_manager->firmwareStatus(nullptr), fsNoUpdateInformation);
}

TEST_F(DriveChecks, IconRulesAreTriedInNameOrderAsCaselessSearches)
{
    drive("/dev/veldrin/ata", Devices::btSATA, {}).model = "Veldrin Test SSD 128GB";
    m_manager->start();
    TrovikDevice* device = m_manager->device(0);
    static_cast<UITest::Drive*>(device->physicalDevice())->serial = "SN-0042";
    OEM::Group& icons = m_manager->oem().group("UI/Graphics/DriveListIcons");
    auto rule = [&](const std::string& name, const std::string& model, const std::string& serial) {
        icons.removeGroup(name);
        OEM::Group* entry = icons.addGroup(name);
        entry->addValue("Model", OEM::Variant(model));
        entry->addValue("Serial", OEM::Variant(serial));
    };
    struct Case {
        std::vector<std::array<std::string, 3>> rules;
        const char* expected;
    };
    const Case cases[] = {
        {{}, ""},
        {{{"b", "veldrin", ""}, {"a", "TEST SSD", ""}}, "a"},   // "a" first, whatever the file order
        {{{"a", "^SSD", ""}, {"b", "128gb$", "42"}}, "b"},      // unanchored unless the rule anchors
        {{{"a", "[", ""}, {"b", "", "SN"}}, "b"},               // a broken pattern never matches
        {{{"a", "Veldrin", "^X"}}, ""},                          // both patterns must match
    };
    for (const Case& c : cases) {
        while (icons.groupCount() > 0)
            icons.removeGroup(icons.groupAt(0).name());
        for (const auto& r : c.rules)
            rule(r[0], r[1], r[2]);
        EXPECT_EQ(m_manager->driveIconEntry(device), c.expected) << ::testing::PrintToString(c.rules);
    }
}

}  // namespace

}  // namespace DriveListTestUnit
