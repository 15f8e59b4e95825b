/*
 * Makes a button act as a two-position toggle with skinned images. loadFromGroup fills per-state
 * source images, text colours and fonts, and setLabel marks the labelled images stale. setWindow
 * binds the mouse handlers, so a press and release on the button flip the down flag. updateButton
 * rebuilds stale labelled images, then gives the button the images of the current position and
 * push.
 */
#include "framework/gui/WXToggleButtonController.h"

#include "framework/gui/TransparentButton.h"
#include "framework/gui/WXUtils.h"
#include "runtime/Log.h"

#include <wx/dcmemory.h>
#include <wx/image.h>

#include <cstring>

namespace WXUtils {

wxIMPLEMENT_DYNAMIC_CLASS(WXToggleButtonController, wxEvtHandler);

const char* WXToggleButtonController::stateName(int state)
{
    static const char* const names[] = {"UpNormal",   "UpHover",   "UpPushing", "DownNormal",
                                        "DownHover", "DownPushing", "Disabled"};
    // Negative or out-of-range values, StateCount included, give "Unknown" rather than reading
    // past the table.
    return state >= 0 && state < StateCount ? names[state] : "Unknown";
}

WXToggleButtonController::WXToggleButtonController()
{
    // Black is the label colour for every state whose skin gives no colour.
    m_textColours.fill(*wxBLACK);
}

WXToggleButtonController::~WXToggleButtonController()
{
    // Unbinds the handlers from the followed button, so it no longer calls into this object after
    // destruction.
    setWindow(nullptr);
}

void WXToggleButtonController::loadFromGroup(const OEM::Group& group)
{
    for (int state = 0; state < StateCount; ++state) {
        const std::string name = stateName(state);
        if (const i32 index = group.valueIndex(name); index >= 0)
            m_sourceBitmaps[state] = bitmapFromValue(group.valueAt(index));
        if (const i32 index = group.valueIndex(name + "TextColor"); index >= 0)
            m_textColours[state] = colourFromValue(group.valueAt(index));
        // States 0 to 2 fall back on "UpFont", 3 to 5 on "DownFont"; Disabled has no positional
        // fallback and goes straight to "Font".
        const char* positionFont = state <= UpPushing ? "UpFont" : state <= DownPushing ? "DownFont" : nullptr;
        // The first group found gives the font; with none found the font is reset, unlike images
        // and colours, which keep their old values.
        if (group.groupIndex(name + "Font") >= 0)
            m_fonts[state] = fontFromGroup(group.group(name + "Font"));
        else if (positionFont && group.groupIndex(positionFont) >= 0)
            m_fonts[state] = fontFromGroup(group.group(positionFont));
        else if (group.groupIndex("Font") >= 0)
            m_fonts[state] = fontFromGroup(group.group("Font"));
        else
            m_fonts[state] = wxNullFont;
    }
    // New images, colours or fonts make the labelled images stale; updateButton rebuilds them.
    m_labelsDirty = true;
    if (m_button)
        updateButton();
}

void WXToggleButtonController::setWindow(TransparentButton* button)
{
    // Handlers come off the previous button first, so its events no longer change this toggle's
    // state.
    if (m_button) {
        m_button->Unbind(wxEVT_LEFT_DOWN, &WXToggleButtonController::onLeftDown, this);
        m_button->Unbind(wxEVT_LEFT_UP, &WXToggleButtonController::onLeftUp, this);
        m_button->Unbind(wxEVT_LEAVE_WINDOW, &WXToggleButtonController::onLeaveWindow, this);
    }
    // A press begun on the old button must not carry over to the new one.
    m_pushing = false;
    m_button = button;
    if (!m_button)
        return;
    m_button->Bind(wxEVT_LEFT_DOWN, &WXToggleButtonController::onLeftDown, this);
    m_button->Bind(wxEVT_LEFT_UP, &WXToggleButtonController::onLeftUp, this);
    m_button->Bind(wxEVT_LEAVE_WINDOW, &WXToggleButtonController::onLeaveWindow, this);
    m_labelsDirty = true;
    updateButton();
}

void WXToggleButtonController::setLabel(const wxString& label)
{
    m_label = label;
    m_labelsDirty = true;
    if (m_button)
        updateButton();
}

void WXToggleButtonController::setDown(bool down)
{
    if (down == m_down)
        return;
    m_down = down;
    if (m_button)
        updateButton();
}

void WXToggleButtonController::onLeftDown(wxMouseEvent& event)
{
    LOG_DEBUG << "OnLeftDown";
    event.Skip();
    // A disabled button starts no push, and a second down while pushing changes nothing.
    if (!m_pushing && m_button && m_button->IsEnabled()) {
        m_pushing = true;
        updateButton();
    }
}

void WXToggleButtonController::onLeftUp(wxMouseEvent& event)
{
    LOG_DEBUG << "OnLeftUp";
    event.Skip();
    if (!m_pushing)
        return;
    m_pushing = false;
    // Only the release of a push flips the position.
    m_down = !m_down;
    updateButton();
}

void WXToggleButtonController::onLeaveWindow(wxMouseEvent& event)
{
    LOG_DEBUG << "OnLeaveWindow";
    event.Skip();
    if (!m_pushing)
        return;
    // Leaving ends the push without flipping, so dragging off the button cancels the toggle.
    m_pushing = false;
    updateButton();
}

wxBitmap WXToggleButtonController::labelledBitmap(const wxBitmap& image, const wxString& label, const wxFont& font,
                                                  const wxColour& colour)
{
    // The label is drawn onto the image's colours alone; the image's alpha is put back
    // afterwards, since drawing text keeps none.
    wxImage source = image.ConvertToImage();
    const bool hasAlpha = source.HasAlpha();
    wxImage opaque = source.Copy();
    if (hasAlpha)
        opaque.ClearAlpha();
    wxBitmap result(opaque, 24);
    {
        wxMemoryDC dc(result);
        if (font.IsOk())
            dc.SetFont(font);
        dc.SetTextForeground(colour);
        dc.SetBrush(*wxTRANSPARENT_BRUSH);
        wxCoord tw = 0, th = 0;
        dc.GetTextExtent(label, &tw, &th);
        // Centred: a 100×40 image with a 30×12 label draws at (35, 14).
        dc.DrawText(label, result.GetWidth() / 2 - tw / 2, result.GetHeight() / 2 - th / 2);
    }
    if (!hasAlpha)
        return result;
    wxImage labelled = result.ConvertToImage();
    labelled.SetAlpha();
    // One alpha byte per pixel, copied from the source, which has the labelled copy's width and
    // height.
    std::memcpy(labelled.GetAlpha(), source.GetAlpha(), static_cast<std::size_t>(source.GetWidth()) * source.GetHeight());
    return wxBitmap(labelled, 32);
}

void WXToggleButtonController::updateButton()
{
    if (m_labelsDirty) {
        for (int state = 0; state < StateCount; ++state) {
            // A state with no label or no source image uses the source image unchanged.
            m_stateBitmaps[state] = m_sourceBitmaps[state];
            if (!m_label.empty() && m_sourceBitmaps[state].IsOk())
                m_stateBitmaps[state] =
                    labelledBitmap(m_sourceBitmaps[state], m_label, m_fonts[state], m_textColours[state]);
        }
        m_labelsDirty = false;
    }
    if (!m_button)
        return;
    // Fills the label, pressed and focus slots, and the hover slot only when asked; a state with
    // no image leaves the button's earlier images.
    auto set = [this](State state, bool current) {
        const wxBitmap& bitmap = m_stateBitmaps[state];
        if (!bitmap.IsOk())
            return;
        m_button->SetBitmapLabel(bitmap);
        m_button->SetBitmapPressed(bitmap);
        m_button->SetBitmapFocus(bitmap);
        if (current)
            m_button->SetBitmapCurrent(bitmap);
    };
    auto setCurrent = [this](State state) {
        if (m_stateBitmaps[state].IsOk())
            m_button->SetBitmapCurrent(m_stateBitmaps[state]);
    };
    // While pushing, hovering shows the pushing image too; otherwise the hover slot gets the
    // current position's hover image.
    if (m_pushing) {
        set(m_down ? DownPushing : UpPushing, true);
    } else {
        set(m_down ? DownNormal : UpNormal, false);
        setCurrent(m_down ? DownHover : UpHover);
    }
    // Disabled, the toggle still shows its position: the skin's disabled image is the up
    // one's look, so a toggle that is down shows its down image greyed.
    if (m_down && m_stateBitmaps[DownNormal].IsOk())
        m_button->SetBitmapDisabled(m_stateBitmaps[DownNormal].ConvertToDisabled());
    else if (m_stateBitmaps[Disabled].IsOk())
        m_button->SetBitmapDisabled(m_stateBitmaps[Disabled]);
}

}  // namespace WXUtils
