// The system's ANSI code page: conversions between wide (UTF-16) text and the single-byte
// code page the C runtime's multi-byte functions use.
//
// The code page is Windows-1252 (Western European), converted by the C library's iconv. A
// character the code page lacks, or ill-formed UTF-16, fails the whole conversion, as
// WideCharToMultiByte and wcstombs do; the last OS error is then ERROR_NO_UNICODE_TRANSLATION.
#pragma once

#include "base/Types.h"

#include <string>

namespace Platform {

// The ANSI code page's Windows number.
constexpr u32 kAnsiCodePage = 1252;

// False (out cleared, last OS error set) when a character has no form in the other encoding.
bool wideToAnsi(const std::u16string& wide, std::string& out);
bool ansiToWide(const std::string& ansi, std::u16string& out);

}  // namespace Platform
