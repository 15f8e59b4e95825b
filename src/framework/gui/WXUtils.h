// OEM values turned into wxWidgets objects: a font description group into a font, a colour
// value into a colour, an image blob into a bitmap; and the skin helpers built on them, which
// turn a skin group "Graphics/<Window>/<Item>" into the state bitmaps of a button, the images
// of an image list, the bitmap of a static bitmap or the animation of an animation control.
// Optional values are looked up with valueIndex first, so an absent one never throws.
#pragma once

#include "framework/OEMGroup.h"

#include <wx/bitmap.h>
#include <wx/colour.h>
#include <wx/font.h>
#include <wx/string.h>

#include <functional>
#include <map>
#include <string>

class wxAnimation;
class wxAnimationCtrl;
class wxAnyButton;
class wxDC;
class wxRect;
class wxImage;
class wxImageList;
class wxStaticBitmapBase;
class wxWindow;

namespace WXUtils {

// A 32-bit value read as 0x00BBGGRR, opaque; a value of another type reads as -1 (white).
wxColour colourFromValue(const OEM::Value& value);

// "Name", "Size" (points; "SizeWin" replaces it when present), "Bold", "Italics", "Underline".
// The size is scaled down on a screen that is not 96 pixels per inch.
wxFont fontFromGroup(const OEM::Group& group);

// A blob holding an image of any format the registered image handlers read; the null bitmap
// for any other value, an empty blob or an image that does not decode.
wxBitmap bitmapFromValue(const OEM::Value& value);

class TransparentButton;

// "Default", "Disabled", "Hover", "Selected" and "Focus" become the normal, disabled, current,
// pressed and focused bitmaps; "Default" also stands in for a missing or undecodable hover,
// selected or focus image. Answers how many of the five images were present and decoded.
// A toolkit button's focused bitmap carries a focus mark (focusMarked), so the keyboard's
// place shows on every skin; the kit's own button draws its mark itself.
int applyButtonBitmaps(wxAnyButton& button, const OEM::Group& group);
int applyButtonBitmaps(TransparentButton& button, const OEM::Group& group);

// The image with a focus mark: a dotted frame two pixels inside its edges, dark on a light
// image and light on a dark one.
wxImage focusMarked(const wxImage& image);
// The colour of a focus mark over the image.
wxColour focusMarkColour(const wxImage& image);
// The same dotted frame drawn on a window: pixel by pixel along the rectangle's edges.
void drawFocusMark(wxDC& dc, const wxRect& frame, const wxColour& colour);

// For every name of the map, in key order, its image is added to the list and the list's index
// stored; a name without a decodable image gets -1. True when every name gave an image.
bool addGroupImages(wxImageList& list, std::map<std::string, int>& indexes, const OEM::Group& group);

// The text broken into lines no wider than width (as measured), at the last blank of a line,
// else before the character that reaches the width. A character wider than the whole width
// stands alone on its line. Newlines are kept, an empty line between two of them included; a
// trailing newline adds no empty last line. A width of 0 or less leaves the text unchanged.
wxString wrapLabelText(const wxString& text, int width, const std::function<int(const wxString&)>& measure);
// Sets the window's label to the text wrapped at width, measured with the window's font.
void setWrappedLabel(wxWindow& window, const wxString& text, int width);

// A non-empty blob read as an animation of any type the decoders know; else an invalid one.
wxAnimation animationFromValue(const OEM::Value& value);
bool setAnimationFromValue(wxAnimationCtrl& control, const OEM::Value& value);
// "Animation" and "Idle" (the inactive bitmap); answers how many were set.
int applyAnimationGroup(wxAnimationCtrl& control, const OEM::Group& group);

// The value's image as the normal bitmap of a button, or the bitmap of a static bitmap; true
// when it decoded and was set.
bool setButtonBitmapFromValue(wxAnyButton& button, const OEM::Value& value);
bool setButtonBitmapFromValue(TransparentButton& button, const OEM::Value& value);
bool setBitmapFromValue(wxStaticBitmapBase& bitmap, const OEM::Value& value);
// "Image" of the group as the static bitmap's bitmap; false when absent or undecodable.
bool applyImageGroup(wxStaticBitmapBase& bitmap, const OEM::Group& group);

// Ends every modal dialog as if the user had closed it (wxID_CANCEL), then calls `then` once
// the dialogs' own loops have returned: a window must not be closed and destroyed under a dialog
// whose loop still runs. A dialog opened while the loops unwind is ended too. Gives up with a
// warning, without calling `then`, when a loop has not returned after `attempts` looks 10 ms
// apart.
void endModalDialogsThen(std::function<void()> then, int attempts = 500);

}  // namespace WXUtils
