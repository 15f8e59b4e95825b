// A static bitmap drawn centred over the background of its parent. It builds on the generic
// static bitmap, which paints by itself (the native GTK one paints nothing of its own).
#pragma once

#include "framework/gui/ParentBackgroundCache.h"

#include <wx/generic/statbmpg.h>

namespace WXUtils {

class TransparentBitmap : public wxGenericStaticBitmap {
public:
    TransparentBitmap() : m_backgroundCache(this) {}
    TransparentBitmap(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
                      const wxSize& size = wxDefaultSize, long style = 0,
                      const wxString& name = wxASCII_STR(wxStaticBitmapNameStr));
    // The window always takes the id wxID_STATIC, no bitmap, the default position and size
    // and style 0.
    bool Create(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = 0,
                const wxString& name = wxASCII_STR(wxStaticBitmapNameStr));

    bool HasTransparentBackground() override { return true; }
    ParentBackgroundCache& backgroundCache() { return m_backgroundCache; }

private:
    void drawBitmap(wxDC& dc);
    void onEraseBackground(wxEraseEvent& event);
    void onPaint(wxPaintEvent& event);

    ParentBackgroundCache m_backgroundCache;

    wxDECLARE_DYNAMIC_CLASS(TransparentBitmap);
};

}  // namespace WXUtils
