#include "ui/TrovikPanel.h"

wxIMPLEMENT_DYNAMIC_CLASS(TrovikPanel, wxPanel);

wxBEGIN_EVENT_TABLE(TrovikPanel, wxPanel)
wxEND_EVENT_TABLE()

TrovikPanel::TrovikPanel(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style)
{
    Create(parent, id, pos, size, style);
}

bool TrovikPanel::Create(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style)
{
    wxPanel::Create(parent, id, pos, size, style, "panel");
    Centre(wxBOTH);
    return true;
}
