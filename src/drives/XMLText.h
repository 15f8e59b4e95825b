// Numbers and keywords read from the attribute texts of the XML documents.
//
// The C library's atoi has undefined behaviour for numbers out of range; these read the same
// texts with defined results, and without allocating (the definition database holds thousands
// of attributes).
#pragma once

#include "runtime/Types.h"

namespace XMLText {

// What atoi reads (leading blanks, a sign, the digits up to the first other character; 0 when
// there are none), with a number outside the 32-bit range clamped to its nearer end.
i32 decimalToInt(const char* text);

// A text made only of decimal digits whose number fits in 32 bits unsigned; false otherwise
// (empty text, a sign, blanks, other characters, or a larger number).
bool parseDecimalU32(const char* text, u32& value);

// Whether the text equals the lower-case ASCII keyword when its letters A..Z are lowered. For
// keywords such as "true" and "false" this is the same as comparing the lower-case forms under
// the full case map, since no other character lowers to an ASCII letter of them.
bool equalsIgnoringCase(const char* text, const char* keyword);

}  // namespace XMLText
