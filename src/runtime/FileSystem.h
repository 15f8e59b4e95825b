// Path text and file-system helpers. Paths are UTF-8 Linux paths: '/' is the separator the
// path functions split on, and names compare case-sensitively. The file-system functions answer
// false, 0 or empty text on failure and keep no error.
#pragma once

#include "runtime/Types.h"

#include <string>
#include <vector>

namespace Files {

// Text after the last '.', empty when there is none (the dot may lie in a folder part).
std::string extension(const std::string& path);
// Text before the last separator, empty when there is none.
std::string directoryPart(const std::string& path);
// Text after the last separator, the whole text when there is none.
std::string fileNamePart(const std::string& path);
// The file-name part up to its last '.', the whole file-name part when it has none.
std::string baseName(const std::string& path);
// In place: every '/' or '\' becomes the separator, and each run of separators shrinks to one.
void normalizeSeparators(std::string& path);

// False for a folder. True also when the attributes cannot be read for any reason other than a
// missing file or folder (something is there that cannot be looked at).
bool fileExists(const std::string& path);
// True for a folder; otherwise as fileExists for an unreadable path.
bool isDirectory(const std::string& path);
// 0 for a folder or when the attributes cannot be read.
u64 fileSize(const std::string& path);
bool createDirectory(const std::string& path);
// Creates every missing folder along the path. False when a part exists as a file or a folder
// cannot be created.
bool createDirectories(const std::string& path);
bool deleteFile(const std::string& path);
bool removeDirectory(const std::string& path);
// The mount folder of the volume holding the path, ending in a separator; empty on failure.
std::string volumePathOf(const std::string& path);

// Not empty, fewer than 260 UTF-16 units, not beginning with '.', no control character and
// none of * , / : ; ? and backslash.
bool isValidFileName(const std::string& name);

// How many names makeTempFileName tries before it gives up.
constexpr int kTempNameAttempts = 100;

// A new file in the temporary folder named after the pattern, its '%' replaced by two random
// decimal numbers: "A%.IMG" gives "<temp>/A<digits>.IMG". The name is taken by creating an
// empty file under it exclusively (refused when anything, a link included, already has the
// name), so nobody can place a file or link there first; the caller fills or replaces it and
// deletes it when done. Empty text when the pattern holds no '%' or no file could be created.
std::string makeTempFileName(const std::string& pattern);

// A new empty file beside target (target + ".part" + a random number), taken exclusively as
// makeTempFileName does, for a file that is written completely before it replaces target.
// Empty text (logged) when none could be made.
std::string makeSiblingTempFile(const std::string& target);

// Appends every file below root to list, as paths relative to root (folders breadth-first;
// within a folder, in the file system's order). A trailing separator on root changes nothing.
void listDirectory(const std::string& root, std::vector<std::string>& list);

}  // namespace Files
