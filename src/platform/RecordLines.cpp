/*
 * Reads and writes text files of record lines, each a kind word followed by blank-separated
 * fields. Readers load the whole file, split each line into kind, rest and words, keep the lines
 * that pass the length, NUL and caller checks, and log the others. Writers escape each field so it
 * holds no blank or control byte, and add a line by rewriting the whole file atomically from a
 * copy kept in memory. The other helpers check numbers, pids, paths, loop devices and whether a
 * folder's top mount is a given device.
 */
#include "platform/RecordLines.h"

#include "platform/AtomicFile.h"
#include "platform/Errors.h"
#include "platform/MountInfo.h"
#include "platform/FileIO.h"
#include "platform/PlatformLog.h"

#include <limits>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

namespace Platform {

namespace {

// A line of a kind and a few fields, each escaped (up to four bytes for one): a mount's folder
// and source of up to PATH_MAX, its options of up to a page, with room to spare. Longer is no
// record line that a writer makes.
constexpr std::size_t kMaxRecordLineBytes = 256 * 1024;
// How much of a damaged line the log shows.
constexpr std::size_t kShownRecordBytes = 120;

// The line as the log shows it: printable ASCII as it is, other bytes as \xNN, cut short.
std::string recordLineAsShown(const std::string& line)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < line.size() && i < kShownRecordBytes; ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        // The backslash is escaped as well, so a shown \x can only come from here; byte 0x1B shows
        // as \x1b.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    if (line.size() > kShownRecordBytes)
        out += "...";
    return out;
}

std::vector<RecordLine> readLines(const std::string& file, const std::function<bool(const RecordLine&)>& accept,
                                  bool wholeOnly)
{
    std::vector<RecordLine> lines;
    std::string content;
    readRegularFile(file, content);
    std::istringstream in(content);
    std::string text;
    // Numbers count from 1 for the log. With wholeOnly, a last line without a line end counts as
    // cut: "a b" followed by a newline is kept, a bare "a b" at the end is rejected.
    for (std::size_t number = 1; std::getline(in, text); ++number) {
        // getline reached the end of the file before a line end: the line was cut short.
        const bool cut = wholeOnly && in.eof();
        RecordLine line;
        // "mount /a /dev/loop3" gives kind "mount", rest "/a /dev/loop3" and two words; a line
        // with no blank has an empty rest.
        const std::size_t blank = text.find(' ');
        line.kind = text.substr(0, blank);
        if (blank != std::string::npos)
            line.rest = text.substr(blank + 1);
        std::istringstream words(line.rest);
        for (std::string word; words >> word;)
            line.words.push_back(word);
        // accept is asked only after the cut, size and NUL checks pass; a rejected line is logged
        // and skipped, and reading goes on.
        if (!cut && text.size() <= kMaxRecordLineBytes && text.find('\0') == std::string::npos && accept(line)) {
            lines.push_back(std::move(line));
            continue;
        }
        LOG_WARNING << "Skipping damaged line " << number << " of " << file << ": \"" << recordLineAsShown(text) << "\""
                    << (cut ? " (cut short)" : "");
    }
    return lines;
}

}  // namespace

std::vector<RecordLine> readRecordLines(const std::string& file, const std::function<bool(const RecordLine&)>& accept)
{
    return readLines(file, accept, false);
}

std::vector<RecordLine> readWholeRecordLines(const std::string& file,
                                             const std::function<bool(const RecordLine&)>& accept)
{
    return readLines(file, accept, true);
}

bool isRecordNumber(const std::string& text)
{
    // At most eighteen digits keep std::stoll in range: 999999999999999999 is below the long long
    // maximum of about 9.2e18.
    return !text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos;
}

bool isRecordPid(const std::string& text)
{
    if (!isRecordNumber(text))
        return false;
    const long long pid = std::stoll(text);
    return pid >= 1 && pid <= std::numeric_limits<pid_t>::max();
}

bool isRecordPath(const std::string& text) { return !text.empty() && text[0] == '/'; }

std::string afterFirstWord(const std::string& rest)
{
    // "a b c" gives "b c"; text with no blank gives an empty text.
    const std::size_t blank = rest.find(' ');
    return blank == std::string::npos ? std::string() : rest.substr(blank + 1);
}

bool appendWholeRecordLine(const std::string& file, std::string& record, const std::string& line,
                           const std::string& what)
{
    // The whole record plus the new line is written, and record changes only after that write
    // succeeds, so the copy in memory matches the file.
    const std::string next = record + line + "\n";
    if (!writeFileAtomically(file, next, 0600)) {
        // The write's error is taken before logging and set again after it, so the caller sees
        // that error.
        const i32 error = lastError();
        LOG_ERROR << "Could not write the " << what << " " << file << ": " << systemErrorText(error);
        setLastError(error);
        return false;
    }
    record = next;
    return true;
}

std::string escapeRecordField(const std::string& text)
{
    std::string out;
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // Blank, control bytes, DEL and backslash become a backslash and three octal digits (space
        // is \040, backslash \134); bytes above 0x7F stay, so a field never holds a blank.
        if (c > 0x20 && c != 0x7F && c != '\\') {
            out += ch;
            continue;
        }
        out += '\\';
        out += static_cast<char>('0' + (c >> 6));
        out += static_cast<char>('0' + ((c >> 3) & 7));
        out += static_cast<char>('0' + (c & 7));
    }
    return out;
}

bool unescapeRecordField(const std::string& field, std::string& text)
{
    text.clear();
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            text += field[i];
            continue;
        }
        if (i + 3 >= field.size())
            return false;
        int value = 0;
        for (std::size_t k = 1; k <= 3; ++k) {
            const char digit = field[i + k];
            if (digit < '0' || digit > '7')
                return false;
            value = value * 8 + (digit - '0');
        }
        // Three octal digits must follow each backslash; \000 would bring in a NUL and \777 (511)
        // exceeds a byte, so both are refused.
        if (value == 0 || value > 0xFF)
            return false;
        text += static_cast<char>(value);
        i += 3;
    }
    return text.find('\0') == std::string::npos;
}

std::string recordField(const std::string& field)
{
    // A malformed field and an empty one both give an empty text.
    std::string text;
    return unescapeRecordField(field, text) ? text : std::string();
}

bool isRecordPathBelow(const std::string& path, const std::string& folder)
{
    // Folder /mnt accepts /mnt/a/b but not /mnt, /mnt/ or /mnt2/x.
    if (folder.empty() || path.size() <= folder.size() + 1 || path.compare(0, folder.size(), folder) != 0 ||
        path[folder.size()] != '/')
        return false;
    std::istringstream parts(path.substr(folder.size() + 1));
    std::size_t count = 0;
    // Empty, . and .. parts are refused, so /mnt/a//b and /mnt/a/../b fail.
    for (std::string part; std::getline(parts, part, '/'); ++count)
        if (part.empty() || part == "." || part == "..")
            return false;
    // getline yields no empty part for a trailing slash, so /mnt/a/ is caught here.
    return count > 0 && path.back() != '/';
}

bool isRecordLoopDevice(const std::string& text)
{
    // "/dev/loop" is nine bytes, leaving one to seven digits: /dev/loop3 passes, /dev/loop and
    // /dev/loopX fail.
    return text.size() > 9 && text.size() <= 16 && text.compare(0, 9, "/dev/loop") == 0 &&
           text.find_first_not_of("0123456789", 9) == std::string::npos;
}

bool isRecordedMount(const std::string& folder, const std::string& device)
{
    const std::vector<MountEntry> mounts = readMountInfo();
    // The last entry at a folder is the mount on top, the one an unmount takes.
    const MountEntry* top = nullptr;
    for (const MountEntry& m : mounts)
        if (m.folder == folder)
            top = &m;
    if (!top)
        return false;
    // A source text that differs can still name the same block device, so its device numbers are
    // compared with the mount's.
    if (top->source == device)
        return true;
    struct stat st;
    return ::stat(device.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && major(st.st_rdev) == top->major &&
           minor(st.st_rdev) == top->minor;
}

}  // namespace Platform
