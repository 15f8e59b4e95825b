// Conversions between the Unicode encoding forms.
//
// The suite keeps its text as UTF-8 in std::string and uses UTF-16 (std::u16string, "wide"
// text) only where a format stores UTF-16. toUTF8 and fromUTF8 are what the rest of the suite
// calls; beneath them is one family of raw converters between UTF-8, UTF-16 and UTF-32 that
// work on caller-supplied buffers and report how far they got.
//
// Every raw converter takes the source as pointer and length, the target as pointer and
// capacity (in target units), returns the number of target units written through `written`
// and stops in front of the sequence it could not handle. Lenient mode keeps going over
// unpaired surrogates and out-of-range values where strict mode stops; the comment of each
// converter says what it changes there.
#pragma once

#include "runtime/Types.h"

#include <cstddef>
#include <string>

namespace Utils {

// Outcome of a raw conversion. The numbers are part of the interface.
enum ConversionResult : u32 {
    crOK = 0,               // the whole source was converted
    crSourceExhausted = 1,  // the source ends inside a multi-unit sequence, left unconverted
    crSourceIllegal = 2,    // an ill-formed sequence was met; conversion stopped in front of it
    crTargetExhausted = 3,  // the target is full; stopped in front of what did not fit
};

// UTF-16 to UTF-8, lenient: an unpaired surrogate is written as its own three-byte sequence,
// a high surrogate that is the last unit is dropped. A null pointer is the empty text.
std::string toUTF8(const std::u16string& text);
std::string toUTF8(const char16_t* text);

// UTF-8 to UTF-16: the text up to the first ill-formed sequence, or up to a sequence cut off
// by the end of the text; the rest is dropped. A null pointer is the empty text.
std::u16string fromUTF8(const std::string& text);
std::u16string fromUTF8(const char* text);

// UTF-8 to UTF-16. Ill-formed input (overlong forms, encoded surrogates, values above
// U+10FFFF, stray or missing trailing bytes) stops with crSourceIllegal.
ConversionResult convertUTF8toUTF16(const char* source, std::size_t sourceLength, char16_t* target,
                                    std::size_t targetCapacity, std::size_t& written);

// UTF-16 to UTF-8, always lenient: an unpaired surrogate becomes its own three-byte sequence;
// a high surrogate as the last unit gives crSourceExhausted.
ConversionResult convertUTF16toUTF8(const char16_t* source, std::size_t sourceLength, char* target,
                                    std::size_t targetCapacity, std::size_t& written);

// UTF-8 to UTF-32; the flag changes nothing in practice, the well-formedness test comes first.
ConversionResult convertUTF8toUTF32(const char* source, std::size_t sourceLength, char32_t* target,
                                    std::size_t targetCapacity, std::size_t& written, bool lenient);

// UTF-32 to UTF-8. A surrogate value stops with crSourceIllegal, or in lenient mode becomes its
// own three-byte sequence. A value above U+10FFFF becomes U+FFFD in both modes, sets the
// result to crSourceIllegal, and conversion goes on.
ConversionResult convertUTF32toUTF8(const char32_t* source, std::size_t sourceLength, char* target,
                                    std::size_t targetCapacity, std::size_t& written, bool lenient);

// UTF-16 to UTF-32. An unpaired surrogate stops with crSourceIllegal, or in lenient mode is
// copied as its own value; a high surrogate as the last unit gives crSourceExhausted.
ConversionResult convertUTF16toUTF32(const char16_t* source, std::size_t sourceLength, char32_t* target,
                                     std::size_t targetCapacity, std::size_t& written, bool lenient);

// UTF-32 to UTF-16. Lenient: a surrogate or a value above U+10FFFF becomes U+FFFD. Strict: a
// surrogate stops with crSourceIllegal; a value above U+10FFFF is skipped, sets
// crSourceIllegal, and conversion goes on.
ConversionResult convertUTF32toUTF16(const char32_t* source, std::size_t sourceLength, char16_t* target,
                                     std::size_t targetCapacity, std::size_t& written, bool lenient);

// Whether `length` bytes from `lead` form one well-formed UTF-8 sequence (the Unicode table
// of well-formed byte sequences; sequences of five or six bytes never are).
bool isLegalUTF8(const char* lead, std::size_t length);

// Whether the sequence that the byte at `lead` announces fits before `end` and is well-formed.
bool isLegalUTF8Sequence(const char* lead, const char* end);

}  // namespace Utils
