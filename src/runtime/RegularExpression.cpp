#include "runtime/RegularExpression.h"

#include <pcre.h>

namespace Utils {

namespace {

// Room for the whole match and 99 groups: PCRE uses two thirds of the vector for offsets.
constexpr int kOffsetVectorSize = 300;

}  // namespace

RegularExpression::RegularExpression() { compile(std::string(), false, false); }

RegularExpression::RegularExpression(const std::string& pattern, bool caseSensitive, bool utf8)
{
    compile(pattern, caseSensitive, utf8);
}

RegularExpression::RegularExpression(const RegularExpression& other)
{
    compile(other.m_pattern, other.m_caseSensitive, other.m_utf8);
}

RegularExpression& RegularExpression::operator=(const RegularExpression& other)
{
    if (this != &other)
        compile(other.m_pattern, other.m_caseSensitive, other.m_utf8);
    return *this;
}

RegularExpression::~RegularExpression() { release(); }

void RegularExpression::release()
{
    if (m_compiled) {
        pcre_free(m_compiled);
        m_compiled = nullptr;
    }
}

bool RegularExpression::compile(const std::string& pattern, bool caseSensitive, bool utf8)
{
    release();
    m_errorCode = 0;
    m_errorOffset = 0;
    m_pattern = pattern;
    m_caseSensitive = caseSensitive;
    m_utf8 = utf8;

    int options = 0;
    if (utf8)
        options |= PCRE_UTF8;
    if (!caseSensitive)
        options |= PCRE_CASELESS;
    int errorCode = 0;
    const char* errorText = nullptr;
    int errorOffset = 0;
    m_compiled = pcre_compile2(m_pattern.c_str(), options, &errorCode, &errorText, &errorOffset, nullptr);
    m_errorCode = errorCode;
    m_errorOffset = errorOffset;
    if (errorText)
        m_errorText = errorText;
    return m_compiled != nullptr;
}

bool RegularExpression::match(const std::string& subject, RegexMatch& result) const
{
    result.groups.clear();
    result.matched = false;
    result.error = 0;
    if (!m_compiled)
        return false;

    int offsets[kOffsetVectorSize];
    int rc = pcre_exec(static_cast<const pcre*>(m_compiled), nullptr, subject.data(),
                       static_cast<int>(subject.size()), 0, 0, offsets, kOffsetVectorSize);
    if (rc < 0) {
        result.error = rc == PCRE_ERROR_NOMATCH ? 0 : rc;
        return false;
    }
    // 0 means the pattern has more groups than the vector holds: PCRE has filled the vector as
    // far as it goes, so those groups are returned rather than a match without any text.
    int count = rc == 0 ? kOffsetVectorSize / 3 : rc;
    for (int i = 0; i < count; ++i) {
        int from = offsets[2 * i];
        int to = offsets[2 * i + 1];
        if (from < 0 || to < from)
            result.groups.emplace_back();
        else
            result.groups.emplace_back(subject, static_cast<size_t>(from), static_cast<size_t>(to - from));
        result.matched = true;
    }
    return true;
}

}  // namespace Utils
