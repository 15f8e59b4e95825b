// What is cut in a window as shown: texts without the room their lines need, labelled controls
// smaller than their best size, text boxes narrower than their value, windows that reach past
// their parent's client area (a scrolled parent's too), a spin button away from the text box
// it steps, and a table whose columns are wider than it while its name column could still give
// up width. Used by the page tests at the sizes they show.
#pragma once

#include "framework/gui/TransparentButton.h"
#include "framework/gui/WXSizeControl.h"
#include "framework/gui/WrappingText.h"
#include "ui/pages/PanelSmartData.h"

#include <wx/checkbox.h>
#include <wx/control.h>
#include <wx/dcclient.h>
#include <wx/listctrl.h>
#include <wx/scrolwin.h>
#include <wx/spinbutt.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace LayoutCheck {

// The room a static text needs for the lines it shows, with its own font.
inline wxSize textNeed(wxWindow& window, const wxString& shown)
{
    wxClientDC dc(&window);
    dc.SetFont(window.GetFont());
    wxCoord width = 0, height = 0;
    dc.GetMultiLineTextExtent(shown, &width, &height);
    return wxSize(width, height);
}

inline std::string describe(wxWindow& window)
{
    std::ostringstream text;
    text << wxString(window.GetClassInfo()->GetClassName()).utf8_string() << " \"" << window.GetLabel().utf8_string() << "\" at "
         << window.GetPosition().x << "," << window.GetPosition().y << " size " << window.GetSize().x << "x"
         << window.GetSize().y;
    return text.str();
}

// What is cut on a window and below it: texts without the room for their lines, labelled
// controls smaller than their best size, and windows that reach past their parent's client
// area. Composite controls (lists, choices, spin controls) are looked at from outside only.
inline void findCuts(wxWindow& parent, std::vector<std::string>& cuts)
{
    // Nothing counts as shown that only a scroll bar reaches, not even in a scrolled window:
    // GTK's scroll bars show only under the mouse, so a user does not see that there is more.
    const wxSize area = parent.GetClientSize();
    wxWindow* lastTextBox = nullptr;
    for (wxWindow* child : parent.GetChildren()) {
        if (!child->IsShown() || child->IsTopLevel())
            continue;
        const wxRect rect = child->GetRect();
        const wxSize size = child->GetClientSize();
        if (size.x > 0 && size.y > 0 &&
            (rect.x < 0 || rect.y < 0 || rect.GetRight() >= area.x + 1 || rect.GetBottom() >= area.y + 1))
            cuts.push_back("past its parent's edge (" + std::to_string(area.x) + "x" + std::to_string(area.y) +
                           "): " + describe(*child));
        wxString shown;
        bool isText = true;
        if (auto* wrapping = dynamic_cast<WXUtils::WrappingText*>(child))
            shown = wxControl::RemoveMnemonics(wrapping->shownText());
        else if (auto* text = dynamic_cast<wxStaticText*>(child))
            shown = text->GetLabelText();
        else
            isText = false;
        if (isText && !shown.empty()) {
            const wxSize need = textNeed(*child, shown);
            if (need.x > size.x || need.y > size.y)
                cuts.push_back("text needs " + std::to_string(need.x) + "x" + std::to_string(need.y) + ": " +
                               describe(*child));
        }
        // A spin button steps the text box before it and sits on its line, beside it.
        if (auto* spin = dynamic_cast<wxSpinButton*>(child); spin && lastTextBox) {
            const wxRect box = lastTextBox->GetRect();
            const int middle = rect.y + rect.height / 2;
            if (rect.x < box.GetRight() || middle < box.y || middle > box.GetBottom())
                cuts.push_back("spin button not beside its text box (" + describe(*lastTextBox) + "): " + describe(*child));
        }
        if (dynamic_cast<wxTextCtrl*>(child))
            lastTextBox = child;
        // Labelled controls, and the spin button, which the toolkit cannot draw below its size.
        if (dynamic_cast<wxCheckBox*>(child) || dynamic_cast<WXUtils::TransparentButton*>(child) ||
            dynamic_cast<wxSpinButton*>(child)) {
            const wxSize best = child->GetBestSize();
            if (best.x > rect.width || best.y > rect.height)
                cuts.push_back("label needs " + std::to_string(best.x) + "x" + std::to_string(best.y) + ": " +
                               describe(*child));
        }
        // A table's columns fit its width, unless the name column is down to its least width
        // (the list scrolls for the rest).
        if (auto* list = dynamic_cast<wxListCtrl*>(child); list && list->GetColumnCount() > 1) {
            int total = 0;
            for (int column = 0; column < list->GetColumnCount(); ++column)
                total += list->GetColumnWidth(column);
            if (total > list->GetClientSize().x && list->GetColumnWidth(1) > PanelSmartData::kNameColumnMin)
                cuts.push_back("columns " + std::to_string(total) + " wide: " + describe(*child));
        }
        // A one-line text box is wide enough for its value with its frame and padding.
        if (auto* box = dynamic_cast<wxTextCtrl*>(child); box && !box->IsMultiLine() && !box->GetValue().empty()) {
            const int need = box->GetSizeFromTextSize(box->GetTextExtent(box->GetValue()).x).x;
            if (need > rect.width)
                cuts.push_back("value needs " + std::to_string(need) + " wide: " + describe(*child) + " \"" +
                               box->GetValue().utf8_string() + "\"");
        }
        // The size control is looked at inside (its text box), other controls from outside; panels (the page, a row, a scrolled list) inside.
        if (!dynamic_cast<wxControl*>(child) || dynamic_cast<WXUtils::WXSizeControl*>(child))
            findCuts(*child, cuts);
    }
}

// The cuts, one per line, for a failure message.
inline std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += "\n  " + line;
    return text;
}

// The cuts in a window and below it.
inline std::vector<std::string> cutsIn(wxWindow& window)
{
    std::vector<std::string> cuts;
    findCuts(window, cuts);
    return cuts;
}

}  // namespace LayoutCheck
