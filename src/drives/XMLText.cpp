/*
 * Small text helpers: a lenient signed decimal read, a strict unsigned decimal read, and a keyword
 * match that ignores case.
 */
#include "drives/XMLText.h"

#include <cstdlib>
#include <limits>

namespace XMLText {

i32 decimalToInt(const char* text)
{
    if (!text)
        return 0;
    // Trailing text is ignored, and text with no digits gives 0. Values beyond i32 are clamped:
    // "3000000000" gives 2147483647.
    long long value = std::strtoll(text, nullptr, 10);
    if (value < std::numeric_limits<i32>::min())
        return std::numeric_limits<i32>::min();
    if (value > std::numeric_limits<i32>::max())
        return std::numeric_limits<i32>::max();
    return static_cast<i32>(value);
}

bool parseDecimalU32(const char* text, u32& value)
{
    if (!text || !*text)
        return false;
    u64 result = 0;
    // Only digits are accepted, with no sign, space or trailing text. The check after each digit
    // keeps the sum in range: "4294967296" fails on its last digit.
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        result = result * 10 + static_cast<u64>(*p - '0');
        if (result > std::numeric_limits<u32>::max())
            return false;
    }
    // value is written only here, so it is left untouched on every false return.
    value = static_cast<u32>(result);
    return true;
}

bool equalsIgnoringCase(const char* text, const char* keyword)
{
    // Only text is folded to lower case, so keyword must already be lower case to match.
    for (; *text && *keyword; ++text, ++keyword) {
        char c = *text;
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != *keyword)
            return false;
    }
    // Both strings must end together, so a prefix alone does not match.
    return *text == *keyword;
}

}  // namespace XMLText
