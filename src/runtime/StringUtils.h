// Small text helpers: ASCII-only and byte-wise case, trimming, splitting, conversion between
// wide text and the system's code page, and rounding down to a unit.
#pragma once

#include "runtime/Types.h"

#include <string>
#include <vector>

namespace Utils {

// Only the bytes A..Z (a..z) change; every other byte, also those of 0x80 and above, stays.
std::string toLowerASCII(const std::string& text);
std::string toUpperASCII(const std::string& text);

// False as soon as the text holds a byte below 32 or of 0x80 and above; otherwise whether the
// text equals its ASCII lower (upper) form. The empty text is both.
bool isLowerASCII(const std::string& text);
bool isUpperASCII(const std::string& text);

// The C library's tolower (toupper) applied to every byte.
std::string toLowerBytes(const std::string& text);
std::string toUpperBytes(const std::string& text);

// Removes every leading character that is one of `characters`, then every trailing one.
std::string trim(const std::string& text, const std::string& characters = " \t");
std::u16string trimWide(const std::u16string& text, const std::u16string& characters = u" \t");

// Appends to `out` (which is not cleared) the trimmed pieces of `text` cut at every separator
// character, empty pieces included. A text that trims to nothing appends nothing.
void split(const std::string& text, const std::string& separators, const std::string& trimCharacters,
           std::vector<std::string>& out);
void splitWide(const std::u16string& text, const std::u16string& separators, const std::u16string& trimCharacters,
               std::vector<std::u16string>& out);

// Conversions between wide text and the system's ANSI code page. A text with a character the
// other side lacks, or an empty text, gives the empty text.
std::string narrowFromWide(const std::u16string& text);
std::u16string wideFromNarrow(const std::string& text);

// (value / unit) * unit in unsigned arithmetic. The unit must not be 0.
u64 roundDown(u64 value, u64 unit);

}  // namespace Utils
