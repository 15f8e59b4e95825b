// The backend-neutral parts of the device model: extents and links, bus types, descriptor
// serials, virtual devices and the manager's lists, on made-up records and small image files.
#include "devices/DeviceManagerImpl.h"
#include "support/MachineFixture.h"
#include "devices/DeviceProperties.h"
#include "devices/PhysicalDeviceImpl.h"
#include "platform/DeviceIo.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <memory>

namespace DeviceLinkTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Devices;
using namespace Devices::Win32;

namespace {

// Builds a device record of the given class with its extents. A non-empty path goes into the
// volume or CD-ROM path set for those two classes and is dropped for any other class, so disk
// records here carry only extents.
DeviceInfo record(EInterfaceClass c, std::vector<DiskExtent> extents, const std::string& path = std::string())
{
    DeviceInfo info;
    info.interfaceClass = c;
    info.extents = std::move(extents);
    if (!path.empty()) {
        if (c == icVolume)
            info.VolumeDIPath.insert(path);
        else if (c == icCDROM)
            info.CDROMDIPath.insert(path);
    }
    return info;
}

}  // namespace

TEST(DeviceLinks, ContainersAndDuplicateExtentsAreDropped)
{
    struct Case {
        const char* what;
        std::vector<DiskExtent> in;
        std::vector<u64> offsetsLeft;
    };
    // Extents are {disk, offset, length}. In the first row the extent at 100 of length 400 spans
    // 100..500 and holds those at 110 and 220, so it goes as a container and 0, 110 and 220 stay.
    // In the third row 10..20 lies on disk 2, so disk 1's extent 0..500 holds nothing and both
    // stay.
    const Case cases[] = {
        {"extended container with two logical drives", {{1, 0, 100}, {1, 100, 400}, {1, 110, 100}, {1, 220, 100}},
         {0, 110, 220}},
        {"two identical extents keep the later one", {{1, 0, 100}, {1, 0, 100}}, {0}},
        {"same offsets on another disk stay", {{1, 0, 500}, {2, 10, 10}}, {0, 10}},
        {"no extents", {}, {}},
    };
    for (const Case& c : cases) {
        // A copy, since the function rewrites the vector in place and the table is const.
        std::vector<DiskExtent> extents = c.in;
        dropContainerExtents(extents);
        std::vector<u64> offsets;
        for (const DiskExtent& e : extents)
            offsets.push_back(e.Offset);
        EXPECT_EQ(offsets, c.offsetsLeft) << c.what;
    }
}

TEST(DeviceLinks, DisksLinkTheVolumesInsideTheirPartitions)
{
    // Disk a holds the same container layout as above, so once the container goes its partitions
    // are 0..100 and 110..210. Disk c has no extents and so can hold no volume.
    std::map<std::string, DeviceInfo> drives = {
        {"PD:a", record(icDisk, {{1, 0, 100}, {1, 100, 400}, {1, 110, 100}})},
        {"PD:b", record(icDisk, {{2, 0, 1000}})},
        {"PD:c", record(icDisk, {})},
    };
    // The spanned volume has two pieces inside disk a's partition 0..100 and one on disk b. The
    // outside volume at 150..450 fits in no partition once the container 100..500 is gone.
    std::map<std::string, DeviceInfo> volumes = {
        {"LD:logical", record(icVolume, {{1, 110, 100}})},
        {"LD:primary", record(icVolume, {{1, 0, 100}})},
        {"LD:spanned", record(icVolume, {{1, 0, 50}, {1, 60, 20}, {2, 0, 10}})},
        {"LD:outside", record(icVolume, {{1, 150, 300}})},
    };
    // The name lookup always fails here, so only extents can link a disk to a volume.
    DeviceLinks links = linkDrivesAndVolumes(drives, volumes, [](const std::string&, std::string&) { return false; });
    // In the order they lie on the drive (the names sort otherwise), each once although two of
    // the spanned volume's pieces lie on the first drive.
    EXPECT_EQ(links.volumesOf("PD:a"), (std::vector<std::string>{"LD:primary", "LD:spanned", "LD:logical"}));
    EXPECT_EQ(links.volumesOf("PD:b"), (std::vector<std::string>{"LD:spanned"}));
    EXPECT_TRUE(links.volumesOf("PD:c").empty());
    EXPECT_EQ(links.drivesOf("LD:spanned"), (std::vector<std::string>{"PD:a", "PD:b"}));
    EXPECT_TRUE(links.drivesOf("LD:outside").empty());
    // Linking by extents leaves the drive map whole, disk c included; the named CD-ROM drives
    // below are erased from their map when they match nothing.
    EXPECT_EQ(drives.size(), 3u);
}

TEST(DeviceLinks, NamedDrivesMatchOnlyNamesThatWereRead)
{
    // Two paths share one name, so the drive at /cd0 and the volume at /vol-disc match; every
    // other path is unknown to the lookup.
    std::map<std::string, std::string> names = {{"/cd0", "Volume{disc}"}, {"/vol-disc", "Volume{disc}"}};
    // Answers as the linker's name reader must: true with the name filled in, or false when the
    // path cannot be read.
    auto lookup = [&](const std::string& path, std::string& name) {
        auto it = names.find(path);
        if (it == names.end())
            return false;
        name = it->second;
        return true;
    };
    std::map<std::string, DeviceInfo> drives = {
        {"PD:cd0", record(icCDROM, {}, "/cd0")},
        {"PD:cd1", record(icCDROM, {}, "/cd-unreadable")},
        {"PD:cd2", record(icCDROM, {})},
    };
    std::map<std::string, DeviceInfo> volumes = {
        {"LD:a-unreadable", record(icVolume, {}, "/vol-unreadable")},
        {"LD:b-disc", record(icVolume, {}, "/vol-disc")},
    };
    DeviceLinks links = linkDrivesAndVolumes(drives, volumes, lookup);
    EXPECT_EQ(links.volumesOf("PD:cd0"), (std::vector<std::string>{"LD:b-disc"}));
    // Two names that could not be read do not match: the drive is left out, as is the one
    // without a path.
    EXPECT_EQ(drives.count("PD:cd1"), 0u);
    EXPECT_EQ(drives.count("PD:cd2"), 0u);
    // Only the drive that found a volume stays in the map.
    EXPECT_EQ(drives.count("PD:cd0"), 1u);
}

TEST(PhysicalDevice, BusTypeComesFromTheExactEnumeratorName)
{
    // The match is on the exact, case-sensitive enumerator name: lower-case usbstor and any
    // unlisted name, the empty one included, give btOther, while both SBP2 and 1394 give
    // btFireWire.
    const std::pair<const char*, EBusType> cases[] = {
        {"USBSTOR", btUSB}, {"usbstor", btOther}, {"SCSI", btSCSI}, {"IDE", btATAPI},   {"FDC", btFloppy},
        {"SBP2", btFireWire}, {"1394", btFireWire}, {"VIRTIO", btOther}, {"", btOther},
    };
    for (const auto& [name, bus] : cases)
        EXPECT_EQ(PhysicalDeviceImpl::busTypeOf(name), bus) << name;
}

TEST(PhysicalDevice, DescriptorSerialsDecode)
{
    // 4241 reads as the bytes 0x42 0x41; swapping the pair within the word gives 0x41 0x42, which
    // the expectation shows as AB.
    const std::pair<std::string, std::string> cases[] = {
        {Platform::encodeDescriptorSerial("  VEL00001"), "VEL00001"},  // leading blanks dropped
        {"4241", "AB"},                                              // each word's pair swapped
        {"PLAINTEXTSERIAL1", ""},  // not hexadecimal: decodes to control characters, emptied
        {"", ""},
    };
    for (const auto& [text, serial] : cases)
        EXPECT_EQ(PhysicalDeviceImpl::decodeDescriptorSerial(text), serial) << text;
}

// A drive that aborts IDENTIFY answers the SMART request with a driver error and no data: its
// identity stays the storage descriptor's instead of becoming empty.
TEST(PhysicalDevice, RefusedIdentifyKeepsTheDescriptorIdentity)
{
    // Because the drive aborts IDENTIFY, the model and serial checked below cannot come from
    // IDENTIFY data and must come from the storage descriptor the emulated drive reports.
    TestSupport::MachineFixture machine(R"(
  <drive path="/dev/veldrin/sda" size="1M" model="Refusing SSD" serial="REF00001" firmware="2.5">
    <fault command="0xEC" result="abort"/>
  </drive>)");
    DeviceInfo info;
    info.interfaceClass = icDisk;
    info.InstanceID = "IDE\\DISK\\refusing";
    info.EnumeratorName = "IDE";
    info.DiskDIPath.insert("/dev/veldrin/sda");
    // The record names the drive only by its interface path, so the identity has to be read
    // through the emulated device at that path.
    PhysicalDeviceImpl drive(nullptr, info, {});
    EXPECT_STREQ(drive.getHardwareModel(), "Refusing SSD");
    EXPECT_STREQ(drive.getHardwareSerial(), "REF00001");
    Platform::EmulatedMachine::release(machine.file());
}

TEST(DeviceManager, NewManagerIsEmptyAndLookupsAnswerNull)
{
    // A manager straight from createDeviceManager lists no devices; index 0 and unknown or null
    // keys answer nullptr rather than failing.
    std::unique_ptr<DeviceManager> manager(createDeviceManager());
    EXPECT_EQ(manager->getPhysicalDeviceCount(), 0u);
    EXPECT_EQ(manager->getLogicalDeviceCount(), 0u);
    EXPECT_EQ(manager->getVirtualDeviceCount(), 0u);
    EXPECT_EQ(manager->getPhysicalDevice(0), nullptr);
    EXPECT_EQ(manager->findLogicalDevice("LD:x"), nullptr);
    EXPECT_EQ(manager->findVirtualDevice(nullptr), nullptr);
}

TEST(VirtualDevice, RangesBlocksAndAccess)
{
    TestSupport::TempFolder folder;
    // One million bytes of 'x': 1000000 / 512 = 1953.125, so 1954 blocks of 512, the last holding
    // only 64 bytes of the file.
    std::string image = folder.write("disk.img", std::string(1000000, 'x'));
    std::unique_ptr<DeviceManager> manager(createDeviceManager());

    // Start and end 0 take the whole file: the end offset becomes the file size, 1000000.
    ASSERT_EQ(manager->addVirtualDevice(image.c_str(), 0, 0, 512), resOK);
    VirtualDevice* whole = manager->findVirtualDevice(image.c_str());
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->getEndOffset(), 1000000u);
    EXPECT_EQ(whole->getBlockCount(), 1954u);
    EXPECT_TRUE(whole->isReady());
    EXPECT_TRUE(whole->isReadOnly());
    EXPECT_FALSE(whole->isHardwareDevice());
    EXPECT_EQ(whole->getOptimalBlockCount(), 512u);
    Utils::BlockWriter* writer = nullptr;
    // Asking a virtual device for a writer gives resAccessDenied and leaves the pointer null.
    EXPECT_EQ(whole->createBlockWriter(writer), resAccessDenied);
    EXPECT_EQ(writer, nullptr);
    Utils::BlockReader* reader = nullptr;
    ASSERT_EQ(whole->createBlockReader(reader), resOK);
    std::vector<u8> block(512);
    // Block 1953 starts at byte 999936; only its first 64 bytes lie in the file, so byte 0 is 'x'
    // and byte 511 reads as zero.
    EXPECT_EQ(reader->readBlocks(1953, 1, block.data()), resOK);
    EXPECT_EQ(block[0], 'x');
    EXPECT_EQ(block[511], 0);
    manager->releaseBlockReader(reader);

    // The same path written with a doubled separator is the same device.
    std::string doubled = folder.path() + "//disk.img";
    // The doubled-separator spelling names the device already added, so this add is refused though
    // 512..1536 is a valid range. Removing by that spelling removes the original, and the first
    // spelling then finds nothing.
    EXPECT_EQ(manager->addVirtualDevice(doubled.c_str(), 512, 1536, 512), resInvalidParameter);
    EXPECT_EQ(manager->removeVirtualDevice(doubled.c_str()), resOK);
    EXPECT_EQ(manager->removeVirtualDevice(image.c_str()), resNotFound);

    // Offsets 512 to 1536 cover (1536 - 512) / 512 = 2 blocks, starting at byte 512.
    ASSERT_EQ(manager->addVirtualDevice(image.c_str(), 512, 1536, 512), resOK);
    EXPECT_EQ(manager->getVirtualDevice(0)->getBlockCount(), 2u);
    EXPECT_EQ(manager->getVirtualDevice(0)->getStartOffset(), 512u);

    // Paths compare case-sensitively, as Linux paths are.
    EXPECT_TRUE(manager->getVirtualDevice(0)->containsPath(image.c_str()));
    std::string upper = folder.path() + "/DISK.img";
    EXPECT_FALSE(manager->getVirtualDevice(0)->containsPath(upper.c_str()));
    EXPECT_FALSE(manager->getVirtualDevice(0)->containsPath(nullptr));
    // The upper-case path is therefore another device and is accepted, although only disk.img was
    // written.
    EXPECT_EQ(manager->addVirtualDevice(upper.c_str(), 0, 0, 512), resOK);

    // A refresh leaves virtual devices alone.
    VirtualDevice* before = manager->getVirtualDevice(0);
    manager->refresh();
    EXPECT_EQ(manager->getVirtualDevice(0), before);
}

TEST(VirtualDevice, BadRangesAndMissingImages)
{
    TestSupport::TempFolder folder;
    std::string image = folder.write("small.img", std::string(4096, 'y'));
    std::unique_ptr<DeviceManager> manager(createDeviceManager());
    // A block size of 0 is refused, as is a start past the end (2048 > 1024) and a range beyond
    // the 4096-byte file (8192). None of the three is added.
    EXPECT_EQ(manager->addVirtualDevice(image.c_str(), 0, 0, 0), resInvalidParameter);
    EXPECT_EQ(manager->addVirtualDevice(image.c_str(), 2048, 1024, 512), resInvalidParameter);
    EXPECT_EQ(manager->addVirtualDevice(image.c_str(), 8192, 8192, 512), resInvalidParameter);
    EXPECT_EQ(manager->getVirtualDeviceCount(), 0u);

    std::string missing = folder.path() + "/missing.img";
    // A path with no file behind it is still added, but the device is not ready: it gives no
    // reader and answers resNotReady.
    ASSERT_EQ(manager->addVirtualDevice(missing.c_str(), 0, 1024, 512), resOK);
    VirtualDevice* device = manager->findVirtualDevice(missing.c_str());
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(device->isReady());
    Utils::BlockReader* reader = nullptr;
    EXPECT_EQ(device->createBlockReader(reader), resNotReady);
    EXPECT_EQ(reader, nullptr);

    Utils::TextVariables properties;
    // The property map names the virtual class and the path, and has no DeviceType entry.
    getDeviceProperties(*device, properties);
    EXPECT_EQ(properties.get("DeviceClass"), "dcVirtual");
    EXPECT_EQ(properties.get("PropertyIdentifier"), missing);
    EXPECT_FALSE(properties.contains("DeviceType"));
}

}  // namespace DeviceLinkTestUnit
