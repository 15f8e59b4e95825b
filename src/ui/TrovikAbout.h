// The modal About dialog the main window opens: the edition's logo, the agreement text the OEM
// configuration carries ("Settings/License", rich text reduced to plain text or UTF-8), a short
// about text, a button that opens the language dialog and a close button. It hears the
// manager's broadcasts while it exists, so a language chosen from it relabels it at once.
#pragma once

#include "ui/TrovikManagerEventHandler.h"

#include <wx/dialog.h>
#include <wx/timer.h>

#include <string>

class wxBitmapButton;
class wxStaticBitmap;
class wxStaticText;
class wxTextCtrl;

class TrovikAbout : public wxDialog, public TrovikApp::TrovikManagerEventHandler {
    wxDECLARE_DYNAMIC_CLASS(TrovikAbout);
    wxDECLARE_EVENT_TABLE();

public:
    static constexpr int kWindowId = 10200;
    static constexpr int kLanguageId = 10201;
    static constexpr int kCloseId = 10202;
    static constexpr int kAgreementId = 10203;

    TrovikAbout() = default;
    TrovikAbout(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = wxCAPTION | wxTAB_TRAVERSAL);

    // The id, position and style given are not used: the dialog has its own.
    bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = wxCAPTION | wxTAB_TRAVERSAL);

    // Styles, button skins, the logo and the agreement text.
    void applyGraphics();
    // Title and labels in the current language.
    void applyTexts();

    void onOEMChanged() override { applyGraphics(); }
    void onTranslationChanged() override { applyTexts(); }
    void onSettingsChanged() override {}
    void onNotification(const std::string&) override {}
    void onTimer() override {}
    void onDeviceListChanged() override {}
    void onActivePanelChanged() override {}
    void onActiveDeviceChanged() override {}
    void onStateChanged() override {}

    wxStaticBitmap* logo() const { return m_logo; }
    wxTextCtrl* agreementText() const { return m_agreement; }
    wxStaticText* languageLabel() const { return m_languageLabel; }
    wxStaticText* aboutText() const { return m_aboutText; }

private:
    void createControls();
    void onLanguageClicked(wxCommandEvent& event);
    void onCloseClicked(wxCommandEvent& event);
    void onCharHook(wxKeyEvent& event);
    void onShow(wxShowEvent& event);
    // A move or resize while the window manager places the window: centred again.
    void onPlaced();
    // Centred on the main window when it is shown, else on the screen.
    void centre();

    wxStaticBitmap* m_logo = nullptr;
    wxTextCtrl* m_agreement = nullptr;
    wxBitmapButton* m_languageButton = nullptr;
    wxStaticText* m_languageLabel = nullptr;
    wxStaticText* m_aboutText = nullptr;
    wxBitmapButton* m_closeButton = nullptr;
    // How long after the show a move is taken for the window manager's placement.
    static constexpr int kPlacingMs = 500;
    bool m_placing = false;
    wxTimer m_placingTimer;
};
