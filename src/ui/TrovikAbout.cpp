#include "ui/TrovikAbout.h"

#include "framework/gui/WXText.h"
#include "framework/gui/WXUtils.h"
#include "runtime/Log.h"
#include "ui/RtfText.h"
#include "ui/TrovikLanguage.h"
#include "ui/TrovikManagerBase.h"

#include <wx/bmpbuttn.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

wxIMPLEMENT_DYNAMIC_CLASS(TrovikAbout, wxDialog);

wxBEGIN_EVENT_TABLE(TrovikAbout, wxDialog)
    EVT_BUTTON(TrovikAbout::kLanguageId, TrovikAbout::onLanguageClicked)
    EVT_BUTTON(TrovikAbout::kCloseId, TrovikAbout::onCloseClicked)
    EVT_CHAR_HOOK(TrovikAbout::onCharHook)
    EVT_SHOW(TrovikAbout::onShow)
wxEND_EVENT_TABLE()


TrovikAbout::TrovikAbout(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                         const wxSize& size, long style)
{
    Create(parent, id, caption, pos, size, style);
}

bool TrovikAbout::Create(wxWindow* parent, wxWindowID, const wxString& caption, const wxPoint&, const wxSize& size,
                         long)
{
    SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
    m_placingTimer.SetOwner(this);
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { m_placing = false; });
    // The toolkit may give the window its size only after the window manager placed it: a
    // centring made with the size it had then is made again with the size it has.
    Bind(wxEVT_MOVE, [this](wxMoveEvent& event) {
        event.Skip();
        onPlaced();
    });
    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        event.Skip();
        onPlaced();
    });
    wxDialog::Create(parent, kWindowId, caption, wxDefaultPosition, size, wxCAPTION | wxTAB_TRAVERSAL, "dialog");
    createControls();
    Centre(wxBOTH);
    return true;
}

void TrovikAbout::createControls()
{
    auto* top = new wxBoxSizer(wxVERTICAL);
    SetSizer(top);
    m_logo = new wxStaticBitmap(this, wxID_STATIC, wxNullBitmap, wxDefaultPosition, wxDefaultSize, 0, "staticBitmap");
    top->Add(m_logo, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);

    auto* textRow = new wxBoxSizer(wxHORIZONTAL);
    top->Add(textRow, 1, wxEXPAND | wxALL, 5);
    textRow->Add(20, 5, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    auto* textColumn = new wxBoxSizer(wxVERTICAL);
    textRow->Add(textColumn, 1, wxEXPAND, 5);
    m_agreement = new wxTextCtrl(this, kAgreementId, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                 wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH | wxTE_AUTO_URL | wxTE_RICH2,
                                 wxDefaultValidator, "text");
    textColumn->Add(m_agreement, 1, wxEXPAND, 5);
    textRow->Add(20, 5, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);

    auto* bottomRow = new wxBoxSizer(wxHORIZONTAL);
    top->Add(bottomRow, 1, wxEXPAND | wxALL, 5);
    auto* languageColumn = new wxBoxSizer(wxVERTICAL);
    bottomRow->Add(languageColumn, 0, wxEXPAND | wxBOTTOM, 5);
    languageColumn->Add(5, 5, 1, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    m_languageButton = new wxBitmapButton(this, kLanguageId, wxNullBitmap, wxDefaultPosition, wxDefaultSize,
                                          wxBORDER_NONE, wxDefaultValidator, "button");
    languageColumn->Add(m_languageButton, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    m_languageLabel = new wxStaticText(this, wxID_STATIC, wxGetTranslation("language"), wxDefaultPosition,
                                       wxSize(-1, 20), 0, "staticText");
    languageColumn->Add(m_languageLabel, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 0);
    bottomRow->Add(40, 5, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_aboutText = new wxStaticText(this, wxID_STATIC, wxGetTranslation("about2"), wxDefaultPosition, wxDefaultSize,
                                   wxST_NO_AUTORESIZE, "staticText");
    bottomRow->Add(m_aboutText, 1, wxEXPAND | wxALL, 0);
    bottomRow->Add(40, 5, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    auto* closeColumn = new wxBoxSizer(wxVERTICAL);
    bottomRow->Add(closeColumn, 0, wxEXPAND | wxBOTTOM, 5);
    closeColumn->Add(5, 5, 1, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    m_closeButton = new wxBitmapButton(this, kCloseId, wxNullBitmap, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE,
                                       wxDefaultValidator, "button");
    closeColumn->Add(m_closeButton, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);

    applyGraphics();
    applyTexts();
}

void TrovikAbout::applyGraphics()
{
    manager().applyStyle(this, "Main");
    manager().applyStyle(m_aboutText, "Main");
    for (wxWindow* window : {static_cast<wxWindow*>(m_languageButton), static_cast<wxWindow*>(m_closeButton),
                             static_cast<wxWindow*>(m_languageLabel)})
        manager().applyStyle(window, "Button");

    const OEM::Group& ui = manager().uiGroup();
    WXUtils::applyButtonBitmaps(*m_languageButton, ui.group("Graphics/AboutWindow/ButtonLanguage"));
    WXUtils::applyButtonBitmaps(*m_closeButton, ui.group("Graphics/AboutWindow/ButtonClose"));
    m_logo->SetBitmap(WXUtils::bitmapFromValue(ui.value("Graphics/AboutWindow/Logo")));

    // A blob holds the text; a value of any other type gives none.
    const OEM::Variant& license = manager().oem().value("Settings/License").variant();
    std::string text;
    if (license.type() == OEM::vtBlob && license.blobLength() > 0)
        text = TrovikApp::agreementText(
            std::string_view(reinterpret_cast<const char*>(license.blobData()), license.blobLength()));
    m_agreement->Clear();
    m_agreement->ChangeValue(wxString::FromUTF8(text));
    m_agreement->SetSelection(0, 0);
    m_agreement->ShowPosition(0);
    Layout();
}

void TrovikAbout::applyTexts()
{
    m_languageLabel->SetLabel(wxFromWide(manager().translate("WindowAbout.LabelLanguage")));
    m_aboutText->SetLabel(wxFromWide(manager().translate("WindowAbout.LabelAbout2")));
    SetTitle(wxFromWide(manager().translate("WindowAbout.Title")));
    Layout();
}

void TrovikAbout::onLanguageClicked(wxCommandEvent&)
{
    // The language dialog opens over this dialog; its choice reaches this dialog as
    // onTranslationChanged.
    TrovikLanguage::choose(this);
}

void TrovikAbout::onCloseClicked(wxCommandEvent&) { Close(); }

void TrovikAbout::centre()
{
    wxWindow* parent = GetParent();
    if (parent && parent->IsShown())
        CentreOnParent(wxBOTH);
    else
        CentreOnScreen(wxBOTH);
}

void TrovikAbout::onShow(wxShowEvent& event)
{
    event.Skip();
    // The centring before the window was mapped is a wish a window manager may pass over: it
    // places the window by its own rule when it maps it, which may come after the show (the
    // dialog then came up at the screen's corner). For a short while after the show every
    // move or resize that is not the user's (none can be so soon) is answered by centring it
    // again on the main window, or on the screen without one.
    m_placing = event.IsShown();
    if (!m_placing)
        return;
    CallAfter([this] { centre(); });
    m_placingTimer.StartOnce(kPlacingMs);
}

void TrovikAbout::onPlaced()
{
    if (!m_placing)
        return;
    const wxPoint before = GetPosition();
    centre();
    if (GetPosition() != before)
        LOG_DEBUG << "About was placed at " << before.x << "," << before.y << " and is centred again";
}

void TrovikAbout::onCharHook(wxKeyEvent& event)
{
    // Escape closes the dialog as its close button does. (Naming that button the escape button
    // would not do: the dialog's own close handling clicks the escape button, whose Close()
    // would then end nothing.)
    if (event.GetKeyCode() == WXK_ESCAPE) {
        Close();
        return;
    }
    event.Skip();
}
