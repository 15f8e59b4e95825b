/*
 * Builds the alert-mail dialog, fills it from the manager's settings and keeps OK in step with the
 * texts. Each text event runs validate, which asks the static refusal for the first reason the
 * three trimmed texts cannot be stored, enables OK only when there is none, and shows the
 * translated reason under the fields. refusal checks in a fixed order (server, then sender, then
 * recipients), so only the first failure is reported. onOK checks again before writing the trimmed
 * texts and the check box into the manager's settings; Cancel and Escape end the dialog without
 * writing anything.
 */
#include "ui/TrovikSMARTConfig.h"

#include "framework/gui/WXText.h"
#include "runtime/Log.h"
#include "runtime/MailAddress.h"
#include "runtime/StringUtils.h"
#include "ui/TrovikManagerBase.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <vector>

wxIMPLEMENT_DYNAMIC_CLASS(TrovikSMARTConfig, wxDialog);

wxBEGIN_EVENT_TABLE(TrovikSMARTConfig, wxDialog)
    EVT_TEXT(TrovikSMARTConfig::kMailServerId, TrovikSMARTConfig::onTextChanged)
    EVT_TEXT(TrovikSMARTConfig::kFromId, TrovikSMARTConfig::onTextChanged)
    EVT_TEXT(TrovikSMARTConfig::kToId, TrovikSMARTConfig::onTextChanged)
    EVT_BUTTON(TrovikSMARTConfig::kOKId, TrovikSMARTConfig::onOK)
    EVT_BUTTON(TrovikSMARTConfig::kCancelId, TrovikSMARTConfig::onCancel)
wxEND_EVENT_TABLE()


TrovikSMARTConfig::TrovikSMARTConfig(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                                     const wxSize& size, long style)
{
    Create(parent, id, caption, pos, size, style);
}

bool TrovikSMARTConfig::Create(wxWindow* parent, wxWindowID, const wxString& caption, const wxPoint&,
                               const wxSize& size, long)
{
    // Set before the window exists so it holds from the first event: command events such as text
    // changes and clicks stop at the dialog and do not reach the parent.
    SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
    // Only parent, caption and size are taken from the arguments; the id is always kWindowId, the
    // position the default and the style caption plus tab traversal.
    wxDialog::Create(parent, kWindowId, caption, wxDefaultPosition, size, wxCAPTION | wxTAB_TRAVERSAL, "dialog");
    // Needs the created dialog as parent for its controls; it ends with validate, so OK and the
    // reason line are right before the dialog is first shown.
    createControls();
    // Escape leaves the settings as they were, as Cancel does.
    SetEscapeId(kCancelId);
    // Makes the dialog's minimum size fit the sizer's content so no row is clipped.
    if (GetSizer())
        GetSizer()->SetSizeHints(this);
    Centre(wxBOTH);
    return true;
}

void TrovikSMARTConfig::createControls()
{
    auto* top = new wxBoxSizer(wxVERTICAL);
    SetSizer(top);
    // Adds one row: the label gets weight 1 and the text weight 3, so the field takes three
    // quarters of the row's width. The label's text here is only a first value; it is replaced by
    // the manager's translation below.
    auto line = [&](wxStaticText*& label, const char* initial, wxTextCtrl*& text, int id) {
        auto* sizer = new wxBoxSizer(wxHORIZONTAL);
        top->Add(sizer, 0, wxEXPAND | wxALL, 5);
        label = new wxStaticText(this, wxID_STATIC, wxGetTranslation(initial), wxDefaultPosition, wxDefaultSize, 0,
                                 "staticText");
        sizer->Add(label, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
        text = new wxTextCtrl(this, id, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "text");
        sizer->Add(text, 3, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    };
    // Each field gets the id the event table routes to onTextChanged.
    line(m_mailServerLabel, "mailserver", m_mailServerText, kMailServerId);
    line(m_fromLabel, "from", m_fromText, kFromId);
    line(m_toLabel, "to", m_toText, kToId);

    // Why OK is disabled, in words; hidden while the texts can be stored.
    m_reason = new wxStaticText(this, wxID_STATIC, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, "staticText");
    // Starts hidden with an empty label, which matches m_shownReason starting empty, so validate
    // changes the line only once a reason appears.
    m_reason->Hide();
    top->Add(m_reason, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);

    auto* checkLine = new wxBoxSizer(wxHORIZONTAL);
    top->Add(checkLine, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    m_startupMail = new wxCheckBox(this, kStartupMailId, wxGetTranslation("startupmail"), wxDefaultPosition,
                                   wxDefaultSize, 0, wxDefaultValidator, "check");
    // Only a first value; the stored setting replaces it before the dialog is shown.
    m_startupMail->SetValue(false);
    checkLine->Add(m_startupMail, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);

    auto* buttonLine = new wxBoxSizer(wxHORIZONTAL);
    top->Add(buttonLine, 0, wxEXPAND | wxALL, 5);
    // A stretching 5x5 spacer with proportion 1 takes the free width and pushes OK and Cancel to
    // the right end.
    buttonLine->Add(5, 5, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_okButton = new wxButton(this, kOKId, wxGetTranslation("ok"), wxDefaultPosition, wxDefaultSize, 0,
                              wxDefaultValidator, "button");
    buttonLine->Add(m_okButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_cancelButton = new wxButton(this, kCancelId, wxGetTranslation("cancel"), wxDefaultPosition, wxDefaultSize, 0,
                                  wxDefaultValidator, "button");
    buttonLine->Add(m_cancelButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);

    // Labels, check box and reason line get the "Main" style; the three fields and the dialog
    // itself get "Data".
    for (wxWindow* window : {static_cast<wxWindow*>(m_fromLabel), static_cast<wxWindow*>(m_toLabel),
                             static_cast<wxWindow*>(m_mailServerLabel), static_cast<wxWindow*>(m_startupMail),
                             static_cast<wxWindow*>(m_reason)})
        manager().applyStyle(window, "Main");
    for (wxWindow* window : {static_cast<wxWindow*>(m_fromText), static_cast<wxWindow*>(m_toText),
                             static_cast<wxWindow*>(m_mailServerText), static_cast<wxWindow*>(this)})
        manager().applyStyle(window, "Data");

    // These translations from the manager replace the labels set in the row lambda and on the
    // buttons.
    SetTitle(wxFromWide(manager().translate("SMARTConfigWindow.Title")));
    m_fromLabel->SetLabel(wxFromWide(manager().translate("SMARTConfigWindow.FromAddress")));
    m_toLabel->SetLabel(wxFromWide(manager().translate("SMARTConfigWindow.ToAddress")));
    m_mailServerLabel->SetLabel(wxFromWide(manager().translate("SMARTConfigWindow.MailServer")));
    m_okButton->SetLabel(wxFromWide(manager().translate("SMARTConfigWindow.ButtonOK")));
    m_cancelButton->SetLabel(wxFromWide(manager().translate("SMARTConfigWindow.ButtonCancel")));
    m_startupMail->SetLabel(wxFromWide(manager().translate("SMARTConfigWindow.StartupMail")));

    // ChangeValue sends no text event; validate runs once after all three are in.
    const TrovikApp::SMARTPollSettings& settings = manager().smartPollSettings();
    m_startupMail->SetValue(settings.startupMail());
    // The settings hold UTF-8, and onOK writes back through utf8_string, so a text that is not
    // changed goes back in the same bytes.
    m_fromText->ChangeValue(wxString::FromUTF8(settings.fromAddress()));
    m_toText->ChangeValue(wxString::FromUTF8(settings.toAddress()));
    m_mailServerText->ChangeValue(wxString::FromUTF8(settings.mailServer()));
    validate();
}

// Works on bytes: every byte of a multi-byte UTF-8 character is 0x80 or above, so letters such as
// "é" (C3 A9) pass, while a tab (09) or a C2 followed by 80..9F is caught. A C2 as the last byte
// has no follower and is not flagged.
bool TrovikSMARTConfig::hasControlCharacter(const std::string& text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F)
            return true;
        // U+0080..U+009F are encoded as C2 80..C2 9F.
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F)
                return true;
        }
    }
    return false;
}

// Trims the same way refusal does, so what onOK stores is exactly what was checked.
std::string TrovikSMARTConfig::cleaned(const wxString& text) { return Utils::trim(text.utf8_string()); }

// Each text is trimmed first, so "  mail  " is checked as "mail". The first failing check decides
// the result. Only the sender and recipient refusals carry an address; the server refusals leave
// it empty.
TrovikSMARTConfig::Refusal TrovikSMARTConfig::refusal(const std::string& from, const std::string& to,
                                                      const std::string& server)
{
    const std::string cleanFrom = Utils::trim(from);
    const std::string cleanTo = Utils::trim(to);
    const std::string cleanServer = Utils::trim(server);
    if (cleanServer.empty())
        return {"SMARTConfigWindow.NoServer", {}};
    if (hasControlCharacter(cleanServer) || cleanServer.find('\0') != std::string::npos)
        return {"SMARTConfigWindow.ServerNotPlain", {}};
    // The service sends only to plain addresses and refuses the whole mail otherwise; an
    // address it would refuse is refused here, so no setting is stored that can never send.
    if (cleanFrom.empty())
        return {"SMARTConfigWindow.NoSender", {}};
    if (!Mail::isPlainAddress(cleanFrom))
        return {"SMARTConfigWindow.SenderNotPlain", cleanFrom};
    // Filled by splitAddresses from the trimmed recipient text. For an empty text, whether the
    // list comes back empty or with only empty entries, the loop sets nothing and the result is
    // NoRecipient.
    std::vector<std::string> recipients;
    Mail::splitAddresses(cleanTo, recipients);
    bool any = false;
    // Empty entries are skipped. The first non-plain recipient is reported, and the entries after
    // it are not checked.
    for (const std::string& recipient : recipients) {
        if (recipient.empty())
            continue;
        if (!Mail::isPlainAddress(recipient))
            return {"SMARTConfigWindow.RecipientNotPlain", recipient};
        any = true;
    }
    if (!any)
        return {"SMARTConfigWindow.NoRecipient", {}};
    return {};
}

bool TrovikSMARTConfig::acceptable(const std::string& from, const std::string& to, const std::string& server)
{
    // A static form of the same check for callers that hold plain strings rather than the dialog's
    // fields.
    return refusal(from, to, server).textId.empty();
}

TrovikSMARTConfig::Refusal TrovikSMARTConfig::inputRefusal() const
{
    // Passes the texts untrimmed; refusal trims them itself.
    return refusal(m_fromText->GetValue().utf8_string(), m_toText->GetValue().utf8_string(),
                   m_mailServerText->GetValue().utf8_string());
}

bool TrovikSMARTConfig::inputAcceptable() const { return inputRefusal().textId.empty(); }

// When a reason has no address, the Address variable is set empty. The label is rebuilt only when
// the reason differs from the last one. The comparison uses m_shownReason rather than the label,
// because Wrap changes the label's text.
void TrovikSMARTConfig::validate()
{
    const Refusal why = inputRefusal();
    m_okButton->Enable(why.textId.empty());
    wxString reason;
    if (!why.textId.empty()) {
        Utils::TextVariables variables;
        variables.set("Address", why.address);
        reason = wxFromWide(manager().translate(why.textId, variables));
    }
    if (m_shownReason != reason) {
        m_shownReason = reason;
        m_reason->SetLabelText(reason);
        m_reason->Show(!reason.empty());
        // The reason may need more lines than the last one: wrap it to the dialog's width
        // and let the dialog grow to hold it.
        m_reason->Wrap(std::max(GetClientSize().GetWidth() - 20, 200));
        Layout();
        // Raises the minimum size to the new layout, so the dialog grows to hold extra lines of
        // the reason.
        GetSizer()->SetSizeHints(this);
    }
}

// Runs on every keystroke in any of the three fields.
void TrovikSMARTConfig::onTextChanged(wxCommandEvent&) { validate(); }

void TrovikSMARTConfig::onOK(wxCommandEvent&)
{
    // The button is disabled for texts that are not acceptable; a click that arrives anyway
    // (sent to the handler directly) stores nothing.
    if (!inputAcceptable()) {
        // Logs the untranslated text id of the reason.
        LOG_WARNING << "Alert-mail settings not stored: " << inputRefusal().textId;
        return;
    }
    TrovikApp::SMARTPollSettings& settings = manager().smartPollSettings();
    // The manager's settings are changed in place through the reference. The check box needs no
    // check; the texts are stored trimmed.
    settings.setStartupMail(m_startupMail->GetValue());
    settings.setFromAddress(cleaned(m_fromText->GetValue()));
    settings.setToAddress(cleaned(m_toText->GetValue()));
    settings.setMailServer(cleaned(m_mailServerText->GetValue()));
    // ShowModal returns wxOK here, so callers compare with wxOK rather than wxID_OK.
    EndModal(wxOK);
}

// Ends the dialog without touching the settings.
void TrovikSMARTConfig::onCancel(wxCommandEvent&) { EndModal(wxCANCEL); }
