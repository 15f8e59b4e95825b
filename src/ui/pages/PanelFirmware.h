// The page on which the user looks after the active drive's firmware: the drive's model, serial
// number, firmware revision and size, the time of the last check for updates, a one-line
// verdict, and three actions: check for updates (download a fresh firmware offer document),
// update (choose an offered version, download it unless it is there, build the update medium)
// and manual update (build the medium from a firmware file the user picks). No page number of
// the main window leads to it; it stands ready for a main window that offers it.
#pragma once

#include "ui/TrovikPanel.h"

#include <list>

class FirmwareSpec;
class wxBitmapButton;
class wxStaticText;

class PanelFirmware : public TrovikPanel {
    wxDECLARE_DYNAMIC_CLASS(PanelFirmware);
    wxDECLARE_EVENT_TABLE();

public:
    static constexpr wxWindowID kCheckId = 10001;
    static constexpr wxWindowID kManualId = 10002;
    static constexpr wxWindowID kUpdateId = 10014;
    static constexpr wxWindowID kInnerPanelId = 10017;

    PanelFirmware() = default;
    PanelFirmware(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                  const wxSize& size = wxSize(400, 300), long style = wxTAB_TRAVERSAL);
    ~PanelFirmware() override;

    void onOEMChanged() override;
    void onTranslationChanged() override;
    void onTimer() override {}
    void onActiveDeviceChanged() override;
    void onStateChanged() override;

    void refreshSpecList();
    void updateButtons();
    void refreshInfo();

    void onCheckForUpdates(wxCommandEvent& event);
    void onUpdate(wxCommandEvent& event);
    void onUpdateManual(wxCommandEvent& event);

    // For tests: the controls.
    wxBitmapButton* checkButton() const { return m_checkButton; }
    wxBitmapButton* updateButton() const { return m_updateButton; }
    wxBitmapButton* manualButton() const { return m_manualButton; }
    wxStaticText* statusText() const { return m_statusText; }
    wxStaticText* lastUpdateValue() const { return m_lastUpdateValue; }
    wxStaticText* header() const { return m_header; }
    const std::list<FirmwareSpec*>& applicableSpecs() const { return m_applicableSpecs; }

private:
    void CreateControls();
    // The experimental question before an update; true when the user agreed or none was due.
    bool experimentalAgreed();
    // The update medium for the active drive and the offer.
    void createMedium(FirmwareSpec* offer);

    wxStaticText* m_header = nullptr;
    wxStaticText* m_modelLabel = nullptr;
    wxStaticText* m_modelValue = nullptr;
    wxStaticText* m_serialLabel = nullptr;
    wxStaticText* m_serialValue = nullptr;
    wxStaticText* m_firmwareLabel = nullptr;
    wxStaticText* m_firmwareValue = nullptr;
    wxStaticText* m_sizeLabel = nullptr;
    wxStaticText* m_sizeValue = nullptr;
    wxStaticText* m_lastUpdateLabel = nullptr;
    wxStaticText* m_lastUpdateValue = nullptr;
    wxStaticText* m_statusText = nullptr;
    wxBitmapButton* m_checkButton = nullptr;
    wxStaticText* m_checkCaption = nullptr;
    wxBitmapButton* m_updateButton = nullptr;
    wxStaticText* m_updateCaption = nullptr;
    wxBitmapButton* m_manualButton = nullptr;
    wxStaticText* m_manualCaption = nullptr;
    std::list<FirmwareSpec*> m_applicableSpecs;
};
