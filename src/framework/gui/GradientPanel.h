// A panel that paints a linear gradient between two colours (or its plain background colour)
// as its background. Pages and the main window's areas are gradient panels; the transparent
// controls on them ask it for the background behind them.
#pragma once

#include "framework/gui/ParentBackgroundCache.h"

#include <wx/panel.h>

namespace WXUtils {

class GradientPanel : public wxPanel, public BackgroundPainter {
public:
    // 0 plain background colour, 1 horizontal, 2 vertical, 3 vertical mirrored (the end colour
    // in the middle), 4 horizontal mirrored; any other value paints nothing.
    enum Style { Plain = 0, Horizontal = 1, Vertical = 2, VerticalMirrored = 3, HorizontalMirrored = 4 };

    GradientPanel() = default;
    GradientPanel(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                  const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL,
                  const wxString& name = wxASCII_STR(wxPanelNameStr));
    // The panel takes the default position and size; its owner places it.
    bool Create(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL,
                const wxString& name = wxASCII_STR(wxPanelNameStr));

    void setGradientStyle(int style);
    void setStartColour(const wxColour& colour);
    void setEndColour(const wxColour& colour);
    int gradientStyle() const { return m_gradientStyle; }
    const wxColour& startColour() const { return m_startColour; }
    const wxColour& endColour() const { return m_endColour; }

    // The gradient over the client area, into any DC in client coordinates.
    void paintBackground(wxDC& dc) override;

private:
    void onEraseBackground(wxEraseEvent& event);

    int m_gradientStyle = Plain;
    wxColour m_startColour = *wxWHITE;
    wxColour m_endColour = *wxBLACK;

    wxDECLARE_DYNAMIC_CLASS(GradientPanel);
    wxDECLARE_EVENT_TABLE();
};

}  // namespace WXUtils
