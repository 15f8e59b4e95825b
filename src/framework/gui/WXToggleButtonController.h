// Turns a kit button into a two-position (up/down) toggle with skinned images: it follows the
// button's mouse events, keeps the up/down and pushing state and gives the button the images of
// the current state, optionally with a label drawn onto them in a per-state font and colour.
// It sends no event of its own: the owner handles the button's click and reads getDown.
#pragma once

#include "framework/OEMGroup.h"

#include <wx/bitmap.h>
#include <wx/colour.h>
#include <wx/event.h>
#include <wx/font.h>

#include <array>

namespace WXUtils {

class TransparentButton;

class WXToggleButtonController : public wxEvtHandler {
public:
    enum State { UpNormal = 0, UpHover, UpPushing, DownNormal, DownHover, DownPushing, Disabled, StateCount };

    // "UpNormal" … "Disabled", the names of the skin values; "Unknown" for any other value.
    static const char* stateName(int state);

    WXToggleButtonController();
    ~WXToggleButtonController() override;

    // Per state S: the image S, the colour S + "TextColor" and the font group S + "Font" (else
    // "UpFont" or "DownFont", then "Font"). Missing images and colours keep what was there.
    void loadFromGroup(const OEM::Group& group);
    // Follows the button (none: lets the previous one go).
    void setWindow(TransparentButton* button);
    void setLabel(const wxString& label);
    void setDown(bool down);
    bool getDown() const { return m_down; }
    bool isPushing() const { return m_pushing; }
    void updateButton();

    const wxBitmap& stateBitmap(State state) const { return m_stateBitmaps[state]; }
    const wxColour& textColour(State state) const { return m_textColours[state]; }
    const wxFont& font(State state) const { return m_fonts[state]; }

    // The image with the label drawn centred in the font and colour; a 32-bit image keeps the
    // alpha of every pixel.
    static wxBitmap labelledBitmap(const wxBitmap& image, const wxString& label, const wxFont& font,
                                   const wxColour& colour);

private:
    void onLeftDown(wxMouseEvent& event);
    void onLeftUp(wxMouseEvent& event);
    void onLeaveWindow(wxMouseEvent& event);

    TransparentButton* m_button = nullptr;
    std::array<wxBitmap, StateCount> m_stateBitmaps;
    std::array<wxBitmap, StateCount> m_sourceBitmaps;
    std::array<wxColour, StateCount> m_textColours;
    std::array<wxFont, StateCount> m_fonts;
    wxString m_label;
    bool m_pushing = false;
    bool m_down = false;
    bool m_labelsDirty = false;

    wxDECLARE_DYNAMIC_CLASS_NO_COPY(WXToggleButtonController);
};

}  // namespace WXUtils
