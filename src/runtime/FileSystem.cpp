/*
 * Helpers over the platform layer for paths and files. They split path text on the platform
 * separator, check existence and type through file attributes, create the folders along a path and
 * validate file names. They also create uniquely named temporary files and list every file below a
 * folder, breadth first. The splitting helpers work on text only and never reach the disk.
 */
#include "runtime/FileSystem.h"

#include "platform/Errors.h"
#include "platform/FileIO.h"
#include "platform/Paths.h"
#include "runtime/DirectoryIterator.h"
#include "runtime/ErrorMap.h"
#include "runtime/Log.h"

#include <climits>
#include <cstdio>
#include <deque>
#include <random>

namespace Files {

namespace {

constexpr char kSeparator = Platform::kPathSeparator;
// The limit on a name's length in UTF-16 units; a name of 260 units or more is refused.
constexpr size_t kMaxPath = 260;

bool isMissing(i32 error)
{
    // Only the two not-found errors mean absent; other failures, such as access denied, leave
    // callers treating the path as present.
    return error == Platform::ERROR_FILE_NOT_FOUND || error == Platform::ERROR_PATH_NOT_FOUND;
}

// Counts what the name would take in UTF-16: one unit per character, two beyond U+FFFF.
size_t utf16Units(const std::string& s)
{
    size_t n = 0;
    for (unsigned char c : s) {
        // Continuation bytes (10xxxxxx) add nothing; a lead byte of 0xF0 or above starts a
        // four-byte sequence, which needs two units. Example: "a", "é" and U+1F600 count 1 + 1 + 2
        // = 4.
        if ((c & 0xC0) == 0x80)
            continue;
        n += c >= 0xF0 ? 2 : 1;
    }
    return n;
}

}  // namespace

std::string extension(const std::string& path)
{
    // Example: "a.tar.gz" gives "gz"; a path without a dot gives an empty text.
    size_t dot = path.rfind('.');
    return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

std::string directoryPart(const std::string& path)
{
    size_t slash = path.rfind(kSeparator);
    // A bare name without a separator has an empty folder part.
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string fileNamePart(const std::string& path)
{
    size_t slash = path.rfind(kSeparator);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string baseName(const std::string& path)
{
    std::string name = fileNamePart(path);
    // The dot is searched for in the name only, so dots in folder names do not count:
    // "dir.v2/archive.tar.gz" gives "archive.tar".
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

void normalizeSeparators(std::string& path)
{
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '/' || c == '\\') {
            // Runs of either slash kind collapse into one separator: "a//b\c" becomes a,
            // separator, b, separator, c.
            if (!out.empty() && out.back() == kSeparator)
                continue;
            c = kSeparator;
        }
        out += c;
    }
    path.swap(out);
}

bool fileExists(const std::string& path)
{
    Platform::FileAttributes a;
    if (Platform::getFileAttributes(path, a))
        return !a.isDirectory;
    return !isMissing(Platform::lastError());
}

bool isDirectory(const std::string& path)
{
    Platform::FileAttributes a;
    if (Platform::getFileAttributes(path, a))
        return a.isDirectory;
    return !isMissing(Platform::lastError());
}

u64 fileSize(const std::string& path)
{
    Platform::FileAttributes a;
    // A missing path, an unreadable one and a folder all give 0, the same as an empty file.
    if (!Platform::getFileAttributes(path, a) || a.isDirectory)
        return 0;
    return a.size;
}

bool createDirectory(const std::string& path) { return Platform::createDirectory(path); }

bool createDirectories(const std::string& path)
{
    std::string p = path;
    normalizeSeparators(p);
    size_t from = 0;
    while (true) {
        // Each pass checks one more prefix, ending at each separator in turn and then at the whole
        // path: "a/b/c" checks "a", "a/b" and "a/b/c".
        size_t slash = p.find(kSeparator, from);
        std::string prefix = slash == std::string::npos ? p : p.substr(0, slash);
        // The empty prefix before a leading separator is skipped.
        if (!prefix.empty()) {
            Platform::FileAttributes a;
            bool known = Platform::getFileAttributes(prefix, a);
            // A prefix is created when it is missing or when its attributes show a non-folder; an
            // attribute error other than not-found leaves it alone and the walk goes on.
            if (known ? !a.isDirectory : isMissing(Platform::lastError())) {
                if (!Platform::createDirectory(prefix))
                    return false;
            }
        }
        if (slash == std::string::npos)
            return true;
        from = slash + 1;
    }
}

bool deleteFile(const std::string& path) { return Platform::deleteFile(path); }

bool removeDirectory(const std::string& path) { return Platform::removeDirectory(path); }

std::string volumePathOf(const std::string& path)
{
    std::string volume;
    // An empty text means the volume could not be found.
    if (!Platform::getVolumePathName(path, volume))
        return std::string();
    return volume;
}

bool isValidFileName(const std::string& name)
{
    // Names beginning with a dot are refused, which also rules out "." and "..".
    if (name.empty() || utf16Units(name) >= kMaxPath || name[0] == '.')
        return false;
    for (unsigned char c : name) {
        // Control characters below 32 are refused; bytes of 128 and above, as in UTF-8 names,
        // pass.
        if (c < 32)
            return false;
        switch (c) {
        case '*':
        case ',':
        case '/':
        case ':':
        case ';':
        case '?':
        case '\\':
            return false;
        default:
            break;
        }
    }
    return true;
}

std::string makeTempFileName(const std::string& pattern)
{
    // The first "%" marks where the random digits go; a pattern without one gives an empty text.
    size_t percent = pattern.find('%');
    if (percent == std::string::npos)
        return std::string();
    std::string folder = Platform::tempFolder();
    normalizeSeparators(folder);
    if (folder.empty() || folder.back() != kSeparator)
        folder += kSeparator;
    const std::string prefix = pattern.substr(0, percent);
    const std::string suffix = pattern.substr(percent + 1);

    // The numbers come from the system's random source, so the name cannot be guessed ahead.
    std::random_device random;
    std::uniform_int_distribution<int> draw(0, INT_MAX);
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        char digits[32];
        // Two non-negative ints are printed back to back, well within the 32-byte buffer.
        std::snprintf(digits, sizeof(digits), "%i%i", draw(random), draw(random));
        std::string candidate = folder + prefix + digits + suffix;
        // createNew fails when the name is taken, so creating the file both tests and reserves the
        // name; it is closed at once and left on disk, empty, for the caller.
        Platform::FileHandle h = Platform::createFile(candidate, true, Platform::FileShare::readWriteDelete,
                                                      Platform::FileDisposition::createNew);
        if (h != Platform::kInvalidFileHandle) {
            Platform::closeHandle(h);
            return candidate;
        }
        i32 error = Platform::lastError();
        // Only a taken name is retried; any other error ends the search.
        if (error != Platform::ERROR_FILE_EXISTS) {
            LOG_ERROR << "Could not create a temporary file " << candidate << ": " << Utils::osErrorDescription(error);
            return std::string();
        }
    }
    LOG_ERROR << "Could not find a free temporary file name for " << pattern << " in " << folder;
    return std::string();
}

std::string makeSiblingTempFile(const std::string& target)
{
    std::random_device random;
    std::uniform_int_distribution<int> draw(0, INT_MAX);
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        // The candidate sits in the target's folder, with ".part" and a random number appended:
        // "report.txt" gives, for example, "report.txt.part12345".
        const std::string candidate = target + ".part" + std::to_string(draw(random));
        const Platform::FileHandle h = Platform::createFile(candidate, true, Platform::FileShare::readWriteDelete,
                                                            Platform::FileDisposition::createNew);
        if (h != Platform::kInvalidFileHandle) {
            Platform::closeHandle(h);
            return candidate;
        }
        // Any error other than a taken name stops the attempts; the log then reports the last OS
        // error.
        if (Platform::lastError() != Platform::ERROR_FILE_EXISTS)
            break;
    }
    LOG_ERROR << "Could not create a temporary file beside " << target << ": "
              << Utils::osErrorDescription(Platform::lastError());
    return std::string();
}

void listDirectory(const std::string& root, std::vector<std::string>& list)
{
    std::string base = root;
    normalizeSeparators(base);
    // What is cut from each full path: the root and the separator after it.
    std::string cut = base;
    if (cut.empty() || cut.back() != kSeparator)
        cut += kSeparator;

    // The queue of folders still to list makes the walk breadth first: a folder's files are listed
    // before those of its subfolders.
    std::deque<std::string> folders{base};
    while (!folders.empty()) {
        std::string folder = folders.front();
        folders.pop_front();
        // Only files go into the list; folders are walked but never listed themselves.
        for (DirectoryIterator it(folder); !it.name().empty(); it.next()) {
            if (it.name() == "." || it.name() == "..")
                continue;
            std::string full = it.path();
            normalizeSeparators(full);
            if (it.isDirectory()) {
                // A linked folder is not entered: a link back up the tree would make the walk
                // endless.
                if (!it.isReparsePoint())
                    folders.push_back(full);
            } else if (full.compare(0, cut.size(), cut) == 0) {
                // Example: root "C:/data" and file "C:/data/sub/a.txt" give "sub/a.txt", with
                // platform separators.
                list.push_back(full.substr(cut.size()));
            } else {
                // A path that does not begin with the root text is kept whole.
                list.push_back(full);
            }
        }
    }
}

}  // namespace Files
