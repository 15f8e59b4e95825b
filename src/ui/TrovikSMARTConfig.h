// The modal dialog in which the user enters where the service's SMART alert mail goes: the mail
// server, the sender and recipient addresses, and whether a mail is sent when the service
// starts. It edits the manager's alert-mail settings in memory (the list of watched drives is
// not touched); the manager hands them to the service with its next hand-over. The SMART data
// page opens it.
//
// The three texts end up in the SMTP commands and mail headers the service writes, so OK is
// enabled only for texts that cannot break those lines and that the service will send to: each
// is taken without its leading and trailing blanks, a server is named without control
// characters, the sender is a plain address and the recipients (separated by "," or ";") are
// at least one, each a plain address, as the service's mail sender requires. While OK is
// disabled a line under the fields says why. OK stores the texts as checked, that is trimmed.
#pragma once

#include <wx/dialog.h>
#include <wx/string.h>

#include <string>

class wxButton;
class wxCheckBox;
class wxStaticText;
class wxTextCtrl;

class TrovikSMARTConfig : public wxDialog {
    wxDECLARE_DYNAMIC_CLASS(TrovikSMARTConfig);
    wxDECLARE_EVENT_TABLE();

public:
    static constexpr int kWindowId = 11400;
    static constexpr int kMailServerId = 11401;
    static constexpr int kFromId = 11402;
    static constexpr int kToId = 11403;
    static constexpr int kStartupMailId = 11404;
    static constexpr int kOKId = 11405;
    static constexpr int kCancelId = 11406;

    TrovikSMARTConfig() = default;
    TrovikSMARTConfig(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos = wxDefaultPosition,
                      const wxSize& size = wxDefaultSize, long style = wxCAPTION | wxTAB_TRAVERSAL);

    // The id, position and style given are not used: the dialog has its own.
    bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = wxCAPTION | wxTAB_TRAVERSAL);

    // Why the three texts (UTF-8, as typed) may not be stored: the text ID of the reason and the
    // address it concerns, where it concerns one; an empty ID when they may be stored.
    struct Refusal {
        std::string textId;
        std::string address;
    };
    static Refusal refusal(const std::string& from, const std::string& to, const std::string& server);
    // Whether the three texts may be stored: see the class comment.
    static bool acceptable(const std::string& from, const std::string& to, const std::string& server);
    // A text as it is checked and stored: without blanks and tabs at either end.
    static std::string cleaned(const wxString& text);
    // Whether the UTF-8 text holds a control character (C0, DEL or C1).
    static bool hasControlCharacter(const std::string& text);

    wxTextCtrl* mailServerText() const { return m_mailServerText; }
    wxTextCtrl* fromText() const { return m_fromText; }
    wxTextCtrl* toText() const { return m_toText; }
    wxCheckBox* startupMailBox() const { return m_startupMail; }
    wxButton* okButton() const { return m_okButton; }
    wxButton* cancelButton() const { return m_cancelButton; }
    wxStaticText* reasonText() const { return m_reason; }

    // Enables OK exactly when the texts are acceptable.
    void validate();

private:
    void createControls();
    Refusal inputRefusal() const;
    bool inputAcceptable() const;
    void onTextChanged(wxCommandEvent& event);
    void onOK(wxCommandEvent& event);
    void onCancel(wxCommandEvent& event);

    wxStaticText* m_mailServerLabel = nullptr;
    wxTextCtrl* m_mailServerText = nullptr;
    wxStaticText* m_fromLabel = nullptr;
    wxTextCtrl* m_fromText = nullptr;
    wxStaticText* m_toLabel = nullptr;
    wxTextCtrl* m_toText = nullptr;
    wxStaticText* m_reason = nullptr;
    // The reason's text before it was wrapped to the dialog's width.
    wxString m_shownReason;
    wxCheckBox* m_startupMail = nullptr;
    wxButton* m_okButton = nullptr;
    wxButton* m_cancelButton = nullptr;
};
