// A GUID: 16 bytes in the Windows layout (a 32-bit value and two 16-bit values, each stored
// little-endian, then 8 bytes), with its 36-character text form. Default-constructed it is null.
#pragma once

#include "runtime/Types.h"

#include <array>
#include <string>

namespace Utils {

class Guid {
public:
    Guid() = default;

    // A new random GUID (version 4); the null GUID when no random bytes can be had.
    static Guid generate();

    // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case, without braces; the three leading
    // values most significant byte first, the last 8 bytes in memory order.
    std::string toString() const;

    // The reverse of toString over exactly 36 characters, digits of either case; the separator
    // positions are not checked. On failure the GUID becomes null and the result is false.
    bool parse(const std::string& text);

    // The GUID written as "{" + 36 characters + "}" at the first "{" of the text; otherwise
    // the null GUID.
    static Guid fromBracedString(const std::string& text);

    bool isNull() const;
    bool operator==(const Guid&) const = default;

    std::array<u8, 16> bytes{};
};

}  // namespace Utils
