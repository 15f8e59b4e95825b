// Unicode-aware upper and lower case through the suite's own case table.
//
// The table holds the simple (one character to one character) lowercase and uppercase
// mappings of the Unicode character data; tools/gen_case_table.py generates it. Simple mappings
// rather than case-folding data: folding would lower-case sharp s to "s", capital I with dot
// above to a lone combining dot, and upper-case iota to a combining mark. The wide
// functions map each UTF-16 unit on its own, so characters outside the Basic Multilingual Plane
// (surrogate pairs) stay as they are. The UTF-8 functions go through the wide form.
#pragma once

#include "runtime/Types.h"

#include <string>

namespace Utils {

// One row of the case table: a code point and the code point it maps to.
struct CasePair {
    u32 first;
    u32 second;
};

// The table's two lists, in code-point order, each ending with a pair of zeros.
const CasePair* lowerCaseTable();
const CasePair* upperCaseTable();
// The Unicode version the table was generated from ("15.0.0").
const char* caseTableUnicodeVersion();

std::u16string toLowerWide(const std::u16string& text);
std::u16string toUpperWide(const std::u16string& text);

// UTF-8 text: fromUTF8, the wide form, toUTF8 (so ill-formed UTF-8 is cut where fromUTF8 cuts).
std::string toLower(const std::string& text);
std::string toUpper(const std::string& text);

// True when the text equals its lower (upper) form.
bool isLower(const std::string& text);
bool isUpper(const std::string& text);
bool isLowerWide(const std::u16string& text);
bool isUpperWide(const std::u16string& text);

}  // namespace Utils
