#include "platform/RecordLines.h"

#include "platform/PlatformLog.h"

#include <fstream>
#include <sstream>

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

std::vector<RecordLine> readLines(const std::string& file, const std::function<bool(const RecordLine&)>& accept,
                                  bool wholeOnly)
{
    std::vector<RecordLine> lines;
    std::ifstream in(file, std::ios::binary);
    std::string text;
    for (std::size_t number = 1; std::getline(in, text); ++number) {
        // getline reached the end of the file before a line end: the line was cut short.
        const bool cut = wholeOnly && in.eof();
        RecordLine line;
        const std::size_t blank = text.find(' ');
        line.kind = text.substr(0, blank);
        if (blank != std::string::npos)
            line.rest = text.substr(blank + 1);
        std::istringstream words(line.rest);
        for (std::string word; words >> word;)
            line.words.push_back(word);
        if (!cut && text.size() <= kMaxRecordLineBytes && text.find('\0') == std::string::npos && accept(line)) {
            lines.push_back(std::move(line));
            continue;
        }
        LOG_WARNING << "Skipping " << (cut ? "cut" : "damaged") << " line " << number << " of " << file << ": \""
                    << recordLineAsShown(text) << "\"";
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

std::string escapeRecordField(const std::string& text)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

bool unescapeRecordField(const std::string& text, std::string& out)
{
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 1 >= text.size())
            return false;
        const char next = text[++i];
        if (next == '\\') {
            out += '\\';
        } else if (next == 'n') {
            out += '\n';
        } else if (next == 'x' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

bool isRecordNumber(const std::string& text)
{
    return !text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos;
}

bool isRecordPath(const std::string& text) { return !text.empty() && text[0] == '/'; }

std::string afterFirstWord(const std::string& rest)
{
    const std::size_t blank = rest.find(' ');
    return blank == std::string::npos ? std::string() : rest.substr(blank + 1);
}

}  // namespace Platform
