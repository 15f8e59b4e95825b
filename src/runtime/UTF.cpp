/*
 * Converts text between UTF-8, UTF-16 and UTF-32 in caller buffers, one character at a time. UTF-8
 * input goes through trailingBytes to find the sequence length, legal to check it, and decode to
 * build the value. UTF-8 output goes through utf8Length and encodeUTF8, and UTF-16 input goes
 * through readUTF16, which joins surrogate pairs. Every converter checks for room before it writes
 * a character, so on a stop `written` ends after the last whole character. toUTF8 and fromUTF8
 * wrap the raw converters with buffers large enough for any input and drop the result code.
 */
#include "runtime/UTF.h"

#include <cstring>
#include <vector>

namespace Utils {

namespace {

// The replacement character, written for values that lenient modes cannot carry.
constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kMaxLegal = 0x10FFFF;
// The high (leading) half of a UTF-16 surrogate pair.
constexpr char32_t kHighFirst = 0xD800;
constexpr char32_t kHighLast = 0xDBFF;
// The low (trailing) half of a UTF-16 surrogate pair.
constexpr char32_t kLowFirst = 0xDC00;
constexpr char32_t kLowLast = 0xDFFF;

// One range test covers both halves because the two ranges are adjacent.
bool isSurrogate(char32_t ch) { return ch >= kHighFirst && ch <= kLowLast; }
bool isHigh(char32_t ch) { return ch >= kHighFirst && ch <= kHighLast; }
bool isLow(char32_t ch) { return ch >= kLowFirst && ch <= kLowLast; }

// Number of trailing bytes a lead byte announces, by the original UTF-8 scheme (which still
// knew five- and six-byte forms; those are rejected by the well-formedness test).
unsigned trailingBytes(u8 lead)
{
    // Bytes below 0xC0 are ASCII or stray trailing bytes, and both count as one-byte sequences;
    // legal() then rejects the stray ones.
    if (lead < 0xC0)
        return 0;
    if (lead < 0xE0)
        return 1;
    if (lead < 0xF0)
        return 2;
    if (lead < 0xF8)
        return 3;
    if (lead < 0xFC)
        return 4;
    return 5;
}

// What the lead byte's marks add to the value when the bytes are summed with 6-bit shifts.
constexpr u32 kOffsets[6] = {0x00000000u, 0x00003080u, 0x000E2080u, 0x03C82080u, 0xFA082080u, 0x82082080u};

bool legal(const u8* lead, std::size_t length)
{
    // A zero length returns before lead[0] is read.
    if (length < 1 || length > 4 || trailingBytes(lead[0]) + 1 != length)
        return false;
    const u8 first = lead[0];
    // 0xC0 and 0xC1 could only start overlong two-byte forms, and leads above 0xF4 would lie
    // beyond U+10FFFF; this test also rejects a stray trailing byte used as a lead.
    if ((first >= 0x80 && first <= 0xC1) || first > 0xF4)
        return false;
    for (std::size_t i = 1; i < length; ++i) {
        if (lead[i] < 0x80 || lead[i] > 0xBF)
            return false;
    }
    if (length >= 2) {
        const u8 second = lead[1];
        // Only these four leads allow a narrower second-byte range than 0x80..0xBF.
        switch (first) {
        case 0xE0:
            return second >= 0xA0;  // shorter forms would be overlong
        case 0xED:
            return second <= 0x9F;  // beyond are the encoded surrogates
        case 0xF0:
            return second >= 0x90;  // overlong
        case 0xF4:
            return second <= 0x8F;  // above U+10FFFF
        default:
            break;
        }
    }
    return true;
}

// Called only after legal() accepts the sequence, so every trailing byte it reads is present.
char32_t decode(const u8* lead, unsigned trailing)
{
    u32 value = 0;
    for (unsigned i = 0; i <= trailing; ++i) {
        if (i > 0)
            value <<= 6;
        value += lead[i];
    }
    return static_cast<char32_t>(value - kOffsets[trailing]);
}

// Surrogate values fall in the three-byte range, which is how lenient modes write an unpaired
// surrogate as its own three-byte sequence.
unsigned utf8Length(char32_t ch)
{
    if (ch < 0x80)
        return 1;
    if (ch < 0x800)
        return 2;
    if (ch < 0x10000)
        return 3;
    return 4;
}

void encodeUTF8(char32_t ch, unsigned length, char* out)
{
    // Indexed by length, so entry 0 is never used. The loop fills the trailing bytes from the end,
    // six bits each, then puts what is left under the lead mark: U+00E9 with length 2 gives out[1]
    // = 0x80 | 0x29 = 0xA9 and out[0] = 0xC0 | 0x03 = 0xC3. For length 1 the loop does not run.
    static constexpr u8 kLeadMarks[5] = {0x00, 0x00, 0xC0, 0xE0, 0xF0};
    for (unsigned i = length - 1; i > 0; --i) {
        out[i] = static_cast<char>(0x80 | (ch & 0x3F));
        ch >>= 6;
    }
    out[0] = static_cast<char>(kLeadMarks[length] | ch);
}

// UTF-8 to UTF-16 or UTF-32: Unit decides whether values beyond the Basic Multilingual Plane
// take a surrogate pair.
template <typename Unit>
ConversionResult fromUTF8Units(const char* source, std::size_t sourceLength, Unit* target, std::size_t capacity,
                               std::size_t& written, bool lenient)
{
    const u8* src = reinterpret_cast<const u8*>(source);
    const u8* const end = src + sourceLength;
    std::size_t out = 0;
    ConversionResult result = crOK;
    while (src < end) {
        const unsigned trailing = trailingBytes(*src);
        // The lead announces more bytes than remain, so the cut-off sequence stays unconverted.
        if (trailing >= static_cast<std::size_t>(end - src)) {
            result = crSourceExhausted;
            break;
        }
        if (!legal(src, trailing + 1)) {
            result = crSourceIllegal;
            break;
        }
        char32_t ch = decode(src, trailing);
        // Room is checked only after the sequence is known to be well-formed, so an ill-formed
        // sequence is reported even when the target is full.
        if (out >= capacity) {
            result = crTargetExhausted;
            break;
        }
        if (isSurrogate(ch) || ch > kMaxLegal) {
            if (!lenient) {
                result = crSourceIllegal;
                break;
            }
            ch = kReplacement;
        }
        if constexpr (sizeof(Unit) == 2) {
            if (ch > 0xFFFF) {
                // A pair needs two free units; when only one is left, the character stays
                // unconverted and `written` excludes it.
                if (out + 1 >= capacity) {
                    result = crTargetExhausted;
                    break;
                }
                // U+1F600 becomes 0xF600, which gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 =
                // 0xDE00.
                ch -= 0x10000;
                target[out++] = static_cast<Unit>(kHighFirst + (ch >> 10));
                target[out++] = static_cast<Unit>(kLowFirst + (ch & 0x3FF));
            } else {
                target[out++] = static_cast<Unit>(ch);
            }
        } else {
            target[out++] = static_cast<Unit>(ch);
        }
        src += trailing + 1;
    }
    written = out;
    return result;
}

// Reads one character from UTF-16 at src. Sets `units` to the number of units it takes.
// A high surrogate at the end is crSourceExhausted; an unpaired surrogate is crSourceIllegal in
// strict mode and its own value in lenient mode.
ConversionResult readUTF16(const char16_t* src, const char16_t* end, bool lenient, char32_t& ch, unsigned& units)
{
    ch = src[0];
    units = 1;
    if (isHigh(ch)) {
        // Even in lenient mode, a high surrogate as the last unit is reported rather than copied.
        if (src + 1 >= end)
            return crSourceExhausted;
        const char32_t next = src[1];
        if (isLow(next)) {
            // The reverse of the pair split: 0xD83D and 0xDE00 give (0x3D << 10) + 0x200 + 0x10000
            // = U+1F600.
            ch = ((ch - kHighFirst) << 10) + (next - kLowFirst) + 0x10000;
            units = 2;
        } else if (!lenient) {
            return crSourceIllegal;
        }
    } else if (isLow(ch) && !lenient) {
        return crSourceIllegal;
    }
    return crOK;
}

}  // namespace

bool isLegalUTF8(const char* lead, std::size_t length)
{
    return legal(reinterpret_cast<const u8*>(lead), length);
}

bool isLegalUTF8Sequence(const char* lead, const char* end)
{
    // An empty range holds no sequence.
    if (lead >= end)
        return false;
    const std::size_t length = trailingBytes(static_cast<u8>(*lead)) + 1;
    // The announced length must fit before `end` before any trailing byte is read.
    if (length > static_cast<std::size_t>(end - lead))
        return false;
    return isLegalUTF8(lead, length);
}

ConversionResult convertUTF8toUTF16(const char* source, std::size_t sourceLength, char16_t* target,
                                    std::size_t targetCapacity, std::size_t& written)
{
    return fromUTF8Units(source, sourceLength, target, targetCapacity, written, true);
}

ConversionResult convertUTF8toUTF32(const char* source, std::size_t sourceLength, char32_t* target,
                                    std::size_t targetCapacity, std::size_t& written, bool lenient)
{
    return fromUTF8Units(source, sourceLength, target, targetCapacity, written, lenient);
}

ConversionResult convertUTF16toUTF8(const char16_t* source, std::size_t sourceLength, char* target,
                                    std::size_t targetCapacity, std::size_t& written)
{
    const char16_t* src = source;
    const char16_t* const end = source + sourceLength;
    std::size_t out = 0;
    ConversionResult result = crOK;
    while (src < end) {
        char32_t ch = 0;
        unsigned units = 0;
        result = readUTF16(src, end, true, ch, units);
        if (result != crOK)
            break;
        const unsigned length = utf8Length(ch);
        // Written as a subtraction so the sum cannot overflow; out never exceeds the capacity.
        if (length > targetCapacity - out) {
            result = crTargetExhausted;
            break;
        }
        encodeUTF8(ch, length, target + out);
        out += length;
        src += units;
    }
    written = out;
    return result;
}

ConversionResult convertUTF32toUTF8(const char32_t* source, std::size_t sourceLength, char* target,
                                    std::size_t targetCapacity, std::size_t& written, bool lenient)
{
    std::size_t out = 0;
    ConversionResult result = crOK;
    for (std::size_t i = 0; i < sourceLength; ++i) {
        char32_t ch = source[i];
        // Surrogates are tested before the range check, and a lenient surrogate goes on to be
        // encoded as three bytes.
        if (isSurrogate(ch) && !lenient) {
            result = crSourceIllegal;
            break;
        }
        if (ch > kMaxLegal) {
            ch = kReplacement;
            // The result is set but the loop goes on, so a later stop replaces it, while a clean
            // finish keeps it.
            result = crSourceIllegal;
        }
        const unsigned length = utf8Length(ch);
        if (length > targetCapacity - out) {
            result = crTargetExhausted;
            break;
        }
        encodeUTF8(ch, length, target + out);
        out += length;
    }
    written = out;
    return result;
}

ConversionResult convertUTF16toUTF32(const char16_t* source, std::size_t sourceLength, char32_t* target,
                                     std::size_t targetCapacity, std::size_t& written, bool lenient)
{
    const char16_t* src = source;
    const char16_t* const end = source + sourceLength;
    std::size_t out = 0;
    ConversionResult result = crOK;
    while (src < end) {
        char32_t ch = 0;
        unsigned units = 0;
        result = readUTF16(src, end, lenient, ch, units);
        if (result != crOK)
            break;
        // Room is checked after the read, so a read failure is reported before a full target.
        if (out >= targetCapacity) {
            result = crTargetExhausted;
            break;
        }
        target[out++] = ch;
        src += units;
    }
    written = out;
    return result;
}

ConversionResult convertUTF32toUTF16(const char32_t* source, std::size_t sourceLength, char16_t* target,
                                     std::size_t targetCapacity, std::size_t& written, bool lenient)
{
    std::size_t out = 0;
    ConversionResult result = crOK;
    for (std::size_t i = 0; i < sourceLength; ++i) {
        // The check runs before every value, including one that strict mode then skips without
        // writing.
        if (out >= targetCapacity) {
            result = crTargetExhausted;
            break;
        }
        char32_t ch = source[i];
        if (ch <= 0xFFFF) {
            if (isSurrogate(ch)) {
                if (!lenient) {
                    result = crSourceIllegal;
                    break;
                }
                ch = kReplacement;
            }
            target[out++] = static_cast<char16_t>(ch);
        } else if (ch > kMaxLegal) {
            if (lenient) {
                target[out++] = static_cast<char16_t>(kReplacement);
            } else {
                // Nothing is written and the loop goes on; the result keeps crSourceIllegal unless
                // a later stop replaces it.
                result = crSourceIllegal;
            }
        } else {
            // A pair needs two free units; with one left, the character is not written.
            if (out + 1 >= targetCapacity) {
                result = crTargetExhausted;
                break;
            }
            ch -= 0x10000;
            target[out++] = static_cast<char16_t>(kHighFirst + (ch >> 10));
            target[out++] = static_cast<char16_t>(kLowFirst + (ch & 0x3FF));
        }
    }
    written = out;
    return result;
}

std::string toUTF8(const std::u16string& text)
{
    // Three bytes per unit is the worst case (a pair of units takes four).
    std::vector<char> buffer(4 * text.size() + 1);
    std::size_t written = 0;
    // The result code is dropped; the buffer cannot fill up, so `written` marks where the
    // conversion stopped.
    convertUTF16toUTF8(text.data(), text.size(), buffer.data(), buffer.size(), written);
    return std::string(buffer.data(), written);
}

std::string toUTF8(const char16_t* text)
{
    if (!text)
        return std::string();
    // The u16string copy ends at the first zero unit.
    return toUTF8(std::u16string(text));
}

std::u16string fromUTF8(const std::string& text)
{
    // Never more units than bytes.
    std::vector<char16_t> buffer(text.size() + 1);
    std::size_t written = 0;
    // The result code is dropped; `written` ends in front of the first sequence that could not be
    // converted.
    convertUTF8toUTF16(text.data(), text.size(), buffer.data(), buffer.size(), written);
    return std::u16string(buffer.data(), written);
}

std::u16string fromUTF8(const char* text)
{
    if (!text)
        return std::u16string();
    // strlen stops at the first zero byte, so nothing after it is converted.
    return fromUTF8(std::string(text, std::strlen(text)));
}

}  // namespace Utils
