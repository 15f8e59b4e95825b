#include "platform/XmlDocument.h"

#include "platform/AtomicFile.h"
#include "platform/Errors.h"

#include <cstring>

namespace Platform {

namespace {

// TinyXML's white space: the C library's isspace in the "C" locale, which the programs keep
// for character classes.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool isAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// TinyXML reads every byte from 127 up as a letter, so that names may hold any UTF-8 text.
bool isNameStart(unsigned char c) { return c >= 127 || isAsciiLetter(c) || c == '_'; }

bool isNameChar(unsigned char c)
{
    return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
}

char lowered(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Follows TinyXML's reader over the text and counts how deep it would nest elements. Where the
// reader's rules decide what a '<' or a quote means (comments, CDATA, declarations, unknown
// "<!" and "<?" nodes, quoted attribute values), the scan takes the same decision, so that no
// element TinyXML opens is hidden from the count. Where TinyXML would stop with an error, the
// scan goes on: counting more than TinyXML builds only matters for a text that fails anyway.
class DepthScanner {
public:
    DepthScanner(const std::string& text, std::size_t limit) : m_s(text), m_limit(limit) {}

    std::size_t run()
    {
        const std::size_t n = m_s.size();
        while (m_i < n && m_deepest <= m_limit) {
            if (m_s[m_i] != '<') {
                std::size_t next = m_s.find('<', m_i);
                m_i = next == std::string::npos ? n : next;
                continue;
            }
            if (at("</")) {
                // An end tag; at the top level TinyXML reads it as an unknown node. Both end at
                // the next '>'.
                skipPast(">");
                if (m_depth > 0)
                    --m_depth;
            } else if (at("<?xml", true)) {
                declaration();
            } else if (at("<!--")) {
                skipPast("-->");
            } else if (at("<![CDATA[")) {
                skipPast("]]>");
            } else if (m_i + 1 < n && isNameStart(static_cast<unsigned char>(m_s[m_i + 1]))) {
                startTag();
            } else {
                // "<!DOCTYPE ...>", "<?other ...>" and anything else TinyXML keeps as unknown.
                skipPast(">");
            }
        }
        return m_deepest;
    }

private:
    bool at(const char* tag, bool ignoreCase = false) const
    {
        std::size_t k = 0;
        for (; tag[k]; ++k) {
            if (m_i + k >= m_s.size())
                return false;
            char c = ignoreCase ? lowered(m_s[m_i + k]) : m_s[m_i + k];
            if (c != tag[k])
                return false;
        }
        return true;
    }

    void skipPast(const char* end)
    {
        std::size_t found = m_s.find(end, m_i + 1);
        m_i = found == std::string::npos ? m_s.size() : found + std::strlen(end);
    }

    // TinyXML's SkipWhiteSpace for UTF-8 also steps over byte order marks and the two
    // non-characters U+FFFE and U+FFFF.
    void skipWhiteSpace()
    {
        while (m_i < m_s.size()) {
            if (at("\xEF\xBB\xBF") || at("\xEF\xBF\xBE") || at("\xEF\xBF\xBF")) {
                m_i += 3;
            } else if (isSpace(m_s[m_i])) {
                ++m_i;
            } else {
                break;
            }
        }
    }

    // Past the closing quote of a quoted value starting at m_i; to the end when it is missing.
    void skipQuoted()
    {
        std::size_t close = m_s.find(m_s[m_i], m_i + 1);
        m_i = close == std::string::npos ? m_s.size() : close + 1;
    }

    // Every element is one level below its parent; "<name attributes>" holds the following
    // elements one level further down, "<name attributes/>" holds none. Quoted values may hold
    // '>' and '/'; TinyXML allows quotes nowhere else in a tag that it reads without an error.
    void startTag()
    {
        if (m_depth + 1 > m_deepest)
            m_deepest = m_depth + 1;
        ++m_i;
        while (m_i < m_s.size()) {
            char c = m_s[m_i];
            if (c == '\'' || c == '"') {
                skipQuoted();
            } else if (c == '>') {
                bool empty = m_s[m_i - 1] == '/';
                ++m_i;
                if (!empty)
                    ++m_depth;
                return;
            } else {
                ++m_i;
            }
        }
    }

    // TinyXML reads "<?xml" up to a '>', honouring quotes only in the values of the version,
    // encoding and standalone attributes and skipping any other word up to a blank or '>'.
    void declaration()
    {
        m_i += 5;
        while (m_i < m_s.size()) {
            if (m_s[m_i] == '>') {
                ++m_i;
                return;
            }
            skipWhiteSpace();
            if (at("version", true) || at("encoding", true) || at("standalone", true)) {
                declarationAttribute();
            } else {
                while (m_i < m_s.size() && m_s[m_i] != '>' && !isSpace(m_s[m_i]))
                    ++m_i;
            }
        }
    }

    void declarationAttribute()
    {
        while (m_i < m_s.size() && isNameChar(static_cast<unsigned char>(m_s[m_i])))
            ++m_i;
        skipWhiteSpace();
        if (m_i >= m_s.size() || m_s[m_i] != '=')
            return;  // TinyXML fails here
        ++m_i;
        skipWhiteSpace();
        if (m_i >= m_s.size())
            return;
        if (m_s[m_i] == '\'' || m_s[m_i] == '"') {
            skipQuoted();
            return;
        }
        while (m_i < m_s.size() && !isSpace(m_s[m_i]) && m_s[m_i] != '/' && m_s[m_i] != '>')
            ++m_i;
    }

    const std::string& m_s;
    const std::size_t m_limit;
    std::size_t m_i = 0;
    std::size_t m_depth = 0;
    std::size_t m_deepest = 0;
};

// XML reads every line end (CR LF, or CR alone) as LF; TinyXML does so only when it reads a
// file itself. The copy also ends in zero bytes, more than the longest UTF-8 sequence.
std::string parserCopy(const std::string& text)
{
    constexpr std::size_t kPadding = 8;
    std::string copy;
    copy.reserve(text.size() + kPadding);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            copy += text[i];
        } else {
            copy += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        }
    }
    copy.append(kPadding, '\0');
    return copy;
}

}  // namespace

std::size_t firstInvalidUtf8(const std::string& text)
{
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0)
            return i;
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra = 0;
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0)
                low = 0xA0;  // overlong below U+0800
            else if (c == 0xED)
                high = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0)
                low = 0x90;  // overlong below U+10000
            else if (c == 0xF4)
                high = 0x8F;  // above U+10FFFF
        } else {
            return i;
        }
        if (i + extra >= n)
            return i;
        for (std::size_t k = 1; k <= extra; ++k) {
            const unsigned char b = static_cast<unsigned char>(text[i + k]);
            if (k == 1 ? (b < low || b > high) : (b & 0xC0) != 0x80)
                return i;
        }
        i += extra + 1;
    }
    return n;
}

bool xmlAttributeReadsBack(const std::string& text)
{
    return firstInvalidUtf8(text) == text.size() && text.find("&#x") == std::string::npos;
}

bool xmlNameReadsBack(const std::string& name)
{
    if (name.empty() || !isNameStart(static_cast<unsigned char>(name[0])) || firstInvalidUtf8(name) != name.size())
        return false;
    for (char c : name)
        if (!isNameChar(static_cast<unsigned char>(c)))
            return false;
    return true;
}

std::size_t xmlNestingDepth(const std::string& text, std::size_t limit)
{
    return DepthScanner(text, limit).run();
}

bool parseXml(const std::string& text, const std::string& name, TiXmlDocument& document, std::string& error)
{
    document.Clear();
    document.ClearError();
    const std::string prefix = name.empty() ? std::string() : name + ": ";
    std::size_t invalid = firstInvalidUtf8(text);
    if (invalid != text.size()) {
        error = prefix + "not UTF-8 text (" + (text[invalid] == '\0' ? "a zero byte" : "an invalid byte") +
                " at offset " + std::to_string(invalid) + ")";
        return false;
    }
    if (xmlNestingDepth(text) > kMaxXmlDepth) {
        error = prefix + "elements nested deeper than " + std::to_string(kMaxXmlDepth) + " levels";
        return false;
    }
    const std::string copy = parserCopy(text);
    document.Parse(copy.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (document.Error()) {
        const std::string where = document.ErrorRow() > 0 ? "line " + std::to_string(document.ErrorRow()) +
                                                                ", column " + std::to_string(document.ErrorCol()) + ": "
                                                          : std::string();
        error = prefix + where + document.ErrorDesc();
        return false;
    }
    return true;
}

bool loadXmlFile(const std::string& path, TiXmlDocument& document, std::string& error)
{
    std::string text;
    if (!readWholeFile(path, text)) {
        const i32 code = lastError();
        error = path + ": " + systemErrorText(code);
        setLastError(code);
        return false;
    }
    if (!parseXml(text, path, document, error)) {
        setLastError(ERROR_INVALID_DATA);
        return false;
    }
    return true;
}

}  // namespace Platform
