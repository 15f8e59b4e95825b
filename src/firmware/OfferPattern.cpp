/*
 * Holds a case-insensitive PCRE pattern and tests whether it matches anywhere in a string, with
 * bounded match effort. A copy compiles the other's pattern text again instead of sharing the
 * compiled form. When a limit is hit, a warning is logged once per compiled pattern.
 */
#include "firmware/OfferPattern.h"

#include "runtime/Log.h"

#include <pcre.h>

OfferPattern::OfferPattern(const OfferPattern& other)
{
    // A source that never compiled anything and has no text leaves the copy empty.
    if (other.m_compiled || !other.m_pattern.empty())
        compile(other.m_pattern);
}

OfferPattern& OfferPattern::operator=(const OfferPattern& other)
{
    if (this != &other)
        compile(other.m_pattern);
    return *this;
}

OfferPattern::~OfferPattern() { release(); }

void OfferPattern::release()
{
    if (m_compiled)
        pcre_free(m_compiled);
    m_compiled = nullptr;
}

bool OfferPattern::compile(const std::string& pattern)
{
    release();
    // After each new compile, the pattern may warn about the limits once more.
    m_limitLogged = false;
    m_pattern = pattern;
    m_errorText.clear();
    int errorCode = 0;
    const char* errorText = nullptr;
    int errorOffset = 0;
    m_compiled = pcre_compile2(m_pattern.c_str(), PCRE_CASELESS, &errorCode, &errorText, &errorOffset, nullptr);
    // A failed compile keeps the pattern text and PCRE's message, and found then answers false.
    if (!m_compiled && errorText)
        m_errorText = errorText;
    return m_compiled != nullptr;
}

bool OfferPattern::found(const std::string& subject) const
{
    if (!m_compiled)
        return false;
    pcre_extra limits{};
    limits.flags = PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
    limits.match_limit = kMatchLimit;
    limits.match_limit_recursion = kRecursionLimit;
    int offsets[3];
    const int rc = pcre_exec(static_cast<const pcre*>(m_compiled), &limits, subject.data(),
                             static_cast<int>(subject.size()), 0, 0, offsets, 3);
    if (rc == PCRE_ERROR_MATCHLIMIT || rc == PCRE_ERROR_RECURSIONLIMIT) {
        // exchange lets only the first caller log, even when found runs on several threads.
        if (m_limitLogged.exchange(true))
            return false;
        LOG_WARNING << "Firmware offer pattern '" << m_pattern << "' reached the "
                    << (rc == PCRE_ERROR_MATCHLIMIT ? "match" : "recursion") << " limit on '" << subject
                    << "'; taken as no match";
        return false;
    }
    // Any other negative code, no match included, counts as not found.
    return rc >= 0;
}
