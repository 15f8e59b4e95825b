// The worker's choice of volumes, on small fakes of the device model: which layouts make the
// whole run fail, and which volumes are only skipped.
#include "devices/DeviceImplBase.h"
#include "drives/DeviceTrimmerThreadFSCTL.h"
#include "support/CaptureLog.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

using namespace Devices;

namespace {

struct VolumeSpec {
    std::string id;
    std::vector<std::string> holders;
    std::vector<std::string> mounts;
    std::string uniquePath = "/dev/fake1";
};

class FakeVolume : public Win32::DeviceImplBase<LogicalDevice> {
public:
    explicit FakeVolume(const VolumeSpec& spec) : DeviceImplBase(nullptr, dcLogical), m_spec(spec)
    {
        m_identifier = spec.id;
        m_uniquePath = spec.uniquePath;
    }
    void refresh() override {}
    Result createBlockReader(Utils::BlockReader*&) override { return resNotReady; }
    Result createBlockWriter(Utils::BlockWriter*&) override { return resReadOnly; }
    bool isHardwareDevice() override { return true; }
    bool containsPath(const char*) override { return false; }
    ELogicalDeviceType getDeviceType() override { return ldtFixedDisk; }
    u32 getDeviceNameCount() override { return 0; }
    const char* getDeviceName(u32) override { return nullptr; }
    u32 getMountPointCount() override { return static_cast<u32>(m_spec.mounts.size()); }
    const char* getMountPoint(u32 i) override { return i < m_spec.mounts.size() ? m_spec.mounts[i].c_str() : nullptr; }
    u32 getPhysicalDeviceCount() override { return static_cast<u32>(m_spec.holders.size()); }
    const char* getPhysicalDeviceIdentifier(u32 i) override
    {
        return i < m_spec.holders.size() ? m_spec.holders[i].c_str() : nullptr;
    }
    const char* getVolumeLabel() override { return ""; }
    const char* getVolumeSerial() override { return ""; }
    bool isFormatted() override { return true; }
    u64 getFreeBlockCount() override { return 0; }
    u64 getUsedBlockCount() override { return 0; }
    u64 getFreeReservedBlockCount() override { return 0; }

private:
    VolumeSpec m_spec;
};

class FakeManager : public DeviceManager {
public:
    std::map<std::string, std::unique_ptr<LogicalDevice>> volumes;

    void setEnumerateFloppies(bool) override {}
    void setEnumerateCDROMs(bool) override {}
    Result refresh() override { return resOK; }
    u32 getPhysicalDeviceCount() override { return 0; }
    PhysicalDevice* findPhysicalDevice(const char*) override { return nullptr; }
    PhysicalDevice* getPhysicalDevice(u32) override { return nullptr; }
    u32 getLogicalDeviceCount() override { return static_cast<u32>(volumes.size()); }
    LogicalDevice* findLogicalDevice(const char* id) override
    {
        auto it = volumes.find(id);
        return it == volumes.end() ? nullptr : it->second.get();
    }
    LogicalDevice* getLogicalDevice(u32) override { return nullptr; }
    u32 getVirtualDeviceCount() override { return 0; }
    VirtualDevice* findVirtualDevice(const char*) override { return nullptr; }
    VirtualDevice* getVirtualDevice(u32) override { return nullptr; }
    Result addVirtualDevice(const char*, u64, u64, u32) override { return resNotFound; }
    Result removeVirtualDevice(const char*) override { return resNotFound; }
    void releaseBlockReader(Utils::BlockReader*) override {}
    void releaseBlockWriter(Utils::BlockWriter*) override {}
};

class FakeDrive : public Win32::DeviceImplBase<PhysicalDevice> {
public:
    FakeDrive(DeviceManager* manager, std::vector<std::string> volumes)
        : DeviceImplBase(manager, dcPhysical), m_volumes(std::move(volumes))
    {
        m_identifier = "PD:drive";
        m_uniquePath = "/dev/veldrin/fake";
        m_blockSize = 512;
    }
    void refresh() override {}
    Result createBlockReader(Utils::BlockReader*&) override { return resNotReady; }
    Result createBlockWriter(Utils::BlockWriter*&) override { return resReadOnly; }
    bool isHardwareDevice() override { return true; }
    bool containsPath(const char*) override { return false; }
    EPhysicalDeviceType getDeviceType() override { return pdtFixedDisk; }
    const char* getHardwareVendor() override { return ""; }
    const char* getHardwareModel() override { return ""; }
    const char* getHardwareSerial() override { return ""; }
    const char* getHardwareRevision() override { return ""; }
    const char* getMediaSerial() override { return ""; }
    bool isDevicePresent() override { return true; }
    bool isMediaPresent() override { return true; }
    EBusType getBusType() override { return btSATA; }
    u32 getLogicalDeviceCount() override { return static_cast<u32>(m_volumes.size()); }
    const char* getLogicalDeviceIdentifier(u32 i) override { return i < m_volumes.size() ? m_volumes[i].c_str() : nullptr; }
    i32 getPortNumber() override { return 0; }

private:
    std::vector<std::string> m_volumes;
};

}  // namespace

TEST(TrimVolumeChoice, LayoutsThatEndTheRunAndVolumesThatAreSkipped)
{
    TestSupport::TempRoot root;
    // The mount folders here belong to no machine volume: a mounted volume there cannot be
    // queried and is skipped.
    const VolumeSpec unmounted{"LD:off", {"PD:drive"}, {}};
    const VolumeSpec elsewhere{"LD:else", {"PD:drive"}, {"/mnt/else/"}};
    const VolumeSpec spanning{"LD:span", {"PD:drive", "PD:other"}, {"/mnt/span/"}};
    const VolumeSpec foreign{"LD:foreign", {"PD:other"}, {"/mnt/f/"}};
    const VolumeSpec noPath{"LD:nopath", {"PD:drive"}, {"/mnt/n/"}, ""};
    struct Case {
        const char* name;
        std::vector<VolumeSpec> volumes;
        std::vector<std::string> listed;  // the drive's volume identifiers
        Result expected;
        const char* logged;
    };
    const Case cases[] = {
        {"no volumes", {}, {}, resUnsupportedLayout, "logical device count is 0"},
        {"unknown volume", {}, {"LD:ghost"}, resUnsupportedLayout, "Could not get logical device instance"},
        {"volume set after a good one", {unmounted, spanning}, {"LD:off", "LD:span"}, resUnsupportedLayout,
         "is backed in more than one PhysicalDevice"},
        {"volume of another drive", {foreign}, {"LD:foreign"}, resUnsupportedLayout, "doesn't match ID PD:drive"},
        {"no unique path", {noPath}, {"LD:nopath"}, resInternalError, "unique path is not set"},
        {"only unmounted", {unmounted}, {"LD:off"}, resNotMounted, "is not mounted"},
        {"unqueryable mount", {elsewhere, unmounted}, {"LD:else", "LD:off"}, resNotMounted, "GetVolumeInformation failed"},
    };
    for (const Case& c : cases) {
        FakeManager manager;
        for (const VolumeSpec& v : c.volumes)
            manager.volumes[v.id] = std::make_unique<FakeVolume>(v);
        FakeDrive drive(&manager, c.listed);
        TestSupport::CaptureLog log;
        TRIM::DeviceTrimmerThreadFSCTL worker(&drive, 2000);
        EXPECT_EQ(worker.constructorResult(), c.expected) << c.name;
        EXPECT_TRUE(worker.volumes().empty()) << c.name;
        EXPECT_TRUE(log.contains(c.logged)) << c.name;
        // The run ends at once with the verdict; nothing is opened.
        ASSERT_TRUE(worker.start()) << c.name;
        worker.join();
        Result result;
        float progress;
        TRIM::TrimState state;
        std::string text;
        worker.getStatus(result, progress, state, text);
        EXPECT_EQ(result, c.expected) << c.name;
        EXPECT_EQ(state, TRIM::tsIdle) << c.name;
    }
}
