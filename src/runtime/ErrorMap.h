// Turns Windows error numbers (the platform layer's "last OS error") into Result codes and
// into readable text for log lines.
#pragma once

#include "runtime/Result.h"

#include <string>

namespace Utils {

// The Result for a Windows error code. Unknown codes are logged and give resUnhandledOSError.
Result mapOSError(i32 code);

// The system's message text for the code, first line only; empty when there is none.
std::string osErrorText(i32 code);

// osErrorText + " (" + code + ")": decimal for codes >= 0, bare lower-case hex for negative
// ones (HRESULTs such as 80070005).
std::string osErrorDescription(i32 code);

// The one form in which log lines give an OS error: its number, then its text in brackets
// ("5 (Access is denied.)"); the number alone where the system has no text for it.
std::string osErrorLogText(i32 code);

}  // namespace Utils
