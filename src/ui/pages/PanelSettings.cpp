/*
 * Shows and switches two write caches of the active drive: the drive's own write cache, and the
 * system write cache, which the code reads and sets through the drive's removal policy.
 * createControls builds a header and one row per cache, each with a state header, an explanation
 * and an enable and a disable button. onOEMChanged supplies bitmaps and styles, and
 * onTranslationChanged supplies the fixed captions. updateState derives each state header and
 * which buttons are usable from the active drive; a change of language, of drive or of either
 * cache ends in it. The button handlers call the drive's setters, log the result and report a
 * failure in the manager's message box, while a successful system cache change offers a restart.
 */
#include "ui/pages/PanelSettings.h"

#include "framework/gui/WXText.h"
#include "framework/gui/WXUtils.h"
#include "framework/gui/WrappingText.h"
#include "runtime/Log.h"
#include "ui/TrovikDevice.h"
#include "ui/TrovikManagerBase.h"

#include <wx/app.h>
#include <wx/bmpbuttn.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

wxIMPLEMENT_DYNAMIC_CLASS(PanelSettings, TrovikPanel);

wxBEGIN_EVENT_TABLE(PanelSettings, TrovikPanel)
    EVT_BUTTON(PanelSettings::kEnableDeviceCacheId, PanelSettings::onEnableDeviceCache)
    EVT_BUTTON(PanelSettings::kDisableDeviceCacheId, PanelSettings::onDisableDeviceCache)
    EVT_BUTTON(PanelSettings::kEnableSystemCacheId, PanelSettings::onEnableSystemCache)
    EVT_BUTTON(PanelSettings::kDisableSystemCacheId, PanelSettings::onDisableSystemCache)
wxEND_EVENT_TABLE()

namespace {

// wxOK.
constexpr long kFailureStyle = 4;
// wxYES | wxNO | wxNO_DEFAULT | wxCENTRE: a restart closes every other program of the user, so
// Enter and Escape answer No.
constexpr long kRestartStyle = 139;

}  // namespace

// Everything is done by Create, so a panel built with this constructor is complete once it
// returns.
PanelSettings::PanelSettings(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style)
{
    Create(parent, id, pos, size, style);
}

// Only the size is used: the id is always kWindowId and the style is always wxTAB_TRAVERSAL,
// whatever the caller passes.
bool PanelSettings::Create(wxWindow* parent, wxWindowID, const wxPoint&, const wxSize& size, long)
{
    TrovikPanel::Create(parent, kWindowId, wxDefaultPosition, size, wxTAB_TRAVERSAL);
    createControls();
    // The sizer must exist before this, so createControls has to run first. The panel's minimum
    // size then becomes that of its controls.
    GetSizer()->SetSizeHints(this);
    Centre(wxBOTH);
    return true;
}

void PanelSettings::createControls()
{
    auto* top = new wxBoxSizer(wxVERTICAL);
    SetSizer(top);
    // Builds a static text from a translation key. The style argument lets the button captions be
    // centred.
    auto text = [this](const char* label, long style = 0) {
        return new wxStaticText(this, wxID_STATIC, wxGetTranslation(label), wxDefaultPosition, wxDefaultSize, style,
                                "staticText");
    };
    m_header = new WXUtils::WrappingText(this, wxID_STATIC, wxGetTranslation("LabelHeader"), wxDefaultPosition,
                                         wxDefaultSize, 0, "staticText");
    top->Add(m_header, 0, wxEXPAND | wxALL, 5);
    top->Add(new wxStaticLine(this, wxID_STATIC, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL, "staticLine"), 0,
             wxEXPAND | wxALL, 5);

    // Adds one vertical column to a cache row: a borderless bitmap button over its centred
    // caption. It stores both through the reference parameters so the members are filled. The
    // bitmap stays empty until onOEMChanged.
    auto column = [&](wxBoxSizer* line, int id, const char* label, wxBitmapButton*& button, wxStaticText*& caption) {
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        line->Add(sizer, 0, wxALIGN_TOP | wxALL, 5);
        button = new wxBitmapButton(this, id, wxNullBitmap, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE,
                                    wxDefaultValidator, "button");
        sizer->Add(button, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
        caption = text(label, wxALIGN_CENTRE);
        sizer->Add(caption, 0, wxEXPAND | wxALL, 5);
    };
    // Adds one complete cache row and fills all five of its members. Only the texts column has
    // proportion 1, so it takes the row's spare width and the button columns keep their natural
    // width.
    auto cache = [&](const char* headerLabel, wxStaticText*& header, int enableId, wxBitmapButton*& enable,
                     wxStaticText*& enableLabel, int disableId, wxBitmapButton*& disable, wxStaticText*& disableLabel,
                     const char* explanationLabel, wxStaticText*& explanation) {
        // The state and its explanation in one column beside the two buttons: the page then
        // holds both caches at the window's minimum size.
        auto* line = new wxBoxSizer(wxHORIZONTAL);
        top->Add(line, 0, wxEXPAND);
        auto* texts = new wxBoxSizer(wxVERTICAL);
        line->Add(texts, 1, wxALIGN_TOP);
        // This holds only the translation key's text at first; updateState replaces it with the
        // cache's state.
        header = new WXUtils::WrappingText(this, wxID_STATIC, wxGetTranslation(headerLabel), wxDefaultPosition,
                                           wxDefaultSize, 0, "staticText");
        texts->Add(header, 0, wxEXPAND | wxALL, 5);
        // The text is wrapped to the width it gets, and takes the height of its lines.
        explanation = new WXUtils::WrappingText(this, wxID_STATIC, wxGetTranslation(explanationLabel),
                                                wxDefaultPosition, wxDefaultSize, 0, "staticText");
        texts->Add(explanation, 0, wxEXPAND | wxALL, 5);
        column(line, enableId, "enable", enable, enableLabel);
        column(line, disableId, "disable", disable, disableLabel);
    };
    cache("LabelDeviceWriteCacheHeader", m_deviceHeader, kEnableDeviceCacheId, m_enableDeviceButton,
          m_enableDeviceLabel, kDisableDeviceCacheId, m_disableDeviceButton, m_disableDeviceLabel,
          "LabelDeviceWriteCacheExplanation", m_deviceExplanation);
    top->Add(new wxBoxSizer(wxHORIZONTAL), 0, wxEXPAND);
    cache("LabelWindowsWriteCacheHeader", m_systemHeader, kEnableSystemCacheId, m_enableSystemButton,
          m_enableSystemLabel, kDisableSystemCacheId, m_disableSystemButton, m_disableSystemLabel,
          "LabelWindowsWriteCacheExplanation", m_systemExplanation);
}

// Maps a button id to its button and returns nullptr for any other id; updateState uses it to walk
// the ids as a range.
wxBitmapButton* PanelSettings::button(int id) const
{
    switch (id) {
    case kEnableDeviceCacheId: return m_enableDeviceButton;
    case kDisableDeviceCacheId: return m_disableDeviceButton;
    case kEnableSystemCacheId: return m_enableSystemButton;
    case kDisableSystemCacheId: return m_disableSystemButton;
    default: return nullptr;
    }
}

void PanelSettings::onOEMChanged()
{
    // Called when the branding changes. Each button takes its bitmaps from its own group under
    // Graphics/PanelSettings.
    const OEM::Group& ui = manager().uiGroup();
    WXUtils::applyButtonBitmaps(*m_enableDeviceButton, ui.group("Graphics/PanelSettings/ButtonEnableDeviceWriteCache"));
    WXUtils::applyButtonBitmaps(*m_disableDeviceButton,
                                ui.group("Graphics/PanelSettings/ButtonDisableDeviceWriteCache"));
    WXUtils::applyButtonBitmaps(*m_enableSystemButton,
                                ui.group("Graphics/PanelSettings/ButtonEnableWindowsWriteCache"));
    WXUtils::applyButtonBitmaps(*m_disableSystemButton,
                                ui.group("Graphics/PanelSettings/ButtonDisableWindowsWriteCache"));
    // The panel and the three headers share the "Main" style. The explanations use "Data", and the
    // buttons and their captions use "Button".
    for (wxWindow* window : {static_cast<wxWindow*>(this), static_cast<wxWindow*>(m_header),
                             static_cast<wxWindow*>(m_deviceHeader), static_cast<wxWindow*>(m_systemHeader)})
        manager().applyStyle(window, "Main");
    for (wxWindow* window : {m_deviceExplanation, m_systemExplanation})
        manager().applyStyle(window, "Data");
    for (wxWindow* window :
         {static_cast<wxWindow*>(m_enableDeviceButton), static_cast<wxWindow*>(m_disableDeviceButton),
          static_cast<wxWindow*>(m_enableSystemButton), static_cast<wxWindow*>(m_disableSystemButton),
          static_cast<wxWindow*>(m_enableDeviceLabel), static_cast<wxWindow*>(m_disableDeviceLabel),
          static_cast<wxWindow*>(m_enableSystemLabel), static_cast<wxWindow*>(m_disableSystemLabel)})
        manager().applyStyle(window, "Button");
    // New bitmaps and fonts change the controls' sizes, so the sizers are laid out again.
    Layout();
}

// Only the texts that don't depend on the drive are set here. The headers are left to updateState,
// because their keys depend on the cache state.
void PanelSettings::onTranslationChanged()
{
    m_enableDeviceLabel->SetLabel(wxFromWide(manager().translate("PanelSettings.LabelEnableDeviceWriteCache")));
    m_disableDeviceLabel->SetLabel(wxFromWide(manager().translate("PanelSettings.LabelDisableDeviceWriteCache")));
    m_deviceExplanation->SetLabel(wxFromWide(manager().translate("PanelSettings.LabelDeviceWriteCacheExplanation")));
    m_enableSystemLabel->SetLabel(wxFromWide(manager().translate("PanelSettings.LabelEnableWindowsWriteCache")));
    m_disableSystemLabel->SetLabel(wxFromWide(manager().translate("PanelSettings.LabelDisableWindowsWriteCache")));
    m_systemExplanation->SetLabel(wxFromWide(manager().translate("PanelSettings.LabelWindowsWriteCacheExplanation")));
    updateState();
    relayout();
}

void PanelSettings::onActiveDeviceChanged()
{
    updateState();
    relayout();
}

// Layout places the controls at once. The posted size event arrives after the current handler
// returns, so the layout is redone with the new label sizes.
void PanelSettings::relayout()
{
    Layout();
    SendSizeEvent(wxSEND_EVENT_POST);
}

void PanelSettings::updateState()
{
    TrovikDevice* drive = manager().activeDevice();
    // Without an active drive, both caches show as unsupported and every button is disabled.
    if (!drive) {
        m_header->SetLabel(wxEmptyString);
        m_deviceHeader->SetLabel(wxFromWide(manager().translate("PanelSettings.LabelDeviceWriteCacheHeader.Unsupported")));
        m_systemHeader->SetLabel(
            wxFromWide(manager().translate("PanelSettings.LabelWindowsWriteCacheHeader.Unsupported")));
        // This loop reaches every button only if the four ids are consecutive and in this order.
        // An id in the range that button() does not map would give nullptr here.
        for (int id = kEnableDeviceCacheId; id <= kDisableSystemCacheId; ++id)
            button(id)->Disable();
        return;
    }
    Utils::TextVariables variables;
    drive->getProperties(variables);
    // SetLabelText shows an '&' in the drive's properties literally instead of taking it as a
    // mnemonic.
    m_header->SetLabelText(wxFromWide(manager().translate("PanelSettings.Header", variables)));

    // There are three states: unknown gives Unsupported, enabled gives Enabled, and anything else
    // gives Disabled.
    if (!drive->writeCacheKnown())
        m_deviceHeader->SetLabel(wxFromWide(manager().translate("PanelSettings.LabelDeviceWriteCacheHeader.Unsupported")));
    else if (drive->isWriteCacheEnabled())
        m_deviceHeader->SetLabel(wxFromWide(manager().translate("PanelSettings.LabelDeviceWriteCacheHeader.Enabled")));
    else
        m_deviceHeader->SetLabel(wxFromWide(manager().translate("PanelSettings.LabelDeviceWriteCacheHeader.Disabled")));
    // Only the button that changes the current state is usable. For example, a known and enabled
    // cache leaves only Disable active, and an unknown cache leaves both buttons disabled.
    m_enableDeviceButton->Enable(drive->writeCacheKnown() && !drive->isWriteCacheEnabled());
    m_disableDeviceButton->Enable(drive->writeCacheKnown() && drive->isWriteCacheEnabled());

    // The system write cache is shown from the drive's removal policy, with the same three states
    // and button rule as the device cache.
    if (!drive->removalPolicyKnown())
        m_systemHeader->SetLabel(
            wxFromWide(manager().translate("PanelSettings.LabelWindowsWriteCacheHeader.Unsupported")));
    else if (drive->isRemovalPolicyEnabled())
        m_systemHeader->SetLabel(wxFromWide(manager().translate("PanelSettings.LabelWindowsWriteCacheHeader.Enabled")));
    else
        m_systemHeader->SetLabel(wxFromWide(manager().translate("PanelSettings.LabelWindowsWriteCacheHeader.Disabled")));
    m_enableSystemButton->Enable(drive->removalPolicyKnown() && !drive->isRemovalPolicyEnabled());
    m_disableSystemButton->Enable(drive->removalPolicyKnown() && drive->isRemovalPolicyEnabled());
}

void PanelSettings::onEnableDeviceCache(wxCommandEvent& event)
{
    // Stopping propagation keeps the button's command event from travelling on to the parent
    // windows once this page has handled it.
    event.StopPropagation();
    switchDeviceCache(true);
}

void PanelSettings::onDisableDeviceCache(wxCommandEvent& event)
{
    event.StopPropagation();
    switchDeviceCache(false);
}

void PanelSettings::onEnableSystemCache(wxCommandEvent& event)
{
    event.StopPropagation();
    switchSystemCache(true);
}

void PanelSettings::onDisableSystemCache(wxCommandEvent& event)
{
    event.StopPropagation();
    switchSystemCache(false);
}

// With no active drive nothing is switched, and only the controls are refreshed.
void PanelSettings::switchDeviceCache(bool enable)
{
    if (TrovikDevice* drive = manager().activeDevice()) {
        // The drive object switches the cache and reads its state again, whatever the result.
        const Result result = drive->setWriteCache(enable);
        LOG_INFO << "Write cache of " << drive->physicalDevice()->getIdentifier() << (enable ? " on: " : " off: ")
                 << Utils::resultName(result);
        // Success is not reported; the refreshed header shows the new state. On failure the
        // message takes the drive's properties plus the result, and the key is chosen by the
        // direction of the switch.
        if (result != resOK) {
            Utils::TextVariables variables;
            drive->getProperties(variables);
            variables.set("Result", result);
            manager().showMessage(
                enable ? manager().translate("PanelSettings.EnableDeviceWriteCacheFailedMessage", variables)
                       : manager().translate("PanelSettings.DisableDeviceWriteCacheFailedMessage", variables),
                enable ? manager().translate("PanelSettings.EnableDeviceWriteCacheFailedTitle", variables)
                       : manager().translate("PanelSettings.DisableDeviceWriteCacheFailedTitle", variables),
                kFailureStyle, wxTheApp->GetTopWindow());
        }
    }
    // This runs after any message box closes, so the headers and buttons match the state the drive
    // read back.
    updateState();
}

// Works like switchDeviceCache, except that a success also asks whether to restart.
void PanelSettings::switchSystemCache(bool enable)
{
    if (TrovikDevice* drive = manager().activeDevice()) {
        const Result result = drive->setRemovalPolicy(enable);
        LOG_INFO << "System write cache of " << drive->physicalDevice()->getIdentifier()
                 << (enable ? " on: " : " off: ") << Utils::resultName(result);
        // The variables are filled before the branch because both the failure message and the
        // restart question use them.
        Utils::TextVariables variables;
        drive->getProperties(variables);
        variables.set("Result", result);
        if (result != resOK) {
            manager().showMessage(
                enable ? manager().translate("PanelSettings.EnableWindowsWriteCacheFailedMessage", variables)
                       : manager().translate("PanelSettings.DisableWindowsWriteCacheFailedMessage", variables),
                enable ? manager().translate("PanelSettings.EnableWindowsWriteCacheFailedTitle", variables)
                       : manager().translate("PanelSettings.DisableWindowsWriteCacheFailedTitle", variables),
                kFailureStyle, wxTheApp->GetTopWindow());
        } else {
            // The answer decides the restart; anything other than wxYES leaves the new policy
            // waiting for a later restart.
            const int answer = manager().showMessage(
                enable ? manager().translate("PanelSettings.EnableWindowsWriteCacheRestartMessage", variables)
                       : manager().translate("PanelSettings.DisableWindowsWriteCacheRestartMessage", variables),
                enable ? manager().translate("PanelSettings.EnableWindowsWriteCacheRestartTitle", variables)
                       : manager().translate("PanelSettings.DisableWindowsWriteCacheRestartTitle", variables),
                kRestartStyle, wxTheApp->GetTopWindow());
            // The manager restarts the system at its next idle event.
            if (answer == wxYES)
                manager().requestReboot();
        }
    }
    // The page shows the policy the drive now reports, whether or not a restart was requested.
    updateState();
}
