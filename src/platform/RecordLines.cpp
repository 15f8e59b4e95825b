#include "platform/RecordLines.h"

#include "platform/FileIO.h"
#include "platform/PlatformLog.h"

#include <limits>
#include <sstream>
#include <sys/types.h>

namespace Platform {

namespace {

// A kind, a path of at most PATH_MAX and a second field of the same length.
constexpr std::size_t kMaxRecordLineBytes = 3 * 4096;
// How much of a damaged line the log shows.
constexpr std::size_t kShownRecordBytes = 120;

// The line as the log shows it: printable ASCII as it is, other bytes as \xNN, cut short.
std::string recordLineAsShown(const std::string& line)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < line.size() && i < kShownRecordBytes; ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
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

}  // namespace

std::vector<RecordLine> readRecordLines(const std::string& file, const std::function<bool(const RecordLine&)>& accept)
{
    std::vector<RecordLine> lines;
    std::string content;
    readRegularFile(file, content);
    std::istringstream in(content);
    std::string text;
    for (std::size_t number = 1; std::getline(in, text); ++number) {
        RecordLine line;
        const std::size_t blank = text.find(' ');
        line.kind = text.substr(0, blank);
        if (blank != std::string::npos)
            line.rest = text.substr(blank + 1);
        std::istringstream words(line.rest);
        for (std::string word; words >> word;)
            line.words.push_back(word);
        if (text.size() <= kMaxRecordLineBytes && text.find('\0') == std::string::npos && accept(line)) {
            lines.push_back(std::move(line));
            continue;
        }
        LOG_WARNING << "Skipping damaged line " << number << " of " << file << ": \"" << recordLineAsShown(text) << "\"";
    }
    return lines;
}

bool isRecordNumber(const std::string& text)
{
    return !text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos;
}

bool isRecordPid(const std::string& text)
{
    return isRecordNumber(text) && std::stoll(text) >= 1 && std::stoll(text) <= std::numeric_limits<pid_t>::max();
}

bool isRecordPath(const std::string& text) { return !text.empty() && text[0] == '/'; }

std::string afterFirstWord(const std::string& rest)
{
    const std::size_t blank = rest.find(' ');
    return blank == std::string::npos ? std::string() : rest.substr(blank + 1);
}

}  // namespace Platform
