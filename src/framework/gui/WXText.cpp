/*
 * Turns UTF-16 text into a wxString by way of UTF-8.
 */
#include "framework/gui/WXText.h"

#include "runtime/UTF.h"

wxString wxFromWide(const std::u16string& text) { return wxString::FromUTF8(Utils::toUTF8(text)); }
