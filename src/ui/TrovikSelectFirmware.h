// The modal dialog in which the user picks the firmware version to install on a drive: one line
// per offer that applies to the drive (ascending sequence number, so the last line, selected
// when the dialog opens, is the newest), each telling through its text whether it is the
// drive's current version. Answers the chosen offer or null.
#pragma once

#include <wx/dialog.h>

#include <list>
#include <string>
#include <vector>

class FirmwareSpec;
class TrovikDevice;
class wxButton;
class wxListBox;
class wxStaticText;

namespace Utils {
class TextVariables;
}

class TrovikSelectFirmware : public wxDialog {
    wxDECLARE_DYNAMIC_CLASS(TrovikSelectFirmware);
    wxDECLARE_EVENT_TABLE();

public:
    static constexpr wxWindowID kWindowId = 10600;
    static constexpr wxWindowID kListId = 10601;
    static constexpr wxWindowID kOKId = 10602;
    static constexpr wxWindowID kCancelId = 10603;

    TrovikSelectFirmware() = default;
    TrovikSelectFirmware(wxWindow* parent, wxWindowID id, const wxString& caption,
                         const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(400, 300),
                         long style = wxDEFAULT_DIALOG_STYLE | wxTAB_TRAVERSAL);
    bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxSize(400, 300), long style = wxDEFAULT_DIALOG_STYLE | wxTAB_TRAVERSAL);

    // The chosen offer, or null when the user did not choose. The list is not kept.
    FirmwareSpec* selectFirmware(TrovikDevice* drive, const std::list<FirmwareSpec*>& offers);
    // The status text and the OK button follow the selected line.
    void showSelection();

    wxStaticText* header() const { return m_header; }
    wxListBox* versionList() const { return m_versionList; }
    wxStaticText* statusText() const { return m_statusText; }
    wxButton* okButton() const { return m_okButton; }

private:
    void CreateControls();
    // The drive's properties and the three variables of the offer.
    void offerVariables(Utils::TextVariables& variables, const FirmwareSpec& offer);
    void onClose(wxCloseEvent& event);
    void onListSelected(wxCommandEvent& event);
    void onOK(wxCommandEvent& event);
    void onCancel(wxCommandEvent& event);

    wxStaticText* m_header = nullptr;
    wxListBox* m_versionList = nullptr;
    wxStaticText* m_statusText = nullptr;
    wxButton* m_okButton = nullptr;
    wxButton* m_cancelButton = nullptr;
    std::vector<FirmwareSpec*> m_offeredSpecs;
    TrovikDevice* m_drive = nullptr;
    std::string m_currentRevision;
};
