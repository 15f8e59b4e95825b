/*
 * Shows a modal list of firmware offers for one drive and returns the offer the user picks.
 * selectFirmware is the entry point after Create: it styles and labels the dialog, copies the
 * offers in list order, adds one list entry per offer, preselects the last and blocks in
 * ShowModal. showSelection runs on that preselection and on each list click; it keeps the status
 * line and the enabled state of OK in step with the selection. The result is one of the caller's
 * pointers, or null on cancel or when nothing is selected.
 */
#include "ui/TrovikSelectFirmware.h"

#include "firmware/FirmwareOffer.h"
#include "framework/gui/GUIController.h"
#include "ui/TrovikDevice.h"
#include "ui/TrovikFetchFirmwareBase.h"

#include <wx/button.h>
#include <wx/listbox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

wxIMPLEMENT_DYNAMIC_CLASS(TrovikSelectFirmware, wxDialog);

wxBEGIN_EVENT_TABLE(TrovikSelectFirmware, wxDialog)
    EVT_CLOSE(TrovikSelectFirmware::onClose)
    EVT_LISTBOX(TrovikSelectFirmware::kListId, TrovikSelectFirmware::onListSelected)
    EVT_BUTTON(TrovikSelectFirmware::kOKId, TrovikSelectFirmware::onOK)
    EVT_BUTTON(TrovikSelectFirmware::kCancelId, TrovikSelectFirmware::onCancel)
wxEND_EVENT_TABLE()

TrovikSelectFirmware::TrovikSelectFirmware(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos,
                                           const wxSize& size, long style)
{
    Create(parent, id, caption, pos, size, style);
}

bool TrovikSelectFirmware::Create(wxWindow* parent, wxWindowID, const wxString& caption, const wxPoint&,
                                  const wxSize& size, long)
{
    // Neither the id nor the position nor the style is passed on; the dialog uses kWindowId.
    createFirmwareDialog(*this, parent, kWindowId, caption, size);
    CreateControls();
    Centre(wxBOTH);
    return true;
}

void TrovikSelectFirmware::CreateControls()
{
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    SetSizer(sizer);
    // "header", "status", "OK" and "Cancel" are placeholders. selectFirmware replaces them, and
    // showSelection sets the status.
    m_header = new wxStaticText(this, wxID_STATIC, "header");
    sizer->Add(m_header, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 5);
    // A single selection, whose index matches the index in m_offeredSpecs because both are filled
    // in the same order.
    m_versionList = new wxListBox(this, kListId, wxDefaultPosition, wxDefaultSize, 0, nullptr, wxLB_SINGLE);
    sizer->Add(m_versionList, 1, wxEXPAND | wxALL, 5);
    m_statusText = new wxStaticText(this, wxID_STATIC, "status", wxDefaultPosition, wxDefaultSize,
                                    wxALIGN_CENTRE | wxST_NO_AUTORESIZE);
    sizer->Add(m_statusText, 0, wxEXPAND | wxALL, 5);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    sizer->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 5);
    m_okButton = new wxButton(this, kOKId, "OK");
    buttons->Add(m_okButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_cancelButton = new wxButton(this, kCancelId, "Cancel");
    buttons->Add(m_cancelButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
}

// Overwrites the same three variables for each offer, so one TextVariables serves every entry. It
// reads m_currentRevision, which selectFirmware sets before the first call.
void TrovikSelectFirmware::offerVariables(Utils::TextVariables& variables, const FirmwareSpec& offer)
{
    variables["AvailableFirmwareVersion"] = offer.version();
    variables["AvailableFirmwareDisplayVersion"] = offer.displayVersion();
    variables["IsCurrentVersion"] = offer.version() == m_currentRevision ? "true" : "false";
}

FirmwareSpec* TrovikSelectFirmware::selectFirmware(TrovikDevice* drive, const std::list<FirmwareSpec*>& offers)
{
    // Kept for showSelection, which runs later on list clicks.
    m_drive = drive;
    Application::GUIController& gui = *Application::GUIController::instance;
    gui.applyStyle(this, "Main");
    gui.applyStyle(m_cancelButton, "Button");
    gui.applyStyle(m_okButton, "Button");
    gui.applyStyle(m_statusText, "Main");
    gui.applyStyle(m_header, "Main");
    m_okButton->SetLabel(firmwareText("SelectFirmwareWindow.ButtonOK"));
    m_cancelButton->SetLabel(firmwareText("SelectFirmwareWindow.ButtonCancel"));

    // Only the pointers are copied, for access by index; the dialog deletes none of them.
    m_offeredSpecs.assign(offers.begin(), offers.end());
    // Must come before the entry loop, because offerVariables compares each offer against it.
    m_currentRevision = drive->firmwareRevision();

    Utils::TextVariables variables;
    drive->getProperties(variables);
    SetTitle(firmwareText("SelectFirmwareWindow.Title", variables));
    // The header names the drive's model, which may hold an "&": shown as it is.
    m_header->SetLabelText(firmwareText("SelectFirmwareWindow.Header", variables));
    variables.set("AvailableFirmwareVersion", "");
    variables.set("AvailableFirmwareDisplayVersion", "");
    variables.set("IsCurrentVersion", "false");
    m_versionList->Clear();
    for (FirmwareSpec* offer : m_offeredSpecs) {
        offerVariables(variables, *offer);
        m_versionList->Append(firmwareText("SelectFirmwareWindow.FirmwareEntry", variables));
    }
    // Preselects the last entry: with three offers the selection is 2. With no offers this passes
    // -1, which clears the selection, and showSelection then disables OK.
    m_versionList->SetSelection(static_cast<int>(m_versionList->GetCount()) - 1);
    showSelection();

    const int result = ShowModal();
    // Read after ShowModal returns; the list still exists because the dialog object does.
    const int selection = m_versionList->GetSelection();
    // On cancel the result is null even when an entry is selected.
    if (result == wxOK && selection >= 0 && static_cast<size_t>(selection) < m_offeredSpecs.size())
        return m_offeredSpecs[static_cast<size_t>(selection)];
    return nullptr;
}

void TrovikSelectFirmware::showSelection()
{
    const int selection = m_versionList->GetSelection();
    // Nothing selected, or an index outside the offers: the status line is cleared and OK is
    // disabled.
    if (selection < 0 || static_cast<size_t>(selection) >= m_offeredSpecs.size()) {
        m_statusText->SetLabel(wxString());
        m_okButton->Enable(false);
        return;
    }
    Utils::TextVariables variables;
    // The drive's properties are added only when a drive is set; the offer's variables are always
    // added.
    if (m_drive)
        m_drive->getProperties(variables);
    offerVariables(variables, *m_offeredSpecs[static_cast<size_t>(selection)]);
    m_statusText->SetLabel(firmwareText("SelectFirmwareWindow.LabelSelectedFirmware", variables));
    m_okButton->Enable(true);
}

// Skip passes the close on to wxDialog's default handling.
void TrovikSelectFirmware::onClose(wxCloseEvent& event) { event.Skip(); }

void TrovikSelectFirmware::onListSelected(wxCommandEvent& event)
{
    // Skip lets other handlers still see the click before the status is updated.
    event.Skip();
    showSelection();
}

void TrovikSelectFirmware::onOK(wxCommandEvent& event)
{
    event.Skip();
    // Without a selection the click is ignored and the dialog stays open; OK is normally disabled
    // in that case anyway.
    if (m_versionList->GetSelection() != wxNOT_FOUND)
        EndModal(wxOK);
}

void TrovikSelectFirmware::onCancel(wxCommandEvent& event)
{
    event.Skip();
    // selectFirmware then returns null whatever is selected.
    EndModal(wxCANCEL);
}
