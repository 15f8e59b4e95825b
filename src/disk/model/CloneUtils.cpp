/*
 * Implements the helpers the clone model shares: it turns sizes and byte ranges into text, adds up
 * a section's offsets through its parents to place it on its disk and converts that into blocks,
 * and writes a section tree as indented lines. It also reads the running system's registry. The
 * hive helpers open the hive list, read the value named by a registry path, and strip the device
 * prefix from the result. Both registry readers first ask for a value's length, then read into a
 * buffer of that size, and repeat until the value fits. No function keeps state between calls.
 */
#include "disk/model/CloneUtils.h"

#include "platform/Errors.h"
#include "platform/Privileges.h"
#include "platform/Registry.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"

#include <cstdio>

namespace Clone::CloneUtils {

namespace {

// Blocks of the section's own block size; a view that reports no block size counts bytes.
u64 inBlocks(u64 bytes, const Disk::Section& section)
{
    const u32 block = section.blockSize();
    // Division rounds down: with 512-byte blocks, offset 1000 gives block 1.
    return block == 0 ? bytes : bytes / block;
}

std::string formatWithBase(u64 bytes, u64 base, u64 hundredthDivisor)
{
    static const char kUnits[] = {' ', 'k', 'M', 'G', 'T', 'P'};
    u64 value = bytes;
    u64 remainder = 0;
    std::size_t unit = 0;
    // The loop stops at the last unit, P, so anything larger stays in P with a value of base or
    // more. remainder keeps only the rest of the last division. Example: 1536 with base 1024
    // leaves value 1, remainder 512, unit k.
    while (value >= base && unit + 1 < sizeof(kUnits)) {
        remainder = value % base;
        value /= base;
        ++unit;
    }
    // Hundredths of the unit, rounded down: 0 to 99.
    const u64 fraction = base == 1024 ? remainder * 100 / 1024 : remainder / hundredthDivisor;
    char text[48];
    std::snprintf(text, sizeof(text), "%llu.%02u %c", static_cast<unsigned long long>(value),
                  static_cast<unsigned>(fraction), kUnits[unit]);
    return text;
}

}  // namespace

void layoutLines(const Disk::Section& section, i32 depth, std::vector<std::string>& lines)
{
    const u64 first = sectionFirstBlock(section);
    const u64 end = sectionEndBlock(section);
    // An end that lies before the start counts 0 blocks instead of wrapping around.
    const u64 count = end >= first ? end - first : 0;
    // A negative depth indents nothing.
    std::string line(static_cast<std::size_t>(depth > 0 ? depth : 0) * 2, ' ');
    line += Disk::sectionTypeName(section.sectionType());
    line += " at [" + std::to_string(first) + "-" + std::to_string(end) + ">, " + std::to_string(count) +
            " block";
    if (count != 1)
        line += "s";
    lines.push_back(std::move(line));
    for (const auto& child : section.children())
        layoutLines(*child, depth + 1, lines);
}

// The divisor is passed as 0 because the 1024 path in formatWithBase never divides by it.
std::string formatSize(u64 bytes) { return formatWithBase(bytes, 1024, 0); }

// Dividing by 10 turns a remainder of 0..999 into hundredths.
std::string formatSizeDecimal(u64 bytes) { return formatWithBase(bytes, 1000, 10); }

std::string rangeListText(const std::vector<ByteRangeText>& ranges)
{
    std::string text;
    for (const auto& range : ranges) {
        if (!text.empty())
            text += ' ';
        const u64 length = range.end > range.start ? range.end - range.start : 0;
        text += "[" + std::to_string(range.start) + "-" + std::to_string(range.end) + "(" +
                std::to_string(length) + ")>";
    }
    return text;
}

u64 sectionAbsoluteOffset(const Disk::Section& section)
{
    // The section's own offset plus that of every ancestor, the root's included.
    u64 offset = section.offsetInParent();
    for (const Disk::Section* up = section.parent(); up != nullptr; up = up->parent())
        offset += up->offsetInParent();
    return offset;
}

// The block size is the section's own, not its parent's.
u64 sectionFirstBlock(const Disk::Section& section) { return inBlocks(sectionAbsoluteOffset(section), section); }

u64 sectionAbsoluteEnd(const Disk::Section& section) { return sectionAbsoluteOffset(section) + section.size(); }

u64 sectionEndBlock(const Disk::Section& section) { return inBlocks(sectionAbsoluteEnd(section), section); }

std::string sizeWithText(u64 bytes)
{
    return std::to_string(bytes) + " - " + formatSize(bytes) + "B";
}

std::string hiveFileOf(const std::string& registryPath)
{
    const char* kHiveList = "SYSTEM\\CurrentControlSet\\Control\\hivelist";
    Platform::HKEY key = nullptr;
    // The hive list is opened read-only. Any failure returns empty, so hivePathInVolume then logs
    // an unhandled path.
    i32 error = Platform::regOpenKeyEx(Platform::HKEY_LOCAL_MACHINE, kHiveList, 0, Platform::KEY_READ, &key);
    if (error != Platform::ERROR_SUCCESS) {
        LOG_ERROR << "RegOpenKeyEx " << kHiveList << ": " << Utils::osErrorDescription(error);
        return std::string();
    }
    std::vector<u8> data;
    u32 type = 0;
    error = readRegistryValue(key, registryPath, type, data);
    // The key is closed before the read's result is checked, so it is closed on both paths.
    Platform::regCloseKey(key);
    if (error != Platform::ERROR_SUCCESS) {
        LOG_ERROR << "RegQueryValueEx " << registryPath << " : " << Utils::osErrorDescription(error);
        return std::string();
    }
    std::string file(data.begin(), data.end());
    // The text is cut at the first NUL, so a stored terminator does not become part of the path.
    return file.substr(0, file.find('\0'));
}

std::string hivePathInVolume(const std::string& registryPath)
{
    const std::string file = hiveFileOf(registryPath);
    const std::string prefix = "\\Device\\HarddiskVolume";
    // rfind at 0 tests for the prefix. The next '\' after it ends the volume number:
    // "\Device\HarddiskVolume2\Windows\System32\config\SYSTEM" yields
    // "Windows\System32\config\SYSTEM". An empty or foreign path finds no separator.
    size_t separator = file.rfind(prefix, 0) == 0 ? file.find('\\', prefix.size()) : std::string::npos;
    if (separator == std::string::npos) {
        LOG_WARNING << "Unhandled hive file path " << file;
        return std::string();
    }
    return file.substr(separator + 1);
}

Result enableBackupPrivilege()
{
    static const char* const kNames[] = {"SeBackupPrivilege", "SeRestorePrivilege", "SeSecurityPrivilege"};
    std::vector<Platform::Privilege> privileges;
    for (const char* name : kNames) {
        Platform::Privilege privilege{};
        // A privilege whose name does not resolve stops the call before any privilege is enabled.
        if (const i32 rc = Platform::lookupPrivilegeValue(name, privilege); rc != Platform::ERROR_SUCCESS) {
            LOG_WARNING << "LookupPrivilegeValue: " << Utils::osErrorDescription(rc);
            return Utils::mapOSError(rc);
        }
        privileges.push_back(privilege);
    }
    // Not every privilege granted is a failure: the clone would go on to be refused file by file.
    if (const i32 rc = Platform::enablePrivileges(privileges); rc != Platform::ERROR_SUCCESS) {
        LOG_WARNING << "AdjustTokenPrivileges: " << Utils::osErrorDescription(rc);
        return Utils::mapOSError(rc);
    }
    return resOK;
}

i32 readRegistryValueAt(Platform::HKEY key, u32 index, std::string& name, u32& type, std::vector<u8>& data)
{
    std::vector<char> nameBuffer(512);
    for (;;) {
        // First the name and the data's length: a name that does not fit doubles its buffer.
        u32 nameLength = static_cast<u32>(nameBuffer.size());
        u32 dataLength = 0;
        // The first call passes no data buffer and only learns the data's length. ERROR_MORE_DATA
        // here means the name buffer, starting at 512 characters, is too short.
        i32 rc = Platform::regEnumValue(key, index, nameBuffer.data(), &nameLength, &type, nullptr, &dataLength);
        if (rc == Platform::ERROR_MORE_DATA) {
            nameBuffer.resize(nameBuffer.size() * 2);
            continue;
        }
        if (rc != Platform::ERROR_SUCCESS)
            return rc;
        data.resize(dataLength);
        // The first call overwrote nameLength with the name's length, so it is reset to the
        // buffer's full size.
        nameLength = static_cast<u32>(nameBuffer.size());
        rc = Platform::regEnumValue(key, index, nameBuffer.data(), &nameLength, &type, data.data(), &dataLength);
        if (rc == Platform::ERROR_MORE_DATA || (rc == Platform::ERROR_SUCCESS && dataLength > data.size()))
            continue;  // the value grew in between: size it again
        if (rc != Platform::ERROR_SUCCESS)
            return rc;
        // The name is copied using the length the call reported.
        name.assign(nameBuffer.data(), nameLength);
        // The buffer is trimmed to what the second call actually wrote.
        data.resize(dataLength);
        return Platform::ERROR_SUCCESS;
    }
}

i32 readRegistryValue(Platform::HKEY key, const std::string& name, u32& type, std::vector<u8>& data)
{
    for (;;) {
        u32 dataLength = 0;
        i32 rc = Platform::regQueryValueEx(key, name, &type, nullptr, &dataLength);
        // A failure of the length query, such as a missing name, is returned as it stands.
        if (rc != Platform::ERROR_SUCCESS)
            return rc;
        data.resize(dataLength);
        rc = Platform::regQueryValueEx(key, name, &type, data.data(), &dataLength);
        if (rc == Platform::ERROR_MORE_DATA || (rc == Platform::ERROR_SUCCESS && dataLength > data.size()))
            continue;
        if (rc == Platform::ERROR_SUCCESS)
            data.resize(dataLength);
        return rc;
    }
}

// Example: value 0x1234 with bytes 2 stores 0x34, then 0x12. Positions past the eighth byte
// receive 0.
void storeLittleEndian(u8* p, u64 value, std::size_t bytes)
{
    for (std::size_t i = 0; i < bytes; ++i, value >>= 8)
        p[i] = static_cast<u8>(value & 0xFF);
}

}  // namespace Clone::CloneUtils
