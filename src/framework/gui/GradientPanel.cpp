#include "framework/gui/GradientPanel.h"

#include <wx/dc.h>

namespace WXUtils {

wxIMPLEMENT_DYNAMIC_CLASS(GradientPanel, wxPanel);

wxBEGIN_EVENT_TABLE(GradientPanel, wxPanel)
    EVT_ERASE_BACKGROUND(GradientPanel::onEraseBackground)
wxEND_EVENT_TABLE()

GradientPanel::GradientPanel(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style,
                             const wxString& name)
{
    Create(parent, id, pos, size, style, name);
}

bool GradientPanel::Create(wxWindow* parent, wxWindowID id, const wxPoint&, const wxSize&, long style,
                           const wxString& name)
{
    if (!wxPanel::Create(parent, id, wxDefaultPosition, wxDefaultSize, style | wxFULL_REPAINT_ON_RESIZE, name))
        return false;
    // The panel draws no focus mark: a panel without a control for the keyboard (the help
    // line, a page of texts) would be a Tab stop that shows nothing. Tab passes it over.
    m_container.DisableSelfFocus();
    return true;
}

void GradientPanel::setGradientStyle(int style)
{
    m_gradientStyle = style;
    Refresh(true);
}

void GradientPanel::setStartColour(const wxColour& colour)
{
    m_startColour = colour;
    Refresh(true);
}

void GradientPanel::setEndColour(const wxColour& colour)
{
    m_endColour = colour;
    Refresh(true);
}

void GradientPanel::paintBackground(wxDC& dc)
{
    const wxPoint origin = GetClientAreaOrigin();
    const wxSize size = GetClientSize();
    const int x = origin.x, y = origin.y, w = size.x, h = size.y;
    switch (m_gradientStyle) {
    case Plain:
        dc.GradientFillLinear(wxRect(x, y, w, h), GetBackgroundColour(), GetBackgroundColour(), wxRIGHT);
        break;
    case Horizontal:
        dc.GradientFillLinear(wxRect(x, y, w, h), m_startColour, m_endColour, wxRIGHT);
        break;
    case Vertical:
        dc.GradientFillLinear(wxRect(x, y, w, h), m_startColour, m_endColour, wxDOWN);
        break;
    case VerticalMirrored:
        dc.GradientFillLinear(wxRect(x, y, w, h / 2), m_startColour, m_endColour, wxDOWN);
        dc.GradientFillLinear(wxRect(x, y + h / 2, w, h - h / 2), m_endColour, m_startColour, wxDOWN);
        break;
    case HorizontalMirrored:
        // The right half starts one column early, so the two halves share the middle column.
        dc.GradientFillLinear(wxRect(x, y, w / 2, h), m_startColour, m_endColour, wxRIGHT);
        dc.GradientFillLinear(wxRect(x + w / 2 - 1, y, w - w / 2 + 1, h), m_endColour, m_startColour, wxRIGHT);
        break;
    default:
        break;
    }
}

void GradientPanel::onEraseBackground(wxEraseEvent& event)
{
    paintOnEraseDC(event, this, [this](wxDC& dc) { paintBackground(dc); });
}

}  // namespace WXUtils
