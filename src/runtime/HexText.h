// Conversions between bytes and hexadecimal or escaped text.
#pragma once

#include "runtime/Types.h"

#include <string>

namespace Utils {

// Two upper-case hexadecimal digits per byte, no separators: {0x00, 0xAB} gives "00AB".
std::string toHex(const void* data, u32 length);

// Bytes 32..127 as they are; every other byte as a backslash, 'x' and two lower-case digits.
std::string escapeBytes(const void* data, u32 length);

// Hexadecimal digits of either case, most significant first. Empty text gives 0; any other
// character gives all 64 bits set; more than 16 digits keep the low 64 bits.
u64 parseHex(const std::string& text);

// The two characters at position and position + 1 as one byte, the first the high nibble.
// False, with the byte unchanged, when either is missing or not a hexadecimal digit.
bool parseHexByte(const std::string& text, u32 position, u8& byte);

}  // namespace Utils
