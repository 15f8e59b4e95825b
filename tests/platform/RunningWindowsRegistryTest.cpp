// The registry values an emulated machine's running Windows keeps about its volumes, written
// straight from volume records: the hive list names each hive by its volume's device and path,
// a hive on no volume is left out (and logged), and MountedDevices holds every volume's data
// under its GUID and, for a lettered volume, under its letter too. The machine on loop devices
// (VolumeModelTest) checks the same values from a real partition table.
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/emulated/RunningWindowsRegistry.h"
#include "support/CaptureLog.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace RunningWindowsRegistryTestUnit {  // the unit's own names: test binaries are unity builds

using namespace Platform;

namespace {

VolumeRecord volume(u32 number, const std::string& drive, u32 partition, const std::string& guid,
                    std::vector<u8> data, const std::string& letter)
{
    VolumeRecord v;
    v.number = number;
    v.drivePath = drive;
    v.partitionNumber = partition;
    v.guid = guid;
    v.mountedDevicesData = std::move(data);
    v.letter = letter;
    return v;
}

// Every value of a key below HKEY_LOCAL_MACHINE, by name; the key must exist.
std::map<std::string, std::string> valuesOf(const std::string& path)
{
    std::map<std::string, std::string> values;
    HKEY key = nullptr;
    EXPECT_EQ(regOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key), ERROR_SUCCESS) << path;
    if (!key)
        return values;
    for (u32 i = 0;; ++i) {
        char name[256];
        u8 data[256];
        u32 nameLength = sizeof(name), dataLength = sizeof(data), type = 0;
        if (regEnumValue(key, i, name, &nameLength, &type, data, &dataLength) != ERROR_SUCCESS)
            break;
        values[std::string(name, nameLength)] = std::string(reinterpret_cast<const char*>(data), dataLength);
    }
    regCloseKey(key);
    return values;
}

}  // namespace

TEST(RunningWindowsRegistry, WritesTheHiveListAndMountedDevicesOfTheMachinesVolumes)
{
    TestSupport::TempRoot root("running-windows");
    const std::vector<u8> mbrData = {0xcd, 0xab, 0x34, 0x12, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00};
    const std::vector<u8> gptData = {'D', 'M', 'I', 'O', ':', 'I', 'D', ':', 1, 2, 3, 4, 5, 6, 7, 8,
                                     9, 10, 11, 12, 13, 14, 15, 16};
    const std::string systemGuid = "11111111-2222-3333-4444-555555555555";
    const std::string bootGuid = "66666666-7777-8888-9999-aaaaaaaaaaaa";
    const std::vector<VolumeRecord> volumes = {volume(3, "/machine/disk0", 1, systemGuid, mbrData, "C"),
                                               volume(4, "/machine/disk1", 2, bootGuid, gptData, "")};
    MachineWindows windows;
    windows.hives = {{"\\REGISTRY\\MACHINE\\SYSTEM", {"/machine/disk0", 1}, "Windows\\System32\\config\\SYSTEM"},
                     {"\\REGISTRY\\MACHINE\\BCD00000000", {"/machine/disk1", 2}, "EFI\\Microsoft\\Boot\\BCD"},
                     {"\\REGISTRY\\MACHINE\\ORPHAN", {"/machine/disk1", 7}, "orphan"}};

    TestSupport::CaptureLog log;
    ASSERT_TRUE(publishRunningWindows(windows, volumes));

    // REG_SZ values keep their terminating NUL.
    const std::map<std::string, std::string> hives = {
        {"\\REGISTRY\\MACHINE\\SYSTEM",
         std::string("\\Device\\HarddiskVolume3\\Windows\\System32\\config\\SYSTEM") + '\0'},
        {"\\REGISTRY\\MACHINE\\BCD00000000",
         std::string("\\Device\\HarddiskVolume4\\EFI\\Microsoft\\Boot\\BCD") + '\0'}};
    EXPECT_EQ(valuesOf("SYSTEM\\CurrentControlSet\\Control\\hivelist"), hives);
    EXPECT_TRUE(log.contains(Log::llWarning, "The hive \\REGISTRY\\MACHINE\\ORPHAN lies on no volume of the machine"));

    const std::string mbr(mbrData.begin(), mbrData.end()), gpt(gptData.begin(), gptData.end());
    const std::map<std::string, std::string> mounted = {{"\\??\\Volume{" + systemGuid + "}", mbr},
                                                        {"\\??\\Volume{" + bootGuid + "}", gpt},
                                                        {"\\DosDevices\\C:", mbr}};
    EXPECT_EQ(valuesOf("SYSTEM\\MountedDevices"), mounted);
}

}  // namespace RunningWindowsRegistryTestUnit
