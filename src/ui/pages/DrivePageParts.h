// What the drive pages build and do alike: the manager they serve, their texts, the header
// with its rule under it, the row of gauge, start and cancel button that the self-test and
// TRIM pages end with, a button's skin, and the service check before alert mail or a TRIM
// schedule is switched on.
#pragma once

#include "runtime/TextVariables.h"

#include <wx/string.h>

#include <string>

class wxBitmapButton;
class wxGauge;
class wxSizer;
class wxStaticText;
class wxWindow;

namespace TrovikApp {
class TrovikManagerBase;
}

namespace DrivePage {

// The application's top window, the parent of the pages' message boxes.
wxWindow* topWindow();

// The translation of a text ID with the variables, as a label.
wxString translate(const std::string& id, const Utils::TextVariables& variables = Utils::noTextVariables);

// A static text of the page (id wxID_STATIC, name "staticText").
wxStaticText* label(wxWindow* page, const char* text, long style = 0);
// The same, broken into lines at the width its sizer gives it (the sizer item must give it the
// width: wxEXPAND in a column, a proportion in a row, a growable column in a grid).
wxStaticText* wrappingLabel(wxWindow* page, const char* text, long style = 0);
// The header text and the horizontal rule under it, at the top of the page's sizer.
wxStaticText* addHeader(wxWindow* page, wxSizer* sizer);

// A gauge (range 100) and two skinnable buttons with their labels below, in a horizontal row.
struct ActionRow {
    wxGauge* gauge = nullptr;
    wxBitmapButton* start = nullptr;
    wxStaticText* startLabel = nullptr;
    wxBitmapButton* cancel = nullptr;
    wxStaticText* cancelLabel = nullptr;
};
ActionRow addActionRow(wxWindow* page, wxSizer* sizer, int gaugeId, int startId, int cancelId);
// The row's buttons in their skins, and the buttons and their labels in the "Button" style.
void styleActionRow(const ActionRow& row, const char* startSkin, const char* cancelSkin);

// The skin group under the manager's UI group as the button's images. A skin the configuration
// lacks leaves the button without images (logged) rather than ending the program from inside
// an event.
void skinButton(wxBitmapButton& button, const char* path);

// Before a feature that needs the background service is switched on: not installed, says so
// and answers false; not running, offers to start it and answers whether it then runs;
// running, true. The texts are the page's: prefix + "ServiceNotInstalled", "ServiceNotRunning",
// "ServiceNotStarted", each with its "Title".
bool ensureServiceRunning(const std::string& prefix);

}  // namespace DrivePage
