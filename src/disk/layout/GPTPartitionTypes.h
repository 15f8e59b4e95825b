// The known GPT partition-type GUIDs with a numbering and names of their own.
#pragma once

#include "runtime/Guid.h"
#include "runtime/Types.h"

#include <vector>

namespace Disk {

enum class GPTPartitionType : u32 {
    Unused = 0,
    MBRPartitionScheme = 1,
    EFISystem = 2,
    BIOSBoot = 3,
    IntelFastFlash = 4,
    MicrosoftReserved = 5,
    WindowsBasicData = 6,
    LDMMetaData = 7,
    LDMData = 8,
    WindowsRecoveryEnvironment = 9,
    IBMGPFS = 10,
    HPUXData = 11,
    HPUXService = 12,
    LinuxFSData = 13,
    LinuxRAID = 14,
    LinuxSwap = 15,
    LinuxLVM = 16,
    LinuxReserved = 17,
    FreeBSDBoot = 18,
    FreeBSDData = 19,
    FreeBSDSwap = 20,
    FreeBSDUnixFileSystem = 21,
    FreeBSDVinumVolumeManager = 22,
    FreeBSDZFS = 23,
    HFSPlus = 24,
    AppleUnixFileSystem = 25,
    OSXZFSAndSolarisUSR = 26,
    AppleRAID = 27,
    AppleRAIDOffline = 28,
    AppleBoot = 29,
    AppleLabel = 30,
    AppleTVRecovery = 31,
    AppleCoreStorage = 32,
    SolarisBoot = 33,
    SolarisRoot = 34,
    SolarisSwap = 35,
    SolarisBackup = 36,
    SolarisVAR = 37,
    SolarisHOME = 38,
    SolarisAlternateSector = 39,
    SolarisReserved1 = 40,
    SolarisReserved2 = 41,
    SolarisReserved3 = 42,
    SolarisReserved4 = 43,
    SolarisReserved5 = 44,
    NetBSDSwap = 45,
    NetBSDFFS = 46,
    NetBSDLFS = 47,
    NetBSDRAID = 48,
    NetBSDConcatenated = 49,
    NetBSDEncrypted = 50,
    ChromeKernel = 51,
    ChromeRootFS = 52,
    ChromeReserved = 53,
    HaikuBFS = 54,
    MidnightBSDBoot = 55,
    MidnightBSDData = 56,
    MidnightBSDSwap = 57,
    MidnightBSDUnixFileSystem = 58,
    MidnightBSDVinumVolumeManager = 59,
    MidnightBSDZFS = 60,
    Unknown = 61,};

struct GPTPartitionTypeRecord {
    Utils::Guid guid;
    GPTPartitionType type;
};

// The 61 known records in the order of their values; record 0 holds the all-zero GUID.
const std::vector<GPTPartitionTypeRecord>& gptPartitionTypes();

// The value of the first record with that GUID; Unknown when none has it.
GPTPartitionType gptPartitionTypeOf(const Utils::Guid& guid);
// "Unused" ... "Unknown"; "<Undefined>" for any other value.
const char* gptPartitionTypeName(u32 type);
inline const char* gptPartitionTypeName(GPTPartitionType type) { return gptPartitionTypeName(static_cast<u32>(type)); }
// EBD0A0A2-B9E5-4433-87C0-68B6B72699C7.
Utils::Guid windowsBasicDataTypeGUID();

}  // namespace Disk
