// The suite's one wrapper around the PCRE library: a pattern compiled once when the object is
// made, matched against subjects that return the whole match and every captured group as text.
// A pattern that does not compile leaves a usable object whose matches all fail.
#pragma once

#include "runtime/Types.h"

#include <string>
#include <vector>

namespace Utils {

// The result of a match.
struct RegexMatch {
    // Element 0 is the whole match, element i the i-th capturing group ("" when unset).
    std::vector<std::string> groups;
    // True when at least one group was stored.
    bool matched = false;
    // 0 for success and for "no match", else PCRE's negative execution error.
    i32 error = 0;
};

class RegularExpression {
public:
    // The empty pattern, case-insensitive, bytes: matches every subject.
    RegularExpression();
    RegularExpression(const std::string& pattern, bool caseSensitive, bool utf8);
    // Copies compile the other object's pattern again; the compiled form is never shared.
    RegularExpression(const RegularExpression& other);
    RegularExpression& operator=(const RegularExpression& other);
    ~RegularExpression();

    // Replaces the pattern; true when it compiled.
    bool compile(const std::string& pattern, bool caseSensitive, bool utf8);

    // Searches the subject from its start, unanchored (a pattern carries its own ^ and $);
    // true on a match. Safe to call from several threads at once on one object.
    bool match(const std::string& subject, RegexMatch& result) const;

    bool isCompiled() const { return m_compiled != nullptr; }
    const std::string& pattern() const { return m_pattern; }
    bool caseSensitive() const { return m_caseSensitive; }
    bool utf8() const { return m_utf8; }
    // PCRE's message, position and code of the last failed compilation.
    const std::string& errorText() const { return m_errorText; }
    i32 errorOffset() const { return m_errorOffset; }
    i32 errorCode() const { return m_errorCode; }

private:
    void release();

    std::string m_errorText;
    i32 m_errorOffset = 0;
    i32 m_errorCode = 0;
    std::string m_pattern;
    bool m_caseSensitive = false;
    bool m_utf8 = false;
    // PCRE's compiled pattern, owned; kept opaque so that callers need no PCRE header.
    void* m_compiled = nullptr;
};

}  // namespace Utils
