#include "ui/RtfText.h"

#include "runtime/HexText.h"
#include "runtime/UTF.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <set>
#include <vector>

namespace TrovikApp {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr char32_t kReplacement = 0xFFFD;

// A byte longer control word or parameter than these is not rich text any more; the rest of it
// is read as text.
constexpr std::size_t kMaxWordLength = 32;
constexpr std::size_t kMaxParameterDigits = 10;

// Code page 1252 at 0x80..0x9F; the five unassigned places give U+FFFD.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178,
};

// Only 0x80..0x9F need the table; every other byte keeps its own value as the code point, and
// 0x85, for example, reads index 5.
char32_t fromCp1252(unsigned char byte)
{
    if (byte >= 0x80 && byte <= 0x9F)
        return kCp1252High[byte - 0x80];
    return byte;
}

// Encodes as one to four bytes by code point range, with lone surrogates written as U+FFFD: U+00E9
// gives 0xC3 0xA9 (0xC0|0x03, 0x80|0x29).
void appendUTF8(std::string& out, char32_t c)
{
    if (c >= 0xD800 && c <= 0xDFFF)
        c = kReplacement;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Groups whose content is not part of the document's text.
const std::set<std::string_view>& skippedDestinations()
{
    // A match sets the current group's skip flag, which hides everything up to that group's '}',
    // nested groups included because they copy the flag.
    static const std::set<std::string_view> names = {
        "annotation", "atnauthor", "atnid",     "author",   "bkmkend",   "bkmkstart", "colortbl",
        "comment",    "datastore", "docvar",    "fldinst",  "filetbl",   "fonttbl",   "footer",
        "footerf",    "footerl",   "footerr",   "footnote", "generator", "header",    "headerf",
        "headerl",    "headerr",   "info",      "keywords", "latentstyles", "listoverridetable",
        "listtable",  "nonshppict", "object",   "objdata",  "operator",  "pgdsctbl",  "pict",
        "revtbl",     "rsidtbl",   "stylesheet", "subject", "template",  "themedata", "title",
        "xmlnstbl",
    };
    return names;
}

// Control words that stand for one character.
char32_t symbolOf(std::string_view word)
{
    struct Symbol {
        std::string_view word;
        char32_t character;
    };
    // Searched linearly over sixteen entries; a result of 0 means no symbol, so U+0000 cannot be
    // one.
    static constexpr Symbol symbols[] = {
        {"par", U'\n'},        {"line", U'\n'},       {"sect", U'\n'},       {"page", U'\n'},
        {"row", U'\n'},        {"tab", U'\t'},        {"cell", U'\t'},       {"emdash", 0x2014},
        {"endash", 0x2013},    {"bullet", 0x2022},    {"lquote", 0x2018},    {"rquote", 0x2019},
        {"ldblquote", 0x201C}, {"rdblquote", 0x201D}, {"emspace", 0x2003},   {"enspace", 0x2002},
    };
    for (const Symbol& s : symbols)
        if (s.word == word)
            return s.character;
    return 0;
}

class RtfFilter {
public:
    explicit RtfFilter(std::string_view rtf) : m_in(rtf) {}

    // The loop stops at the '}' that closes the outermost group, so bytes after the document are
    // ignored, and a stray '}' with no open group stops it too.
    std::string run()
    {
        while (m_pos < m_in.size()) {
            const char c = m_in[m_pos++];
            if (c == '{') {
                m_fallbackLeft = 0;
                m_groups.push_back(m_groups.empty() ? State() : m_groups.back());
            } else if (c == '}') {
                m_fallbackLeft = 0;
                // A high surrogate still waiting when its group closes is written as U+FFFD.
                flushSurrogate();
                if (m_groups.empty())
                    break;
                m_groups.pop_back();
                if (m_groups.empty())
                    break;  // the document's own group has ended
            } else if (c == '\\') {
                controlSequence();
            } else if (c == '\r' || c == '\n') {
                // Line ends in the source are no part of the text.
            } else {
                character(fromCp1252(static_cast<unsigned char>(c)));
            }
        }
        // An unterminated document still returns all the text read so far.
        flushSurrogate();
        return m_out;
    }

private:
    struct State {
        bool skip = false;
        int fallbackCount = 1;  // \ucN: characters that follow a \uN as its stand-in
    };

    State& state()
    {
        // Input that does not start with '{' gets a default group the first time one is needed, so
        // the stack is never read empty.
        if (m_groups.empty())
            m_groups.emplace_back();
        return m_groups.back();
    }

    // One character of the text, unless it is a \uN stand-in or its group is left out.
    void character(char32_t c)
    {
        if (m_fallbackLeft > 0) {
            --m_fallbackLeft;
            return;
        }
        if (state().skip)
            return;
        // A plain character between the two halves of a pair breaks it, and the waiting high half
        // becomes U+FFFD.
        flushSurrogate();
        appendUTF8(m_out, c);
    }

    // A \uN value: UTF-16, so a pair of surrogates makes one character.
    void unicode(long value)
    {
        if (value < 0)
            value += 65536;
        const auto unit = static_cast<char32_t>(value & 0xFFFF);
        m_fallbackLeft = state().fallbackCount;
        if (state().skip)
            return;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            flushSurrogate();
            m_highSurrogate = unit;
            return;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            if (m_highSurrogate) {
                // 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                appendUTF8(m_out, 0x10000 + ((m_highSurrogate - 0xD800) << 10) + (unit - 0xDC00));
                m_highSurrogate = 0;
            } else {
                appendUTF8(m_out, kReplacement);
            }
            return;
        }
        flushSurrogate();
        appendUTF8(m_out, unit);
    }

    void flushSurrogate()
    {
        if (m_highSurrogate)
            appendUTF8(m_out, kReplacement);
        m_highSurrogate = 0;
    }

    static bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }
    void controlSequence()
    {
        // A backslash at the very end of the input produces nothing.
        if (m_pos >= m_in.size())
            return;
        const char c = m_in[m_pos];
        if (isLetter(c)) {
            controlWord();
            return;
        }
        ++m_pos;
        switch (c) {
        case '\\':
        case '{':
        case '}':
            character(static_cast<unsigned char>(c));
            break;
        case '\'': {
            u8 byte = 0;
            // parseHexByte gets at most two characters, and fewer at the end of the input.
            if (!Utils::parseHexByte(std::string(m_in.substr(m_pos, 2)), 0, byte)) {
                // A cut-off byte shows nothing.
                while (m_pos < m_in.size() && std::isxdigit(static_cast<unsigned char>(m_in[m_pos])))
                    ++m_pos;
                break;
            }
            m_pos += 2;
            character(fromCp1252(byte));
            break;
        }
        case '~':
            character(0x00A0);
            break;
        case '_':
            character(0x2011);
            break;
        case '*':
            // Hides the rest of the current group, whether or not its destination is known.
            state().skip = true;
            break;
        // A backslash before a source line end is a line break, unlike a bare line end, which
        // run() drops.
        case '\r':
        case '\n':
            character(U'\n');
            break;
        default:
            // Other control symbols (the optional hyphen \-, \| \: and the like) show nothing
            // but may stand in for a \uN.
            if (m_fallbackLeft > 0)
                --m_fallbackLeft;
            break;
        }
    }

    void controlWord()
    {
        // A run of letters is cut at kMaxWordLength, and the letters left over are shown as text
        // by run().
        const std::size_t start = m_pos;
        while (m_pos < m_in.size() && isLetter(m_in[m_pos]) && m_pos - start < kMaxWordLength)
            ++m_pos;
        const std::string_view word = m_in.substr(start, m_pos - start);
        bool hasParameter = false;
        bool negative = false;
        long parameter = 0;
        // A minus counts only when a digit follows it; otherwise run() reads it as text.
        if (m_pos < m_in.size() && m_in[m_pos] == '-' && m_pos + 1 < m_in.size() && isDigit(m_in[m_pos + 1])) {
            negative = true;
            ++m_pos;
        }
        for (std::size_t digits = 0; m_pos < m_in.size() && isDigit(m_in[m_pos]) && digits < kMaxParameterDigits;
             ++digits) {
            hasParameter = true;
            parameter = parameter * 10 + (m_in[m_pos++] - '0');
        }
        if (negative)
            parameter = -parameter;
        // One space after a control word is its delimiter and is dropped; any further spaces are
        // text.
        if (m_pos < m_in.size() && m_in[m_pos] == ' ')
            ++m_pos;

        if (word == "u" && hasParameter) {
            if (m_fallbackLeft > 0) {
                --m_fallbackLeft;
                return;
            }
            unicode(parameter);
            return;
        }
        if (m_fallbackLeft > 0) {
            --m_fallbackLeft;
            return;
        }
        if (word == "uc") {
            state().fallbackCount = hasParameter && parameter >= 0 && parameter <= 16 ? static_cast<int>(parameter) : 1;
        } else if (word == "bin") {
            // Raw bytes follow: they are skipped whole.
            const auto count = static_cast<std::size_t>(hasParameter && parameter > 0 ? parameter : 0);
            // Clamped to the bytes that are left, so a \binN larger than the rest simply ends the
            // input.
            m_pos += std::min(count, m_in.size() - m_pos);
        } else if (skippedDestinations().count(word)) {
            state().skip = true;
        } else if (char32_t symbol = symbolOf(word)) {
            character(symbol);
        }
    }

    std::string_view m_in;
    std::size_t m_pos = 0;
    std::vector<State> m_groups;
    int m_fallbackLeft = 0;
    char32_t m_highSurrogate = 0;
    std::string m_out;
};

}  // namespace

// Only the first five bytes after the optional mark decide; the match is case-sensitive and
// nothing after them is checked.
bool isRichText(std::string_view bytes)
{
    if (bytes.substr(0, kByteOrderMark.size()) == kByteOrderMark)
        bytes.remove_prefix(kByteOrderMark.size());
    return bytes.substr(0, 5) == "{\\rtf";
}

std::string richTextToPlain(std::string_view rtf)
{
    if (rtf.substr(0, kByteOrderMark.size()) == kByteOrderMark)
        rtf.remove_prefix(kByteOrderMark.size());
    return RtfFilter(rtf).run();
}

std::string agreementText(std::string_view bytes)
{
    // The text control takes a text that ends at its first NUL.
    bytes = bytes.substr(0, bytes.find('\0'));
    if (bytes.substr(0, kByteOrderMark.size()) == kByteOrderMark)
        bytes.remove_prefix(kByteOrderMark.size());
    if (isRichText(bytes))
        return richTextToPlain(bytes);
    std::string out;
    out.reserve(bytes.size());
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    while (p < end) {
        // When the sequence at p is accepted, the lead byte's range gives its length (0xE2 gives
        // 3); a rejected byte becomes one U+FFFD and scanning goes on at the next byte.
        if (Utils::isLegalUTF8Sequence(p, end)) {
            const std::size_t length = static_cast<unsigned char>(*p) < 0x80   ? 1
                                       : static_cast<unsigned char>(*p) < 0xE0 ? 2
                                       : static_cast<unsigned char>(*p) < 0xF0 ? 3
                                                                               : 4;
            out.append(p, length);
            p += length;
        } else {
            appendUTF8(out, kReplacement);
            ++p;
        }
    }
    return out;
}

}  // namespace TrovikApp
