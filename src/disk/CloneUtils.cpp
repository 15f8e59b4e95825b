/*
 * Text and geometry helpers for the clone. Block positions of a section come from its offsets
 * summed up the parent chain. Layout and byte-range lines are built for the logs, and sizes are
 * written in binary or decimal units. A registry hive's file is looked up through the system
 * hivelist and trimmed to a path inside its volume.
 */
#include "disk/CloneUtils.h"

#include "platform/Errors.h"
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
    return block == 0 ? bytes : bytes / block;
}

std::string formatWithBase(u64 bytes, u64 base, u64 hundredthDivisor)
{
    static const char kUnits[] = {' ', 'k', 'M', 'G', 'T', 'P'};
    u64 value = bytes;
    u64 remainder = 0;
    std::size_t unit = 0;
    // Divides while a whole base remains and a larger unit exists, so P is the top unit. Example:
    // 1536 with base 1024 gives value 1, remainder 512, fraction 50, "1.50 k"; 1234567 with base
    // 1000 gives value 1, remainder 234, fraction 23, "1.23 M". Only the last remainder counts,
    // and a count below the base prints with a blank unit.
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
    // Example: a section at byte 1048576 of 2097152 bytes with 512-byte blocks at depth 1 gives "
    // <type name> at [2048-6144>, 4096 blocks", followed by its children one level deeper, depth
    // first; a negative depth is not indented.
    const u64 first = sectionFirstBlock(section);
    const u64 end = sectionEndBlock(section);
    const u64 count = end >= first ? end - first : 0;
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

std::string formatSize(u64 bytes) { return formatWithBase(bytes, 1024, 0); }

std::string formatSizeDecimal(u64 bytes) { return formatWithBase(bytes, 1000, 10); }

std::string rangeListText(const std::vector<ByteRangeText>& ranges)
{
    std::string text;
    for (const auto& range : ranges) {
        if (!text.empty())
            text += ' ';
        // A range whose end is not after its start shows length 0, as in "[10-5(0)>".
        const u64 length = range.end > range.start ? range.end - range.start : 0;
        text += "[" + std::to_string(range.start) + "-" + std::to_string(range.end) + "(" +
                std::to_string(length) + ")>";
    }
    return text;
}

u64 sectionAbsoluteOffset(const Disk::Section& section)
{
    u64 offset = section.offsetInParent();
    // Adds each ancestor's offset in its own parent, so the result is the offset from the root
    // section.
    for (const Disk::Section* up = section.parent(); up != nullptr; up = up->parent())
        offset += up->offsetInParent();
    return offset;
}

// Both block numbers use this section's block size, not that of its parents.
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
    i32 error = Platform::regOpenKeyEx(Platform::HKEY_LOCAL_MACHINE, kHiveList, 0, Platform::KEY_READ, &key);
    if (error != Platform::ERROR_SUCCESS) {
        LOG_ERROR << "RegOpenKeyEx " << kHiveList << ": " << Utils::osErrorDescription(error);
        return std::string();
    }
    // A small first buffer; the value's own size on ERROR_MORE_DATA.
    std::vector<u8> data(4);
    u32 type = 0, length = static_cast<u32>(data.size());
    error = Platform::regQueryValueEx(key, registryPath, &type, data.data(), &length);
    if (error == Platform::ERROR_MORE_DATA) {
        // On ERROR_MORE_DATA, length holds the value's size; the two extra zero bytes keep the
        // text terminated even if the stored value is not.
        data.assign(length + 2, 0);
        length = static_cast<u32>(data.size());
        error = Platform::regQueryValueEx(key, registryPath, &type, data.data(), &length);
    }
    Platform::regCloseKey(key);
    // Any failure is logged and answers an empty text, which hivePathInVolume then reports as an
    // unhandled path.
    if (error != Platform::ERROR_SUCCESS) {
        LOG_ERROR << "RegQueryValueEx " << registryPath << " : " << Utils::osErrorDescription(error);
        return std::string();
    }
    data.resize(length);
    std::string file(data.begin(), data.end());
    // The value's bytes are taken as characters and cut at the first NUL.
    return file.substr(0, file.find('\0'));
}

std::string hivePathInVolume(const std::string& registryPath)
{
    const std::string file = hiveFileOf(registryPath);
    const std::string prefix = "\\Device\\HarddiskVolume";
    // Only a path that starts with the volume device prefix is handled. What follows the first
    // backslash after the prefix is the path inside the volume:
    // "\Device\HarddiskVolume3\Windows\System32\config\SYSTEM" gives
    // "Windows\System32\config\SYSTEM".
    size_t separator = file.rfind(prefix, 0) == 0 ? file.find('\\', prefix.size()) : std::string::npos;
    if (separator == std::string::npos) {
        LOG_WARNING << "Unhandled hive file path " << file;
        return std::string();
    }
    return file.substr(separator + 1);
}

}  // namespace Clone::CloneUtils
