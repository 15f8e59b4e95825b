/*
 * Runs the dialog that picks the user interface language from the loaded languages. Create builds
 * the controls, skins and styles them, then fills the list and the header from the translation
 * manager. A pick switches the translation manager at once and re-labels the dialog. run and
 * choose decide what happens after it closes: OK stores the language, and Exit puts back the
 * stored language or, without one, the one in use before. The static flag choosing is set for the
 * whole of run, so choose declines while a dialog is already up.
 */
#include "ui/TrovikLanguage.h"

#include "framework/Translation.h"
#include "framework/gui/WXText.h"
#include "framework/gui/WXUtils.h"
#include "runtime/Log.h"
#include "ui/TrovikManager.h"

#include <wx/bmpbuttn.h>
#include <wx/choice.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <set>

// Shared by every instance: true from the start of run until its dialog is destroyed.
bool TrovikLanguage::choosing = false;

wxIMPLEMENT_DYNAMIC_CLASS(TrovikLanguage, wxDialog);

wxBEGIN_EVENT_TABLE(TrovikLanguage, wxDialog)
    EVT_CHOICE(TrovikLanguage::kChoiceId, TrovikLanguage::onLanguageChoice)
    EVT_BUTTON(TrovikLanguage::kOKId, TrovikLanguage::onOK)
    EVT_BUTTON(TrovikLanguage::kExitId, TrovikLanguage::onExit)
    EVT_CHAR_HOOK(TrovikLanguage::onCharHook)
wxEND_EVENT_TABLE()

namespace {


// "[id] English language (English country) / Local language (Local country)".
std::string entryText(const Translation::LanguageInfo& info)
{
    // For example, id "de", "German", "Germany", "Deutsch" and "Deutschland" give "[de] German
    // (Germany) / Deutsch (Deutschland)". An empty country name drops its parenthesised part.
    std::string text = "[" + info.ID + "] " + info.EnglishLanguageName;
    if (!info.EnglishCountryName.empty())
        text += " (" + info.EnglishCountryName + ")";
    text += " / " + info.LocalLanguageName;
    if (!info.LocalCountryName.empty())
        text += " (" + info.LocalCountryName + ")";
    return text;
}

}  // namespace

TrovikLanguage::TrovikLanguage(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                               const wxSize& size, long style)
{
    Create(parent, id, caption, pos, size, style);
}

bool TrovikLanguage::Create(wxWindow* parent, wxWindowID, const wxString& caption, const wxPoint&, const wxSize& size,
                            long)
{
    // Set before the window exists, so the dialog's command events do not travel up to the parent
    // window.
    SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
    // The id, position and style arguments are ignored: the dialog always takes kWindowId, the
    // default position and a captioned, tab-traversing frame.
    wxDialog::Create(parent, kWindowId, caption, wxDefaultPosition, size, wxCAPTION | wxTAB_TRAVERSAL, "dialog");
    createControls();
    fill();
    // Escape leaves as Exit does (back to the stored language).
    SetEscapeId(kExitId);
    Centre();
    return true;
}

void TrovikLanguage::createControls()
{
    auto* main = new wxBoxSizer(wxVERTICAL);
    SetSizer(main);

    auto* headerRow = new wxBoxSizer(wxHORIZONTAL);
    main->Add(headerRow, 0, wxEXPAND | wxALL, 5);
    m_header = new wxStaticText(this, wxID_STATIC, wxGetTranslation("header"), wxDefaultPosition, wxDefaultSize,
                                wxALIGN_CENTRE, "staticText");
    headerRow->Add(m_header, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);

    auto* choiceRow = new wxBoxSizer(wxHORIZONTAL);
    main->Add(choiceRow, 0, wxEXPAND | wxALL, 5);
    m_prefix = new wxStaticText(this, wxID_STATIC, wxGetTranslation("prefix"), wxDefaultPosition, wxDefaultSize, 0,
                                "staticText");
    choiceRow->Add(m_prefix, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_choice = new wxChoice(this, kChoiceId, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0, wxDefaultValidator, "choice");
    choiceRow->Add(m_choice, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);

    auto* buttonRow = new wxBoxSizer(wxHORIZONTAL);
    main->Add(buttonRow, 0, wxEXPAND | wxALL, 5);
    // A stretching spacer pushes OK and Exit to the right-hand end of the row.
    buttonRow->Add(5, 5, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    // Created without bitmaps; fill gives both buttons their skins from the OEM group.
    m_ok = new wxBitmapButton(this, kOKId, wxBitmapBundle(), wxDefaultPosition, wxDefaultSize, wxBORDER_NONE,
                              wxDefaultValidator, "button");
    buttonRow->Add(m_ok, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_exit = new wxBitmapButton(this, kExitId, wxBitmapBundle(), wxDefaultPosition, wxDefaultSize, wxBORDER_NONE,
                                wxDefaultValidator, "button");
    buttonRow->Add(m_exit, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
}

void TrovikLanguage::fill()
{
    TrovikManager& m = trovikManager();
    // Skins first: a bitmap button takes its styled margins only once it has its bitmap.
    const OEM::Group& ui = m.uiGroup();
    WXUtils::applyButtonBitmaps(*m_ok, ui.group("Graphics/LanguageWindow/ButtonOK"));
    WXUtils::applyButtonBitmaps(*m_exit, ui.group("Graphics/LanguageWindow/ButtonExit"));
    m.applyStyle(this, "Main");
    m.applyStyle(m_ok, "Button");
    m.applyStyle(m_exit, "Button");
    m.applyStyle(m_header, "Main");
    m.applyStyle(m_prefix, "Main");

    Translation::TranslationManager& translations = m.translationManager();
    // A std::set gives the ids in sorted order with no duplicates.
    std::set<std::string> ids;
    translations.languageIDs(ids);
    std::string header;
    for (const std::string& id : ids) {
        Translation::Language* language = translations.findLanguage(id);
        // An id with no loaded language is skipped, so m_languageIds stays index for index with
        // the choice's entries.
        if (!language)
            continue;
        m_languageIds.push_back(id);
        const int index = m_choice->Append(wxString::FromUTF8(entryText(language->attributes())));
        // The header collects each language's own "select a language" line, one line per language.
        header += language->expand("WindowLanguages.SelectLanguage", Utils::noTextVariables) + "\n";
        // If no entry matches the selected id, the choice is left with no selection.
        if (id == translations.selectedID())
            m_choice->SetSelection(index);
    }
    m_header->SetLabel(wxString::FromUTF8(header));
    applyTexts();
    Fit();
}

void TrovikLanguage::applyTexts()
{
    m_prefix->SetLabel(translated("WindowLanguages.LabelLanguagePrefix"));
    SetTitle(translated("WindowLanguages.Title"));
}

void TrovikLanguage::onLanguageChoice(wxCommandEvent&)
{
    const int index = m_choice->GetSelection();
    // Guards against no selection (-1) and against an index with no id.
    if (index < 0 || static_cast<size_t>(index) >= m_languageIds.size())
        return;
    LOG_INFO << "Language chosen: " << m_languageIds[index];
    // Switches the whole program at once; applyTexts then re-labels this dialog in the new
    // language, and Layout makes room for the new label widths.
    trovikManager().translationManager().setLanguage(m_languageIds[index]);
    applyTexts();
    Layout();
}

void TrovikLanguage::onOK(wxCommandEvent&) { EndModal(0); }

void TrovikLanguage::onExit(wxCommandEvent&) { EndModal(1); }

void TrovikLanguage::onCharHook(wxKeyEvent& event)
{
    const int key = event.GetKeyCode();
    // With a button focused, Return is left to that button, so a focused Exit still exits. With no
    // focus at all, Return ends the dialog as OK.
    if ((key == WXK_RETURN || key == WXK_NUMPAD_ENTER) && IsModal() && !dynamic_cast<wxButton*>(FindFocus())) {
        EndModal(0);
        return;
    }
    event.Skip();
}

void TrovikLanguage::storeCurrentLanguage()
{
    TrovikManager& m = trovikManager();
    // Without a settings group nothing is stored.
    if (Configuration::Group* settings = m.settings())
        settings->getValue("Language")->setString(m.translationManager().selectedID());
}

int TrovikLanguage::run(wxWindow* parent, const wxSize& size)
{
    // Set before the dialog is built, so a hot key pressed while it is up finds the dialog already
    // open.
    choosing = true;
    auto* dialog = new TrovikLanguage(parent, kWindowId, wxGetTranslation("TrovikLanguage"), wxDefaultPosition, size);
    const int result = dialog->ShowModal();
    // Destroy rather than delete, so the toolkit frees the window once its pending events are
    // done.
    dialog->Destroy();
    choosing = false;
    return result;
}

void TrovikLanguage::choose(wxWindow* parent)
{
    // Declines while the dialog is already open and while the manager reports an operation
    // running.
    if (choosing || trovikManager().isBusy())
        return;
    TrovikManager& m = trovikManager();
    // Exit goes back to the stored language; without one, to the language in use when the
    // dialog opened (never to the empty id, which would blank every text).
    const std::string before = m.translationManager().selectedID();
    // 0 is OK: the language in use, possibly a new pick, is stored.
    if (run(parent, wxSize(300, -1)) == 0) {
        storeCurrentLanguage();
        return;
    }
    const std::string stored = m.getStringSetting("Language", std::string());
    m.translationManager().setLanguage(stored.empty() ? before : stored);
}
