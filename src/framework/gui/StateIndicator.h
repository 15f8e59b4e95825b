// A small on/off picture with a label beside it.
#pragma once

#include <wx/bitmap.h>
#include <wx/control.h>

namespace WXUtils {

class StateIndicator : public wxControl {
public:
    StateIndicator() = default;
    StateIndicator(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos = wxDefaultPosition,
                   const wxSize& size = wxDefaultSize, long style = 0,
                   const wxString& name = wxASCII_STR(wxControlNameStr));
    // The style's border bits are replaced by wxBORDER_NONE | wxFULL_REPAINT_ON_RESIZE.
    bool Create(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = 0,
                const wxString& name = wxASCII_STR(wxControlNameStr));

    // This stores the state and repaints; the paint shows the on image when the state is true and
    // the off image when it is false.
    virtual void setState(bool state);
    virtual bool getState() const { return m_state; }
    void setOnImage(const wxBitmap& image);
    void setOffImage(const wxBitmap& image);
    const wxBitmap& onImage() const { return m_onImage; }
    const wxBitmap& offImage() const { return m_offImage; }

protected:
    // The best size is at least 16×16 and widens by an image's width plus 4 and by the label's
    // text extent.
    wxSize DoGetBestSize() const override;

private:
    void onEraseBackground(wxEraseEvent& event);
    void onPaint(wxPaintEvent& event);

    // Either image may be null. A null image is neither drawn nor counted in the best size.
    wxBitmap m_onImage;
    wxBitmap m_offImage;
    // The state starts false, so the off image shows until setState is called.
    bool m_state = false;

    wxDECLARE_DYNAMIC_CLASS(StateIndicator);
    wxDECLARE_EVENT_TABLE();
};

}  // namespace WXUtils
