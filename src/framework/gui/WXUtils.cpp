/*
 * Turns OEM values and groups into wxWidgets colours, fonts, bitmaps and animations, and applies
 * skin groups to buttons, image lists, static bitmaps and animation controls. Each bitmap is
 * decoded through bitmapFromValue, and optional group entries are located with valueIndex before
 * they are read. Focus marks come in two forms: drawn into a button's focused bitmap, or drawn
 * onto a device context. Both use the same dotted frame, with a dot at every pixel whose
 * coordinate sum is even. Label wrapping takes its measure from the caller. Ending modal dialogs
 * defers its callback through GLib timeouts until the dialog's loop has unwound.
 */
#include "framework/gui/WXUtils.h"

#include "framework/gui/TransparentButton.h"
#include "runtime/Log.h"

#include <wx/animate.h>
#include <wx/anybutton.h>
#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/imaglist.h>
#include <wx/statbmp.h>
#include <wx/window.h>

#include <wx/dc.h>
#include <wx/dcscreen.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include <glib.h>

#include <algorithm>
#include <memory>

namespace WXUtils {

wxColour colourFromValue(const OEM::Value& value)
{
    const OEM::Variant& variant = value.variant();
    // A non-integer value falls back to all ones, so it reads as white. The low byte is red:
    // 0x00336699 gives red 0x99, green 0x66 and blue 0x33.
    const u32 bgr = variant.type() == OEM::vtInt32 ? static_cast<u32>(variant.getInt32()) : 0xFFFFFFFFu;
    return wxColour(static_cast<unsigned char>(bgr & 0xFF), static_cast<unsigned char>((bgr >> 8) & 0xFF),
                    static_cast<unsigned char>((bgr >> 16) & 0xFF));
}

wxFont fontFromGroup(const OEM::Group& group)
{
    auto boolOf = [&group](const char* name) {
        const OEM::Variant& v = group.value(name).variant();
        return v.type() == OEM::vtBool && v.getBool();
    };
    const std::string name = group.value("Name").variant().getString();
    const OEM::Variant& sizeVariant = group.value("Size").variant();
    // A missing or non-integer size becomes -1. When SizeWin is present it wins even if it is not
    // an integer, and then also gives -1.
    i32 size = sizeVariant.type() == OEM::vtInt32 ? sizeVariant.getInt32() : -1;
    if (group.hasValue("SizeWin")) {
        const OEM::Variant& v = group.value("SizeWin").variant();
        size = v.type() == OEM::vtInt32 ? v.getInt32() : -1;
    }
    const bool bold = boolOf("Bold");
    const bool italics = boolOf("Italics");
    const bool underline = boolOf("Underline");

    // Sizes are given for 96 pixels per inch; a denser screen gets a smaller point size so that
    // the text keeps its pixel size.
    const wxSize ppi = wxScreenDC().GetPPI();
    // Example: at 144 pixels per inch the factor is 1.5, so a size of 10 becomes 6 after
    // truncation. A non-square ppi is scaled by its vertical value.
    if (ppi.x != 96 || ppi.y != ppi.x) {
        const float factor = static_cast<float>(ppi.y) / 96.0f;
        size = static_cast<i32>(static_cast<float>(size) / factor);
    }
    return wxFont(size, wxFONTFAMILY_DEFAULT, italics ? wxFONTSTYLE_ITALIC : wxFONTSTYLE_NORMAL,
                  bold ? wxFONTWEIGHT_BOLD : wxFONTWEIGHT_NORMAL, underline, wxString::FromUTF8(name),
                  wxFONTENCODING_DEFAULT);
}

wxBitmap bitmapFromValue(const OEM::Value& value)
{
    const OEM::Variant& variant = value.variant();
    if (variant.type() != OEM::vtBlob || variant.blobLength() == 0)
        return wxNullBitmap;
    // An undecodable image is no error worth a message box: the caller shows nothing.
    wxLogNull quiet;
    wxMemoryInputStream stream(variant.blobData(), variant.blobLength());
    wxImage image;
    if (!image.LoadFile(stream, wxBITMAP_TYPE_ANY) || !image.IsOk())
        return wxNullBitmap;
    return wxBitmap(image);
}

namespace {

// The bitmap of an optional value of the group; the null bitmap when it is absent.
wxBitmap optionalBitmap(const OEM::Group& group, const char* name)
{
    const i32 index = group.valueIndex(name);
    // A negative index means the name is absent, so no decoding is tried.
    return index >= 0 ? bitmapFromValue(group.valueAt(index)) : wxNullBitmap;
}

// Buttons of the library and the kit's own button share the setter names.
template <typename Button>
int applyBitmaps(Button& button, const OEM::Group& group)
{
    // Counts only images that were found and decoded. A fallback to the normal image is set but
    // not counted, so the result runs from 0 to 5.
    int count = 0;
    const wxBitmap normal = optionalBitmap(group, "Default");
    if (normal.IsOk()) {
        button.SetBitmapLabel(normal);
        ++count;
    }
    const wxBitmap disabled = optionalBitmap(group, "Disabled");
    if (disabled.IsOk()) {
        button.SetBitmapDisabled(disabled);
        ++count;
    }
    // The setter is a pointer to a member function of Button, so one lambda serves
    // SetBitmapCurrent, SetBitmapPressed and SetBitmapFocus. It must run after normal is read,
    // since normal is the fallback.
    auto withFallback = [&](const char* name, auto setter) {
        const wxBitmap bitmap = optionalBitmap(group, name);
        if (bitmap.IsOk()) {
            (button.*setter)(bitmap);
            ++count;
        } else if (normal.IsOk()) {
            (button.*setter)(normal);
        }
    };
    withFallback("Hover", &Button::SetBitmapCurrent);
    withFallback("Selected", &Button::SetBitmapPressed);
    withFallback("Focus", &Button::SetBitmapFocus);
    return count;
}

template <typename Button>
bool setNormalBitmap(Button& button, const OEM::Value& value)
{
    const wxBitmap bitmap = bitmapFromValue(value);
    if (!bitmap.IsOk())
        return false;
    button.SetBitmapLabel(bitmap);
    return true;
}

}  // namespace

int applyButtonBitmaps(wxAnyButton& button, const OEM::Group& group)
{
    const int count = applyBitmaps(button, group);
    // The focus bitmap is read back from the button rather than from the group, so a Default
    // fallback gets marked too. When it is invalid, no mark is added.
    const wxBitmap focused = button.GetBitmapFocus();
    if (focused.IsOk())
        button.SetBitmapFocus(wxBitmap(focusMarked(focused.ConvertToImage())));
    return count;
}

wxColour focusMarkColour(const wxImage& image)
{
    // The mean brightness of the image's visible pixels.
    double sum = 0;
    long count = 0;
    for (int y = 0; y < image.GetHeight(); ++y)
        for (int x = 0; x < image.GetWidth(); ++x) {
            // Pixels below half opacity (alpha under 128) are left out of the mean, so a
            // transparent background does not decide the colour.
            if (image.HasAlpha() && image.GetAlpha(x, y) < 128)
                continue;
            // Luma weights: pure white gives 255 and picks the dark mark, while pure blue gives
            // about 29 and picks white.
            sum += 0.299 * image.GetRed(x, y) + 0.587 * image.GetGreen(x, y) + 0.114 * image.GetBlue(x, y);
            ++count;
        }
    // An image with no visible pixels counts as dark and gets a white mark.
    const bool light = count > 0 && sum / static_cast<double>(count) >= 128;
    return light ? wxColour(0x20, 0x20, 0x20) : wxColour(0xFF, 0xFF, 0xFF);
}

void drawFocusMark(wxDC& dc, const wxRect& frame, const wxColour& colour)
{
    // Single pixels as filled squares: a dotted pen is smoothed across two rows by some DCs.
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(wxBrush(colour));
    // Only pixels whose coordinate sum is even are drawn, the same parity as focusMarked. A corner
    // shared by two edges is simply drawn twice.
    auto dot = [&](int x, int y) {
        if ((x + y) % 2 == 0)
            dc.DrawRectangle(x, y, 1, 1);
    };
    // GetRight and GetBottom are inclusive, so the loops cover each full edge of the frame.
    for (int x = frame.x; x <= frame.GetRight(); ++x) {
        dot(x, frame.y);
        dot(x, frame.GetBottom());
    }
    for (int y = frame.y; y <= frame.GetBottom(); ++y) {
        dot(frame.x, y);
        dot(frame.GetRight(), y);
    }
}

wxImage focusMarked(const wxImage& source)
{
    if (!source.IsOk())
        return source;
    wxImage image = source;
    // A mask is turned into alpha so that focusMarkColour skips masked pixels and the dots can be
    // made opaque.
    if (image.HasMask())
        image.InitAlpha();
    const wxColour colour = focusMarkColour(image);
    const int w = image.GetWidth(), h = image.GetHeight();
    // The frame sits two pixels in but never past the middle. A 3-pixel-wide image gives (3-1)/2 =
    // 1 and a 1-pixel one gives 0, so every dot stays inside the image.
    const int inset = std::min({2, (w - 1) / 2, (h - 1) / 2});
    auto dot = [&](int x, int y) {
        if ((x + y) % 2 != 0)
            return;
        image.SetRGB(x, y, colour.Red(), colour.Green(), colour.Blue());
        // Dots are forced opaque so the mark shows over transparent areas.
        if (image.HasAlpha())
            image.SetAlpha(x, y, 255);
    };
    for (int x = inset; x < w - inset; ++x) {
        dot(x, inset);
        dot(x, h - 1 - inset);
    }
    for (int y = inset; y < h - inset; ++y) {
        dot(inset, y);
        dot(w - 1 - inset, y);
    }
    return image;
}

int applyButtonBitmaps(TransparentButton& button, const OEM::Group& group) { return applyBitmaps(button, group); }

bool addGroupImages(wxImageList& list, std::map<std::string, int>& indexes, const OEM::Group& group)
{
    bool all = true;
    for (auto& [name, index] : indexes) {
        // Each index is reset to -1 first, so a name that fails keeps no index from an earlier
        // call.
        index = -1;
        const wxBitmap bitmap = optionalBitmap(group, name.c_str());
        if (!bitmap.IsOk()) {
            all = false;
            continue;
        }
        // Add answers -1 when the list rejects the bitmap, which also makes the result false.
        index = list.Add(bitmap);
        if (index < 0)
            all = false;
    }
    return all;
}

wxString wrapLabelText(const wxString& text, int width, const std::function<int(const wxString&)>& measure)
{
    if (width <= 0)
        return text;
    wxString result;
    bool first = true;
    auto emit = [&](const wxString& line) {
        if (!first)
            result += '\n';
        result += line;
        first = false;
    };
    wxString line;
    long lastBlank = -1;  // position of the last blank in line
    const std::size_t length = text.length();
    std::size_t i = 0;
    while (i < length) {
        const wxUniChar c = text[i];
        if (c == '\n') {
            emit(line);
            line.clear();
            lastBlank = -1;
            ++i;
            continue;
        }
        line += c;
        if (c == ' ')
            lastBlank = static_cast<long>(line.length()) - 1;
        // The line is measured after each character. While it stays strictly below width it keeps
        // growing; otherwise it is cut.
        if (measure(line) < width) {
            ++i;
            continue;
        }
        if (lastBlank >= 0) {
            // Cut before the blank; the characters after it are scanned again.
            const std::size_t after = line.length() - 1 - static_cast<std::size_t>(lastBlank);
            emit(line.Left(static_cast<std::size_t>(lastBlank)));
            i = i - after + 1;
        } else if (line.length() == 1) {
            // A character wider than the whole width goes alone on its line.
            emit(line);
            ++i;
        } else {
            // The character that reached the width starts the next line.
            line.RemoveLast();
            emit(line);
        }
        line.clear();
        lastBlank = -1;
    }
    if (!line.empty())
        emit(line);
    return result;
}

void setWrappedLabel(wxWindow& window, const wxString& text, int width)
{
    // The measure uses the window's current font, so the label should be set after the font.
    window.SetLabel(wrapLabelText(text, width, [&window](const wxString& line) { return window.GetTextExtent(line).x; }));
}

wxAnimation animationFromValue(const OEM::Value& value)
{
    wxAnimation animation;
    const OEM::Variant& variant = value.variant();
    if (variant.type() != OEM::vtBlob || variant.blobLength() == 0)
        return animation;
    wxLogNull quiet;
    wxMemoryInputStream stream(variant.blobData(), variant.blobLength());
    // A failed load answers a freshly constructed animation, so the caller sees only IsOk being
    // false.
    if (!animation.Load(stream, wxANIMATION_TYPE_ANY))
        return wxAnimation();
    return animation;
}

bool setAnimationFromValue(wxAnimationCtrl& control, const OEM::Value& value)
{
    const wxAnimation animation = animationFromValue(value);
    if (!animation.IsOk())
        return false;
    control.SetAnimation(animation);
    return true;
}

int applyAnimationGroup(wxAnimationCtrl& control, const OEM::Group& group)
{
    int count = 0;
    const i32 animation = group.valueIndex("Animation");
    // The animation counts only when found and decoded, so the result is 0 to 2.
    if (animation >= 0 && setAnimationFromValue(control, group.valueAt(animation)))
        ++count;
    const wxBitmap idle = optionalBitmap(group, "Idle");
    if (idle.IsOk()) {
        control.SetInactiveBitmap(idle);
        ++count;
    }
    return count;
}

bool setButtonBitmapFromValue(wxAnyButton& button, const OEM::Value& value) { return setNormalBitmap(button, value); }

bool setButtonBitmapFromValue(TransparentButton& button, const OEM::Value& value)
{
    return setNormalBitmap(button, value);
}

bool setBitmapFromValue(wxStaticBitmapBase& bitmap, const OEM::Value& value)
{
    const wxBitmap image = bitmapFromValue(value);
    if (!image.IsOk())
        return false;
    bitmap.SetBitmap(image);
    return true;
}

bool applyImageGroup(wxStaticBitmapBase& bitmap, const OEM::Group& group)
{
    const i32 index = group.valueIndex("Image");
    return index >= 0 && setBitmapFromValue(bitmap, group.valueAt(index));
}

namespace {

// Interval between looks at the dialog's loop. With the default 500 attempts this waits about five
// seconds.
constexpr guint kModalEndPollMs = 10;

// Ends the modal dialogs that are open; true when there was one.
bool endModalDialogs()
{
    bool ended = false;
    // wxTopLevelWindows holds every top-level window, so the dialogs are found without the caller
    // naming them.
    for (wxWindowList::compatibility_iterator node = wxTopLevelWindows.GetFirst(); node; node = node->GetNext()) {
        auto* dialog = dynamic_cast<wxDialog*>(node->GetData());
        if (dialog && dialog->IsModal()) {
            // EndModal only asks the dialog's loop to exit. Its ShowModal returns later, which is
            // why the callback waits.
            dialog->EndModal(wxID_CANCEL);
            ended = true;
        }
    }
    return ended;
}

// `waitingFor` is the loop of the last dialog ended: while it is still the running loop, the
// dialog's ShowModal has not returned yet.
void endModalDialogsThen(std::function<void()> then, wxEventLoopBase* waitingFor, int attempts)
{
    // The running loop is taken before ending the dialogs: it is the innermost modal loop, the one
    // that must exit before then may run.
    wxEventLoopBase* active = wxEventLoopBase::GetActive();
    if (endModalDialogs())
        waitingFor = active;
    // then runs at once in three cases: nothing was ended on this or an earlier pass, the awaited
    // loop is no longer active, or there is no application.
    if (!waitingFor || active != waitingFor || !wxTheApp) {
        then();
        return;
    }
    if (attempts <= 0) {
        LOG_WARNING << "A dialog's loop did not return; the windows are left open";
        return;
    }
    // A later look, from the main-loop source of a short timeout: a pending event posted now
    // would run in the same pass of the dialog's loop, which could then never return.
    struct Retry {
        std::function<void()> then;
        wxEventLoopBase* waitingFor;
        int attempts;
    };
    // The retry carries then, the loop being awaited, and one attempt fewer.
    g_timeout_add(
        kModalEndPollMs,
        [](gpointer data) -> gboolean {
            // The heap Retry is owned by the unique_ptr as soon as the callback runs, so it is
            // freed on every path. G_SOURCE_REMOVE makes each timeout fire once.
            std::unique_ptr<Retry> retry(static_cast<Retry*>(data));
            endModalDialogsThen(std::move(retry->then), retry->waitingFor, retry->attempts - 1);
            return G_SOURCE_REMOVE;
        },
        new Retry{std::move(then), waitingFor, attempts});
}

}  // namespace

// Starts with no loop to wait for, so when no modal dialog is open, then runs at once.
void endModalDialogsThen(std::function<void()> then, int attempts)
{
    endModalDialogsThen(std::move(then), nullptr, attempts);
}

}  // namespace WXUtils
