/*
 * Builds the widgets the drive pages share and goes to the manager for their texts, skins, styles
 * and service state. Each builder makes its windows with the page as parent and adds them to the
 * sizer it is given. addActionRow makes its buttons without images and hands back the row's
 * windows, which styleActionRow later skins and styles. ensureServiceRunning asks the user through
 * message boxes whose parent is the top window.
 */
#include "ui/pages/DrivePageParts.h"

#include "framework/gui/WXText.h"
#include "framework/gui/WXUtils.h"
#include "framework/gui/WrappingText.h"
#include "runtime/Log.h"
#include "ui/TrovikManagerBase.h"

#include <initializer_list>

#include <wx/app.h>
#include <wx/bmpbuttn.h>
#include <wx/gauge.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

namespace DrivePage {

// With no application object there is no top window: null is returned, and the message boxes then
// have no parent.
wxWindow* topWindow() { return wxTheApp ? wxTheApp->GetTopWindow() : nullptr; }

wxString translate(const std::string& id, const Utils::TextVariables& variables)
{
    return wxFromWide(manager().translate(id, variables));
}

wxStaticText* label(wxWindow* page, const char* text, long style)
{
    return new wxStaticText(page, wxID_STATIC, text, wxDefaultPosition, wxDefaultSize, style, "staticText");
}

wxStaticText* wrappingLabel(wxWindow* page, const char* text, long style)
{
    return new WXUtils::WrappingText(page, wxID_STATIC, text, wxDefaultPosition, wxDefaultSize, style, "staticText");
}

wxStaticText* addHeader(wxWindow* page, wxSizer* sizer)
{
    wxStaticText* header = wrappingLabel(page, "Static text");
    // The header wraps, so it takes wxEXPAND to get its width from the column.
    sizer->Add(header, 0, wxEXPAND | wxALL, 5);
    sizer->Add(new wxStaticLine(page, wxID_STATIC, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL, "staticLine"), 0,
               wxEXPAND | wxALL, 5);
    return header;
}

ActionRow addActionRow(wxWindow* page, wxSizer* sizer, int gaugeId, int startId, int cancelId)
{
    ActionRow row;
    auto* action = new wxBoxSizer(wxHORIZONTAL);
    sizer->Add(action, 0, wxEXPAND, 5);
    auto* gaugeSizer = new wxBoxSizer(wxHORIZONTAL);
    action->Add(gaugeSizer, 1, wxEXPAND | wxALL, 5);
    // Range 100, so the page sets the value as a percentage.
    row.gauge = new wxGauge(page, gaugeId, 100, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL, wxDefaultValidator,
                            "gauge");
    row.gauge->SetValue(0);
    gaugeSizer->Add(row.gauge, 1, wxEXPAND | wxTOP | wxBOTTOM, 5);
    // Each call adds a column (button above its caption) to the right of the gauge, so Start
    // always comes before Cancel.
    auto addButton = [&](int id, const char* text, wxBitmapButton*& button, wxStaticText*& caption) {
        auto* column = new wxBoxSizer(wxVERTICAL);
        action->Add(column, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
        button = new wxBitmapButton(page, id, wxNullBitmap, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE,
                                    wxDefaultValidator, "button");
        column->Add(button, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
        caption = label(page, text, wxALIGN_CENTRE);
        column->Add(caption, 0, wxEXPAND | wxALL, 5);
    };
    addButton(startId, "start", row.start, row.startLabel);
    addButton(cancelId, "cancel", row.cancel, row.cancelLabel);
    return row;
}

void skinButton(wxBitmapButton& button, const char* path)
{
    const OEM::Group& ui = manager().uiGroup();
    // A missing group only logs a warning, and the button keeps the null bitmap it was made with.
    if (ui.hasGroup(path))
        WXUtils::applyButtonBitmaps(button, ui.group(path));
    else
        LOG_WARNING << "The skin has no " << path;
}

void styleActionRow(const ActionRow& row, const char* startSkin, const char* cancelSkin)
{
    skinButton(*row.start, startSkin);
    skinButton(*row.cancel, cancelSkin);
    // Every pointer of the row is used as it is, so the row must come from addActionRow.
    for (wxWindow* window : std::initializer_list<wxWindow*>{row.start, row.startLabel, row.cancel, row.cancelLabel})
        manager().applyStyle(window, "Button");
}

bool ensureServiceRunning(const std::string& prefix)
{
    auto& m = manager();
    // Answers the message box's result; for example, name "ServiceNotRunning" uses prefix +
    // "ServiceNotRunning" as the text and prefix + "ServiceNotRunningTitle" as the title.
    auto say = [&](const std::string& name, long style) {
        return m.showMessage(m.translate(prefix + name), m.translate(prefix + name + "Title"), style, topWindow());
    };
    switch (m.queryServiceState()) {
    case TrovikApp::ssNotInstalled:
        say("ServiceNotInstalled", wxOK);
        return false;
    case TrovikApp::ssNotRunning:
        // Any answer other than Yes, such as No or closing the box, answers false and starts
        // nothing.
        if (say("ServiceNotRunning", wxYES | wxNO) != wxYES)
            return false;
        if (m.startService())
            return true;
        say("ServiceNotStarted", wxOK);
        return false;
    case TrovikApp::ssRunning:
        break;
    }
    // A state the switch does not list also answers true.
    return true;
}

}  // namespace DrivePage
