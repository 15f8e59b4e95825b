// A skinned push button drawn by itself: its state bitmap, with its alpha, over the background
// of its parent, so that transparent parts of the skin show the gradient behind the button.
// It keeps the bitmap interface of a wxWidgets button (normal, current (hover), pressed,
// disabled and focused bitmaps, as wxBitmapBundle) and sends wxEVT_BUTTON when clicked.
//
// A native GTK button cannot serve here: GTK cannot shape child windows, and its buttons draw
// their own prelight and focus frames and swallow the mouse events a toggle controller needs.
#pragma once

#include "framework/gui/ParentBackgroundCache.h"

#include <wx/bmpbndl.h>
#include <wx/button.h>
#include <wx/control.h>
#include <wx/image.h>

#include <array>

namespace WXUtils {

class TransparentButton : public wxControl {
public:
    // The bitmap states, as a wxWidgets button names them.
    enum State { Normal, Current, Pressed, Disabled, Focused, StateCount };

    TransparentButton() : m_backgroundCache(this) {}
    TransparentButton(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
                      const wxSize& size = wxDefaultSize, long style = 0,
                      const wxString& name = wxASCII_STR(wxButtonNameStr));
    // Created without a bitmap, at the default position and size, with no border.
    bool Create(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = 0,
                const wxString& name = wxASCII_STR(wxButtonNameStr));

    void SetBitmap(const wxBitmapBundle& bitmap) { setBitmapFor(bitmap, Normal); }
    void SetBitmapLabel(const wxBitmapBundle& bitmap) { setBitmapFor(bitmap, Normal); }
    void SetBitmapCurrent(const wxBitmapBundle& bitmap) { setBitmapFor(bitmap, Current); }
    void SetBitmapPressed(const wxBitmapBundle& bitmap) { setBitmapFor(bitmap, Pressed); }
    void SetBitmapDisabled(const wxBitmapBundle& bitmap) { setBitmapFor(bitmap, Disabled); }
    void SetBitmapFocus(const wxBitmapBundle& bitmap) { setBitmapFor(bitmap, Focused); }
    wxBitmap GetBitmap() const { return bitmapFor(Normal); }
    wxBitmap GetBitmapLabel() const { return bitmapFor(Normal); }
    wxBitmap GetBitmapCurrent() const { return bitmapFor(Current); }
    wxBitmap GetBitmapPressed() const { return bitmapFor(Pressed); }
    wxBitmap GetBitmapDisabled() const { return bitmapFor(Disabled); }
    wxBitmap GetBitmapFocus() const { return bitmapFor(Focused); }

    // The state the button is drawn in now, and the bitmap it draws (the normal one for a state
    // without a bitmap of its own).
    State drawState() const;
    wxBitmap drawnBitmap() const;
    // The space kept on each side of the label; the image's ends kept whole when it is widened.
    static constexpr int kLabelPadding = 8;
    static constexpr int kImageEndWidth = 8;
    // The image at the width (never narrower): its ends as they are, its middle column repeated.
    static wxImage widenedImage(const wxImage& image, int width);
    static wxBitmap widenedBitmap(const wxBitmap& bitmap, int width);
    bool isHovered() const { return m_hover; }
    bool isPressed() const { return m_pressed; }

    void SetLabel(const wxString& label) override;
    bool AcceptsFocus() const override { return IsEnabled(); }
    bool HasTransparentBackground() override { return true; }
    bool Enable(bool enable = true) override;
    ParentBackgroundCache& backgroundCache() { return m_backgroundCache; }

protected:
    wxSize DoGetBestSize() const override;

private:
    void setBitmapFor(const wxBitmapBundle& bitmap, State state);
    wxBitmap bitmapFor(State state) const;
    void click();
    void onEraseBackground(wxEraseEvent& event);
    void onPaint(wxPaintEvent& event);
    void onLeftDown(wxMouseEvent& event);
    void onLeftUp(wxMouseEvent& event);
    void onEnter(wxMouseEvent& event);
    void onLeave(wxMouseEvent& event);
    void onCaptureLost(wxMouseCaptureLostEvent& event);
    void onFocus(wxFocusEvent& event);
    void onKeyDown(wxKeyEvent& event);

    ParentBackgroundCache m_backgroundCache;
    std::array<wxBitmapBundle, StateCount> m_bitmaps;
    bool m_hover = false;
    bool m_pressed = false;

    wxDECLARE_DYNAMIC_CLASS(TransparentButton);
    wxDECLARE_EVENT_TABLE();
};

}  // namespace WXUtils
