// The program's wide (UTF-16) text turned into wxWidgets strings, for labels, captions and
// message boxes.
#pragma once

#include <wx/string.h>

#include <string>

// Wide text of the program to a wx label.
wxString wxFromWide(const std::u16string& text);
