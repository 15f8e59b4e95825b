/*
 * Builds a page as a gradient panel named "panel", centred in its parent; the default constructor
 * plus Create lets wxWidgets' dynamic class machinery build the page first and create the window
 * later.
 */
#include "ui/TrovikPanel.h"

wxIMPLEMENT_DYNAMIC_CLASS(TrovikPanel, wxPanel);

wxBEGIN_EVENT_TABLE(TrovikPanel, WXUtils::GradientPanel)
wxEND_EVENT_TABLE()

TrovikPanel::TrovikPanel(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style)
{
    Create(parent, id, pos, size, style);
}

bool TrovikPanel::Create(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style)
{
    WXUtils::GradientPanel::Create(parent, id, pos, size, style, "panel");
    Centre(wxBOTH);
    return true;
}
