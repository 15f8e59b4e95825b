#include "framework/gui/TransparentBitmap.h"

#include <wx/dcclient.h>

namespace WXUtils {

wxIMPLEMENT_DYNAMIC_CLASS(TransparentBitmap, wxGenericStaticBitmap);

TransparentBitmap::TransparentBitmap(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                                     long style, const wxString& name)
    : m_backgroundCache(this)
{
    Create(parent, id, pos, size, style, name);
}

bool TransparentBitmap::Create(wxWindow* parent, wxWindowID, const wxPoint&, const wxSize&, long,
                               const wxString& name)
{
    if (!wxGenericStaticBitmap::Create(parent, wxID_STATIC, wxBitmapBundle(), wxDefaultPosition, wxDefaultSize, 0,
                                       name))
        return false;
    // The generic bitmap binds its own paint handler when it is created; bound after it, these
    // run first and do not skip, so the bitmap is drawn once, centred, over the parent's
    // background.
    Bind(wxEVT_ERASE_BACKGROUND, &TransparentBitmap::onEraseBackground, this);
    Bind(wxEVT_PAINT, &TransparentBitmap::onPaint, this);
    return true;
}

void TransparentBitmap::drawBitmap(wxDC& dc)
{
    const wxBitmap bitmap = GetBitmap();
    if (!bitmap.IsOk())
        return;
    const wxSize size = GetSize();
    const wxSize b = bitmap.GetLogicalSize();
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    dc.DrawBitmap(bitmap, (size.x - b.x) / 2, (size.y - b.y) / 2, true);
}

void TransparentBitmap::onEraseBackground(wxEraseEvent& event)
{
    m_backgroundCache.onEraseBackground(event);
    if (wxDC* dc = event.GetDC())
        drawBitmap(*dc);
}

void TransparentBitmap::onPaint(wxPaintEvent&)
{
    wxPaintDC dc(this);
    m_backgroundCache.draw(dc, false);
    drawBitmap(dc);
}

}  // namespace WXUtils
