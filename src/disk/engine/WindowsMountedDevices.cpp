/*
 * Turns the values of a MountedDevices key into two lists, one for volume-GUID names and one for
 * drive-letter names, and writes values in the same binary forms back. The object is built on
 * RegKeyAccessProvider, so every call first checks the take-over's result(). read() enumerates the
 * values and hands each to classify(), which checks the name prefix and uses decodeData() to
 * decode the data. Each write goes through writeValue() and then calls read() again, so the lists
 * always match the key after a successful write.
 */
#include "disk/engine/WindowsMountedDevices.h"

#include "disk/model/CloneUtils.h"
#include "disk/layout/Section.h"
#include "platform/Errors.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"
#include "runtime/UTF.h"

#include <cstring>

namespace Clone {

namespace {

const char kVolumePrefix[] = "\\??\\Volume";
const char kLetterPrefix[] = "\\DosDevices\\";
const char kGptMarker[] = "DMIO:ID:";

// rfind starting at position 0 can only match at the front, so this tests for a prefix without
// scanning the rest of the text.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The data read as UTF-16 text: at most length / 2 units, ending early at a zero unit.
std::u16string dataText(const std::vector<u8>& data)
{
    std::u16string text;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        // Each unit is two bytes, low byte first; an odd trailing byte is dropped.
        const char16_t unit = static_cast<char16_t>(data[i] | data[i + 1] << 8);
        if (unit == 0)
            break;
        text += unit;
    }
    return text;
}

bool isDevicePath(const std::u16string& text) { return text.rfind(u"\\??\\", 0) == 0 || text.rfind(u"_??_", 0) == 0; }

// The GUID of a value named "\??\Volume{" + 36 characters + "}".
bool volumeGuidOf(const std::string& name, Utils::Guid& guid)
{
    // The prefix is 10 characters, so a valid name is 48 long: '{' at 10, the 36 GUID characters
    // at 11 to 46, and '}' at 47.
    const std::size_t open = std::strlen(kVolumePrefix);
    if (name.size() != open + 38 || name[open] != '{' || name.back() != '}')
        return false;
    return guid.parse(name.substr(open + 1, 36));
}

std::vector<u8> mbrLocation(u32 signature, u64 offset)
{
    // The layout matches what decodeData reads back: the signature in bytes 0 to 3 and the offset
    // in bytes 4 to 11.
    std::vector<u8> data(12);
    CloneUtils::storeLittleEndian(data.data(), signature, 4);
    CloneUtils::storeLittleEndian(data.data() + 4, offset, 8);
    return data;
}

}  // namespace

WindowsMountedDevices::WindowsMountedDevices(const std::u16string& keyPath) : RegKeyAccessProvider(keyPath) {}

Result WindowsMountedDevices::read()
{
    if (result() != resOK)
        return result();
    // The lists are emptied first, so a failure partway through leaves only the values read before
    // it.
    m_volumes.clear();
    m_letters.clear();
    for (u32 index = 0;; ++index) {
        std::string name;
        u32 type = 0;
        std::vector<u8> data;
        const i32 rc = CloneUtils::readRegistryValueAt(key(), index, name, type, data);
        if (rc == Platform::ERROR_NO_MORE_ITEMS)
            return resOK;
        if (rc != Platform::ERROR_SUCCESS) {
            LOG_ERROR << "Could not enumerate " << pathText() << " values: " << Utils::osErrorDescription(rc);
            return failedCall(rc, "list of the values");
        }
        classify(name, data);
    }
}

namespace {

// The form of a value's data, tried in this order: the 12-byte MBR location, a device path,
// and (for drive letters only) the GPT partition.
bool decodeData(const std::vector<u8>& data, const std::u16string& text, bool allowGpt, MountedDevicesEntry& entry)
{
    // Size is tested first, so any 12-byte value counts as an MBR location even if its bytes also
    // read as a device path.
    if (data.size() == 12) {
        entry.kind = mdkMBRLocation;
        entry.mbrSignature = Disk::readLE32(data.data());
        entry.partitionOffset = Disk::readLE64(data.data() + 4);
    } else if (isDevicePath(text)) {
        entry.kind = mdkDevicePath;
        entry.deviceText = text;
    } else if (allowGpt && data.size() == 24 && std::memcmp(data.data(), kGptMarker, 8) == 0) {
        entry.kind = mdkGPTPartition;
        std::memcpy(entry.partitionGuid.bytes.data(), data.data() + 8, 16);
    } else {
        return false;
    }
    return true;
}

}  // namespace

void WindowsMountedDevices::classify(const std::string& name, const std::vector<u8>& data)
{
    const std::u16string text = dataText(data);
    const bool volume = startsWith(name, kVolumePrefix);
    if (!volume && !startsWith(name, kLetterPrefix)) {
        LOG_DEBUG << "Skipping value " << name;
        return;
    }
    MountedDevicesEntry entry;
    // GPT data is accepted only for drive-letter names; a volume value in the "DMIO:ID:" form is
    // skipped.
    if (!decodeData(data, text, !volume, entry)) {
        LOG_DEBUG << "Skipping value " << name << " due to data '" << text << "'";
        return;
    }
    if (volume) {
        // A volume value whose name carries no GUID cannot be matched to a volume.
        Utils::Guid guid;
        if (!volumeGuidOf(name, guid)) {
            LOG_DEBUG << "Skipping value " << name << ": no volume GUID in its name";
            return;
        }
        m_volumes.push_back({guid, entry.kind, entry.mbrSignature, entry.partitionOffset, entry.deviceText});
    } else {
        // The name keeps what follows the prefix, so "\DosDevices\C:" is stored as "C:".
        m_letters.push_back({Utils::fromUTF8(name.substr(std::strlen(kLetterPrefix))), entry.kind, entry.partitionGuid,
                             entry.mbrSignature, entry.partitionOffset, entry.deviceText});
    }
}

Result WindowsMountedDevices::writeValue(const std::string& name, const std::vector<u8>& data)
{
    if (result() != resOK)
        return result();
    const i32 rc = Platform::regSetValueEx(key(), name, Platform::REG_BINARY, data.data(), static_cast<u32>(data.size()));
    if (rc != Platform::ERROR_SUCCESS) {
        LOG_ERROR << "Error writing " << name << " value: " << Utils::osErrorDescription(rc);
        return failedCall(rc, "write of value " + name);
    }
    // Reading again keeps both lists in step with the key; an error from that read is returned
    // even though the write succeeded.
    return read();
}

Result WindowsMountedDevices::writeVolumeLocation(const Utils::Guid& volumeGuid, u32 mbrSignature, u64 partitionOffset)
{
    return writeValue(std::string(kVolumePrefix) + "{" + volumeGuid.toString() + "}",
                      mbrLocation(mbrSignature, partitionOffset));
}

Result WindowsMountedDevices::writeMBRDriveLetter(const std::string& name, u32 mbrSignature, u64 partitionOffset)
{
    return writeValue(kLetterPrefix + name, mbrLocation(mbrSignature, partitionOffset));
}

Result WindowsMountedDevices::writeGPTDriveLetter(const std::string& name, const Utils::Guid& partitionGuid)
{
    // The 8 marker bytes followed by the 16 GUID bytes give the 24-byte form that decodeData
    // accepts for letters.
    std::vector<u8> data(kGptMarker, kGptMarker + 8);
    data.insert(data.end(), partitionGuid.bytes.begin(), partitionGuid.bytes.end());
    return writeValue(kLetterPrefix + name, data);
}

bool WindowsMountedDevices::hasDriveLetter(const std::string& name) const
{
    // Names are stored as UTF-16, so the argument is converted before the exact comparison.
    const std::u16string wide = Utils::fromUTF8(name);
    for (const MountedDevicesLetterEntry& entry : m_letters)
        if (entry.name == wide)
            return true;
    return false;
}

}  // namespace Clone
