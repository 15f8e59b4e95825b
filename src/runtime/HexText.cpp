/*
 * Converts between bytes and text through fixed digit tables: toHex and escapeBytes turn each byte
 * into two digits by its high and low nibble, and parseHex and parseHexByte read digits of either
 * case through digitValue.
 */
#include "runtime/HexText.h"

namespace Utils {

namespace {

const char kUpperDigits[] = "0123456789ABCDEF";
const char kLowerDigits[] = "0123456789abcdef";

// The value of one hexadecimal digit, or -1.
int digitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string toHex(const void* data, u32 length)
{
    const u8* bytes = static_cast<const u8*>(data);
    std::string text;
    text.reserve(static_cast<size_t>(length) * 2);
    for (u32 i = 0; i < length; ++i) {
        // The high nibble first: 0xAB gives 'A' then 'B'.
        text += kUpperDigits[bytes[i] >> 4];
        text += kUpperDigits[bytes[i] & 0x0F];
    }
    return text;
}

std::string escapeBytes(const void* data, u32 length)
{
    const u8* bytes = static_cast<const u8*>(data);
    std::string text;
    // Reserves only for the printable case; each escaped byte takes four characters.
    text.reserve(length);
    for (u32 i = 0; i < length; ++i) {
        const u8 b = bytes[i];
        if (b >= 32 && b <= 127) {
            text += static_cast<char>(b);
        } else {
            text += "\\x";
            text += kLowerDigits[b >> 4];
            text += kLowerDigits[b & 0x0F];
        }
    }
    return text;
}

u64 parseHex(const std::string& text)
{
    u64 value = 0;
    for (char c : text) {
        const int d = digitValue(c);
        // Any non-digit returns all 64 bits set at once, the same value sixteen F digits give.
        if (d < 0)
            return ~0ULL;
        value = (value << 4) | static_cast<u64>(d);
    }
    return value;
}

bool parseHexByte(const std::string& text, u32 position, u8& byte)
{
    // The second test is a subtraction so that position + 2 cannot overflow; position 35 in 36
    // characters leaves one character and fails.
    if (position >= text.size() || text.size() - position < 2)
        return false;
    const int high = digitValue(text[position]);
    const int low = digitValue(text[position + 1]);
    if (high < 0 || low < 0)
        return false;
    byte = static_cast<u8>((high << 4) | low);
    return true;
}

}  // namespace Utils
