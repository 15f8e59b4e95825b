// The language dialog: the user picks the language of the user interface from the loaded
// languages. A pick switches the whole program at once; OK keeps it and stores it under the
// setting "Language", Exit goes back to the language that was in use before the pick. The dialog
// is run by choose, which declines while an operation runs or while the dialog is open.
#pragma once

#include <wx/dialog.h>

#include <string>
#include <vector>

class wxBitmapButton;
class wxChoice;
class wxStaticText;

class TrovikLanguage : public wxDialog {
    wxDECLARE_DYNAMIC_CLASS(TrovikLanguage);
    wxDECLARE_EVENT_TABLE();

public:
    static constexpr int kWindowId = 10100;
    static constexpr int kChoiceId = 10101;
    static constexpr int kOKId = 10102;
    static constexpr int kExitId = 10103;

    TrovikLanguage() = default;
    TrovikLanguage(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos = wxDefaultPosition,
                   const wxSize& size = wxDefaultSize, long style = wxCAPTION | wxTAB_TRAVERSAL);
    bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = wxCAPTION | wxTAB_TRAVERSAL);

    // Runs the dialog and applies its outcome; nothing while an operation runs or while the
    // dialog is already open.
    static void choose(wxWindow* parent);
    static bool isChoosing() { return choosing; }
    // Builds the dialog with the caption wxGetTranslation("TrovikLanguage"), runs it modally
    // and destroys it; answers 0 for OK, anything else for Exit. The dialog counts as open
    // (choose declines) while it runs.
    static int run(wxWindow* parent, const wxSize& size);

    // OK: the current language becomes the setting "Language".
    static void storeCurrentLanguage();

    const std::vector<std::string>& languageIds() const { return m_languageIds; }
    wxChoice* languageChoice() const { return m_choice; }
    wxStaticText* header() const { return m_header; }
    wxStaticText* prefix() const { return m_prefix; }

private:
    void createControls();
    void fill();
    void applyTexts();
    void onLanguageChoice(wxCommandEvent& event);
    void onOK(wxCommandEvent& event);
    void onExit(wxCommandEvent& event);
    // Return takes the chosen language as OK does, unless a button has the focus.
    void onCharHook(wxKeyEvent& event);

    static bool choosing;

    wxStaticText* m_header = nullptr;
    wxStaticText* m_prefix = nullptr;
    wxChoice* m_choice = nullptr;
    wxBitmapButton* m_ok = nullptr;
    wxBitmapButton* m_exit = nullptr;
    std::vector<std::string> m_languageIds;
};
