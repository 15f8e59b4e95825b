// Free functions the clone model, the layout planners and the clone actions share: a section
// tree as log lines, byte counts as short size texts, byte ranges as text, and where a section
// lies on its disk. None of them keeps state.
#pragma once

#include "base/Types.h"
#include "disk/layout/Section.h"
#include "platform/Registry.h"
#include "runtime/Result.h"

#include <string>
#include <vector>

namespace Clone {

// A half-open byte range [start, end).
struct ByteRangeText {
    u64 start = 0;
    u64 end = 0;
};

namespace CloneUtils {

// Appends one line per section of the subtree: depth times two blanks, the type name, then
// " at [first-end>, count block(s)" in the section's own blocks (end exclusive).
void layoutLines(const Disk::Section& section, i32 depth, std::vector<std::string>& lines);

// "1.50 k": value and hundredths in 1024-based units up to P; plain bytes carry a blank for the
// unit letter. Callers append "B".
std::string formatSize(u64 bytes);
// The same in 1000-based units.
std::string formatSizeDecimal(u64 bytes);

// "[0-1048576(1048576)> [2097152-3145728(1048576)>": each range with its length (0 when its end
// lies before its start), separated by one blank; empty for no ranges.
std::string rangeListText(const std::vector<ByteRangeText>& ranges);

// Byte offset of the section from the start of its disk.
u64 sectionAbsoluteOffset(const Disk::Section& section);
// That offset in the section's blocks (rounded down).
u64 sectionFirstBlock(const Disk::Section& section);
// Absolute offset plus the section's size: the exclusive end.
u64 sectionAbsoluteEnd(const Disk::Section& section);
u64 sectionEndBlock(const Disk::Section& section);

// "1536 - 1.50 kB": the byte count, then its size text with "B", as the layout dump shows
// sizes.
std::string sizeWithText(u64 bytes);

// The file of a loaded hive of the running system as the hive list stores it
// ("\Device\HarddiskVolume2\Windows\System32\config\SYSTEM"), for its registry path
// ("\REGISTRY\MACHINE\SYSTEM"); empty on any failure (logged).
std::string hiveFileOf(const std::string& registryPath);
// That file's path inside its volume (what follows "\Device\HarddiskVolume" + number + "\");
// empty when the hive list has no entry or one of another form.
std::string hivePathInVolume(const std::string& registryPath);

// Enables the privileges that loading hives, copying files with their security and changing
// key security need (backup, restore, security). A privilege the process does not hold is a
// failure, logged with the adjustment's error.
Result enableBackupPrivilege();

// One value of a registry key, with buffers sized from the value itself, so no name or data
// length makes the read fail. Windows error numbers: ERROR_NO_MORE_ITEMS past the last value,
// ERROR_FILE_NOT_FOUND for a missing name.
i32 readRegistryValueAt(Platform::HKEY key, u32 index, std::string& name, u32& type, std::vector<u8>& data);
i32 readRegistryValue(Platform::HKEY key, const std::string& name, u32& type, std::vector<u8>& data);

// Stores the low `bytes` bytes of value at p, least significant first (registry value fields).
void storeLittleEndian(u8* p, u64 value, std::size_t bytes);

}  // namespace CloneUtils
}  // namespace Clone
