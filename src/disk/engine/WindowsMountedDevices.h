// The MountedDevices key of a Windows SYSTEM hive: which partition each volume GUID and each
// drive letter stands for. A clone reads it from the target's hive and writes values that
// point at the new partitions. Constructing the object takes the key over (everyone gets full
// access, the previous access list is saved); destroying it restores the access list.
//
// Value data (little-endian):
//   12 bytes              MBR location: disk signature (u32), partition byte offset (u64)
//   24 bytes "DMIO:ID:"   GPT partition: "DMIO:ID:" then the partition's 16-byte GUID
//   UTF-16 text "\??\..." or "_??_..."  a device interface path
#pragma once

#include "disk/engine/RegKeyAccessProvider.h"
#include "runtime/Guid.h"

#include <string>
#include <vector>

namespace Clone {

enum MountedDevicesDataKind : u32 {
    mdkMBRLocation = 1,
    mdkGPTPartition = 2,
    mdkDevicePath = 3,
};

// The data of one value, decoded; only the fields of its kind are filled.
struct MountedDevicesEntry {
    MountedDevicesDataKind kind = mdkMBRLocation;
    u32 mbrSignature = 0;
    u64 partitionOffset = 0;
    Utils::Guid partitionGuid;
    std::u16string deviceText;
};

// A value named "\??\Volume{GUID}".
struct MountedDevicesVolumeEntry {
    Utils::Guid volumeGuid;
    MountedDevicesDataKind kind = mdkMBRLocation;
    u32 mbrSignature = 0;
    u64 partitionOffset = 0;
    std::u16string deviceText;
};

// A value named "\DosDevices\" + name ("C:").
struct MountedDevicesLetterEntry {
    std::u16string name;
    MountedDevicesDataKind kind = mdkMBRLocation;
    Utils::Guid partitionGuid;
    u32 mbrSignature = 0;
    u64 partitionOffset = 0;
    std::u16string deviceText;
};

class WindowsMountedDevices : public RegKeyAccessProvider {
public:
    // Takes over the key below HKEY_LOCAL_MACHINE (the clone: "TEMP_SYSTEM_HIVE\MountedDevices").
    explicit WindowsMountedDevices(const std::u16string& keyPath);

    // Refills both lists from the key's values, in the order they are enumerated. Values that
    // fit no form are skipped with a debug line and never changed.
    Result read();

    // Write (create or replace) one REG_BINARY value, then read(). Every operation but
    // hasDriveLetter answers the take-over's failure unchanged, doing nothing.
    Result writeVolumeLocation(const Utils::Guid& volumeGuid, u32 mbrSignature, u64 partitionOffset);
    Result writeMBRDriveLetter(const std::string& name, u32 mbrSignature, u64 partitionOffset);
    Result writeGPTDriveLetter(const std::string& name, const Utils::Guid& partitionGuid);

    // True when a drive-letter entry has exactly that name (case-sensitive).
    bool hasDriveLetter(const std::string& name) const;

    const std::vector<MountedDevicesVolumeEntry>& volumeEntries() const { return m_volumes; }
    const std::vector<MountedDevicesLetterEntry>& letterEntries() const { return m_letters; }

private:
    Result writeValue(const std::string& name, const std::vector<u8>& data);
    void classify(const std::string& name, const std::vector<u8>& data);

    std::vector<MountedDevicesVolumeEntry> m_volumes;
    std::vector<MountedDevicesLetterEntry> m_letters;
};

}  // namespace Clone
