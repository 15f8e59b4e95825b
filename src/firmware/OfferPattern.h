// A regular expression of a firmware offer's rule: compiled case-insensitive over bytes, and
// matched with PCRE's match and recursion limits, so that a pattern that backtracks without end
// ("(a+)+$") costs a bounded time on any text. A match that reaches a limit counts as no match
// and is logged (once per pattern, however often it is matched).
#pragma once

#include "runtime/Types.h"

#include <atomic>
#include <string>

class OfferPattern {
public:
    // Backtracking steps and nesting depth one match may take; far above what a pattern of a
    // drive's model, serial or revision needs.
    static constexpr u32 kMatchLimit = 10000;
    static constexpr u32 kRecursionLimit = 500;

    OfferPattern() = default;
    // Copies compile the other's pattern again; the compiled form is never shared.
    OfferPattern(const OfferPattern& other);
    OfferPattern& operator=(const OfferPattern& other);
    ~OfferPattern();

    // Replaces the pattern; true when it compiled (errorText says why not).
    bool compile(const std::string& pattern);
    // Searches the subject from its start, unanchored (the pattern carries its own "^").
    bool found(const std::string& subject) const;

    const std::string& pattern() const { return m_pattern; }
    const std::string& errorText() const { return m_errorText; }

private:
    void release();

    std::string m_pattern;
    std::string m_errorText;
    // PCRE's compiled pattern, owned; opaque so that callers need no PCRE header.
    void* m_compiled = nullptr;
    mutable std::atomic<bool> m_limitLogged{false};
};
