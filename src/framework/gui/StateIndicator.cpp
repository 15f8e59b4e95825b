/*
 * Draws the indicator itself. The picture for the current state sits at the left, vertically
 * centred, and the label follows after a gap. The best-size calculation uses the same offsets.
 * Each setter stores its value and asks for a repaint, so the next paint shows the change.
 */
#include "framework/gui/StateIndicator.h"

#include <wx/dcclient.h>

#include <algorithm>

namespace WXUtils {

wxIMPLEMENT_DYNAMIC_CLASS(StateIndicator, wxControl);

wxBEGIN_EVENT_TABLE(StateIndicator, wxControl)
    EVT_ERASE_BACKGROUND(StateIndicator::onEraseBackground)
    EVT_PAINT(StateIndicator::onPaint)
wxEND_EVENT_TABLE()

StateIndicator::StateIndicator(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos,
                               const wxSize& size, long style, const wxString& name)
{
    Create(parent, id, label, pos, size, style, name);
}

bool StateIndicator::Create(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos,
                            const wxSize& size, long style, const wxString& name)
{
    // The picture and the text are centred on the client height, so any resize has to repaint the
    // whole control.
    style = (style & ~static_cast<long>(wxBORDER_MASK)) | wxBORDER_NONE | wxFULL_REPAINT_ON_RESIZE;
    if (!wxControl::Create(parent, id, pos, size, style, wxDefaultValidator, name))
        return false;
    // wxControl::Create takes no label, so the label is set afterwards. Both the best size and the
    // paint read it.
    SetLabel(label);
    return true;
}

void StateIndicator::setState(bool state)
{
    m_state = state;
    Refresh();
}

void StateIndicator::setOnImage(const wxBitmap& image)
{
    m_onImage = image;
    Refresh();
}

void StateIndicator::setOffImage(const wxBitmap& image)
{
    m_offImage = image;
    Refresh();
}

wxSize StateIndicator::DoGetBestSize() const
{
    int width = 16;
    int height = 16;
    // For example, a 24×20 on image, a 16×16 off image and a label 40×15 give a width of max(16,
    // 28, 20) + 40 = 68 and a height of 20.
    for (const wxBitmap* image : {&m_onImage, &m_offImage}) {
        if (image->IsOk()) {
            width = std::max(width, image->GetWidth() + 4);
            height = std::max(height, image->GetHeight());
        }
    }
    if (!GetLabel().empty()) {
        // wxClientDC needs a non-const window to measure the text.
        wxClientDC dc(const_cast<StateIndicator*>(this));
        dc.SetFont(GetFont());
        const wxSize text = dc.GetTextExtent(GetLabel());
        width += text.x;
        height = std::max(height, text.y);
    }
    return wxSize(width, height);
}

void StateIndicator::onEraseBackground(wxEraseEvent& event)
{
    // Skipping lets the default erase clear the area before onPaint draws over it.
    event.Skip();
}

void StateIndicator::onPaint(wxPaintEvent&)
{
    wxPaintDC dc(this);
    const wxSize client = GetClientSize();
    const wxBitmap& picture = m_state ? m_onImage : m_offImage;
    // Without a picture the text starts at x 2.
    int x = 2;
    if (picture.IsOk()) {
        dc.DrawBitmap(picture, 2, (client.y - picture.GetHeight()) / 2, false);
        // The picture is drawn at x 2, so the text starts 2 pixels after it.
        x = picture.GetWidth() + 4;
    }
    if (!GetLabel().empty()) {
        dc.SetFont(GetFont());
        dc.SetTextForeground(GetForegroundColour());
        const wxSize text = dc.GetTextExtent(GetLabel());
        dc.DrawText(GetLabel(), x, (client.y - text.y) / 2);
    }
}

}  // namespace WXUtils
