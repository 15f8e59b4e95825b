// Pages 3 and 4 of the main window: one kind of SMART self-test on the active drive (the quick
// one on page 3, the extended one on page 4, fixed when the page is built). The page starts and
// aborts the test, shows its progress while it runs and the result of the last test of its
// kind; the drive runs the test, the page polls it on the timer.
#pragma once

#include "drives/SMARTDevice.h"
#include "runtime/TextVariables.h"
#include "ui/TrovikPanel.h"
#include "ui/pages/DrivePageParts.h"

#include <string>

class wxBitmapButton;
class wxCommandEvent;
class wxGauge;
class wxStaticText;

class PanelDiag : public TrovikPanel {
    wxDECLARE_DYNAMIC_CLASS(PanelDiag);
    wxDECLARE_EVENT_TABLE();

public:
    static constexpr int kPageId = 11100;
    static constexpr int kGaugeId = 11101;
    static constexpr int kStartId = 11102;
    static constexpr int kCancelId = 11103;

    PanelDiag();
    explicit PanelDiag(int kind);
    PanelDiag(int kind, wxWindow* parent, wxWindowID id = kPageId, const wxPoint& pos = wxDefaultPosition,
              const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL);
    bool Create(wxWindow* parent, wxWindowID id = kPageId, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL);

    void onOEMChanged() override;
    void onTranslationChanged() override;
    void onActiveDeviceChanged() override;
    void onStateChanged() override;
    void onTimer() override;

    void updateState();
    void updateButtons();
    void pollTest();

    // "QuickSelfTest", "ExtendedSelfTest", ...; empty for a kind without a name.
    static std::string kindName(int kind);
    // The name of a self-test result as the keys use it.
    static std::string resultName(int result);

    int kind() const { return m_kind; }
    bool running() const { return m_running; }
    wxStaticText* header() const { return m_header; }
    wxStaticText* description() const { return m_description; }
    wxStaticText* status() const { return m_status; }
    wxStaticText* lastStatus() const { return m_lastStatusValue; }
    wxGauge* gauge() const { return m_row.gauge; }
    wxBitmapButton* startButton() const { return m_row.start; }
    wxBitmapButton* cancelButton() const { return m_row.cancel; }

private:
    void createControls();
    void onStartClicked(wxCommandEvent& event);
    void onCancelClicked(wxCommandEvent& event);
    void setStatus(const wxString& text);

    wxStaticText* m_header = nullptr;
    wxStaticText* m_description = nullptr;
    wxStaticText* m_status = nullptr;
    wxStaticText* m_lastStatusLabel = nullptr;
    wxStaticText* m_lastStatusValue = nullptr;
    DrivePage::ActionRow m_row;
    bool m_running = false;
    int m_kind = SMARTDevice::stNone;
    std::string m_kindName;
};
