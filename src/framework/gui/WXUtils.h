// OEM values turned into wxWidgets objects: a font description group into a font, a colour
// value into a colour, an image blob into a bitmap.
#pragma once

#include "framework/OEMGroup.h"

#include <wx/bitmap.h>
#include <wx/colour.h>
#include <wx/font.h>

namespace WXUtils {

// A 32-bit value read as 0x00BBGGRR, opaque; a value of another type reads as -1 (white).
wxColour colourFromValue(const OEM::Value& value);

// "Name", "Size" (points; "SizeWin" replaces it when present), "Bold", "Italics", "Underline".
// The size is scaled down on a screen that is not 96 pixels per inch.
wxFont fontFromGroup(const OEM::Group& group);

// A blob holding an image of any format the registered image handlers read; the null bitmap
// for any other value, an empty blob or an image that does not decode.
wxBitmap bitmapFromValue(const OEM::Value& value);

}  // namespace WXUtils
