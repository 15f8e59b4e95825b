/*
 * Draws a skinned push button itself, over the parent's background, and turns mouse and key input
 * into wxEVT_BUTTON. The mouse handlers keep m_hover and m_pressed. drawState folds these, the
 * enabled state and the focus into one State, and drawnBitmap takes that state's bitmap, or the
 * Normal one when the state has none. onPaint lays down the cached parent background, then the
 * bitmap (widened when the label needs room), the label and, with the focus, a dotted frame. A
 * click is a release inside the window after a press on it, or Space, Return or keypad Enter.
 */
#include "framework/gui/TransparentButton.h"

#include "framework/gui/WXUtils.h"

#include <wx/button.h>
#include <wx/dcclient.h>
#include <wx/image.h>

#include <algorithm>

namespace WXUtils {

wxIMPLEMENT_DYNAMIC_CLASS(TransparentButton, wxControl);

// A double-click is handled as another press, so two quick clicks give two releases and two
// clicks. Gaining and losing the focus both only repaint.
wxBEGIN_EVENT_TABLE(TransparentButton, wxControl)
    EVT_ERASE_BACKGROUND(TransparentButton::onEraseBackground)
    EVT_PAINT(TransparentButton::onPaint)
    EVT_LEFT_DOWN(TransparentButton::onLeftDown)
    EVT_LEFT_DCLICK(TransparentButton::onLeftDown)
    EVT_LEFT_UP(TransparentButton::onLeftUp)
    EVT_ENTER_WINDOW(TransparentButton::onEnter)
    EVT_LEAVE_WINDOW(TransparentButton::onLeave)
    EVT_MOUSE_CAPTURE_LOST(TransparentButton::onCaptureLost)
    EVT_SET_FOCUS(TransparentButton::onFocus)
    EVT_KILL_FOCUS(TransparentButton::onFocus)
    EVT_KEY_DOWN(TransparentButton::onKeyDown)
wxEND_EVENT_TABLE()

TransparentButton::TransparentButton(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                                     long style, const wxString& name)
    : m_backgroundCache(this)
{
    Create(parent, id, pos, size, style, name);
}

bool TransparentButton::Create(wxWindow* parent, wxWindowID id, const wxPoint&, const wxSize&, long,
                               const wxString& name)
{
    // The position, size and style given are ignored. wxFULL_REPAINT_ON_RESIZE repaints the whole
    // window on a resize, because the bitmap and label are centred and move with the size.
    return wxControl::Create(parent, id, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxFULL_REPAINT_ON_RESIZE,
                             wxDefaultValidator, name);
}

void TransparentButton::setBitmapFor(const wxBitmapBundle& bitmap, State state)
{
    m_bitmaps[state] = bitmap;
    // Only the Normal bitmap decides the best size. Clearing it drops the cached best size but
    // leaves the window's size as it is.
    if (state == Normal) {
        InvalidateBestSize();
        if (bitmap.IsOk())
            SetSize(GetBestSize());
    }
    Refresh();
}

wxBitmap TransparentButton::bitmapFor(State state) const
{
    // An unset bundle gives an invalid bitmap. A set one gives its bitmap for this window's
    // display scale.
    return m_bitmaps[state].IsOk() ? m_bitmaps[state].GetBitmapFor(this) : wxBitmap();
}

// The first match wins. A press dragged off the button has m_hover false, so it shows Focused or
// Normal until the mouse comes back over it.
TransparentButton::State TransparentButton::drawState() const
{
    if (!IsEnabled())
        return Disabled;
    if (m_pressed && m_hover)
        return Pressed;
    if (m_hover)
        return Current;
    if (HasFocus())
        return Focused;
    return Normal;
}

wxBitmap TransparentButton::drawnBitmap() const
{
    const wxBitmap own = bitmapFor(drawState());
    return own.IsOk() ? own : bitmapFor(Normal);
}

void TransparentButton::SetLabel(const wxString& label)
{
    // An unchanged label neither drops the best size nor repaints.
    if (label == GetLabel())
        return;
    wxControl::SetLabel(label);
    InvalidateBestSize();
    Refresh();
}

bool TransparentButton::Enable(bool enable)
{
    // wxControl::Enable returns false when the state does not change, and then nothing else is
    // done. Disabling ends any press under way, so its release cannot click.
    if (!wxControl::Enable(enable))
        return false;
    if (!enable)
        m_pressed = false;
    Refresh();
    return true;
}

wxSize TransparentButton::DoGetBestSize() const
{
    // With no normal bitmap the size starts at 16x16. For example, a 60x24 bitmap with a label 70
    // wide and 15 high gives x = max(60, 70 + 16) = 86 and y = max(24, 15 + 4) = 24.
    wxSize size(16, 16);
    const wxBitmap bitmap = bitmapFor(Normal);
    if (bitmap.IsOk())
        size = bitmap.GetLogicalSize();
    if (!GetLabel().empty()) {
        // wxClientDC needs a non-const window; measuring text does not change the button.
        wxClientDC dc(const_cast<TransparentButton*>(this));
        dc.SetFont(GetFont());
        const wxSize text = dc.GetTextExtent(GetLabel());
        size.x = std::max(size.x, text.x + 2 * kLabelPadding);
        size.y = std::max(size.y, text.y + 4);
    }
    return size;
}

wxImage TransparentButton::widenedImage(const wxImage& source, int width)
{
    const int w = source.GetWidth(), h = source.GetHeight();
    // An image narrower than 3 pixels has no middle column between two ends, so it is returned
    // unchanged.
    if (!source.IsOk() || width <= w || w < 3)
        return source;
    // The two ends (the rounded corners) are kept; the column in the middle fills the rest.
    wxImage image = source;
    // Giving the copy an alpha channel lets every pixel's alpha be copied, even from an image
    // without one.
    if (!image.HasAlpha())
        image.InitAlpha();
    // Capping end at (w - 1) / 2 keeps the two ends from overlapping around the middle column w /
    // 2.
    const int end = std::min(kImageEndWidth, (w - 1) / 2);
    wxImage wide(width, h);
    wide.InitAlpha();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < width; ++x) {
            // For example, with w = 20, width = 50 and end = 8: x 0 to 7 read columns 0 to 7, x 42
            // to 49 read 20 - (50 - x), that is 12 to 19, and x 8 to 41 all repeat column 10.
            const int from = x < end ? x : x >= width - end ? w - (width - x) : w / 2;
            wide.SetRGB(x, y, image.GetRed(from, y), image.GetGreen(from, y), image.GetBlue(from, y));
            wide.SetAlpha(x, y, image.GetAlpha(from, y));
        }
    return wide;
}

wxBitmap TransparentButton::widenedBitmap(const wxBitmap& bitmap, int width)
{
    if (!bitmap.IsOk() || width <= bitmap.GetLogicalSize().x)
        return bitmap;
    return wxBitmap(widenedImage(bitmap.ConvertToImage(), width));
}

void TransparentButton::click()
{
    wxCommandEvent event(wxEVT_BUTTON, GetId());
    event.SetEventObject(this);
    ProcessWindowEvent(event);
}

void TransparentButton::onEraseBackground(wxEraseEvent& event)
{
    // Only the background is handled on erase; the paint handler draws everything else.
    m_backgroundCache.onEraseBackground(event);
}

void TransparentButton::onPaint(wxPaintEvent&)
{
    wxPaintDC dc(this);
    // The background goes down first, so the skin's transparent pixels and the text show the
    // parent behind them.
    m_backgroundCache.draw(dc, false);
    const wxSize size = GetClientSize();
    wxBitmap bitmap = drawnBitmap();
    // A label wider than the image widens the image with it, so the text stays on the skin.
    if (bitmap.IsOk() && !GetLabel().empty()) {
        dc.SetFont(GetFont());
        const int need = dc.GetTextExtent(GetLabel()).x + 2 * kLabelPadding;
        // The width is capped at the client width. For example, a label 100 wide needs 116; with a
        // 60-wide bitmap in a 90-wide button, the bitmap is widened to 90.
        if (need > bitmap.GetLogicalSize().x)
            bitmap = widenedBitmap(bitmap, std::min(need, size.x));
    }
    if (bitmap.IsOk()) {
        const wxSize b = bitmap.GetLogicalSize();
        dc.DrawBitmap(bitmap, (size.x - b.x) / 2, (size.y - b.y) / 2, true);
    }
    if (!GetLabel().empty()) {
        dc.SetFont(GetFont());
        // A disabled label is drawn in a fixed grey, whatever the foreground colour.
        dc.SetTextForeground(IsEnabled() ? GetForegroundColour() : wxColour(0x90, 0x90, 0x90));
        const wxSize text = dc.GetTextExtent(GetLabel());
        dc.DrawText(GetLabel(), (size.x - text.x) / 2, (size.y - text.y) / 2);
    }
    // The keyboard's place: a dotted frame inside the edges while the button has the focus.
    if (HasFocus() && IsEnabled()) {
        // The frame sits 2 pixels inside each edge. Its colour comes from the drawn image when
        // there is one, else from the foreground colour.
        const wxColour mark = bitmap.IsOk() ? focusMarkColour(bitmap.ConvertToImage()) : GetForegroundColour();
        drawFocusMark(dc, wxRect(2, 2, size.x - 4, size.y - 4), mark);
    }
}

void TransparentButton::onLeftDown(wxMouseEvent& event)
{
    // The event is skipped so that default processing still sees the click.
    event.Skip();
    if (!IsEnabled())
        return;
    m_pressed = true;
    m_hover = true;
    // With the mouse captured, the release reaches this button even when it happens outside the
    // window.
    if (!HasCapture())
        CaptureMouse();
    Refresh();
}

void TransparentButton::onLeftUp(wxMouseEvent& event)
{
    event.Skip();
    // The capture is released before m_pressed is checked, so a release without a press still
    // frees it.
    if (HasCapture())
        ReleaseMouse();
    if (!m_pressed)
        return;
    m_pressed = false;
    // The click counts only when the release falls inside the client area; releasing outside
    // cancels it.
    m_hover = wxRect(GetClientSize()).Contains(event.GetPosition());
    Refresh();
    if (m_hover && IsEnabled())
        click();
}

void TransparentButton::onEnter(wxMouseEvent& event)
{
    event.Skip();
    m_hover = true;
    Refresh();
}

void TransparentButton::onLeave(wxMouseEvent& event)
{
    event.Skip();
    m_hover = false;
    Refresh();
}

void TransparentButton::onCaptureLost(wxMouseCaptureLostEvent&)
{
    // Losing the capture cancels the press without a click.
    m_pressed = false;
    Refresh();
}

void TransparentButton::onFocus(wxFocusEvent& event)
{
    event.Skip();
    Refresh();
}

void TransparentButton::onKeyDown(wxKeyEvent& event)
{
    const int key = event.GetKeyCode();
    // Other keys are skipped, so focus navigation such as Tab still reaches the default handling.
    if (IsEnabled() && (key == WXK_SPACE || key == WXK_RETURN || key == WXK_NUMPAD_ENTER))
        click();
    else
        event.Skip();
}

}  // namespace WXUtils
